import { readFileSync } from 'node:fs';
import { describe, expect, it } from 'vitest';
import type { PlayabilityVerdict } from '../../src/bridge/types';
import type { ProductEntry } from '../../src/dashboard/model';
import {
  boldMarkup,
  cardVariant,
  goalView,
  homeView,
  playabilityRows,
  playabilityView,
  type HomeInput,
} from '../../src/home/home';
import { DEFAULT_PROMO, promoFromText, validatePromo } from '../../src/home/promo';
import { panelInput, visible } from '../support/views';

const packaged = JSON.parse(readFileSync(new URL('../../src/data/home-promo.json', import.meta.url), 'utf8'));

/** The packaged document with one change made by `edit`. */
function edited(edit: (doc: any) => void): unknown {
  const doc = structuredClone(packaged);
  edit(doc);
  return doc;
}

describe('promotion document', () => {
  it('takes the shared built-in document as the default', () => {
    expect(validatePromo(packaged)).toEqual(DEFAULT_PROMO);
    expect(DEFAULT_PROMO.revision).toBe(27);
  });

  it.each<[string, (doc: any) => void]>([
    ['schemaVersion 2', (d) => (d.schemaVersion = 2)],
    ['a fractional revision', (d) => (d.revision = 3.5)],
    ['a negative revision', (d) => (d.revision = -1)],
    ['revision 2^53', (d) => (d.revision = 2 ** 53)],
    ['a revision given as text', (d) => (d.revision = '28')],
    ['seven roadmap stops', (d) => (d.roadmap = Array.from({ length: 7 }, () => d.roadmap[0]))],
    ['no roadmap stop', (d) => (d.roadmap = [])],
    ['an unknown stop status', (d) => (d.roadmap[0].status = 'later')],
    ['featuresDone one short', (d) => d.pitch.milestone.featuresDone.pop()],
    ['a goal target of 0', (d) => (d.pitch.goal = { current: 0, target: 0 })],
    ['a goal of negative zero', (d) => (d.pitch.goal.current = -0)],
    ['a mailto link', (d) => (d.roadmapLink.url = 'mailto:crew@moonharbor.example')],
    ['a relative link', (d) => (d.backer.manage.url = '/account')],
    ['an unknown right card', (d) => (d.rightCard = 'none')],
    ['five perks', (d) => (d.backer.perks = ['a', 'b', 'c', 'd', 'e'])],
    ['an empty title', (d) => (d.pitch.title = '')],
    ['no backer card', (d) => delete d.backer],
    ['no roadmap link', (d) => delete d.roadmapLink],
  ])('rejects %s whole', (_name, edit) => {
    expect(validatePromo(edited(edit))).toBeNull();
  });

  it('keeps only known keys, and reads absent optional parts as the rules say', () => {
    const doc = validatePromo(
      edited((d) => {
        d.extra = 'dropped';
        d.pitch.cta.tracking = 'dropped';
        delete d.pitch.goal;
        delete d.pitch.milestone.featuresDone;
        d.roadmap[0].sub = '';
      }),
    );
    expect(doc).not.toBeNull();
    expect(doc).not.toHaveProperty('extra');
    expect(doc!.pitch.cta).toEqual({ label: packaged.pitch.cta.label, url: packaged.pitch.cta.url });
    expect(doc!.pitch.goal).toBeNull();
    expect(doc!.pitch.milestone.featuresDone).toEqual([false, false, false, false]);
  });

  it('reads the native answer as JSON text; anything else is no document', () => {
    expect(promoFromText(JSON.stringify(packaged))?.revision).toBe(27);
    expect(promoFromText('{')).toBeNull();
    expect(promoFromText(packaged)).toBeNull();
    // JSON's -0 survives parsing and is refused.
    expect(promoFromText(JSON.stringify(packaged).replace('"revision":27', '"revision":-0'))).toBeNull();
  });
});

describe('goal', () => {
  it.each([
    [119, 120, '99', '119 of 120', '1 to go', '119'],
    [120, 120, '100', '120 of 120', 'goal reached ♥', '120'],
    [130, 120, '100', '130 of 120', 'goal reached ♥', '120'],
    [1234, 2000, '62', '1,234 of 2,000', '766 to go', '1234'],
    [0, 5, '0', '0 of 5', '5 to go', '0'],
  ])('%i of %i', (current, target, pct, counts, tail, meterValue) => {
    const markup = goalView(current, target).text;
    expect(visible(markup)).toBe(`Backer goal ${pct} % ${counts} backers · ${tail}`);
    expect(markup).toContain(`style="width: ${pct}%"`);
    expect(markup).toContain(
      `role="meter" aria-valuemin="0" aria-valuemax="${target}" aria-valuenow="${meterValue}" aria-label="Backer goal: ${counts} backers"`,
    );
  });
});

describe('bold markup', () => {
  it.each([
    ['Back **the harbor** now', 'Back <strong>the harbor</strong> now'],
    ['**a<b>** & **c**', '<strong>a&lt;b&gt;</strong> &amp; <strong>c</strong>'],
    ['one **unpaired', 'one **unpaired'],
    ['**a*b** stays', '**a*b** stays'],
    ['<script>**x**</script>', '&lt;script&gt;<strong>x</strong>&lt;/script&gt;'],
  ])('%s', (input, output) => {
    expect(boldMarkup(input).text).toBe(output);
  });
});

const verdict = (over: Partial<PlayabilityVerdict>): PlayabilityVerdict => ({
  headline: 'good_to_play',
  memory: 'minimum',
  graphics: 'recommended',
  video_memory: 'below_min',
  dx12: 'supported',
  gpu_description: 'Radeon <RX>',
  vram_mb: 8192,
  system_ram_mb: 16300,
  ...over,
});

describe('playability', () => {
  it.each([
    [{ system_ram_mb: 16300, vram_mb: 8192 }, '16 GB', '8 GB'],
    [{ system_ram_mb: 15000, vram_mb: 500 }, '14 GB', 'Shared'],
    [{ system_ram_mb: null, vram_mb: null, gpu_description: null }, 'Not detected', 'Not detected'],
  ] as [Partial<PlayabilityVerdict>, string, string][])('rows of %o', (over, memory, video) => {
    const rows = playabilityRows(verdict(over));
    expect(rows.map((r) => r.label)).toEqual(['Memory', 'Graphics', 'Video memory', 'DirectX 12']);
    expect(rows[0]!.value).toBe(memory);
    expect(rows[2]!.value).toBe(video);
  });

  it('names tiers and DirectX support, and escapes the adapter', () => {
    const rows = playabilityRows(verdict({}));
    expect(rows.map((r) => [r.value, r.mark.text])).toEqual([
      ['16 GB', 'Minimum'],
      ['Radeon <RX>', 'Recommended'],
      ['8 GB', 'Below min'],
      ['Supported', ''],
    ]);
    expect(playabilityRows(verdict({ dx12: 'unknown', graphics: 'unknown' })).map((r) => r.value)[3]).toBe('Not detected');
    const markup = playabilityView(verdict({}), false, false)!.text;
    expect(markup).toContain('Radeon &lt;RX&gt;');
    expect(markup).toContain('aria-expanded="false"');
    expect(markup).toContain('title="Show details"');
  });

  it('shows a skeleton only while checking without a verdict', () => {
    expect(visible(playabilityView(null, false, true)!.text)).toBe(
      "Will it run on this PC? Memory Graphics Video memory DirectX 12 Checked against the game's minimum and recommended specs.",
    );
    expect(playabilityView(null, false, false)).toBeNull();
    expect(visible(playabilityView(verdict({ headline: 'wont_run' }), true, true)!.text)).toMatch(/^Will it run on this PC\? Won't run/);
  });
});

const DEMO: ProductEntry = { sku: 'moonharbor.demo', displayName: 'Demo' };
const BASE: ProductEntry = { sku: 'moonharbor.base', displayName: 'Full' };

describe('cards', () => {
  it.each([
    ['moonharbor.demo', [DEMO], null, 'active'],
    ['moonharbor.base', [DEMO], null, 'locked'],
    ['moonharbor.base', [DEMO, BASE], null, 'switch'],
    ['moonharbor.base', [DEMO, BASE], 'moonharbor.base', 'active'],
    ['moonharbor.demo', [DEMO, BASE], 'moonharbor.base', 'switch'],
    ['moonharbor.demo', [BASE], 'moonharbor.base', 'locked'],
  ] as const)('%s among %o with target %s is %s', (sku, products, target, variant) => {
    expect(cardVariant(sku, products, target)).toBe(variant);
  });

  function home(over: Partial<HomeInput>): string {
    const input: HomeInput = {
      products: [DEMO],
      targetSku: 'moonharbor.demo',
      busy: false,
      panel: panelInput({ phase: { kind: 'checking' } }),
      news: null,
      promo: DEFAULT_PROMO,
      audience: 'member',
      playability: null,
      playabilityOpen: false,
      ...over,
    };
    return homeView(input).text;
  }
  const cards = (markup: string) => [...markup.matchAll(/data-card="([^"]+)"(?: data-variant="([^"]+)")?/g)].map((m) => m.slice(1).filter(Boolean).join(':'));

  it('picks the right card by the document and the audience', () => {
    expect(cards(home({ audience: 'member' }))).toEqual(['demo:active', 'pitch']);
    expect(cards(home({ audience: 'anonymous' }))).toEqual(['demo:active', 'pitch']);
    expect(cards(home({ audience: 'backer' }))).toEqual(['demo:active', 'backer']);
    // "pitch" keeps the demo active whatever the target.
    expect(cards(home({ targetSku: 'moonharbor.base', products: [BASE] }))).toEqual(['demo:active', 'pitch']);
    const fullGame = { ...DEFAULT_PROMO, rightCard: 'full-game' as const };
    expect(cards(home({ promo: fullGame, products: [DEMO, BASE] }))).toEqual(['demo:active', 'full:switch']);
    expect(cards(home({ promo: fullGame, products: [DEMO] }))).toEqual(['demo:active', 'full:locked']);
  });

  it('shows the switch and locked forms, and the readout only in the demo card', () => {
    const fullGame = { ...DEFAULT_PROMO, rightCard: 'full-game' as const };
    const busy = home({ promo: fullGame, products: [DEMO, BASE], busy: true });
    expect(busy).toMatch(/data-action="switch-build" data-sku="moonharbor.base" disabled>Switch to this build/);
    expect(visible(home({ promo: fullGame }))).toContain('FULL GAME The full game, with every chapter, feature, and storyline. Status REQUIRES LOGIN Log in to install');
    const demoTargeted = home({ promo: fullGame, products: [DEMO, BASE], targetSku: 'moonharbor.base' });
    expect(demoTargeted).not.toContain('Will it run on this PC?');
    expect(home({})).toContain('Will it run on this PC?');
  });

  it('puts no document URL into the markup, only the four targets', () => {
    const markup = home({ audience: 'member' }) + home({ audience: 'backer' });
    expect(markup).not.toMatch(/example\/(roadmap|join|tiers|account)/);
    expect(new Set([...markup.matchAll(/data-target="([^"]+)"/g)].map((m) => m[1]))).toEqual(
      new Set(['roadmap', 'pitch-cta', 'backer-cta', 'backer-manage']),
    );
  });

  it('offers "Read more" only for an absolute http(s) link', () => {
    const readMore = (linkUrl: string | null) => home({ news: { body: 'New <build>', linkUrl } }).includes('Read more');
    expect(readMore('https://moonharbor.example/news/1')).toBe(true);
    expect(readMore('http://moonharbor.example/news/1')).toBe(true);
    expect(readMore('')).toBe(false);
    expect(readMore('/news/1')).toBe(false);
    expect(readMore('javascript:alert(1)')).toBe(false);
    expect(home({ news: { body: 'New <build>', linkUrl: null } })).toContain('New &lt;build&gt;');
  });
});
