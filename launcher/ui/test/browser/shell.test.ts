// The shell's side of the dashboard contract, with a scripted dashboard in
// place of the real one.
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import type { Browser } from 'playwright-core';
import { launchBrowser, openLauncher, removeScriptedPage, scriptedPage, USER, type Launcher, type OpenOptions } from './harness';
import type { ScriptedDashboard } from './pages/scripted-dashboard';

let browser: Browser;
let dist: string;
beforeAll(async () => {
  [browser, dist] = await Promise.all([launchBrowser(), scriptedPage()]);
});
afterAll(async () => {
  await browser?.close();
  removeScriptedPage();
});

const open = (options: OpenOptions = {}) => openLauncher(browser, { dist, ...options });
const signedIn = { try_resume_session: { value: USER } };
const nav = (l: Launcher) => l.page.getByRole('navigation', { name: 'Main' });

type Driver = (d: ScriptedDashboard, arg: unknown) => void;
/** Runs `drive` against the newest dashboard inside the page. */
function drive(l: Launcher, drive: Driver, arg?: unknown): Promise<void> {
  return l.page.evaluate(
    ([source, a]) => {
      const fn = new Function(`return (${source})`)() as Driver;
      fn(window.__dashboards.at(-1)!, a);
    },
    [drive.toString(), arg] as const,
  );
}
const dashboards = (l: Launcher) =>
  l.page.evaluate(() => window.__dashboards.map((d) => ({ anonymous: d.options.anonymous === true, alive: d.alive, operations: d.operations })));

async function ready(l: Launcher): Promise<void> {
  await expect.poll(async () => (await dashboards(l)).some((d) => d.alive)).toBe(true);
}

describe('shell with a dashboard', () => {
  it('lands a lost session on Home with a dismissible notice', async () => {
    const l = await open({ answers: signedIn });
    await ready(l);
    await drive(l, (d) => d.handlers.onSessionLost());
    const notice = l.page.getByRole('status').filter({ hasText: "You've been signed out." });
    await expect.poll(() => notice.locator('.notice-text').textContent()).toBe(
      "You've been signed out. You can keep playing installed games; sign in to download updates or new releases.",
    );
    expect(await nav(l).getByRole('button', { name: 'HOME' }).getAttribute('aria-current')).toBe('page');
    expect((await dashboards(l)).map((d) => [d.anonymous, d.alive])).toEqual([
      [false, false],
      [true, true],
    ]);
    await l.screenshot('signed-out-notice');
    await notice.getByRole('button', { name: 'Dismiss' }).click();
    expect(await notice.count()).toBe(0);
    await l.finish();
  });

  it('sends a signed-out user who must log in to the sign-in card, and shows the notice once more on Home', async () => {
    const l = await open();
    await ready(l);
    await drive(l, (d) => d.handlers.onSessionLost());
    await expect.poll(() => l.page.locator('.signin-view > .notice').textContent()).toBe('Please log in to continue.');
    expect(await nav(l).getByRole('button', { name: /^SIGN IN/ }).getAttribute('aria-current')).toBe('page');
    await nav(l).getByRole('button', { name: 'HOME' }).click();
    const notice = l.page.locator('.notice.dismissible');
    await expect.poll(() => notice.locator('.notice-text').textContent()).toBe('Please log in to continue.');
    await nav(l).getByRole('button', { name: 'SETTINGS' }).click();
    await nav(l).getByRole('button', { name: 'HOME' }).click();
    expect(await l.page.locator('.notice').count()).toBe(1);
    const ops = (await dashboards(l)).at(-1)!.operations;
    expect(ops).toEqual(['closeSettings', 'openSettings', 'closeSettings']);
    await l.finish();
  });

  it('navigates, reports busy, switches the supporter link and gives way to the floor notice', async () => {
    const l = await open({ answers: signedIn });
    await ready(l);
    await nav(l).getByRole('button', { name: 'SETTINGS' }).click();
    expect(await nav(l).getByRole('button', { name: 'SETTINGS' }).getAttribute('aria-current')).toBe('page');
    await nav(l).getByRole('button', { name: 'HOME' }).click();

    await drive(l, (d) => d.options.onBusyChange!(true));
    const logOut = nav(l).getByRole('button', { name: 'LOG OUT' });
    expect(await logOut.isDisabled()).toBe(true);
    await logOut.click({ force: true });
    await drive(l, (d) => d.options.onBusyChange!(false));
    await logOut.click();

    await drive(l, (d) => d.options.onAudienceChange!('backer'));
    await nav(l).getByRole('button', { name: 'YOUR MEMBERSHIP. Backer · thank you ♥' }).click();
    await drive(l, (d) => d.options.onAudienceChange!('member'));
    await nav(l).getByRole('button', { name: 'BACK ON PATREON. Early access & more' }).click();
    expect((await l.callsOf('open_promo_link')).map((c) => c.args.target)).toEqual(['backer-cta', 'pitch-cta']);
    expect((await dashboards(l))[0]!.operations).toEqual(['openSettings', 'closeSettings', 'logout']);

    await drive(l, (d) =>
      d.options.onLauncherTooOld!({
        kind: 'blocked',
        minimum: '0.18.0',
        current: '0.16.6',
        message: 'Too old.',
        update: { kind: 'available', available: { version: '0.18.0' } },
      }),
    );
    await expect.poll(() => l.page.getByRole('dialog', { name: 'Update required' }).count()).toBe(1);
    expect((await dashboards(l))[0]!.alive).toBe(false);
    await l.finish();
  });

  it('runs the build card: update pill, check button and the 2,000 ms flash', async () => {
    const l = await open({ answers: signedIn, clock: true });
    await ready(l);
    const card = nav(l).locator('.build-card');
    await drive(l, (d) => d.options.onLauncherUpdateChange!({ version: '0.17.0', notes: null }));
    const pill = card.getByRole('button', { name: 'Launcher update ready — open the update prompt' });
    expect(await pill.textContent()).toBe('Update ready');
    expect(await card.getAttribute('class')).toContain('highlighted');
    await nav(l).getByRole('button', { name: 'SETTINGS' }).click();
    await pill.click();
    expect(await nav(l).getByRole('button', { name: 'HOME' }).getAttribute('aria-current')).toBe('page');

    await card.getByRole('button', { name: 'Check for launcher updates' }).click();
    await drive(l, (d) => d.options.onCheckingLauncherUpdateChange!(true));
    const checking = card.getByRole('button', { name: 'Checking for launcher updates' });
    expect(await checking.isDisabled()).toBe(true);
    expect(await checking.textContent()).toBe('Checking…');
    await drive(l, (d) => d.options.onCheckingLauncherUpdateChange!(false));
    await drive(l, (d) => d.options.onLauncherUpToDate!());
    const upToDate = card.getByRole('button', { name: 'Launcher is up to date' });
    expect(await upToDate.textContent()).toBe('Up to date');
    await l.page.clock.runFor(1500);
    await drive(l, (d) => d.options.onLauncherUpToDate!()); // restarts the 2,000 ms
    await l.page.clock.runFor(1999);
    expect(await upToDate.count()).toBe(1);
    await l.page.clock.runFor(1);
    expect(await card.getByRole('button', { name: 'Check for launcher updates' }).count()).toBe(1);
    // A check that starts ends the flash at once.
    await drive(l, (d) => d.options.onLauncherUpToDate!());
    await drive(l, (d) => d.options.onCheckingLauncherUpdateChange!(true));
    await drive(l, (d) => d.options.onCheckingLauncherUpdateChange!(false));
    expect(await card.getByRole('button', { name: 'Check for launcher updates' }).count()).toBe(1);

    expect((await dashboards(l))[0]!.operations).toEqual([
      'openSettings',
      'closeSettings',
      'promptLauncherUpdate',
      'checkLauncherUpdateNow',
    ]);
    await l.screenshot('build-card');
    await l.finish();
  });

  it('hides the success toast after its time, and clears a pending launcher update on sign-out', async () => {
    const l = await open({ clock: true });
    await ready(l);
    await nav(l).getByRole('button', { name: /^SIGN IN/ }).click();
    await l.page.getByRole('button', { name: 'Sign In', exact: true }).click();
    const toast = l.page.locator('.toast');
    await expect.poll(() => toast.textContent()).toBe('Signed in successfully');
    expect(await toast.getAttribute('role')).toBe('status');
    await l.page.clock.runFor(3800 + 220);
    expect(await toast.count()).toBe(0);

    await drive(l, (d) => d.options.onLauncherUpdateChange!({ version: '0.17.0' }));
    expect(await nav(l).locator('.update-pill').count()).toBe(1);
    await drive(l, (d) => d.handlers.onSignedOut());
    await expect.poll(() => nav(l).getByRole('button', { name: /^SIGN IN/ }).count()).toBe(1);
    expect(await nav(l).locator('.update-pill').count()).toBe(0);
    expect(await l.page.locator('.notice').count()).toBe(0);
    await l.finish();
  });
});
