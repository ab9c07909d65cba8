import { useEffect, useMemo, useState } from 'react';
import { useTranslation } from 'react-i18next';
import { api } from '../core/api';
import { errorText } from '../core/useVault';
import type { TeamCategory } from '../main/Sidebar';
import { DialogHeader, DialogShell, FAIL_RED, INPUT, TEAM_BLUE } from './dialogParts';
import { filterTeamSearch, type TeamEntry, type TeamSearchItem } from './teamLogic';

export interface TeamSearchDialogProps {
  categories: TeamCategory[];
  onClose: () => void;
  onOpenCategory: (category: TeamCategory) => void;
}

interface Unread {
  category: TeamCategory;
  error: string;
}

/** Reads every category's entries at once; a category that fails to read adds its reason instead of entries. */
async function readAll(categories: TeamCategory[]): Promise<{ items: TeamSearchItem[]; unread: Unread[] }> {
  const answers = await Promise.allSettled(categories.map((category) => api.teamListEntries(category.id, category.enc_key)));
  const items: TeamSearchItem[] = [];
  const unread: Unread[] = [];
  answers.forEach((answer, at) => {
    const category = categories[at];
    if (answer.status === 'rejected') unread.push({ category, error: errorText(answer.reason) });
    else if (Array.isArray(answer.value)) items.push(...(answer.value as TeamEntry[]).map((entry) => ({ entry, category })));
  });
  return { items, unread };
}

export function TeamSearchDialog({ categories, onClose, onOpenCategory }: TeamSearchDialogProps) {
  const { t } = useTranslation();
  const [items, setItems] = useState<TeamSearchItem[]>([]);
  const [unread, setUnread] = useState<Unread[]>([]);
  const [loading, setLoading] = useState(true);
  const [query, setQuery] = useState('');

  useEffect(() => {
    let live = true;
    setLoading(true);
    void readAll(categories).then((read) => {
      if (!live) return;
      setItems(read.items);
      setUnread(read.unread);
      setLoading(false);
    });
    return () => {
      live = false;
    };
  }, [categories]);

  const shown = useMemo(() => filterTeamSearch(items, query), [items, query]);

  return (
    <DialogShell label={t('teamSearch.title')} width={560} maxHeight="80vh" onClose={onClose}>
      <DialogHeader icon="👥" color={TEAM_BLUE} onClose={onClose}>
        <span className="flex-1 text-[14px] font-semibold">{t('teamSearch.title')}</span>
      </DialogHeader>
      <div className="relative px-4 py-2">
        <span className="absolute top-1/2 left-6 -translate-y-1/2 text-[#6e738d]">⌕</span>
        <input autoFocus type="search" value={query} onChange={(e) => setQuery(e.target.value)} placeholder={t('teamSearch.placeholder')} className={`${INPUT} pl-7`} />
      </div>
      <div className="min-h-0 flex-1 overflow-y-auto px-4 py-2 text-[12px]">
        {!loading &&
          unread.map(({ category, error }) => (
            <p key={category.id} role="alert" className="mb-1" style={{ color: FAIL_RED }}>
              {t('teamSearch.unread', { name: category.name, error })}
            </p>
          ))}
        {loading ? (
          <p className="text-[#6e738d]">{t('common.loading')}</p>
        ) : shown.length === 0 ? (
          // With a category unread, "nothing found" would be a claim about entries no one saw.
          unread.length === 0 &&
          <p className="text-[#6e738d]">{query.trim() ? t('teamSearch.noResults', { query }) : t('teamSearch.empty')}</p>
        ) : (
          shown.map(({ entry, category }) => (
            <button
              key={`${category.id}/${entry.id}`}
              type="button"
              data-search-result
              onClick={() => {
                onOpenCategory(category);
                onClose();
              }}
              className="mb-1 flex w-full cursor-pointer flex-col items-start rounded-lg bg-[#1e2030] px-3 py-1.5 text-left hover:bg-[#363a4f]"
            >
              <span className="flex w-full items-center gap-2">
                <span className="flex-1 truncate font-medium">{entry.title}</span>
                <span className="rounded px-1.5 text-[10px]" style={{ color: TEAM_BLUE, background: `${TEAM_BLUE}22` }}>
                  👥 {category.name}
                </span>
              </span>
              {entry.username && <span className="truncate text-[#a5adcb]">{entry.username}</span>}
              {entry.url && (
                <span className="truncate" style={{ color: TEAM_BLUE }}>
                  {entry.url}
                </span>
              )}
            </button>
          ))
        )}
      </div>
      <div className="flex items-center justify-between border-t border-[#363a4f] px-4 py-2 text-[12px]">
        <span className="text-[#6e738d]">{(items.length > 0 || unread.length === 0) && t('teamSearch.foundCount', { count: shown.length, total: items.length })}</span>
        <button type="button" onClick={onClose} className="cursor-pointer rounded-lg bg-[#363a4f] px-3 py-1">
          {t('common.close')}
        </button>
      </div>
    </DialogShell>
  );
}
