// Every failure sentence the interface shows, and the shared text formats for
// sizes, durations and channel names.

export interface CodedError {
  code: string;
  [field: string]: unknown;
}

export function isCodedError(value: unknown): value is CodedError {
  return typeof value === 'object' && value !== null && typeof (value as { code?: unknown }).code === 'string';
}

const CHANNEL_LABELS: Record<string, string> = { stable: 'Stable', beta: 'Preview', internal: 'Internal' };

export function channelLabel(channel: string): string {
  return Object.hasOwn(CHANNEL_LABELS, channel) ? CHANNEL_LABELS[channel]! : channel;
}

// A value as script text would print it; an object that cannot say what it is
// prints as the generic object text.
function asText(value: unknown): string {
  try {
    return String(value);
  } catch {
    return '[object Object]';
  }
}

function unexpected(value: unknown): string {
  return `Unexpected error: ${asText(value)}`;
}

type Sentence = (field: (name: string, fallback?: string) => string, error: CodedError) => string;

const SENTENCES: Record<string, Sentence> = {
  network: (f) => `Could not reach the server (${f('message')}).`,
  unauthorized: () => 'Your session has expired. Please log in again.',
  backend: (f) => `Server error (${f('status')}): ${f('message', 'no detail')}`,
  invalid_input: (f) => f('message', 'Please check your input.'),
  storage: (f) => `Could not access the OS keystore: ${f('message')}`,
  browser_login: (f) => f('message', "Browser sign-in didn't complete. Please try again."),
  entitlement_required: () => "You don't own Moonharbor yet.",
  channel_not_found: (_f, e) => `No release found on the ${channelLabel(asText(e.channel))} channel.`,
  manifest_verify_failed: (f) => `Couldn't verify the manifest signature: ${f('detail')}`,
  chunk_hash_mismatch: (f) =>
    `Downloaded chunk did not match its hash (${f('hash_prefix')}). Retry, and contact support if this keeps happening.`,
  sig_hash_mismatch: () =>
    "The repair signature didn't match the signed release. The download may be corrupted or tampered with — retry, and contact support if this keeps happening.",
  manifest_coordinate_mismatch: (f) =>
    `The server returned the wrong release (${f('field')}: expected ${f('expected')}, got ${f('actual')}). Retry, and contact support if this keeps happening.`,
  zstd_error: (f) => `Decompression failed: ${f('message')}`,
  io: (f) => `Filesystem error: ${f('message')}`,
  state_file: (f) => `Install state file error: ${f('message')}`,
  launcher_too_old: (f) => `Launcher update required (need ${f('required')}, you have ${f('current')}).`,
  sidecar_failed: (f) => `Patcher failed (exit ${f('exit_code')}): ${f('stderr', 'no detail')}`,
  sidecar_missing: (f) => `Patcher binary unavailable: ${f('message')}`,
  cancelled: () => 'Install was cancelled.',
  install_in_progress: () => 'Another install operation is in progress. Wait for it to finish or cancel it first.',
  insufficient_disk_space: (_f, e) =>
    `Not enough disk space — need ${sizeText(e.required_bytes)}, only ${sizeText(e.available_bytes)} free. Free up some space and try again.`,
  game_running: () => 'The game is running. Close it before installing, updating, or repairing.',
  bad_plan: (f) => f('message'),
  prereq_install_failed: (f) =>
    `The required runtime couldn't be installed (exit ${f('exit_code')}). Try again, and contact support if this keeps happening.`,
  prereq_declined: () =>
    'Moonharbor needs the Microsoft Visual C++ runtime. Accept the Windows prompt to install it, then try again.',
  prereq_missing: () =>
    'The Microsoft Visual C++ runtime is missing. Repair the install to restore it before playing.',
  bad_endpoint: (f) => `The launcher update feed is misconfigured: ${f('message')}`,
  updater: (f) => `Couldn't update the launcher: ${f('message')}`,
};

/** The codes that have a sentence of their own. */
export const KNOWN_CODES: readonly string[] = Object.keys(SENTENCES);

/** The one English sentence for a rejected command's error value. */
export function errorText(error: unknown): string {
  if (!isCodedError(error)) return unexpected(error);
  const sentence = Object.hasOwn(SENTENCES, error.code) ? SENTENCES[error.code] : undefined;
  if (!sentence) return unexpected(error);
  const field = (name: string, fallback?: string): string => {
    const value = error[name];
    if (fallback !== undefined && (value === undefined || value === null || value === '')) return fallback;
    return asText(value);
  };
  return sentence(field, error);
}

const SIZE_UNITS = ['KB', 'MB', 'GB', 'TB'] as const;

/** A byte count as "512 B", "1.5 KB", "150 MB"; "—" for anything that is not a size. */
export function sizeText(bytes: unknown): string {
  if (typeof bytes !== 'number' || !Number.isFinite(bytes) || bytes < 0) return '—';
  // A smoothed download rate is fractional; bytes are only ever shown whole.
  if (Math.round(bytes) < 1024) return `${Math.round(bytes)} B`;
  let value = bytes / 1024;
  let unit = 0;
  while (value >= 1024 && unit < SIZE_UNITS.length - 1) {
    value /= 1024;
    unit++;
  }
  return `${value < 100 ? value.toFixed(1) : Math.round(value)} ${SIZE_UNITS[unit]}`;
}

/** A download rate: the size text of the bytes per second and "/s". */
export function rateText(bytesPerSecond: number): string {
  return `${sizeText(bytesPerSecond)}/s`;
}

/** Seconds as "45s", "1m 5s", "2h 0m"; "—" for anything that is not a duration. */
export function durationText(seconds: unknown): string {
  if (typeof seconds !== 'number' || !Number.isFinite(seconds) || seconds < 0) return '—';
  const t = Math.round(seconds);
  if (t < 60) return `${t}s`;
  if (t < 3600) return `${Math.floor(t / 60)}m ${t % 60}s`;
  return `${Math.floor(t / 3600)}h ${Math.floor((t % 3600) / 60)}m`;
}
