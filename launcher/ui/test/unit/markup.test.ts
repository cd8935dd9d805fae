import { describe, expect, it } from 'vitest';
import { html, trusted } from '../../src/ui/html';
import { LUCIDE_ICONS, iconSvg } from '../../src/ui/icons';

describe('html template', () => {
  it('escapes inserted values in content and attributes, and keeps trusted markup', () => {
    const name = `<img src=x onerror="alert(1)"> & co`;
    const out = html`<p title="${name}">${name}${trusted('<b>ok</b>')}${[1, '<', null, false, undefined]}</p>`;
    expect(out.text).toBe(
      '<p title="&lt;img src=x onerror=&quot;alert(1)&quot;&gt; &amp; co">' +
        '&lt;img src=x onerror=&quot;alert(1)&quot;&gt; &amp; co<b>ok</b>1&lt;</p>',
    );
  });

  it('nests child views without escaping them twice', () => {
    const child = html`<li>${'a<b'}</li>`;
    expect(html`<ul>${[child, child]}</ul>`.text).toBe('<ul><li>a&lt;b</li><li>a&lt;b</li></ul>');
  });
});

describe('iconSvg', () => {
  it('draws all 37 icons on a 24-unit grid, hidden from screen readers', () => {
    const names = [...LUCIDE_ICONS, 'discord', 'patreon'] as const;
    expect(new Set(names).size).toBe(37);
    for (const name of names) {
      const svg = iconSvg(name).text;
      expect(svg).toMatch(/^<svg [^>]*width="20" height="20" viewBox="0 0 24 24" aria-hidden="true"/);
      expect(svg).toMatch(/<(path|circle|rect|line|polyline|polygon)\b/);
      if (name === 'discord' || name === 'patreon') expect(svg).toContain('fill="currentColor"');
      else expect(svg).toContain('stroke-width="2" stroke-linecap="round" stroke-linejoin="round"');
    }
    expect(iconSvg('x', 16).text).toContain('width="16" height="16"');
  });
});
