import i18n, { type InitOptions } from 'i18next';
import LanguageDetector from 'i18next-browser-languagedetector';
import { initReactI18next } from 'react-i18next';
import { es } from '../locales/es';
import { en } from '../locales/en';

export const LANGUAGE_STORAGE_KEY = 'tessarine_lang';

export const LANGUAGES = [
  { code: 'es', label: 'Español' },
  { code: 'en', label: 'English' },
] as const;

export interface Shortcuts {
  search: string;
  newEntry: string;
  lock: string;
  quickAccess: string;
}

export const DEFAULT_SHORTCUTS: Shortcuts = {
  search: 'Ctrl+F',
  newEntry: 'Ctrl+N',
  lock: 'Ctrl+L',
  quickAccess: 'Ctrl+Shift+Space',
};

export const resources = {
  es: { translation: es },
  en: { translation: en },
};

export const i18nOptions: InitOptions = {
  resources,
  fallbackLng: 'es',
  supportedLngs: ['es', 'en'],
  detection: {
    order: ['localStorage', 'navigator'],
    lookupLocalStorage: LANGUAGE_STORAGE_KEY,
    caches: ['localStorage'],
  },
  // React escapes what it renders
  interpolation: { escapeValue: false },
  initAsync: false,
};

void i18n.use(LanguageDetector).use(initReactI18next).init(i18nOptions);

export default i18n;
