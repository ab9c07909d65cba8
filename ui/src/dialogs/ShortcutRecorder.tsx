import { useEffect, useState } from 'react';
import { useTranslation } from 'react-i18next';
import { recordKey } from './shortcutRecording';

export interface ShortcutRecorderProps {
  label: string;
  value: string;
  defaultValue: string;
  onChange: (value: string) => void;
}

/** One shortcut row: click to record the next key combination, Escape to give up. */
export function ShortcutRecorder({ label, value, defaultValue, onChange }: ShortcutRecorderProps) {
  const { t } = useTranslation();
  const [recording, setRecording] = useState(false);

  useEffect(() => {
    if (!recording) return;
    // Capture phase on the window, and stopped there: the main window's own shortcuts never see it.
    const listener = (e: KeyboardEvent) => {
      e.preventDefault();
      e.stopPropagation();
      if (e.type !== 'keydown') return;
      const recorded = recordKey(e);
      if (recorded.kind === 'ignore') return;
      setRecording(false);
      if (recorded.kind === 'set') onChange(recorded.text);
    };
    window.addEventListener('keydown', listener, true);
    window.addEventListener('keyup', listener, true);
    return () => {
      window.removeEventListener('keydown', listener, true);
      window.removeEventListener('keyup', listener, true);
    };
  }, [recording, onChange]);

  return (
    <div className="flex items-center justify-between gap-3 py-1.5">
      <span className="text-[13px] text-[#cad3f5]">{label}</span>
      <div className="flex items-center gap-1.5">
        {value !== defaultValue && (
          <button
            type="button"
            title={t('settings.shortcuts.restoreDefault')}
            onClick={() => onChange(defaultValue)}
            className="cursor-pointer rounded px-1.5 py-0.5 text-xs text-[#6e738d] hover:text-[#cad3f5]"
          >
            ↺
          </button>
        )}
        <button
          type="button"
          data-shortcut-recorder={label}
          title={recording ? t('settings.shortcuts.escToCancel') : t('settings.shortcuts.clickToChange')}
          onClick={() => setRecording(!recording)}
          className={`min-w-[110px] cursor-pointer rounded-md border px-2 py-1 font-mono text-xs ${
            recording ? 'border-[#c6a0f6] bg-[#c6a0f6]/15 text-[#c6a0f6]' : 'border-[#363a4f] bg-[#24273a] text-[#cad3f5]'
          }`}
        >
          {recording ? t('settings.shortcuts.recording') : value}
        </button>
      </div>
    </div>
  );
}
