import type { Entry } from '../core/api';
import { splitTags } from './entryDisplay';

export const FAVORITES = '__favorites__';
export const TAG_PREFIX = '__tag:';
export const SEARCH_QUIET_MS = 180;

/** none = all entries; else a category name, FAVORITES, or TAG_PREFIX + tag. */
export type Selection = string | null;

export interface HealthFilter {
  ids: number[];
  label: string;
}

export interface ListFilter {
  selected: Selection;
  healthFilter: HealthFilter | null;
  typeFilter: string | null;
}

/** Favourites, tags, health ids and types narrow the loaded list without a query. */
export function visibleEntries(entries: readonly Entry[], { selected, healthFilter, typeFilter }: ListFilter): Entry[] {
  let list: readonly Entry[] = entries;
  if (selected === FAVORITES) list = list.filter((e) => e.is_favorite);
  else if (selected?.startsWith(TAG_PREFIX)) {
    const tag = selected.slice(TAG_PREFIX.length);
    list = list.filter((e) => splitTags(e.tags).includes(tag));
  }
  if (healthFilter) {
    const ids = new Set(healthFilter.ids);
    list = list.filter((e) => ids.has(e.id));
  }
  if (typeFilter) list = list.filter((e) => e.entry_type === typeFilter);
  return list as Entry[];
}

/** The category the core is asked for: none for all entries, favourites and tags. */
export function searchCategory(selected: Selection): string | null {
  if (selected === null || selected === FAVORITES || selected.startsWith(TAG_PREFIX)) return null;
  return selected;
}

export interface HealthReport {
  total?: number;
  weak_ids?: number[];
  old_ids?: number[];
  reused_groups?: number[][];
}

/** Weak plus old plus the distinct ids of the reused groups. */
export function healthCount(report: HealthReport | null | undefined): number {
  if (!report) return 0;
  const reused = new Set((report.reused_groups ?? []).flat());
  return (report.weak_ids?.length ?? 0) + (report.old_ids?.length ?? 0) + reused.size;
}

export const badgeText = (count: number) => (count > 99 ? '99+' : String(count));

const WINDOW_DIALOGS = ['editor', 'generator', 'cloudStatus', 'settings', 'data', 'health', 'trash', 'audit', 'backup'] as const;

/** What Escape closes, first open item only. */
export const ESCAPE_ORDER = [...WINDOW_DIALOGS, 'selection', 'healthFilter'] as const;
export type EscapeItem = (typeof ESCAPE_ORDER)[number];

export function firstToClose(open: Partial<Record<EscapeItem, boolean>>): EscapeItem | null {
  return ESCAPE_ORDER.find((item) => open[item]) ?? null;
}

/** While one of these is open the window's arrow and action keys stay with it. */
export const BLOCKING_DIALOGS = [...WINDOW_DIALOGS, 'mfa'] as const;

export function nextIndex(key: 'ArrowDown' | 'ArrowUp', index: number, count: number): number {
  if (count === 0) return -1;
  return key === 'ArrowDown' ? Math.min(index + 1, count - 1) : Math.max(index - 1, 0);
}
