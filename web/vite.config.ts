/// <reference types="vitest/config" />
// Build of the two entry documents into dist/ (content-tagged names under /assets/) and the
// unit-test setup.

import { readFileSync } from 'node:fs';
import { resolve } from 'node:path';
import react from '@vitejs/plugin-react';
import { defineConfig, type Plugin } from 'vite';
import { buildServiceBaseUrl, CORE_SERVICE_HEADER, fillFingerprint } from './src/net/buildFacts.ts';

/**
 * Fills the service address of the build into the fingerprint of index.html: the core's built-in
 * address, or ORVI_SERVICE_BASE_URL when the build is given one.
 */
function buildFingerprint(): Plugin {
  const serviceBaseUrl = buildServiceBaseUrl(process.env['ORVI_SERVICE_BASE_URL'], () =>
    readFileSync(resolve(import.meta.dirname, CORE_SERVICE_HEADER), 'utf8'),
  );
  return {
    name: 'orvi-build-fingerprint',
    transformIndexHtml: (html) => fillFingerprint(html, serviceBaseUrl),
  };
}

const root = import.meta.dirname;

export default defineConfig({
  root,
  base: '/',
  plugins: [react(), buildFingerprint()],
  // Only a given address is built into the pages; without one they ask the core for the address it
  // uses (which a test may point at a peer on this machine).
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
