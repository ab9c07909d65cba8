import { useCallback, useEffect, useRef, useState } from 'react';
import { useTranslation } from 'react-i18next';
import { api, type Entry } from '../core/api';
import { hideWindow, startDragging } from '../core/bridge';
import { hideSplash } from '../core/splash';
import { Favicon } from '../main/Favicon';
import { copySecret } from '../main/clipboard';
import { faviconDomain, typeIcon } from '../main/entryDisplay';
import { BLUR_HIDE_MS, COPIED_HIDE_MS, QUICK_READY_MARK, firstEntries, isCopyable, quickCopyText, shownShortcut } from './quickLogic';

export function QuickAccess() {
  const { t } = useTranslation();
  const [search, setSearch] = useState('');
  const [entries, setEntries] = useState<Entry[]>([]);
  const [locked, setLocked] = useState(false);
  const [loading, setLoading] = useState(true);
  const [copiedId, setCopiedId] = useState<number | null>(null);
  const [highlight, setHighlight] = useState(0);
  const inputRef = useRef<HTMLInputElement>(null);
  const generation = useRef(0);
  const searchRef = useRef('');
  const hideTimer = useRef<ReturnType<typeof setTimeout> | undefined>(undefined);

  // Answers arrive out of order when typing fast; only the newest request may fill the list.
  const load = useCallback(async (text: string) => {
    const mine = ++generation.current;
    try {
      const isLocked = await api.isLocked();
      if (mine !== generation.current) return;
      if (isLocked) {
        setLocked(true);
      } else {
        const shown = await firstEntries(text);
        if (mine !== generation.current) return;
        setEntries(shown);
        // A re-read on focus can return fewer rows: keep the highlight on one that exists.
        setHighlight((at) => Math.min(at, Math.max(shown.length - 1, 0)));
        setLocked(false);
      }
    } catch {
      if (mine !== generation.current) return;
      setLocked(true);
    }
    setLoading(false);
    // The first answer is the window's first screen: the splash goes now, not at its fallback.
    hideSplash();
  }, []);

  useEffect(() => {
    inputRef.current?.focus();
    void load('');
    const blur = () => {
      clearTimeout(hideTimer.current);
      hideTimer.current = setTimeout(() => void hideWindow().catch(() => {}), BLUR_HIDE_MS);
    };
    // The page stays loaded while hidden; a vault locked meanwhile must show locked when it returns.
    const focus = () => {
      clearTimeout(hideTimer.current);
      void load(searchRef.current);
    };
    window.addEventListener('blur', blur);
    window.addEventListener('focus', focus);
    return () => {
      window.removeEventListener('blur', blur);
      window.removeEventListener('focus', focus);
      clearTimeout(hideTimer.current);
    };
  }, [load]);

  const copy = useCallback(async (entry: Entry | undefined) => {
    if (!entry || !isCopyable(entry)) return;
    try {
      const secret = await api.getPassword(entry.id);
      await copySecret(quickCopyText(entry.entry_type, secret));
    } catch {
      return;
    }
    setCopiedId(entry.id);
    setTimeout(() => void hideWindow().catch(() => {}), COPIED_HIDE_MS);
  }, []);

  // The list (or the locked notice) is in the document: the mark the quick-access benchmark reads.
  useEffect(() => {
    if (!loading) performance.mark(QUICK_READY_MARK);
  }, [entries, locked, loading]);

  const stateRef = useRef({ entries, highlight, copy });
  stateRef.current = { entries, highlight, copy };
  useEffect(() => {
    const key = (e: KeyboardEvent) => {
      const { entries: list, highlight: at } = stateRef.current;
      if (e.key === 'Escape') {
        void hideWindow().catch(() => {});
      } else if (e.key === 'ArrowDown') {
        e.preventDefault();
        setHighlight(Math.max(0, Math.min(at + 1, list.length - 1)));
      } else if (e.key === 'ArrowUp') {
        e.preventDefault();
        setHighlight(Math.max(at - 1, 0));
      } else if (e.key === 'Enter') {
        e.preventDefault();
        void stateRef.current.copy(list[at]);
      }
    };
    window.addEventListener('keydown', key);
    return () => window.removeEventListener('keydown', key);
  }, []);

  const type = (text: string) => {
    setSearch(text);
    searchRef.current = text;
    setHighlight(0);
    void load(text);
  };

  let body;
  if (loading) body = <p className="p-6 text-center text-sm text-[#6e738d]">{t('common.loading')}</p>;
  else if (locked)
    body = (
      <div className="flex flex-col items-center gap-2 p-8 text-center text-sm text-[#a5adcb]" data-testid="quick-locked">
        <span className="text-3xl">🔒</span>
        {t('quickAccess.locked')}
      </div>
    );
  else if (entries.length === 0)
    body = <p className="p-6 text-center text-sm text-[#6e738d]">{search ? t('quickAccess.noResults') : t('quickAccess.noEntries')}</p>;
  else
    body = entries.map((entry, index) => {
      const note = entry.entry_type === 'note';
      return (
        <div
          key={entry.id}
          data-quick-row
          onMouseEnter={() => setHighlight(index)}
          onClick={() => !note && void copy(entry)}
          className={`flex items-center gap-3 rounded-lg px-3 py-2 ${index === highlight ? 'bg-[#363a4f]' : ''} ${
            note ? 'cursor-default opacity-60' : 'cursor-pointer'
          }`}
        >
          <span className="flex h-[1.75rem] w-[1.75rem] shrink-0 items-center justify-center rounded-md bg-[#24273a]">
            {faviconDomain(entry.url) ? <Favicon url={entry.url} size={24} className="h-5 w-5" /> : typeIcon(entry.entry_type)}
          </span>
          <span className="flex min-w-0 flex-1 flex-col">
            <span className="truncate text-[13px] text-[#cad3f5]">{entry.title}</span>
            {entry.username && <span className="truncate text-[11px] text-[#6e738d]">{entry.username}</span>}
          </span>
          {copiedId === entry.id ? (
            <span className="text-[#a6da95]">✓</span>
          ) : (
            index === highlight && !note && <span className="text-[11px] text-[#c6a0f6]">{t('quickAccess.copyAction')}</span>
          )}
        </div>
      );
    });

  return (
    <div className="flex h-full flex-col overflow-hidden rounded-[12px] bg-[#1e2030] text-[#cad3f5] select-none">
      <div className="flex items-center gap-2 px-4 py-3" onMouseDown={() => void startDragging().catch(() => {})}>
        <span>🔐</span>
        <span className="flex-1 text-sm font-semibold">{t('quickAccess.title')}</span>
        <button
          type="button"
          onMouseDown={(e) => e.stopPropagation()}
          onClick={() => void hideWindow().catch(() => {})}
          className="cursor-pointer text-[#6e738d]"
        >
          ✕
        </button>
      </div>
      <div className="mx-4 flex items-center gap-2 rounded-lg border border-[#363a4f] bg-[#24273a] px-3 py-2">
        <span className="text-[#6e738d]">⌕</span>
        <input
          ref={inputRef}
          value={search}
          onChange={(e) => type(e.target.value)}
          placeholder={t('quickAccess.searchPlaceholder')}
          className="flex-1 bg-transparent text-sm outline-none"
        />
      </div>
      <div className="min-h-0 flex-1 overflow-y-auto p-2">{body}</div>
      <div className="border-t border-[#363a4f] px-4 py-2 text-[11px] text-[#6e738d]">
        {t('quickAccess.footerHint')} {shownShortcut()}
      </div>
    </div>
  );
}

