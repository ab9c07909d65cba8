import type { MainDialogsProps } from '../main/dialogTypes';
import { AccessLogDialog } from './AccessLogDialog';
import { AutoBackupDialog } from './AutoBackupDialog';
import { HealthDialog } from './HealthDialog';
import { ImportExportDialog } from './ImportExportDialog';
import { TrashDialog } from './TrashDialog';

/** The import, export, health, trash, access log and automatic backup dialogs. */
export function MaintenanceDialogs({ flags, close, vault, teamCategories, setHealthFilter, prefs }: MainDialogsProps) {
  return (
    <>
      {flags.data && (
        <ImportExportDialog
          onClose={() => close('data')}
          teamCategories={teamCategories}
          // The dialog stays open on its report of what came in and what stayed behind; the user closes it.
          onImported={() => void vault.refreshAll()}
        />
      )}
      {flags.health && (
        <HealthDialog
          onClose={() => close('health')}
          onFilterIds={(ids, label) => setHealthFilter({ ids, label })}
          maxAgeDays={prefs.passwordMaxAge}
        />
      )}
      {flags.trash && <TrashDialog onClose={() => close('trash')} onRestored={() => void vault.refreshAll()} />}
      {flags.audit && <AccessLogDialog onClose={() => close('audit')} />}
      {flags.backup && <AutoBackupDialog onClose={() => close('backup')} />}
    </>
  );
}
