import { useCallback, useEffect, useRef, useState, type ReactNode } from 'react';
import { useTranslation } from 'react-i18next';
import { api } from '../core/api';
import { copyToClipboard } from './clipboard';

export const FLASH_MS = 1500;
export const BULLETS = '••••••••••••';

/** A marker that shows for a while after each set, the last set winning. */
export function useFlash<T>(ms = FLASH_MS): [T | null, (value: T) => void] {
  const [value, setValue] = useState<T | null>(null);
  const timer = useRef<ReturnType<typeof setTimeout> | undefined>(undefined);
  useEffect(() => () => clearTimeout(timer.current), []);
  const flash = useCallback(
    (next: T) => {
      clearTimeout(timer.current);
      setValue(next);
      timer.current = setTimeout(() => setValue(null), ms);
    },
    [ms],
  );
  return [value, flash];
}

export interface TotpAnswer {
  code: string;
  seconds_remaining: number;
}

/** The entry's code now and every second while mounted; a failure keeps the last answer. */
export function useTotp(id: number, enabled: boolean): TotpAnswer | null {
  const [answer, setAnswer] = useState<TotpAnswer | null>(null);
  useEffect(() => {
    setAnswer(null);
    if (!enabled) return;
    let live = true;
    // A secret the core cannot read fails every time, so the first failure ends the asking.
    const ask = () =>
      api.getTotpCode(id).then(
        (a) => {
          if (live) setAnswer(a as TotpAnswer);
        },
        () => clearInterval(timer),
      );
    const timer = setInterval(ask, 1000);
    void ask();
    return () => {
      live = false;
      clearInterval(timer);
    };
  }, [id, enabled]);
  return answer;
}

export function FieldRow({ label, value, masked = false }: { label: string; value: string; masked?: boolean }) {
  const { t } = useTranslation();
  const [revealed, setRevealed] = useState(false);
  const [copied, flash] = useFlash<boolean>();
  if (!value) return null;
  return (
    <div className="flex items-center gap-2 text-[12px]">
      <span className="w-[5rem] shrink-0 text-[#6e738d]">{label}</span>
      <span className="min-w-0 flex-1 truncate font-mono text-[#cad3f5]">
        {masked && !revealed ? '•'.repeat(value.length) : value}
      </span>
      {masked && (
        <button type="button" title={revealed ? t('common.hide') : t('common.show')} onClick={() => setRevealed(!revealed)} className="cursor-pointer text-[#a5adcb]">
          {revealed ? '◌' : '◎'}
        </button>
      )}
      <button
        type="button"
        title={t('common.copy')}
        onClick={() => copyToClipboard(value).then(() => flash(true), () => {})}
        className="cursor-pointer text-[#a5adcb]"
      >
        {copied ? '✓' : '⊕'}
      </button>
    </div>
  );
}

export function DetailField({
  label,
  value,
  field,
  mono = false,
  secret = false,
  revealed,
  copied,
  copyFailed,
  onCopy,
  children,
}: {
  label: string;
  value: string;
  field: string;
  mono?: boolean;
  secret?: boolean;
  revealed: boolean;
  copied: string | null;
  copyFailed: boolean;
  onCopy: (field: string, value: string) => void;
  children?: ReactNode;
}) {
  const { t } = useTranslation();
  if (!value) return null;
  const copyLabel = copied === field ? '✓' : copyFailed && copied === null ? '✕' : t('entryDetail.copyBtn');
  return (
    <div className="rounded-lg border border-[#363a4f] bg-[#1e2030] px-3 py-2">
      <div className="text-[11px] text-[#6e738d]">{label}</div>
      <div className="flex items-center gap-2">
        <span className={`min-w-0 flex-1 truncate text-[13px] text-[#cad3f5] ${mono ? 'font-mono' : ''}`}>
          {secret && !revealed ? BULLETS : value}
        </span>
        {children}
        <button
          type="button"
          disabled={!value}
          onClick={() => onCopy(field, value)}
          className={`cursor-pointer text-[12px] ${copyLabel === '✕' ? 'text-[#ed8796]' : 'text-[#c6a0f6]'}`}
        >
          {copyLabel}
        </button>
      </div>
    </div>
  );
}

export function TotpCode({ id }: { id: number }) {
  const answer = useTotp(id, true);
  const [copied, flash] = useFlash<boolean>();
  if (!answer) return null;
  const urgent = answer.seconds_remaining <= 5;
  return (
    <div className="flex items-center gap-2 text-[12px]">
      <span className="text-[#6e738d]">2FA</span>
      <span className="font-mono tracking-[0.2em]" style={{ color: urgent ? '#f5a97f' : '#c6a0f6' }}>
        {answer.code}
      </span>
      <span style={{ color: urgent ? '#f5a97f' : '#6e738d' }}>{answer.seconds_remaining}s</span>
      <button
        type="button"
        onClick={() => copyToClipboard(answer.code).then(() => flash(true), () => {})}
        className="cursor-pointer text-[#a5adcb]"
      >
        {copied ? '✓' : '⊕'}
      </button>
    </div>
  );
}

const RING_RADIUS = 14;
const RING_LENGTH = 2 * Math.PI * RING_RADIUS;

export function TotpRing({ seconds }: { seconds: number }) {
  const color = seconds <= 5 ? '#ed8796' : '#c6a0f6';
  return (
    <svg width="36" height="36" viewBox="0 0 36 36" aria-label={`${seconds}s`}>
      <circle cx="18" cy="18" r={RING_RADIUS} fill="none" stroke="#363a4f" strokeWidth="3" />
      <circle
        cx="18"
        cy="18"
        r={RING_RADIUS}
        fill="none"
        stroke={color}
        strokeWidth="3"
        strokeDasharray={RING_LENGTH}
        strokeDashoffset={RING_LENGTH * (1 - seconds / 30)}
        transform="rotate(-90 18 18)"
        style={{ transition: 'stroke-dashoffset 1s linear' }}
      />
      <text x="18" y="22" textAnchor="middle" fontSize="11" fill={color}>
        {seconds}
      </text>
    </svg>
  );
}

/** Dates in the Spanish short form, as the pane and the editor show them. */
export function shortDate(text: string, withTime = true): string {
  const date = new Date(text.includes('T') || text.endsWith('Z') ? text : `${text.replace(' ', 'T')}Z`);
  if (Number.isNaN(date.getTime())) return text;
  return date.toLocaleString('es-ES', {
    day: '2-digit',
    month: '2-digit',
    year: '2-digit',
    ...(withTime ? { hour: '2-digit', minute: '2-digit' } : {}),
  });
}

export function TagList({ tags, className = 'text-[10px]' }: { tags: string[]; className?: string }) {
  if (tags.length === 0) return null;
  return (
    <div className="flex flex-wrap gap-1">
      {tags.map((tag, i) => (
        <span key={i} className={`rounded bg-[#363a4f] px-1.5 text-[#a5adcb] ${className}`}>
          {tag}
        </span>
      ))}
    </div>
  );
}
