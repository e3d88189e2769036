import { defineConfig } from 'vite';

// The build output is embedded in the application and served from its own
// origin; every file keeps its own name (nothing inlined as a data URL), and
// JSX compiles against Preact without a plugin.
export default defineConfig({
  base: '/',
  esbuild: {
    jsx: 'automatic',
    jsxImportSource: 'preact',
  },
  build: {
    assetsInlineLimit: 0,
    modulePreload: { polyfill: false },
    sourcemap: false,
    reportCompressedSize: false,
  },
});
