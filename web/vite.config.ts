/// <reference types="vitest" />
import fs from 'node:fs';
import { createRequire } from 'node:module';
import path from 'node:path';
import { defineConfig, type Plugin } from 'vite';
import react from '@vitejs/plugin-react';
import { CHINESE_CMAPS, CMAP_PATH } from './src/import/cmaps';

const require = createRequire(import.meta.url);

// The server embeds the built folder and serves it at its root: index.html plus static/css,
// static/js and static/img. File names must not start with "_" or "." (the embedder skips those).
const bare = (name: string) => name.replace(/^[_.]+/, '') || 'chunk';

// The standard Chinese CMaps of pdfjs-dist, beside the page at static/cmaps/<name>.bcmap, where the
// import worker loads them when a PDF names one (src/import/cmaps.ts).
function chineseCMaps(): Plugin {
  const dir = path.join(path.dirname(require.resolve('pdfjs-dist/package.json')), 'cmaps');
  return {
    name: 'tidewell-chinese-cmaps',
    apply: 'build',
    generateBundle() {
      for (const file of fs.readdirSync(dir).sort()) {
        if (!file.endsWith('.bcmap') || !CHINESE_CMAPS.test(file.slice(0, -'.bcmap'.length))) continue;
        this.emitFile({ type: 'asset', fileName: CMAP_PATH + file, source: fs.readFileSync(path.join(dir, file)) });
      }
    },
  };
}

export default defineConfig({
  plugins: [react(), chineseCMaps()],
  base: '/',
  build: {
    outDir: process.env.TIDEWELL_WEB_OUT || 'dist',
    emptyOutDir: true,
    target: 'es2020',
    assetsInlineLimit: 2048,
    chunkSizeWarningLimit: 1200,
    reportCompressedSize: true,
    rollupOptions: {
      output: {
        entryFileNames: 'static/js/[name].[hash].js',
        chunkFileNames: (chunk) => `static/js/${bare(chunk.name)}.[hash].js`,
        assetFileNames: (asset) => {
          const name = asset.names?.[0] ?? asset.name ?? '';
          if (name.endsWith('.css')) return 'static/css/[name].[hash][extname]';
          if (/\.(png|jpe?g|gif|svg|webp|ico)$/.test(name)) return 'static/img/[name].[hash][extname]';
          return 'static/media/[name].[hash][extname]';
        },
        // The libraries every page needs in one long-cached file; the rest is split by page.
        manualChunks: (id) => {
          if (/node_modules\/(react|react-dom|scheduler|react-router|react-router-dom|@remix-run)\//.test(id)) return 'react';
          return undefined;
        },
      },
    },
  },
  // The import worker is an ES module, so its readers load as their own chunks (the PDF reader
  // only when a PDF is imported); its files follow the same naming rules as the page's.
  worker: {
    format: 'es',
    rollupOptions: {
      output: {
        entryFileNames: 'static/js/[name].[hash].js',
        chunkFileNames: (chunk) => `static/js/${bare(chunk.name)}.[hash].js`,
        assetFileNames: 'static/media/[name].[hash][extname]',
      },
    },
  },
  server: {
    proxy: {
      '/api': process.env.TIDEWELL_URL || 'http://127.0.0.1:8080',
      '/ping': process.env.TIDEWELL_URL || 'http://127.0.0.1:8080',
    },
  },
  test: {
    include: ['src/**/*.test.{ts,tsx}'],
    environment: 'node',
  },
});
