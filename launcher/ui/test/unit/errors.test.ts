import { describe, expect, it } from 'vitest';
import { KNOWN_CODES, durationText, errorText, isCodedError, sizeText } from '../../src/text/errors';

const tooOldCurrent = { required: '0.17.0', current: '0.16.6' };

// Every code with fields present, and the exact sentence.
const sentences: [object, string][] = [
  [{ code: 'network', message: 'timed out' }, 'Could not reach the server (timed out).'],
  [{ code: 'unauthorized' }, 'Your session has expired. Please log in again.'],
  [{ code: 'backend', status: 500, message: 'boom' }, 'Server error (500): boom'],
  [{ code: 'invalid_input', message: 'Bad SKU' }, 'Bad SKU'],
  [{ code: 'storage', message: 'locked' }, 'Could not access the OS keystore: locked'],
  [{ code: 'browser_login', message: 'sign-in timed out. Please try again.' }, 'sign-in timed out. Please try again.'],
  [{ code: 'entitlement_required' }, "You don't own Moonharbor yet."],
  [{ code: 'channel_not_found', channel: 'stable' }, 'No release found on the Stable channel.'],
  [{ code: 'manifest_verify_failed', detail: 'bad sig' }, "Couldn't verify the manifest signature: bad sig"],
  [
    { code: 'chunk_hash_mismatch', hash_prefix: 'ab12' },
    'Downloaded chunk did not match its hash (ab12). Retry, and contact support if this keeps happening.',
  ],
  [
    { code: 'sig_hash_mismatch', expected: 'x', actual: 'y' },
    "The repair signature didn't match the signed release. The download may be corrupted or tampered with — retry, and contact support if this keeps happening.",
  ],
  [
    { code: 'manifest_coordinate_mismatch', field: 'sku', expected: 'a', actual: 'b' },
    'The server returned the wrong release (sku: expected a, got b). Retry, and contact support if this keeps happening.',
  ],
  [{ code: 'zstd_error', message: 'frame' }, 'Decompression failed: frame'],
  [{ code: 'io', message: 'denied' }, 'Filesystem error: denied'],
  [{ code: 'state_file', message: 'bad json' }, 'Install state file error: bad json'],
  [{ code: 'launcher_too_old', ...tooOldCurrent }, 'Launcher update required (need 0.17.0, you have 0.16.6).'],
  [{ code: 'sidecar_failed', exit_code: 3, stderr: 'oops' }, 'Patcher failed (exit 3): oops'],
  [{ code: 'sidecar_missing', message: 'not found' }, 'Patcher binary unavailable: not found'],
  [{ code: 'cancelled' }, 'Install was cancelled.'],
  [
    { code: 'install_in_progress', kind: 'repair' },
    'Another install operation is in progress. Wait for it to finish or cancel it first.',
  ],
  [
    { code: 'insufficient_disk_space', required_bytes: 1536, available_bytes: 512 },
    'Not enough disk space — need 1.5 KB, only 512 B free. Free up some space and try again.',
  ],
  [{ code: 'game_running' }, 'The game is running. Close it before installing, updating, or repairing.'],
  [{ code: 'bad_plan', message: 'session lock poisoned' }, 'session lock poisoned'],
  [
    { code: 'prereq_install_failed', exit_code: 1603 },
    "The required runtime couldn't be installed (exit 1603). Try again, and contact support if this keeps happening.",
  ],
  [
    { code: 'prereq_declined' },
    'Moonharbor needs the Microsoft Visual C++ runtime. Accept the Windows prompt to install it, then try again.',
  ],
  [
    { code: 'prereq_missing' },
    'The Microsoft Visual C++ runtime is missing. Repair the install to restore it before playing.',
  ],
  [{ code: 'bad_endpoint', message: 'no host' }, 'The launcher update feed is misconfigured: no host'],
  [{ code: 'updater', message: 'no launcher update available' }, "Couldn't update the launcher: no launcher update available"],
];

describe('errorText', () => {
  it('knows exactly the 28 codes', () => {
    expect(new Set(sentences.map(([e]) => (e as { code: string }).code))).toEqual(new Set(KNOWN_CODES));
    expect(KNOWN_CODES).toHaveLength(28);
  });

  it.each(sentences)('words %j', (error, text) => {
    expect(errorText(error)).toBe(text);
  });

  it.each([
    [{ code: 'backend', status: 502, message: '' }, 'Server error (502): no detail'],
    [{ code: 'backend', status: 502 }, 'Server error (502): no detail'],
    [{ code: 'invalid_input' }, 'Please check your input.'],
    [{ code: 'invalid_input', message: '' }, 'Please check your input.'],
    [{ code: 'browser_login', message: '' }, "Browser sign-in didn't complete. Please try again."],
    [{ code: 'sidecar_failed', exit_code: -1, stderr: '' }, 'Patcher failed (exit -1): no detail'],
    [{ code: 'channel_not_found', channel: 'beta' }, 'No release found on the Preview channel.'],
    [{ code: 'channel_not_found', channel: 'internal' }, 'No release found on the Internal channel.'],
    [{ code: 'channel_not_found', channel: 'lts-v2' }, 'No release found on the lts-v2 channel.'],
    [{ code: 'bad_plan', message: '' }, ''],
  ])('falls back for %j', (error, text) => {
    expect(errorText(error)).toBe(text);
  });

  it.each([
    ['refusing to open a non-http(s) URL', 'Unexpected error: refusing to open a non-http(s) URL'],
    [null, 'Unexpected error: null'],
    [undefined, 'Unexpected error: undefined'],
    [new TypeError('x is not a function'), 'Unexpected error: TypeError: x is not a function'],
    [{ code: 42 }, 'Unexpected error: [object Object]'],
    [{ message: 'no code' }, 'Unexpected error: [object Object]'],
    [{ code: 'martian' }, 'Unexpected error: [object Object]'],
    [{ code: 'toString' }, 'Unexpected error: [object Object]'],
    [Object.create(null), 'Unexpected error: [object Object]'],
  ])('calls %j unexpected', (error, text) => {
    expect(errorText(error)).toBe(text);
  });

  it('tells coded errors by a string code only', () => {
    expect([{ code: 'io' }, { code: '' }].map(isCodedError)).toEqual([true, true]);
    expect([null, 'io', { code: 1 }, { code: null }, [], new Error('io')].map(isCodedError)).toEqual(
      Array(6).fill(false),
    );
  });
});

describe('sizeText and durationText', () => {
  it.each([
    [0, '0 B'],
    [1023, '1023 B'],
    [82.92682926829268, '83 B'],
    [1023.6, '1.0 KB'],
    [1024, '1.0 KB'],
    [1536, '1.5 KB'],
    [10_485_760, '10.0 MB'],
    [102_297_600, '97.6 MB'],
    [157_286_400, '150 MB'],
    [2 ** 50, '1024 TB'],
    [NaN, '—'],
    [Infinity, '—'],
    [-1, '—'],
    ['12', '—'],
  ])('sizeText(%s) is %s', (bytes, text) => {
    expect(sizeText(bytes)).toBe(text);
  });

  it.each([
    [0, '0s'],
    [45, '45s'],
    [59.4, '59s'],
    [59.5, '1m 0s'],
    [65, '1m 5s'],
    [3599, '59m 59s'],
    [3600, '1h 0m'],
    [7200, '2h 0m'],
    [NaN, '—'],
    [-1, '—'],
  ])('durationText(%s) is %s', (seconds, text) => {
    expect(durationText(seconds)).toBe(text);
  });
});
