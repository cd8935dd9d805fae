import { defineConfig } from 'vitest/config';

export default defineConfig({
  // The build draws the pictures behind the virtual modules; pure modules only need a URL.
  plugins: [
    {
      name: 'test-pictures',
      resolveId: (id) => (id.startsWith('virtual:') ? `\0${id}` : null),
      load: (id) => (id.startsWith('\0virtual:') ? `export default '/assets/${id.slice(9)}.png';` : null),
    },
  ],
  test: {
    include: ['test/unit/**/*.test.ts'],
    environment: 'node',
  },
});
