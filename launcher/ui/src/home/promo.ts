// The promotion document behind the right card and the roadmap: a strict
// validator that keeps only the known keys, and the built-in default, which is
// the same file the native side embeds.
import packaged from '../data/home-promo.json';

export type RoadmapStatus = 'done' | 'next' | 'planned';

export interface PromoLink {
  label: string;
  url: string;
}

export interface PromoDoc {
  schemaVersion: 1;
  revision: number;
  rightCard: 'pitch' | 'full-game';
  roadmap: { label: string; sub: string; status: RoadmapStatus }[];
  roadmapLink: PromoLink;
  pitch: {
    title: string;
    desc: string;
    eta: string;
    social: string;
    milestone: { tag: string; name: string; features: string[]; featuresDone: boolean[] };
    goal: { current: number; target: number } | null;
    cta: PromoLink;
  };
  backer: {
    title: string;
    script: string;
    upgrade: string;
    perks: string[];
    cta: PromoLink;
    manage: PromoLink;
  };
}

export const PROMO_TARGETS = ['roadmap', 'pitch-cta', 'backer-cta', 'backer-manage'] as const;
export type PromoTargetName = (typeof PROMO_TARGETS)[number];

class Invalid extends Error {}

function fail(): never {
  throw new Invalid();
}

type Obj = Record<string, unknown>;

function obj(value: unknown): Obj {
  if (typeof value !== 'object' || value === null || Array.isArray(value)) fail();
  return value as Obj;
}

function text(value: unknown, nonEmpty = true): string {
  if (typeof value !== 'string' || (nonEmpty && value === '')) fail();
  return value;
}

/** A whole number from 0 to 2^53 − 1; negative zero is refused. */
function count(value: unknown): number {
  if (typeof value !== 'number' || !Number.isSafeInteger(value) || value < 0 || Object.is(value, -0)) fail();
  return value;
}

function list(value: unknown, min: number, max: number): unknown[] {
  if (!Array.isArray(value) || value.length < min || value.length > max) fail();
  return value;
}

export function isHttpUrl(value: unknown): value is string {
  if (typeof value !== 'string') return false;
  let url: URL;
  try {
    url = new URL(value);
  } catch {
    return false;
  }
  return url.protocol === 'http:' || url.protocol === 'https:';
}

function link(value: unknown): PromoLink {
  const o = obj(value);
  if (!isHttpUrl(o.url)) fail();
  return { label: text(o.label), url: o.url };
}

function oneOf<T extends string>(value: unknown, options: readonly T[]): T {
  if (!options.includes(value as T)) fail();
  return value as T;
}

function parse(value: unknown): PromoDoc {
  const doc = obj(value);
  if (doc.schemaVersion !== 1) fail();
  const pitch = obj(doc.pitch);
  const milestone = obj(pitch.milestone);
  const features = list(milestone.features, 1, 6).map((f) => text(f));
  let featuresDone = features.map(() => false);
  if (milestone.featuresDone !== undefined) {
    featuresDone = list(milestone.featuresDone, features.length, features.length).map((d) => {
      if (typeof d !== 'boolean') fail();
      return d;
    });
  }
  let goal: PromoDoc['pitch']['goal'] = null;
  if (pitch.goal !== undefined) {
    const g = obj(pitch.goal);
    goal = { current: count(g.current), target: count(g.target) };
    if (goal.target < 1) fail();
  }
  const backer = obj(doc.backer);
  return {
    schemaVersion: 1,
    revision: count(doc.revision),
    rightCard: oneOf(doc.rightCard, ['pitch', 'full-game'] as const),
    roadmap: list(doc.roadmap, 1, 6).map((stop) => {
      const s = obj(stop);
      return { label: text(s.label), sub: text(s.sub, false), status: oneOf(s.status, ['done', 'next', 'planned'] as const) };
    }),
    roadmapLink: link(doc.roadmapLink),
    pitch: {
      title: text(pitch.title),
      desc: text(pitch.desc),
      eta: text(pitch.eta),
      social: text(pitch.social),
      milestone: { tag: text(milestone.tag), name: text(milestone.name), features, featuresDone },
      goal,
      cta: link(pitch.cta),
    },
    backer: {
      title: text(backer.title),
      script: text(backer.script),
      upgrade: text(backer.upgrade),
      perks: list(backer.perks, 1, 4).map((p) => text(p)),
      cta: link(backer.cta),
      manage: link(backer.manage),
    },
  };
}

/** The document with only its known keys, or null when any rule fails. */
export function validatePromo(value: unknown): PromoDoc | null {
  try {
    return parse(value);
  } catch (error) {
    if (error instanceof Invalid) return null;
    throw error;
  }
}

/** A document as the native side answers it: one JSON text. */
export function promoFromText(answer: unknown): PromoDoc | null {
  if (typeof answer !== 'string') return null;
  try {
    return validatePromo(JSON.parse(answer));
  } catch {
    return null;
  }
}

function packagedDefault(): PromoDoc {
  const doc = validatePromo(packaged);
  if (!doc) throw new Error('packaged home-promo.json failed validation');
  return doc;
}

export const DEFAULT_PROMO: PromoDoc = packagedDefault();
