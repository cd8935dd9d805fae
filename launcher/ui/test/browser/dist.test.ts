// The built folder's shape, as the native asset table takes it.
import { readdirSync, readFileSync } from 'node:fs';
import { join } from 'node:path';
import { describe, expect, it } from 'vitest';

const dist = process.env.CORVANTIS_UI_DIST ?? '';

describe('built page', () => {
  it('has one module script, one stylesheet, five fonts, the two pictures, and no inline script', () => {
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

    // Width, height, bit depth and colour type (6 RGBA, 2 RGB) of each picture.
    const header = (prefix: string) => {
      const png = readFileSync(join(dist, 'assets', assets.find((f) => f.startsWith(prefix))!));
      expect(png.subarray(12, 16).toString('latin1')).toBe('IHDR');
      return [png.readUInt32BE(16), png.readUInt32BE(20), png[24], png[25]];
    };
    expect(header('app-icon-')).toEqual([512, 512, 8, 6]);
    expect(header('moonharbor-bg1-')).toEqual([2017, 780, 8, 2]);
  });
});
