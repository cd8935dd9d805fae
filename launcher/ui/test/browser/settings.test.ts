import { describe, expect, it } from 'vitest';
import { openLauncher, type Launcher } from './harness';
import { DEMO, focusWindow, installThroughDialog, openDashboard, panelText, useBrowser, waitForPhase } from './dashboard-support';

const browser = useBrowser();

const nav = (l: Launcher, name: string) => l.page.getByRole('navigation', { name: 'Main' }).getByRole('button', { name });
const panel = (l: Launcher) => l.page.getByRole('region', { name: 'Settings' });
const switchOf = (l: Launcher, name: string) => l.page.getByRole('switch', { name });
const argsField = (l: Launcher) => l.page.getByRole('textbox', { name: 'Moonharbor Game (Tech Demo)' });

async function openSettings(l: Launcher): Promise<void> {
  await nav(l, 'SETTINGS').click();
  await expect.poll(() => panel(l).count()).toBe(1);
}

/** The calls made since `from`, by name. */
async function namesSince(l: Launcher, from: number): Promise<string[]> {
  return (await l.callNames()).slice(from);
}

const READS = [
  'get_crash_reporting_enabled',
  'get_crash_dialog_enabled',
  'get_telemetry_reporting_enabled',
  'get_install_dir',
  'install_dir_exists',
  'get_launch_args',
  'get_safe_mode_rhi',
  'probe_gpu',
];

describe('opening', () => {
  it('reads one call after another, signed out without the e-mail', async () => {
    const l = await openLauncher(browser(), { answers: { get_crash_dialog_enabled: { hold: true } } });
    await waitForPhase(l, 'not_installed');
    const before = (await l.calls()).length;
    await nav(l, 'SETTINGS').click();
    await l.waitForHeld('get_crash_dialog_enabled');
    expect(await namesSince(l, before)).toEqual(READS.slice(0, 2));
    expect(await panel(l).count()).toBe(0);
    await l.release('get_crash_dialog_enabled', { value: false });
    await expect.poll(() => panel(l).count()).toBe(1);
    expect(await namesSince(l, before)).toEqual(READS);
    expect(await l.page.getByText('Signed in as').count()).toBe(0);
    expect(await switchOf(l, 'Game crash dialog').isChecked()).toBe(false);
    await l.finish();
  });

  it('signed in: reads the e-mail first, shows the groups, and reads a failed getter only once', async () => {
    const l = await openDashboard(browser(), {
      current_user: { error: { code: 'network', message: 'down' } },
      get_crash_reporting_enabled: { error: 'settings unreadable' },
      get_install_dir: { value: { path: '/home/ada/Games/Moonharbor/Game', is_default: false } },
      install_dir_exists: { value: true },
      get_launch_args: { value: '-windowed' },
      get_safe_mode_rhi: { value: 'vulkan' },
      probe_gpu: {
        value: {
          probe_failed: false,
          adapters: [{ description: 'Radeon RX 6600', integrated: false, dedicated_vram_mb: 8192 }],
          system_ram_mb: 16384,
          any_at_risk: true,
        },
      },
    });
    await waitForPhase(l, 'not_installed');
    const before = (await l.calls()).length;
    await openSettings(l);
    expect(await namesSince(l, before)).toEqual(['current_user', ...READS]);
    expect((await l.callsOf('get_launch_args')).map((c) => c.args)).toEqual([{ sku: DEMO }]);
    // The e-mail failed: no account group, and it is asked again next time.
    expect(await l.page.getByText('Signed in as').count()).toBe(0);
    expect(await switchOf(l, 'Crash reporting').isChecked()).toBe(true);
    expect(await switchOf(l, 'Safe Mode (DX11)').isChecked()).toBe(false);
    expect(await argsField(l).inputValue()).toBe('-windowed');
    expect(await l.page.getByRole('textbox', { name: 'Install location' }).inputValue()).toBe('/home/ada/Games/Moonharbor/Game');
    const text = await panel(l).innerText();
    expect(text).toContain('Your graphics card has a known startup crash in the default mode.');
    expect(text).toMatch(/GPU\s*Radeon RX 6600 8 GB VRAM/);
    expect(text).toMatch(/System memory\s*16 GB/);
    expect(await l.page.locator('details.learn-more[open]').count()).toBe(0);
    await l.page.getByRole('button', { name: 'Open folder' }).click();
    await l.page.getByRole('button', { name: 'View saved games' }).click();
    await l.page.getByRole('button', { name: 'View crash reports' }).click();
    await l.screenshot('settings');

    await panel(l).getByRole('button', { name: 'Back' }).click();
    await expect.poll(() => panel(l).count()).toBe(0);
    expect(await nav(l, 'HOME').getAttribute('aria-current')).toBe('page');
    await l.answer('current_user', { value: { id: 'u-1', email: 'ada@example.com' } });
    const again = (await l.calls()).length;
    await openSettings(l);
    expect(await namesSince(l, again)).toEqual(['current_user', ...READS.slice(3)]);
    expect(await l.page.getByRole('textbox', { name: 'Signed-in email' }).inputValue()).toBe('ada@example.com');
    expect((await l.callNames()).filter((n) => n.startsWith('open_'))).toEqual(['open_install_dir', 'open_save_games_dir', 'open_crash_dir']);
    await l.finish();
  });
});

describe('switches', () => {
  it('Safe Mode stores "dx11" and clears it; a refused change goes back', async () => {
    const l = await openDashboard(browser(), {
      get_safe_mode_rhi: { value: 'vulkan' },
      set_telemetry_reporting_enabled: { error: 'disk full' },
    });
    await waitForPhase(l, 'not_installed');
    await openSettings(l);
    const safe = switchOf(l, 'Safe Mode (DX11)');
    await l.page.evaluate(() => ((document.querySelector('.settings-panel') as HTMLElement & { kept?: boolean }).kept = true));
    await safe.click();
    await expect.poll(() => l.callsOf('set_safe_mode_rhi')).toHaveLength(1);
    await safe.click();
    await expect.poll(() => l.callsOf('set_safe_mode_rhi')).toHaveLength(2);
    expect((await l.callsOf('set_safe_mode_rhi')).map((c) => c.args)).toEqual([{ rhi: 'dx11' }, { rhi: null }]);
    expect(await safe.isChecked()).toBe(false);

    const telemetry = switchOf(l, 'Usage telemetry');
    await telemetry.click();
    await l.waitForCall('set_telemetry_reporting_enabled');
    await expect.poll(() => telemetry.isChecked()).toBe(true);
    const row = l.page.locator('.switch-row').filter({ has: telemetry });
    expect(await row.locator('.switch-state').innerText()).toBe('Enabled');
    expect((await l.callsOf('set_telemetry_reporting_enabled'))[0]!.args).toEqual({ enabled: false });
    // No rebuild along the way.
    expect(await l.page.evaluate(() => (document.querySelector('.settings-panel') as HTMLElement & { kept?: boolean }).kept)).toBe(true);
    await l.finish();
  });
});

describe('launch arguments', () => {
  async function blurArgs(l: Launcher): Promise<void> {
    await l.page.getByRole('heading', { name: 'Settings' }).click();
  }

  it('saves on blur as typed, nothing when unchanged, and puts the kept text back on failure', async () => {
    const l = await openDashboard(browser(), { get_launch_args: { value: '-dx12' } }, { clock: true });
    await waitForPhase(l, 'not_installed');
    await openSettings(l);
    const field = argsField(l);
    await field.click();
    await blurArgs(l);
    expect(await l.callsOf('set_launch_args')).toEqual([]);

    await field.fill('  -windowed ');
    await blurArgs(l);
    await l.waitForCall('set_launch_args');
    const saved = l.page.getByRole('status').filter({ hasText: 'Saved' });
    await expect.poll(() => saved.isVisible()).toBe(true);
    await field.fill('');
    await blurArgs(l);
    await l.waitForCall('set_launch_args', 2);
    expect((await l.callsOf('set_launch_args')).map((c) => c.args)).toEqual([
      { sku: DEMO, args: '  -windowed ' },
      { sku: DEMO, args: '' },
    ]);
    // The second save restarted the box's timer.
    await l.page.clock.runFor(1400);
    expect(await saved.isVisible()).toBe(true);
    await l.page.clock.runFor(200);
    expect(await saved.isVisible()).toBe(false);

    await l.answer('set_launch_args', { error: 'settings unwritable' });
    await field.fill('-vulkan');
    await blurArgs(l);
    await l.waitForCall('set_launch_args', 3);
    await expect.poll(() => field.inputValue()).toBe('');
    await l.finish();
  });

  it('typing survives download reports: the text, the focus and an open "Learn more" stay, and leaving saves it', async () => {
    const l = await openDashboard(browser(), { get_launch_args: { value: '-dx12' }, start_install: { hold: true } });
    await waitForPhase(l, 'not_installed');
    await installThroughDialog(l);
    await waitForPhase(l, 'installing');
    await openSettings(l);
    const learnMore = l.page.locator('details.learn-more').first();
    await learnMore.locator('summary').click();
    const field = argsField(l);
    await field.click();
    await field.press('End');
    await field.pressSequentially(' -windowed');
    await l.page.evaluate(() => ((document.querySelector('.settings-panel') as HTMLElement & { kept?: boolean }).kept = true));
    const total = 157_286_400;
    const reports = [
      { phase: 'fetching_manifest' },
      { phase: 'verifying_manifest' },
      ...[1, 2, 3, 4, 5].map((i) => ({ phase: 'downloading_chunks', fetched: i, total: 10, bytes_done: i * 15_728_640, total_bytes: total })),
    ];
    for (const report of reports) {
      await l.emit('install://progress', report);
      await field.pressSequentially('x');
    }
    expect(await field.inputValue()).toBe('-dx12 -windowedxxxxxxx');
    expect(await field.evaluate((el) => el === document.activeElement)).toBe(true);
    expect(await learnMore.getAttribute('open')).not.toBeNull();
    expect(await l.page.evaluate(() => (document.querySelector('.settings-panel') as HTMLElement & { kept?: boolean }).kept)).toBe(true);
    expect(await l.callsOf('set_launch_args')).toEqual([]);

    await blurArgs(l);
    await l.waitForCall('set_launch_args');
    expect((await l.callsOf('set_launch_args')).map((c) => c.args)).toEqual([{ sku: DEMO, args: '-dx12 -windowedxxxxxxx' }]);
    // Home shows the latest report once Settings closes.
    await panel(l).getByRole('button', { name: 'Back' }).click();
    await waitForPhase(l, 'installing');
    expect(await panelText(l)).toContain('Downloading 50%');
    await l.finish();
  });

  it('a re-render replaces unsaved text with the kept text', async () => {
    const l = await openDashboard(browser(), { get_launch_args: { value: '-dx12' } });
    await waitForPhase(l, 'not_installed');
    await openSettings(l);
    await argsField(l).fill('-unsaved');
    await l.answer('fetch_news', { value: [{ id: 'n', body: 'News' }] });
    await focusWindow(l);
    await expect.poll(() => argsField(l).inputValue()).toBe('-dx12');
    expect(await l.callsOf('set_launch_args')).toEqual([]);
    await l.finish();
  });
});
