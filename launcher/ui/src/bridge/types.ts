// The shapes of the answers the interface reads. Only the members the screens
// use are named; the native records may carry more.

export interface UserDto {
  id?: string;
  email?: string;
  displayName?: string;
  [key: string]: unknown;
}

export interface EntitlementDto {
  sku: string;
  displayName: string;
  channel?: string | null;
  source?: string;
}

export interface NewsItem {
  body?: string;
  linkUrl?: string | null;
  [key: string]: unknown;
}

export interface AppInfo {
  version: string;
  channel: string;
  isDev: boolean;
  backendHost: string;
}

export interface LauncherUpdateInfo {
  version: string;
  notes?: string | null;
}

export type LauncherUpdateStatus =
  | { kind: 'available'; available: LauncherUpdateInfo }
  | { kind: 'unsatisfiable'; available?: LauncherUpdateInfo | null };

export type FloorStatus =
  | { kind: 'ok' }
  | { kind: 'blocked'; minimum: string; current: string; message?: string | null; update: LauncherUpdateStatus };

export type SafeModeRhi = 'dx11' | 'vulkan';

export interface HardwareReport {
  probe_failed: boolean;
  adapters: { description: string; integrated: boolean; dedicated_vram_mb: number }[];
  system_ram_mb: number;
  any_at_risk: boolean;
}

export interface PlayabilityVerdict {
  headline: string;
  memory: string;
  graphics: string;
  video_memory: string;
  dx12: string;
  gpu_description: string | null;
  vram_mb: number | null;
  system_ram_mb: number;
}

export interface InstallState {
  version: string;
  sku: string;
  channel: string;
  [key: string]: unknown;
}

export interface InstallPlan {
  kind: string;
  target_version?: string;
  version?: string;
  required?: string;
  current?: string;
}

export interface ChannelSummary {
  version: string;
  isPublic: boolean;
  requiresLogin?: boolean;
}

export interface InstallProgress {
  phase: string;
  bytes_done?: number;
  total_bytes?: number;
  version?: string;
  [key: string]: unknown;
}

export interface InstallProgressSnapshot {
  sku: string;
  kind: string;
  progress: InstallProgress | null;
}

export interface PendingInstallSummary {
  sku: string;
  channel?: string | null;
  target_version: string;
}

export interface InstallDirInfo {
  path: string;
  is_default: boolean;
}

export interface GameExitedPayload {
  code: number | null;
  success: boolean;
}

export type HealOutcome = 'already_healthy' | 'repaired';

export type PromoTarget = 'roadmap' | 'pitch-cta' | 'backer-cta' | 'backer-manage';
