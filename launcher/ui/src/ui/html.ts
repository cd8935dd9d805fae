// Markup is built from tagged template strings. Every inserted value is
// escaped unless it is `Markup` (a child view or an icon); arrays of values are
// inserted one after another, and null, undefined and false insert nothing.

const MARKUP = Symbol('markup');

export interface Markup {
  readonly [MARKUP]: true;
  readonly text: string;
}

export function isMarkup(value: unknown): value is Markup {
  return typeof value === 'object' && value !== null && (value as { [MARKUP]?: unknown })[MARKUP] === true;
}

/** Marks text as markup the caller vouches for. */
export function trusted(text: string): Markup {
  return { [MARKUP]: true, text };
}

/** Escapes text for element content. */
export function escapeText(value: string): string {
  return value.replace(/&/g, '&amp;').replace(/</g, '&lt;').replace(/>/g, '&gt;');
}

/** Escapes text for a double-quoted attribute value. */
export function escapeAttr(value: string): string {
  return escapeText(value).replace(/"/g, '&quot;');
}

function insert(value: unknown): string {
  if (value === null || value === undefined || value === false) return '';
  if (isMarkup(value)) return value.text;
  if (Array.isArray(value)) return value.map(insert).join('');
  return escapeAttr(String(value));
}

export function html(strings: TemplateStringsArray, ...values: unknown[]): Markup {
  let out = strings[0] ?? '';
  values.forEach((value, i) => {
    out += insert(value) + (strings[i + 1] ?? '');
  });
  return trusted(out);
}

/** Replaces an element's children with the markup. */
export function render(into: Element, markup: Markup): void {
  into.innerHTML = markup.text;
}

/** Builds one element from markup that has exactly one root element. */
export function element<T extends HTMLElement = HTMLElement>(markup: Markup): T {
  const template = document.createElement('template');
  template.innerHTML = markup.text.trim();
  const first = template.content.firstElementChild;
  if (!first) throw new Error('markup has no element');
  return first as T;
}

/**
 * Re-renders `into` only when the markup differs from what it last showed, so
 * focus, selection and running animations survive a rebuild that changes nothing.
 */
export function renderIfChanged(into: Element, markup: Markup): boolean {
  const previous = rendered.get(into);
  if (previous === markup.text) return false;
  rendered.set(into, markup.text);
  into.innerHTML = markup.text;
  return true;
}

const rendered = new WeakMap<Element, string>();

/**
 * One delegated click handler for a view: a click inside an element carrying
 * `data-action` calls the handler with that action name and the element.
 * Disabled buttons do nothing.
 */
export function onAction(
  root: Element,
  handler: (action: string, target: HTMLElement, event: MouseEvent) => void,
): () => void {
  const listener = (event: Event) => {
    const target = (event.target as Element | null)?.closest<HTMLElement>('[data-action]');
    if (!target || !root.contains(target)) return;
    if (target instanceof HTMLButtonElement && target.disabled) return;
    if (target.getAttribute('aria-disabled') === 'true') return;
    handler(target.dataset.action ?? '', target, event as MouseEvent);
  };
  root.addEventListener('click', listener);
  return () => root.removeEventListener('click', listener);
}
