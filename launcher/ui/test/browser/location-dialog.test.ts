import { describe, expect, it } from 'vitest';
import type { Launcher } from './harness';
import { click, DEMO, dialog, openDashboard, useBrowser, waitForPhase } from './dashboard-support';

const browser = useBrowser();
const GB = 1024 ** 3;
const HOME_DIR = '/home/ada/.local/share/Moonharbor/Game';

const installButton = (l: Launcher) => dialog(l).getByRole('button', { name: 'Install', exact: true });

async function openDialog(l: Launcher): Promise<void> {
  await waitForPhase(l, 'not_installed');
  await click(l, 'Download Tech Demo');
  await expect.poll(() => dialog(l).count()).toBe(1);
}

describe('install location dialog', () => {
  it('resolves the folder, then shows the meter; Install starts the install with the target', async () => {
    const l = await openDashboard(browser(), {
      get_install_dir: { hold: true },
      download_size_bytes: { value: 2 * GB },
      disk_free_bytes: { value: 6 * GB },
      disk_total_bytes: { value: 100 * GB },
      start_install: { hold: true },
    });
    await openDialog(l);
    expect(await dialog(l).getAttribute('aria-labelledby')).toBe('install-modal-title');
    expect(await dialog(l).getByRole('heading').innerText()).toBe('Install Moonharbor');
    expect(await dialog(l).innerText()).toContain('Resolving…');
    expect(await installButton(l).isEnabled()).toBe(true);
    await l.release('get_install_dir', { value: { path: HOME_DIR, is_default: true } });
    const meter = dialog(l).getByRole('img');
    await expect.poll(() => meter.getAttribute('aria-label')).toBe(
      'this drive — 94.0 GB in use, 2.0 GB for this install, 6.0 GB free of 100 GB',
    );
    expect((await l.callsOf('disk_free_bytes')).map((c) => c.args)).toEqual([{ dir: HOME_DIR }]);
    expect(await dialog(l).getByTitle(HOME_DIR).count()).toBe(1);
    expect(await l.page.locator('.disk-meter').getAttribute('class')).toContain('tight');
    await l.screenshot('install-location-dialog');
    await installButton(l).click();
    await waitForPhase(l, 'installing');
    expect(await dialog(l).count()).toBe(0);
    expect((await l.callsOf('start_install')).map((c) => c.args)).toEqual([{ sku: DEMO, channel: 'stable' }]);
    await l.release('start_install', { value: null });
    await l.finish();
  });

  it('refuses Install with an alert when the drive is too small', async () => {
    const l = await openDashboard(browser(), {
      get_install_dir: { value: { path: 'D:\\Games\\Moonharbor\\Game', is_default: false } },
      download_size_bytes: { value: 20 * GB },
      disk_free_bytes: { value: 10 * GB },
      disk_total_bytes: { value: 100 * GB },
    });
    await openDialog(l);
    await expect.poll(() => dialog(l).getByRole('alert').count()).toBe(1);
    expect(await dialog(l).getByRole('alert').innerText()).toBe(
      'Not enough space on this drive. Needs 10.0 GB more. Choose another install location.',
    );
    expect(await dialog(l).getByRole('img').getAttribute('aria-label')).toMatch(/^D: — /);
    expect(await installButton(l).isDisabled()).toBe(true);
    await l.finish();
  });

  it('drops sizes that arrive after closing; reopening starts over', async () => {
    const l = await openDashboard(browser(), { get_install_dir: { hold: true }, disk_free_bytes: { value: 6 * GB } });
    await openDialog(l);
    await dialog(l).getByRole('button', { name: 'Cancel' }).click();
    expect(await dialog(l).count()).toBe(0);
    await l.release('get_install_dir', { value: { path: HOME_DIR, is_default: true } });
    await l.page.waitForTimeout(100);
    expect(await dialog(l).count()).toBe(0);
    expect(await l.callsOf('disk_free_bytes')).toEqual([]);
    await click(l, 'Download Tech Demo');
    await expect.poll(() => dialog(l).innerText()).toContain('Resolving…');
    await l.finish();
  });

  it('"Change…": a cancelled picker changes nothing, a new folder is measured, a failure shows the error', async () => {
    const l = await openDashboard(browser(), {
      get_install_dir: { value: { path: HOME_DIR, is_default: true } },
      download_size_bytes: { value: 2 * GB },
      disk_free_bytes: { value: 50 * GB },
      disk_total_bytes: { value: 100 * GB },
      choose_install_dir: { value: null },
    });
    await openDialog(l);
    await expect.poll(() => dialog(l).getByTitle(HOME_DIR).count()).toBe(1);
    const change = dialog(l).getByRole('button', { name: 'Change…' });
    await change.click();
    await l.waitForCall('choose_install_dir');
    await l.page.waitForTimeout(100);
    expect(await dialog(l).getByTitle(HOME_DIR).count()).toBe(1);
    expect(await l.callsOf('disk_free_bytes')).toHaveLength(1);

    await l.answer('choose_install_dir', { value: '/mnt/games/Moonharbor/Game' });
    await l.answer('disk_free_bytes', { value: 1 * GB });
    await change.click();
    await expect.poll(() => dialog(l).getByRole('alert').count()).toBe(1);
    expect(await dialog(l).getByTitle('/mnt/games/Moonharbor/Game').count()).toBe(1);
    expect((await l.callsOf('disk_total_bytes')).map((c) => c.args)).toEqual([{ dir: HOME_DIR }, { dir: '/mnt/games/Moonharbor/Game' }]);

    await l.answer('choose_install_dir', {
      error: { code: 'bad_plan', message: 'a game is already installed; uninstall it before changing the install location' },
    });
    await change.click();
    await waitForPhase(l, 'error');
    expect(await dialog(l).count()).toBe(0);
    expect(await l.page.locator('.install-panel').innerText()).toContain('a game is already installed');
    await l.finish();
  });

  // The native side saved the pick; what was asked about the folder before it must not bring the old one back.
  it.each([
    ['the first folder', 'get_install_dir'],
    ["the first folder's free space", 'disk_free_bytes'],
  ])('drops %s when it answers after a "Change…" pick', async (_, late) => {
    const PICKED = '/mnt/games/Moonharbor/Game';
    const l = await openDashboard(browser(), {
      get_install_dir: { value: { path: HOME_DIR, is_default: true } },
      download_size_bytes: { value: 2 * GB },
      disk_free_bytes: { value: 50 * GB },
      disk_total_bytes: { value: 100 * GB },
      choose_install_dir: { value: PICKED },
      [late]: { hold: true },
    });
    await openDialog(l);
    await l.waitForHeld(late);
    // The picked folder lies on another drive, which answers at once.
    await l.answer('disk_free_bytes', { value: 30 * GB });
    await l.answer('disk_total_bytes', { value: 500 * GB });
    await dialog(l).getByRole('button', { name: 'Change…' }).click();
    await expect.poll(() => dialog(l).getByTitle(PICKED).count()).toBe(1);
    await l.release(late, late === 'get_install_dir' ? { value: { path: HOME_DIR, is_default: true } } : { value: 50 * GB });
    await l.page.waitForTimeout(100);
    expect(await dialog(l).getByTitle(HOME_DIR).count()).toBe(0);
    expect(await dialog(l).getByTitle(PICKED).count()).toBe(1);
    // The download size still counts: the meter measures it against the picked folder's drive.
    await expect
      .poll(() => dialog(l).getByRole('img').getAttribute('aria-label'))
      .toBe('this drive — 470 GB in use, 2.0 GB for this install, 30.0 GB free of 500 GB');
    expect((await l.callsOf('disk_free_bytes')).map((c) => c.args).at(-1)).toEqual({ dir: PICKED });
    await l.finish();
  });

  it('closes with Escape, the backdrop and the close button', async () => {
    const l = await openDashboard(browser(), {});
    await openDialog(l);
    await l.page.keyboard.press('Escape');
    expect(await dialog(l).count()).toBe(0);
    await click(l, 'Download Tech Demo');
    // A click on the backdrop itself, not on the dialog it holds.
    await l.page.locator('.modal-backdrop').dispatchEvent('click');
    expect(await dialog(l).count()).toBe(0);
    await click(l, 'Download Tech Demo');
    await dialog(l).getByRole('button', { name: 'Close' }).click();
    expect(await dialog(l).count()).toBe(0);
    expect(await l.callsOf('start_install')).toEqual([]);
    await l.finish();
  });
});
