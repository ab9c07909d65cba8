import { useEffect, useState } from 'react';
import { useTranslation } from 'react-i18next';
import type { Entry } from '../core/api';
import { EntryCard, type EntryCardProps } from './EntryCard';
import { Favicon } from './Favicon';
import { hasFavicon, typeIcon } from './entryDisplay';
import { useWindowedRows } from './windowing';

export const SPLIT_ROW_HEIGHT = 52;
export const LIST_ROW_HEIGHT = 38;
export const GRID_ROW_HEIGHT = 232;

/** One column, two from 640 px of window width, three from 1280 px. */
export const gridColumns = (width: number) => (width >= 1280 ? 3 : width >= 640 ? 2 : 1);

function useWindowWidth() {
  const [width, setWidth] = useState(() => window.innerWidth);
  useEffect(() => {
    const resize = () => setWidth(window.innerWidth);
    window.addEventListener('resize', resize);
    return () => window.removeEventListener('resize', resize);
  }, []);
  return width;
}

interface RowsProps {
  entries: Entry[];
  keyboardIndex: number;
  selectionMode: boolean;
  selected: ReadonlySet<number>;
  onRowClick: (entry: Entry, index: number) => void;
}

const Spacer = ({ height }: { height: number }) => (height > 0 ? <div style={{ height }} aria-hidden /> : null);

export function SplitRows({ entries, keyboardIndex, selectionMode, selected, onRowClick, detailId }: RowsProps & { detailId: number | null }) {
  const { ref, range, reveal } = useWindowedRows(entries.length, SPLIT_ROW_HEIGHT);
  useEffect(() => reveal(keyboardIndex), [keyboardIndex, reveal]);
  return (
    <div ref={ref} className="min-h-0 flex-1 overflow-y-auto" data-entry-list="split" data-count={entries.length}>
      <Spacer height={range.start * SPLIT_ROW_HEIGHT} />
      {entries.slice(range.start, range.end).map((entry, offset) => {
        const index = range.start + offset;
        const active = index === keyboardIndex || entry.id === detailId;
        return (
          <button
            key={entry.id}
            type="button"
            data-entry-item
            onClick={() => onRowClick(entry, index)}
            style={{ height: SPLIT_ROW_HEIGHT }}
            className={`flex w-full cursor-pointer items-center gap-2 border-b border-[#363a4f]/50 px-3 text-left ${
              active ? 'bg-[#363a4f]' : 'hover:bg-[#363a4f]/50'
            }`}
          >
            <span className="flex h-6 w-6 shrink-0 items-center justify-center">
              {selectionMode ? (selected.has(entry.id) ? '☑' : '☐') : hasFavicon(entry) ? <Favicon url={entry.url} size={24} className="h-5 w-5" /> : typeIcon(entry.entry_type)}
            </span>
            <span className="flex min-w-0 flex-1 flex-col">
              <span className="truncate text-[13px] text-[#cad3f5]">{entry.title}</span>
              {entry.username && <span className="truncate text-[11px] text-[#6e738d]">{entry.username}</span>}
            </span>
            {entry.is_favorite && <span className="text-[#eed49f]">★</span>}
            {entry.has_totp && <span className="rounded bg-[#1e2030] px-1 text-[10px] text-[#c6a0f6]">2FA</span>}
          </button>
        );
      })}
      <Spacer height={(entries.length - range.end) * SPLIT_ROW_HEIGHT} />
    </div>
  );
}

export function ListRows({
  entries,
  selectionMode,
  selected,
  onRowClick,
  onEdit,
  onDelete,
}: Omit<RowsProps, 'keyboardIndex'> & { onEdit: (entry: Entry) => void; onDelete: (entry: Entry) => void }) {
  const { ref, range } = useWindowedRows(entries.length, LIST_ROW_HEIGHT);
  return (
    <div ref={ref} className="min-h-0 flex-1 overflow-y-auto px-4" data-entry-list="list" data-count={entries.length}>
      <Spacer height={range.start * LIST_ROW_HEIGHT} />
      {entries.slice(range.start, range.end).map((entry, offset) => (
        <div
          key={entry.id}
          data-entry-item
          onClick={() => selectionMode && onRowClick(entry, range.start + offset)}
          style={{ height: LIST_ROW_HEIGHT }}
          className="group flex items-center gap-3 border-b border-[#363a4f]/50 px-2 text-[13px] hover:bg-[#363a4f]/50"
        >
          <span>{selectionMode ? (selected.has(entry.id) ? '☑' : '☐') : typeIcon(entry.entry_type)}</span>
          <span className="min-w-0 flex-1 truncate text-[#cad3f5]">{entry.title}</span>
          <span className="max-w-[160px] truncate text-[#6e738d]">{entry.username}</span>
          {entry.has_totp && <span className="rounded bg-[#1e2030] px-1 text-[10px] text-[#c6a0f6]">2FA</span>}
          <span className="hidden gap-2 group-hover:flex">
            <button type="button" onClick={() => onEdit(entry)} className="cursor-pointer text-[#a5adcb]">
              ✎
            </button>
            <button type="button" onClick={() => onDelete(entry)} className="cursor-pointer text-[#ed8796]">
              ✕
            </button>
          </span>
        </div>
      ))}
      <Spacer height={(entries.length - range.end) * LIST_ROW_HEIGHT} />
    </div>
  );
}

export function GridCards({
  entries,
  cardProps,
}: {
  entries: Entry[];
  cardProps: (entry: Entry) => Omit<EntryCardProps, 'entry'>;
}) {
  const columns = gridColumns(useWindowWidth());
  const rows = Math.ceil(entries.length / columns);
  const { ref, range } = useWindowedRows(rows, GRID_ROW_HEIGHT);
  const shown = entries.slice(range.start * columns, range.end * columns);
  return (
    <div ref={ref} className="min-h-0 flex-1 overflow-y-auto px-4" data-entry-list="grid" data-count={entries.length}>
      <Spacer height={range.start * GRID_ROW_HEIGHT} />
      <div className="grid gap-3" style={{ gridTemplateColumns: `repeat(${columns}, minmax(0, 1fr))`, gridAutoRows: GRID_ROW_HEIGHT - 12 }}>
        {shown.map((entry) => (
          <EntryCard key={entry.id} entry={entry} {...cardProps(entry)} />
        ))}
      </div>
      <Spacer height={(rows - range.end) * GRID_ROW_HEIGHT} />
    </div>
  );
}

export function EmptyList({
  favorites,
  searching,
  split,
  offerStart,
  onAdd,
  onImport,
}: {
  favorites: boolean;
  searching: boolean;
  split: boolean;
  offerStart: boolean;
  onAdd: () => void;
  onImport: () => void;
}) {
  const { t } = useTranslation();
  const key = favorites ? 'noFavorites' : searching ? 'noResults' : 'noEntries';
  return (
    <div className="flex flex-1 flex-col items-center justify-center gap-2 p-6 text-center text-[#6e738d]">
      <div className="text-4xl">{favorites ? '★' : '🔑'}</div>
      <p className="text-sm">{t(split ? `mainWindow.empty.${key}` : `mainWindow.empty.${key}Desc`)}</p>
      {!split && offerStart && (
        <div className="flex gap-2">
          <button type="button" onClick={onAdd} className="cursor-pointer rounded-lg bg-[#c6a0f6] px-3 py-1.5 text-xs font-semibold text-[#1e2030]">
            + {t('mainWindow.empty.addCta')}
          </button>
          <button type="button" onClick={onImport} className="cursor-pointer rounded-lg bg-[#363a4f] px-3 py-1.5 text-xs text-[#cad3f5]">
            {t('mainWindow.empty.importCta')}
          </button>
        </div>
      )}
    </div>
  );
}
