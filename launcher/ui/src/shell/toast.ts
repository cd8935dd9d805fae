// The flash toast and the two kinds of notice.
import { html, element } from '../ui/html';
import { iconSvg } from '../ui/icons';

export interface ToastOptions {
  durationMs?: number;
}

const TOAST_REMOVE_DELAY_MS = 220;

/** Shows a short confirmation over the window; returns a function that hides it early. */
export function flashToast(message: string, options: ToastOptions = {}, host?: Element): () => void {
  const parent = host ?? document.getElementById('window') ?? document.body;
  const toast = element(html`<div class="toast" role="status">${iconSvg('check', 18)}<span>${message}</span></div>`);
  parent.append(toast);
  let hidden = false;
  const hide = () => {
    if (hidden) return;
    hidden = true;
    clearTimeout(timer);
    toast.classList.remove('visible');
    setTimeout(() => toast.remove(), TOAST_REMOVE_DELAY_MS);
  };
  requestAnimationFrame(() => {
    if (!hidden) toast.classList.add('visible');
  });
  const timer = setTimeout(hide, options.durationMs ?? 3800);
  return hide;
}

/** A plain notice, as shown above the sign-in card. */
export function plainNotice(text: string): HTMLElement {
  return element(html`<div class="notice" role="status">${text}</div>`);
}

/** A notice with a close button that removes it. */
export function dismissibleNotice(text: string): HTMLElement {
  const notice = element(
    html`<div class="notice dismissible" role="status"><span class="notice-text">${text}</span><button type="button" class="notice-dismiss" aria-label="Dismiss">×</button></div>`,
  );
  notice.querySelector('.notice-dismiss')?.addEventListener('click', () => notice.remove());
  return notice;
}
