// `launcherApi`: the interface's one table of native command wrappers, built
// from a declarative list of (command, argument keys). A wrapper passes its
// parameters under those keys, leaves out a key whose value is undefined, sends
// null as null, and hands back the pending call unchanged: callers choose what a
// failure means, so there is no retry, time-out or cache here.
import { invoke, listen, type Unlisten } from './transport';
import type {
  AppInfo,
  ChannelSummary,
  EntitlementDto,
  FloorStatus,
  GameExitedPayload,
  HardwareReport,
  HealOutcome,
  InstallDirInfo,
  InstallPlan,
  InstallProgress,
  InstallProgressSnapshot,
  InstallState,
  LauncherUpdateInfo,
  LauncherUpdateStatus,
  NewsItem,
  PendingInstallSummary,
  PlayabilityVerdict,
  PromoTarget,
  SafeModeRhi,
  UserDto,
} from './types';

interface CommandSpec<Params extends unknown[], Result> {
  readonly command: string;
  readonly keys: readonly string[];
  // Carries the wrapper's signature for the mapped type below.
  readonly signature?: (...params: Params) => Result;
}

function command<Params extends unknown[] = [], Result = null>(
  name: string,
  ...keys: string[]
): CommandSpec<Params, Result> {
  return { command: name, keys };
}

export const COMMANDS = {
  // Account, news and promotion
  tryResumeSession: command<[], UserDto | null>('try_resume_session'),
  beginBrowserLogin: command<[], UserDto>('begin_browser_login'),
  cancelBrowserLogin: command('cancel_browser_login'),
  logout: command('logout'),
  currentUser: command<[], UserDto>('current_user'),
  listEntitlements: command<[], EntitlementDto[]>('list_entitlements'),
  fetchNews: command<[], NewsItem[]>('fetch_news'),
  openNewsLink: command<[url: string]>('open_news_link', 'url'),
  getHomePromo: command<[], string>('get_home_promo'),
  refreshHomePromo: command<[], string>('refresh_home_promo'),
  openPromoLink: command<[target: PromoTarget]>('open_promo_link', 'target'),
  // Launcher core
  logFrontendError: command<
    [message: string, source: string, line: number, column: number, stack: string | null, fatal: boolean],
    string | null
  >('log_frontend_error', 'message', 'source', 'line', 'column', 'stack', 'fatal'),
  getBuildIdentity: command<[], AppInfo>('get_build_identity'),
  openDiscord: command('open_discord'),
  openAccount: command('open_account'),
  openLogsDir: command('open_logs_dir'),
  openCrashDir: command('open_crash_dir'),
  openSaveGamesDir: command('open_save_games_dir'),
  openInstallDir: command('open_install_dir'),
  getCrashReportingEnabled: command<[], boolean>('get_crash_reporting_enabled'),
  setCrashReportingEnabled: command<[enabled: boolean]>('set_crash_reporting_enabled', 'enabled'),
  getCrashDialogEnabled: command<[], boolean>('get_crash_dialog_enabled'),
  setCrashDialogEnabled: command<[enabled: boolean]>('set_crash_dialog_enabled', 'enabled'),
  getTelemetryReportingEnabled: command<[], boolean>('get_telemetry_reporting_enabled'),
  setTelemetryReportingEnabled: command<[enabled: boolean]>('set_telemetry_reporting_enabled', 'enabled'),
  // Launcher version and self-update
  checkLauncherUpdate: command<[], LauncherUpdateInfo | null>('check_launcher_update'),
  checkForcedLauncherUpdate: command<[required: string], LauncherUpdateStatus>(
    'check_forced_launcher_update',
    'required',
  ),
  checkLauncherFloor: command<[], FloorStatus>('check_launcher_floor'),
  installLauncherUpdate: command('install_launcher_update'),
  // Game launch, safe mode and hardware
  launchGame: command('launch_game'),
  getLaunchArgs: command<[sku: string], string>('get_launch_args', 'sku'),
  setLaunchArgs: command<[sku: string, args: string]>('set_launch_args', 'sku', 'args'),
  getSafeModeRhi: command<[], SafeModeRhi | null>('get_safe_mode_rhi'),
  setSafeModeRhi: command<[rhi: 'dx11' | null]>('set_safe_mode_rhi', 'rhi'),
  safeModeOfferPending: command<[], boolean>('safe_mode_offer_pending'),
  clearSafeModeOffer: command('clear_safe_mode_offer'),
  emitSafeModeOffered: command('emit_safe_mode_offered'),
  emitSafeModeResponse: command<[accepted: boolean]>('emit_safe_mode_response', 'accepted'),
  probeGpu: command<[], HardwareReport>('probe_gpu'),
  probePlayability: command<[], PlayabilityVerdict>('probe_playability'),
  // Game installation
  getInstallState: command<[], InstallState | null>('get_install_state'),
  checkForUpdates: command<[sku: string, channel: string], InstallPlan>('check_for_updates', 'sku', 'channel'),
  channelCurrent: command<[sku: string, channel?: string], ChannelSummary>('channel_current', 'sku', 'channel'),
  downloadSizeBytes: command<[sku: string, channel: string], number>('download_size_bytes', 'sku', 'channel'),
  updateDownloadSizeBytes: command<[sku: string, channel: string], number>(
    'update_download_size_bytes',
    'sku',
    'channel',
  ),
  startInstall: command<[sku: string, channel?: string], unknown>('start_install', 'sku', 'channel'),
  cancelInstall: command('cancel_install'),
  getInstallProgress: command<[], InstallProgressSnapshot | null>('get_install_progress'),
  getPendingInstall: command<[], PendingInstallSummary | null>('get_pending_install'),
  discardPendingInstall: command('discard_pending_install'),
  repairPrerequisites: command('repair_prerequisites'),
  verifyInstall: command('verify_install'),
  healGame: command<[], HealOutcome>('heal_game'),
  uninstallGame: command('uninstall_game'),
  installedSizeBytes: command<[], number | null>('installed_size_bytes'),
  hasInstallArtifacts: command<[], boolean>('has_install_artifacts'),
  getInstallDir: command<[], InstallDirInfo>('get_install_dir'),
  chooseInstallDir: command<[], string | null>('choose_install_dir'),
  resetInstallDir: command<[], string>('reset_install_dir'),
  installDirExists: command<[], boolean>('install_dir_exists'),
  diskFreeBytes: command<[dir: string], number>('disk_free_bytes', 'dir'),
  diskTotalBytes: command<[dir: string], number>('disk_total_bytes', 'dir'),
} as const;

type Wrappers = {
  [K in keyof typeof COMMANDS]: (typeof COMMANDS)[K] extends CommandSpec<infer P, infer R>
    ? (...params: P) => Promise<R>
    : never;
};

export const INSTALL_PROGRESS_EVENT = 'install://progress';
export const GAME_EXITED_EVENT = 'game://exited';

export interface Subscriptions {
  onInstallProgress(handler: (progress: InstallProgress) => void): Promise<Unlisten>;
  onGameExited(handler: (exit: GameExitedPayload) => void): Promise<Unlisten>;
}

export type LauncherApi = Wrappers & Subscriptions;

/** Builds the argument object: undefined values are left out, null is sent. */
export function argumentObject(keys: readonly string[], values: readonly unknown[]): Record<string, unknown> {
  const args: Record<string, unknown> = {};
  keys.forEach((key, i) => {
    if (values[i] !== undefined) args[key] = values[i];
  });
  return args;
}

function buildApi(): LauncherApi {
  const api: Record<string, unknown> = {};
  for (const [wrapper, spec] of Object.entries(COMMANDS)) {
    api[wrapper] = (...values: unknown[]) => invoke(spec.command, argumentObject(spec.keys, values));
  }
  api.onInstallProgress = (handler: (progress: InstallProgress) => void) =>
    listen<InstallProgress>(INSTALL_PROGRESS_EVENT, (payload) => handler(payload));
  api.onGameExited = (handler: (exit: GameExitedPayload) => void) =>
    listen<GameExitedPayload>(GAME_EXITED_EVENT, (payload) => handler(payload));
  return Object.freeze(api) as unknown as LauncherApi;
}

export const launcherApi: LauncherApi = buildApi();
