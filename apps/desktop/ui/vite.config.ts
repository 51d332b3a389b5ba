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
  },
  resolve: process.env.VITEST ? { conditions: ['browser'] } : undefined,
});
