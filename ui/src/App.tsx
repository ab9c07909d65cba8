import { lazy, Suspense, useEffect, useState } from 'react';
import { appVersion, checkForUpdate, invoke, type UpdateInfo } from './core/bridge';
import { useVault } from './core/useVault';
// Bundled with the page: a lazy first screen shows its fallback first, and React then holds
// back the screen's reveal for a moment.
import { LoginScreen } from './auth/LoginScreen';
import { UnlockScreen } from './auth/UnlockScreen';
import { MfaLoginScreen } from './auth/MfaLoginScreen';
import { OAuthVaultScreen } from './auth/OAuthVaultScreen';
import { UpdateDialog } from './dialogs/UpdateDialog';
import { RecoveredPasswordDialog } from './dialogs/RecoveredPasswordDialog';

const MainWindow = lazy(() => import('./main/MainWindow'));

export const UPDATE_CHECK_DELAY_MS = 3000;
// Supplied by the build (VITE_UPDATER_TOKEN); the release feed refuses requests without it.
const UPDATER_TOKEN: string = import.meta.env.VITE_UPDATER_TOKEN ?? '';

export function App() {
  const vault = useVault();
  const [update, setUpdate] = useState<UpdateInfo | null>(null);
  const [dismissed, setDismissed] = useState(false);
  const [version, setVersion] = useState('');

  useEffect(() => {
    appVersion().then(
      (v) => setVersion(v ?? ''),
      () => {},
    );
  }, []);

  useEffect(() => {
    let cancelled = false;
    const timer = setTimeout(async () => {
      const packaged = await invoke<boolean>('is_msix_package').catch(() => false);
      if (packaged || cancelled) return;
      const found = await checkForUpdate({ 'X-Tessarine-Token': UPDATER_TOKEN }).catch(() => null);
      if (found && !cancelled) setUpdate(found);
    }, UPDATE_CHECK_DELAY_MS);
    return () => {
      cancelled = true;
      clearTimeout(timer);
    };
  }, []);

  const updateDialog = update && !dismissed ? <UpdateDialog update={update} onDismiss={() => setDismissed(true)} /> : null;

  if (vault.screen === 'main') {
    return (
      <Suspense fallback={null}>
        <MainWindow vault={vault} />
        {vault.recovered && (
          <RecoveredPasswordDialog onChangePassword={vault.replaceRecoveredPassword} onDone={vault.finishRecovery} />
        )}
        {updateDialog}
      </Suspense>
    );
  }

  let content = null;
  switch (vault.screen) {
    case 'loading':
      content = (
        <div className="flex h-full items-center justify-center bg-[#24273a] text-sm text-[#6e738d]">Cargando Tessarine…</div>
      );
      break;
    case 'login':
      content = (
        <LoginScreen
          onLogin={vault.login}
          onRecoverLogin={vault.loginRecovered}
          onSendSignupOtp={vault.sendSignupOtp}
          onRegister={vault.register}
          onOAuthLogin={vault.oauthLogin}
          onCancelOAuth={vault.cancelOAuthWait}
          error={vault.error}
          clearError={vault.clearError}
        />
      );
      break;
    case 'mfa-login':
      content = (
        <MfaLoginScreen
          onVerify={vault.completeMfaLogin}
          onCancel={vault.cancelMfaLogin}
          error={vault.error}
          clearError={vault.clearError}
        />
      );
      break;
    case 'oauth-vault':
      if (vault.oauthInfo)
        content = (
          <OAuthVaultScreen
            email={vault.oauthInfo.email}
            hasVault={vault.oauthInfo.hasVault}
            onSubmit={vault.oauthUnlock}
            onCancel={vault.cancelOAuth}
            error={vault.error}
            clearError={vault.clearError}
          />
        );
      break;
    case 'unlock':
      content = (
        <UnlockScreen
          email={vault.storedEmail ?? ''}
          onSubmit={vault.unlock}
          onRecover={vault.unlockRecovered}
          onLogout={vault.logout}
          onReset={vault.resetVault}
          error={vault.error}
          clearError={vault.clearError}
        />
      );
      break;
  }

  return (
    <div className="h-full">
      {updateDialog}
      {content}
      {version && (
        <div className="pointer-events-none fixed right-2 bottom-1 text-[10px] text-[#494d64] select-none">v{version}</div>
      )}
    </div>
  );
}
