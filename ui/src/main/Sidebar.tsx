import { useState, type ReactNode } from 'react';
import { useTranslation } from 'react-i18next';
import type { Entry, SyncStatus } from '../core/api';
import { FAVORITES, TAG_PREFIX, type Selection } from './mainLogic';
import { typeIcon } from './entryDisplay';
import { confirmDialog } from './messageBox';

export interface TeamCategory {
  id: string;
  name: string;
  enc_key: string;
  owner_id?: string;
  [key: string]: unknown;
}

const SYNC_DISPLAY: Record<string, { icon: string; color: string; label: string }> = {
  Idle: { icon: '○', color: '#6e738d', label: 'sidebar.inactive' },
  Syncing: { icon: '↻', color: '#eed49f', label: 'sidebar.syncing' },
  Ok: { icon: '✓', color: '#a6da95', label: 'sidebar.upToDate' },
  Error: { icon: '✕', color: '#ed8796', label: 'sidebar.error' },
};

export const syncDisplay = (state: string) => SYNC_DISPLAY[state] ?? SYNC_DISPLAY.Idle;

export interface SidebarProps {
  categories: string[];
  selected: Selection;
  onSelect: (selection: Selection) => void;
  syncStatus: SyncStatus;
  avatarUrl: string;
  displayName: string;
  userEmail: string | null;
  onOpenCloud: () => void;
  recentEntries: Entry[];
  onSelectEntry: (entry: Entry) => void;
  onRenameCategory: (oldName: string, newName: string) => void;
  onDeleteCategory: (name: string) => void;
  teamCategories: TeamCategory[];
  /** Why the team categories could not be read, or null. */
  teamCategoriesError?: string | null;
  onOpenTeamCategory: (category: TeamCategory) => void;
  tags: string[];
}

function Item({ active, onClick, children }: { active: boolean; onClick: () => void; children: ReactNode }) {
  return (
    <button
      type="button"
      onClick={onClick}
      className={`flex w-full cursor-pointer items-center gap-2 truncate rounded-lg px-2 py-1.5 text-left text-[13px] ${
        active ? 'bg-[#363a4f] text-[#cad3f5]' : 'text-[#a5adcb] hover:bg-[#363a4f]/60'
      }`}
    >
      {children}
    </button>
  );
}

const Heading = ({ children }: { children: ReactNode }) => (
  <div className="mt-3 mb-1 px-2 text-[10px] font-semibold tracking-wider text-[#6e738d] uppercase">{children}</div>
);

function CategoryItem({
  name,
  active,
  onSelect,
  onRename,
  onDelete,
}: {
  name: string;
  active: boolean;
  onSelect: () => void;
  onRename: (newName: string) => void;
  onDelete: () => void;
}) {
  const { t } = useTranslation();
  const [editing, setEditing] = useState(false);
  const [text, setText] = useState(name);
  const commit = () => {
    setEditing(false);
    const trimmed = text.trim();
    if (trimmed && trimmed !== name) onRename(trimmed);
  };
  if (editing) {
    return (
      <input
        autoFocus
        value={text}
        onChange={(e) => setText(e.target.value)}
        onBlur={commit}
        onKeyDown={(e) => {
          if (e.key === 'Enter') commit();
          if (e.key === 'Escape') {
            e.stopPropagation();
            setEditing(false);
          }
        }}
        className="w-full rounded-lg border border-[#c6a0f6] bg-[#24273a] px-2 py-1 text-[13px] text-[#cad3f5] outline-none"
      />
    );
  }
  return (
    <div className="group relative">
      <Item active={active} onClick={onSelect}>
        <span className="truncate">{name}</span>
      </Item>
      <div className="absolute top-1 right-1 hidden gap-1 group-hover:flex">
        <button
          type="button"
          title={t('sidebar.rename')}
          onClick={() => {
            setText(name);
            setEditing(true);
          }}
          className="cursor-pointer px-1 text-xs text-[#a5adcb] hover:text-[#cad3f5]"
        >
          ✎
        </button>
        <button type="button" title={t('sidebar.deleteCategory')} onClick={onDelete} className="cursor-pointer px-1 text-xs text-[#ed8796]">
          ✕
        </button>
      </div>
    </div>
  );
}

export function Sidebar(props: SidebarProps) {
  const { t } = useTranslation();
  const { selected, onSelect } = props;
  const sync = syncDisplay(props.syncStatus.state);
  const initial = (props.displayName || props.userEmail || '?').charAt(0).toUpperCase() || '?';
  const removeCategory = async (name: string) => {
    if (await confirmDialog(t('sidebar.deleteCategoryConfirm', { name }))) props.onDeleteCategory(name);
  };
  return (
    <aside data-tour="sidebar" className="flex w-[13rem] shrink-0 flex-col border-r border-[#363a4f] bg-[#1e2030]">
      <div className="flex items-center gap-2 px-4 py-4 text-[15px] font-semibold text-[#cad3f5]">
        <span>🔐</span>
        <span>{t('common.appName')}</span>
      </div>
      <nav className="flex-1 overflow-y-auto px-2">
        <Item active={selected === null} onClick={() => onSelect(null)}>
          {t('sidebar.allEntries')}
        </Item>
        <Item active={selected === FAVORITES} onClick={() => onSelect(FAVORITES)}>
          <span>★</span> {t('sidebar.favorites')}
        </Item>
        {props.recentEntries.length > 0 && (
          <>
            <Heading>{t('sidebar.recent')}</Heading>
            {props.recentEntries.map((entry) => (
              <Item key={entry.id} active={false} onClick={() => props.onSelectEntry(entry)}>
                <span>{typeIcon(entry.entry_type)}</span>
                <span className="truncate">{entry.title}</span>
              </Item>
            ))}
          </>
        )}
        {props.categories.length > 0 && (
          <>
            <Heading>{t('sidebar.categories')}</Heading>
            {props.categories.map((name) => (
              <CategoryItem
                key={name}
                name={name}
                active={selected === name}
                onSelect={() => onSelect(name)}
                onRename={(newName) => props.onRenameCategory(name, newName)}
                onDelete={() => void removeCategory(name)}
              />
            ))}
          </>
        )}
        {props.tags.length > 0 && (
          <>
            <Heading>{t('sidebar.tags')}</Heading>
            {props.tags.map((tag) => (
              <Item key={tag} active={selected === TAG_PREFIX + tag} onClick={() => onSelect(TAG_PREFIX + tag)}>
                #{tag}
              </Item>
            ))}
          </>
        )}
        {(props.teamCategories.length > 0 || props.teamCategoriesError) && (
          <>
            <Heading>{t('sidebar.teamCategories')}</Heading>
            {props.teamCategoriesError && (
              <p role="alert" className="px-2 py-1 text-[11px] text-[#ed8796]">
                {props.teamCategoriesError}
              </p>
            )}
            {props.teamCategories.map((category) => (
              <Item key={category.id} active={false} onClick={() => props.onOpenTeamCategory(category)}>
                <span>👥</span>
                <span className="truncate">{category.name}</span>
              </Item>
            ))}
          </>
        )}
      </nav>
      <button
        type="button"
        onClick={props.onOpenCloud}
        className="flex cursor-pointer items-center gap-2 border-t border-[#363a4f] px-3 py-3 text-left hover:bg-[#24273a]"
      >
        {props.avatarUrl ? (
          <img src={props.avatarUrl} alt="" className="h-[1.75rem] w-[1.75rem] rounded-full object-cover" />
        ) : (
          <span className="flex h-[1.75rem] w-[1.75rem] items-center justify-center rounded-full bg-gradient-to-br from-[#c6a0f6] to-[#8aadf4] text-xs font-bold text-[#1e2030]">
            {initial}
          </span>
        )}
        <span className="flex min-w-0 flex-col">
          <span className="truncate text-xs text-[#cad3f5]">{t('sidebar.cloud')}</span>
          <span className="text-[11px]" style={{ color: sync.color }}>
            {t('sidebar.sync')} {sync.icon} {t(sync.label)}
          </span>
        </span>
      </button>
    </aside>
  );
}
