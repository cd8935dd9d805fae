// The window's own frame: the two title-strip buttons, the eight resize
// handles, the maximized look, and the browser behaviours a desktop window
// should not have (context menu, print, find, wheel zoom).
import { appWindow, RESIZE_DIRECTIONS, type ResizeDirection } from '../bridge/window';
import { iconSvg } from '../ui/icons';

const ignore = () => {};

function isEditable(target: Element | null): boolean {
  if (!target) return false;
  if (target.closest('input, textarea, [contenteditable=""], [contenteditable="true"]')) return true;
  return target instanceof HTMLElement && target.isContentEditable;
}

function insideSelection(target: Node | null): boolean {
  const selection = window.getSelection();
  if (!selection || selection.isCollapsed || selection.toString() === '' || !target) return false;
  for (let i = 0; i < selection.rangeCount; i++) {
    if (selection.getRangeAt(i).intersectsNode(target)) return true;
  }
  return false;
}

async function refreshMaximized(): Promise<void> {
  try {
    const maximized = await appWindow.isMaximized();
    document.documentElement.classList.toggle('maximized', maximized === true);
  } catch {
    // The look stays as it was; the window still works.
  }
}

export function setupWindowChrome(doc: Document = document): void {
  for (const button of doc.querySelectorAll<HTMLButtonElement>('[data-window-action]')) {
    const action = button.dataset.windowAction;
    if (button.childElementCount === 0) button.innerHTML = iconSvg(action === 'close' ? 'x' : 'minus', 16).text;
  }

  doc.addEventListener('click', (event) => {
    const target = (event.target as Element | null)?.closest<HTMLElement>('[data-window-action]');
    if (!target) return;
    const action = target.dataset.windowAction;
    if (action === 'minimize') appWindow.minimize().catch(ignore);
    else if (action === 'close') appWindow.close().catch(ignore);
  });

  doc.addEventListener('mousedown', (event) => {
    if (event.button !== 0) return;
    const handle = (event.target as Element | null)?.closest<HTMLElement>('[data-resize-direction]');
    const direction = handle?.dataset.resizeDirection as ResizeDirection | undefined;
    if (!direction || !RESIZE_DIRECTIONS.includes(direction)) return;
    event.preventDefault();
    appWindow.startResizeDragging(direction).catch(ignore);
  });

  doc.addEventListener('contextmenu', (event) => {
    const target = event.target as Element | null;
    if (isEditable(target) || insideSelection(target)) return;
    event.preventDefault();
  });

  doc.addEventListener('keydown', (event) => {
    if (!(event.ctrlKey || event.metaKey) || event.altKey) return;
    const key = event.key.toLowerCase();
    if (key === 'p' || key === 'f' || key === 'g') event.preventDefault();
  });

  window.addEventListener(
    'wheel',
    (event) => {
      if (event.ctrlKey) event.preventDefault();
    },
    { passive: false },
  );

  void refreshMaximized();
  appWindow.onResized(() => void refreshMaximized()).catch(ignore);
}
