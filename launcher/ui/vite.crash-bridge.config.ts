import { defineConfig } from 'vite';

// The crash-report bridge's page script: one classic script, apart from the page's
// own bundle, that native code adds to the web view. The bundle defines one
// variable holding `start`; native code wraps it in a function of its own and
// calls `start` with the crash-report client's release and environment.
export default defineConfig({
  build: {
    target: 'es2022',
    outDir: process.env.CORVANTIS_UI_CRASH_BRIDGE_OUT_DIR ?? 'dist-crash-bridge',
    emptyOutDir: true,
    reportCompressedSize: false,
    copyPublicDir: false,
    lib: {
      entry: 'src/crash-bridge/main.ts',
      formats: ['iife'],
      name: 'corvantisCrashBridge',
      fileName: () => 'crash-bridge.js',
    },
  },
});
