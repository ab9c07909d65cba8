import type { MainDialogsProps } from '../main/MainDialogs';

/** The import, export, health, trash, access log and automatic backup dialogs. */
export function MaintenanceDialogs(_props: MainDialogsProps) {
  return null;
}
