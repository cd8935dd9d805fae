// The long install-type operations of the dashboard: install and update,
// resume and discard, verify and repair, uninstall and the runtime repair.
// Flows started here end when their command returns; only an operation found
// running at start is watched by polling.
import { launcherApi } from '../bridge/api';
import type { Unlisten } from '../bridge/transport';
import type { InstallProgress, InstallProgressSnapshot, InstallState } from '../bridge/types';
import { isCodedError } from '../text/errors';
import { RateTracker, type DashboardPhase, type DownloadRate } from './model';

export const POLL_MS = 800;

export interface FlowHost {
  phase(): DashboardPhase;
  targetSku(): string | null;
  targetChannel(): string;
  /** A phase entered by a flow or a user action. */
  setPhase(phase: DashboardPhase): void;
  /** A progress report while installing; it changes the progress display alone. */
  setProgress(progress: InstallProgress): void;
  refresh(): Promise<void>;
  generalFailure(error: unknown): Promise<void>;
  showInfo(title: string, body: string): void;
}

export interface InstallFlows {
  reattach(snapshot: InstallProgressSnapshot): void;
  resumeInstall(sku: string, channel: string, targetVersion: string): Promise<void>;
  doInstall(): Promise<boolean>;
  doRepair(): Promise<void>;
  doUninstall(): Promise<void>;
  doConfirmUninstall(): Promise<void>;
  doResume(): Promise<void>;
  doDiscardPending(): Promise<void>;
  doCancel(): void;
  doRepairPrereq(): Promise<void>;
  downloadRate(): DownloadRate | null;
  teardown(): void;
}

export function createInstallFlows(host: FlowHost): InstallFlows {
  let tracker = new RateTracker();
  let rate: DownloadRate | null = null;
  let subscription: Promise<Unlisten | null> | null = null;
  let poll: ReturnType<typeof setInterval> | null = null;
  let tornDown = false;

  const freshTracker = () => {
    tracker = new RateTracker();
    rate = null;
  };

  const stopPoll = () => {
    if (poll !== null) clearInterval(poll);
    poll = null;
  };

  // The end of a re-attached operation: whichever of the poll and the done
  // event sees it first refreshes, once.
  const endCheck = () => {
    if (poll === null || tornDown) return;
    stopPoll();
    void host.refresh();
  };

  const onProgress = (progress: InstallProgress) => {
    if (tornDown || host.phase().kind !== 'installing') return;
    if (progress.phase === 'downloading_chunks') {
      rate = tracker.sample(progress.bytes_done ?? 0, progress.total_bytes ?? 0);
    }
    host.setProgress(progress);
    if (progress.phase === 'done') endCheck();
  };

  const subscribe = () => {
    if (subscription || tornDown) return;
    subscription = launcherApi.onInstallProgress(onProgress).then(
      (unlisten) => {
        if (tornDown) {
          unlisten();
          return null;
        }
        return unlisten;
      },
      () => null,
    );
  };

  const begin = (progress: InstallProgress | null = null, newTracker = true) => {
    if (newTracker) freshTracker();
    host.setPhase({ kind: 'installing', progress });
    subscribe();
  };

  const resumeInstall = async (sku: string, channel: string, targetVersion: string) => {
    begin();
    try {
      await launcherApi.startInstall(sku, channel === '' ? undefined : channel);
    } catch (error) {
      if (tornDown) return;
      if (isCodedError(error) && (error.code === 'unauthorized' || error.code === 'entitlement_required')) {
        host.setPhase({ kind: 'resumable', sku, channel, targetVersion });
      } else {
        await host.generalFailure(error);
      }
      return;
    }
    if (!tornDown) await host.refresh();
  };

  const startUninstall = async (state: InstallState | null, freedBytes: number | null) => {
    host.setPhase({ kind: 'confirm_uninstall', state, freedBytes });
  };

  return {
    reattach(snapshot) {
      freshTracker();
      subscribe();
      stopPoll();
      poll = setInterval(() => {
        launcherApi.getInstallProgress().then(
          (answer) => {
            if (answer === null || answer === undefined) endCheck();
          },
          () => {},
        );
      }, POLL_MS);
      let progress = snapshot.progress;
      if (!progress) {
        if (snapshot.kind === 'heal') progress = { phase: 'verifying' };
        else if (snapshot.kind === 'repair') progress = { phase: 'installing_prerequisites' };
      }
      host.setPhase({ kind: 'installing', progress: progress ?? null });
    },

    resumeInstall,

    async doInstall() {
      begin();
      const sku = host.targetSku();
      if (sku === null) {
        host.setPhase({ kind: 'error', message: 'No product selected to install.', uninstallable: false });
        return false;
      }
      try {
        await launcherApi.startInstall(sku, host.targetChannel());
      } catch (error) {
        if (!tornDown) await host.generalFailure(error);
        return false;
      }
      if (tornDown) return false;
      // Answer only after the refresh, so a play that follows sees its phase.
      await host.refresh();
      return true;
    },

    async doRepair() {
      begin();
      let outcome: unknown;
      try {
        outcome = await launcherApi.healGame();
      } catch (error) {
        if (!tornDown) await host.generalFailure(error);
        return;
      }
      if (tornDown) return;
      if (outcome === 'already_healthy') host.setPhase({ kind: 'verified_healthy' });
      else await host.refresh();
    },

    // Every uninstall asks first; what the queries could not tell is left out
    // of the question rather than skipping it.
    async doUninstall() {
      const [state, size] = await Promise.allSettled([launcherApi.getInstallState(), launcherApi.installedSizeBytes()]);
      if (tornDown) return;
      const record = state.status === 'fulfilled' ? (state.value ?? null) : null;
      const bytes = size.status === 'fulfilled' && typeof size.value === 'number' ? size.value : null;
      await startUninstall(record, bytes);
    },

    async doConfirmUninstall() {
      host.setPhase({ kind: 'uninstalling' });
      try {
        await launcherApi.uninstallGame();
      } catch (error) {
        if (!tornDown) await host.generalFailure(error);
        return;
      }
      if (tornDown) return;
      host.showInfo('Uninstall complete', 'Moonharbor was removed from this device.');
      await host.refresh();
    },

    async doResume() {
      const phase = host.phase();
      if (phase.kind !== 'resumable') return;
      await resumeInstall(phase.sku, phase.channel, phase.targetVersion);
    },

    async doDiscardPending() {
      try {
        await launcherApi.discardPendingInstall();
      } catch (error) {
        if (!tornDown) await host.generalFailure(error);
        return;
      }
      if (!tornDown) await host.refresh();
    },

    doCancel() {
      launcherApi.cancelInstall().catch(() => {});
    },

    async doRepairPrereq() {
      begin(null, false);
      try {
        await launcherApi.repairPrerequisites();
      } catch (error) {
        if (!tornDown) await host.generalFailure(error);
        return;
      }
      if (!tornDown) await host.refresh();
    },

    downloadRate: () => rate,

    teardown() {
      tornDown = true;
      stopPoll();
      void subscription?.then((unlisten) => unlisten?.());
    },
  };
}
