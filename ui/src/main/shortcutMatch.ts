import { DEFAULT_SHORTCUTS, type Shortcuts } from '../core/shortcuts';

export const SHORTCUTS_STORAGE_KEY = 'app_shortcuts';

/** The stored record laid over the defaults; anything unreadable gives the defaults. */
export function loadShortcuts(storage: Pick<Storage, 'getItem'> = localStorage): Shortcuts {
  try {
    const stored = JSON.parse(storage.getItem(SHORTCUTS_STORAGE_KEY) ?? 'null');
    if (stored && typeof stored === 'object') return { ...DEFAULT_SHORTCUTS, ...stored };
  } catch {
    // unreadable JSON falls through to the defaults
  }
  return { ...DEFAULT_SHORTCUTS };
}

// The shortcut recorder writes these names for keys that a "+"-joined text cannot hold as they are.
const NAMED_KEYS: Record<string, string> = { space: ' ', plus: '+' };

export interface KeyLike {
  key: string;
  ctrlKey: boolean;
  metaKey: boolean;
  shiftKey: boolean;
  altKey: boolean;
}

/** Command (Super) counts as Ctrl, so "Ctrl+F" also answers Command+F. */
export function matchesShortcut(event: KeyLike, shortcut: string): boolean {
  const parts = shortcut.toLowerCase().split('+');
  let keyName = parts[parts.length - 1];
  // "Ctrl++" splits into an empty last part: the key is "+".
  if (keyName === '' && parts.length > 1) keyName = '+';
  const key = NAMED_KEYS[keyName] ?? keyName;
  return (
    (event.ctrlKey || event.metaKey) === parts.includes('ctrl') &&
    event.shiftKey === parts.includes('shift') &&
    event.altKey === parts.includes('alt') &&
    event.key.toLowerCase() === key
  );
}
