import { useCallback, useEffect, useState } from 'react';
import { useTranslation } from 'react-i18next';
import { api, type GeneratorOptions } from '../core/api';
import { useFlash } from './fields';
import { strengthBand } from './entryForm';
import {
  DEFAULT_OPTIONS,
  SEPARATORS,
  loadPresets,
  passphraseLanguage,
  presetOptions,
  storePresets,
  type GeneratorPreset,
} from './generatorPresets';

interface Strength {
  score: number;
  label: string;
  color?: string;
}

const TOGGLES: Array<{ key: keyof Omit<GeneratorOptions, 'length'>; label: string }> = [
  { key: 'upper', label: 'generator.uppercase' },
  { key: 'lower', label: 'generator.lowercase' },
  { key: 'digits', label: 'generator.digits' },
  { key: 'symbols', label: 'generator.symbols' },
];

export function GeneratorDialog({ onClose }: { onClose: () => void }) {
  const { t, i18n } = useTranslation();
  const [tab, setTab] = useState<'password' | 'passphrase'>('password');
  const [opts, setOpts] = useState<GeneratorOptions>(DEFAULT_OPTIONS);
  const [password, setPassword] = useState('');
  const [strength, setStrength] = useState<Strength | null>(null);
  const [words, setWords] = useState(4);
  const [separator, setSeparator] = useState('-');
  const [passphrase, setPassphrase] = useState('');
  const [presets, setPresets] = useState<GeneratorPreset[]>(() => loadPresets());
  const [presetInput, setPresetInput] = useState<string | null>(null);
  const [copied, flash] = useFlash<'password' | 'passphrase'>();
  const language = passphraseLanguage(i18n.language ?? 'es');

  const generate = useCallback((next: GeneratorOptions) => {
    api.generatePassword(next).then(
      (made) => {
        setPassword(made);
        api.passwordStrength(made).then(
          (s) => setStrength(s as Strength),
          () => {},
        );
      },
      () => {},
    );
  }, []);

  const makePhrase = useCallback(
    (count: number, sep: string) =>
      api.generatePassphrase(count, sep, language).then(setPassphrase, () => {}),
    [language],
  );

  useEffect(() => {
    generate(DEFAULT_OPTIONS);
    void makePhrase(4, '-');
  }, [generate, makePhrase]);

  const changeOpts = (next: GeneratorOptions) => {
    setOpts(next);
    generate(next);
  };

  const savePreset = () => {
    const name = (presetInput ?? '').trim();
    if (!name) return;
    const list = [...presets, { name, opts }];
    setPresets(list);
    storePresets(list);
    setPresetInput(null);
  };

  const removePreset = (index: number) => {
    const list = presets.filter((_, i) => i !== index);
    setPresets(list);
    storePresets(list);
  };

  const copy = (which: 'password' | 'passphrase', text: string) =>
    navigator.clipboard.writeText(text).then(() => flash(which), () => {});

  const band = strength ? strengthBand(strength.score) : null;
  const color = band?.color ?? '#6e738d';

  return (
    <div className="fixed inset-0 z-[100] flex items-center justify-center bg-black/60" role="dialog" aria-modal>
      <div className="flex w-[20rem] flex-col gap-3 rounded-xl border border-[#363a4f] bg-[#1e2030] p-4 text-[13px]">
        <div className="flex items-center justify-between">
          <h2 className="font-semibold">{t('generator.title')}</h2>
          <button type="button" onClick={onClose} className="cursor-pointer text-[#6e738d]">
            ✕
          </button>
        </div>
        <div className="grid grid-cols-2 gap-1">
          {(['password', 'passphrase'] as const).map((name) => (
            <button
              key={name}
              type="button"
              aria-pressed={tab === name}
              onClick={() => setTab(name)}
              className={`cursor-pointer rounded-md py-1 text-xs ${tab === name ? 'bg-[#c6a0f6] text-[#1e2030]' : 'bg-[#363a4f]'}`}
            >
              {name === 'password' ? t('generator.tabPassword') : t('generator.tabPassphrase')}
            </button>
          ))}
        </div>
        {tab === 'password' ? (
          <>
            {(presets.length > 0 || presetInput !== null) && (
              <div className="flex flex-wrap gap-1">
                {presets.map((preset, i) => (
                  <span key={i} className="group flex items-center gap-1 rounded-full bg-[#363a4f] px-2 py-0.5 text-[11px]">
                    <button
                      type="button"
                      onClick={() => changeOpts(presetOptions(preset))}
                      className="max-w-[80px] cursor-pointer truncate"
                    >
                      {preset.name}
                    </button>
                    <button type="button" onClick={() => removePreset(i)} className="hidden cursor-pointer text-[#ed8796] group-hover:inline">
                      ×
                    </button>
                  </span>
                ))}
              </div>
            )}
            {presetInput !== null && (
              <div className="flex gap-1">
                <input
                  autoFocus
                  value={presetInput}
                  placeholder={t('generator.presetPlaceholder')}
                  onChange={(e) => setPresetInput(e.target.value)}
                  onKeyDown={(e) => {
                    if (e.key === 'Enter') savePreset();
                    if (e.key === 'Escape') {
                      e.stopPropagation();
                      setPresetInput(null);
                    }
                  }}
                  className="flex-1 rounded-md border border-[#363a4f] bg-[#24273a] px-2 py-1 text-xs outline-none"
                />
                <button type="button" onClick={savePreset} className="cursor-pointer rounded-md bg-[#c6a0f6] px-2 text-xs text-[#1e2030]">
                  OK
                </button>
                <button type="button" onClick={() => setPresetInput(null)} className="cursor-pointer px-1 text-[#ed8796]">
                  ✕
                </button>
              </div>
            )}
            <div className="rounded-lg bg-[#24273a] p-3 font-mono break-all" data-testid="generated-password">
              {password || t('generator.generating')}
            </div>
            {strength && (
              <div className="flex flex-col gap-1 text-xs">
                <span>
                  {t('generator.strength')} <span style={{ color }}>{band && t(band.key)}</span>
                </span>
                <div className="h-1 rounded bg-[#363a4f]">
                  <div className="h-1 rounded" style={{ width: `${strength.score}%`, background: color }} />
                </div>
              </div>
            )}
            <label className="flex flex-col gap-1 text-xs">
              {t('generator.length')} {opts.length}
              <input type="range" min={8} max={64} value={opts.length} onChange={(e) => changeOpts({ ...opts, length: Number(e.target.value) })} />
            </label>
            <div className="grid grid-cols-2 gap-1 text-xs">
              {TOGGLES.map(({ key, label }) => (
                <label key={key} className="flex items-center gap-1">
                  <input type="checkbox" checked={opts[key]} onChange={(e) => changeOpts({ ...opts, [key]: e.target.checked })} />
                  {t(label)}
                </label>
              ))}
            </div>
            <div className="flex gap-2">
              <button type="button" onClick={() => generate(opts)} className="flex-1 cursor-pointer rounded-md bg-[#363a4f] py-1.5 text-xs">
                {t('generator.regenerate')}
              </button>
              <button type="button" onClick={() => void copy('password', password)} className="flex-1 cursor-pointer rounded-md bg-[#c6a0f6] py-1.5 text-xs text-[#1e2030]">
                {copied === 'password' ? t('generator.copied') : t('generator.copy')}
              </button>
              <button
                type="button"
                title={t('generator.savePreset')}
                onClick={() => setPresetInput(presetInput === null ? '' : null)}
                className="cursor-pointer rounded-md bg-[#363a4f] px-2 text-[#eed49f]"
              >
                ★
              </button>
            </div>
          </>
        ) : (
          <>
            <div className="rounded-lg bg-[#24273a] p-3 font-mono break-all" data-testid="generated-passphrase">
              {passphrase || t('generator.generating')}
            </div>
            <label className="flex flex-col gap-1 text-xs">
              {t('generator.words')} {words}
              <input
                type="range"
                min={2}
                max={8}
                value={words}
                onChange={(e) => {
                  const count = Number(e.target.value);
                  setWords(count);
                  void makePhrase(count, separator);
                }}
              />
            </label>
            <div className="flex flex-col gap-1 text-xs">
              {t('generator.separator')}
              <div className="flex flex-wrap gap-1">
                {SEPARATORS.map((sep) => (
                  <button
                    key={sep.label}
                    type="button"
                    aria-pressed={separator === sep.value}
                    onClick={() => {
                      setSeparator(sep.value);
                      void makePhrase(words, sep.value);
                    }}
                    className={`cursor-pointer rounded-md px-2 py-0.5 ${separator === sep.value ? 'bg-[#c6a0f6] text-[#1e2030]' : 'bg-[#363a4f]'}`}
                  >
                    {t(sep.label)}
                  </button>
                ))}
              </div>
            </div>
            <div className="flex gap-2">
              <button type="button" onClick={() => void makePhrase(words, separator)} className="flex-1 cursor-pointer rounded-md bg-[#363a4f] py-1.5 text-xs">
                {t('generator.regenerate')}
              </button>
              <button type="button" onClick={() => void copy('passphrase', passphrase)} className="flex-1 cursor-pointer rounded-md bg-[#c6a0f6] py-1.5 text-xs text-[#1e2030]">
                {copied === 'passphrase' ? t('generator.copied') : t('generator.copy')}
              </button>
            </div>
            <p className="text-[11px] text-[#6e738d]">{t('generator.vocabulary', { count: words })}</p>
          </>
        )}
      </div>
    </div>
  );
}
