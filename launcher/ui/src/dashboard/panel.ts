// The install panel of the active product card, one form per phase, and the
// progress view with the parts a download report replaces in place.
import type { InstallProgress } from '../bridge/types';
import { channelLabel, durationText, rateText, sizeText } from '../text/errors';
import { html, type Markup } from '../ui/html';
import { iconSvg } from '../ui/icons';
import {
  DEFAULT_CHANNEL,
  DEMO_SKU,
  percentDone,
  planVersionText,
  type ChannelOption,
  type DashboardPhase,
  type DownloadRate,
} from './model';

export interface PanelInput {
  phase: DashboardPhase;
  targetSku: string | null;
  targetChannel: string;
  channelOptions: ChannelOption[];
  rate: DownloadRate | null;
  installedBytes: number | null;
  updateBytes: number | null;
  downloadBytes: number | null;
  /** The playability readout, only in the demo's card. */
  playability?: Markup | null;
}

const OFFLINE_TITLE = "You're offline. Reconnect to download.";

export function versionRow(version: Markup | string | null, extra: Markup | null = null): Markup {
  return html`<div class="panel-row"><span class="panel-label">Version</span><span class="version-chip">${version}</span>${extra}</div>`;
}

export function statusRow(text: string, icon: Markup | null = null): Markup {
  return html`<div class="panel-row"><span class="panel-label">Status</span><span class="panel-status">${icon}<span class="status-text">${text}</span></span></div>`;
}

function spinner(): Markup {
  return html`<span class="spin">${iconSvg('loader-circle', 16)}</span>`;
}

export function channelSwitch(options: readonly ChannelOption[], current: string): Markup {
  const anyLocked = options.some((o) => o.locked);
  const buttons = options.map((o) => {
    const isCurrent = o.channel === current;
    if (o.locked) {
      const tip = isCurrent ? 'Installed channel — sign in to manage' : 'Preview is for backers';
      return html`<button type="button" class="channel-option locked${isCurrent ? ' current' : ''}" disabled title="${tip}" aria-pressed="${isCurrent ? 'true' : 'false'}">${iconSvg('lock', 14)}${channelLabel(o.channel)}</button>`;
    }
    return html`<button type="button" class="channel-option${isCurrent ? ' current' : ''}" data-action="switch-channel" data-channel="${o.channel}" aria-pressed="${isCurrent ? 'true' : 'false'}">${channelLabel(o.channel)}</button>`;
  });
  return html`<div class="channel-switch" role="group" aria-label="Channel">${buttons}</div>${
    anyLocked ? html`<p class="panel-note channel-note">Preview is for backers</p>` : null
  }`;
}

function note(text: Markup | string): Markup {
  return html`<p class="panel-note">${text}</p>`;
}

function downloadCaption(sku: string | null): string {
  return sku === DEMO_SKU ? 'Download Tech Demo' : 'Download';
}

export function notInstalledNote(sku: string | null, downloadBytes: number | null): string | null {
  const parts: string[] = [];
  if (sku === DEMO_SKU) parts.push('Free Tech Demo');
  if (downloadBytes !== null) parts.push(`${sizeText(downloadBytes)} download`);
  return parts.length ? parts.join(' · ') : null;
}

export function launcherUnavailableText(required: string, available: string | null): string {
  return (
    `This release requires launcher version ${required}, but a compatible launcher update isn't available yet` +
    (available ? ` (the newest published is ${available})` : '') +
    '. Please try again later; if this keeps happening, contact support.'
  );
}

/** The statistics of a download: what was fetched, and speed and time left once a rate is known. */
export function downloadStats(progress: InstallProgress, rate: DownloadRate | null): Markup {
  const done = progress.bytes_done ?? 0;
  const total = progress.total_bytes ?? 0;
  const speed = rate && rate.bytesPerSec > 0 ? rate : null;
  return html`<dl class="download-stats">
    <div><dt>Downloaded</dt><dd>${sizeText(done)} / ${sizeText(total)}</dd></div>
    ${speed ? html`<div><dt>Speed</dt><dd>${rateText(speed.bytesPerSec)}</dd></div>` : null}
    ${speed && speed.etaSeconds !== null ? html`<div><dt>Time left</dt><dd>${durationText(speed.etaSeconds)}</dd></div>` : null}
  </dl>`;
}

interface StepView {
  title: string;
  detail?: string;
  cancel: boolean;
}

function stepView(progress: InstallProgress | null): StepView {
  switch (progress?.phase) {
    case undefined:
      return { title: 'Starting…', cancel: true };
    case 'fetching_manifest':
      return { title: 'Fetching manifest…', cancel: true };
    case 'verifying_manifest':
      return { title: 'Verifying signature…', cancel: true };
    case 'installing_prerequisites':
      return {
        title: 'Installing required runtime…',
        detail: 'Windows may ask for permission to install the Microsoft Visual C++ runtime.',
        cancel: false,
      };
    case 'applying_patch':
      return { title: 'Applying patch…', detail: 'This may take a moment; cancel is unavailable mid-patch.', cancel: false };
    case 'verifying':
      return {
        title: 'Checking your game files…',
        detail: 'Making sure everything installed correctly. This can take a few minutes for a large game.',
        cancel: false,
      };
    case 'finalizing':
      return {
        title: 'Finalizing install…',
        detail: 'Download complete. Putting files into place; this can take a moment for a large game.',
        cancel: false,
      };
    case 'done':
      return { title: `Installed ${String(progress.version ?? '')}. Ready to play.`, cancel: false };
    default:
      return { title: 'Starting…', cancel: true };
  }
}

const cancelButton = html`<button type="button" class="button" data-action="cancel">Cancel</button>`;

export function progressView(progress: InstallProgress | null, rate: DownloadRate | null): Markup {
  if (progress?.phase === 'downloading_chunks') {
    const pct = percentDone(progress.bytes_done ?? 0, progress.total_bytes ?? 0);
    return html`<div class="progress-view" data-progress="downloading">
      <p class="progress-title">Downloading</p>
      <p class="progress-percent"><span class="percent-value">${pct}</span>%</p>
      <div class="download-stats-slot">${downloadStats(progress, rate)}</div>
      <div class="progress-bar"><div class="progress-fill" style="width: ${pct}%"></div></div>
      ${cancelButton}
    </div>`;
  }
  const step = stepView(progress);
  return html`<div class="progress-view" data-progress="${progress?.phase ?? 'starting'}">
    <p class="progress-title">${spinner()}${step.title}</p>
    ${step.detail ? note(step.detail) : null}
    ${step.cancel ? cancelButton : null}
  </div>`;
}

/**
 * Shows a progress report in the install panel on screen without touching
 * anything around it: a shown download view gets its bar width, percentage and
 * statistics replaced, any other progress view is rebuilt whole. False when no
 * install panel of phase `installing` is on screen.
 */
export function updateProgressInPlace(root: Element, progress: InstallProgress | null, rate: DownloadRate | null): boolean {
  const panel = root.querySelector('.install-panel[data-phase="installing"]');
  if (!panel) return false;
  if (progress?.phase === 'downloading_chunks' && updateDownloadInPlace(panel, progress, rate)) return true;
  // The panel of phase `installing` holds the progress view alone (panelBody).
  panel.innerHTML = progressView(progress, rate).text;
  return true;
}

/** Replaces the bar width, percentage and statistics of a shown download view; false when none is shown. */
function updateDownloadInPlace(panel: Element, progress: InstallProgress, rate: DownloadRate | null): boolean {
  const view = panel.querySelector('.progress-view[data-progress="downloading"]');
  if (!view) return false;
  const pct = percentDone(progress.bytes_done ?? 0, progress.total_bytes ?? 0);
  const fill = view.querySelector<HTMLElement>('.progress-fill');
  const value = view.querySelector('.percent-value');
  const slot = view.querySelector('.download-stats-slot');
  if (!fill || !value || !slot) return false;
  fill.style.width = `${pct}%`;
  value.textContent = String(pct);
  slot.innerHTML = downloadStats(progress, rate).text;
  return true;
}

function heading(text: string): Markup {
  return html`<h2 class="panel-heading">${text}</h2>`;
}

function button(label: string, action: string, style = 'primary'): Markup {
  return html`<button type="button" class="button ${style}" data-action="${action}">${label}</button>`;
}

function link(label: string, action: string, style = ''): Markup {
  return html`<button type="button" class="link-button${style ? ` ${style}` : ''}" data-action="${action}">${label}</button>`;
}

function group(label: string, items: Markup[]): Markup {
  return html`<div class="panel-group" role="group" aria-label="${label}"><span class="panel-label">${label}</span>${items}</div>`;
}

const troubleshootItems = (uninstallable: boolean): Markup[] => [
  link('Copy details', 'copy-error'),
  link('Open logs', 'open-logs'),
  uninstallable ? link('Uninstall', 'uninstall', 'danger') : html``,
];

function panelBody(input: PanelInput): Markup {
  const { phase, targetSku } = input;
  const channels = channelSwitch(input.channelOptions, input.targetChannel);
  const play = input.playability ?? null;
  switch (phase.kind) {
    case 'checking':
      return html`${channels}${versionRow(html`<span class="placeholder">—</span>`)}${statusRow('Checking…', spinner())}${play}
        <button type="button" class="button primary" disabled>Checking…</button>${note('Looking for the latest version…')}`;
    case 'not_installed': {
      const text = notInstalledNote(targetSku, input.downloadBytes);
      return html`${channels}${versionRow(planVersionText(phase.plan), html`<span class="badge">NEW</span>`)}${statusRow('NOT INSTALLED')}${play}
        ${button(downloadCaption(targetSku), 'install')}${text ? note(text) : null}`;
    }
    case 'sign_in_required':
      return html`${phase.version ? versionRow(phase.version, html`<span class="badge">NEW</span>`) : null}${statusRow('NOT INSTALLED')}${play}
        ${button('Sign in to download', 'go-sign-in')}${note('Free Tech Demo · sign-in takes a minute')}`;
    case 'up_to_date': {
      const size = input.installedBytes !== null ? ` · ${sizeText(input.installedBytes)}` : '';
      return html`${channels}${versionRow(phase.state.version)}${statusRow(`INSTALLED${size}`, iconSvg('circle-check-big', 16))}
        ${phase.offline ? note('Offline. Playing the installed build; updates check when you reconnect.') : null}
        ${phase.lockedUpdateVersion !== null ? note(html`Version ${phase.lockedUpdateVersion} is available on this channel. ${link('Sign in to update', 'go-sign-in')}`) : null}
        ${phase.manageChannel !== null ? note(html`You're on the ${channelLabel(phase.manageChannel)} channel. ${link('Sign in to manage', 'go-sign-in')}`) : null}
        ${play}${button('Play', 'play')}
        ${group('Manage', [link('Check for updates', 'recheck'), link('Verify & repair', 'repair'), link('Uninstall', 'uninstall', 'danger')])}`;
    }
    case 'update_available': {
      const size = input.updateBytes !== null ? ` · ${sizeText(input.updateBytes)}` : '';
      return html`${channels}${versionRow(phase.state.version, html`<span class="arrow">→</span><span class="version-chip">${planVersionText(phase.plan)}</span>`)}
        ${statusRow(`UPDATE AVAILABLE${size}`, iconSvg('circle-arrow-up', 16))}${play}
        ${button('Update and Play', 'update-and-play')}
        <div class="panel-links">${link('Play current version', 'play')}${link('Update only', 'install')}${link('Uninstall', 'uninstall', 'danger')}</div>`;
    }
    case 'updating_launcher':
      return statusRow('PLEASE WAIT', spinner());
    case 'error':
      return html`${statusRow('NEEDS ATTENTION', iconSvg('triangle-alert', 16))}
        <p class="error-text selectable" role="alert">${phase.message}</p>
        ${button('Try Again', 'recheck')}${group('Troubleshoot', troubleshootItems(phase.uninstallable))}`;
    case 'channel_empty': {
      const stable = channelLabel(DEFAULT_CHANNEL);
      return html`${channels}${statusRow('NO BUILD YET')}${play}
        <button type="button" class="button primary" data-action="switch-channel" data-channel="${DEFAULT_CHANNEL}">Switch to ${stable}</button>
        ${note(`No ${channelLabel(phase.channel)} build has been published yet. Switch back to ${stable}, or check again later.`)}
        ${link('Check again', 'recheck')}`;
    }
    case 'offline_not_installed':
      return html`${channels}${versionRow('Unknown')}${statusRow("CAN'T REACH SERVER")}${play}
        <button type="button" class="button primary" disabled title="${OFFLINE_TITLE}">${downloadCaption(targetSku)}</button>
        ${note("Can't download while offline.")}
        <div class="notice" role="status">Could not reach the server. Check your connection and try again. ${button('Try again', 'recheck', 'small')}</div>
        ${group('Troubleshoot', troubleshootItems(false))}`;
    case 'no_entitlement':
      return html`${heading("You don't own Moonharbor yet")}${note('Once you have an entitlement, this panel will offer Install.')}${link('Re-check', 'recheck')}`;
    case 'needs_launcher_update':
      return html`${heading('Launcher update required')}
        ${note(`This release requires launcher version ${phase.required}. You're on ${phase.current}. The launcher needs to update before it can install this version.`)}
        ${button('Update launcher', 'update-launcher')}`;
    case 'launcher_update_unavailable':
      return html`${heading('Launcher update required')}<p class="error-text">${launcherUnavailableText(phase.required, phase.available)}</p>${link('Re-check', 'recheck')}`;
    case 'installing':
      return progressView(phase.progress, input.rate);
    case 'confirm_uninstall': {
      const what = phase.state
        ? `This removes the installed files for version ${phase.state.version}.`
        : 'This removes the installed files.';
      const freed = phase.freedBytes !== null ? ` It frees ${sizeText(phase.freedBytes)} of disk space.` : '';
      return html`${heading('Uninstall Moonharbor?')}${note(what + freed)}
        <div class="card-buttons">${button('Uninstall', 'confirm-uninstall', 'danger')}${button('Cancel', 'back', '')}</div>`;
    }
    case 'uninstalling':
      return html`${heading('Removing Moonharbor…')}${note('Deleting the installed files. This can take a moment for a large install.')}`;
    case 'verified_healthy':
      return html`${heading('Install verified')}${note('All your game files are healthy. Nothing needed repair, so no download was made.')}${button('Back', 'back', '')}`;
    case 'resumable':
      return html`${heading('Resume your download?')}
        ${note(`An earlier download of version ${phase.targetVersion} didn't finish. Sign in to the account that owns it to resume where it left off, or discard it to free the space.`)}
        <div class="card-buttons">${button('Resume', 'resume')}${button('Discard download', 'discard-pending', 'danger')}</div>`;
    case 'playing':
      return html`${heading('Playing Moonharbor')}${note('The game is running. The launcher will return here when you exit.')}`;
    case 'prereq_missing':
      return html`${heading('Runtime needs repair')}
        ${note('The Microsoft Visual C++ runtime Moonharbor needs is missing. It may have been uninstalled. Repair reinstalls it; Windows will ask for permission.')}
        <div class="card-buttons">${button('Repair runtime', 'repair-prereq')}${button('Back', 'back', '')}</div>`;
  }
}

/** The install panel, marked with its phase so views around it can find it. */
export function installPanel(input: PanelInput): Markup {
  return html`<div class="install-panel" data-phase="${input.phase.kind}">${panelBody(input)}</div>`;
}
