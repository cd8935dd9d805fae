// Placeholder home background: a night harbour under a crescent moon, drawn
// pixel by pixel at build time so the build needs no artwork files. Written as
// a 2017 × 780 8-bit RGB PNG.
import { encodePng } from './app-icon';

export const HERO_WIDTH = 2017;
export const HERO_HEIGHT = 780;

const clamp01 = (v: number) => Math.min(1, Math.max(0, v));

// A fixed pseudo-random value per cell, so the stars land in the same places every build.
function hash(x: number, y: number): number {
  let h = (x * 374761393 + y * 668265263) | 0;
  h = Math.imul(h ^ (h >>> 13), 1274126177);
  return ((h ^ (h >>> 16)) >>> 0) / 4294967296;
}

export function drawHero(width = HERO_WIDTH, height = HERO_HEIGHT): Uint8Array {
  const px = new Uint8Array(width * height * 3);
  const horizon = Math.round(height * 0.68);
  const moonX = width * 0.72;
  const moonY = height * 0.3;
  const moonR = height * 0.11;
  for (let y = 0; y < height; y++) {
    for (let x = 0; x < width; x++) {
      let r: number;
      let g: number;
      let b: number;
      if (y < horizon) {
        // Sky: deep plum at the top to a warm wine glow at the horizon.
        const t = y / horizon;
        r = 14 + 70 * t ** 2;
        g = 8 + 14 * t ** 2;
        b = 26 + 34 * t;
        const glow = Math.exp(-Math.hypot(x - moonX, y - moonY) / (moonR * 2.2)) * 0.5;
        r += (255 - r) * glow * 0.35;
        g += (150 - g) * glow * 0.25;
        b += (200 - b) * glow * 0.35;
        const disc = clamp01(moonR - Math.hypot(x - moonX, y - moonY));
        const bite = clamp01(moonR * 0.86 - Math.hypot(x - moonX - moonR * 0.42, y - moonY + moonR * 0.2));
        const crescent = disc * (1 - bite);
        r += (255 - r) * crescent;
        g += (226 - g) * crescent;
        b += (238 - b) * crescent;
        // Stars on a coarse grid, fading towards the horizon.
        const cx = x >> 3;
        const cy = y >> 3;
        if (hash(cx, cy) > 0.985 && (x & 7) === 3 && (y & 7) === 4) {
          const s = (1 - t) * 200;
          r += s;
          g += s;
          b += s;
        }
      } else {
        // Water: darker than the sky, with the moon's path broken into ripples.
        const d = (y - horizon) / (height - horizon);
        r = 10 + 20 * (1 - d);
        g = 6 + 6 * (1 - d);
        b = 18 + 18 * (1 - d);
        const ripple = Math.sin(y * 0.9 + Math.sin(x * 0.03) * 2) > 0.55 ? 1 : 0;
        const path = Math.exp(-(((x - moonX) / (moonR * (1 + d * 2))) ** 2)) * ripple * (1 - d * 0.6);
        r += (255 - r) * path * 0.6;
        g += (170 - g) * path * 0.5;
        b += (215 - b) * path * 0.6;
      }
      const k = (y * width + x) * 3;
      px[k] = Math.round(Math.min(255, r));
      px[k + 1] = Math.round(Math.min(255, g));
      px[k + 2] = Math.round(Math.min(255, b));
    }
  }
  return px;
}

export function heroPng(): Buffer {
  return encodePng(HERO_WIDTH, HERO_HEIGHT, drawHero(), 3);
}
