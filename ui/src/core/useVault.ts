import { useCallback, useEffect, useRef, useState } from 'react';
import { flushSync } from 'react-dom';
import { api, type Entry, type EntryInput, type SyncStatus } from './api';
import { clearBreachCache } from './breachCache';
import { listen } from './bridge';
import { hideSplash } from './splash';

export type Screen = 'loading' | 'login' | 'unlock' | 'mfa-login' | 'oauth-vault' | 'main';
export type SortKey = 'name-asc' | 'name-desc' | 'updated-desc' | 'created-desc';

export interface OAuthInfo {
  hasVault: boolean;
  email: string;
}

export const SESSION_LOOKUP_MS = 1200;
export const SESSION_EXPIRED_TEXT = 'Tu sesión cloud ha caducado. Inicia sesión de nuevo.';
const ACTIVITY_EVENTS = ['mousemove', 'mousedown', 'keydown', 'touchstart'] as const;
const IDLE_SYNC: SyncStatus = { state: 'Idle', last_sync: null, error: null };

export function errorText(e: unknown): string {
  if (typeof e === 'string') return e;
  if (e instanceof Error) return e.message;
  return String(e);
}

export function isSessionExpired(text: string): boolean {
  return text.toLowerCase().includes('caducad');
}

// One collator for every sort: localeCompare builds its rules on each call, far too slow for long
// lists. Built at the first sort rather than when the page loads: building it loads the collation
// rules, several milliseconds the login screen would wait for and never use.
let sharedCollator: Intl.Collator | null = null;

type Compare = (a: Entry, b: Entry) => number;
const BY_KEY: Record<SortKey, (collator: Intl.Collator) => Compare> = {
  'name-asc': (collator) => (a, b) => collator.compare(a.title, b.title),
  'name-desc': (collator) => (a, b) => collator.compare(b.title, a.title),
  'updated-desc': (collator) => (a, b) => collator.compare(b.updated_at ?? '', a.updated_at ?? ''),
  'created-desc': (collator) => (a, b) => collator.compare(b.created_at ?? '', a.created_at ?? ''),
};

/** Favourites first, then by the chosen key; stable, on a copy. */
export function sortEntries(list: readonly Entry[], sortBy: SortKey): Entry[] {
  // The two groups are sorted apart: with 10,000 entries each comparison is on the list's critical path.
  const favourites: Entry[] = [];
  const others: Entry[] = [];
  for (const entry of list) (entry.is_favorite ? favourites : others).push(entry);
  sharedCollator ??= new Intl.Collator();
  const byKey = (BY_KEY[sortBy] ?? BY_KEY['name-asc'])(sharedCollator);
  favourites.sort(byKey);
  others.sort(byKey);
  return favourites.length === 0 ? others : favourites.concat(others);
}

let earlySession: Promise<string | null> | null = null;
// The early lookup's answer when it came before the first render, which then starts on its screen.
let settledSession: { email: string | null } | null = null;

declare global {
  interface Window {
    // The stored-session question the page's first inline script asked the shell.
    __TESSARINE_SESSION__?: Promise<unknown>;
  }
}

function askedByPage(): Promise<string | null> | null {
  const asked = window.__TESSARINE_SESSION__;
  if (!asked) return null;
  delete window.__TESSARINE_SESSION__;
  return asked.then((email) => (typeof email === 'string' ? email : null)).catch(() => null);
}

/** Asks for the stored session while the page is still starting, before the first render. */
export function lookUpSessionEarly() {
  earlySession ??= askedByPage();
  earlySession ??= api.getStoredSessionInfo().catch(() => null);
}

/**
 * Waits at most `limitMs` for the early lookup, so the first render can show the login or
 * unlock screen at once instead of a loading screen and a second render.
 */
export async function settleSessionEarly(limitMs: number): Promise<void> {
  lookUpSessionEarly();
  const lookup = earlySession;
  let timer: ReturnType<typeof setTimeout> | undefined;
  const late = new Promise<undefined>((resolve) => {
    timer = setTimeout(() => resolve(undefined), limitMs);
  });
  const email = await Promise.race([lookup, late]);
  clearTimeout(timer);
  if (email === undefined || earlySession !== lookup) return;
  earlySession = null;
  settledSession = { email };
}

function screenAtStart(start: { email: string | null } | null): Screen {
  if (!start) return 'loading';
  return start.email ? 'unlock' : 'login';
}

export function useVault() {
  const [start] = useState(() => settledSession);
  const [screen, setScreen] = useState<Screen>(() => screenAtStart(start));
  const [storedEmail, setStoredEmail] = useState<string | null>(() => start?.email || null);
  const [entries, setEntries] = useState<Entry[]>([]);
  const [categories, setCategories] = useState<string[]>([]);
  const [syncStatus, setSyncStatus] = useState<SyncStatus>(IDLE_SYNC);
  const [error, setError] = useState<string | null>(null);
  const [sortBy, setSortBy] = useState<SortKey>('name-asc');
  const [autoLockMin, setAutoLockMin] = useState(0);
  const [displayName, setDisplayName] = useState('');
  const [avatarUrl, setAvatarUrl] = useState('');
  const [recentEntries, setRecentEntries] = useState<Entry[]>([]);
  const [allTags, setAllTags] = useState<string[]>([]);
  const [pendingMfaFactorId, setPendingMfaFactorId] = useState<string | null>(null);
  const [oauthInfo, setOauthInfo] = useState<OAuthInfo | null>(null);
  // After a recovery code: the recovered master password, held only until a new one replaces it.
  const [recovered, setRecovered] = useState(false);
  const recoveredRef = useRef<string | null>(null);

  // Operations outlive the render that started them; these read the latest values.
  const sortRef = useRef(sortBy);
  sortRef.current = sortBy;
  const pendingRef = useRef(pendingMfaFactorId);
  pendingRef.current = pendingMfaFactorId;
  const screenRef = useRef(screen);
  screenRef.current = screen;
  // The filter of the list shown, so a reread after a synchronisation keeps it.
  const queryRef = useRef<{ category?: string | null; search?: string | null }>({});

  const clearLists = useCallback(() => {
    setEntries([]);
    setCategories([]);
    setRecentEntries([]);
  }, []);

  const refresh = useCallback(async (category?: string | null, search?: string | null) => {
    queryRef.current = { category, search };
    // The small answers are asked for first: the host runs commands in arrival order, so they finish
    // before the list's long body is sent, and a browser copying that body into its network log does
    // not hold their ends back behind it.
    const others = Promise.all([
      api.getCategories(),
      api.getSyncStatus(),
      api.getRecentEntries(5).catch(() => [] as Entry[]),
      api.getAllTags().catch(() => [] as string[]),
    ]);
    const [list, [cats, sync, recent, tags]] = await Promise.all([api.getEntries(category, search), others]);
    const sorted = sortEntries(list, sortRef.current);
    // Committed in the task that received the answer: a scheduled render can land a frame later.
    flushSync(() => {
      setEntries(sorted);
      setCategories(cats);
      setSyncStatus(sync);
      setRecentEntries(recent);
      setAllTags(tags);
    });
  }, []);

  const loadProfile = useCallback(async () => {
    try {
      const [minutes, name, avatar] = await Promise.all([
        api.getVaultSetting('auto_lock_minutes'),
        api.getVaultSetting('display_name'),
        api.getStoredAvatar(),
      ]);
      setAutoLockMin(Number.parseInt(minutes ?? '', 10) || 0);
      setDisplayName(name ?? '');
      setAvatarUrl(avatar ?? '');
    } catch {
      // the stored profile is a convenience; the fetch below may still fill it
    }
    const profile = await api.cloudFetchProfile().catch(() => null);
    if (profile?.display_name) {
      setDisplayName(profile.display_name);
      api.setVaultSetting('display_name', profile.display_name).catch(() => {});
    }
    if (profile?.avatar_url) {
      setAvatarUrl(profile.avatar_url);
      api.setVaultSetting('avatar_url', profile.avatar_url).catch(() => {});
    }
  }, []);

  const enterMain = useCallback(async () => {
    setScreen('main');
    await Promise.all([refresh(), loadProfile()]);
  }, [refresh, loadProfile]);

  const afterSignIn = useCallback(
    async (factorId: string | null | undefined) => {
      if (factorId) {
        setPendingMfaFactorId(factorId);
        setScreen('mfa-login');
      } else {
        await enterMain();
      }
    },
    [enterMain],
  );

  /**
   * The tray's lock and the automatic lock, on whatever screen: the core drops its key; the main
   * window gives way to the unlock screen, and a second factor still to pass is abandoned.
   */
  const lockLocally = useCallback(async () => {
    await api.lock().catch(() => {});
    const shown = screenRef.current;
    if (shown === 'main') {
      clearLists();
      setScreen('unlock');
    } else if (shown === 'mfa-login') {
      setPendingMfaFactorId(null);
      const email = await api.getStoredSessionInfo().catch(() => null);
      setStoredEmail(email);
      setScreen(email ? 'unlock' : 'login');
    }
  }, [clearLists]);

  /** Answers whether the sign-in went through (to the main window or the second factor). */
  const login = useCallback(
    async (email: string, password: string): Promise<boolean> => {
      setError(null);
      try {
        const factorId = await api.cloudLogin(email, password);
        clearBreachCache();
        setStoredEmail(email);
        await afterSignIn(factorId);
        return true;
      } catch (e) {
        setError(errorText(e));
        return false;
      }
    },
    [afterSignIn],
  );

  const sendSignupOtp = useCallback(async (email: string) => {
    setError(null);
    try {
      await api.cloudSendSignupOtp(email);
    } catch (e) {
      setError(errorText(e));
    }
  }, []);

  const register = useCallback(
    async (email: string, code: string, password: string, name: string) => {
      setError(null);
      try {
        await api.cloudCompleteRegistration(email, code, password, name);
        clearBreachCache();
        setStoredEmail(email);
        setDisplayName(name);
        api.setVaultSetting('display_name', name).catch(() => {});
        await enterMain();
      } catch (e) {
        setError(errorText(e));
      }
    },
    [enterMain],
  );

  /** Answers whether the unlock went through (to the main window or the second factor). */
  const unlock = useCallback(
    async (password: string): Promise<boolean> => {
      setError(null);
      try {
        await afterSignIn(await api.restoreSession(password));
        return true;
      } catch (e) {
        const text = errorText(e);
        setError(text);
        if (isSessionExpired(text)) {
          setStoredEmail(null);
          setScreen('login');
        }
        return false;
      }
    },
    [afterSignIn],
  );

  const forgetRecovered = useCallback(() => {
    recoveredRef.current = null;
    setRecovered(false);
  }, []);

  /** Opens with a recovered master password, then leads to choosing a new one. */
  const enterRecovered = useCallback(
    async (secret: string, enter: () => Promise<boolean>) => {
      recoveredRef.current = secret;
      setRecovered(true);
      if (!(await enter())) forgetRecovered();
    },
    [forgetRecovered],
  );
  const unlockRecovered = useCallback((secret: string) => enterRecovered(secret, () => unlock(secret)), [enterRecovered, unlock]);
  const loginRecovered = useCallback(
    (email: string, secret: string) => enterRecovered(secret, () => login(email, secret)),
    [enterRecovered, login],
  );

  const replaceRecoveredPassword = useCallback(async (newPassword: string) => {
    const secret = recoveredRef.current;
    if (secret === null) return;
    await api.changePassword(secret, newPassword);
    recoveredRef.current = null;
  }, []);

  const completeMfaLogin = useCallback(
    async (code: string) => {
      const factorId = pendingRef.current;
      if (!factorId) return;
      setError(null);
      try {
        const challengeId = await api.cloudMfaChallenge(factorId);
        // The core ends the sign-in with its first synchronisation before it answers.
        await api.cloudMfaVerify(factorId, challengeId, code);
        clearBreachCache();
        setPendingMfaFactorId(null);
        await enterMain();
      } catch (e) {
        setError(errorText(e));
      }
    },
    [enterMain],
  );

  const cancelMfaLogin = useCallback(async () => {
    setPendingMfaFactorId(null);
    setScreen('login');
    await api.cloudLogout().catch(() => {});
  }, []);

  // Set while the user's own cancel ends the wait, whose refusal is then no error to show.
  const oauthCancelledRef = useRef(false);

  const oauthLogin = useCallback(async (provider: string) => {
    setError(null);
    oauthCancelledRef.current = false;
    try {
      const url = await api.cloudOAuthStart(provider);
      const { openUrl } = await import('./shellOpen');
      await openUrl(url);
      const result = await api.cloudOAuthAwait();
      if (oauthCancelledRef.current) return;
      setOauthInfo({ hasVault: result.has_vault, email: result.email });
      setScreen('oauth-vault');
    } catch (e) {
      if (!oauthCancelledRef.current) setError(errorText(e));
    }
  }, []);

  /** Ends the wait for the browser at once; the core stops listening for its return. */
  const cancelOAuthWait = useCallback(async () => {
    oauthCancelledRef.current = true;
    await api.cloudOAuthCancel().catch(() => {});
  }, []);

  const oauthUnlock = useCallback(
    async (vaultPassword: string, name: string) => {
      setError(null);
      try {
        const factorId = await api.cloudOAuthUnlock(vaultPassword, name);
        clearBreachCache();
        const email = await api.getStoredSessionInfo().catch(() => null);
        if (email) setStoredEmail(email);
        if (!factorId) setOauthInfo(null);
        await afterSignIn(factorId);
      } catch (e) {
        setError(errorText(e));
      }
    },
    [afterSignIn],
  );

  const cancelOAuth = useCallback(() => {
    setOauthInfo(null);
    setError(null);
    setScreen('login');
  }, []);

  const lock = useCallback(async () => {
    await api.lock();
    clearLists();
    setScreen('unlock');
  }, [clearLists]);

  const signOut = useCallback(
    async (command: () => Promise<unknown>) => {
      await command().catch(() => {});
      clearBreachCache();
      clearLists();
      setStoredEmail(null);
      setScreen('login');
    },
    [clearLists],
  );
  const logout = useCallback(() => signOut(api.cloudLogout), [signOut]);
  const resetVault = useCallback(() => signOut(api.resetVault), [signOut]);

  const refreshAll = useCallback(
    async (category?: string | null, search?: string | null) => {
      try {
        await refresh(category, search);
      } catch (e) {
        setError(errorText(e));
      }
    },
    [refresh],
  );

  const search = useCallback((category: string | null, text: string) => refresh(category, text), [refresh]);

  /** Runs a change and refreshes; the caller learns only whether the change itself went through. */
  const changeAndRefresh = useCallback(
    async (change: () => Promise<unknown>, clearFirst = true): Promise<boolean> => {
      if (clearFirst) setError(null);
      try {
        await change();
      } catch (e) {
        setError(errorText(e));
        return false;
      }
      // A failed reload must not look like a failed save: a second save would duplicate the entry.
      await refreshAll();
      return true;
    },
    [refreshAll],
  );

  const triggerSync = useCallback(() => changeAndRefresh(api.triggerSync, false).then(() => {}), [changeAndRefresh]);
  const addEntry = useCallback((entry: EntryInput) => changeAndRefresh(() => api.addEntry(entry)), [changeAndRefresh]);
  const updateEntry = useCallback(
    (id: number, entry: EntryInput) => changeAndRefresh(() => api.updateEntry(id, entry)),
    [changeAndRefresh],
  );
  const deleteEntry = useCallback(
    (id: number) => changeAndRefresh(() => api.deleteEntry(id)).then(() => {}),
    [changeAndRefresh],
  );
  const renameCategory = useCallback(
    (oldName: string, newName: string) =>
      changeAndRefresh(() => api.renameCategory(oldName, newName), false).then(() => {}),
    [changeAndRefresh],
  );
  const deleteCategory = useCallback(
    (name: string) => changeAndRefresh(() => api.deleteCategory(name), false).then(() => {}),
    [changeAndRefresh],
  );

  const getPassword = useCallback((id: number) => api.getPassword(id), []);

  const toggleFavorite = useCallback(async (id: number) => {
    try {
      await api.toggleFavorite(id);
      setEntries((list) =>
        sortEntries(
          list.map((e) => (e.id === id ? { ...e, is_favorite: !e.is_favorite } : e)),
          sortRef.current,
        ),
      );
    } catch (e) {
      setError(errorText(e));
    }
  }, []);

  const updateSort = useCallback((key: SortKey) => {
    sortRef.current = key;
    setSortBy(key);
    setEntries((list) => sortEntries(list, key));
  }, []);

  const updateAutoLock = useCallback((minutes: number) => {
    setAutoLockMin(minutes);
    api.setVaultSetting('auto_lock_minutes', String(minutes)).catch(() => {});
  }, []);

  const updateDisplayName = useCallback(async (name: string) => {
    setDisplayName(name);
    await api.setVaultSetting('display_name', name).catch(() => {});
    await api.cloudSetDisplayName(name).catch(() => {});
  }, []);

  const uploadAvatar = useCallback(async (file: File) => {
    const { resizeImageToSquare } = await import('./image');
    const { bytes, mime, fileName } = await resizeImageToSquare(file, 256, 0.85);
    const url = await api.cloudUploadAvatar(bytes, fileName, mime);
    setAvatarUrl(url);
    return url;
  }, []);

  const removeAvatar = useCallback(async () => {
    await api.cloudRemoveAvatar();
    setAvatarUrl('');
  }, []);

  const clearError = useCallback(() => setError(null), []);

  useEffect(() => {
    if (start) {
      // A settled answer serves this start only.
      if (settledSession === start) settledSession = null;
      hideSplash();
      return;
    }
    let cancelled = false;
    let timer: ReturnType<typeof setTimeout> | undefined;
    const timeout = new Promise<null>((resolve) => {
      timer = setTimeout(() => resolve(null), SESSION_LOOKUP_MS);
    });
    const lookup = earlySession ?? api.getStoredSessionInfo().catch(() => null);
    earlySession = null;
    void Promise.race([lookup, timeout]).then((email) => {
      clearTimeout(timer);
      if (cancelled) return;
      if (email) {
        setStoredEmail(email);
        setScreen('unlock');
      } else {
        setScreen('login');
      }
      hideSplash();
    });
    return () => {
      cancelled = true;
      clearTimeout(timer);
    };
  }, [start]);

  useEffect(
    () =>
      subscribe('cloud-session-expired', () => {
        setError(SESSION_EXPIRED_TEXT);
        clearBreachCache();
        clearLists();
        setPendingMfaFactorId(null);
        setStoredEmail(null);
        setScreen('login');
      }),
    [clearLists],
  );

  // A synchronisation that wrote rows (in the background, too) shows at once, not at the next change.
  useEffect(() => {
    if (screen !== 'main') return;
    return subscribe('vault-synced', () => {
      const { category, search } = queryRef.current;
      refresh(category, search).catch(() => {});
    });
  }, [screen, refresh]);

  // A screen before the vault opens ends the recovery step: the recovered password goes with it.
  useEffect(() => {
    if (screen === 'login' || screen === 'unlock') forgetRecovered();
  }, [screen, forgetRecovered]);

  useEffect(() => subscribe('tray-lock', () => void lockLocally()), [lockLocally]);

  useEffect(() => {
    if (autoLockMin === 0) return;
    let timer: ReturnType<typeof setTimeout> | undefined;
    const restart = () => {
      clearTimeout(timer);
      timer = setTimeout(() => void lockLocally(), autoLockMin * 60_000);
    };
    for (const name of ACTIVITY_EVENTS) window.addEventListener(name, restart, { passive: true });
    restart();
    return () => {
      clearTimeout(timer);
      for (const name of ACTIVITY_EVENTS) window.removeEventListener(name, restart);
    };
  }, [autoLockMin, lockLocally]);

  return {
    screen,
    storedEmail,
    entries,
    categories,
    syncStatus,
    error,
    sortBy,
    autoLockMin,
    displayName,
    avatarUrl,
    recentEntries,
    allTags,
    pendingMfaFactorId,
    oauthInfo,
    recovered,
    login,
    sendSignupOtp,
    register,
    unlock,
    unlockRecovered,
    loginRecovered,
    replaceRecoveredPassword,
    finishRecovery: forgetRecovered,
    completeMfaLogin,
    cancelMfaLogin,
    oauthLogin,
    oauthUnlock,
    cancelOAuth,
    cancelOAuthWait,
    lock,
    logout,
    resetVault,
    refreshAll,
    search,
    triggerSync,
    addEntry,
    updateEntry,
    deleteEntry,
    getPassword,
    toggleFavorite,
    renameCategory,
    deleteCategory,
    updateSort,
    updateAutoLock,
    updateDisplayName,
    uploadAvatar,
    removeAvatar,
    clearError,
  };
}

export type Vault = ReturnType<typeof useVault>;

/** Listens for a core event until the returned cleanup runs, even if that is before listen answers. */
function subscribe(event: string, handler: () => void): () => void {
  let active = true;
  let unlisten: (() => void) | undefined;
  listen(event, () => {
    if (active) handler();
  })
    .then((fn) => {
      if (active) unlisten = fn;
      else fn();
    })
    .catch(() => {});
  return () => {
    active = false;
    unlisten?.();
  };
}
