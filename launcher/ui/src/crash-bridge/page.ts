// What the script reads off the page for its breadcrumbs. Only what a user sees
// is taken: the shell's view names and the labels of buttons, never the contents
// of a field.
import { clip } from './event';

// The shell's views by the id of their sidebar item.
const VIEWS: Record<string, string> = { home: 'Home', settings: 'Settings', login: 'Sign in' };

export function viewName(itemId: string | null | undefined): string | null {
  return itemId ? (VIEWS[itemId] ?? null) : null;
}

const BUTTONS = 'button, [role="button"], input[type="button"], input[type="submit"], input[type="reset"]';

export interface LabelSource {
  // What the button shows: its text, or the value of an input button.
  shown: string;
  ariaLabel: string | null;
  title: string | null;
}

// The label as the user sees it; an icon-only button by its accessible name.
export function buttonLabel(source: LabelSource): string {
  const collapse = (text: string | null) => (text ?? '').replace(/\s+/g, ' ').trim();
  return clip(collapse(source.shown) || collapse(source.ariaLabel) || collapse(source.title), 100);
}

export function clickedButton(target: EventTarget | null): Element | null {
  return target instanceof Element ? target.closest(BUTTONS) : null;
}

export function labelSourceOf(button: Element): LabelSource {
  const input = button instanceof HTMLInputElement;
  const shown = input ? button.value : button instanceof HTMLElement ? button.innerText : (button.textContent ?? '');
  return { shown, ariaLabel: button.getAttribute('aria-label'), title: button.getAttribute('title') };
}

function argumentText(value: unknown): string {
  if (typeof value === 'string') return value;
  if (value instanceof Error) return `${value.name}: ${value.message}`;
  if (typeof value === 'object' && value !== null) {
    try {
      const text = JSON.stringify(value);
      if (typeof text === 'string') return text;
    } catch {
      // Cyclic or hostile: fall back to its plain text.
    }
  }
  try {
    return String(value);
  } catch {
    return Object.prototype.toString.call(value);
  }
}

// A console call's arguments as one message.
export function consoleMessage(args: readonly unknown[]): string {
  return clip(args.map(argumentText).join(' '));
}
