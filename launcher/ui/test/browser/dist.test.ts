// The built folder's shape, as the native asset table takes it.
import { readdirSync, readFileSync } from 'node:fs';
import { join } from 'node:path';
import { describe, expect, it } from 'vitest';

const dist = process.env.CORVANTIS_UI_DIST ?? '';

describe('built page', () => {
  it('has one module script, one stylesheet, five fonts and the app icon, and no inline script', () => {
    const page = readFileSync(join(dist, 'index.html'), 'utf8');
    const assets = readdirSync(join(dist, 'assets')).sort();
    expect(assets.filter((f) => f.endsWith('.js'))).toHaveLength(1);
    expect(assets.filter((f) => f.endsWith('.css'))).toHaveLength(1);
    expect(assets.filter((f) => f.endsWith('.woff2')).map((f) => f.replace(/-[\w-]{8}\.woff2$/, ''))).toEqual([
      'allura',
      'cormorant-garamond',
      'cormorant-garamond-italic',
      'great-vibes',
      'inter',
    ]);
    const scripts = [...page.matchAll(/<script\b[^>]*>([\s\S]*?)<\/script>/g)];
    expect(scripts).toHaveLength(1);
    expect(scripts[0]![0]).toMatch(/^<script type="module" crossorigin src="\/assets\/index-[^"]+\.js">/);
    expect(scripts[0]![1]).toBe('');
    expect(page.match(/<link rel="stylesheet"[^>]*href="\/assets\/index-[^"]+\.css"/g)).toHaveLength(1);
    expect(page).toContain('<html lang="en">');
    expect(page).toContain('<title>Moonharbor Game</title>');

    const css = readFileSync(join(dist, 'assets', assets.find((f) => f.endsWith('.css'))!), 'utf8');
    const faces = css.match(/@font-face\{[^}]*\}/g) ?? [];
    expect(faces).toHaveLength(5);
    for (const face of faces) {
      expect(face).toContain('font-display:swap');
      expect(face).toMatch(/url\(\/assets\/[\w-]+\.woff2\)/);
    }

    const icon = readFileSync(join(dist, 'assets', assets.find((f) => f.startsWith('app-icon-'))!));
    expect(icon.subarray(12, 16).toString('latin1')).toBe('IHDR');
    expect([icon.readUInt32BE(16), icon.readUInt32BE(20), icon[24], icon[25]]).toEqual([512, 512, 8, 6]);
  });
});
