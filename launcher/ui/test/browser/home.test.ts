import { readFileSync } from 'node:fs';
import { describe, expect, it } from 'vitest';
import { openLauncher, type Answer, type Launcher } from './harness';
import { DEMO, focusWindow, openDashboard, useBrowser, waitForPhase } from './dashboard-support';

const browser = useBrowser();
const packaged = JSON.parse(readFileSync(new URL('../../src/data/home-promo.json', import.meta.url), 'utf8'));

/** The packaged document as the native side answers it, with a revision and title of the test's own. */
function promo(revision: number, title: string, extra: Record<string, unknown> = {}): Answer {
  return { value: JSON.stringify({ ...packaged, revision, pitch: { ...packaged.pitch, title }, ...extra }) };
}

const rightCard = (l: Launcher) => l.page.locator('.promo-card').getAttribute('data-card');
const cardTitle = (l: Launcher) => l.page.locator('.promo-card .card-title').innerText();
const variants = (l: Launcher) =>
  l.page.locator('.product-card').evaluateAll((cards) => cards.map((c) => `${c.getAttribute('data-card')}:${c.getAttribute('data-variant')}`));

describe('cards', () => {
  it.each<[string, Record<string, Answer>, string]>([
    ['a backer', { list_entitlements: { value: [{ sku: DEMO, displayName: 'Demo', channel: 'stable', source: 'patreon' }] } }, 'backer'],
    ['a member', { list_entitlements: { value: [{ sku: DEMO, displayName: 'Demo', channel: 'stable', source: 'grant' }] } }, 'pitch'],
    ['an anonymous user', { try_resume_session: { value: null } }, 'pitch'],
  ])('%s sees the %s card', async (_who, answers, card) => {
    const l = await openDashboard(browser(), answers);
    await waitForPhase(l, 'not_installed');
    await expect.poll(() => rightCard(l)).toBe(card);
    expect(await variants(l)).toEqual(['demo:active']);
    await l.finish();
  });

  it('keeps the demo active under "pitch" while the full game is the target; "full-game" offers the switch', async () => {
    const l = await openDashboard(browser(), {
      get_install_progress: { value: { sku: 'moonharbor.base', kind: 'install', progress: null } },
    });
    await waitForPhase(l, 'installing');
    expect(await variants(l)).toEqual(['demo:active']);
    expect(await l.page.locator('.product-card[data-card="demo"] .install-panel').count()).toBe(1);
    await l.finish();

    const full = await openDashboard(browser(), {
      get_home_promo: promo(28, 'Full', { rightCard: 'full-game' }),
      list_entitlements: {
        value: [
          { sku: DEMO, displayName: 'Demo', channel: 'stable', source: 'grant' },
          { sku: 'moonharbor.base', displayName: 'Moonharbor', channel: 'stable', source: 'grant' },
        ],
      },
    });
    await waitForPhase(full, 'not_installed');
    expect(await variants(full)).toEqual(['demo:switch', 'full:active']);
    expect(await full.page.locator('.playability').count()).toBe(0);
    await full.page.getByRole('button', { name: 'Switch to this build' }).click();
    await expect.poll(() => variants(full)).toEqual(['demo:active', 'full:switch']);
    await full.finish();
  });
});

describe('promotion', () => {
  it('stands the roadmap dots on one line when labels and subs wrap', async () => {
    const roadmap = packaged.roadmap.map((stop: Record<string, string>, i: number) =>
      i === 2 ? { ...stop, label: 'The Drowned Archive of the Lantern Quay, part one' } : i === 3 ? { ...stop, sub: 'Late in the autumn of 2027' } : stop,
    );
    const l = await openDashboard(browser(), { get_home_promo: promo(28, 'Back us', { roadmap }) });
    await waitForPhase(l, 'not_installed');
    const stops = l.page.locator('.roadmap-stop');
    await expect.poll(() => stops.count()).toBe(5);
    const measure = (selector: string, edge: 'top' | 'height') =>
      stops.evaluateAll(
        (els, arg) => els.map((el) => Math.round(el.querySelector(arg.selector)!.getBoundingClientRect()[arg.edge])),
        { selector, edge },
      );
    const labels = await measure('.stop-label', 'height');
    expect(Math.max(...labels)).toBeGreaterThan(Math.min(...labels));
    expect(new Set(await measure('.stop-dot', 'top')).size).toBe(1);
    await l.finish();
  });

  it('opens links by target only', async () => {
    const l = await openDashboard(browser(), { get_home_promo: promo(28, 'Back us') });
    await waitForPhase(l, 'not_installed');
    expect(await cardTitle(l)).toBe('Back us');
    await l.page.locator('.roadmap-link').click();
    await l.page.locator('.promo-button').click();
    expect((await l.callsOf('open_promo_link')).map((c) => c.args)).toEqual([{ target: 'roadmap' }, { target: 'pitch-cta' }]);
    await l.screenshot('home-wide');
    await l.finish();
  });

  it('refreshes live: a lower revision replaces, an equal one does nothing, an invalid one gives the default, none shows under Settings', async () => {
    const l = await openDashboard(browser(), {
      get_home_promo: promo(30, 'Thirty'),
      refresh_home_promo: promo(28, 'Twenty-eight'),
    });
    await waitForPhase(l, 'not_installed');
    expect(await cardTitle(l)).toBe('Thirty');
    await focusWindow(l);
    await expect.poll(() => cardTitle(l)).toBe('Twenty-eight');
    // Marks the node: an equal revision writes nothing.
    await l.page.evaluate(() => ((document.querySelector('.promo-card') as HTMLElement & { kept?: boolean }).kept = true));
    await l.answer('refresh_home_promo', promo(28, 'Other'));
    await focusWindow(l);
    await l.waitForCall('refresh_home_promo', 2);
    await l.page.waitForTimeout(100);
    expect(await cardTitle(l)).toBe('Twenty-eight');
    expect(await l.page.evaluate(() => (document.querySelector('.promo-card') as HTMLElement & { kept?: boolean }).kept)).toBe(true);

    await l.answer('refresh_home_promo', promo(31, 'Broken', { schemaVersion: 2 }));
    await focusWindow(l);
    await expect.poll(() => cardTitle(l)).toBe(packaged.pitch.title);

    await l.page.getByRole('navigation', { name: 'Main' }).getByRole('button', { name: 'SETTINGS' }).click();
    await expect.poll(() => l.page.locator('.settings-panel').count()).toBe(1);
    await l.answer('refresh_home_promo', promo(40, 'Forty'));
    await focusWindow(l);
    await l.waitForCall('refresh_home_promo', 4);
    await l.page.waitForTimeout(100);
    expect(await l.page.locator('.promo-card').count()).toBe(0);
    await l.page.getByRole('region', { name: 'Settings' }).getByRole('button', { name: 'Back' }).click();
    await expect.poll(() => cardTitle(l)).toBe('Forty');
    await l.finish();
  });
});

describe('news and playability', () => {
  it('shows the news line, with "Read more" only for an http(s) link', async () => {
    const l = await openDashboard(browser(), {
      fetch_news: { value: [{ id: 'n1', body: 'Patch <b>notes</b>', linkUrl: 'https://moonharbor.example/news/1' }] },
    });
    const line = l.page.getByRole('complementary', { name: 'News' });
    await expect.poll(() => line.innerText()).toMatch(/NEWS\s+Patch <b>notes<\/b>\s+Read more/);
    await line.getByRole('button', { name: 'Read more' }).click();
    expect((await l.callsOf('open_news_link')).map((c) => c.args)).toEqual([{ url: 'https://moonharbor.example/news/1' }]);

    await l.answer('fetch_news', { value: [{ id: 'n2', body: 'Quiet week', linkUrl: 'ftp://moonharbor.example/x' }] });
    await focusWindow(l);
    await expect.poll(() => line.innerText()).toMatch(/Quiet week$/);
    expect(await line.getByRole('button').count()).toBe(0);
    await l.finish();
  });

  it('toggles the readout in place and opens the specs page', async () => {
    const l = await openDashboard(browser(), {
      probe_playability: {
        value: {
          headline: 'plays_great',
          memory: 'recommended',
          graphics: 'recommended',
          video_memory: 'recommended',
          dx12: 'supported',
          gpu_description: 'Radeon RX 7800',
          vram_mb: 16384,
          system_ram_mb: 32768,
        },
      },
    });
    await waitForPhase(l, 'not_installed');
    const pill = l.page.getByRole('button', { name: 'Plays great' });
    await l.page.evaluate(() => ((document.querySelector('.playability-pill') as HTMLElement & { kept?: boolean }).kept = true));
    expect(await pill.getAttribute('aria-expanded')).toBe('false');
    expect(await l.page.locator('.playability-details').isVisible()).toBe(false);
    await pill.click();
    expect(await pill.getAttribute('aria-expanded')).toBe('true');
    expect(await pill.getAttribute('title')).toBe('Hide details');
    expect(await l.page.locator('.playability-details').innerText()).toMatch(/Memory\s+32 GB\s+Recommended/);
    expect(await l.page.evaluate(() => (document.querySelector('.playability-pill') as HTMLElement & { kept?: boolean }).kept)).toBe(true);
    await l.page.getByRole('button', { name: 'minimum and recommended specs' }).click();
    expect((await l.callsOf('open_news_link')).map((c) => c.args)).toEqual([{ url: 'https://moonharbor.example/download' }]);
    await l.screenshot('home-playability');
    await l.finish();
  });
});

describe('goal animation', () => {
  const figures = (l: Launcher) =>
    l.page.evaluate(() => ({
      pct: document.querySelector('.goal-pct-value')?.textContent,
      count: document.querySelector('.goal-count')?.textContent,
      width: (document.querySelector('.goal-fill') as HTMLElement | null)?.style.width,
      opacity: (document.querySelector('.goal') as HTMLElement | null)?.style.opacity,
    }));
  const FINAL = { pct: '68', count: '82', width: '68%', opacity: '' };

  it('counts up on the page clock, pauses off screen and ends in the exact values', async () => {
    const l = await openDashboard(browser(), {}, { clock: true });
    await expect.poll(() => l.page.locator('.goal').count()).toBe(1);
    expect(await figures(l)).toMatchObject({ pct: '0', count: '0', opacity: '0' });
    await l.page.clock.runFor(1000);
    // Settings takes the goal off screen: the animation waits for it.
    await l.page.getByRole('navigation', { name: 'Main' }).getByRole('button', { name: 'SETTINGS' }).click();
    await expect.poll(() => l.page.locator('.settings-panel').count()).toBe(1);
    await l.page.clock.runFor(5000);
    await l.page.getByRole('region', { name: 'Settings' }).getByRole('button', { name: 'Back' }).click();
    await expect.poll(() => l.page.locator('.goal').count()).toBe(1);
    await l.page.clock.runFor(100);
    const resumed = await figures(l);
    expect(Number(resumed.count)).toBeLessThan(82);
    await l.page.clock.runFor(3200);
    expect(await figures(l)).toEqual(FINAL);
    expect(await l.page.locator('.goal-bar').getAttribute('class')).toContain('landed');
    await l.finish();
  });

  it('shows the final values at once under reduced motion', async () => {
    const l = await openLauncher(browser(), { reducedMotion: 'reduce', clock: true });
    await expect.poll(() => l.page.locator('.goal').count()).toBe(1);
    expect(await figures(l)).toEqual(FINAL);
    await l.page.clock.runFor(500);
    expect(await figures(l)).toEqual(FINAL);
    await l.finish();
  });

  it('lays the cards out in one column with the promotion first when narrow', async () => {
    const l = await openDashboard(browser(), {}, { viewport: { width: 1100, height: 900 } });
    await waitForPhase(l, 'not_installed');
    const tops = await l.page.evaluate(() =>
      ['.promo-card', '.product-card'].map((s) => document.querySelector(s)!.getBoundingClientRect().top),
    );
    expect(tops[0]).toBeLessThan(tops[1]!);
    await l.screenshot('home-narrow');
    await l.finish();
  });
});
