// The application shell: one phase decides what fills the content area; the
// shell owns the sidebar, the sign-in card and the one dashboard.
import { launcherApi } from '../bridge/api';
import type { FloorStatus, LauncherUpdateStatus, UserDto } from '../bridge/types';
import { appVersion } from '../bridge/window';
import { createFloorNotice } from '../auth/floor-notice';
import { createSignInCard, type SignInCard } from '../auth/signin-card';
import type { Audience, Dashboard, DashboardFactory } from '../dashboard/contract';
import { errorText } from '../text/errors';
import { element, html, onAction } from '../ui/html';
import { createSidebar, type Sidebar, type ViewName } from './sidebar';
import { dismissibleNotice, flashToast, plainNotice } from './toast';

export type AppPhase =
  | { kind: 'checking' }
  | { kind: 'unauthenticated'; notice: string | null; landOn?: ViewName }
  | { kind: 'authenticated'; user: UserDto }
  | { kind: 'launcher_too_old'; minimum: string; current: string; message: string | null; update: LauncherUpdateStatus }
  | { kind: 'error'; message: string };

export const SIGNED_OUT_NOTICE =
  "You've been signed out. You can keep playing installed games; sign in to download updates or new releases.";
export const LOG_IN_NOTICE = 'Please log in to continue.';
const INTRO_MS = 800;

const ignore = () => {};

function mountPoint(doc: Document, id: string): HTMLElement {
  const mount = doc.getElementById(id);
  if (!mount) throw new Error(`missing #${id} mount point`);
  return mount;
}

function introAllowed(): boolean {
  if (navigator.webdriver) return false;
  return !window.matchMedia('(prefers-reduced-motion: reduce)').matches;
}

export interface Shell {
  readonly phase: AppPhase;
  enter(phase: AppPhase): void;
  runStartSequence(): Promise<void>;
}

export function startShell(createDashboard: DashboardFactory, doc: Document = document): Shell {
  const content = mountPoint(doc, 'content');
  const sidebarMount = mountPoint(doc, 'sidebar');

  let phase: AppPhase = { kind: 'checking' };
  let dashboard: Dashboard | null = null;
  let signInCard: SignInCard | null = null;
  let audience: 'anonymous' | Audience = 'anonymous';
  let pendingNotice: string | null = null;
  let introPlayed = false;
  let startRun = 0;

  const sidebar: Sidebar = createSidebar(sidebarMount, {
    onNavigate: (view) => navigate(view),
    onLogout: () => {
      dashboard?.logout().catch(ignore);
    },
    onDiscord: () => {
      launcherApi.openDiscord().catch(ignore);
    },
    onPatreon: () => {
      launcherApi.openPromoLink(audience === 'backer' ? 'backer-cta' : 'pitch-cta').catch(ignore);
    },
    onLauncherUpdate: () => {
      if (!dashboard) return;
      dashboard.closeSettings();
      sidebar.setActive('home');
      dashboard.promptLauncherUpdate();
    },
    onCheckLauncherUpdate: () => {
      dashboard?.checkLauncherUpdateNow();
    },
  });

  const mount = (view: HTMLElement, how: 'centered' | 'fill') => {
    content.replaceChildren();
    if (how === 'centered') {
      const box = element(html`<div class="centered"></div>`);
      box.append(view);
      content.append(box);
      return;
    }
    content.append(view);
    if (!introPlayed) {
      introPlayed = true;
      if (introAllowed()) {
        const body = doc.querySelector('.window-body');
        body?.classList.add('intro');
        setTimeout(() => body?.classList.remove('intro'), INTRO_MS);
      }
    }
  };

  const dropDashboard = () => {
    dashboard?.teardown();
    dashboard = null;
  };

  const setAudience = (next: 'anonymous' | Audience) => {
    audience = next;
    sidebar.setBacker(next === 'backer');
  };

  const dashboardOptions = {
    onBusyChange: (busy: boolean) => sidebar.setBusy(busy),
    onLauncherUpdateChange: (update: Parameters<Sidebar['setLauncherUpdate']>[0]) => sidebar.setLauncherUpdate(update),
    onCheckingLauncherUpdateChange: (checking: boolean) => sidebar.setCheckingLauncherUpdate(checking),
    onLauncherUpToDate: () => sidebar.flashUpToDate(),
    onAudienceChange: (next: Audience) => setAudience(next),
    onLauncherTooOld: (status: Extract<FloorStatus, { kind: 'blocked' }>) => enterTooOld(status),
    onShowHome: () => sidebar.setActive('home'),
  };

  const enterTooOld = (status: Extract<FloorStatus, { kind: 'blocked' }>) =>
    enter({
      kind: 'launcher_too_old',
      minimum: status.minimum,
      current: status.current,
      message: status.message ?? null,
      update: status.update,
    });

  const startingCard = () =>
    element(html`<div class="plain-card" role="status"><p>Starting Moonharbor…</p></div>`);

  const errorCard = (message: string) => {
    const card = element(html`<div class="plain-card" role="alert">
      <h1>Something went wrong</h1>
      <p class="error-text selectable">${message}</p>
      <button type="button" class="button primary" data-action="retry">Retry</button>
    </div>`);
    onAction(card, (action) => {
      if (action === 'retry') void runStartSequence();
    });
    return card;
  };

  const showSignedOutView = (view: ViewName) => {
    sidebar.setActive(view);
    if (view === 'login') {
      dropDashboard();
      sidebar.setLauncherUpdate(null);
      signInCard = createSignInCard((user) => {
        enter({ kind: 'authenticated', user });
        flashToast('Signed in successfully');
      });
      const wrap = element(html`<div class="signin-view"></div>`);
      if (pendingNotice !== null) wrap.append(plainNotice(pendingNotice));
      wrap.append(signInCard.element);
      mount(wrap, 'centered');
      return;
    }
    if (!dashboard) {
      dashboard = createDashboard(
        {
          onSignedOut: () => enter({ kind: 'unauthenticated', notice: null }),
          onSessionLost: () => enter({ kind: 'unauthenticated', notice: LOG_IN_NOTICE }),
        },
        { ...dashboardOptions, anonymous: true, onRequestLogin: () => showSignedOutView('login') },
      );
      mount(dashboard.element, 'fill');
    }
    if (view === 'settings') dashboard.openSettings();
    else dashboard.closeSettings();
    if (view === 'home' && pendingNotice !== null) {
      content.prepend(dismissibleNotice(pendingNotice));
      pendingNotice = null;
    }
    signInCard = null;
  };

  const navigate = (view: ViewName) => {
    if (phase.kind === 'authenticated') {
      if (!dashboard || view === 'login') return;
      if (view === 'home') dashboard.closeSettings();
      else dashboard.openSettings();
      sidebar.setActive(view);
    } else if (phase.kind === 'unauthenticated') {
      showSignedOutView(view);
    }
  };

  function enter(next: AppPhase): void {
    phase = next;
    dropDashboard();
    sidebar.setLauncherUpdate(null);
    setAudience('anonymous');
    switch (next.kind) {
      case 'checking':
        signInCard = null;
        sidebar.setAuthed(false);
        mount(startingCard(), 'centered');
        break;
      case 'unauthenticated':
        sidebar.setAuthed(false);
        pendingNotice = next.notice;
        showSignedOutView(next.landOn ?? (next.notice !== null ? 'login' : 'home'));
        break;
      case 'authenticated':
        signInCard = null;
        sidebar.setAuthed(true);
        dashboard = createDashboard(
          {
            onSignedOut: () => enter({ kind: 'unauthenticated', notice: null }),
            onSessionLost: () => enter({ kind: 'unauthenticated', notice: SIGNED_OUT_NOTICE, landOn: 'home' }),
          },
          dashboardOptions,
        );
        mount(dashboard.element, 'fill');
        break;
      case 'launcher_too_old':
        signInCard = null;
        sidebar.setAuthed(false);
        mount(createFloorNotice(next, () => void runStartSequence()), 'fill');
        break;
      case 'error':
        signInCard = null;
        sidebar.setAuthed(false);
        mount(errorCard(next.message), 'centered');
        break;
    }
  }

  async function runStartSequence(): Promise<void> {
    const run = ++startRun;
    enter({ kind: 'checking' });
    let floor: FloorStatus = { kind: 'ok' };
    try {
      floor = await launcherApi.checkLauncherFloor();
    } catch {
      // An unreachable floor never keeps the launcher from starting.
    }
    if (run !== startRun) return;
    if (floor?.kind === 'blocked') {
      enterTooOld(floor);
      return;
    }
    try {
      const user = await launcherApi.tryResumeSession();
      if (run !== startRun) return;
      if (user) enter({ kind: 'authenticated', user });
      else enter({ kind: 'unauthenticated', notice: null });
    } catch (error) {
      if (run !== startRun) return;
      enter({ kind: 'error', message: errorText(error) });
    }
  }

  appVersion()
    .then((version) => sidebar.setVersion(version))
    .catch(ignore);
  launcherApi
    .getBuildIdentity()
    .then((info) => sidebar.setBuildIdentity(info))
    .catch(ignore);
  void runStartSequence();

  return {
    get phase() {
      return phase;
    },
    enter,
    runStartSequence,
  };
}
