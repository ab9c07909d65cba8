import { useState, type ReactNode } from 'react';
import { useTranslation } from 'react-i18next';
import { errorText } from '../core/useVault';

export const OK_COLOR = '#a6da95';
export const ERROR_COLOR = '#ed8796';

/** A dialog's message: green when it reports success, red otherwise. */
export interface Message {
  ok: boolean;
  text: string;
}

/** A section's busy flag and message: an action's answer shows in green, its failure's text in red. */
export function useSectionAction() {
  const [busy, setBusy] = useState(false);
  const [message, setMessage] = useState<Message | null>(null);
  const run = async (work: () => Promise<string>) => {
    setBusy(true);
    setMessage(null);
    try {
      setMessage({ ok: true, text: await work() });
    } catch (e) {
      setMessage({ ok: false, text: errorText(e) });
    } finally {
      setBusy(false);
    }
  };
  return { busy, message, setMessage, run };
}

export function MessageLine({ message, className = 'mt-2' }: { message: Message | null; className?: string }) {
  if (!message) return null;
  return (
    <p role={message.ok ? 'status' : 'alert'} className={`${className} text-xs`} style={{ color: message.ok ? OK_COLOR : ERROR_COLOR }}>
      {message.text}
    </p>
  );
}

/** The settings and cloud dialogs' modal: a dimmed, blurred backdrop and a card with a title row; without `onClose` it has no ✕. */
export function ModalCard({ title, width, onClose, children }: { title: string; width: number; onClose?: () => void; children: ReactNode }) {
  return (
    <div className="fixed inset-0 z-[100] flex items-center justify-center bg-black/50 backdrop-blur-sm" role="dialog" aria-modal aria-label={title}>
      <div
        className="flex max-h-[85vh] max-w-[95vw] flex-col rounded-[14px] border border-[#363a4f] bg-[#1e2030] text-[#cad3f5] shadow-2xl"
        style={{ width }}
      >
        <div className="flex items-center justify-between px-5 pt-4 pb-2">
          <h2 className="text-[1rem] font-semibold text-[#cad3f5]">{title}</h2>
          {onClose && (
            <button type="button" aria-label="✕" onClick={onClose} className="cursor-pointer text-[#6e738d] hover:text-[#cad3f5]">
              ✕
            </button>
          )}
        </div>
        {children}
      </div>
    </div>
  );
}

/** The maintenance dialogs' modal backdrop. */
export function Backdrop({ label, children }: { label: string; children: ReactNode }) {
  return (
    <div className="fixed inset-0 z-[100] flex items-center justify-center bg-black/60" role="dialog" aria-modal aria-label={label}>
      {children}
    </div>
  );
}

export function CloseButton({ onClose }: { onClose: () => void }) {
  const { t } = useTranslation();
  return (
    <button type="button" onClick={onClose} aria-label={t('common.close')} className="cursor-pointer text-[#6e738d]">
      ✕
    </button>
  );
}
