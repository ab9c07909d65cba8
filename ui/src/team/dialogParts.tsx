import { useEffect, useRef, type ReactNode } from 'react';
import { useTranslation } from 'react-i18next';
import { errorText } from '../core/useVault';
import { alertDialog, confirmDialog } from '../main/messageBox';

export { ERROR_COLOR as FAIL_RED, type Message, MessageLine, OK_COLOR as OK_GREEN } from '../dialogs/dialogFrame';

export const TEAM_BLUE = '#8aadf4';
export const MAUVE = '#c6a0f6';
export const INPUT = 'w-full rounded-lg border border-[#363a4f] bg-[#1e2030] px-3 py-1.5 text-[13px] text-[#cad3f5] outline-none focus:border-[#8aadf4]';

/** Two stacked sheets, drawn rather than typed: no font on the system has to carry the glyph. */
export function CopyIcon() {
  return (
    <svg width="13" height="13" viewBox="0 0 16 16" fill="none" stroke="currentColor" strokeWidth="1.5" aria-hidden="true" data-icon="copy">
      <rect x="5.5" y="5.5" width="8.5" height="8.5" rx="1.5" />
      <path d="M10.5 5.5V3.5A1.5 1.5 0 0 0 9 2H3.5A1.5 1.5 0 0 0 2 3.5V9a1.5 1.5 0 0 0 1.5 1.5h2" />
    </svg>
  );
}

/** A modal card over a dimmed, blurred window. */
export function DialogShell({
  label,
  width,
  maxHeight,
  onClose,
  children,
}: {
  label: string;
  width: number;
  maxHeight: string;
  onClose: () => void;
  children: ReactNode;
}) {
  const ref = useRef<HTMLDivElement>(null);
  const closeRef = useRef(onClose);
  closeRef.current = onClose;
  useEffect(() => {
    // Escape closes only the dialog on top, so a question asked over this one is answered first.
    const press = (e: KeyboardEvent) => {
      if (e.key !== 'Escape' || e.defaultPrevented) return;
      const dialogs = document.querySelectorAll('[role="dialog"]');
      if (dialogs[dialogs.length - 1] !== ref.current) return;
      e.preventDefault();
      closeRef.current();
    };
    window.addEventListener('keydown', press);
    return () => window.removeEventListener('keydown', press);
  }, []);
  return (
    <div ref={ref} className="fixed inset-0 z-[100] flex items-center justify-center bg-black/50 backdrop-blur-sm" role="dialog" aria-modal aria-label={label}>
      <div className="flex flex-col overflow-hidden rounded-xl border border-[#363a4f] bg-[#24273a] text-[#cad3f5] shadow-2xl" style={{ width, maxHeight }}>
        {children}
      </div>
    </div>
  );
}

export function TabBar<T extends string>({ tabs, current, color, onChoose }: { tabs: Array<{ id: T; label: string }>; current: T; color: string; onChoose: (id: T) => void }) {
  return (
    <div className="flex border-b border-[#363a4f] px-4" role="tablist">
      {tabs.map(({ id, label }) => (
        <button
          key={id}
          type="button"
          role="tab"
          aria-selected={id === current}
          onClick={() => onChoose(id)}
          className="-mb-px cursor-pointer border-b-2 px-3 py-2 text-[12px]"
          style={id === current ? { color, borderColor: color } : { color: '#a5adcb', borderColor: 'transparent' }}
        >
          {label}
        </button>
      ))}
    </div>
  );
}

/** The card's top line: a coloured mark, the title (or what stands for it) and the close cross. */
export function DialogHeader({ icon, color, onClose, children }: { icon: string; color: string; onClose: () => void; children: ReactNode }) {
  const { t } = useTranslation();
  return (
    <div className="flex items-center gap-2 border-b border-[#363a4f] px-4 py-3">
      <span style={{ color }}>{icon}</span>
      {children}
      <button type="button" aria-label={t('common.close')} onClick={onClose} className="cursor-pointer px-1 text-[#a5adcb]">
        ✕
      </button>
    </div>
  );
}

/** Asks first; on yes runs the action, and a refusal is shown in a box. True when it ran. */
export async function confirmAndRun(question: string, action: () => Promise<unknown>): Promise<boolean> {
  if (!(await confirmDialog(question))) return false;
  try {
    await action();
    return true;
  } catch (err) {
    await alertDialog(errorText(err));
    return false;
  }
}
