// Putting Home on screen: identical markup is not written again, new markup
// waits for the shell's intro, and a change cross-fades when the web view can.
// The goal animation plays once per dashboard on the page's clock.
import { formatCount, goalFigures } from './home';
import type { Markup } from '../ui/html';

const reducedMotion = () => window.matchMedia('(prefers-reduced-motion: reduce)').matches;

/** 0 before `start`, 1 after `start + duration`, an ease-out cubic between. */
export function ease(elapsed: number, start: number, duration: number): number {
  if (elapsed <= start) return 0;
  if (elapsed >= start + duration) return 1;
  const x = (elapsed - start) / duration;
  return 1 - (1 - x) ** 3;
}

const RISE = [
  { selector: '.goal', start: 0 },
  { selector: '.promo-button[data-target="pitch-cta"]', start: 130 },
  { selector: '.social', start: 210 },
] as const;
const RISE_MS = 520;
const COUNT_START = 1000;
const COUNT_MS = 1050;
const LAND_AT = 1800;
const SHINE_AT = 2300;
const END_AT = 3200;

export interface GoalAnimation {
  /** Runs after every apply: starts the animation on the first goal, resumes it on a later one. */
  step(view: Element): void;
}

export function createGoalAnimation(): GoalAnimation {
  let done = false;
  // Time already played, and when the current stretch started on the page's clock.
  let played = 0;
  let runningSince: number | null = null;
  let frame = 0;
  let view: Element | null = null;

  function goal(): HTMLElement | null {
    return view?.querySelector<HTMLElement>('.goal') ?? null;
  }

  function paint(e: number): void {
    const block = goal();
    if (!block || !view) return;
    for (const r of RISE) {
      const el = view.querySelector<HTMLElement>(r.selector);
      if (!el) continue;
      const f = ease(e, r.start, RISE_MS);
      el.style.opacity = String(f);
      el.style.transform = `translateY(${(1 - f) * 12}px)`;
    }
    const pct = Number(block.dataset.pct);
    const current = Number(block.dataset.current);
    const f = ease(e, COUNT_START, COUNT_MS);
    const fill = block.querySelector<HTMLElement>('.goal-fill');
    const pctText = block.querySelector('.goal-pct-value');
    const countText = block.querySelector('.goal-count');
    if (fill) fill.style.width = `${pct * f}%`;
    if (pctText) pctText.textContent = String(Math.round(pct * f));
    if (countText) countText.textContent = formatCount(Math.round(current * f));
    if (e >= LAND_AT) block.querySelector('.goal-bar')?.classList.add('landed');
    if (e >= SHINE_AT) view.querySelector('.promo-button[data-target="pitch-cta"]')?.classList.add('shine');
  }

  /** The exact final values, whatever the frames left behind. */
  function settle(): void {
    const block = goal();
    if (!block || !view) return;
    for (const r of RISE) {
      const el = view.querySelector<HTMLElement>(r.selector);
      el?.style.removeProperty('opacity');
      el?.style.removeProperty('transform');
    }
    const pct = Number(block.dataset.pct);
    const fill = block.querySelector<HTMLElement>('.goal-fill');
    if (fill) fill.style.width = `${pct}%`;
    const pctText = block.querySelector('.goal-pct-value');
    if (pctText) pctText.textContent = String(pct);
    const countText = block.querySelector('.goal-count');
    if (countText) countText.textContent = formatCount(Number(block.dataset.current));
  }

  function tick(now: number): void {
    frame = 0;
    if (runningSince === null) return;
    if (!goal()?.isConnected) {
      // Off screen: keep what was played and wait for the next render with a goal.
      played += now - runningSince;
      runningSince = null;
      return;
    }
    const e = played + (now - runningSince);
    if (e >= END_AT) {
      done = true;
      runningSince = null;
      settle();
      return;
    }
    paint(e);
    frame = requestAnimationFrame(tick);
  }

  return {
    step(next: Element) {
      view = next;
      if (done || !goal()) return;
      if (reducedMotion()) {
        done = true;
        return;
      }
      const now = performance.now();
      if (runningSince === null) runningSince = now;
      paint(played + (now - runningSince));
      if (!frame) frame = requestAnimationFrame(tick);
    },
  };
}

export interface HomeScreenOptions {
  /** The phase kind of the render, for the view-transition rule. */
  phaseKind(): string;
}

export interface HomeScreen {
  show(into: Element, markup: Markup): void;
  /** Forgets the kept markup, so the next show writes afresh. */
  forget(): void;
}

function introRunning(): boolean {
  return document.querySelector('.window-body.intro') !== null;
}

export function createHomeScreen(options: HomeScreenOptions): HomeScreen {
  const animation = createGoalAnimation();
  let kept: string | null = null;
  let waiting: { into: Element; markup: Markup } | null = null;

  function apply(into: Element, markup: Markup): void {
    into.innerHTML = markup.text;
    try {
      animation.step(into);
    } catch (error) {
      console.error('goal animation failed', error);
    }
  }

  function replace(into: Element, markup: Markup): void {
    const start = (document as Document & { startViewTransition?: (update: () => void) => ViewTransitionLike })
      .startViewTransition;
    const transition =
      typeof start === 'function' &&
      !navigator.webdriver &&
      into.isConnected &&
      !reducedMotion() &&
      options.phaseKind() !== 'installing';
    if (!transition) {
      apply(into, markup);
      return;
    }
    const t = start.call(document, () => apply(into, markup));
    t.ready.catch(() => {});
    t.finished.catch(() => {});
    t.updateCallbackDone.catch(() => {});
  }

  function waitForIntro(): void {
    requestAnimationFrame(() => {
      if (!waiting) return;
      if (introRunning()) {
        waitForIntro();
        return;
      }
      const { into, markup } = waiting;
      waiting = null;
      replace(into, markup);
    });
  }

  return {
    show(into, markup) {
      if (markup.text === kept) return;
      kept = markup.text;
      if (introRunning()) {
        const already = waiting !== null;
        waiting = { into, markup };
        if (!already) waitForIntro();
        return;
      }
      waiting = null;
      replace(into, markup);
    },
    forget() {
      kept = null;
      waiting = null;
    },
  };
}

interface ViewTransitionLike {
  ready: Promise<unknown>;
  finished: Promise<unknown>;
  updateCallbackDone: Promise<unknown>;
}
