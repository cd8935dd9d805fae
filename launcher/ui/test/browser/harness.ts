// Runs the built page in Debian's Chromium with the stub bridge. The page is
// served by route interception from build/<preset>/ui/dist with the header the
// native asset server sends: the built-in policy plus the script's hash.
import { createHash } from 'node:crypto';
import { existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { extname, join, resolve } from 'node:path';
import { build } from 'vite';
import { chromium, type Browser, type BrowserContext, type Page } from 'playwright-core';
import { expect } from 'vitest';
import { loadCommandTable } from '../support/command-table';

export const APP_ORIGIN = 'http://corvantis.localhost';
const here = new URL('.', import.meta.url).pathname;

export const BASE_POLICY =
  "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data: https:; font-src 'self' data:; connect-src 'self' ipc: http://ipc.localhost";

export type Answer = { value: unknown } | { error: unknown } | { hold: true };

export const USER = { id: 'u-1', email: 'ada@example.com', displayName: 'Ada' };

/** What the stub answers when a test says nothing else. */
export const DEFAULT_ANSWERS: Record<string, Answer> = {
  'plugin:app|version': { value: '0.16.6' },
  check_launcher_floor: { value: { kind: 'ok' } },
  try_resume_session: { value: null },
  get_build_identity: {
    value: { version: '0.16.6', channel: 'stable', isDev: false, backendHost: 'api.moonharbor.example' },
  },
  begin_browser_login: { value: USER },
  logout: { value: null },
  log_frontend_error: { value: null },
  // A machine with nothing installed and a public demo on "stable".
  check_launcher_update: { value: null },
  get_install_state: { value: null },
  list_entitlements: { value: [] },
  channel_current: { value: { version: '1.0.0', isPublic: true, requiresLogin: false } },
  check_for_updates: { value: { kind: 'clean_install', target_version: '1.0.0' } },
  get_install_progress: { value: null },
  get_pending_install: { value: null },
  safe_mode_offer_pending: { value: false },
  has_install_artifacts: { value: false },
  download_size_bytes: { value: 157286400 },
  update_download_size_bytes: { value: 52428800 },
  installed_size_bytes: { value: 314572800 },
};

export interface Call {
  name: string;
  args: Record<string, unknown>;
}

function distDir(): string {
  const dir = process.env.CORVANTIS_UI_DIST;
  if (!dir) throw new Error('CORVANTIS_UI_DIST is not set (ctest sets it to build/<preset>/ui/dist)');
  if (!existsSync(join(dir, 'index.html'))) throw new Error(`no built page in ${dir}`);
  return dir;
}

const MEDIA_TYPES: Record<string, string> = {
  '.html': 'text/html',
  '.js': 'text/javascript',
  '.css': 'text/css',
  '.png': 'image/png',
  '.woff2': 'font/woff2',
};

/** The policy header of the entry page: the script hash joins script-src after 'self'. */
export function pagePolicy(dist: string): string {
  const indexHtml = readFileSync(join(dist, 'index.html'), 'utf8');
  const script = /<script type="module" crossorigin src="([^"]+)"><\/script>/.exec(indexHtml)?.[1];
  if (!script) throw new Error('the entry page names no module script');
  const digest = createHash('sha256').update(readFileSync(join(dist, script))).digest('base64');
  return BASE_POLICY.replace("script-src 'self'", `script-src 'self' 'sha256-${digest}'`);
}

export async function launchBrowser(): Promise<Browser> {
  return chromium.launch({
    executablePath: process.env.CORVANTIS_CHROMIUM ?? '/usr/bin/chromium',
    headless: true,
    args: [
      '--no-sandbox',
      '--disable-gpu',
      '--disable-quic',
      '--no-first-run',
      '--disable-background-networking',
      '--disable-component-update',
      '--disable-sync',
    ],
  });
}

let scriptedDist: string | undefined;

/**
 * The page built once more with the dashboard module replaced by a scripted
 * one (test/browser/pages/scripted-dashboard.ts), for the shell's side of the
 * dashboard contract. Built offline into a temporary folder, once per process.
 */
export async function scriptedPage(): Promise<string> {
  if (scriptedDist) return scriptedDist;
  const uiRoot = resolve(here, '../..');
  const outDir = mkdtempSync(join(tmpdir(), 'corvantis-ui-scripted-'));
  await build({
    root: uiRoot,
    configFile: join(uiRoot, 'vite.config.ts'),
    logLevel: 'warn',
    build: { outDir, emptyOutDir: true },
    resolve: {
      alias: [{ find: /^.*\/dashboard\/dashboard$/, replacement: join(here, 'pages/scripted-dashboard.ts') }],
    },
  });
  scriptedDist = outDir;
  return outDir;
}

export function removeScriptedPage(): void {
  if (scriptedDist) rmSync(scriptedDist, { recursive: true, force: true });
  scriptedDist = undefined;
}

export interface OpenOptions {
  /** A built page other than CORVANTIS_UI_DIST. */
  dist?: string;
  answers?: Record<string, Answer>;
  maximized?: boolean;
  viewport?: { width: number; height: number };
  reducedMotion?: 'reduce' | 'no-preference';
  /** Install Playwright's fake clock, paused, before the page loads: timers run only through page.clock. */
  clock?: boolean;
  /** Milliseconds to hold the answer to an asset, by path ("/fonts/great-vibes.woff2"). */
  delays?: Record<string, number>;
  /** A script of the test's own, run before the page's scripts. */
  initScript?: string;
}

export class Launcher {
  readonly pageErrors: string[] = [];
  readonly foreignRequests: string[] = [];

  constructor(
    readonly context: BrowserContext,
    readonly page: Page,
  ) {}

  calls(): Promise<Call[]> {
    return this.page.evaluate(() => (window as unknown as { __stub: { calls: Call[] } }).__stub.calls);
  }

  async callNames(): Promise<string[]> {
    return (await this.calls()).map((c) => c.name);
  }

  async callsOf(name: string): Promise<Call[]> {
    return (await this.calls()).filter((c) => c.name === name);
  }

  /** Waits until the page has called `name` at least `count` times. */
  async waitForCall(name: string, count = 1): Promise<Call[]> {
    await expect.poll(async () => (await this.callsOf(name)).length).toBeGreaterThanOrEqual(count);
    return this.callsOf(name);
  }

  answer(name: string, answer: Answer): Promise<void> {
    return this.page.evaluate(
      ([n, a]) => {
        (window as unknown as { __stub: { answers: Record<string, unknown> } }).__stub.answers[n] = a;
      },
      [name, answer] as const,
    );
  }

  /** Settles the oldest held call of `name`. */
  async release(name: string, outcome: { value: unknown } | { error: unknown } = { value: null }): Promise<void> {
    await this.waitForHeld(name);
    await this.page.evaluate(
      ([n, o]) => (window as unknown as { __stub: { release(n: string, o: unknown): void } }).__stub.release(n, o),
      [name, outcome] as const,
    );
  }

  async waitForHeld(name: string): Promise<void> {
    await expect
      .poll(() =>
        this.page.evaluate(
          (n) => (window as unknown as { __stub: { held: { name: string }[] } }).__stub.held.some((h) => h.name === n),
          name,
        ),
      )
      .toBe(true);
  }

  emit(event: string, payload: unknown): Promise<void> {
    return this.page.evaluate(
      ([e, p]) => (window as unknown as { __stub: { emit(e: string, p: unknown): void } }).__stub.emit(e, p),
      [event, payload] as const,
    );
  }

  setMaximized(maximized: boolean): Promise<void> {
    return this.page.evaluate((m) => {
      (window as unknown as { __stub: { maximized: boolean } }).__stub.maximized = m;
    }, maximized);
  }

  async screenshot(name: string): Promise<void> {
    const dir = process.env.CORVANTIS_UI_ARTIFACTS;
    if (!dir) return;
    mkdirSync(dir, { recursive: true });
    await this.page.screenshot({ path: join(dir, `${name}.png`) });
  }

  /**
   * Fails on anything the page did wrong along the way: a call the dispatch or
   * the permission table would refuse, a policy violation, a page error, a
   * request leaving the app's origin.
   */
  async finish(options: { pageErrors?: number } = {}): Promise<void> {
    const { problems, violations } = await this.page.evaluate(() => {
      const s = (window as unknown as { __stub: { problems: string[]; violations: string[] } }).__stub;
      return { problems: s.problems, violations: s.violations };
    });
    await this.context.close();
    expect(problems).toEqual([]);
    expect(violations).toEqual([]);
    expect(this.foreignRequests).toEqual([]);
    expect(this.pageErrors).toHaveLength(options.pageErrors ?? 0);
  }
}

export async function openLauncher(browser: Browser, options: OpenOptions = {}): Promise<Launcher> {
  const dist = options.dist ?? distDir();
  const policy = pagePolicy(dist);
  const context = await browser.newContext({
    viewport: options.viewport ?? { width: 1328, height: 949 },
    reducedMotion: options.reducedMotion ?? 'no-preference',
  });
  const page = await context.newPage();
  const launcher = new Launcher(context, page);
  page.on('pageerror', (error) => launcher.pageErrors.push(String(error)));

  await context.route('**/*', async (route) => {
    const url = new URL(route.request().url());
    if (url.origin !== APP_ORIGIN) {
      launcher.foreignRequests.push(url.href);
      return route.abort();
    }
    // Every path without a file of its own answers the entry page.
    let file = resolve(dist, `.${decodeURIComponent(url.pathname)}`);
    if (!file.startsWith(dist) || !existsSync(file) || url.pathname === '/') file = join(dist, 'index.html');
    const delay = options.delays?.[url.pathname];
    if (delay) await new Promise((r) => setTimeout(r, delay));
    const type = MEDIA_TYPES[extname(file)] ?? 'application/octet-stream';
    const headers: Record<string, string> = { 'content-type': type };
    if (type === 'text/html') headers['content-security-policy'] = policy;
    return route.fulfill({ status: 200, headers, body: readFileSync(file) });
  });

  const table = loadCommandTable();
  const answers = { ...DEFAULT_ANSWERS, ...options.answers };
  await context.addInitScript({
    content:
      `window.__STUB_CONFIG__ = ${JSON.stringify({ table, answers })};\n` +
      readFileSync(join(here, '../support/check-call.js'), 'utf8') +
      '\n' +
      readFileSync(join(here, 'stub-bridge.js'), 'utf8') +
      (options.maximized ? '\nwindow.__stub.maximized = true;' : ''),
  });
  if (options.initScript) await context.addInitScript({ content: options.initScript });
  if (options.clock) {
    await page.clock.install({ time: Date.UTC(2026, 0, 1) });
    // A minute ahead, so a slow start between the two calls never leaves the pause in the past.
    await page.clock.pauseAt(Date.UTC(2026, 0, 1, 0, 1, 0));
  }
  await page.goto(`${APP_ORIGIN}/`);
  return launcher;
}
