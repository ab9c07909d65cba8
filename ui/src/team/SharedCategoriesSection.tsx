import type { MainDialogsProps } from '../main/MainDialogs';

/** The settings dialog's shared-category section: create, list, manage and delete team categories. */
export function SharedCategoriesSection(_props: { dialogs: MainDialogsProps }) {
  return null;
}
