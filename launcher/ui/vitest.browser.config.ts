import { defineConfig } from 'vitest/config';

// The page runs in Debian's Chromium driven by playwright-core; Vitest only
// runs the Node side of those tests, one file at a time to spare the machine.
export default defineConfig({
  test: {
    include: ['test/browser/**/*.test.ts'],
    environment: 'node',
    testTimeout: 60_000,
    hookTimeout: 180_000,
    fileParallelism: false,
  },
});
