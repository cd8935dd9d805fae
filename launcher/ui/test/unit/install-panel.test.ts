import { describe, expect, it } from 'vitest';
import type { InstallState } from '../../src/bridge/types';
import { channelOptions, type DashboardPhase } from '../../src/dashboard/model';
import { installPanel, progressView, type PanelInput } from '../../src/dashboard/panel';
import { panelInput, visible } from '../support/views';

const state: InstallState = { sku: 'moonharbor.demo', channel: 'stable', version: '1.0.0' };

function panel(phase: DashboardPhase, extra: Partial<PanelInput> = {}): string {
  return installPanel(panelInput({ phase, ...extra })).text;
}

const actions = (markup: string) => [...markup.matchAll(/data-action="([^"]+)"/g)].map((m) => m[1]);

describe('install panel', () => {
  it.each<[string, DashboardPhase, Partial<PanelInput>, string, string[]]>([
    [
      'checking',
      { kind: 'checking' },
      {},
      'Stable Preview Preview is for backers Version — Status Checking… Checking… Looking for the latest version…',
      ['switch-channel'],
    ],
    [
      'not installed, demo, size unknown',
      { kind: 'not_installed', plan: { kind: 'clean_install', target_version: '1.2.0' } },
      {},
      'Stable Preview Preview is for backers Version 1.2.0 NEW Status NOT INSTALLED Download Tech Demo Free Tech Demo',
      ['switch-channel', 'install'],
    ],
    [
      'not installed, another product with a size',
      { kind: 'not_installed', plan: { kind: 'clean_install', target_version: '1.2.0' } },
      { targetSku: 'moonharbor.base', downloadBytes: 157_286_400, channelOptions: channelOptions(['stable', 'beta'], null) },
      'Stable Preview Version 1.2.0 NEW Status NOT INSTALLED Download 150 MB download',
      ['switch-channel', 'switch-channel', 'install'],
    ],
    [
      'sign-in required',
      { kind: 'sign_in_required', version: '1.0.0' },
      {},
      'Version 1.0.0 NEW Status NOT INSTALLED Sign in to download Free Tech Demo · sign-in takes a minute',
      ['go-sign-in'],
    ],
    ['sign-in required without a version', { kind: 'sign_in_required', version: null }, {}, 'Status NOT INSTALLED Sign in to download Free Tech Demo · sign-in takes a minute', ['go-sign-in']],
    [
      'up to date',
      { kind: 'up_to_date', state, offline: false, lockedUpdateVersion: null, manageChannel: null },
      { installedBytes: 314_572_800 },
      'Stable Preview Preview is for backers Version 1.0.0 Status INSTALLED · 300 MB Play Manage Check for updates Verify & repair Uninstall',
      ['switch-channel', 'play', 'recheck', 'repair', 'uninstall'],
    ],
    [
      'up to date, offline, with a locked update and an unheld channel',
      { kind: 'up_to_date', state, offline: true, lockedUpdateVersion: '1.1.0', manageChannel: 'beta' },
      { channelOptions: channelOptions(['stable'], 'beta'), targetChannel: 'beta' },
      "Stable Preview Preview is for backers Version 1.0.0 Status INSTALLED Offline. Playing the installed build; updates check when you reconnect. Version 1.1.0 is available on this channel. Sign in to update You're on the Preview channel. Sign in to manage Play Manage Check for updates Verify & repair Uninstall",
      ['switch-channel', 'go-sign-in', 'go-sign-in', 'play', 'recheck', 'repair', 'uninstall'],
    ],
    [
      'update available',
      { kind: 'update_available', state, plan: { kind: 'delta_apply', target_version: '1.1.0' } },
      { updateBytes: 52_428_800 },
      'Stable Preview Preview is for backers Version 1.0.0 → 1.1.0 Status UPDATE AVAILABLE · 50.0 MB Update and Play Play current version Update only Uninstall',
      ['switch-channel', 'update-and-play', 'play', 'install', 'uninstall'],
    ],
    ['updating the launcher', { kind: 'updating_launcher' }, {}, 'Status PLEASE WAIT', []],
    [
      'error with leftovers',
      { kind: 'error', message: 'Filesystem error: <disk> & co', uninstallable: true },
      {},
      'Status NEEDS ATTENTION Filesystem error: <disk> & co Try Again Troubleshoot Copy details Open logs Uninstall',
      ['recheck', 'copy-error', 'open-logs', 'uninstall'],
    ],
    ['error without leftovers', { kind: 'error', message: 'x', uninstallable: false }, {}, 'Status NEEDS ATTENTION x Try Again Troubleshoot Copy details Open logs', ['recheck', 'copy-error', 'open-logs']],
    [
      'empty channel',
      { kind: 'channel_empty', channel: 'beta' },
      { channelOptions: channelOptions(['stable', 'beta'], null), targetChannel: 'beta' },
      'Stable Preview Status NO BUILD YET Switch to Stable No Preview build has been published yet. Switch back to Stable, or check again later. Check again',
      ['switch-channel', 'switch-channel', 'switch-channel', 'recheck'],
    ],
    [
      'offline, nothing installed',
      { kind: 'offline_not_installed', message: 'Could not reach the server (down).' },
      {},
      "Stable Preview Preview is for backers Version Unknown Status CAN'T REACH SERVER Download Tech Demo Can't download while offline. Could not reach the server. Check your connection and try again. Try again Troubleshoot Copy details Open logs",
      ['switch-channel', 'recheck', 'copy-error', 'open-logs'],
    ],
    ['no entitlement', { kind: 'no_entitlement' }, {}, "You don't own Moonharbor yet Once you have an entitlement, this panel will offer Install. Re-check", ['recheck']],
    [
      'launcher update required',
      { kind: 'needs_launcher_update', required: '0.20.0', current: '0.16.6' },
      {},
      "Launcher update required This release requires launcher version 0.20.0. You're on 0.16.6. The launcher needs to update before it can install this version. Update launcher",
      ['update-launcher'],
    ],
    [
      'no compatible launcher, newest named',
      { kind: 'launcher_update_unavailable', required: '0.20.0', available: '0.19.0' },
      {},
      "Launcher update required This release requires launcher version 0.20.0, but a compatible launcher update isn't available yet (the newest published is 0.19.0). Please try again later; if this keeps happening, contact support. Re-check",
      ['recheck'],
    ],
    [
      'no compatible launcher, none published',
      { kind: 'launcher_update_unavailable', required: '0.20.0', available: null },
      {},
      "Launcher update required This release requires launcher version 0.20.0, but a compatible launcher update isn't available yet. Please try again later; if this keeps happening, contact support. Re-check",
      ['recheck'],
    ],
    [
      'confirm uninstall',
      { kind: 'confirm_uninstall', state, freedBytes: 314_572_800 },
      {},
      'Uninstall Moonharbor? This removes the installed files for version 1.0.0. It frees 300 MB of disk space. Uninstall Cancel',
      ['confirm-uninstall', 'back'],
    ],
    [
      'confirm uninstall without a record or size',
      { kind: 'confirm_uninstall', state: null, freedBytes: null },
      {},
      'Uninstall Moonharbor? This removes the installed files. Uninstall Cancel',
      ['confirm-uninstall', 'back'],
    ],
    ['uninstalling', { kind: 'uninstalling' }, {}, 'Removing Moonharbor… Deleting the installed files. This can take a moment for a large install.', []],
    ['verified', { kind: 'verified_healthy' }, {}, 'Install verified All your game files are healthy. Nothing needed repair, so no download was made. Back', ['back']],
    [
      'resumable',
      { kind: 'resumable', sku: 'moonharbor.demo', channel: 'beta', targetVersion: '1.1.0' },
      {},
      "Resume your download? An earlier download of version 1.1.0 didn't finish. Sign in to the account that owns it to resume where it left off, or discard it to free the space. Resume Discard download",
      ['resume', 'discard-pending'],
    ],
    ['playing', { kind: 'playing' }, {}, 'Playing Moonharbor The game is running. The launcher will return here when you exit.', []],
    [
      'runtime missing',
      { kind: 'prereq_missing' },
      {},
      'Runtime needs repair The Microsoft Visual C++ runtime Moonharbor needs is missing. It may have been uninstalled. Repair reinstalls it; Windows will ask for permission. Repair runtime Back',
      ['repair-prereq', 'back'],
    ],
  ])('%s', (_label, phase, extra, text, acts) => {
    const markup = panel(phase, extra);
    expect(visible(markup)).toBe(text);
    expect(actions(markup)).toEqual(acts);
    expect(markup).toContain(`data-phase="${phase.kind}"`);
  });

  it('escapes inserted values, attributes included', () => {
    const markup = panel(
      { kind: 'up_to_date', state: { ...state, version: '<b>1</b>' }, offline: false, lockedUpdateVersion: null, manageChannel: '"><i>' },
      { channelOptions: channelOptions(['stable', '"><img src=x>'], null), targetChannel: 'stable' },
    );
    expect(markup).not.toMatch(/<(b|i|img)[ >]/);
    expect(markup).toContain('data-channel="&quot;&gt;&lt;img src=x&gt;"');
    expect(markup).toContain('&lt;b&gt;1&lt;/b&gt;');
  });

  it('marks the locked channels with their tooltips', () => {
    const markup = panel(
      { kind: 'up_to_date', state, offline: false, lockedUpdateVersion: null, manageChannel: 'beta' },
      { channelOptions: channelOptions(['stable'], 'beta'), targetChannel: 'beta' },
    );
    expect(markup).toMatch(/<button [^>]*locked current[^>]*disabled title="Installed channel — sign in to manage"/);
    expect(panel({ kind: 'checking' })).toMatch(/<button [^>]*locked[^>]*disabled title="Preview is for backers"/);
  });

  it('shows the offline download button disabled with its tooltip', () => {
    expect(panel({ kind: 'offline_not_installed', message: 'x' })).toMatch(
      /<button [^>]*disabled title="You're offline. Reconnect to download.">Download Tech Demo<\/button>/,
    );
  });
});

describe('progress view', () => {
  it.each([
    [null, 'Starting… Cancel'],
    [{ phase: 'fetching_manifest' }, 'Fetching manifest… Cancel'],
    [{ phase: 'verifying_manifest' }, 'Verifying signature… Cancel'],
    [{ phase: 'installing_prerequisites' }, 'Installing required runtime… Windows may ask for permission to install the Microsoft Visual C++ runtime.'],
    [{ phase: 'applying_patch' }, 'Applying patch… This may take a moment; cancel is unavailable mid-patch.'],
    [{ phase: 'verifying' }, 'Checking your game files… Making sure everything installed correctly. This can take a few minutes for a large game.'],
    [{ phase: 'finalizing' }, 'Finalizing install… Download complete. Putting files into place; this can take a moment for a large game.'],
    [{ phase: 'done', version: '1.1.0' }, 'Installed 1.1.0. Ready to play.'],
    [{ phase: 'downloading_chunks', bytes_done: 1_048_576, total_bytes: 157_286_400 }, 'Downloading 0 % Downloaded 1.0 MB / 150 MB Cancel'],
    [{ phase: 'downloading_chunks', bytes_done: 0, total_bytes: 0 }, 'Downloading 0 % Downloaded 0 B / 0 B Cancel'],
  ])('%o', (progress, text) => {
    expect(visible(progressView(progress, null).text)).toBe(text);
  });

  it('shows speed and time left only with a rate above 0', () => {
    const progress = { phase: 'downloading_chunks', bytes_done: 78_643_200, total_bytes: 157_286_400 };
    expect(visible(progressView(progress, { bytesPerSec: 0, etaSeconds: null }).text)).not.toContain('Speed');
    expect(visible(progressView(progress, { bytesPerSec: 1_048_576, etaSeconds: 75 }).text)).toBe(
      'Downloading 50 % Downloaded 75.0 MB / 150 MB Speed 1.0 MB/s Time left 1m 15s Cancel',
    );
    expect(progressView(progress, null).text).toContain('style="width: 50%"');
  });
});
