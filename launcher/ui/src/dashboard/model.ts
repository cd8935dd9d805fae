// The dashboard's phases and the pure rules behind them: which products and
// channels the user sees, what a plan means, which toast shows, and the
// download rate. Nothing here touches the DOM or the bridge.
import type { ChannelSummary, EntitlementDto, InstallPlan, InstallProgress, InstallState } from '../bridge/types';

export const DEFAULT_CHANNEL = 'stable';
export const PREVIEW_CHANNEL = 'beta';
export const BASE_SKU = 'moonharbor.base';
export const DEMO_SKU = 'moonharbor.demo';
export const BACKGROUND_REFRESH_MS = 900_000;

export interface ProductEntry {
  sku: string;
  displayName: string;
}

export const DEMO_ENTRY: ProductEntry = { sku: DEMO_SKU, displayName: 'Moonharbor Game (Tech Demo)' };

export type DashboardPhase =
  | { kind: 'checking' }
  | { kind: 'no_entitlement' }
  | { kind: 'not_installed'; plan: InstallPlan }
  | { kind: 'sign_in_required'; version: string | null }
  | {
      kind: 'up_to_date';
      state: InstallState;
      offline: boolean;
      lockedUpdateVersion: string | null;
      manageChannel: string | null;
    }
  | { kind: 'update_available'; state: InstallState; plan: InstallPlan }
  | { kind: 'installing'; progress: InstallProgress | null }
  | { kind: 'confirm_uninstall'; state: InstallState | null; freedBytes: number | null }
  | { kind: 'verified_healthy' }
  | { kind: 'uninstalling' }
  | { kind: 'playing' }
  | { kind: 'prereq_missing' }
  | { kind: 'needs_launcher_update'; required: string; current: string }
  | { kind: 'launcher_update_unavailable'; required: string; available: string | null }
  | { kind: 'updating_launcher' }
  | { kind: 'resumable'; sku: string; channel: string; targetVersion: string }
  | { kind: 'error'; message: string; uninstallable: boolean; sticky?: boolean }
  | { kind: 'offline_not_installed'; message: string }
  | { kind: 'channel_empty'; channel: string };

export type PhaseKind = DashboardPhase['kind'];

export const HOLD_SET: ReadonlySet<PhaseKind> = new Set<PhaseKind>([
  'checking',
  'installing',
  'uninstalling',
  'updating_launcher',
  'playing',
  'confirm_uninstall',
  'prereq_missing',
  'resumable',
]);

export const NO_PROMPT_SET: ReadonlySet<PhaseKind> = new Set<PhaseKind>([
  ...HOLD_SET,
  'needs_launcher_update',
  'launcher_update_unavailable',
]);

export const BUSY_SET: ReadonlySet<PhaseKind> = new Set<PhaseKind>(['installing', 'uninstalling', 'updating_launcher']);

export function isPublicChannel(channel: string): boolean {
  return channel === DEFAULT_CHANNEL || /^lts-v[0-9]+$/.test(channel);
}

const collator = new Intl.Collator();

function productRank(sku: string): number {
  if (sku === BASE_SKU) return 0;
  if (sku === DEMO_SKU) return 1;
  return 2;
}

export function sortProducts(products: ProductEntry[]): ProductEntry[] {
  return [...products].sort((a, b) => productRank(a.sku) - productRank(b.sku) || collator.compare(a.sku, b.sku));
}

/** One entry per SKU, the first entitlement's name (or the SKU when empty), in product order. */
export function productsFromEntitlements(entitlements: readonly EntitlementDto[]): ProductEntry[] {
  const seen = new Map<string, ProductEntry>();
  for (const e of entitlements) {
    if (!seen.has(e.sku)) seen.set(e.sku, { sku: e.sku, displayName: e.displayName || e.sku });
  }
  return sortProducts([...seen.values()]);
}

export function audienceOf(entitlements: readonly EntitlementDto[]): 'backer' | 'member' {
  return entitlements.some((e) => e.source === 'patreon') ? 'backer' : 'member';
}

/**
 * The signed-in product list before the demo probe: drops the full game unless
 * it is offered, and says whether the demo must be probed.
 */
export function signedInProducts(
  entitlements: readonly EntitlementDto[],
  fullGameOffered: boolean,
): { products: ProductEntry[]; probeDemo: boolean } {
  const all = productsFromEntitlements(entitlements);
  const products = fullGameOffered ? all : all.filter((p) => p.sku !== BASE_SKU);
  const probeDemo = fullGameOffered ? all.length === 0 : !entitlements.some((e) => e.sku === DEMO_SKU);
  return { products, probeDemo };
}

export function demoIsOpen(summary: ChannelSummary): boolean {
  return summary.isPublic === true || summary.requiresLogin === true;
}

export function withDemo(products: ProductEntry[]): ProductEntry[] {
  if (products.some((p) => p.sku === DEMO_SKU)) return products;
  return sortProducts([...products, DEMO_ENTRY]);
}

/** The anonymous probe channel, and the installed channel the user may not select. */
export function anonymousProbe(install: InstallState | null): { channel: string; unheld: string | null } {
  if (install && (install.sku === DEMO_SKU || !install.sku)) {
    const channel = install.channel || DEFAULT_CHANNEL;
    return { channel, unheld: isPublicChannel(channel) ? null : channel };
  }
  return { channel: DEFAULT_CHANNEL, unheld: null };
}

export type AnonymousVerdict = 'up_to_date' | 'public_update' | 'locked_update';

export function anonymousVerdict(install: InstallState, summary: ChannelSummary): AnonymousVerdict {
  if (install.sku !== DEMO_SKU && install.sku) return 'up_to_date';
  if (install.version === summary.version) return 'up_to_date';
  return summary.isPublic ? 'public_update' : 'locked_update';
}

export function availableChannels(entitlements: readonly EntitlementDto[], targetSku: string | null): string[] {
  const extra = new Set<string>();
  for (const e of entitlements) {
    if (e.sku !== targetSku || !e.channel || isPublicChannel(e.channel)) continue;
    extra.add(e.channel);
  }
  return [DEFAULT_CHANNEL, ...[...extra].sort(ordinal)];
}

export function targetChannel(
  available: readonly string[],
  selectedChannel: string | null,
  install: InstallState | null,
  targetSku: string | null,
): string {
  const installed = install && targetSku !== null && install.sku === targetSku ? install.channel : null;
  const wanted = selectedChannel ?? installed ?? null;
  if (wanted) {
    if (available.includes(wanted)) return wanted;
    if (available.includes(DEFAULT_CHANNEL)) return DEFAULT_CHANNEL;
    return available[0] ?? DEFAULT_CHANNEL;
  }
  return available.includes(PREVIEW_CHANNEL) ? PREVIEW_CHANNEL : DEFAULT_CHANNEL;
}

export interface ChannelOption {
  channel: string;
  locked: boolean;
}

function ordinal(a: string, b: string): number {
  return a < b ? -1 : a > b ? 1 : 0;
}

export function channelOptions(available: readonly string[], installedChannel: string | null): ChannelOption[] {
  const rest = new Set<string>([...available, PREVIEW_CHANNEL]);
  if (installedChannel) rest.add(installedChannel);
  rest.delete(DEFAULT_CHANNEL);
  return [DEFAULT_CHANNEL, ...[...rest].sort(ordinal)].map((channel) => ({
    channel,
    locked: channel !== DEFAULT_CHANNEL && !available.includes(channel),
  }));
}

export function planVersionText(plan: InstallPlan): string {
  switch (plan.kind) {
    case 'clean_install':
    case 'delta_apply':
      return plan.target_version ?? '';
    case 'up_to_date':
      return plan.version ?? '';
    case 'needs_launcher_update':
      return `requires launcher ${plan.required ?? ''}`;
    default:
      return '';
  }
}

/** The phase an update plan leads to, for every plan but `needs_launcher_update`. */
export function phaseForPlan(
  plan: InstallPlan,
  install: InstallState | null,
  targetSku: string,
  channel: string,
): DashboardPhase {
  if (plan.kind === 'up_to_date') {
    const state: InstallState = install ?? {
      version: plan.version ?? '',
      sku: targetSku,
      channel,
      manifest_sha256: '',
      installed_at: '',
      min_launcher_version: '',
    };
    return { kind: 'up_to_date', state, offline: false, lockedUpdateVersion: null, manageChannel: null };
  }
  if ((plan.kind === 'clean_install' || plan.kind === 'delta_apply') && install && (install.sku === targetSku || !install.sku)) {
    return { kind: 'update_available', state: install, plan };
  }
  return { kind: 'not_installed', plan };
}

export interface UpdateToast {
  key: string;
  title: string;
  message: string;
  button: string;
  action: string;
  dismissible: boolean;
}

/** The one update toast of a render, or null. */
export function chooseUpdateToast(
  phase: DashboardPhase,
  pendingLauncherVersion: string | null,
  dismissedKey: string | null,
  launcherDialogOpen: boolean,
): UpdateToast | null {
  if (phase.kind === 'needs_launcher_update') {
    return {
      key: `forced:${phase.required}`,
      title: 'Launcher update required',
      message: `This release needs launcher ${phase.required}.`,
      button: 'Update launcher',
      action: 'update-launcher',
      dismissible: false,
    };
  }
  if (pendingLauncherVersion !== null) {
    const key = `launcher:${pendingLauncherVersion}`;
    if (key === dismissedKey || launcherDialogOpen) return null;
    return {
      key,
      title: 'Launcher update available',
      message: `Launcher ${pendingLauncherVersion} is ready.`,
      button: 'Update now',
      action: 'prompt-launcher-update',
      dismissible: true,
    };
  }
  if (phase.kind === 'update_available') {
    const version = planVersionText(phase.plan);
    const key = `game:${version}`;
    if (key === dismissedKey) return null;
    return {
      key,
      title: 'Update available',
      message: `Version ${version} is ready to install.`,
      button: 'Update now',
      action: 'install',
      dismissible: true,
    };
  }
  return null;
}

export interface DownloadRate {
  bytesPerSec: number;
  etaSeconds: number | null;
}

/** A smoothed transfer rate and time left from successive byte counts. */
export class RateTracker {
  private ema = 0;
  private last: { t: number; bytes: number } | null = null;

  constructor(
    private readonly now: () => number = () => performance.now(),
    private readonly alpha = 0.3,
  ) {}

  sample(bytesDone: number, totalBytes: number): DownloadRate {
    const t = this.now();
    if (this.last && t > this.last.t) {
      const rate = ((bytesDone - this.last.bytes) * 1000) / (t - this.last.t);
      if (rate > 0) this.ema = this.ema === 0 ? rate : this.alpha * rate + (1 - this.alpha) * this.ema;
    }
    this.last = { t, bytes: bytesDone };
    const remaining = Math.max(0, totalBytes - bytesDone);
    return { bytesPerSec: this.ema, etaSeconds: this.ema > 0 ? remaining / this.ema : null };
  }
}

export function percentDone(bytesDone: number, totalBytes: number): number {
  if (!(totalBytes > 0)) return 0;
  return Math.floor((bytesDone / totalBytes) * 100);
}

export function exitMessage(code: number | null): string {
  return `Moonharbor exited unexpectedly (exit code ${code === null ? 'unknown' : String(code)}). If this keeps happening, try Verify & repair install.`;
}

/** Where the logs live by default, named in the copied error details. */
export const LOGS_HINT = '~/.local/share/Moonharbor/Logs';

export function copyDetailsText(message: string): string {
  return `Moonharbor launcher error:\n${message}\n\nMore detail is in the logs (Help → View logs folder, or ${LOGS_HINT}).`;
}
