import { describe, expect, it } from 'vitest';
import {
  click,
  focusWindow,
  openDashboard,
  panelText,
  phaseOf,
  SIGNED_IN_INSTALLED,
  UPDATE_PLAN,
  waitForPhase,
  useBrowser,
} from './dashboard-support';

const browser = useBrowser();

const offerToast = (l: Parameters<typeof panelText>[0]) =>
  l.page.getByRole('status').filter({ hasText: 'The game crashed while starting up' });

describe('play', () => {
  it('holds in playing until the game exits cleanly, then refreshes', async () => {
    const l = await openDashboard(browser(), SIGNED_IN_INSTALLED);
    await waitForPhase(l, 'up_to_date');
    await click(l, 'Play');
    await waitForPhase(l, 'playing');
    await l.waitForCall('launch_game');
    expect(await panelText(l)).toBe(
      'Playing Moonharbor The game is running. The launcher will return here when you exit.',
    );
    const refreshes = (await l.callsOf('check_for_updates')).length;
    await l.emit('game://exited', { code: 0, success: true });
    await l.waitForCall('check_for_updates', refreshes + 1);
    await waitForPhase(l, 'up_to_date');
    expect(await l.callsOf('safe_mode_offer_pending')).toHaveLength(1);
    await l.finish();
  });

  it('keeps playing when a refresh started before Play ends after it', async () => {
    const l = await openDashboard(browser(), SIGNED_IN_INSTALLED);
    await waitForPhase(l, 'up_to_date');
    await l.answer('check_for_updates', { hold: true });
    await click(l, 'Check for updates');
    await l.waitForHeld('check_for_updates');
    await click(l, 'Play');
    await waitForPhase(l, 'playing');
    await l.release('check_for_updates', { value: { kind: 'up_to_date', version: '1.0.0' } });
    await l.page.waitForTimeout(150);
    expect(await phaseOf(l)).toBe('playing');
    expect(await l.page.getByRole('dialog').count()).toBe(0);
    // The exit still counts, and a crash shows.
    await l.emit('game://exited', { code: 3, success: false });
    await waitForPhase(l, 'error');
    expect(await panelText(l)).toContain('(exit code 3)');
    await l.finish();
  });

  it('shows a sticky error with the offer after a crash; the offer reports once and can be dismissed', async () => {
    const l = await openDashboard(browser(), { ...SIGNED_IN_INSTALLED, clear_safe_mode_offer: { error: { code: 'io', message: 'x' } } });
    await waitForPhase(l, 'up_to_date');
    await click(l, 'Play');
    await waitForPhase(l, 'playing');
    await l.answer('safe_mode_offer_pending', { value: true });
    await l.emit('game://exited', { code: null, success: false });
    await waitForPhase(l, 'error');
    expect(await panelText(l)).toContain(
      'Moonharbor exited unexpectedly (exit code unknown). If this keeps happening, try Verify & repair install.',
    );
    expect(await panelText(l)).toContain('Uninstall');
    await expect.poll(() => offerToast(l).count()).toBe(1);
    await l.screenshot('dashboard-crash-offer');
    expect(await l.callsOf('emit_safe_mode_offered')).toHaveLength(1);

    // A background trigger leaves the sticky error alone.
    const refreshes = (await l.callsOf('check_for_updates')).length;
    await focusWindow(l);
    await l.waitForCall('check_launcher_floor', 2);
    expect((await l.callsOf('check_for_updates')).length).toBe(refreshes);
    expect(await phaseOf(l)).toBe('error');
    expect(await l.callsOf('emit_safe_mode_offered')).toHaveLength(1);

    await offerToast(l).getByRole('button', { name: 'Not now' }).click();
    await expect.poll(() => offerToast(l).count()).toBe(0);
    await l.waitForCall('emit_safe_mode_response');
    expect((await l.callsOf('emit_safe_mode_response'))[0]!.args).toEqual({ accepted: false });
    await l.finish();
  });

  it('keeps the offer up when the setting cannot be written, and accepts once it can', async () => {
    const l = await openDashboard(browser(), {
      ...SIGNED_IN_INSTALLED,
      safe_mode_offer_pending: { value: true },
      set_safe_mode_rhi: { error: { code: 'io', message: 'read-only' } },
    });
    await waitForPhase(l, 'up_to_date');
    await expect.poll(() => offerToast(l).count()).toBe(1);
    await offerToast(l).getByRole('button', { name: 'Use Safe Mode' }).click();
    await l.waitForCall('set_safe_mode_rhi');
    await l.page.waitForTimeout(100);
    expect(await offerToast(l).count()).toBe(1);
    expect(await l.callsOf('clear_safe_mode_offer')).toEqual([]);

    await l.answer('set_safe_mode_rhi', { value: null });
    await offerToast(l).getByRole('button', { name: 'Use Safe Mode' }).click();
    await expect.poll(() => offerToast(l).count()).toBe(0);
    expect((await l.callsOf('set_safe_mode_rhi'))[1]!.args).toEqual({ rhi: 'dx11' });
    await l.waitForCall('emit_safe_mode_response');
    expect((await l.callsOf('emit_safe_mode_response'))[0]!.args).toEqual({ accepted: true });
    expect(await l.callsOf('emit_safe_mode_offered')).toHaveLength(1);
    await l.finish();
  });

  it('offers the runtime repair when the runtime is missing', async () => {
    const l = await openDashboard(browser(), { ...SIGNED_IN_INSTALLED, launch_game: { error: { code: 'prereq_missing' } } });
    await waitForPhase(l, 'up_to_date');
    await click(l, 'Play');
    await waitForPhase(l, 'prereq_missing');
    expect(await panelText(l)).toContain('Runtime needs repair');
    await l.screenshot('dashboard-prereq-missing');
    await click(l, 'Repair runtime');
    await l.waitForCall('repair_prerequisites');
    await waitForPhase(l, 'up_to_date');
    await l.finish();
  });

  it('never launches when the update of update-and-play fails', async () => {
    const l = await openDashboard(browser(), {
      ...SIGNED_IN_INSTALLED,
      check_for_updates: { value: UPDATE_PLAN },
      start_install: { error: { code: 'game_running' } },
    });
    await waitForPhase(l, 'update_available');
    await click(l, 'Update and Play');
    await waitForPhase(l, 'error');
    expect(await panelText(l)).toContain('The game is running. Close it before installing, updating, or repairing.');
    expect(await l.callsOf('launch_game')).toEqual([]);
    await l.finish();
  });

  it('launches after the update of update-and-play and its refresh', async () => {
    const l = await openDashboard(browser(), { ...SIGNED_IN_INSTALLED, check_for_updates: { value: UPDATE_PLAN } });
    await waitForPhase(l, 'update_available');
    await l.answer('check_for_updates', { value: { kind: 'up_to_date', version: '1.1.0' } });
    await click(l, 'Update and Play');
    await l.waitForCall('launch_game');
    await waitForPhase(l, 'playing');
    const names = await l.callNames();
    expect(names.lastIndexOf('check_for_updates')).toBeLessThan(names.indexOf('launch_game'));
    await l.finish();
  });
});
