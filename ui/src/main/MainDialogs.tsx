import type { Vault } from '../core/useVault';
import { MaintenanceDialogs } from '../dialogs/MaintenanceDialogs';
import { SettingsDialogs } from '../dialogs/SettingsDialogs';
import { TeamDialogs } from '../team/TeamDialogs';
import type { DialogFlag, SharePrefill } from './MainWindow';
import type { TeamCategory } from './Sidebar';
import type { HealthFilter } from './mainLogic';
import type { useDevicePreferences } from './useDevicePreferences';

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

/** The window's other dialogs: data and maintenance, settings and second factor, teams and sends. */
export function MainDialogs(props: MainDialogsProps) {
  return (
    <>
      <MaintenanceDialogs {...props} />
      <SettingsDialogs {...props} />
      <TeamDialogs {...props} />
    </>
  );
}
