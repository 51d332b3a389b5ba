import { defineConfig } from 'vitest/config';
import { svelte } from '@sveltejs/vite-plugin-svelte';

// The shell serves these files from memory on its own scheme under a strict
// Content-Security-Policy: no inline scripts, relative asset paths, one bundle.
export default defineConfig({
  plugins: [svelte()],
  base: './',
  build: {
    outDir: process.env.TARNWICK_UI_OUT_DIR || 'dist',
    emptyOutDir: true,
    assetsInlineLimit: 0,
    modulePreload: { polyfill: false },
    target: 'es2022',
    reportCompressedSize: false,
  },
  test: {
    environment: 'jsdom',
    include: ['src/**/*.test.ts'],
    setupFiles: ['src/test/setup.ts'],
    silent: 'passed-only',
    // Component tests render whole dialogs; on a machine shared with parallel builds a
    // single test can take longer than the default 5 s without anything being wrong.
    testTimeout: 30_000,
  },
  resolve: process.env.VITEST ? { conditions: ['browser'] } : undefined,
});
