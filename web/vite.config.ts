/// <reference types="vitest/config" />
// Build of the two entry documents into dist/ (content-tagged names under /assets/) and the
// unit-test setup.

import { resolve } from 'node:path';
import react from '@vitejs/plugin-react';
import { defineConfig, type Plugin } from 'vite';

/** Fills the service address of the build into the fingerprint of index.html. */
function buildFingerprint(): Plugin {
  const serviceBaseUrl = process.env['ORVI_SERVICE_BASE_URL'] ?? '';
  return {
    name: 'orvi-build-fingerprint',
    transformIndexHtml: (html) => html.replaceAll('%ORVI_SERVICE_BASE_URL%', serviceBaseUrl),
  };
}

const root = import.meta.dirname;

export default defineConfig({
  root,
  base: '/',
  plugins: [react(), buildFingerprint()],
  define: { __ORVI_SERVICE_BASE_URL__: JSON.stringify(process.env['ORVI_SERVICE_BASE_URL'] ?? '') },
  build: {
    outDir: resolve(root, 'dist'),
    emptyOutDir: true,
    assetsDir: 'assets',
    // One stylesheet for both entry documents.
    cssCodeSplit: false,
    rollupOptions: {
      input: {
        main: resolve(root, 'index.html'),
        pill: resolve(root, 'pill.html'),
      },
      output: {
        entryFileNames: 'assets/[name]-[hash:8].js',
        chunkFileNames: 'assets/[name]-[hash:8].js',
        assetFileNames: 'assets/[name]-[hash:8][extname]',
      },
    },
  },
  test: {
    include: ['src/**/*.test.ts'],
    environment: 'node',
  },
});
