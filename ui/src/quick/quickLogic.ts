import type { Entry } from '../core/api';
import { invoke } from '../core/bridge';
import { DEFAULT_SHORTCUTS } from '../core/shortcuts';

export const QUICK_LIMIT = 12;
export const BLUR_HIDE_MS = 120;
export const COPIED_HIDE_MS = 700;
export const QUICK_READY_MARK = 'tessarine:quick-ready';

/** The first rows of a search, in the list's order: the rest of a long answer is not read. */
export async function firstEntries(search: string, count = QUICK_LIMIT): Promise<Entry[]> {
  const list = await invoke<Entry[]>('get_entries', { category: null, search }, { first: count });
  return list.slice(0, count);
}

export const isCopyable = (entry: Pick<Entry, 'entry_type' | 'password_enc'>) =>
  entry.entry_type !== 'note' && entry.password_enc !== '';

/** The text a quick copy puts on the clipboard: a card's number, an identity's document, else the secret. */
export function quickCopyText(entryType: string, secret: string): string {
  const field = entryType === 'card' ? 'number' : entryType === 'identity' ? 'id_number' : null;
  if (!field) return secret;
  try {
    const parsed = JSON.parse(secret);
    const value = parsed && typeof parsed === 'object' ? parsed[field] : undefined;
    return typeof value === 'string' && value !== '' ? value : secret;
  } catch {
    return secret;
  }
}

export function shownShortcut(storage: Pick<Storage, 'getItem'> = localStorage): string {
  try {
    const value = JSON.parse(storage.getItem('app_shortcuts') ?? 'null')?.quickAccess;
    return typeof value === 'string' && value ? value : DEFAULT_SHORTCUTS.quickAccess;
  } catch {
    return DEFAULT_SHORTCUTS.quickAccess;
  }
}
