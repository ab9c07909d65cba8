import { useCallback, useEffect, useRef, useState } from 'react';
import type { TFunction } from 'i18next';
import { api, type Entry } from '../core/api';
import { invoke } from '../core/bridge';
import { errorText } from '../core/useVault';
import { healthCount, type HealthReport } from './mainLogic';
import type { TeamCategory } from './Sidebar';

/**
 * The team categories, read at mount, whenever the window gains focus and after each sync the page sees. A failure keeps
 * the list and gives its reason until a read succeeds: a list never read must not pass for no categories.
 */
export function useTeamCategories(lastSync: string | null = null) {
  const [teamCategories, setList] = useState<TeamCategory[]>([]);
  const [teamCategoriesError, setError] = useState<string | null>(null);
  useEffect(() => {
    let live = true;
    const load = () =>
      api.teamListCategories().then(
        (list) => {
          if (!live || !Array.isArray(list)) return;
          setList(list as TeamCategory[]);
          setError(null);
        },
        (e) => {
          if (live) setError(errorText(e));
        },
      );
    void load();
    window.addEventListener('focus', load);
    return () => {
      live = false;
      window.removeEventListener('focus', load);
    };
  }, [lastSync]);
  const setTeamCategories = useCallback((update: (list: TeamCategory[]) => TeamCategory[]) => setList(update), []);
  return { teamCategories, teamCategoriesError, setTeamCategories };
}

async function notificationAllowed(): Promise<boolean> {
  const page = typeof Notification === 'undefined' ? 'default' : Notification.permission;
  let granted =
    page === 'default' ? (await invoke<boolean>('plugin:notification|is_permission_granted')) === true : page === 'granted';
  if (!granted) granted = (await invoke<string>('plugin:notification|request_permission')) === 'granted';
  return granted;
}

export async function raiseSecurityAlert(t: TFunction, count: number): Promise<void> {
  try {
    if (!(await notificationAllowed())) return;
    await invoke('plugin:notification|notify', {
      title: t('mainWindow.securityAlert'),
      body: t('mainWindow.securityAlertBody', { count }),
    });
  } catch {
    // a missing notification is no fault of the vault
  }
}

/**
 * The health badge: one `vault_health` at a time; a change meanwhile asks once more after it.
 * The first non-empty list of a mount also raises the security alert when anything needs attention.
 */
export function useHealthBadge(entries: Entry[], maxAge: number, t: TFunction): number {
  const [count, setCount] = useState(0);
  const running = useRef(false);
  const again = useRef(false);
  const alerted = useRef(false);
  const latest = useRef({ maxAge, alertPending: false });
  const tRef = useRef(t);
  tRef.current = t;

  const run = useCallback(async () => {
    if (running.current) {
      again.current = true;
      return;
    }
    running.current = true;
    do {
      again.current = false;
      const alertNow = latest.current.alertPending;
      latest.current.alertPending = false;
      try {
        const found = healthCount((await api.vaultHealth(latest.current.maxAge)) as HealthReport);
        setCount(found);
        if (alertNow && found > 0) void raiseSecurityAlert(tRef.current, found);
      } catch {
        // the badge keeps its last count
      }
    } while (again.current);
    running.current = false;
  }, []);

  const nonEmpty = entries.length > 0;
  useEffect(() => {
    if (!nonEmpty) return;
    if (!alerted.current) {
      alerted.current = true;
      latest.current.alertPending = true;
    }
    void run();
  }, [entries, nonEmpty, run]);

  const firstAge = useRef(true);
  useEffect(() => {
    latest.current.maxAge = maxAge;
    if (firstAge.current) {
      firstAge.current = false;
      return;
    }
    void run();
  }, [maxAge, run]);

  return count;
}
