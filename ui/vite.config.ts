import { defineConfig } from 'vitest/config';
import react from '@vitejs/plugin-react';
import tailwindcss from '@tailwindcss/vite';

// The executable embeds dist/ by path, so chunk names are fixed: one named chunk per
// front-end module, every library in `vendor` but the QR code's, the shell access in `core`,
// the URL opener in `dist-js`, and the single stylesheet as `style`. The QR code is drawn only
// by the main window's 2FA dialog, so `qr` loads with that window, not with the login screen.
// Groups run in priority order and pull in their dependencies, so a group's own dependencies
// must be captured first: `vendor` takes React before `qr` could.
const chunkGroups = [
  { name: 'vendor', test: /[\\/]node_modules[\\/](?!qrcode\.react[\\/])/, priority: 50 },
  { name: 'qr', test: /[\\/]node_modules[\\/]qrcode\.react[\\/]/, priority: 45 },
  { name: 'core', test: /[\\/]src[\\/]core[\\/]bridge\.ts$/, priority: 40 },
  { name: 'dist-js', test: /[\\/]src[\\/]core[\\/]shellOpen\.ts$/, priority: 30 },
  { name: 'api', test: /[\\/]src[\\/]core[\\/]api\.ts$/, priority: 30 },
  { name: 'shortcuts', test: /[\\/]src[\\/](core[\\/]shortcuts\.ts|locales[\\/])/, priority: 30 },
];

export default defineConfig({
  base: './',
  plugins: [react(), tailwindcss()],
  build: {
    outDir: 'dist',
    emptyOutDir: true,
    cssCodeSplit: false,
    modulePreload: { polyfill: false },
    rolldownOptions: {
      output: {
        entryFileNames: 'assets/[name]-[hash].js',
        chunkFileNames: 'assets/[name]-[hash].js',
        assetFileNames: (info) =>
          (info.names?.[0] ?? '').endsWith('.css') ? 'assets/style-[hash][extname]' : 'assets/[name]-[hash][extname]',
        codeSplitting: { groups: chunkGroups },
      },
    },
  },
  test: {
    environment: 'jsdom',
    include: ['tests/**/*.test.{ts,tsx}'],
    setupFiles: ['tests/setup.ts'],
  },
});
