import { useCallback, useEffect, useMemo, useRef, useState } from 'react';
import { useTranslation } from 'react-i18next';
import { api, type Entry, type EntryInput } from '../core/api';
import type { SortKey, Vault } from '../core/useVault';
import { EntryDetail } from './EntryDetail';
import { EntryDialog } from './EntryDialog';
import { EmptyList, GridCards, ListRows, SplitRows } from './EntryViews';
import { GeneratorDialog } from './GeneratorDialog';
import { OnboardingTour, TOUR_STEPS } from './OnboardingTour';
import { Sidebar, type TeamCategory } from './Sidebar';
import { typeIcon } from './entryDisplay';
import {
  BLOCKING_DIALOGS,
  FAVORITES,
  SEARCH_QUIET_MS,
  badgeText,
  firstToClose,
  nextIndex,
  searchCategory,
  visibleEntries,
  type HealthFilter,
  type Selection,
} from './mainLogic';
import { MainDialogs } from './MainDialogs';
import type { DialogFlag, SharePrefill } from './dialogTypes';
import { confirmDialog } from './messageBox';
import { matchesShortcut } from './shortcutMatch';
import { useDevicePreferences } from './useDevicePreferences';
import { useHealthBadge, useTeamCategories } from './mainEffects';

export { alertDialog, confirmDialog } from './messageBox';
export { useDevicePreferences, type DevicePreferences } from './useDevicePreferences';

export type ViewMode = 'split' | 'grid' | 'list';
export type Editor = { mode: 'closed' } | { mode: 'new' } | { mode: 'edit'; entry: Entry };


const SORT_KEYS: Array<{ key: SortKey; label: string }> = [
  { key: 'name-asc', label: 'mainWindow.sortOptions.nameAsc' },
  { key: 'name-desc', label: 'mainWindow.sortOptions.nameDesc' },
  { key: 'updated-desc', label: 'mainWindow.sortOptions.updatedDesc' },
  { key: 'created-desc', label: 'mainWindow.sortOptions.createdDesc' },
];
const TYPE_FILTERS = ['password', 'note', 'card', 'identity'];
const TEAM_VALUE = 'team:';

const isTextField = (el: Element | null) =>
  !!el && (el.tagName === 'TEXTAREA' || (el.tagName === 'INPUT' && !['checkbox', 'radio', 'range', 'button'].includes((el as HTMLInputElement).type)));

export function MainWindow({ vault }: { vault: Vault }) {
  const { t } = useTranslation();
  const prefs = useDevicePreferences();
  const [selected, setSelected] = useState<Selection>(null);
  const [searchText, setSearchText] = useState('');
  const [typeFilter, setTypeFilter] = useState<string | null>(null);
  const [viewMode, setViewMode] = useState<ViewMode>('split');
  const [detail, setDetail] = useState<Entry | null>(null);
  const [keyboardIndex, setKeyboardIndex] = useState(-1);
  const [editor, setEditor] = useState<Editor>({ mode: 'closed' });
  const [dialogs, setDialogs] = useState<Partial<Record<DialogFlag, boolean>>>({});
  const [selectionMode, setSelectionMode] = useState(false);
  const [selectedIds, setSelectedIds] = useState<Set<number>>(new Set());
  const [movePickerOpen, setMovePickerOpen] = useState(false);
  const [moveTarget, setMoveTarget] = useState('');
  const [healthFilter, setHealthFilter] = useState<HealthFilter | null>(null);
  const [sharePrefill, setSharePrefill] = useState<SharePrefill | null>(null);
  const [shareOpen, setShareOpen] = useState(false);
  const [openTeamCategory, setOpenTeamCategory] = useState<TeamCategory | null>(null);
  const [tourVisible, setTourVisible] = useState(false);
  const [sortMenuOpen, setSortMenuOpen] = useState(false);
  const searchRef = useRef<HTMLInputElement>(null);
  const searchTimer = useRef<ReturnType<typeof setTimeout> | undefined>(undefined);
  const { teamCategories, teamCategoriesError, setTeamCategories } = useTeamCategories(vault.syncStatus.last_sync);
  const healthCount = useHealthBadge(vault.entries, prefs.passwordMaxAge, t);

  const visible = useMemo(
    () => visibleEntries(vault.entries, { selected, healthFilter, typeFilter }),
    [vault.entries, selected, healthFilter, typeFilter],
  );
  // The pane shows the listed entry itself, so a favourite or an edit shows at once, and an entry the
  // list no longer holds leaves the pane rather than lingering there with a stale state.
  const detailEntry = detail ? (visible.find((e) => e.id === detail.id) ?? null) : null;

  const openDialog = (flag: DialogFlag) => setDialogs((d) => ({ ...d, [flag]: true }));
  const closeDialog = useCallback((flag: DialogFlag) => setDialogs((d) => ({ ...d, [flag]: false })), []);
  const editorOpen = editor.mode !== 'closed';

  useEffect(() => {
    api.getVaultSetting('tutorial_seen').then(
      (seen) => setTourVisible(seen !== 'true'),
      () => {},
    );
  }, []);
  useEffect(() => () => clearTimeout(searchTimer.current), []);

  const closeTour = useCallback(() => {
    setTourVisible(false);
    api.setVaultSetting('tutorial_seen', 'true').catch(() => {});
  }, []);

  const choose = (next: Selection) => {
    setSelected(next);
    setKeyboardIndex(-1);
    clearTimeout(searchTimer.current);
    vault.search(searchCategory(next), searchText).catch(() => {});
  };

  const typeSearch = (text: string) => {
    setSearchText(text);
    setKeyboardIndex(-1);
    clearTimeout(searchTimer.current);
    if (selected === FAVORITES) return;
    searchTimer.current = setTimeout(() => {
      vault.search(searchCategory(selected), text).catch(() => {});
    }, SEARCH_QUIET_MS);
  };

  const clearSelection = () => {
    setSelectionMode(false);
    setSelectedIds(new Set());
    setMovePickerOpen(false);
    setMoveTarget('');
  };
  const finishSelection = () => {
    setSelectedIds(new Set());
    setMovePickerOpen(false);
    setMoveTarget('');
  };
  const toggleSelected = (id: number) =>
    setSelectedIds((set) => {
      const next = new Set(set);
      if (!next.delete(id)) next.add(id);
      return next;
    });

  const deleteWithConfirm = async (entry: Entry) => {
    if (!(await confirmDialog(t('mainWindow.deleteConfirm', { title: entry.title })))) return false;
    await vault.deleteEntry(entry.id);
    if (detail?.id === entry.id) setDetail(null);
    return true;
  };

  const bulkDelete = async () => {
    if (!(await confirmDialog(t('mainWindow.bulkDeleteConfirm', { count: selectedIds.size })))) return;
    for (const id of selectedIds) await vault.deleteEntry(id);
    finishSelection();
  };

  const moveSelected = async () => {
    await moveEntries([...selectedIds], moveTarget, teamCategories);
    await vault.refreshAll();
    finishSelection();
  };

  const share = async (entry: Entry) => {
    const password = await vault.getPassword(entry.id).catch(() => '');
    setSharePrefill({ name: entry.title, password, note: entry.notes });
    setShareOpen(true);
  };

  const saveEntry = async (input: EntryInput) => {
    const ok = editor.mode === 'edit' ? await vault.updateEntry(editor.entry.id, input) : await vault.addEntry(input);
    if (ok) setEditor({ mode: 'closed' });
    return ok;
  };

  // One handler on the window, reading this render's state.
  const keyHandler = useRef<(e: KeyboardEvent) => void>(() => {});
  keyHandler.current = (e: KeyboardEvent) => {
    const typing = isTextField(document.activeElement);
    const blocked = editorOpen || BLOCKING_DIALOGS.some((flag) => flag !== 'editor' && dialogs[flag as DialogFlag]);
    if (viewMode === 'split' && !blocked && !selectionMode && !typing) {
      if (e.key === 'ArrowDown' || e.key === 'ArrowUp') {
        e.preventDefault();
        const index = nextIndex(e.key, keyboardIndex, visible.length);
        setKeyboardIndex(index);
        if (index >= 0) setDetail(visible[index]);
        return;
      }
      if (e.key === 'Delete' && keyboardIndex >= 0 && visible[keyboardIndex]) {
        const count = visible.length;
        const index = keyboardIndex;
        void deleteWithConfirm(visible[index]).then((done) => {
          if (!done) return;
          setDetail(null);
          setKeyboardIndex(Math.min(index, count - 2));
        });
        return;
      }
      if (e.key === 'Enter' && keyboardIndex >= 0 && visible[keyboardIndex]) {
        e.preventDefault();
        setEditor({ mode: 'edit', entry: visible[keyboardIndex] });
        return;
      }
    }
    if (e.key === 'Escape') {
      const item = firstToClose({
        editor: editorOpen,
        generator: !!dialogs.generator,
        cloudStatus: !!dialogs.cloudStatus,
        settings: !!dialogs.settings,
        data: !!dialogs.data,
        health: !!dialogs.health,
        trash: !!dialogs.trash,
        audit: !!dialogs.audit,
        backup: !!dialogs.backup,
        selection: selectionMode,
        healthFilter: !!healthFilter,
      });
      if (item === 'editor') setEditor({ mode: 'closed' });
      else if (item === 'selection') clearSelection();
      else if (item === 'healthFilter') setHealthFilter(null);
      else if (item) closeDialog(item);
      return;
    }
    const { search, lock, newEntry } = prefs.shortcuts;
    if (!typing && matchesShortcut(e, search)) {
      e.preventDefault();
      searchRef.current?.focus();
    } else if (matchesShortcut(e, lock)) {
      e.preventDefault();
      vault.lock().catch(() => {});
    } else if (!typing && matchesShortcut(e, newEntry)) {
      e.preventDefault();
      setEditor({ mode: 'new' });
    }
  };
  useEffect(() => {
    const listener = (e: KeyboardEvent) => keyHandler.current(e);
    window.addEventListener('keydown', listener);
    return () => window.removeEventListener('keydown', listener);
  }, []);

  const cardProps = (entry: Entry) => ({
    onEdit: (e: Entry) => setEditor({ mode: 'edit', entry: e }),
    onDelete: (e: Entry) => void deleteWithConfirm(e),
    onToggleFavorite: vault.toggleFavorite,
    getPassword: vault.getPassword,
    clipboardClearSeconds: prefs.clipboardClearSec,
    selectionMode,
    isSelected: selectedIds.has(entry.id),
    onToggleSelect: toggleSelected,
  });

  const rowClick = (entry: Entry, index: number) => {
    if (selectionMode) return toggleSelected(entry.id);
    setDetail(entry);
    setKeyboardIndex(index);
  };

  const split = viewMode === 'split';
  const bars = (
    <>
      {selectionMode && (
        <div className="flex flex-wrap items-center gap-2 border-b border-[#363a4f] px-3 py-2 text-xs text-[#cad3f5]">
          <span>{selectedIds.size > 0 ? t('mainWindow.selected', { count: selectedIds.size }) : t('mainWindow.clickToSelect')}</span>
          {selectedIds.size > 0 && (
            <>
              <button type="button" onClick={() => setMovePickerOpen(!movePickerOpen)} className="cursor-pointer rounded bg-[#363a4f] px-2 py-0.5">
                {split ? t('mainWindow.move') : t('mainWindow.moveToCategory')}
              </button>
              <button type="button" onClick={() => void bulkDelete()} className="cursor-pointer rounded bg-[#363a4f] px-2 py-0.5 text-[#ed8796]">
                {t('mainWindow.bulkDelete')}
              </button>
            </>
          )}
          <button type="button" onClick={clearSelection} className="ml-auto cursor-pointer">
            ✕
          </button>
          {movePickerOpen && (
            <div className="flex w-full gap-2">
              <select
                value={moveTarget}
                onChange={(e) => setMoveTarget(e.target.value)}
                className="flex-1 rounded border border-[#363a4f] bg-[#24273a] px-2 py-1"
              >
                <option value="">{t('mainWindow.selectCategory')}</option>
                <optgroup label={t('mainWindow.localCategoriesGroup')}>
                  {vault.categories.map((c) => (
                    <option key={c} value={c}>
                      {c}
                    </option>
                  ))}
                </optgroup>
                {teamCategories.length > 0 && (
                  <optgroup label={t('mainWindow.teamCategoriesGroup')}>
                    {teamCategories.map((c) => (
                      <option key={c.id} value={TEAM_VALUE + c.id}>
                        👥 {c.name}
                      </option>
                    ))}
                  </optgroup>
                )}
              </select>
              <button type="button" disabled={!moveTarget} onClick={() => void moveSelected()} className="cursor-pointer rounded bg-[#c6a0f6] px-2 text-[#1e2030] disabled:opacity-40">
                OK
              </button>
            </div>
          )}
        </div>
      )}
      {healthFilter &&
        (split ? (
          <div className="flex items-center gap-2 border-b border-[#363a4f] px-3 py-2 text-xs text-[#cad3f5]">
            🛡 {healthFilter.label} ({healthFilter.ids.length})
            <button type="button" onClick={() => setHealthFilter(null)} className="ml-auto cursor-pointer">
              ✕
            </button>
          </div>
        ) : (
          <div className="flex items-center gap-2 px-4 py-2 text-xs text-[#cad3f5]">
            {t('mainWindow.filterLabel', { label: healthFilter.label, count: healthFilter.ids.length })}
            <button type="button" onClick={() => setHealthFilter(null)} className="cursor-pointer text-[#a5adcb]">
              ✕ {t('mainWindow.removeFilter')}
            </button>
          </div>
        ))}
      {vault.error && (
        <div className="flex items-center gap-2 bg-[#ed8796]/15 px-3 py-2 text-xs text-[#ed8796]" role="alert">
          <span className="flex-1">{vault.error}</span>
          <button type="button" onClick={vault.clearError} className="cursor-pointer">
            ✕
          </button>
        </div>
      )}
    </>
  );

  const empty = (
    <EmptyList
      favorites={selected === FAVORITES}
      searching={searchText !== ''}
      split={split}
      offerStart={vault.entries.length === 0 && searchText === '' && selected !== FAVORITES}
      onAdd={() => setEditor({ mode: 'new' })}
      onImport={() => openDialog('data')}
    />
  );

  const headerButton = (label: string, onClick: () => void, extra: Record<string, string> = {}) => (
    <button type="button" onClick={onClick} className="cursor-pointer rounded-md px-2 py-1 text-xs whitespace-nowrap text-[#a5adcb] hover:bg-[#363a4f] hover:text-[#cad3f5]" {...extra}>
      {label}
    </button>
  );

  return (
    <div className="flex h-full bg-[#24273a] text-[#cad3f5]">
      <Sidebar
        categories={vault.categories}
        selected={selected}
        onSelect={choose}
        syncStatus={vault.syncStatus}
        avatarUrl={vault.avatarUrl}
        displayName={vault.displayName}
        userEmail={vault.storedEmail}
        onOpenCloud={() => openDialog('cloudStatus')}
        recentEntries={vault.recentEntries}
        onSelectEntry={(entry) => setEditor({ mode: 'edit', entry })}
        onRenameCategory={(a, b) => void vault.renameCategory(a, b)}
        onDeleteCategory={(name) => void vault.deleteCategory(name)}
        teamCategories={teamCategories}
        teamCategoriesError={teamCategoriesError}
        onOpenTeamCategory={setOpenTeamCategory}
        tags={vault.allTags}
      />
      <div className="flex min-w-0 flex-1 flex-col">
        <header className="flex flex-wrap items-center gap-1 border-b border-[#363a4f] px-3 py-2">
          <input
            ref={searchRef}
            type="search"
            data-tour="search"
            value={searchText}
            onChange={(e) => typeSearch(e.target.value)}
            placeholder={`${t('mainWindow.searchPlaceholder')} (${prefs.shortcuts.search})`}
            className="w-56 rounded-lg border border-[#363a4f] bg-[#1e2030] px-3 py-1.5 text-[13px] outline-none focus:border-[#c6a0f6]"
          />
          {teamCategories.length > 0 && headerButton('👥 ⌕', () => openDialog('teamSearch'), { title: t('teamSearch.buttonTitle') })}
          {headerButton('📤', () => {
            setSharePrefill(null);
            setShareOpen(true);
          }, { title: t('send.buttonTitle') })}
          <div className="flex-1" />
          <div className="flex rounded-md bg-[#1e2030]">
            <button type="button" onClick={() => setTypeFilter(null)} className={`cursor-pointer px-2 py-1 text-xs ${typeFilter === null ? 'text-[#c6a0f6]' : 'text-[#6e738d]'}`}>
              {t('mainWindow.all')}
            </button>
            {TYPE_FILTERS.map((type) => (
              <button key={type} type="button" onClick={() => setTypeFilter(type)} className={`cursor-pointer px-1.5 py-1 text-xs ${typeFilter === type ? 'bg-[#363a4f]' : ''}`}>
                {typeIcon(type)}
              </button>
            ))}
          </div>
          <div className="flex rounded-md bg-[#1e2030]">
            {(
              [
                ['split', '⊟'],
                ['grid', '⊞'],
                ['list', '≡'],
              ] as const
            ).map(([mode, icon]) => (
              <button
                key={mode}
                type="button"
                title={t(`mainWindow.views.${mode}`)}
                aria-pressed={viewMode === mode}
                onClick={() => setViewMode(mode)}
                className={`cursor-pointer px-2 py-1 text-xs ${viewMode === mode ? 'bg-[#363a4f] text-[#c6a0f6]' : 'text-[#6e738d]'}`}
              >
                {icon}
              </button>
            ))}
          </div>
          <div className="relative">
            {headerButton(`⇅ ${t(SORT_KEYS.find((s) => s.key === vault.sortBy)?.label ?? SORT_KEYS[0].label)}`, () => setSortMenuOpen(!sortMenuOpen))}
            {sortMenuOpen && <SortMenu current={vault.sortBy} onChoose={(key) => { vault.updateSort(key); setSortMenuOpen(false); }} onClose={() => setSortMenuOpen(false)} />}
          </div>
          {headerButton(`☑ ${t('mainWindow.select')}`, () => (selectionMode ? clearSelection() : setSelectionMode(true)))}
          {headerButton(`⚙ ${t('mainWindow.generate')}`, () => openDialog('generator'), { title: t('mainWindow.generatorTitle') })}
          {headerButton(`⇄ ${t('mainWindow.data')}`, () => openDialog('data'))}
          <span className="relative">
            {headerButton(`🛡 ${t('mainWindow.health')}`, () => openDialog('health'), { 'data-tour': 'health' })}
            {healthCount > 0 && (
              <span data-testid="health-badge" className="absolute -top-1 -right-1 rounded-full bg-[#ed8796] px-1 text-[9px] font-bold text-[#1e2030]">
                {badgeText(healthCount)}
              </span>
            )}
          </span>
          {headerButton(`📋 ${t('mainWindow.audit')}`, () => openDialog('audit'))}
          {headerButton(`💾 ${t('mainWindow.backup')}`, () => openDialog('backup'))}
          {headerButton(`🔐 ${t('mainWindow.mfa')}`, () => openDialog('mfa'))}
          {headerButton(`✦ ${t('mainWindow.settings')}`, () => openDialog('settings'), { 'data-tour': 'settings' })}
          {headerButton(`🗑 ${t('mainWindow.trash')}`, () => openDialog('trash'))}
          {headerButton(`🔒 ${t('mainWindow.lock')}`, () => void vault.lock().catch(() => {}), {
            title: t('mainWindow.lockTitle', { shortcut: prefs.shortcuts.lock }),
          })}
        </header>
        {split ? (
          <div className="flex min-h-0 flex-1">
            <div className="flex w-[280px] shrink-0 flex-col border-r border-[#363a4f]">
              {bars}
              {visible.length === 0 ? (
                empty
              ) : (
                <>
                  <SplitRows
                    entries={visible}
                    keyboardIndex={keyboardIndex}
                    selectionMode={selectionMode}
                    selected={selectedIds}
                    onRowClick={rowClick}
                    detailId={detailEntry?.id ?? null}
                  />
                  <div className="flex gap-3 border-t border-[#363a4f] px-3 py-1.5 text-[10px] text-[#6e738d]">
                    <span>{t('mainWindow.hints.navigate')}</span>
                    <span>{t('mainWindow.hints.editEnter')}</span>
                    <span>{t('mainWindow.hints.deleteTrash')}</span>
                  </div>
                </>
              )}
            </div>
            <EntryDetail
              entry={detailEntry}
              onEdit={(entry) => setEditor({ mode: 'edit', entry })}
              onDelete={(id) => {
                const entry = vault.entries.find((e) => e.id === id) ?? detailEntry;
                if (entry) void deleteWithConfirm(entry).then((done) => done && setDetail(null));
              }}
              onToggleFavorite={vault.toggleFavorite}
              onShare={(entry) => void share(entry)}
              getPassword={vault.getPassword}
              clipboardClearSec={prefs.clipboardClearSec}
            />
          </div>
        ) : (
          <div className="flex min-h-0 flex-1 flex-col pt-2">
            {bars}
            {visible.length === 0 ? (
              empty
            ) : viewMode === 'grid' ? (
              <GridCards entries={visible} cardProps={cardProps} />
            ) : (
              <ListRows
                entries={visible}
                selectionMode={selectionMode}
                selected={selectedIds}
                onRowClick={rowClick}
                onEdit={(entry) => setEditor({ mode: 'edit', entry })}
                onDelete={(entry) => void deleteWithConfirm(entry)}
              />
            )}
          </div>
        )}
      </div>
      <button
        type="button"
        data-tour="new-entry"
        title={t('mainWindow.newEntryTitle', { shortcut: prefs.shortcuts.newEntry })}
        onClick={() => setEditor({ mode: 'new' })}
        className="fixed right-[1.5rem] bottom-[1.5rem] flex h-[3rem] w-[3rem] cursor-pointer items-center justify-center rounded-full bg-[#c6a0f6] text-2xl text-[#1e2030] shadow-lg"
      >
        +
      </button>
      {editorOpen && (
        <EntryDialog
          entry={editor.mode === 'edit' ? editor.entry : undefined}
          categories={vault.categories}
          onSave={saveEntry}
          onClose={() => setEditor({ mode: 'closed' })}
          error={vault.error}
          clearError={vault.clearError}
        />
      )}
      {dialogs.generator && <GeneratorDialog onClose={() => closeDialog('generator')} />}
      <MainDialogs
        flags={dialogs}
        close={closeDialog}
        share={shareOpen ? { prefill: sharePrefill, close: () => { setShareOpen(false); setSharePrefill(null); } } : null}
        teamCategory={openTeamCategory}
        openTeamCategory={setOpenTeamCategory}
        closeTeamCategory={() => setOpenTeamCategory(null)}
        teamCategories={teamCategories}
        setTeamCategories={setTeamCategories}
        setHealthFilter={setHealthFilter}
        prefs={prefs}
        vault={vault}
        showTour={() => {
          closeDialog('settings');
          setTourVisible(true);
        }}
      />
      {tourVisible && <OnboardingTour steps={TOUR_STEPS} onClose={closeTour} />}
    </div>
  );
}

/** Moves entries one at a time; a failure only skips that entry. A team that vanished stops the move. */
export async function moveEntries(ids: number[], target: string, teams: TeamCategory[]): Promise<void> {
  if (target.startsWith(TEAM_VALUE)) {
    const team = teams.find((c) => c.id === target.slice(TEAM_VALUE.length));
    if (!team) return;
    for (const id of ids) await api.teamMoveLocalEntry(id, team.id, team.enc_key).catch(() => {});
    return;
  }
  for (const id of ids) await api.moveEntryCategory(id, target).catch(() => {});
}

function SortMenu({ current, onChoose, onClose }: { current: SortKey; onChoose: (key: SortKey) => void; onClose: () => void }) {
  const { t } = useTranslation();
  const ref = useRef<HTMLDivElement>(null);
  useEffect(() => {
    const press = (e: MouseEvent) => {
      if (!ref.current?.contains(e.target as Node)) onClose();
    };
    document.addEventListener('mousedown', press);
    return () => document.removeEventListener('mousedown', press);
  }, [onClose]);
  return (
    <div ref={ref} role="menu" className="absolute top-full right-0 z-50 mt-1 w-52 rounded-lg border border-[#363a4f] bg-[#1e2030] py-1 shadow-xl">
      {SORT_KEYS.map(({ key, label }) => (
        <button
          key={key}
          type="button"
          role="menuitem"
          onClick={() => onChoose(key)}
          className={`block w-full cursor-pointer px-3 py-1.5 text-left text-xs ${key === current ? 'text-[#c6a0f6]' : 'text-[#cad3f5]'} hover:bg-[#363a4f]`}
        >
          {t(label)}
        </button>
      ))}
    </div>
  );
}

export default MainWindow;
