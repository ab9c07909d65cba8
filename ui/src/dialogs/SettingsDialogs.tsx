import type { MainDialogsProps } from '../main/MainDialogs';

/** The settings, cloud status and second factor dialogs. */
export function SettingsDialogs(_props: MainDialogsProps) {
  return null;
}
