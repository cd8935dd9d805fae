// The contrast of every visible button's text against what is painted under it,
// judged by WCAG AA (4.5:1, 3:1 for large text). One function expression, run
// inside the page both by the browser suite (Playwright's evaluate) and by the
// window tests (WebKitWebDriver's execute-script): `(<this file>)()`.
//
// Everything comes from computed styles: the text's colour is laid over the
// backgrounds of the text's element and its ancestors, from the nearest one that
// paints opaquely down, semi-transparent layers and opacity composited on the
// way. A gradient counts with each of its colour stops, and the worst one is
// kept. A button still drawn with the engine's own appearance cannot be judged
// from styles (the engine paints under it what it likes), so it fails as such.
// Disabled buttons are left out, as WCAG leaves out inactive controls.
//
// Answers {checked, failures: [{button, text, ratio, required, fg, bg, why}]}.
function buttonContrast() {
  const COLOUR = /rgba?\(([^)]*)\)/g;
  const parse = (text) => {
    const parts = text.split(/[\s,/]+/).filter(Boolean).map(Number);
    return { r: parts[0], g: parts[1], b: parts[2], a: parts.length > 3 ? parts[3] : 1 };
  };
  const coloursIn = (text) => [...String(text).matchAll(COLOUR)].map((m) => parse(m[1]));
  const over = (top, bottom) => {
    const a = top.a + bottom.a * (1 - top.a);
    if (a === 0) return { r: 0, g: 0, b: 0, a: 0 };
    const mix = (t, b) => (t * top.a + b * bottom.a * (1 - top.a)) / a;
    return { r: mix(top.r, bottom.r), g: mix(top.g, bottom.g), b: mix(top.b, bottom.b), a };
  };
  const faded = (c, opacity) => ({ r: c.r, g: c.g, b: c.b, a: c.a * opacity });
  const channel = (v) => {
    const s = v / 255;
    return s <= 0.04045 ? s / 12.92 : Math.pow((s + 0.055) / 1.055, 2.4);
  };
  const luminance = (c) => 0.2126 * channel(c.r) + 0.7152 * channel(c.g) + 0.0722 * channel(c.b);
  const ratioOf = (x, y) => {
    const [hi, lo] = [luminance(x), luminance(y)].sort((p, q) => q - p);
    return (hi + 0.05) / (lo + 0.05);
  };
  const css = (c) => `rgba(${Math.round(c.r)}, ${Math.round(c.g)}, ${Math.round(c.b)}, ${Math.round(c.a * 100) / 100})`;

  // What one element paints behind its content: its background colour, with
  // each stop of a gradient image laid over it.
  const paints = (el) => {
    const style = getComputedStyle(el);
    const base = coloursIn(style.backgroundColor)[0] || { r: 0, g: 0, b: 0, a: 0 };
    const image = style.backgroundImage || '';
    const stops = image.includes('gradient') ? coloursIn(image) : [];
    return stops.length ? stops.map((s) => over(s, base)) : [base];
  };
  const opaque = (list) => list.every((c) => c.a >= 0.999);

  // The colours under `el`'s text, and the opacity its text is drawn with.
  const backdrop = (el) => {
    const chain = [];
    let bottom = null;
    for (let e = el; e; e = e.parentElement) {
      const layer = paints(e);
      if (opaque(layer)) {
        bottom = layer;
        break;
      }
      chain.push(e);
    }
    // The page's canvas when nothing paints opaquely.
    let under = bottom || [{ r: 255, g: 255, b: 255, a: 1 }];
    // Opacity of each element up to the opaque one fades it and all inside it.
    const fade = new Map();
    let product = 1;
    for (let i = chain.length - 1; i >= 0; i--) {
      product *= Number(getComputedStyle(chain[i]).opacity);
      fade.set(chain[i], product);
    }
    for (let i = chain.length - 1; i >= 0; i--) {
      const layer = paints(chain[i]).map((c) => faded(c, fade.get(chain[i])));
      if (layer.every((c) => c.a === 0)) continue;
      under = under.flatMap((u) => layer.map((c) => over(c, u)));
    }
    return { under, opacity: chain.length ? fade.get(chain[0]) : 1 };
  };

  const shown = (el) => {
    if (!el.getClientRects().length) return false;
    const style = getComputedStyle(el);
    if (style.visibility !== 'visible') return false;
    for (let e = el; e; e = e.parentElement) if (Number(getComputedStyle(e).opacity) === 0) return false;
    return true;
  };
  const label = (button) =>
    (button.getAttribute('aria-label') || button.textContent || '').replace(/\s+/g, ' ').trim();

  const failures = [];
  let checked = 0;
  const buttons = document.querySelectorAll('button, [role="button"], summary');
  for (const button of buttons) {
    if (button.disabled || button.getAttribute('aria-disabled') === 'true' || !shown(button)) continue;
    const appearance = getComputedStyle(button).appearance || getComputedStyle(button).webkitAppearance;
    if (appearance && appearance !== 'none') {
      failures.push({ button: label(button), why: `drawn with the engine's appearance "${appearance}"` });
    }
    // Each run of visible text inside the button, judged in its own element's colour.
    const walker = document.createTreeWalker(button, NodeFilter.SHOW_TEXT);
    for (let node = walker.nextNode(); node; node = walker.nextNode()) {
      const text = node.data.replace(/\s+/g, ' ').trim();
      const el = node.parentElement;
      if (!text || !el || !shown(el)) continue;
      const range = document.createRange();
      range.selectNodeContents(node);
      if (![...range.getClientRects()].some((r) => r.width > 0 && r.height > 0)) continue;
      const style = getComputedStyle(el);
      const ink = coloursIn(style.webkitTextFillColor || style.color)[0] || coloursIn(style.color)[0];
      const { under, opacity } = backdrop(el);
      const size = parseFloat(style.fontSize);
      const large = size >= 24 || (size >= 18.66 && Number(style.fontWeight) >= 700);
      const required = large ? 3 : 4.5;
      let worst = null;
      for (const bg of under) {
        const fg = over(faded(ink, opacity), bg);
        const ratio = ratioOf(fg, bg);
        if (!worst || ratio < worst.ratio) worst = { ratio, fg, bg };
      }
      checked++;
      if (worst.ratio < required) {
        failures.push({
          button: label(button),
          text,
          ratio: Math.round(worst.ratio * 100) / 100,
          required,
          fg: css(worst.fg),
          bg: css(worst.bg),
        });
      }
    }
  }
  return { checked, failures };
}
