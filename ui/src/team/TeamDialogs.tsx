import { useRef } from 'react';
import type { MainDialogsProps } from '../main/dialogTypes';
import { SendDialog } from './SendDialog';
import { TeamCategoryDialog } from './TeamCategoryDialog';
import { TeamSearchDialog } from './TeamSearchDialog';

/** The team category, team search and share link dialogs. */
export function TeamDialogs({ teamCategory, closeTeamCategory, openTeamCategory, teamCategories, setTeamCategories, share, flags, close }: MainDialogsProps) {
  // A rename answers after the field's blur, which may be the click that closed the dialog.
  const shown = useRef(teamCategory);
  shown.current = teamCategory;
  return (
    <>
      {teamCategory && (
        <TeamCategoryDialog
          key={teamCategory.id}
          category={teamCategory}
          onClose={closeTeamCategory}
          onDeleted={() => {
            setTeamCategories((list) => list.filter((c) => c.id !== teamCategory.id));
            closeTeamCategory();
          }}
          onRenamed={(name) => {
            setTeamCategories((list) => list.map((c) => (c.id === teamCategory.id ? { ...c, name } : c)));
            if (shown.current?.id === teamCategory.id) openTeamCategory({ ...shown.current, name });
          }}
        />
      )}
      {flags.teamSearch && <TeamSearchDialog categories={teamCategories} onClose={() => close('teamSearch')} onOpenCategory={openTeamCategory} />}
      {share && <SendDialog initialName={share.prefill?.name} initialPassword={share.prefill?.password} initialNote={share.prefill?.note} onClose={share.close} />}
    </>
  );
}
