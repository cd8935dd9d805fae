// What the shell needs of a dashboard, and what it gives one.
import type { FloorStatus, LauncherUpdateInfo } from '../bridge/types';

export type Audience = 'backer' | 'member';

export interface DashboardHandlers {
  /** The user logged out. */
  onSignedOut(): void;
  /** The backend refused the session, or an anonymous user must sign in. */
  onSessionLost(): void;
}

export interface DashboardOptions {
  anonymous?: boolean;
  onBusyChange?(busy: boolean): void;
  onLauncherUpdateChange?(update: LauncherUpdateInfo | null): void;
  onCheckingLauncherUpdateChange?(checking: boolean): void;
  onLauncherUpToDate?(): void;
  onAudienceChange?(audience: Audience): void;
  onLauncherTooOld?(status: Extract<FloorStatus, { kind: 'blocked' }>): void;
  /** The settings panel's own "Back" went home. */
  onShowHome?(): void;
  /** Anonymous mode: show the sign-in view. */
  onRequestLogin?(): void;
}

export interface Dashboard {
  readonly element: HTMLElement;
  openSettings(): void;
  closeSettings(): void;
  logout(): Promise<void>;
  promptLauncherUpdate(): void;
  checkLauncherUpdateNow(): void;
  teardown(): void;
}

export type DashboardFactory = (handlers: DashboardHandlers, options: DashboardOptions) => Dashboard;
