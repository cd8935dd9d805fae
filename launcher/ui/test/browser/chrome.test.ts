import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import type { Browser } from 'playwright-core';
import { launchBrowser, openLauncher, type Launcher } from './harness';

let browser: Browser;
beforeAll(async () => {
  browser = await launchBrowser();
});
afterAll(async () => {
  await browser?.close();
});

const nav = (l: Launcher) => l.page.getByRole('navigation', { name: 'Main' });

async function started(l: Launcher): Promise<void> {
  await expect.poll(() => l.page.locator('.dashboard').count()).toBe(1);
}

describe('window chrome', () => {
  it('minimizes, closes and starts resize drags in the eight directions', async () => {
    const l = await openLauncher(browser);
    await started(l);
    expect(await l.page.locator('[data-corvantis-drag-region]').count()).toBe(1);
    await l.page.getByRole('button', { name: 'Minimize' }).click();
    await l.page.getByRole('button', { name: 'Close' }).click();
    const directions = await l.page
      .locator('[data-resize-direction]')
      .evaluateAll((els) => els.map((e) => e.getAttribute('data-resize-direction')));
    expect(directions).toEqual(['North', 'South', 'East', 'West', 'NorthEast', 'NorthWest', 'SouthEast', 'SouthWest']);
    for (const direction of directions) {
      await l.page.locator(`[data-resize-direction="${direction}"]`).dispatchEvent('mousedown', { button: 0 });
    }
    // A right press on a handle is no drag.
    await l.page.locator('[data-resize-direction="North"]').dispatchEvent('mousedown', { button: 2 });
    const calls = (await l.calls()).filter((c) => c.name.startsWith('plugin:window|') && !c.name.endsWith('is_maximized'));
    expect(calls).toEqual([
      { name: 'plugin:window|minimize', args: { label: 'main' } },
      { name: 'plugin:window|close', args: { label: 'main' } },
      ...directions.map((value) => ({ name: 'plugin:window|start_resize_dragging', args: { label: 'main', value } })),
    ]);
    await l.finish();
  });

  it('takes the maximized look from the query at start and after each resize event', async () => {
    const l = await openLauncher(browser, { maximized: true });
    await started(l);
    const maximized = () => l.page.evaluate(() => document.documentElement.classList.contains('maximized'));
    await expect.poll(maximized).toBe(true);
    expect(await l.page.locator('[data-resize-direction="North"]').isHidden()).toBe(true);
    const listen = (await l.callsOf('plugin:event|listen')).find((c) => c.args.event === 'window://resized');
    expect(listen?.args.target).toEqual({ kind: 'Window', label: 'main' });
    await l.setMaximized(false);
    await l.emit('window://resized', { width: 1200, height: 800 });
    await expect.poll(maximized).toBe(false);
    expect(await l.page.locator('[data-resize-direction="North"]').isVisible()).toBe(true);
    expect((await l.callsOf('plugin:window|is_maximized')).length).toBe(2);
    await l.finish();
  });

  it('suppresses print, find, wheel zoom and the context menu, except where they belong', async () => {
    const l = await openLauncher(browser);
    await started(l);
    await l.page.evaluate(() => {
      const seen: [string, boolean][] = [];
      (window as unknown as { seen: typeof seen }).seen = seen;
      window.addEventListener('keydown', (e) => ['Control', 'Alt'].includes(e.key) || seen.push([`key ${e.ctrlKey ? 'Ctrl+' : ''}${e.altKey ? 'Alt+' : ''}${e.key}`, e.defaultPrevented]));
      window.addEventListener('wheel', (e) => seen.push([`wheel${e.ctrlKey ? ' Ctrl' : ''}`, e.defaultPrevented]), { passive: false });
      window.addEventListener('contextmenu', (e) => seen.push([`menu ${(e.target as Element).className}`, e.defaultPrevented]));
      const field = document.createElement('input');
      field.className = 'probe-field';
      document.getElementById('content')!.append(field);
    });
    for (const key of ['Control+p', 'Control+F', 'Control+g', 'Control+Alt+f', 'Control+a', 'f']) await l.page.keyboard.press(key);
    await l.page.mouse.move(700, 400);
    await l.page.keyboard.down('Control');
    await l.page.mouse.wheel(0, 120);
    await l.page.keyboard.up('Control');
    await l.page.mouse.wheel(0, 120);
    await l.page.locator('.probe-field').click({ button: 'right' });
    await l.page.locator('.tagline').click({ button: 'right', force: true });
    await l.page.evaluate(() => window.getSelection()!.selectAllChildren(document.querySelector('.build-version')!));
    await l.page.locator('.build-version').click({ button: 'right' });
    await expect.poll(() => l.page.evaluate(() => (window as unknown as { seen: unknown[] }).seen.length)).toBe(11);
    expect(await l.page.evaluate(() => (window as unknown as { seen: unknown[] }).seen)).toEqual([
      ['key Ctrl+p', true],
      ['key Ctrl+F', true],
      ['key Ctrl+g', true],
      ['key Ctrl+Alt+f', false],
      ['key Ctrl+a', false],
      ['key f', false],
      ['wheel Ctrl', true],
      ['wheel', false],
      ['menu probe-field', false],
      ['menu tagline', true],
      ['menu build-version selectable', false],
    ]);
    await l.finish();
  });
});

describe('sidebar', () => {
  it.each([
    [{ version: '0.16.6', channel: 'stable', isDev: false, backendHost: 'api.example' }, null],
    [
      { version: '0.16.6', channel: 'stable', isDev: true, backendHost: 'localhost:8787' },
      ['DEV', 'Moonharbor Launcher v0.16.6 · debug build · localhost:8787'],
    ],
    [
      { version: '0.16.6', channel: 'beta', isDev: false, backendHost: 'api.example' },
      ['BETA', 'Moonharbor Launcher v0.16.6 · beta channel · api.example'],
    ],
    [
      { version: '', channel: 'lts-v1', isDev: false, backendHost: '<h>' },
      ['LTS-V1', 'Moonharbor Launcher v? · lts-v1 channel · <h>'],
    ],
  ])('shows the build badge of %j', async (info, badge) => {
    const l = await openLauncher(browser, { answers: { get_build_identity: { value: info } } });
    await started(l);
    await expect.poll(() => nav(l).locator('.build-version').textContent()).toBe('0.16.6');
    await l.waitForCall('get_build_identity');
    const found = nav(l).locator('.build-badge');
    if (badge === null) {
      await l.page.waitForTimeout(50);
      expect(await found.count()).toBe(0);
    } else {
      await expect.poll(() => found.textContent()).toBe(badge[0]);
      expect(await found.getAttribute('title')).toBe(badge[1]);
    }
    await l.finish();
  });

  it('shows "—" for an unknown version and works on when the shell calls fail', async () => {
    const l = await openLauncher(browser, {
      answers: {
        'plugin:app|version': { error: 'no version' },
        get_build_identity: { error: 'no identity' },
        open_discord: { error: 'refusing' },
        open_promo_link: { error: "no http(s) promo link for target 'pitch-cta'" },
      },
    });
    await started(l);
    expect(await nav(l).locator('.build-version').textContent()).toBe('—');
    await nav(l).getByRole('button', { name: 'BACK ON PATREON. Early access & more' }).click();
    await nav(l).getByRole('button', { name: 'DISCORD. Join the community' }).click();
    await nav(l).getByRole('button', { name: 'SETTINGS' }).click();
    expect(await nav(l).getByRole('button', { name: 'SETTINGS' }).getAttribute('aria-current')).toBe('page');
    expect(await l.callsOf('open_promo_link')).toEqual([{ name: 'open_promo_link', args: { target: 'pitch-cta' } }]);
    expect((await l.callsOf('open_discord')).length).toBe(1);
    await l.finish();
  });

  it('never shows the wordmark cut off, even while its face is still loading', async () => {
    // Every state of the sidebar the page shows is measured as it comes: a wordmark
    // on screen must lie inside the sidebar.
    const l = await openLauncher(browser, {
      delays: { '/fonts/great-vibes.woff2': 1500 },
      initScript: `(() => {
        window.__cut = [];
        window.__seen = 0;
        const measure = () => {
          const mark = document.querySelector('.wordmark');
          const inner = document.querySelector('.sidebar-inner');
          if (!mark || !inner || getComputedStyle(mark).visibility !== 'visible') return;
          window.__seen++;
          const m = mark.getBoundingClientRect();
          const box = inner.getBoundingClientRect();
          if (m.left < box.left || m.right > box.right) window.__cut.push(Math.round(m.width) + ' px wide in ' + Math.round(box.width));
        };
        new MutationObserver(measure).observe(document, { subtree: true, childList: true, attributes: true });
        document.fonts.addEventListener('loadingdone', measure);
      })();`,
    });
    await started(l);
    await expect.poll(() => l.page.evaluate(() => document.fonts.check('60px "Great Vibes"', 'Moonharbor'))).toBe(true);
    await expect.poll(() => l.page.evaluate(() => (window as unknown as { __seen: number }).__seen)).toBeGreaterThan(0);
    expect(await l.page.evaluate(() => (window as unknown as { __cut: string[] }).__cut)).toEqual([]);
    await l.finish();
  });

  it('becomes a 72 px icon rail at 900 px', async () => {
    const l = await openLauncher(browser, { viewport: { width: 900, height: 640 } });
    await started(l);
    expect(await nav(l).evaluate((e) => e.getBoundingClientRect().width)).toBe(72);
    expect(await nav(l).locator('.nav-label').first().isHidden()).toBe(true);
    expect(await nav(l).locator('.nav-item').first().getAttribute('data-label')).toBe('HOME');
    await l.screenshot('sidebar-rail');
    await l.finish();
  });
});

describe('error reports', () => {
  const reports = (l: Launcher) => l.callsOf('log_frontend_error');

  it('reports a thrown error and an unhandled rejection', async () => {
    const l = await openLauncher(browser);
    await started(l);
    await l.page.evaluate(() => {
      setTimeout(() => {
        throw new Error('boom');
      });
    });
    const [thrown] = await l.waitForCall('log_frontend_error', 1);
    expect(thrown!.args).toMatchObject({ fatal: false, stack: expect.stringContaining('boom') });
    expect(thrown!.args.message).toContain('boom');
    expect(Number.isInteger(thrown!.args.line) && Number.isInteger(thrown!.args.column)).toBe(true);

    await l.page.evaluate(() => {
      void Promise.reject(new Error('nope'));
      void Promise.reject('plain words');
    });
    const all = await l.waitForCall('log_frontend_error', 3);
    expect(all.slice(1).map((c) => c.args)).toEqual([
      { message: 'Error: nope', source: 'unhandledrejection', line: 0, column: 0, stack: expect.stringContaining('nope'), fatal: true },
      { message: 'plain words', source: 'unhandledrejection', line: 0, column: 0, stack: null, fatal: true },
    ]);
    await l.finish({ pageErrors: 3 });
  });

  it('sends no second report when the report itself fails', async () => {
    const l = await openLauncher(browser, { answers: { log_frontend_error: { error: 'log is gone' } } });
    await started(l);
    await l.page.evaluate(() => void Promise.reject(new Error('first')));
    await l.waitForCall('log_frontend_error');
    await l.page.waitForTimeout(200);
    expect((await reports(l)).length).toBe(1);
    await l.finish({ pageErrors: 1 });
  });
});
