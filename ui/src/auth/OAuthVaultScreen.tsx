import { useState, type FormEvent } from 'react';
import { useTranslation } from 'react-i18next';
import { AuthHead, AuthPage, Card, EmailRow, ErrorText, LinkButton, PasswordInput, PrimaryButton, TextInput } from './authUi';
import { MIN_PASSWORD_LENGTH } from './inputs';

export interface OAuthVaultScreenProps {
  email: string;
  hasVault: boolean;
  onSubmit: (vaultPassword: string, displayName: string) => Promise<void>;
  onCancel: () => void;
  error: string | null;
  clearError: () => void;
}

export function OAuthVaultScreen({ email, hasVault, onSubmit, onCancel, error, clearError }: OAuthVaultScreenProps) {
  const { t } = useTranslation();
  const [password, setPassword] = useState('');
  const [confirm, setConfirm] = useState('');
  const [name, setName] = useState('');
  const [showPassword, setShowPassword] = useState(false);
  const [busy, setBusy] = useState(false);

  const mismatch = confirm !== '' && confirm !== password;
  const ready = hasVault
    ? password !== '' && !busy
    : password.length >= MIN_PASSWORD_LENGTH && password === confirm && !busy;

  const submit = async (e: FormEvent) => {
    e.preventDefault();
    setBusy(true);
    await onSubmit(password, hasVault ? '' : name.trim());
    setBusy(false);
  };

  return (
    <AuthPage width="21rem">
      <AuthHead
        icon="🔐"
        title={hasVault ? t('oauth.vault.unlockTitle') : t('oauth.vault.setupTitle')}
        subtitle={hasVault ? t('oauth.vault.unlockDesc') : t('oauth.vault.setupDesc')}
      />
      <Card>
        <EmailRow email={email} />
        <form onSubmit={submit} className="flex flex-col gap-3">
          <PasswordInput
            autoFocus
            required
            shown={showPassword}
            onToggle={() => setShowPassword((v) => !v)}
            showLabel={t('login.show')}
            hideLabel={t('login.hide')}
            value={password}
            placeholder={hasVault ? t('oauth.vault.passwordPlaceholder') : t('oauth.vault.newPasswordPlaceholder')}
            invalid={!!error}
            onChange={(e) => {
              setPassword(e.target.value);
              clearError();
            }}
          />
          {!hasVault && (
            <>
              <TextInput
                type={showPassword ? 'text' : 'password'}
                required
                value={confirm}
                placeholder={t('login.confirmPassword')}
                invalid={mismatch}
                onChange={(e) => {
                  setConfirm(e.target.value);
                  clearError();
                }}
              />
              <TextInput value={name} placeholder={t('login.name')} onChange={(e) => setName(e.target.value)} />
              <p className="text-[11px] text-[#8087a2]">{t('oauth.vault.privacyNote')}</p>
            </>
          )}
          <ErrorText text={error} />
          <PrimaryButton disabled={!ready}>
            {busy ? t('common.loading') : hasVault ? t('oauth.vault.openBtn') : t('oauth.vault.setupBtn')}
          </PrimaryButton>
        </form>
      </Card>
      <LinkButton onClick={onCancel} disabled={busy} className="self-center">
        {t('common.cancel')}
      </LinkButton>
    </AuthPage>
  );
}
