import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import type { Browser } from 'playwright-core';
import { launchBrowser, openLauncher, USER, type Launcher } from './harness';

let browser: Browser;
beforeAll(async () => {
  browser = await launchBrowser();
});
afterAll(async () => {
  await browser?.close();
});

const nav = (l: Launcher) => l.page.getByRole('navigation', { name: 'Main' });
const card = (l: Launcher) => l.page.getByRole('region', { name: 'Sign in' });

async function openSignIn(l: Launcher): Promise<void> {
  await nav(l).getByRole('button', { name: /^SIGN IN/ }).click();
  await expect.poll(() => card(l).locator('h1').textContent()).toBe('Sign in to Moonharbor');
}

describe('sign-in card', () => {
  it('waits in the browser, then shows the failure sentence', async () => {
    const l = await openLauncher(browser, { answers: { begin_browser_login: { hold: true } } });
    await openSignIn(l);
    expect(await card(l).locator('.card-footnote').textContent()).toBe(
      'A browser window will open so you can sign in securely.',
    );
    await l.screenshot('signin-idle');
    await card(l).getByRole('button', { name: 'Sign In' }).click();
    await expect.poll(() => card(l).locator('h1').textContent()).toBe('Continue in your browser');
    expect(await card(l).getByRole('status').textContent()).toBe('Waiting for you to finish in the browser…');
    await l.screenshot('signin-pending');
    await l.release('begin_browser_login', {
      error: { code: 'browser_login', message: 'sign-in timed out. Please try again.' },
    });
    await expect.poll(() => card(l).getByRole('alert').textContent()).toBe('sign-in timed out. Please try again.');
    // Create Account starts the same sign-in, and clears the old error.
    await card(l).getByRole('button', { name: 'Create Account' }).click();
    await expect.poll(() => card(l).getByRole('alert').count()).toBe(0);
    expect((await l.callsOf('begin_browser_login')).length).toBe(2);
    await l.finish();
  });

  it('drops a cancelled attempt, so its late error never shows', async () => {
    const l = await openLauncher(browser, { answers: { begin_browser_login: { hold: true } } });
    await openSignIn(l);
    await card(l).getByRole('button', { name: 'Sign In' }).click();
    await card(l).getByRole('button', { name: 'Cancel' }).click();
    await card(l).getByRole('button', { name: 'Sign In' }).click();
    await l.waitForCall('begin_browser_login', 2);
    expect(await l.callNames()).toContain('cancel_browser_login');
    // The first attempt ends with its cancellation error after the second began.
    await l.release('begin_browser_login', {
      error: { code: 'browser_login', message: 'sign-in was cancelled or interrupted before it completed' },
    });
    await l.page.waitForTimeout(100);
    expect(await card(l).locator('h1').textContent()).toBe('Continue in your browser');
    expect(await card(l).getByRole('alert').count()).toBe(0);
    await l.release('begin_browser_login', { value: USER });
    await expect.poll(() => nav(l).getByRole('button', { name: 'LOG OUT' }).count()).toBe(1);
    expect(await l.page.getByRole('status').filter({ hasText: 'Signed in successfully' }).count()).toBe(1);
    await l.finish();
  });

  it('escapes the failure text', async () => {
    const l = await openLauncher(browser, {
      answers: { begin_browser_login: { error: { code: 'browser_login', message: '<img src=x onerror=alert(1)>' } } },
    });
    await openSignIn(l);
    await card(l).getByRole('button', { name: 'Sign In' }).click();
    await expect.poll(() => card(l).getByRole('alert').textContent()).toBe('<img src=x onerror=alert(1)>');
    expect(await card(l).locator('img').count()).toBe(0);
    await l.finish();
  });
});

describe('sign-out', () => {
  it('stays signed in when an install holds the slot, and signs out otherwise', async () => {
    const l = await openLauncher(browser, {
      answers: {
        try_resume_session: { value: USER },
        logout: { error: { code: 'install_in_progress', kind: 'install' } },
      },
    });
    const logOut = nav(l).getByRole('button', { name: 'LOG OUT' });
    await logOut.click();
    await l.waitForCall('logout');
    await l.page.waitForTimeout(100);
    expect(await logOut.count()).toBe(1);
    expect(await l.page.locator('.dashboard:not(.anonymous)').count()).toBe(1);
    expect(await l.page.getByRole('alert').count()).toBe(0);

    await l.answer('logout', { value: null });
    await logOut.click();
    await expect.poll(() => nav(l).getByRole('button', { name: /^SIGN IN/ }).count()).toBe(1);
    expect(await logOut.count()).toBe(0);
    expect(await l.page.locator('.dashboard.anonymous').count()).toBe(1);
    expect(await nav(l).getByRole('button', { name: 'HOME' }).getAttribute('aria-current')).toBe('page');
    await l.finish();
  });

  it('signs out after any other failure too', async () => {
    const l = await openLauncher(browser, {
      answers: { try_resume_session: { value: USER }, logout: { error: { code: 'network', message: 'down' } } },
    });
    await nav(l).getByRole('button', { name: 'LOG OUT' }).click();
    await expect.poll(() => nav(l).getByRole('button', { name: /^SIGN IN/ }).count()).toBe(1);
    await l.finish();
  });
});
