import type { MainDialogsProps } from '../main/dialogTypes';
import { SharedCategoriesSection } from '../team/SharedCategoriesSection';
import { CloudStatusDialog } from './CloudStatusDialog';
import { MfaDialog } from './MfaDialog';
import { SettingsDialog } from './SettingsDialog';

/** The settings, cloud status and second factor dialogs. */
export function SettingsDialogs(props: MainDialogsProps) {
  const { flags, close, vault, prefs, showTour } = props;
  return (
    <>
      {flags.settings && (
        <SettingsDialog
          userEmail={vault.storedEmail}
          displayName={vault.displayName}
          avatarUrl={vault.avatarUrl}
          onDisplayNameChange={vault.updateDisplayName}
          onAvatarUpload={vault.uploadAvatar}
          onAvatarRemove={vault.removeAvatar}
          autoLockMin={vault.autoLockMin}
          onAutoLockChange={vault.updateAutoLock}
          clipboardClearSec={prefs.clipboardClearSec}
          onClipboardChange={prefs.onClipboardChange}
          screenProtection={prefs.screenProtection}
          onScreenProtectionChange={prefs.onScreenProtectionChange}
          passwordMaxAge={prefs.passwordMaxAge}
          onPasswordMaxAgeChange={prefs.onPasswordMaxAgeChange}
          shortcuts={prefs.shortcuts}
          onShortcutsChange={prefs.onShortcutsChange}
          onReplayTutorial={showTour}
          teamSection={<SharedCategoriesSection dialogs={props} />}
          onClose={() => close('settings')}
        />
      )}
      {flags.cloudStatus && (
        <CloudStatusDialog
          syncStatus={vault.syncStatus}
          onClose={() => close('cloudStatus')}
          onLogout={() => void vault.logout()}
          onSync={vault.triggerSync}
        />
      )}
      {flags.mfa && <MfaDialog onClose={() => close('mfa')} />}
    </>
  );
}
