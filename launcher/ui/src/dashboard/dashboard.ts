// The main view's controller: it decides the products, the target and its
// phase, refreshes them (also in the background), runs the flows and the
// launcher update, and renders the install panel with its dialogs and toasts.
import { launcherApi } from '../bridge/api';
import type {
  EntitlementDto,
  InstallProgress,
  InstallState,
  LauncherUpdateInfo,
  NewsItem,
  PlayabilityVerdict,
} from '../bridge/types';
import { GAME_DOWNLOAD_PAGE, homeView, togglePlayabilityInPlace, type HomeAudience } from '../home/home';
import { createHomeScreen } from '../home/home-screen';
import { DEFAULT_PROMO, PROMO_TARGETS, promoFromText, type PromoDoc, type PromoTargetName } from '../home/promo';
import { createSettings } from '../settings/settings';
import { errorText, isCodedError } from '../text/errors';
import { html, onAction, renderIfChanged, type Markup } from '../ui/html';
import { iconSvg } from '../ui/icons';
import type { Audience, Dashboard, DashboardFactory } from './contract';
import { createInstallFlows } from './install-flows';
import { createLocationDialog } from './location-dialog';
import {
  anonymousProbe,
  anonymousVerdict,
  audienceOf,
  availableChannels,
  BACKGROUND_REFRESH_MS,
  BUSY_SET,
  channelOptions,
  chooseUpdateToast,
  copyDetailsText,
  DEFAULT_CHANNEL,
  DEMO_ENTRY,
  DEMO_SKU,
  demoIsOpen,
  exitMessage,
  HOLD_SET,
  NO_PROMPT_SET,
  phaseForPlan,
  signedInProducts,
  targetChannel as chooseTargetChannel,
  withDemo,
  type DashboardPhase,
  type ProductEntry,
  type UpdateToast,
} from './model';
import { updateProgressInPlace } from './panel';
import { createSafeModeOffer } from './safe-mode';

const ignore = () => {};

// The native side names the newest published launcher by its version text.
function newestPublished(available: unknown): string | null {
  if (typeof available === 'string') return available || null;
  const version = (available as { version?: unknown } | null | undefined)?.version;
  return typeof version === 'string' && version ? version : null;
}

interface InfoDialog {
  title: string;
  body: string;
}

/** What a refresh decided, applied in one step when it is still current. */
interface Outcome {
  products: ProductEntry[];
  targetSku: string | null;
  availableChannels: string[];
  targetChannel: string;
  installedChannel: string | null;
  entitlements: EntitlementDto[];
}

export const createDashboard: DashboardFactory = (handlers, options) => {
  const anonymous = options.anonymous === true;
  const root = document.createElement('section');
  root.className = `dashboard${anonymous ? ' anonymous' : ''}`;
  root.setAttribute('aria-label', 'Dashboard');
  const main = document.createElement('div');
  main.className = 'dashboard-main';
  const layers = document.createElement('div');
  layers.className = 'dashboard-layers';
  root.append(main, layers);

  // State
  let products: ProductEntry[] = [];
  let targetSku: string | null = null;
  let selectedSku: string | null = null;
  let channels: string[] = [DEFAULT_CHANNEL];
  let selectedChannel: string | null = null;
  let targetChannel = DEFAULT_CHANNEL;
  let installedChannel: string | null = null;
  let entitlements: EntitlementDto[] = [];
  let phase: DashboardPhase = { kind: 'checking' };
  let installedBytes: number | null = null;
  let updateBytes: number | null = null;
  let downloadBytes: number | null = null;
  let pendingUpdate: LauncherUpdateInfo | null = null;
  let launcherDialogOpen = false;
  let promptedVersion: string | null = null;
  let infoDialog: InfoDialog | null = null;
  let dismissedKey: string | null = null;
  let audience: Audience | null = null;
  let promo: PromoDoc = DEFAULT_PROMO;
  let news: NewsItem | null = null;
  let verdict: PlayabilityVerdict | null = null;
  let playabilityOpen = false;
  let tornDown = false;
  let launcherChecks = 0;
  let exitSubscribed = false;
  let exitUnlisten: Promise<(() => void) | null> | null = null;
  let backgroundRefreshing = false;
  let floorChecking = false;
  // Counts phase changes made by user actions and flows. A refresh that
  // started before such a change is out of date and drops its outcome, so it
  // never puts an idle phase back over a running install or game.
  let actionEpoch = 0;

  // Phases
  function enter(next: DashboardPhase): void {
    phase = next;
    options.onBusyChange?.(BUSY_SET.has(next.kind));
    if (next.kind === 'up_to_date') {
      if (installedBytes === null) {
        launcherApi.installedSizeBytes().then((bytes) => {
          if (tornDown || phase.kind !== 'up_to_date') return;
          installedBytes = typeof bytes === 'number' ? bytes : null;
          render();
        }, ignore);
      }
    } else {
      installedBytes = null;
    }
    if (next.kind !== 'update_available') updateBytes = null;
    if (next.kind !== 'not_installed') downloadBytes = null;
    if (next.kind === 'update_available' && updateBytes === null) fetchSize('update_available');
    if (next.kind === 'not_installed' && downloadBytes === null) fetchSize('not_installed');
    render();
    autoPrompt();
  }

  function fetchSize(kind: 'update_available' | 'not_installed'): void {
    if (targetSku === null) return;
    const sku = targetSku;
    const channel = targetChannel;
    const query =
      kind === 'update_available'
        ? launcherApi.updateDownloadSizeBytes(sku, channel)
        : launcherApi.downloadSizeBytes(sku, channel);
    query.then((bytes) => {
      if (tornDown || phase.kind !== kind || targetSku !== sku || targetChannel !== channel) return;
      const size = typeof bytes === 'number' && bytes > 0 ? bytes : null;
      if (kind === 'update_available') updateBytes = size;
      else downloadBytes = size;
      render();
    }, ignore);
  }

  /** A phase change by a user action or a flow. */
  function act(next: DashboardPhase): void {
    actionEpoch++;
    enter(next);
  }

  function forgetSizes(): void {
    installedBytes = null;
    updateBytes = null;
    downloadBytes = null;
  }

  async function generalFailure(error: unknown, current: () => boolean = () => !tornDown): Promise<void> {
    if (isCodedError(error) && error.code === 'channel_not_found') {
      act({ kind: 'channel_empty', channel: String(error.channel ?? '') });
      return;
    }
    let uninstallable = false;
    try {
      uninstallable = (await launcherApi.hasInstallArtifacts()) === true;
    } catch {
      uninstallable = false;
    }
    if (!current()) return;
    act({ kind: 'error', message: errorText(error), uninstallable });
  }

  function loseSession(): void {
    teardown();
    handlers.onSessionLost();
  }

  // Launcher update
  async function checkLauncher(): Promise<LauncherUpdateInfo | null | undefined> {
    launcherChecks++;
    if (launcherChecks === 1) options.onCheckingLauncherUpdateChange?.(true);
    try {
      return (await launcherApi.checkLauncherUpdate()) ?? null;
    } catch {
      return undefined;
    } finally {
      launcherChecks--;
      if (launcherChecks === 0 && !tornDown) options.onCheckingLauncherUpdateChange?.(false);
    }
  }

  function setPending(update: LauncherUpdateInfo | null): void {
    if ((update?.version ?? null) === (pendingUpdate?.version ?? null)) {
      pendingUpdate = update;
      return;
    }
    pendingUpdate = update;
    launcherDialogOpen = false;
    options.onLauncherUpdateChange?.(update);
  }

  function autoPrompt(): void {
    if (!pendingUpdate || launcherDialogOpen || infoDialog || locationDialog.isOpen()) return;
    if (`launcher:${pendingUpdate.version}` === dismissedKey) return;
    if (promptedVersion === pendingUpdate.version || NO_PROMPT_SET.has(phase.kind)) return;
    promptedVersion = pendingUpdate.version;
    launcherDialogOpen = true;
    render();
  }

  function promptLauncherUpdate(): void {
    if (!pendingUpdate || tornDown) return;
    settings.close();
    launcherDialogOpen = true;
    render();
  }

  function dismissLauncherUpdate(): void {
    launcherDialogOpen = false;
    if (pendingUpdate) {
      dismissedKey = `launcher:${pendingUpdate.version}`;
      promptedVersion = pendingUpdate.version;
    }
    render();
  }

  async function updateLauncher(): Promise<void> {
    launcherDialogOpen = false;
    act({ kind: 'updating_launcher' });
    try {
      await launcherApi.installLauncherUpdate();
    } catch (error) {
      if (!tornDown) await generalFailure(error);
      return;
    }
    if (!tornDown) await refresh(false);
  }

  // Refresh
  async function refresh(silent: boolean): Promise<void> {
    const epoch = actionEpoch;
    const current = () => !tornDown && epoch === actionEpoch;
    const update = await checkLauncher();
    if (!current()) return;
    const answered = update === undefined ? null : update;
    let install: InstallState | null = null;
    // Set once the target is known, so a failing plan query still shows the
    // target and channel it failed for.
    let decided: Outcome | null = null;
    const commit = (outcome: Outcome) => {
      ({ products, targetSku, targetChannel, installedChannel, entitlements } = outcome);
      channels = outcome.availableChannels;
    };
    const apply = (outcome: Outcome, next: DashboardPhase, launcherUpdate: LauncherUpdateInfo | null) => {
      commit(outcome);
      setPending(launcherUpdate);
      enter(next);
    };
    try {
      install = (await launcherApi.getInstallState()) ?? null;
      if (!current()) return;
      let list: ProductEntry[];
      let owned: EntitlementDto[] = [];
      if (anonymous) {
        const probe = anonymousProbe(install);
        const summary = await launcherApi.channelCurrent(DEMO_SKU, probe.channel);
        if (!current()) return;
        if (install) {
          const verdict = anonymousVerdict(install, summary);
          if (verdict !== 'public_update') {
            const outcome: Outcome = {
              products: [DEMO_ENTRY],
              targetSku: DEMO_SKU,
              availableChannels: [DEFAULT_CHANNEL],
              targetChannel: probe.unheld ?? DEFAULT_CHANNEL,
              installedChannel: probe.unheld,
              entitlements: [],
            };
            apply(
              outcome,
              {
                kind: 'up_to_date',
                state: install,
                offline: false,
                lockedUpdateVersion: verdict === 'locked_update' ? summary.version : null,
                manageChannel: probe.unheld,
              },
              answered,
            );
            return;
          }
          list = [DEMO_ENTRY];
        } else if (summary?.isPublic === true) {
          list = [DEMO_ENTRY];
        } else if (summary?.requiresLogin === true) {
          const outcome: Outcome = {
            products: [],
            targetSku: null,
            availableChannels: [DEFAULT_CHANNEL],
            targetChannel: DEFAULT_CHANNEL,
            installedChannel: null,
            entitlements: [],
          };
          apply(outcome, { kind: 'sign_in_required', version: summary.version || null }, answered);
          return;
        } else {
          loseSession();
          return;
        }
      } else {
        owned = (await launcherApi.listEntitlements()) ?? [];
        if (!current()) return;
        const nextAudience = audienceOf(owned);
        if (nextAudience !== audience) {
          audience = nextAudience;
          options.onAudienceChange?.(nextAudience);
        }
        const built = signedInProducts(owned, promo.rightCard === 'full-game');
        list = built.products;
        if (built.probeDemo) {
          const summary = await launcherApi.channelCurrent(DEMO_SKU);
          if (!current()) return;
          if (summary && demoIsOpen(summary)) list = withDemo(list);
        }
      }
      const sku = selectedSku !== null && list.some((p) => p.sku === selectedSku) ? selectedSku : (list[0]?.sku ?? null);
      const available = anonymous ? [DEFAULT_CHANNEL] : availableChannels(owned, sku);
      const outcome: Outcome = {
        products: list,
        targetSku: sku,
        availableChannels: available,
        targetChannel: chooseTargetChannel(available, selectedChannel, install, sku),
        installedChannel: null,
        entitlements: owned,
      };
      if (sku === null) {
        apply(outcome, { kind: 'no_entitlement' }, answered);
        return;
      }
      decided = outcome;
      const plan = await launcherApi.checkForUpdates(sku, outcome.targetChannel);
      if (!current()) return;
      if (plan.kind === 'needs_launcher_update') {
        const required = plan.required ?? '';
        let status;
        try {
          status = await launcherApi.checkForcedLauncherUpdate(required);
        } catch (error) {
          if (!current()) return;
          if (!silent) commit(outcome);
          setPending(null);
          if (silent) render();
          else await generalFailure(error, current);
          return;
        }
        if (!current()) return;
        const next: DashboardPhase =
          status.kind === 'available'
            ? { kind: 'needs_launcher_update', required, current: plan.current ?? '' }
            : { kind: 'launcher_update_unavailable', required, available: newestPublished(status.available) };
        apply(outcome, next, null);
        return;
      }
      apply(outcome, phaseForPlan(plan, install, sku, outcome.targetChannel), answered);
    } catch (error) {
      if (!current()) return;
      if (isCodedError(error) && error.code === 'unauthorized') {
        loseSession();
        return;
      }
      if (decided && !silent) commit(decided);
      setPending(answered);
      if (isCodedError(error) && error.code === 'network') {
        if (silent) render();
        else if (install) {
          enter({ kind: 'up_to_date', state: install, offline: true, lockedUpdateVersion: null, manageChannel: null });
        } else enter({ kind: 'offline_not_installed', message: errorText(error) });
        return;
      }
      if (silent) render();
      else await generalFailure(error, current);
    }
  }

  async function recheck(): Promise<void> {
    if (phase.kind === 'offline_not_installed') act({ kind: 'checking' });
    await refresh(false);
    if (tornDown || phase.kind !== 'up_to_date') return;
    if (phase.offline) {
      showInfo(
        "You're offline",
        "Couldn't check for updates. You can keep playing the installed build; updates check when you reconnect.",
      );
    } else if (phase.lockedUpdateVersion !== null) {
      showInfo('Update available', `Version ${phase.lockedUpdateVersion} is available on this channel. Sign in to download it.`);
    } else {
      showInfo("You're up to date", `Version ${phase.state.version} is the latest available.`);
    }
  }

  function showInfo(title: string, body: string): void {
    infoDialog = { title, body };
    render();
  }

  // Flows
  const flows = createInstallFlows({
    phase: () => phase,
    targetSku: () => targetSku,
    targetChannel: () => targetChannel,
    setPhase: act,
    setProgress: showProgress,
    refresh: () => refresh(false),
    generalFailure: (error) => generalFailure(error),
    showInfo,
  });
  const locationDialog = createLocationDialog({
    targetSku: () => targetSku,
    targetChannel: () => targetChannel,
    render: () => render(),
    generalFailure: (error) => generalFailure(error),
    startInstall: () => flows.doInstall(),
  });
  const settings = createSettings({ signedIn: !anonymous, products: () => products, alive: () => !tornDown });
  const homeScreen = createHomeScreen({ phaseKind: () => phase.kind });
  const safeMode = createSafeModeOffer(
    () => render(),
    () => !tornDown,
  );

  function subscribeExit(): void {
    if (exitSubscribed) return;
    exitSubscribed = true;
    exitUnlisten = launcherApi
      .onGameExited((exit) => {
        if (tornDown || phase.kind !== 'playing') return;
        if (exit.success) {
          void refresh(false);
          return;
        }
        act({ kind: 'error', message: exitMessage(exit.code ?? null), uninstallable: true, sticky: true });
        void safeMode.refreshPending();
      })
      .then(
        (unlisten) => {
          if (tornDown) {
            unlisten();
            return null;
          }
          return unlisten;
        },
        () => null,
      );
  }

  async function play(): Promise<void> {
    subscribeExit();
    act({ kind: 'playing' });
    try {
      await launcherApi.launchGame();
    } catch (error) {
      if (tornDown) return;
      if (isCodedError(error) && error.code === 'prereq_missing') act({ kind: 'prereq_missing' });
      else await generalFailure(error);
    }
  }

  async function updateAndPlay(): Promise<void> {
    if (await flows.doInstall()) await play();
  }

  function copyDetails(): void {
    if (phase.kind !== 'error' && phase.kind !== 'offline_not_installed') return;
    try {
      navigator.clipboard.writeText(copyDetailsText(phase.message)).catch(ignore);
    } catch {
      // No clipboard: nothing to copy into.
    }
  }

  function switchChannel(channel: string): void {
    if (channel === targetChannel || !channels.includes(channel)) return;
    selectedChannel = channel;
    forgetSizes();
    void refresh(false);
  }

  function switchBuild(sku: string): void {
    if (sku === targetSku) return;
    selectedSku = sku;
    selectedChannel = null;
    forgetSizes();
    void refresh(false);
  }

  // Dialogs: the topmost one closes first.
  function closeTopDialog(): boolean {
    if (infoDialog) {
      infoDialog = null;
      render();
      return true;
    }
    if (launcherDialogOpen) {
      dismissLauncherUpdate();
      return true;
    }
    if (locationDialog.isOpen()) {
      locationDialog.close();
      render();
      return true;
    }
    return false;
  }

  const onKey = (event: KeyboardEvent) => {
    if (event.key === 'Escape' && closeTopDialog()) event.preventDefault();
  };

  // Rendering
  function layersView(): Markup {
    const toast: UpdateToast | null = chooseUpdateToast(
      phase,
      pendingUpdate?.version ?? null,
      dismissedKey,
      launcherDialogOpen,
    );
    const showSafeMode = toast === null && safeMode.isVisible();
    const notes = pendingUpdate?.notes?.trim() ?? '';
    return html`${locationDialog.view()}${
      launcherDialogOpen && pendingUpdate
        ? html`<div class="modal-backdrop" data-action="backdrop"><div class="modal" role="dialog" aria-modal="true" aria-labelledby="launcher-update-title">
            <button type="button" class="modal-close" data-action="dismiss-launcher-update" title="Close" aria-label="Close">${iconSvg('x', 16)}</button>
            <h2 id="launcher-update-title">New Launcher Update</h2>
            <p>Launcher ${pendingUpdate.version} is ready to install. The launcher will download the update and restart automatically.</p>
            ${notes ? html`<p class="release-notes selectable">${notes}</p>` : null}
            <div class="card-buttons"><button type="button" class="button" data-action="dismiss-launcher-update">Not now</button><button type="button" class="button primary" data-action="confirm-launcher-update">Yes, update</button></div>
          </div></div>`
        : null
    }${
      infoDialog
        ? html`<div class="modal-backdrop" data-action="backdrop"><div class="modal" role="dialog" aria-modal="true" aria-labelledby="info-title">
            <button type="button" class="modal-close" data-action="close-info-modal" title="Close" aria-label="Close">${iconSvg('x', 16)}</button>
            <h2 id="info-title">${infoDialog.title}</h2><p>${infoDialog.body}</p>
            <div class="card-buttons"><button type="button" class="button primary" data-action="close-info-modal">OK</button></div>
          </div></div>`
        : null
    }${
      toast
        ? html`<div class="update-toast" role="status" data-toast="${toast.key}">
            <div class="toast-text"><strong>${toast.title}</strong><span>${toast.message}</span></div>
            <button type="button" class="button primary small" data-action="${toast.action}">${toast.button}</button>
            ${toast.dismissible ? html`<button type="button" class="toast-dismiss" data-action="dismiss-toast" aria-label="Dismiss" title="Dismiss">${iconSvg('x', 14)}</button>` : null}
          </div>`
        : null
    }${
      showSafeMode
        ? html`<div class="update-toast safe-mode-toast" role="status">
            <div class="toast-text"><strong>The game crashed while starting up</strong><span>Safe Mode (DirectX 11) often fixes startup crashes on some graphics cards. It turns off DLSS, frame generation, and hardware ray tracing.</span></div>
            <button type="button" class="button primary small" data-action="accept-safe-mode-offer">Use Safe Mode</button>
            <button type="button" class="toast-dismiss" data-action="dismiss-safe-mode-offer" aria-label="Not now" title="Not now">${iconSvg('x', 14)}</button>
          </div>`
        : null
    }${
      phase.kind === 'updating_launcher'
        ? html`<div class="updating-overlay" role="alertdialog" aria-modal="true" aria-label="Updating launcher">
            <span class="spin">${iconSvg('loader-circle', 32)}</span><p class="overlay-title">Updating launcher…</p>
            <p>Downloading and installing the update. The launcher will restart automatically when it's ready.</p>
          </div>`
        : null
    }`;
  }

  function homeAudience(): HomeAudience {
    return anonymous ? 'anonymous' : (audience ?? 'member');
  }

  function mainView(): Markup {
    return homeView({
      products,
      targetSku,
      busy: BUSY_SET.has(phase.kind),
      panel: {
        phase,
        targetSku,
        targetChannel,
        channelOptions: channelOptions(channels, installedChannel),
        rate: flows.downloadRate(),
        installedBytes,
        updateBytes,
        downloadBytes,
      },
      news,
      promo,
      audience: homeAudience(),
      playability: verdict,
      playabilityOpen,
    });
  }

  function render(): void {
    if (tornDown) return;
    if (settings.isOpen()) {
      homeScreen.forget();
      settings.renderInto(main);
    } else {
      homeScreen.show(main, mainView());
    }
    renderIfChanged(layers, layersView());
    if (chooseUpdateToast(phase, pendingUpdate?.version ?? null, dismissedKey, launcherDialogOpen) === null && safeMode.isVisible()) {
      safeMode.noteSurfaced();
    }
  }

  /**
   * A progress report while installing. It changes the progress display and
   * nothing else, so it touches no other view: Settings, where the user may be
   * typing, and the dialogs and toasts keep their DOM, focus and open details.
   */
  function showProgress(progress: InstallProgress): void {
    phase = { kind: 'installing', progress };
    if (tornDown) return;
    // Settings covers Home; Home shows the latest report once Settings closes.
    if (settings.isOpen()) return;
    if (updateProgressInPlace(main, progress, flows.downloadRate())) {
      // The view on screen was edited, so what Home kept no longer shows.
      homeScreen.forget();
      return;
    }
    render();
  }

  // Home's own data: the promotion document, the news line and the playability readout.
  async function loadPromo(): Promise<void> {
    const answer = await launcherApi.getHomePromo().catch(() => null);
    if (!tornDown) promo = promoFromText(answer) ?? DEFAULT_PROMO;
  }

  async function refreshPromo(): Promise<void> {
    let answer: unknown;
    try {
      answer = await launcherApi.refreshHomePromo();
    } catch {
      return;
    }
    if (tornDown) return;
    const next = promoFromText(answer) ?? DEFAULT_PROMO;
    if (next.revision === promo.revision) return;
    promo = next;
    if (!settings.isOpen()) render();
  }

  function refreshNews(): void {
    launcherApi.fetchNews().then(
      (items) => {
        if (tornDown) return;
        news = Array.isArray(items) && items.length ? (items[0] ?? null) : null;
        render();
      },
      () => {
        if (tornDown) return;
        news = null;
        render();
      },
    );
  }

  function probePlayability(): void {
    launcherApi.probePlayability().then((answer) => {
      if (tornDown || !answer) return;
      verdict = answer;
      render();
    }, ignore);
  }

  function openNewsLink(): void {
    const url = news?.linkUrl;
    if (typeof url === 'string') launcherApi.openNewsLink(url).catch(ignore);
  }

  function togglePlayability(): void {
    playabilityOpen = !playabilityOpen;
    togglePlayabilityInPlace(main, playabilityOpen);
  }

  const dispatch = (action: string, target: HTMLElement, event: MouseEvent) => {
    if (settings.handle(action, target)) return;
    switch (action) {
      case 'backdrop':
        if (event.target === target) closeTopDialog();
        return;
      case 'recheck':
        void recheck();
        return;
      case 'back':
        void refresh(false);
        return;
      case 'install':
        if (phase.kind === 'not_installed') locationDialog.open();
        else void flows.doInstall();
        return;
      case 'update-and-play':
        void updateAndPlay();
        return;
      case 'play':
        void play();
        return;
      case 'switch-build':
        if (target.dataset.sku) switchBuild(target.dataset.sku);
        return;
      case 'switch-channel':
        if (target.dataset.channel) switchChannel(target.dataset.channel);
        return;
      case 'go-sign-in':
        options.onRequestLogin?.();
        return;
      case 'copy-error':
        copyDetails();
        return;
      case 'open-logs':
        launcherApi.openLogsDir().catch(ignore);
        return;
      case 'dismiss-toast': {
        const toast = chooseUpdateToast(phase, pendingUpdate?.version ?? null, dismissedKey, launcherDialogOpen);
        if (toast) dismissedKey = toast.key;
        render();
        return;
      }
      case 'close-info-modal':
        infoDialog = null;
        render();
        return;
      case 'prompt-launcher-update':
        promptLauncherUpdate();
        return;
      case 'dismiss-launcher-update':
        dismissLauncherUpdate();
        return;
      case 'update-launcher':
      case 'confirm-launcher-update':
        void updateLauncher();
        return;
      case 'logout':
        void logout();
        return;
      case 'repair':
        void flows.doRepair();
        return;
      case 'repair-prereq':
        void flows.doRepairPrereq();
        return;
      case 'resume':
        void flows.doResume();
        return;
      case 'discard-pending':
        void flows.doDiscardPending();
        return;
      case 'cancel':
        flows.doCancel();
        return;
      case 'uninstall':
        void flows.doUninstall();
        return;
      case 'confirm-uninstall':
        void flows.doConfirmUninstall();
        return;
      case 'confirm-install':
        locationDialog.confirm();
        return;
      case 'close-install-modal':
        locationDialog.close();
        render();
        return;
      case 'modal-choose-location':
        void locationDialog.chooseLocation();
        return;
      case 'accept-safe-mode-offer':
        void safeMode.accept();
        return;
      case 'dismiss-safe-mode-offer':
        safeMode.dismiss();
        return;
      case 'close-settings':
        closeSettings();
        options.onShowHome?.();
        return;
      case 'promo-link': {
        const name = target.dataset.target;
        if (PROMO_TARGETS.includes(name as PromoTargetName)) launcherApi.openPromoLink(name as PromoTargetName).catch(ignore);
        return;
      }
      case 'open-news-link':
        openNewsLink();
        return;
      case 'open-specs-link':
        launcherApi.openNewsLink(GAME_DOWNLOAD_PAGE).catch(ignore);
        return;
      case 'toggle-playability':
        togglePlayability();
        return;
    }
  };
  const stopActions = onAction(root, dispatch);
  const onFocusOut = (event: FocusEvent) => settings.onFocusOut(event);
  root.addEventListener('focusout', onFocusOut);

  // Background refresh
  function maybeRefresh(): void {
    if (backgroundRefreshing || HOLD_SET.has(phase.kind)) return;
    if (phase.kind === 'error' && phase.sticky) return;
    backgroundRefreshing = true;
    refresh(true).finally(() => {
      backgroundRefreshing = false;
    });
  }

  function maybeCheckFloor(): void {
    if (floorChecking) return;
    floorChecking = true;
    launcherApi
      .checkLauncherFloor()
      .then((status) => {
        if (!tornDown && status?.kind === 'blocked') options.onLauncherTooOld?.(status);
      }, ignore)
      .finally(() => {
        floorChecking = false;
      });
  }

  function backgroundTrigger(): void {
    if (tornDown) return;
    maybeRefresh();
    maybeCheckFloor();
    refreshNews();
    void refreshPromo();
  }

  const onVisibleTrigger = () => {
    if (document.visibilityState === 'visible') backgroundTrigger();
  };
  const timer = setInterval(backgroundTrigger, BACKGROUND_REFRESH_MS);
  window.addEventListener('focus', onVisibleTrigger);
  document.addEventListener('visibilitychange', onVisibleTrigger);
  document.addEventListener('keydown', onKey);

  function teardown(): void {
    if (tornDown) return;
    tornDown = true;
    clearInterval(timer);
    window.removeEventListener('focus', onVisibleTrigger);
    document.removeEventListener('visibilitychange', onVisibleTrigger);
    document.removeEventListener('keydown', onKey);
    stopActions();
    root.removeEventListener('focusout', onFocusOut);
    flows.teardown();
    void exitUnlisten?.then((unlisten) => unlisten?.());
    root.remove();
  }

  function closeSettings(): void {
    if (!settings.isOpen()) {
      // An opening still reading stops here.
      settings.close();
      return;
    }
    settings.close();
    render();
  }

  async function logout(): Promise<void> {
    try {
      await launcherApi.logout();
    } catch (error) {
      // The native side keeps the session while an operation holds the slot.
      if (isCodedError(error) && error.code === 'install_in_progress') return;
    }
    if (tornDown) return;
    teardown();
    handlers.onSignedOut();
  }

  async function start(): Promise<void> {
    refreshNews();
    probePlayability();
    await loadPromo();
    if (tornDown) return;
    await safeMode.refreshPending();
    if (tornDown) return;
    const running = await launcherApi.getInstallProgress().catch(() => null);
    if (tornDown) return;
    const pending = running ? null : await launcherApi.getPendingInstall().catch(() => null);
    if (tornDown) return;
    if (running && running.kind !== 'uninstall') {
      targetSku = selectedSku = running.sku;
      flows.reattach(running);
    } else if (pending) {
      targetSku = selectedSku = pending.sku;
      void flows.resumeInstall(pending.sku, pending.channel ?? '', pending.target_version ?? '');
    } else {
      await refresh(false);
    }
  }

  enter({ kind: 'checking' });
  void start();

  const dashboard: Dashboard = {
    element: root,
    openSettings() {
      if (settings.isOpen() || tornDown) return;
      void settings.open().then((opened) => {
        if (opened) render();
      });
    },
    closeSettings,
    logout,
    promptLauncherUpdate,
    checkLauncherUpdateNow() {
      void checkLauncher().then((update) => {
        if (update === undefined || tornDown) return;
        setPending(update);
        if (update === null) options.onLauncherUpToDate?.();
        render();
      });
    },
    teardown,
  };
  return dashboard;
};
