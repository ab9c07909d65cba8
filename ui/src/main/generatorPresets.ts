import type { GeneratorOptions } from '../core/api';

export const PRESETS_KEY = 'generator_presets';
export const DEFAULT_OPTIONS: GeneratorOptions = { length: 20, upper: true, lower: true, digits: true, symbols: true };
export const SEPARATORS = [
  { value: '-', label: 'generator.sepDash' },
  { value: '.', label: 'generator.sepDot' },
  { value: '_', label: 'generator.sepUnderscore' },
  { value: ' ', label: 'generator.sepSpace' },
  { value: '', label: 'generator.sepNone' },
];

export interface GeneratorPreset {
  name: string;
  opts: Partial<GeneratorOptions>;
}

export function loadPresets(storage: Pick<Storage, 'getItem'> = localStorage): GeneratorPreset[] {
  try {
    const list = JSON.parse(storage.getItem(PRESETS_KEY) ?? '[]');
    return Array.isArray(list) ? list.filter((p) => p && typeof p === 'object' && typeof p.name === 'string') : [];
  } catch {
    return [];
  }
}

export const storePresets = (list: GeneratorPreset[]) => localStorage.setItem(PRESETS_KEY, JSON.stringify(list));

/** A preset's options over the defaults, so an older stored preset still gives every option. */
export const presetOptions = (preset: GeneratorPreset): GeneratorOptions => ({ ...DEFAULT_OPTIONS, ...preset.opts });

export const passphraseLanguage = (language: string) => (language.startsWith('en') ? 'en' : 'es');
