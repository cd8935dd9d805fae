// Shared set-up of the dashboard's browser tests.
import { afterAll, beforeAll, expect } from 'vitest';
import type { Browser } from 'playwright-core';
import { launchBrowser, openLauncher, USER, type Answer, type Launcher, type OpenOptions } from './harness';

/** One browser for the test file, started before its tests and closed after them. */
export function useBrowser(): () => Browser {
  let browser: Browser | undefined;
  beforeAll(async () => {
    browser = await launchBrowser();
  });
  afterAll(async () => {
    await browser?.close();
  });
  return () => {
    if (!browser) throw new Error('the browser has not started');
    return browser;
  };
}

export const DEMO = 'moonharbor.demo';
export const INSTALLED = { sku: DEMO, channel: 'stable', version: '1.0.0' };
export const UPDATE_PLAN = { kind: 'delta_apply', from_version: '1.0.0', target_version: '1.1.0' };

/** Answers for a signed-in user with the demo installed and current. */
export const SIGNED_IN_INSTALLED: Record<string, Answer> = {
  try_resume_session: { value: USER },
  get_install_state: { value: INSTALLED },
  check_for_updates: { value: { kind: 'up_to_date', version: '1.0.0' } },
};

export async function openDashboard(
  browser: Browser,
  answers: Record<string, Answer>,
  options: Omit<OpenOptions, 'answers'> = {},
): Promise<Launcher> {
  return openLauncher(browser, { ...options, answers: { try_resume_session: { value: USER }, ...answers } });
}

export const panel = (l: Launcher) => l.page.locator('.install-panel');

export async function phaseOf(l: Launcher): Promise<string | null> {
  return (await panel(l).count()) ? panel(l).getAttribute('data-phase') : null;
}

export async function waitForPhase(l: Launcher, phase: string): Promise<void> {
  await expect.poll(() => phaseOf(l)).toBe(phase);
}

export async function panelText(l: Launcher): Promise<string> {
  return (await panel(l).innerText()).replace(/\s+/g, ' ').trim();
}

export async function click(l: Launcher, name: string | RegExp): Promise<void> {
  await l.page.locator('.dashboard').getByRole('button', { name, exact: typeof name === 'string' }).first().click();
}

export const dialog = (l: Launcher) => l.page.getByRole('dialog');

export function focusWindow(l: Launcher): Promise<void> {
  return l.page.evaluate(() => {
    window.dispatchEvent(new Event('focus'));
  });
}

/** Lets the page's pending promise callbacks run. */
export function settle(l: Launcher): Promise<void> {
  return l.page.evaluate(() => new Promise<void>((resolve) => queueMicrotask(() => resolve())));
}

/** A first install: "Download" opens the location dialog, whose "Install" starts it. */
export async function installThroughDialog(l: Launcher, button = 'Download Tech Demo'): Promise<void> {
  await click(l, button);
  await dialog(l).getByRole('button', { name: 'Install', exact: true }).click();
}
