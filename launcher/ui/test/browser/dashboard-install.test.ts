import { describe, expect, it } from 'vitest';
import {
  click,
  DEMO,
  dialog,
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

describe('start of a dashboard', () => {
  it.each([
    ['heal', 'Checking your game files…'],
    ['repair', 'Installing required runtime…'],
  ])('re-attaches to a running "%s" and refreshes once the poll finds it gone', async (kind, title) => {
    const l = await openDashboard(
      browser(),
      { get_install_progress: { value: { sku: DEMO, kind, progress: null } } },
      { clock: true },
    );
    await waitForPhase(l, 'installing');
    expect(await panelText(l)).toContain(title);
    expect(await l.callsOf('get_pending_install')).toEqual([]);
    const before = (await l.callsOf('get_install_progress')).length;
    await l.page.clock.runFor(800);
    await l.waitForCall('get_install_progress', before + 1);
    expect(await phaseOf(l)).toBe('installing');
    await l.answer('get_install_progress', { value: null });
    await l.page.clock.runFor(800);
    await waitForPhase(l, 'not_installed');
    // The poll stopped with the end check.
    const polls = (await l.callsOf('get_install_progress')).length;
    await l.page.clock.runFor(2400);
    expect((await l.callsOf('get_install_progress')).length).toBe(polls);
    await l.finish();
  });

  it('resumes a pending install without an empty channel; a refused session offers resume or discard', async () => {
    const l = await openDashboard(browser(), {
      get_pending_install: { value: { sku: DEMO, channel: '', kind: 'install', target_version: '1.1.0' } },
      start_install: { hold: true },
    });
    await waitForPhase(l, 'installing');
    expect((await l.waitForCall('start_install'))[0]!.args).toEqual({ sku: DEMO });
    await l.release('start_install', { error: { code: 'unauthorized' } });
    await waitForPhase(l, 'resumable');
    expect(await panelText(l)).toContain('Resume your download?');
    await l.screenshot('dashboard-resumable');

    // Resume again: the same values go out.
    await click(l, 'Resume');
    await l.waitForCall('start_install', 2);
    await l.release('start_install', { error: { code: 'entitlement_required' } });
    await waitForPhase(l, 'resumable');
    expect((await l.callsOf('start_install'))[1]!.args).toEqual({ sku: DEMO });

    await click(l, 'Discard download');
    await waitForPhase(l, 'not_installed');
    expect(await l.callNames()).toContain('discard_pending_install');
    await l.finish();
  });

  it('resumes on its channel and ends in a refresh', async () => {
    const l = await openDashboard(browser(), {
      get_pending_install: { value: { sku: DEMO, channel: 'beta', kind: 'install', target_version: '1.1.0' } },
    });
    await waitForPhase(l, 'not_installed');
    expect((await l.callsOf('start_install'))[0]!.args).toEqual({ sku: DEMO, channel: 'beta' });
    await l.finish();
  });
});

describe('install and update', () => {
  it('shows the download, updating only its figures, and ends in the cancel error', async () => {
    const l = await openDashboard(browser(), {
      ...SIGNED_IN_INSTALLED,
      check_for_updates: { value: UPDATE_PLAN },
      start_install: { hold: true },
    });
    await waitForPhase(l, 'update_available');
    await click(l, 'Update only');
    await waitForPhase(l, 'installing');
    expect(await panelText(l)).toContain('Starting…');
    expect((await l.callsOf('start_install'))[0]!.args).toEqual({ sku: DEMO, channel: 'stable' });

    // Marks nodes that must survive the reports to come, and tells which of them did.
    const keep = (selector: string) =>
      l.page.evaluate((s) => {
        for (const el of document.querySelectorAll(s)) (el as HTMLElement & { kept?: boolean }).kept = true;
      }, selector);
    const kept = (selector: string) =>
      l.page.evaluate(
        (s) => [...document.querySelectorAll(s)].map((el) => (el as HTMLElement & { kept?: boolean }).kept === true),
        selector,
      );
    // A step of the operation replaces the progress display alone, not the cards around it.
    const around = '.home-card, .install-panel';
    await keep(around);
    const cards = (await kept(around)).length;
    expect(cards).toBeGreaterThan(1);
    await l.emit('install://progress', { phase: 'fetching_manifest' });
    await expect.poll(() => panelText(l)).toContain('Fetching manifest…');

    const total = 157_286_400;
    const report = (done: number) =>
      l.emit('install://progress', { phase: 'downloading_chunks', fetched: 1, total: 10, bytes_done: done, total_bytes: total });
    await report(1_048_576);
    await expect.poll(() => panelText(l)).toContain('Downloading 0% Downloaded 1.0 MB / 150 MB');
    expect(await panelText(l)).not.toContain('Speed');
    const download = '.progress-view, .progress-fill, [data-action="cancel"]';
    await keep(download);
    await l.page.waitForTimeout(200);
    await report(78_643_200);
    await expect.poll(() => panelText(l)).toContain('Downloading 50%');
    const text = await panelText(l);
    expect(text).toMatch(/Speed [\d.]+ (KB|MB|GB)\/s/);
    expect(text).toMatch(/Time left \d/);
    expect(await kept(download)).toEqual([true, true, true]);
    expect(await kept(around)).toEqual(Array(cards).fill(true));
    expect(await l.page.locator('.progress-fill').getAttribute('style')).toBe('width: 50%;');
    await l.screenshot('dashboard-downloading');

    await click(l, 'Cancel');
    await l.waitForCall('cancel_install');
    await l.release('start_install', { error: { code: 'cancelled' } });
    await waitForPhase(l, 'error');
    expect(await panelText(l)).toContain('Install was cancelled.');
    // Reports after the install ended change nothing.
    await report(100_000_000);
    await l.page.waitForTimeout(100);
    expect(await phaseOf(l)).toBe('error');
    await l.finish();
  });

  it('starts a first install from Download and refreshes when it returns; LOG OUT waits meanwhile', async () => {
    const l = await openDashboard(browser(), { start_install: { hold: true } });
    await waitForPhase(l, 'not_installed');
    expect(await panelText(l)).toContain('Free Tech Demo · 150 MB download');
    await l.screenshot('dashboard-not-installed');
    await installThroughDialog(l);
    await waitForPhase(l, 'installing');
    const logOut = l.page.getByRole('navigation', { name: 'Main' }).getByRole('button', { name: 'LOG OUT' });
    await expect.poll(() => logOut.isDisabled()).toBe(true);
    await l.answer('get_install_state', { value: INSTALLED });
    await l.answer('check_for_updates', { value: { kind: 'up_to_date', version: '1.0.0' } });
    await l.release('start_install', { value: null });
    await waitForPhase(l, 'up_to_date');
    await expect.poll(() => logOut.isDisabled()).toBe(false);
    await expect.poll(() => panelText(l)).toContain('INSTALLED · 300 MB');
    await l.finish();
  });

  it('verifies a healthy install without a download', async () => {
    const l = await openDashboard(browser(), { ...SIGNED_IN_INSTALLED, heal_game: { value: 'already_healthy' } });
    await waitForPhase(l, 'up_to_date');
    await click(l, 'Verify & repair');
    await waitForPhase(l, 'verified_healthy');
    expect(await panelText(l)).toContain('Install verified');
    expect(await l.callsOf('start_install')).toEqual([]);
    await click(l, 'Back');
    await waitForPhase(l, 'up_to_date');
    await l.finish();
  });
});

describe('uninstall', () => {
  it('asks first, then removes and says so', async () => {
    const l = await openDashboard(browser(), SIGNED_IN_INSTALLED);
    await waitForPhase(l, 'up_to_date');
    await click(l, 'Uninstall');
    await waitForPhase(l, 'confirm_uninstall');
    expect(await panelText(l)).toBe(
      'Uninstall Moonharbor? This removes the installed files for version 1.0.0. It frees 300 MB of disk space. Uninstall Cancel',
    );
    expect(await l.callsOf('uninstall_game')).toEqual([]);
    await click(l, 'Cancel');
    await waitForPhase(l, 'up_to_date');

    await click(l, 'Uninstall');
    await waitForPhase(l, 'confirm_uninstall');
    await l.answer('get_install_state', { value: null });
    await l.answer('check_for_updates', { value: { kind: 'clean_install', target_version: '1.0.0' } });
    await click(l, 'Uninstall');
    await expect.poll(() => dialog(l).getByRole('heading').textContent()).toBe('Uninstall complete');
    expect(await dialog(l).textContent()).toContain('Moonharbor was removed from this device.');
    await waitForPhase(l, 'not_installed');
    await l.finish();
  });

  it('still asks when the state query fails, and says less', async () => {
    const l = await openDashboard(browser(), {
      check_for_updates: { error: { code: 'io', message: 'broken state' } },
      has_install_artifacts: { value: true },
    });
    await waitForPhase(l, 'error');
    await l.answer('get_install_state', { error: { code: 'state_file', message: 'unreadable' } });
    await l.answer('installed_size_bytes', { error: { code: 'io', message: 'x' } });
    await click(l, 'Uninstall');
    await waitForPhase(l, 'confirm_uninstall');
    expect(await panelText(l)).toBe('Uninstall Moonharbor? This removes the installed files. Uninstall Cancel');
    expect(await l.callsOf('uninstall_game')).toEqual([]);
    await l.finish();
  });
});
