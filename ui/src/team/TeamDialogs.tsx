import type { MainDialogsProps } from '../main/MainDialogs';

/** The team category, team search and share link dialogs. */
export function TeamDialogs(_props: MainDialogsProps) {
  return null;
}
