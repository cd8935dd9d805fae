import { describe, expect, it } from 'vitest';
import { openLauncher } from './harness';
import {
  click,
  dialog,
  focusWindow,
  INSTALLED,
  openDashboard,
  panelText,
  phaseOf,
  SIGNED_IN_INSTALLED,
  UPDATE_PLAN,
  waitForPhase,
  installThroughDialog,
  useBrowser,
} from './dashboard-support';

const browser = useBrowser();

const LAUNCHER_UPDATE = { version: '0.17.0', notes: '  Faster <b>downloads</b>.  ' };
const nav = (l: Awaited<ReturnType<typeof openLauncher>>) => l.page.getByRole('navigation', { name: 'Main' });

describe('background refresh', () => {
  it('runs on the timer and on focus, silently, and never in a held phase', async () => {
    const l = await openDashboard(browser(), SIGNED_IN_INSTALLED, { clock: true });
    await waitForPhase(l, 'up_to_date');
    expect(await l.callsOf('check_for_updates')).toHaveLength(1);
    await l.page.clock.runFor(900_000);
    await l.waitForCall('check_for_updates', 2);
    await l.waitForCall('check_launcher_floor', 2);

    // A silent refresh that loses the network changes nothing.
    await l.answer('check_for_updates', { error: { code: 'network', message: 'down' } });
    await focusWindow(l);
    await l.waitForCall('check_for_updates', 3);
    await l.page.waitForTimeout(100);
    expect(await panelText(l)).not.toContain('Offline');
    expect(await phaseOf(l)).toBe('up_to_date');

    // Only one background refresh at a time.
    await l.answer('check_for_updates', { hold: true });
    await focusWindow(l);
    await l.waitForHeld('check_for_updates');
    await focusWindow(l);
    await l.page.waitForTimeout(100);
    expect(await l.callsOf('check_for_updates')).toHaveLength(4);
    await l.release('check_for_updates', { value: { kind: 'up_to_date', version: '1.0.0' } });

    // Playing holds it.
    await l.answer('check_for_updates', { value: { kind: 'up_to_date', version: '1.0.0' } });
    await click(l, 'Play');
    await waitForPhase(l, 'playing');
    await focusWindow(l);
    await l.page.clock.runFor(900_000);
    await l.page.waitForTimeout(100);
    expect(await l.callsOf('check_for_updates')).toHaveLength(4);
    expect(await phaseOf(l)).toBe('playing');
    await l.finish();
  }, 90_000);

  it('ends a session the backend refuses with the signed-out notice', async () => {
    const l = await openDashboard(browser(), SIGNED_IN_INSTALLED);
    await waitForPhase(l, 'up_to_date');
    await l.answer('list_entitlements', { error: { code: 'unauthorized' } });
    await focusWindow(l);
    await expect.poll(() => nav(l).getByRole('button', { name: /^SIGN IN/ }).count()).toBe(1);
    await expect
      .poll(() => l.page.getByRole('status').filter({ hasText: "You've been signed out." }).count())
      .toBe(1);
    await l.finish();
  });

  it('asks an anonymous user to sign in when the demo is closed to them', async () => {
    const l = await openLauncher(browser(), {
      answers: { channel_current: { value: { version: '1.0.0', isPublic: false, requiresLogin: false } } },
    });
    await expect.poll(() => l.page.getByRole('region', { name: 'Sign in' }).count()).toBe(1);
    expect(await l.page.getByRole('status').filter({ hasText: 'Please log in to continue.' }).count()).toBe(1);
    await l.finish();
  });

  it('shows an anonymous installed demo on an unheld channel with its locked switch', async () => {
    const l = await openLauncher(browser(), {
      answers: {
        get_install_state: { value: { ...INSTALLED, channel: 'beta' } },
        channel_current: { value: { version: '1.0.0', isPublic: false, requiresLogin: true } },
      },
    });
    await waitForPhase(l, 'up_to_date');
    expect((await l.callsOf('channel_current'))[0]!.args).toEqual({ sku: 'moonharbor.demo', channel: 'beta' });
    const locked = l.page.locator('.channel-option.locked.current');
    expect(await locked.getAttribute('title')).toBe('Installed channel — sign in to manage');
    expect(await panelText(l)).toContain("You're on the Preview channel. Sign in to manage");
    expect(await l.callsOf('check_for_updates')).toEqual([]);
    await l.finish();
  });
});

describe('failures and re-check', () => {
  it('goes offline with an install, says so on re-check, and copies nothing but error details', async () => {
    const l = await openDashboard(browser(), {
      ...SIGNED_IN_INSTALLED,
      check_for_updates: { error: { code: 'network', message: 'down' } },
    });
    await waitForPhase(l, 'up_to_date');
    expect(await panelText(l)).toContain('Offline. Playing the installed build; updates check when you reconnect.');
    await click(l, 'Check for updates');
    await expect.poll(() => dialog(l).getByRole('heading').textContent()).toBe("You're offline");
    await l.page.keyboard.press('Escape');
    await expect.poll(() => dialog(l).count()).toBe(0);
    await l.finish();
  });

  it('copies the error details, and ignores a failing clipboard', async () => {
    const l = await openDashboard(browser(), {
      check_for_updates: { error: { code: 'bad_plan', message: 'release <b>misconfigured</b>' } },
    });
    await waitForPhase(l, 'error');
    expect(await l.page.locator('.install-panel b').count()).toBe(0);
    await l.page.evaluate(() => {
      const w = window as unknown as { copied: string[] };
      w.copied = [];
      Object.defineProperty(navigator, 'clipboard', {
        configurable: true,
        value: { writeText: (text: string) => (w.copied.push(text), Promise.reject(new Error('denied'))) },
      });
    });
    await click(l, 'Copy details');
    await expect
      .poll(() => l.page.evaluate(() => (window as unknown as { copied: string[] }).copied))
      .toEqual([
        'Moonharbor launcher error:\nrelease <b>misconfigured</b>\n\nMore detail is in the logs (Help → View logs folder, or ~/.local/share/Moonharbor/Logs).',
      ]);
    await l.screenshot('dashboard-error');
    await l.finish();
  });

  it('goes to the empty channel and back to stable', async () => {
    const l = await openDashboard(browser(), {
      list_entitlements: { value: [{ sku: 'moonharbor.demo', displayName: 'Demo', channel: 'beta', source: 'patreon' }] },
      check_for_updates: { error: { code: 'channel_not_found', channel: 'beta' } },
    });
    await waitForPhase(l, 'channel_empty');
    expect((await l.callsOf('check_for_updates'))[0]!.args).toEqual({ sku: 'moonharbor.demo', channel: 'beta' });
    await l.answer('check_for_updates', { value: { kind: 'clean_install', target_version: '1.0.0' } });
    await click(l, 'Switch to Stable');
    await waitForPhase(l, 'not_installed');
    expect((await l.callsOf('check_for_updates'))[1]!.args).toEqual({ sku: 'moonharbor.demo', channel: 'stable' });
    await l.finish();
  });
});

describe('launcher update', () => {
  it('prompts once per version, never over the information dialog or in a held phase, and remembers a dismissal', async () => {
    const l = await openDashboard(browser(), SIGNED_IN_INSTALLED);
    await waitForPhase(l, 'up_to_date');
    await click(l, 'Uninstall');
    await waitForPhase(l, 'confirm_uninstall');
    // The update appears with the refresh that follows the uninstall, under its dialog.
    await l.answer('check_launcher_update', { value: LAUNCHER_UPDATE });
    await l.answer('get_install_state', { value: null });
    await l.answer('check_for_updates', { value: { kind: 'clean_install', target_version: '1.0.0' } });
    await click(l, 'Uninstall');
    await waitForPhase(l, 'not_installed');
    expect(await dialog(l).count()).toBe(1);
    expect(await dialog(l).getByRole('heading').textContent()).toBe('Uninstall complete');
    await dialog(l).getByRole('button', { name: 'OK' }).click();
    expect(await dialog(l).count()).toBe(0);
    // The toast stands in until the next phase change outside the held ones prompts.
    await expect.poll(() => l.page.getByRole('status').filter({ hasText: 'Launcher 0.17.0 is ready.' }).count()).toBe(1);
    await l.answer('start_install', { hold: true });
    await installThroughDialog(l);
    await waitForPhase(l, 'installing');
    expect(await dialog(l).count()).toBe(0);
    await l.release('start_install', { value: null });
    await expect.poll(() => dialog(l).getByRole('heading').textContent()).toBe('New Launcher Update');
    expect(await dialog(l).innerText()).toContain('Faster <b>downloads</b>.');
    expect(await l.page.getByRole('status').filter({ hasText: 'Launcher 0.17.0 is ready.' }).count()).toBe(0);
    await l.screenshot('dashboard-launcher-dialog');
    await dialog(l).getByRole('button', { name: 'Not now' }).click();
    expect(await dialog(l).count()).toBe(0);
    // Dismissed: no toast, and later phase changes do not prompt again.
    expect(await l.page.locator('.update-toast').count()).toBe(0);
    await installThroughDialog(l);
    await l.waitForCall('start_install', 2);
    await l.release('start_install', { value: null });
    await waitForPhase(l, 'not_installed');
    await l.page.waitForTimeout(100);
    expect(await dialog(l).count()).toBe(0);
    await l.finish();
  });

  it('confirms from the toast and shows the overlay while it installs', async () => {
    const l = await openDashboard(browser(), {
      ...SIGNED_IN_INSTALLED,
      check_launcher_update: { value: LAUNCHER_UPDATE },
      install_launcher_update: { hold: true },
    });
    await expect.poll(() => dialog(l).getByRole('heading').textContent()).toBe('New Launcher Update');
    await dialog(l).getByRole('button', { name: 'Yes, update' }).click();
    await waitForPhase(l, 'updating_launcher');
    const overlay = l.page.getByRole('alertdialog', { name: 'Updating launcher' });
    expect(await overlay.innerText()).toContain('Updating launcher…');
    expect(await overlay.getByRole('button').count()).toBe(0);
    await l.screenshot('dashboard-updating-launcher');
    await l.release('install_launcher_update', { error: { code: 'updater', message: 'signature rejected' } });
    await waitForPhase(l, 'error');
    expect(await panelText(l)).toContain("Couldn't update the launcher: signature rejected");
    await l.finish();
  });

  it('makes one check for two quick clicks of the check button', async () => {
    const l = await openDashboard(browser(), SIGNED_IN_INSTALLED);
    await waitForPhase(l, 'up_to_date');
    const before = (await l.callsOf('check_launcher_update')).length;
    await l.answer('check_launcher_update', { hold: true });
    const check = nav(l).locator('.build-check');
    await check.click();
    await check.click({ force: true });
    await l.waitForHeld('check_launcher_update');
    expect((await l.callsOf('check_launcher_update')).length).toBe(before + 1);
    await l.release('check_launcher_update', { value: null });
    await expect.poll(() => check.innerText()).toBe('Up to date');
    await l.finish();
  });

  it('closes the topmost dialog first on Escape, and the backdrop closes one too', async () => {
    const l = await openDashboard(browser(), { ...SIGNED_IN_INSTALLED, check_launcher_update: { value: LAUNCHER_UPDATE } });
    await expect.poll(() => dialog(l).getByRole('heading').textContent()).toBe('New Launcher Update');
    await l.answer('check_launcher_update', { value: LAUNCHER_UPDATE });
    // Open the information dialog above it.
    await l.page.evaluate(() => document.querySelector<HTMLElement>('.install-panel [data-action="recheck"]')?.click());
    await expect.poll(() => dialog(l).count()).toBe(2);
    const prevented = () =>
      l.page.evaluate(() => {
        const event = new KeyboardEvent('keydown', { key: 'Escape', cancelable: true, bubbles: true });
        document.dispatchEvent(event);
        return event.defaultPrevented;
      });
    expect(await prevented()).toBe(true);
    await expect.poll(() => dialog(l).count()).toBe(1);
    expect(await dialog(l).getByRole('heading').textContent()).toBe('New Launcher Update');
    await l.page.locator('.modal-backdrop').click({ position: { x: 20, y: 500 } });
    await expect.poll(() => dialog(l).count()).toBe(0);
    expect(await prevented()).toBe(false);
    await l.finish();
  }, 90_000);

  it('words a forced update that cannot be met', async () => {
    const l = await openDashboard(browser(), {
      ...SIGNED_IN_INSTALLED,
      check_for_updates: { value: { kind: 'needs_launcher_update', required: '0.20.0', current: '0.16.6' } },
      check_forced_launcher_update: { value: { kind: 'unsatisfiable', required: '0.20.0' } },
    });
    await waitForPhase(l, 'launcher_update_unavailable');
    expect(await panelText(l)).toContain("isn't available yet. Please try again later");
    await l.answer('check_forced_launcher_update', { value: { kind: 'available', update: { version: '0.20.1' } } });
    await click(l, 'Re-check');
    await waitForPhase(l, 'needs_launcher_update');
    expect(await l.page.locator('.update-toast').innerText()).toContain('This release needs launcher 0.20.0.');
    await l.finish();
  });

  it('hides the game update toast behind a pending launcher update, also once that is dismissed', async () => {
    const l = await openDashboard(browser(), {
      ...SIGNED_IN_INSTALLED,
      check_for_updates: { value: UPDATE_PLAN },
      check_launcher_update: { value: LAUNCHER_UPDATE },
    });
    await waitForPhase(l, 'update_available');
    await expect.poll(() => dialog(l).count()).toBe(1);
    expect(await l.page.locator('.update-toast').count()).toBe(0);
    await dialog(l).getByRole('button', { name: 'Close' }).click();
    expect(await l.page.locator('.update-toast').count()).toBe(0);
    await l.finish();
  });
});
