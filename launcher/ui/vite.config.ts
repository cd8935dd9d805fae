import { fileURLToPath } from 'node:url';
import { defineConfig, type Plugin } from 'vite';
import { appIconPng } from './art/app-icon';
import { heroPng } from './art/hero';

const here = (p: string) => fileURLToPath(new URL(p, import.meta.url));

// Each face is the package's Latin file, named by the stylesheet through these
// aliases so the built names read like the faces they hold.
const fonts: Record<string, string> = {
  '/fonts/inter.woff2': here('node_modules/@fontsource-variable/inter/files/inter-latin-wght-normal.woff2'),
  '/fonts/great-vibes.woff2': here('node_modules/@fontsource/great-vibes/files/great-vibes-latin-400-normal.woff2'),
  '/fonts/allura.woff2': here('node_modules/@fontsource/allura/files/allura-latin-400-normal.woff2'),
  '/fonts/cormorant-garamond.woff2': here(
    'node_modules/@fontsource-variable/cormorant-garamond/files/cormorant-garamond-latin-wght-normal.woff2',
  ),
  '/fonts/cormorant-garamond-italic.woff2': here(
    'node_modules/@fontsource-variable/cormorant-garamond/files/cormorant-garamond-latin-wght-italic.woff2',
  ),
};

// Built names: the stylesheet as "index-<hash>.css", each font by its face.
const fontNames: Record<string, string> = {
  'inter-latin-wght-normal.woff2': 'inter',
  'great-vibes-latin-400-normal.woff2': 'great-vibes',
  'allura-latin-400-normal.woff2': 'allura',
  'cormorant-garamond-latin-wght-normal.woff2': 'cormorant-garamond',
  'cormorant-garamond-latin-wght-italic.woff2': 'cormorant-garamond-italic',
};

function assetFileName(info: { names: string[] }): string {
  const original = info.names[0] ?? '';
  if (original.endsWith('.css')) return 'assets/index-[hash][extname]';
  const font = fontNames[original];
  if (font) return `assets/${font}-[hash][extname]`;
  return 'assets/[name]-[hash][extname]';
}

// The app icon and the home background are drawn by art/ at build time and
// emitted as assets.
function generatedPicture(id: string, fileName: string, draw: () => Buffer): Plugin {
  let serving = false;
  return {
    name: `corvantis-${id}`,
    configResolved(config) {
      serving = config.command === 'serve';
    },
    resolveId(source) {
      return source === id ? `\0${id}` : null;
    },
    load(loaded) {
      if (loaded !== `\0${id}`) return null;
      const png = draw();
      if (serving) return `export default ${JSON.stringify(`data:image/png;base64,${png.toString('base64')}`)};`;
      const ref = this.emitFile({ type: 'asset', name: fileName, source: png });
      return `export default import.meta.ROLLUP_FILE_URL_${ref};`;
    },
  };
}

export default defineConfig({
  base: '/',
  plugins: [
    generatedPicture('virtual:app-icon', 'app-icon.png', appIconPng),
    generatedPicture('virtual:hero-art', 'moonharbor-bg1.png', heroPng),
  ],
  resolve: {
    alias: Object.entries(fonts).map(([find, replacement]) => ({ find, replacement })),
  },
  build: {
    target: 'es2022',
    outDir: process.env.CORVANTIS_UI_OUT_DIR ?? 'dist',
    emptyOutDir: true,
    assetsInlineLimit: 0,
    cssCodeSplit: false,
    modulePreload: { polyfill: false },
    reportCompressedSize: false,
    rollupOptions: { output: { assetFileNames: assetFileName } },
  },
  server: { port: 1420, strictPort: true },
});
