import { useCallback, useEffect, useRef, useState } from 'react';
import { api } from '../core/api';
import { errorText } from '../core/useVault';
import { DEFAULT_SHORTCUTS, type Shortcuts } from '../core/shortcuts';
import i18n from '../core/shortcuts';
import { alertDialog } from './messageBox';
import { CLIPBOARD_KEY, clipboardClearSeconds } from './clipboard';
import { SHORTCUTS_STORAGE_KEY, loadShortcuts } from './shortcutMatch';

export const SCREEN_PROTECTION_KEY = 'screen_protection';
export const PASSWORD_AGE_KEY = 'password_max_age';

function readInt(key: string, fallback: number): number {
  const value = Number.parseInt(localStorage.getItem(key) ?? '', 10);
  return Number.isNaN(value) ? fallback : value;
}

/** Preferences of this device, in the web view's local storage; the settings dialog changes them. */
export function useDevicePreferences() {
  const [clipboardClearSec, setClipboardClearSec] = useState(clipboardClearSeconds);
  const [screenProtection, setScreenProtection] = useState(() => localStorage.getItem(SCREEN_PROTECTION_KEY) === 'true');
  const [passwordMaxAge, setPasswordMaxAge] = useState(() => readInt(PASSWORD_AGE_KEY, 90));
  const [shortcuts, setShortcuts] = useState<Shortcuts>(() => loadShortcuts());
  const shortcutsRef = useRef(shortcuts);
  shortcutsRef.current = shortcuts;

  useEffect(() => {
    if (localStorage.getItem(SCREEN_PROTECTION_KEY) === 'true') api.setContentProtection(true).catch(() => {});
    const quick = loadShortcuts().quickAccess;
    if (quick !== DEFAULT_SHORTCUTS.quickAccess) api.setQuickAccessShortcut(quick).catch(() => {});
  }, []);

  const onClipboardChange = useCallback((seconds: number) => {
    setClipboardClearSec(seconds);
    localStorage.setItem(CLIPBOARD_KEY, String(seconds));
  }, []);

  const onScreenProtectionChange = useCallback((enabled: boolean) => {
    setScreenProtection(enabled);
    localStorage.setItem(SCREEN_PROTECTION_KEY, enabled ? 'true' : 'false');
    api.setContentProtection(enabled).catch(() => {});
  }, []);

  const onPasswordMaxAgeChange = useCallback((days: number) => {
    setPasswordMaxAge(days);
    localStorage.setItem(PASSWORD_AGE_KEY, String(days));
  }, []);

  const onShortcutsChange = useCallback(async (next: Shortcuts) => {
    const previous = shortcutsRef.current;
    shortcutsRef.current = next;
    setShortcuts(next);
    localStorage.setItem(SHORTCUTS_STORAGE_KEY, JSON.stringify(next));
    if (next.quickAccess === previous.quickAccess) return;
    try {
      await api.setQuickAccessShortcut(next.quickAccess);
    } catch (e) {
      shortcutsRef.current = previous;
      setShortcuts(previous);
      localStorage.setItem(SHORTCUTS_STORAGE_KEY, JSON.stringify(previous));
      await alertDialog(i18n.t('settings.shortcuts.globalRegisterFail', { error: errorText(e) }));
      // The core dropped the old shortcut before refusing the new one; without this none would work.
      await api.setQuickAccessShortcut(previous.quickAccess).catch(() => {});
    }
  }, []);

  return {
    clipboardClearSec,
    onClipboardChange,
    screenProtection,
    onScreenProtectionChange,
    passwordMaxAge,
    onPasswordMaxAgeChange,
    shortcuts,
    onShortcutsChange,
  };
}

export type DevicePreferences = ReturnType<typeof useDevicePreferences>;
