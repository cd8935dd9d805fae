// The sidebar: brand, navigation and the launcher build card.
import type { AppInfo, LauncherUpdateInfo } from '../bridge/types';
import { html, onAction, renderIfChanged, type Markup } from '../ui/html';
import { iconSvg, type IconName } from '../ui/icons';
import appIconUrl from 'virtual:app-icon';

export type ViewName = 'home' | 'login' | 'settings';

export interface SidebarCallbacks {
  onNavigate(view: ViewName): void;
  onLogout(): void;
  onDiscord(): void;
  onPatreon(): void;
  onLauncherUpdate(): void;
  onCheckLauncherUpdate(): void;
}

export interface Sidebar {
  setActive(view: ViewName): void;
  setAuthed(authed: boolean): void;
  setVersion(version: string): void;
  setBuildIdentity(info: AppInfo): void;
  setLauncherUpdate(update: LauncherUpdateInfo | null): void;
  setCheckingLauncherUpdate(checking: boolean): void;
  flashUpToDate(): void;
  setBusy(busy: boolean): void;
  setBacker(backer: boolean): void;
}

/** The studio line of the build card. */
export const STUDIO_NAME = 'Corvantis Studio';
export const UP_TO_DATE_FLASH_MS = 2000;

interface NavItem {
  id: string;
  view?: ViewName;
  action?: 'patreon' | 'discord' | 'logout';
  icon: IconName;
  label: string;
  sub?: string;
}

const HOME: NavItem = { id: 'home', view: 'home', icon: 'house', label: 'HOME' };
const LOGIN: NavItem = { id: 'login', view: 'login', icon: 'log-in', label: 'SIGN IN', sub: 'Sign in or create an account' };
const SETTINGS: NavItem = { id: 'settings', view: 'settings', icon: 'settings', label: 'SETTINGS' };
const DISCORD: NavItem = { id: 'discord', action: 'discord', icon: 'discord', label: 'DISCORD', sub: 'Join the community' };
const LOGOUT: NavItem = { id: 'logout', action: 'logout', icon: 'log-out', label: 'LOG OUT' };

function supporterItem(backer: boolean): NavItem {
  return backer
    ? { id: 'patreon', action: 'patreon', icon: 'heart', label: 'YOUR MEMBERSHIP', sub: 'Backer · thank you ♥' }
    : { id: 'patreon', action: 'patreon', icon: 'patreon', label: 'BACK ON PATREON', sub: 'Early access & more' };
}

export function navItems(authed: boolean, backer: boolean): NavItem[] {
  const items = authed ? [HOME, SETTINGS, DISCORD, LOGOUT] : [HOME, LOGIN, SETTINGS, DISCORD];
  items.splice(items.indexOf(DISCORD), 0, supporterItem(backer));
  return items;
}

export interface BuildBadge {
  text: string;
  tooltip: string;
  kind: 'dev' | 'channel';
}

export function buildBadge(info: AppInfo | null): BuildBadge | null {
  if (!info || (!info.isDev && info.channel === 'stable')) return null;
  const version = info.version ? info.version : '?';
  const build = info.isDev ? 'debug build' : `${info.channel} channel`;
  return {
    text: info.isDev ? 'DEV' : info.channel.toUpperCase(),
    tooltip: `Moonharbor Launcher v${version} · ${build} · ${info.backendHost}`,
    kind: info.isDev ? 'dev' : 'channel',
  };
}

interface SidebarState {
  active: ViewName;
  authed: boolean;
  version: string | null;
  info: AppInfo | null;
  update: LauncherUpdateInfo | null;
  checking: boolean;
  flashing: boolean;
  busy: boolean;
  backer: boolean;
}

function itemView(item: NavItem, state: SidebarState): Markup {
  const active = item.view !== undefined && item.view === state.active;
  const disabled = item.id === 'logout' && state.busy;
  const name = item.sub ? `${item.label}. ${item.sub}` : item.label;
  return html`<button type="button" class="nav-item${active ? ' active' : ''}" data-id="${item.id}" data-action="${
    item.view ? `view:${item.view}` : item.action
  }" data-label="${item.label}" aria-label="${name}"${active ? html` aria-current="page"` : ''}${
    disabled ? html` disabled` : ''
  }><span class="nav-icon">${iconSvg(item.icon, 22)}</span><span class="nav-text"><span class="nav-label">${
    item.label
  }</span>${item.sub ? html`<span class="nav-sub">${item.sub}</span>` : ''}</span></button>`;
}

function checkButton(state: SidebarState): Markup {
  if (state.checking) {
    return html`<button type="button" class="build-check checking" data-action="check" aria-label="Checking for launcher updates" disabled>${iconSvg('loader-circle', 14)}<span>Checking…</span></button>`;
  }
  if (state.flashing) {
    return html`<button type="button" class="build-check up-to-date" data-action="check" aria-label="Launcher is up to date">${iconSvg('check', 14)}<span>Up to date</span></button>`;
  }
  return html`<button type="button" class="build-check" data-action="check" aria-label="Check for launcher updates">${iconSvg('refresh-cw', 14)}<span>Check for updates</span></button>`;
}

function buildCard(state: SidebarState): Markup {
  const badge = buildBadge(state.info);
  return html`<div class="build-card${state.update ? ' highlighted' : ''}">
    ${state.update ? html`<button type="button" class="update-pill" data-action="launcher-update" aria-label="Launcher update ready — open the update prompt">${iconSvg('circle-arrow-up', 14)}<span>Update ready</span></button>` : ''}
    ${badge ? html`<span class="build-badge ${badge.kind}" title="${badge.tooltip}">${badge.text}</span>` : ''}
    <span class="build-label">Launcher Build</span>
    <span class="build-version selectable">${state.version ?? '—'}</span>
    ${checkButton(state)}
    <span class="build-studio">${STUDIO_NAME}</span>
  </div>`;
}

export function sidebarView(state: SidebarState): Markup {
  return html`<div class="sidebar-inner">
    <div class="brand">
      <img class="brand-icon" src="${appIconUrl}" alt="" width="56" height="56" />
      <div class="brand-text">
        <span class="wordmark">Moonharbor</span>
        <span class="tagline"><span class="star" aria-hidden="true">✦</span> A solo indie adult RPG <span class="star" aria-hidden="true">✦</span></span>
      </div>
    </div>
    <div class="nav-list">${navItems(state.authed, state.backer).map((item) => itemView(item, state))}</div>
    <div class="sidebar-spacer"></div>
    ${buildCard(state)}
  </div>`;
}

// The wordmark is sized for the sidebar in its own script face; drawn in the
// wider fallback face while that face loads, it would be cut off at the
// sidebar's edge. So it stays hidden until the face is ready, which for a
// built-in font is a matter of milliseconds; a face that cannot load holds it
// back no longer than a browser's own font block period.
const WORDMARK_FONT = '60px "Great Vibes"';
const WORDMARK_FONT_WAIT_MS = 3000;

function whenWordmarkFontReady(): Promise<void> {
  const fonts = document.fonts as FontFaceSet | undefined;
  if (!fonts) return Promise.resolve();
  return Promise.race([
    fonts.load(WORDMARK_FONT, 'Moonharbor').then(
      () => undefined,
      () => undefined,
    ),
    new Promise<void>((resolve) => setTimeout(resolve, WORDMARK_FONT_WAIT_MS)),
  ]);
}

export function createSidebar(mount: HTMLElement, callbacks: SidebarCallbacks): Sidebar {
  if (!document.fonts?.check(WORDMARK_FONT, 'Moonharbor')) {
    mount.classList.add('wordmark-pending');
    void whenWordmarkFontReady().then(() => mount.classList.remove('wordmark-pending'));
  }
  const state: SidebarState = {
    active: 'home',
    authed: false,
    version: null,
    info: null,
    update: null,
    checking: false,
    flashing: false,
    busy: false,
    backer: false,
  };
  let flashTimer: ReturnType<typeof setTimeout> | undefined;
  const rerender = () => renderIfChanged(mount, sidebarView(state));
  const endFlash = () => {
    clearTimeout(flashTimer);
    flashTimer = undefined;
    state.flashing = false;
  };

  onAction(mount, (action) => {
    if (action.startsWith('view:')) callbacks.onNavigate(action.slice(5) as ViewName);
    else if (action === 'logout') callbacks.onLogout();
    else if (action === 'discord') callbacks.onDiscord();
    else if (action === 'patreon') callbacks.onPatreon();
    else if (action === 'launcher-update') callbacks.onLauncherUpdate();
    else if (action === 'check' && !state.checking) callbacks.onCheckLauncherUpdate();
  });

  rerender();
  return {
    setActive(view) {
      state.active = view;
      rerender();
    },
    setAuthed(authed) {
      state.authed = authed;
      state.active = 'home';
      state.busy = false;
      state.backer = false;
      rerender();
    },
    setVersion(version) {
      state.version = version;
      rerender();
    },
    setBuildIdentity(info) {
      state.info = info;
      rerender();
    },
    setLauncherUpdate(update) {
      if ((update?.version ?? null) === (state.update?.version ?? null)) return;
      state.update = update;
      rerender();
    },
    setCheckingLauncherUpdate(checking) {
      if (checking === state.checking) return;
      state.checking = checking;
      if (checking) endFlash();
      rerender();
    },
    flashUpToDate() {
      endFlash();
      state.flashing = true;
      flashTimer = setTimeout(() => {
        endFlash();
        rerender();
      }, UP_TO_DATE_FLASH_MS);
      rerender();
    },
    setBusy(busy) {
      if (busy === state.busy) return;
      state.busy = busy;
      rerender();
    },
    setBacker(backer) {
      if (backer === state.backer) return;
      state.backer = backer;
      rerender();
    },
  };
}
