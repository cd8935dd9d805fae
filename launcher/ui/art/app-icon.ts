// Placeholder application icon: a dark rounded square with a glowing pink
// outline and a crescent, drawn pixel by pixel so the build needs no artwork
// files. Written as a 512 × 512 8-bit RGBA PNG.
import { deflateSync } from 'node:zlib';

export const ICON_SIZE = 512;

const CRC_TABLE = (() => {
  const table = new Uint32Array(256);
  for (let n = 0; n < 256; n++) {
    let c = n;
    for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
    table[n] = c >>> 0;
  }
  return table;
})();

function crc32(bytes: Uint8Array): number {
  let c = 0xffffffff;
  for (const b of bytes) c = CRC_TABLE[(c ^ b) & 0xff]! ^ (c >>> 8);
  return (c ^ 0xffffffff) >>> 0;
}

function chunk(type: string, data: Uint8Array): Buffer {
  const out = Buffer.alloc(12 + data.length);
  out.writeUInt32BE(data.length, 0);
  out.write(type, 4, 'latin1');
  Buffer.from(data).copy(out, 8);
  out.writeUInt32BE(crc32(out.subarray(4, 8 + data.length)), 8 + data.length);
  return out;
}

/**
 * Encodes rows of pixels (width × height × channels bytes; 4 for RGBA, 3 for
 * RGB) as an 8-bit PNG file. Each row is filtered against the one above, which
 * keeps smooth drawings small.
 */
export function encodePng(width: number, height: number, pixels: Uint8Array, channels: 3 | 4 = 4): Buffer {
  const stride = width * channels;
  const raw = Buffer.alloc(height * (1 + stride));
  for (let y = 0; y < height; y++) {
    const out = y * (1 + stride);
    raw[out] = 2; // filter: up
    for (let i = 0; i < stride; i++) {
      const above = y > 0 ? pixels[(y - 1) * stride + i]! : 0;
      raw[out + 1 + i] = (pixels[y * stride + i]! - above) & 0xff;
    }
  }
  const header = Buffer.alloc(13);
  header.writeUInt32BE(width, 0);
  header.writeUInt32BE(height, 4);
  header[8] = 8; // bit depth
  header[9] = channels === 4 ? 6 : 2; // colour type: RGBA or RGB
  const signature = Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]);
  return Buffer.concat([
    signature,
    chunk('IHDR', header),
    chunk('IDAT', deflateSync(raw, { level: 9 })),
    chunk('IEND', new Uint8Array()),
  ]);
}

// Signed distance from a rounded square centred in the picture.
function roundedSquareDistance(x: number, y: number, half: number, radius: number): number {
  const qx = Math.abs(x) - (half - radius);
  const qy = Math.abs(y) - (half - radius);
  const outside = Math.hypot(Math.max(qx, 0), Math.max(qy, 0));
  return outside + Math.min(Math.max(qx, qy), 0) - radius;
}

const clamp01 = (v: number) => Math.min(1, Math.max(0, v));

export function drawAppIcon(size = ICON_SIZE): Uint8Array {
  const px = new Uint8Array(size * size * 4);
  const s = size / 512;
  for (let j = 0; j < size; j++) {
    for (let i = 0; i < size; i++) {
      const x = i + 0.5 - size / 2;
      const y = j + 0.5 - size / 2;
      const d = roundedSquareDistance(x, y, 232 * s, 96 * s);
      // Body: deep plum, a little lighter towards the top.
      const body = clamp01(0.5 - d);
      let r = 22 + 14 * (1 - (j / size));
      let g = 10;
      let b = 24 + 10 * (1 - (j / size));
      // Crescent: a disc minus an offset disc.
      const moon = clamp01(0.5 - (Math.hypot(x + 18 * s, y) - 120 * s));
      const bite = clamp01(0.5 - (Math.hypot(x - 42 * s, y - 34 * s) - 104 * s));
      const crescent = moon * (1 - bite) * body;
      r += (255 - r) * crescent * 0.92;
      g += (176 - g) * crescent * 0.92;
      b += (214 - b) * crescent * 0.92;
      // Outline ring with a soft glow on both sides.
      const ring = clamp01(1 - Math.abs(d + 10 * s) / (5 * s));
      const glow = Math.exp(-Math.abs(d + 10 * s) / (14 * s)) * 0.55;
      const line = Math.max(ring, glow);
      r += (255 - r) * line;
      g += (74 - g) * line;
      b += (170 - b) * line;
      const outerGlow = d > 0 ? Math.exp(-d / (10 * s)) * 0.6 : 0;
      const alpha = Math.max(body, outerGlow);
      const k = (j * size + i) * 4;
      px[k] = Math.round(d > 0 ? 255 : r);
      px[k + 1] = Math.round(d > 0 ? 74 : g);
      px[k + 2] = Math.round(d > 0 ? 170 : b);
      px[k + 3] = Math.round(alpha * 255);
    }
  }
  return px;
}

export function appIconPng(): Buffer {
  return encodePng(ICON_SIZE, ICON_SIZE, drawAppIcon(ICON_SIZE));
}
