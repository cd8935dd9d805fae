// One error event of the page, and the envelope that carries it to native code.
import type { Breadcrumb } from './breadcrumbs';
import { pagePath, parseStack, type Frame } from './stack';

// What native code tells the script: the crash-report client's own values.
export interface BridgeConfig {
  release: string;
  environment: string;
}

export interface PageErrorEvent {
  event_id: string;
  timestamp: string;
  platform: 'javascript';
  level: 'error';
  release: string;
  environment: string;
  exception: { values: { type: string; value: string; stacktrace?: { frames: Frame[] } }[] };
  breadcrumbs: { values: Breadcrumb[] };
}

// Long texts are cut: the envelope has a size limit on the native side.
export const MAX_TEXT = 1000;

// A surrogate pair, or a half of one standing alone.
const HALVES = /[\ud800-\udbff][\udc00-\udfff]|[\ud800-\udfff]/g;

// The text with each lone surrogate half as U+FFFD. Native code reads only
// well-formed UTF-8, and JSON.stringify would write a lone half as an escape that
// it refuses, taking the whole report with it.
export function wellFormed(text: string): string {
  return text.replace(HALVES, (found) => (found.length === 2 ? found : '\ufffd'));
}

// A well-formed text of at most `max` UTF-16 units; a cut never splits a pair.
export function clip(text: string, max: number = MAX_TEXT): string {
  const whole = wellFormed(text);
  if (whole.length <= max) return whole;
  let end = max - 1;
  const last = whole.charCodeAt(end - 1);
  if (last >= 0xd800 && last <= 0xdbff) end -= 1;
  return `${whole.slice(0, end)}…`;
}

export interface Thrown {
  // The error event's message, for values that are not Error objects.
  message?: string;
  // Where the error event says it happened, when the value has no stack.
  filename?: string;
  lineno?: number;
  colno?: number;
}

function textOf(value: unknown): string {
  try {
    return String(value);
  } catch {
    return Object.prototype.toString.call(value);
  }
}

function stringMember(value: unknown, key: string): string | undefined {
  if (typeof value !== 'object' || value === null) return undefined;
  try {
    const member = (value as Record<string, unknown>)[key];
    return typeof member === 'string' ? member : undefined;
  } catch {
    return undefined;
  }
}

// The exception of an uncaught value: an Error's name and message, else the
// fallback type and the value as text.
export function exceptionOf(
  value: unknown,
  fallbackType: string,
  pageOrigin: string,
  where: Thrown = {},
): PageErrorEvent['exception']['values'][number] {
  const name = stringMember(value, 'name');
  const message = stringMember(value, 'message');
  const isError = value instanceof Error || (name !== undefined && message !== undefined);
  const type = isError && name ? name : fallbackType;
  let text: string;
  if (isError) text = message ?? '';
  else if ((value === undefined || value === null) && where.message !== undefined) text = where.message;
  else text = textOf(value);
  const exception: PageErrorEvent['exception']['values'][number] = { type: clip(type), value: clip(text) };
  const stack = stringMember(value, 'stack');
  let frames = stack ? parseStack(stack, pageOrigin) : [];
  if (frames.length === 0 && where.filename) {
    const frame: Frame = { function: '?', filename: pagePath(where.filename, pageOrigin) };
    if (where.lineno) frame.lineno = where.lineno;
    if (where.colno) frame.colno = where.colno;
    frames = [frame];
  }
  if (frames.length > 0) exception.stacktrace = { frames };
  return exception;
}

export function errorEvent(
  exception: PageErrorEvent['exception']['values'][number],
  config: BridgeConfig,
  breadcrumbs: Breadcrumb[],
  eventId: string,
  now: Date,
): PageErrorEvent {
  return {
    event_id: eventId,
    timestamp: now.toISOString(),
    platform: 'javascript',
    level: 'error',
    release: config.release,
    environment: config.environment,
    exception: { values: [exception] },
    breadcrumbs: { values: breadcrumbs },
  };
}

function utf8Length(text: string): number {
  return new TextEncoder().encode(text).length;
}

// The ingest protocol's text form: the envelope header, the item header with the
// payload's length in UTF-8 bytes, and the payload, one line each.
export function envelopeText(event: PageErrorEvent, sentAt: Date): string {
  // Every text, whether clipped or not (stack frames, say), goes out well-formed.
  const payload = JSON.stringify(event, (_key, value: unknown) => (typeof value === 'string' ? wellFormed(value) : value));
  const header = JSON.stringify({ event_id: event.event_id, sent_at: sentAt.toISOString() });
  const item = JSON.stringify({ type: 'event', length: utf8Length(payload) });
  return `${header}\n${item}\n${payload}`;
}

// Native code refuses a larger envelope (in UTF-8 bytes), and a refused error is
// lost for good.
export const MAX_ENVELOPE_BYTES = 262_144;
// What is left of each text when even an event without breadcrumbs is too large.
const SHORT_TEXT = 200;

type ExceptionValue = PageErrorEvent['exception']['values'][number];

function shortened(exception: ExceptionValue): ExceptionValue {
  const short: ExceptionValue = { type: clip(exception.type, SHORT_TEXT), value: clip(exception.value, SHORT_TEXT) };
  if (exception.stacktrace) {
    short.stacktrace = {
      frames: exception.stacktrace.frames.map((f) => ({
        ...f,
        function: clip(f.function, SHORT_TEXT),
        filename: clip(f.filename, SHORT_TEXT),
      })),
    };
  }
  return short;
}

// The envelope of `event` within `limit` bytes, so that the error itself always
// reaches the service: a noisy page gives up its oldest breadcrumbs first, then
// its long texts, then the outermost frames of its stacks.
export function fittedEnvelope(event: PageErrorEvent, sentAt: Date, limit: number = MAX_ENVELOPE_BYTES): string {
  let text = envelopeText(event, sentAt);
  let over = utf8Length(text) - limit;
  if (over <= 0) return text;

  let crumbs = event.breadcrumbs.values;
  while (over > 0 && crumbs.length > 0) {
    // Each breadcrumb's share of the payload is its JSON and a comma, so one pass
    // drops about as many as the excess asks for; the next pass mends the estimate.
    let drop = 0;
    for (let freed = 0; drop < crumbs.length && freed < over; drop++) {
      freed += utf8Length(JSON.stringify(crumbs[drop])) + 1;
    }
    crumbs = crumbs.slice(drop);
    event = { ...event, breadcrumbs: { values: crumbs } };
    text = envelopeText(event, sentAt);
    over = utf8Length(text) - limit;
  }
  if (over <= 0) return text;

  const exceptions = event.exception.values.map(shortened);
  const fitted = () => envelopeText({ ...event, exception: { values: exceptions } }, sentAt);
  text = fitted();
  for (const exception of exceptions) {
    const frames = exception.stacktrace?.frames ?? [];
    // The throwing frame is the last one; the outermost calls go first.
    while (frames.length > 0 && utf8Length(text) > limit) {
      frames.splice(0, Math.max(1, Math.floor(frames.length / 8)));
      if (frames.length === 0) delete exception.stacktrace;
      text = fitted();
    }
  }
  return text;
}

// 32 lowercase hexadecimal digits.
export function eventId(random: (bytes: Uint8Array) => Uint8Array): string {
  return Array.from(random(new Uint8Array(16)), (b) => b.toString(16).padStart(2, '0')).join('');
}
