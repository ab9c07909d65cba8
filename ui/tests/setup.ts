import { cleanup } from '@testing-library/react';
import { afterEach, beforeAll, vi } from 'vitest';
import i18n from '../src/core/shortcuts';

// Screens are checked against the Spanish texts; each test brings its own scripted shell.
beforeAll(async () => {
  await i18n.changeLanguage('es');
});

afterEach(() => {
  cleanup();
  vi.useRealTimers();
  delete window.__TESSARINE__;
});
