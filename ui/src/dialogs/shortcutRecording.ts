import type { Shortcuts } from '../core/shortcuts';
import type { KeyLike } from '../main/shortcutMatch';

const MODIFIER_KEYS = new Set(['Control', 'Shift', 'Alt', 'Meta']);
// "+" joins the parts and " " would vanish in the field: both keys are written by name.
const KEY_NAMES: Record<string, string> = { ' ': 'Space', '+': 'Plus' };

export type RecordedKey = { kind: 'cancel' } | { kind: 'ignore' } | { kind: 'set'; text: string };

/** What one key press means to a recorder: Escape cancels, a bare modifier waits, anything else is the shortcut. */
export function recordKey(event: KeyLike): RecordedKey {
  if (event.key === 'Escape') return { kind: 'cancel' };
  if (MODIFIER_KEYS.has(event.key)) return { kind: 'ignore' };
  const parts: string[] = [];
  if (event.ctrlKey || event.metaKey) parts.push('Ctrl');
  if (event.altKey) parts.push('Alt');
  if (event.shiftKey) parts.push('Shift');
  const named = KEY_NAMES[event.key];
  parts.push(named ?? ([...event.key].length === 1 ? event.key.toUpperCase() : event.key));
  return { kind: 'set', text: parts.join('+') };
}

/** The other action that already answers to `value`, if any; one combination never serves two actions. */
export function shortcutHolder(shortcuts: Shortcuts, key: keyof Shortcuts, value: string): keyof Shortcuts | null {
  const wanted = value.toLowerCase();
  const holder = (Object.keys(shortcuts) as Array<keyof Shortcuts>).find((other) => other !== key && shortcuts[other].toLowerCase() === wanted);
  return holder ?? null;
}
