import { MaintenanceDialogs } from '../dialogs/MaintenanceDialogs';
import { SettingsDialogs } from '../dialogs/SettingsDialogs';
import { TeamDialogs } from '../team/TeamDialogs';
import type { MainDialogsProps } from './dialogTypes';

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
