import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import type { Browser } from 'playwright-core';
import { launchBrowser, openLauncher, USER } from './harness';

let browser: Browser;
beforeAll(async () => {
  browser = await launchBrowser();
});
afterAll(async () => {
  await browser?.close();
});

const FLOOR_BLOCKED = {
  kind: 'blocked',
  minimum: '0.18.0',
  current: '0.16.6',
  message: '',
  update: { kind: 'available', available: { version: '0.18.1', notes: null } },
};

describe('start sequence', () => {
  it('starts signed out on Home without LOG OUT, after the floor check', async () => {
    const l = await openLauncher(browser);
    const nav = l.page.getByRole('navigation', { name: 'Main' });
    await expect.poll(() => l.page.locator('.dashboard.anonymous').count()).toBe(1);
    await expect.poll(() => nav.getByRole('button', { name: 'HOME' }).getAttribute('aria-current')).toBe('page');
    expect(await nav.getByRole('button', { name: 'SIGN IN. Sign in or create an account' }).count()).toBe(1);
    expect(await nav.getByRole('button', { name: 'LOG OUT' }).count()).toBe(0);
    const labels = await nav.locator('.nav-item').evaluateAll((els) => els.map((e) => e.getAttribute('data-id')));
    expect(labels).toEqual(['home', 'login', 'settings', 'patreon', 'discord']);
    await expect.poll(() => nav.locator('.build-version').textContent()).toBe('0.16.6');

    const names = await l.callNames();
    expect(names.indexOf('check_launcher_floor')).toBeLessThan(names.indexOf('try_resume_session'));
    expect(names).toEqual(expect.arrayContaining(['plugin:app|version', 'get_build_identity']));
    expect(names).not.toContain('verify_install');
    expect(names).not.toContain('reset_install_dir');
    await l.screenshot('start-signed-out-home');
    await l.finish();
  });

  it('starts when the floor check fails, and signs in a stored session', async () => {
    const l = await openLauncher(browser, {
      answers: { check_launcher_floor: { error: { code: 'network', message: 'down' } }, try_resume_session: { value: USER } },
    });
    const nav = l.page.getByRole('navigation', { name: 'Main' });
    await expect.poll(() => nav.getByRole('button', { name: 'LOG OUT' }).count()).toBe(1);
    expect(await nav.getByRole('button', { name: /^SIGN IN/ }).count()).toBe(0);
    expect(await l.page.locator('.dashboard:not(.anonymous)').count()).toBe(1);
    await l.finish();
  });

  it('shows the error card when resuming fails, and Retry runs the start again', async () => {
    const l = await openLauncher(browser, {
      answers: { try_resume_session: { error: { code: 'network', message: 'error sending request' } } },
    });
    const card = l.page.getByRole('alert');
    await expect.poll(() => card.locator('h1').textContent()).toBe('Something went wrong');
    expect(await card.locator('.error-text').textContent()).toBe('Could not reach the server (error sending request).');
    await l.screenshot('start-error-card');
    await l.answer('try_resume_session', { value: null });
    await card.getByRole('button', { name: 'Retry' }).click();
    await expect.poll(() => l.page.locator('.dashboard.anonymous').count()).toBe(1);
    expect((await l.callsOf('check_launcher_floor')).length).toBe(2);
    await l.finish();
  });

  it('holds the start card while the checks run', async () => {
    const l = await openLauncher(browser, { answers: { check_launcher_floor: { hold: true } } });
    await expect.poll(() => l.page.locator('.plain-card').textContent()).toBe('Starting Moonharbor…');
    await l.release('check_launcher_floor', { value: { kind: 'ok' } });
    await expect.poll(() => l.page.locator('.dashboard.anonymous').count()).toBe(1);
    await l.finish();
  });
});

describe('floor notice', () => {
  const dialog = (l: Awaited<ReturnType<typeof openLauncher>>) => l.page.getByRole('dialog', { name: 'Update required' });

  it.each([
    ['', 'A required launcher update is needed to continue. Moonharbor Launcher 0.18.0 or newer is required (you have 0.16.6).'],
    ['   ', 'A required launcher update is needed to continue. Moonharbor Launcher 0.18.0 or newer is required (you have 0.16.6).'],
    [null, 'A required launcher update is needed to continue. Moonharbor Launcher 0.18.0 or newer is required (you have 0.16.6).'],
    ['  Please update: <b>now</b> & then.  ', 'Please update: <b>now</b> & then.'],
  ])('blocks with message %j', async (message, body) => {
    const l = await openLauncher(browser, { answers: { check_launcher_floor: { value: { ...FLOOR_BLOCKED, message } } } });
    await expect.poll(() => dialog(l).count()).toBe(1);
    expect(await dialog(l).locator('#floor-body').textContent()).toBe(body);
    expect(await dialog(l).locator('b').count()).toBe(0);
    expect(await dialog(l).getAttribute('aria-modal')).toBe('true');
    expect(await l.callNames()).not.toContain('try_resume_session');
    if (message === null) await l.screenshot('floor-notice');
    await l.finish();
  });

  it('offers Retry when no satisfying update is published', async () => {
    const l = await openLauncher(browser, {
      answers: {
        check_launcher_floor: { value: { ...FLOOR_BLOCKED, update: { kind: 'unsatisfiable', available: null } } },
      },
    });
    await expect.poll(() => dialog(l).count()).toBe(1);
    expect(await dialog(l).getByRole('button', { name: 'Update launcher' }).count()).toBe(0);
    expect(await dialog(l).locator('.floor-note').textContent()).toBe(
      "This update isn't available for your system yet. Please try again in a little while.",
    );
    await l.answer('check_launcher_floor', { value: { kind: 'ok' } });
    await dialog(l).getByRole('button', { name: 'Retry' }).click();
    await expect.poll(() => l.page.locator('.dashboard.anonymous').count()).toBe(1);
    expect((await l.callsOf('check_launcher_floor')).length).toBe(2);
    await l.finish();
  });

  it.each([
    [{ value: null }, 'The update could not be completed. Please try again.'],
    [
      { error: { code: 'updater', message: 'no launcher update available' } },
      "Couldn't update the launcher: no launcher update available",
    ],
    [{ error: 'launcher state is unavailable; restart the launcher' }, 'Unexpected error: launcher state is unavailable; restart the launcher'],
  ])('reports the update call ending with %j and lets it be pressed again', async (outcome, text) => {
    const l = await openLauncher(browser, {
      answers: { check_launcher_floor: { value: FLOOR_BLOCKED }, install_launcher_update: { hold: true } },
    });
    const button = dialog(l).getByRole('button', { name: /Update launcher|Updating…/ });
    await button.click();
    await expect.poll(() => button.textContent()).toBe('Updating…');
    expect(await button.isDisabled()).toBe(true);
    expect(await dialog(l).getByRole('alert').isHidden()).toBe(true);
    await l.release('install_launcher_update', outcome);
    await expect.poll(() => dialog(l).getByRole('alert').textContent()).toBe(text);
    expect(await button.textContent()).toBe('Update launcher');
    expect(await button.isEnabled()).toBe(true);
    await button.click();
    await l.waitForCall('install_launcher_update', 2);
    await l.finish();
  });
});
