import type { Plugin } from 'vite';
import { defineConfig } from 'vitest/config';

// The bundle is embedded in the binary and served under a strict CSP
// (script-src 'self'; style-src 'self'), so the build must emit exactly one
// stylesheet and one module, both linked from index.html, nothing inline.
// The desktop window serves the page from its own URI scheme, where a CORS
// request (which `crossorigin` forces on the stylesheet) depends on how the
// scheme is registered; same-origin loads need no such attribute.
const dropCrossorigin: Plugin = {
  name: 'orlinde-drop-crossorigin',
  enforce: 'post',
  transformIndexHtml: {
    order: 'post',
    handler: (html) => html.replace(/ crossorigin(?=[\s>])/g, ''),
  },
};

export default defineConfig({
  base: '/',
  plugins: [dropCrossorigin],
  oxc: {
    jsx: { runtime: 'automatic', importSource: 'preact' },
  },
  resolve: {
    alias: {
      react: 'preact/compat',
      'react-dom': 'preact/compat',
    },
  },
  server: {
    // The message catalogs live beside the C++ sources, outside ui/.
    fs: { allow: ['..'] },
  },
  build: {
    outDir: 'dist',
    emptyOutDir: true,
    target: 'es2022',
    cssCodeSplit: false,
    assetsInlineLimit: 0,
    modulePreload: { polyfill: false },
    reportCompressedSize: false,
  },
  test: {
    include: ['src/**/*.test.ts'],
    environment: 'node',
  },
});
