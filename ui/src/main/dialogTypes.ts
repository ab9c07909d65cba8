import type { Vault } from '../core/useVault';
import type { TeamCategory } from './Sidebar';
import type { HealthFilter } from './mainLogic';
import type { useDevicePreferences } from './useDevicePreferences';

/** Every dialog the window opens, one flag each; the editor is kept apart because it carries an entry. */
export type DialogFlag = 'generator' | 'cloudStatus' | 'settings' | 'data' | 'health' | 'trash' | 'audit' | 'backup' | 'mfa' | 'teamSearch';

export interface SharePrefill {
  name: string;
  password: string;
  note: string;
}

/** What the window hands every dialog family; it lives below them so the families import it, not the window. */
export interface MainDialogsProps {
  flags: Partial<Record<DialogFlag, boolean>>;
  close: (flag: DialogFlag) => void;
  share: { prefill: SharePrefill | null; close: () => void } | null;
  teamCategory: TeamCategory | null;
  openTeamCategory: (category: TeamCategory) => void;
  closeTeamCategory: () => void;
  teamCategories: TeamCategory[];
  setTeamCategories: (update: (list: TeamCategory[]) => TeamCategory[]) => void;
  setHealthFilter: (filter: HealthFilter | null) => void;
  prefs: ReturnType<typeof useDevicePreferences>;
  vault: Vault;
  showTour: () => void;
}
