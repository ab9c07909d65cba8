import { useTranslation } from 'react-i18next';
import { api, type GeneratorOptions } from '../core/api';

export const QUICK_GEN_DEFAULTS: GeneratorOptions = { length: 20, upper: true, lower: true, digits: true, symbols: true };
const CHARSETS = ['upper', 'lower', 'digits', 'symbols'] as const;

/** One password from the panel's settings; only the generator's own options are sent. */
export const quickGenerate = ({ length, upper, lower, digits, symbols }: GeneratorOptions) =>
  api.generatePassword({ length, upper, lower, digits, symbols });

/** The editors' small generator: length, character sets and a button that fills the password. */
export function QuickGenPanel({ options, onChange, onUse }: { options: GeneratorOptions; onChange: (next: Partial<GeneratorOptions>) => void; onUse: () => void }) {
  const { t } = useTranslation();
  return (
    <div className="flex flex-col gap-2 rounded-lg border border-[#363a4f] p-3 text-[11px]">
      <div className="font-semibold">{t('entryDialog.quickGen.title')}</div>
      <label className="flex flex-col gap-1">
        {t('entryDialog.quickGen.length', { n: options.length })}
        <input type="range" min={8} max={64} value={options.length} onChange={(e) => onChange({ length: Number(e.target.value) })} />
      </label>
      <div className="flex gap-3">
        {CHARSETS.map((key) => (
          <label key={key} className="flex items-center gap-1">
            <input type="checkbox" checked={options[key]} onChange={(e) => onChange({ [key]: e.target.checked })} />
            {t(`entryDialog.quickGen.${key}`)}
          </label>
        ))}
      </div>
      <button type="button" onClick={onUse} className="cursor-pointer self-start rounded-md bg-[#c6a0f6] px-2 py-1 text-[#1e2030]">
        {t('entryDialog.quickGen.useBtn')}
      </button>
    </div>
  );
}
