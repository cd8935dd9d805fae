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

export function clip(text: string, max: number = MAX_TEXT): string {
  return text.length <= max ? text : `${text.slice(0, max - 1)}…`;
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

// The ingest protocol's text form: the envelope header, the item header with the
// payload's length in UTF-8 bytes, and the payload, one line each.
export function envelopeText(event: PageErrorEvent, sentAt: Date): string {
  const payload = JSON.stringify(event);
  const header = JSON.stringify({ event_id: event.event_id, sent_at: sentAt.toISOString() });
  const item = JSON.stringify({ type: 'event', length: new TextEncoder().encode(payload).length });
  return `${header}\n${item}\n${payload}`;
}

// 32 lowercase hexadecimal digits.
export function eventId(random: (bytes: Uint8Array) => Uint8Array): string {
  return Array.from(random(new Uint8Array(16)), (b) => b.toString(16).padStart(2, '0')).join('');
}
