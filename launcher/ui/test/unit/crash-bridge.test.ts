import { describe, expect, it } from 'vitest';
import { BreadcrumbRing, type Breadcrumb } from '../../src/crash-bridge/breadcrumbs';
import { clip, envelopeText, errorEvent, exceptionOf, fittedEnvelope, MAX_ENVELOPE_BYTES } from '../../src/crash-bridge/event';
import { buttonLabel, consoleMessage, viewName } from '../../src/crash-bridge/page';
import { parseStack } from '../../src/crash-bridge/stack';

const APP = 'corvantis-app://localhost';

describe('stack text to frames', () => {
  const cases: { engine: string; origin: string; stack: string; frames: unknown[] }[] = [
    {
      engine: 'WebKit',
      origin: APP,
      stack: [
        'explode@corvantis-app://localhost/assets/index-DfXs-Q6U.js:12:345',
        '@corvantis-app://localhost/assets/index-DfXs-Q6U.js:40:7',
        'forEach@[native code]',
        'corvantis-app://localhost/assets/index-DfXs-Q6U.js?v=1:3:9',
        'global code@https://cdn.example/x.js:1:2',
        '@',
      ].join('\n'),
      frames: [
        { function: 'global code', filename: 'https://cdn.example/x.js', lineno: 1, colno: 2 },
        { function: '?', filename: '/assets/index-DfXs-Q6U.js', lineno: 3, colno: 9 },
        { function: 'forEach', filename: '[native code]' },
        { function: '?', filename: '/assets/index-DfXs-Q6U.js', lineno: 40, colno: 7 },
        { function: 'explode', filename: '/assets/index-DfXs-Q6U.js', lineno: 12, colno: 345 },
      ],
    },
    {
      engine: 'Chromium',
      origin: 'http://127.0.0.1:4173',
      stack: [
        "TypeError: Cannot read properties of null (reading 'x')",
        '    at explode (http://127.0.0.1:4173/assets/index.js:12:345)',
        '    at async load (http://127.0.0.1:4173/assets/index.js:40:7)',
        '    at new Panel (http://127.0.0.1:4173/assets/index.js:50:1)',
        '    at Array.forEach (<anonymous>)',
        '    at http://127.0.0.1:4173/assets/index.js:1:2',
      ].join('\n'),
      frames: [
        { function: '?', filename: '/assets/index.js', lineno: 1, colno: 2 },
        { function: 'Array.forEach', filename: '<anonymous>' },
        { function: 'new Panel', filename: '/assets/index.js', lineno: 50, colno: 1 },
        { function: 'load', filename: '/assets/index.js', lineno: 40, colno: 7 },
        { function: 'explode', filename: '/assets/index.js', lineno: 12, colno: 345 },
      ],
    },
  ];
  it.each(cases)('$engine: outermost call first, page files by their path', ({ origin, stack, frames }) => {
    expect(parseStack(stack, origin)).toEqual(frames);
  });

  it('a Chromium message that spans lines is not taken for frames', () => {
    expect(parseStack('Error: first line\nsecond line\n    at f (http://h/a.js:1:2)', 'http://h')).toEqual([
      { function: 'f', filename: '/a.js', lineno: 1, colno: 2 },
    ]);
  });
});

describe('the exception of an uncaught value', () => {
  it('an Error gives its name, message and frames', () => {
    const error = new RangeError('too far');
    error.stack = 'far@corvantis-app://localhost/assets/a.js:2:3';
    expect(exceptionOf(error, 'Error', APP)).toEqual({
      type: 'RangeError',
      value: 'too far',
      stacktrace: { frames: [{ function: 'far', filename: '/assets/a.js', lineno: 2, colno: 3 }] },
    });
  });

  it('a rejection with a plain value keeps the fallback type and the value as text', () => {
    expect(exceptionOf('no session', 'UnhandledRejection', APP)).toEqual({ type: 'UnhandledRejection', value: 'no session' });
    expect(exceptionOf({ code: 'network' }, 'UnhandledRejection', APP).value).toBe('[object Object]');
  });

  it('an error event without an error object reports its message and position', () => {
    expect(
      exceptionOf(null, 'Error', APP, { message: 'Script error.', filename: `${APP}/assets/a.js`, lineno: 4, colno: 5 }),
    ).toEqual({
      type: 'Error',
      value: 'Script error.',
      stacktrace: { frames: [{ function: '?', filename: '/assets/a.js', lineno: 4, colno: 5 }] },
    });
  });
});

// encodeURIComponent refuses a lone surrogate half, as native code does.
const isWellFormed = (text: string) => {
  try {
    encodeURIComponent(text);
    return true;
  } catch {
    return false;
  }
};

describe('texts the page hands over', () => {
  const grin = '\u{1f600}';
  const cases: { name: string; text: string; clipped: string }[] = [
    { name: 'a pair just before the cut', text: `${'a'.repeat(7)}${grin}bbb`, clipped: `${'a'.repeat(7)}${grin}…` },
    { name: 'a pair across the cut', text: `${'a'.repeat(8)}${grin}bb`, clipped: `${'a'.repeat(8)}…` },
    { name: 'a pair just after the cut', text: `${'a'.repeat(9)}${grin}`, clipped: `${'a'.repeat(9)}…` },
    { name: 'a lone first half', text: 'a \ud83d b', clipped: 'a \ufffd b' },
    { name: 'a lone first half at the end', text: 'lone \ud83d', clipped: 'lone \ufffd' },
    { name: 'a lone second half', text: '\ude00 alone', clipped: '\ufffd alone' },
    { name: 'halves in the wrong order', text: '\ude00\ud83d', clipped: '\ufffd\ufffd' },
    { name: 'a lone first half at the cut', text: `${'a'.repeat(8)}\ud83dbbb`, clipped: `${'a'.repeat(8)}\ufffd…` },
    { name: 'no pair', text: 'x'.repeat(20), clipped: `${'x'.repeat(9)}…` },
  ];
  it.each(cases)('$name: cut to 10 units, well-formed', ({ text, clipped }) => {
    const got = clip(text, 10);
    expect(got).toBe(clipped);
    expect(got.length).toBeLessThanOrEqual(10);
    expect(isWellFormed(got)).toBe(true);
  });

  it('an event of lone halves goes out as well-formed JSON, stack frames too', () => {
    const error = new Error(`lone \ud83d half`);
    error.stack = `bad\udc00name@${APP}/assets/a.js:2:3`;
    const crumb: Breadcrumb = {
      timestamp: '2026-01-02T03:04:05.000Z',
      type: 'default',
      category: 'console',
      level: 'warning',
      message: consoleMessage([`${'x'.repeat(998)}${grin}${'y'.repeat(100)}`]),
    };
    const at = new Date('2026-01-02T03:04:06.000Z');
    const event = errorEvent(exceptionOf(error, 'Error', APP), { release: 'r', environment: 'e' }, [crumb], 'ab'.repeat(16), at);
    const text = envelopeText(event, at);
    expect(text).not.toMatch(/\\u[dD][89a-fA-F]/);
    expect(isWellFormed(text)).toBe(true);
    const payload = JSON.parse(text.split('\n')[2] ?? '');
    expect(payload.exception.values[0].value).toBe('lone \ufffd half');
    expect(payload.exception.values[0].stacktrace.frames[0].function).toBe('bad\ufffdname');
    expect(payload.breadcrumbs.values[0].message).toBe(`${'x'.repeat(998)}…`);
  });
});

describe('the envelope', () => {
  it('is the header, the item header with the byte length, and the event, one line each', () => {
    const crumb: Breadcrumb = { timestamp: '2026-01-02T03:04:05.000Z', type: 'user', category: 'ui.click', level: 'info', message: 'Spielen ▶' };
    const at = new Date('2026-01-02T03:04:06.000Z');
    const event = errorEvent({ type: 'Error', value: 'über' }, { release: 'corvantis-launcher@0.16.6', environment: 'beta' }, [crumb], 'ab'.repeat(16), at);
    const lines = envelopeText(event, at).split('\n');
    expect(lines).toHaveLength(3);
    expect(JSON.parse(lines[0] ?? '')).toEqual({ event_id: 'ab'.repeat(16), sent_at: '2026-01-02T03:04:06.000Z' });
    const payload = lines[2] ?? '';
    expect(JSON.parse(lines[1] ?? '')).toEqual({ type: 'event', length: Buffer.byteLength(payload, 'utf8') });
    expect(Buffer.byteLength(payload, 'utf8')).toBeGreaterThan(payload.length);
    expect(JSON.parse(payload)).toEqual({
      event_id: 'ab'.repeat(16),
      timestamp: '2026-01-02T03:04:06.000Z',
      platform: 'javascript',
      level: 'error',
      release: 'corvantis-launcher@0.16.6',
      environment: 'beta',
      exception: { values: [{ type: 'Error', value: 'über' }] },
      breadcrumbs: { values: [crumb] },
    });
  });
});

describe('the envelope of a noisy page', () => {
  const config = { release: 'corvantis-launcher@0.16.6', environment: 'stable' };
  const at = new Date('2026-01-02T03:04:06.000Z');
  const bytes = (text: string) => Buffer.byteLength(text, 'utf8');
  const payloadOf = (text: string) => {
    const [, item = '', payload = ''] = text.split('\n');
    expect(JSON.parse(item).length).toBe(bytes(payload));
    return JSON.parse(payload);
  };
  // What the script records for console.warn of 1,000 CJK characters: about 3 KB each.
  const warnings = (n: number): Breadcrumb[] =>
    Array.from({ length: n }, (_, i) => ({
      timestamp: `2026-01-02T03:04:05.${String(i).padStart(3, '0')}Z`,
      type: 'default',
      category: 'console',
      level: 'warning',
      message: consoleMessage([`${i} ${'漢'.repeat(2000)}`]),
    }));

  it('keeps the newest breadcrumbs that fit and the whole error', () => {
    const crumbs = warnings(100);
    const exception = { type: 'TypeError', value: '字'.repeat(999) };
    const event = errorEvent(exception, config, crumbs, 'cd'.repeat(16), at);
    expect(bytes(envelopeText(event, at))).toBeGreaterThan(MAX_ENVELOPE_BYTES);

    const text = fittedEnvelope(event, at);
    expect(bytes(text)).toBeLessThanOrEqual(MAX_ENVELOPE_BYTES);
    const sent = payloadOf(text);
    expect(sent.exception).toEqual({ values: [exception] });
    const kept: Breadcrumb[] = sent.breadcrumbs.values;
    expect(kept.length).toBeGreaterThan(50);
    expect(kept).toEqual(crumbs.slice(crumbs.length - kept.length));
    // Not one more than needed was given up.
    const oneMore = errorEvent(exception, config, crumbs.slice(crumbs.length - kept.length - 1), 'cd'.repeat(16), at);
    expect(bytes(envelopeText(oneMore, at))).toBeGreaterThan(MAX_ENVELOPE_BYTES);
  });

  it('an envelope of exactly the limit, header lines counted, is sent as it is; one byte more is fitted', () => {
    // What native code accepts, in UTF-8 bytes of the whole text.
    const limit = 262_144;
    const withValue = (n: number) =>
      errorEvent({ type: 'Error', value: 'v'.repeat(n) }, config, warnings(1), 'cd'.repeat(16), at);
    let n = 0;
    // Twice: the item header's length field grows by digits as the value does.
    for (let i = 0; i < 2; i++) n += limit - bytes(envelopeText(withValue(n), at));
    const exact = withValue(n);
    expect(bytes(envelopeText(exact, at))).toBe(limit);
    expect(fittedEnvelope(exact, at)).toBe(envelopeText(exact, at));

    const over = withValue(n + 1);
    const fitted = fittedEnvelope(over, at);
    expect(bytes(fitted)).toBeLessThanOrEqual(limit);
    expect(payloadOf(fitted)).toEqual({ ...over, breadcrumbs: { values: [] } });
  });

  it('an envelope within the limit is left as it is', () => {
    const event = errorEvent({ type: 'Error', value: 'x' }, config, warnings(3), 'cd'.repeat(16), at);
    expect(fittedEnvelope(event, at)).toBe(envelopeText(event, at));
  });

  it('a stack too large alone gives up its texts and outermost frames, never the error', () => {
    const frames = Array.from({ length: 1000 }, (_, i) => ({ function: `f${i}${'ж'.repeat(1000)}`, filename: '/assets/index.js', lineno: i + 1 }));
    const exception = { type: 'RangeError', value: 'Maximum call stack size exceeded.', stacktrace: { frames } };
    const event = errorEvent(exception, config, warnings(100), 'cd'.repeat(16), at);

    const text = fittedEnvelope(event, at);
    expect(bytes(text)).toBeLessThanOrEqual(MAX_ENVELOPE_BYTES);
    const sent = payloadOf(text).exception.values[0];
    expect([sent.type, sent.value]).toEqual([exception.type, exception.value]);
    const last = sent.stacktrace.frames.at(-1);
    expect(last.lineno).toBe(1000);
    expect(last.function).toBe(`${frames[999]?.function.slice(0, 199)}…`);
    expect(sent.stacktrace.frames.length).toBeLessThan(1000);
  });
});

describe('breadcrumbs', () => {
  it('the ring keeps the newest 100 in order', () => {
    const ring = new BreadcrumbRing();
    for (let i = 0; i < 130; i++) ring.add({ timestamp: String(i), type: 'default', category: 'console', level: 'info' });
    const kept = ring.values();
    expect(kept).toHaveLength(100);
    expect(kept[0]?.timestamp).toBe('30');
    expect(kept[99]?.timestamp).toBe('129');
  });

  it('a button is named by what it shows, else by its accessible name', () => {
    expect(buttonLabel({ shown: '  SIGN IN\n   Sign in or create an account ', ariaLabel: 'x', title: null })).toBe(
      'SIGN IN Sign in or create an account',
    );
    expect(buttonLabel({ shown: '', ariaLabel: 'Minimize', title: 'Minimize' })).toBe('Minimize');
    expect(buttonLabel({ shown: ' ', ariaLabel: null, title: null })).toBe('');
  });

  it('the views of the shell and console calls', () => {
    expect([viewName('home'), viewName('settings'), viewName('login'), viewName('discord'), viewName(null)]).toEqual([
      'Home',
      'Settings',
      'Sign in',
      null,
      null,
    ]);
    const cyclic: Record<string, unknown> = {};
    cyclic.self = cyclic;
    expect(consoleMessage(['failed', new TypeError('bad'), { code: 'network' }, 3, cyclic])).toBe(
      'failed TypeError: bad {"code":"network"} 3 [object Object]',
    );
    expect(consoleMessage(['x'.repeat(5000)])).toHaveLength(1000);
  });
});
