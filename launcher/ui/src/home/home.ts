// Home: the hero, the two product cards (the right one decided by the
// promotion document), the news line and the playability readout. Pure
// functions from the dashboard's state to markup.
import heroArt from 'virtual:hero-art';
import type { NewsItem, PlayabilityVerdict } from '../bridge/types';
import { installPanel, statusRow, type PanelInput } from '../dashboard/panel';
import { BASE_SKU, DEMO_SKU, type ProductEntry } from '../dashboard/model';
import { escapeText, html, trusted, type Markup } from '../ui/html';
import { iconSvg, type IconName } from '../ui/icons';
import { isHttpUrl, type PromoDoc } from './promo';

export type HomeAudience = 'anonymous' | 'member' | 'backer';
export type CardVariant = 'active' | 'switch' | 'locked';

/** Where the specs link of the playability readout leads. */
export const GAME_DOWNLOAD_PAGE = 'https://moonharbor.example/download';

const numbers = new Intl.NumberFormat('en-US');

export function cardVariant(sku: string, products: readonly ProductEntry[], targetSku: string | null): CardVariant {
  if (targetSku !== null ? sku === targetSku : sku === DEMO_SKU) return 'active';
  return products.some((p) => p.sku === sku) ? 'switch' : 'locked';
}

export interface GoalFigures {
  pct: number;
  remaining: number;
  /** The meter's value: the smaller of current and target. */
  value: number;
}

export function goalFigures(current: number, target: number): GoalFigures {
  const remaining = target - current;
  const pct = remaining <= 0 ? 100 : Math.min(99, Math.max(0, Math.round((current / target) * 100)));
  return { pct, remaining, value: Math.min(current, target) };
}

export function goalTail(remaining: number): string {
  return remaining <= 0 ? 'goal reached ♥' : `${numbers.format(remaining)} to go`;
}

export function formatCount(n: number): string {
  return numbers.format(n);
}

/** Escapes the text, then makes each asterisk-free run between double asterisks bold. */
export function boldMarkup(text: string): Markup {
  return trusted(escapeText(text).replace(/\*\*([^*]+)\*\*/g, '<strong>$1</strong>'));
}

export type Tier = 'recommended' | 'minimum' | 'below_min' | 'unknown';

export interface PlayabilityRow {
  label: string;
  value: string;
  /** How the row is judged: a tier, or DirectX support as a mark. */
  mark: { text: string; icon: IconName; tone: 'good' | 'fair' | 'bad' | 'none' };
}

function tierMark(tier: string): PlayabilityRow['mark'] {
  switch (tier) {
    case 'recommended':
      return { text: 'Recommended', icon: 'check', tone: 'good' };
    case 'minimum':
      return { text: 'Minimum', icon: 'check', tone: 'fair' };
    case 'below_min':
      return { text: 'Below min', icon: 'triangle-alert', tone: 'bad' };
    default:
      return { text: 'Unknown', icon: 'minus', tone: 'none' };
  }
}

function dx12Value(dx12: string): string {
  if (dx12 === 'supported' || dx12 === 'Yes') return 'Supported';
  if (dx12 === 'unsupported' || dx12 === 'No') return 'Not supported';
  return 'Not detected';
}

export function playabilityRows(v: PlayabilityVerdict): PlayabilityRow[] {
  const ram = v.system_ram_mb;
  const vram = v.vram_mb;
  const dx12 = dx12Value(v.dx12);
  return [
    {
      label: 'Memory',
      value: typeof ram === 'number' ? `${Math.round(ram / 2048) * 2} GB` : 'Not detected',
      mark: tierMark(v.memory),
    },
    { label: 'Graphics', value: v.gpu_description ?? 'Not detected', mark: tierMark(v.graphics) },
    {
      label: 'Video memory',
      value: typeof vram === 'number' ? (Math.round(vram / 1024) === 0 ? 'Shared' : `${Math.round(vram / 1024)} GB`) : 'Not detected',
      mark: tierMark(v.video_memory),
    },
    {
      label: 'DirectX 12',
      value: dx12,
      mark:
        dx12 === 'Supported'
          ? { text: '', icon: 'check', tone: 'good' }
          : dx12 === 'Not supported'
            ? { text: '', icon: 'triangle-alert', tone: 'bad' }
            : { text: '', icon: 'minus', tone: 'none' },
    },
  ];
}

const HEADLINES: Record<string, { text: string; icon: IconName }> = {
  plays_great: { text: 'Plays great', icon: 'gauge' },
  good_to_play: { text: 'Good to play', icon: 'gauge' },
  may_struggle: { text: 'May struggle', icon: 'gauge' },
  wont_run: { text: "Won't run", icon: 'triangle-alert' },
  couldnt_check: { text: "Couldn't check", icon: 'circle-help' },
};

const PLAYABILITY_TITLE = 'Will it run on this PC?';
const ROW_LABELS = ['Memory', 'Graphics', 'Video memory', 'DirectX 12'];

/** The readout: a skeleton while checking without a verdict, nothing else without one. */
export function playabilityView(verdict: PlayabilityVerdict | null, open: boolean, checking: boolean): Markup | null {
  if (!verdict) {
    if (!checking) return null;
    return html`<div class="playability skeleton" aria-busy="true">
      <p class="playability-title">${PLAYABILITY_TITLE}</p><span class="playability-pill placeholder"></span>
      <dl class="playability-rows">${ROW_LABELS.map((l) => html`<div><dt>${l}</dt><dd><span class="placeholder"></span></dd></div>`)}</dl>
      <p class="playability-foot">Checked against the game's minimum and recommended specs.</p>
    </div>`;
  }
  const headline = HEADLINES[verdict.headline] ?? HEADLINES.couldnt_check!;
  return html`<div class="playability${open ? ' open' : ''}" data-headline="${verdict.headline}">
    <p class="playability-title">${PLAYABILITY_TITLE}</p>
    <button type="button" class="playability-pill" data-action="toggle-playability" aria-expanded="${open ? 'true' : 'false'}" aria-controls="playability-details" title="${open ? 'Hide details' : 'Show details'}">${iconSvg(headline.icon, 16)}${headline.text}</button>
    <div class="playability-details" id="playability-details">
      <dl class="playability-rows">${playabilityRows(verdict).map(
        (r) => html`<div><dt>${r.label}</dt><dd class="selectable">${r.value}</dd><dd class="tier ${r.mark.tone}">${iconSvg(r.mark.icon, 14)}${r.mark.text}</dd></div>`,
      )}</dl>
      <p class="playability-foot">Checked against the game's <button type="button" class="link-button" data-action="open-specs-link">minimum and recommended specs</button>.</p>
    </div>
  </div>`;
}

/** Sets the readout's open mark, expanded state and tooltip in place. */
export function togglePlayabilityInPlace(root: Element, open: boolean): void {
  const box = root.querySelector('.playability');
  const pill = root.querySelector('.playability-pill[data-action]');
  box?.classList.toggle('open', open);
  pill?.setAttribute('aria-expanded', open ? 'true' : 'false');
  pill?.setAttribute('title', open ? 'Hide details' : 'Show details');
}

export interface HomeInput {
  products: ProductEntry[];
  targetSku: string | null;
  busy: boolean;
  panel: Omit<PanelInput, 'playability'>;
  news: NewsItem | null;
  promo: PromoDoc;
  audience: HomeAudience;
  playability: PlayabilityVerdict | null;
  playabilityOpen: boolean;
}

interface CardInfo {
  sku: string;
  kind: 'demo' | 'full';
  title: string;
  icon: IconName;
  desc: string;
}

const DEMO_CARD: CardInfo = {
  sku: DEMO_SKU,
  kind: 'demo',
  title: 'TECH DEMO',
  icon: 'sparkle',
  desc: "A very early, pre-alpha slice of Moonharbor. With support from backers and members, I'm working toward a full release in the coming months, and your progress can carry over.",
};

const FULL_CARD: CardInfo = {
  sku: BASE_SKU,
  kind: 'full',
  title: 'FULL GAME',
  icon: 'sparkles',
  desc: 'The full game, with every chapter, feature, and storyline.',
};

function productCard(card: CardInfo, variant: CardVariant, input: HomeInput): Markup {
  let body: Markup;
  if (variant === 'active') {
    const playability =
      card.kind === 'demo' ? playabilityView(input.playability, input.playabilityOpen, input.panel.phase.kind === 'checking') : null;
    body = installPanel({ ...input.panel, playability });
  } else if (variant === 'switch') {
    body = html`${statusRow('OWNED', iconSvg('check', 16))}
      <button type="button" class="button primary" data-action="switch-build" data-sku="${card.sku}"${input.busy ? html` disabled` : null}>Switch to this build</button>`;
  } else {
    body = html`${statusRow('REQUIRES LOGIN', iconSvg('lock', 16))}
      <button type="button" class="button primary" disabled>Log in to install</button>`;
  }
  return html`<article class="home-card product-card ${variant}" data-card="${card.kind}" data-variant="${variant}" data-sku="${card.sku}">
    <h2 class="card-title">${iconSvg(card.icon, 18)}${card.title}</h2>
    <p class="card-desc">${card.desc}</p>
    ${body}
  </article>`;
}

function promoButton(target: string, label: string, icon: IconName, style = 'primary'): Markup {
  return html`<button type="button" class="button ${style} promo-button" data-action="promo-link" data-target="${target}">${iconSvg(icon, 16)}${label}</button>`;
}

function roadmapStrip(promo: PromoDoc): Markup {
  return html`<div class="roadmap">
    <ol class="roadmap-stops" style="grid-template-columns: repeat(${promo.roadmap.length}, 1fr)">${promo.roadmap.map(
      (s) => html`<li class="roadmap-stop ${s.status}"><span class="stop-label">${s.label}</span><span class="stop-dot"></span><span class="stop-sub">${s.sub}</span></li>`,
    )}</ol>
    <button type="button" class="link-button roadmap-link" data-action="promo-link" data-target="roadmap">${promo.roadmapLink.label}${iconSvg('external-link', 14)}</button>
  </div>`;
}

export function goalView(current: number, target: number): Markup {
  const g = goalFigures(current, target);
  const label = `Backer goal: ${formatCount(current)} of ${formatCount(target)} backers`;
  return html`<div class="goal" role="meter" aria-valuemin="0" aria-valuemax="${target}" aria-valuenow="${g.value}" aria-label="${label}" data-pct="${g.pct}" data-current="${current}">
    <div class="goal-head"><span>Backer goal</span><span class="goal-pct"><span class="goal-pct-value">${g.pct}</span>%</span></div>
    <div class="goal-bar"><div class="goal-fill" style="width: ${g.pct}%"></div></div>
    <p class="goal-caption"><span class="goal-count">${formatCount(current)}</span> of ${formatCount(target)} backers · ${goalTail(g.remaining)}</p>
  </div>`;
}

function pitchCard(promo: PromoDoc): Markup {
  const p = promo.pitch;
  const m = p.milestone;
  return html`<article class="home-card promo-card pitch" data-card="pitch">
    <h2 class="card-title">${iconSvg('heart', 18)}${p.title}</h2>
    <p class="card-desc">${boldMarkup(p.desc)}</p>
    <div class="milestone"><span class="milestone-tag">${m.tag}</span><span class="milestone-name">${m.name}</span>
      <ul class="features">${m.features.map((f, i) =>
        m.featuresDone[i]
          ? html`<li class="done">${iconSvg('check', 14)}${f}</li>`
          : html`<li>${iconSvg('star', 12)}${f}</li>`,
      )}</ul>
    </div>
    ${roadmapStrip(promo)}
    <p class="eta">${boldMarkup(p.eta)}</p>
    <div class="promo-foot">
      ${p.goal ? goalView(p.goal.current, p.goal.target) : null}
      ${promoButton('pitch-cta', p.cta.label, 'patreon')}
      <p class="social">${iconSvg('users', 16)}<span>${boldMarkup(p.social)}</span></p>
    </div>
  </article>`;
}

function backerCard(promo: PromoDoc): Markup {
  const b = promo.backer;
  return html`<article class="home-card promo-card backer" data-card="backer">
    <h2 class="card-title">${iconSvg('heart', 18)}${b.title}</h2>
    <p class="backer-script">${b.script}</p>
    <ul class="perks">${b.perks.map((perk) => html`<li>${iconSvg('check', 14)}<span>${boldMarkup(perk)}</span></li>`)}</ul>
    ${roadmapStrip(promo)}
    <p class="upgrade">${boldMarkup(b.upgrade)}</p>
    <div class="promo-foot">
      ${promoButton('backer-cta', b.cta.label, 'arrow-up')}
      <button type="button" class="link-button manage-link" data-action="promo-link" data-target="backer-manage">${b.manage.label}</button>
    </div>
  </article>`;
}

function newsLine(news: NewsItem | null): Markup | null {
  if (!news) return null;
  return html`<aside class="news-line" aria-label="News">
    <span class="news-tag">${iconSvg('megaphone', 16)}NEWS</span>
    <span class="news-body">${news.body ?? ''}</span>
    ${isHttpUrl(news.linkUrl) ? html`<button type="button" class="link-button" data-action="open-news-link">Read more</button>` : null}
  </aside>`;
}

export function homeView(input: HomeInput): Markup {
  const { promo } = input;
  let left: Markup;
  let right: Markup;
  if (promo.rightCard === 'pitch') {
    left = productCard(DEMO_CARD, 'active', input);
    right = input.audience === 'backer' ? backerCard(promo) : pitchCard(promo);
  } else {
    left = productCard(DEMO_CARD, cardVariant(DEMO_SKU, input.products, input.targetSku), input);
    right = productCard(FULL_CARD, cardVariant(BASE_SKU, input.products, input.targetSku), input);
  }
  return html`<div class="home">
    <section class="hero" style="background-image: url('${heroArt}')">
      <h1 class="hero-heading">Build her, explore the neighborhood, and see where the night goes.</h1>
      <p class="hero-eyebrow"><span class="eyebrow-line"></span>MOONHARBOR</p>
    </section>
    <div class="home-cards${promo.rightCard === 'pitch' ? ' promo-right' : ''}">${left}${right}</div>
    ${newsLine(input.news)}
  </div>`;
}
