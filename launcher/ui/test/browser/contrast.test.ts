// Every visible button's text against what is painted under it, on every
// screen, install-panel phase and dialog (test/support/button-contrast.js, which
// the window tests run in the real window too).
import { readFileSync } from 'node:fs';
import { describe, expect, it } from 'vitest';
import type { InstallState, PlayabilityVerdict } from '../../src/bridge/types';
import { channelOptions, type DashboardPhase } from '../../src/dashboard/model';
import { installPanel } from '../../src/dashboard/panel';
import { trusted } from '../../src/ui/html';
import { panelInput } from '../support/views';
import { openLauncher, type Answer, type Launcher, type OpenOptions } from './harness';
import {
  click,
  dialog,
  DEMO,
  openDashboard,
  SIGNED_IN_INSTALLED,
  UPDATE_PLAN,
  useBrowser,
  waitForPhase,
} from './dashboard-support';

const browser = useBrowser();
const CONTRAST = readFileSync(new URL('../support/button-contrast.js', import.meta.url), 'utf8');

interface Failure {
  button: string;
  text?: string;
  ratio?: number;
  why?: string;
}

async function contrast(l: Launcher): Promise<{ checked: number; failures: Failure[] }> {
  return l.page.evaluate(`(${CONTRAST})()`);
}

/** Checks the screen as it stands: at least one button, none below its threshold. */
async function expectReadable(l: Launcher, screen: string): Promise<void> {
  const { checked, failures } = await contrast(l);
  expect({ screen, failures }).toEqual({ screen, failures: [] });
  expect(checked, screen).toBeGreaterThan(0);
}

// Steady state: no fades or slides under way while colours are read.
const STILL: Omit<OpenOptions, 'answers'> = { reducedMotion: 'reduce' };

const VERDICT: PlayabilityVerdict = {
  headline: 'good_to_play',
  memory: 'recommended',
  graphics: 'minimum',
  video_memory: 'below_min',
  dx12: 'Yes',
  gpu_description: 'Radeon RX 580',
  vram_mb: 8192,
  system_ram_mb: 16384,
};
const state: InstallState = { sku: DEMO, channel: 'stable', version: '1.0.0' };
const plan = { kind: 'clean_install', target_version: '1.1.0' } as const;

const PHASES: DashboardPhase[] = [
  { kind: 'checking' },
  { kind: 'no_entitlement' },
  { kind: 'not_installed', plan },
  { kind: 'sign_in_required', version: '1.0.0' },
  { kind: 'up_to_date', state, offline: false, lockedUpdateVersion: null, manageChannel: null },
  { kind: 'up_to_date', state, offline: true, lockedUpdateVersion: '1.1.0', manageChannel: 'beta' },
  { kind: 'update_available', state, plan: { kind: 'delta_apply', target_version: '1.1.0' } },
  { kind: 'installing', progress: null },
  { kind: 'installing', progress: { phase: 'downloading_chunks', bytes_done: 1_000_000, total_bytes: 4_000_000 } },
  { kind: 'installing', progress: { phase: 'verifying_manifest' } },
  { kind: 'confirm_uninstall', state, freedBytes: 314_572_800 },
  { kind: 'verified_healthy' },
  { kind: 'uninstalling' },
  { kind: 'playing' },
  { kind: 'prereq_missing' },
  { kind: 'needs_launcher_update', required: '0.20.0', current: '0.16.6' },
  { kind: 'launcher_update_unavailable', required: '0.20.0', available: '0.19.0' },
  { kind: 'updating_launcher' },
  { kind: 'resumable', sku: DEMO, channel: 'stable', targetVersion: '1.1.0' },
  { kind: 'error', message: 'Could not write the file.', uninstallable: true },
  { kind: 'offline_not_installed', message: 'Could not reach the server.' },
  { kind: 'channel_empty', channel: 'beta' },
];

describe('button contrast', () => {
  it('holds in the install panel of every phase, in the card it lives in', async () => {
    const l = await openDashboard(browser(), { probe_playability: { value: VERDICT } }, STILL);
    await waitForPhase(l, 'not_installed');
    // The readout the page drew, with its details open, goes into every panel.
    await l.page.locator('.playability-pill').click();
    const playability = trusted(await l.page.locator('.playability.open').evaluate((e) => e.outerHTML));
    const screens: { phase: string; checked: number; failures: Failure[] }[] = [];
    for (const phase of PHASES) {
      const markup = installPanel(
        panelInput({
          phase,
          channelOptions: channelOptions(['stable'], 'beta'),
          rate: { bytesPerSec: 2_000_000, etaSeconds: 30 },
          installedBytes: 314_572_800,
          updateBytes: 52_428_800,
          downloadBytes: 157_286_400,
          playability,
        }),
      ).text;
      // The panel the dashboard rendered, replaced where it stands.
      await l.page.evaluate((m) => {
        document.querySelector('.install-panel')!.outerHTML = m;
      }, markup);
      const { checked, failures } = await contrast(l);
      screens.push({ phase: `${phase.kind} ${JSON.stringify(phase).slice(0, 60)}`, checked, failures });
    }
    expect(screens.filter((s) => s.failures.length)).toEqual([]);
    await l.finish();
  });

  it.each<[string, Record<string, Answer>, (l: Launcher) => Promise<void>]>([
    ['Home, signed in, with the pitch card', { probe_playability: { value: VERDICT } }, (l) => waitForPhase(l, 'not_installed')],
    [
      'Home of a backer',
      { list_entitlements: { value: [{ sku: DEMO, displayName: 'Demo', channel: 'stable', source: 'patreon' }] } },
      async (l) => {
        await waitForPhase(l, 'not_installed');
        await expect.poll(() => l.page.locator('.promo-card').getAttribute('data-card')).toBe('backer');
      },
    ],
    [
      'the install location dialog, drive too small',
      { get_install_dir: { value: { path: '/home/ada/Games', is_default: false } }, disk_free_bytes: { value: 1 }, disk_total_bytes: { value: 1e12 } },
      async (l) => {
        await waitForPhase(l, 'not_installed');
        await click(l, 'Download Tech Demo');
        await expect.poll(() => dialog(l).locator('.space-alert').count()).toBe(1);
      },
    ],
    [
      'the launcher-update dialog',
      { check_launcher_update: { value: { version: '0.17.0', notes: 'Faster.' } } },
      (l) => expect.poll(() => dialog(l).getByRole('heading').textContent()).toBe('New Launcher Update'),
    ],
    [
      'the information dialog',
      SIGNED_IN_INSTALLED,
      async (l) => {
        await waitForPhase(l, 'up_to_date');
        await click(l, 'Check for updates');
        await expect.poll(() => dialog(l).count()).toBe(1);
      },
    ],
    [
      'the update toast',
      { ...SIGNED_IN_INSTALLED, check_for_updates: { value: UPDATE_PLAN } },
      (l) => expect.poll(() => l.page.locator('.update-toast').count()).toBe(1),
    ],
    [
      'the safe-mode offer',
      { ...SIGNED_IN_INSTALLED, safe_mode_offer_pending: { value: true } },
      (l) => expect.poll(() => l.page.locator('.safe-mode-toast').count()).toBe(1),
    ],
    [
      'Settings, with a product and every "Learn more" open',
      { ...SIGNED_IN_INSTALLED, get_install_dir: { value: { path: '/home/ada/Games', is_default: false } }, install_dir_exists: { value: true } },
      async (l) => {
        await waitForPhase(l, 'up_to_date');
        await l.page.getByRole('navigation', { name: 'Main' }).getByRole('button', { name: 'SETTINGS' }).click();
        await expect.poll(() => l.page.getByRole('region', { name: 'Settings' }).count()).toBe(1);
        await l.page.evaluate(() => document.querySelectorAll('details').forEach((d) => (d.open = true)));
      },
    ],
  ])('holds on %s', async (screen, answers, reach) => {
    const l = await openDashboard(browser(), answers, STILL);
    await reach(l);
    await expectReadable(l, screen);
    await l.finish();
  });

  it.each<[string, Record<string, Answer>, (l: Launcher) => Promise<void>]>([
    [
      'the sign-in card, waiting for the browser',
      { begin_browser_login: { hold: true } },
      async (l) => {
        await l.page.getByRole('navigation', { name: 'Main' }).getByRole('button', { name: /^SIGN IN/ }).click();
        await l.page.locator('.signin-card [data-action="sign-in"]').click();
        await expect.poll(() => l.page.locator('.signin-card [data-action="cancel"]').count()).toBe(1);
      },
    ],
    [
      'the floor notice',
      {
        check_launcher_floor: {
          value: { kind: 'blocked', minimum: '0.18.0', current: '0.16.6', message: '', update: { kind: 'available', available: { version: '0.18.1', notes: null } } },
        },
      },
      (l) => expect.poll(() => l.page.getByRole('dialog', { name: 'Update required' }).count()).toBe(1),
    ],
    [
      'the start-up error card',
      { try_resume_session: { error: { code: 'network', message: 'down' } } },
      (l) => expect.poll(() => l.page.getByRole('button', { name: 'Retry' }).count()).toBe(1),
    ],
    [
      'Home signed out, with the sign-in notice',
      { channel_current: { value: { version: '1.0.0', isPublic: false, requiresLogin: true } } },
      (l) => waitForPhase(l, 'sign_in_required'),
    ],
  ])('holds on %s', async (screen, answers, reach) => {
    const l = await openLauncher(browser(), { ...STILL, answers: { try_resume_session: { value: null }, ...answers } });
    await reach(l);
    await expectReadable(l, screen);
    await l.finish();
  });

  it('judges the helper\'s own fixtures: composited layers, gradient stops, the engine\'s face, large text', async () => {
    const page = await browser().newPage();
    await page.setContent(`<style>button { appearance: none; border: 0; background: none; color: inherit; font: inherit }</style>
      <body style="margin:0;background:#140c11;color:#f3e9ee;font:16px sans-serif">
      <div style="background:rgba(255,255,255,0.5)"><button>pale</button></div>
      <button style="background:linear-gradient(90deg,#fff,#222);color:#000">stops</button>
      <button style="appearance:auto">native</button>
      <button style="color:#b8334d;font-size:24px">large</button>
      <button style="color:#b8334d">small</button>
      <button style="color:#b8334d;opacity:0">hidden</button>
      <button disabled style="color:#333">off</button>
      <div style="opacity:0.5"><button style="color:#fff">faded</button></div>
    </body>`);
    const { checked, failures } = (await page.evaluate(`(${CONTRAST})()`)) as { checked: number; failures: Failure[] };
    await page.close();
    // "pale": light text on the card lightened by half white; "stops": black on the
    // gradient's dark end; "small": a red under 4.5:1 (but 3:1 passes "large");
    // "faded": white at half opacity over the dark card still passes.
    expect(failures.map((f) => f.button).sort()).toEqual(['native', 'pale', 'small', 'stops']);
    expect(checked).toBe(6);
  });
});

