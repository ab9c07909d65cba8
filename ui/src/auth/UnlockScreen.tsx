import { useEffect, useRef, useState, type FormEvent } from 'react';
import { useTranslation } from 'react-i18next';
import { api } from '../core/api';
import { errorText } from '../core/useVault';
import {
  AuthHead,
  AuthPage,
  Card,
  EmailRow,
  ErrorText,
  Field,
  LinkButton,
  PasswordInput,
  PrimaryButton,
  TextInput,
} from './authUi';
import {
  MIN_PASSWORD_LENGTH,
  RECOVERY_CODE_PLACEHOLDER,
  RESET_CODE_LENGTH,
  filterResetCode,
  isRecoveryCodeLongEnough,
  withoutBlanks,
} from './inputs';

export const RESET_CODE_DELAY_MS = 1800;

export interface UnlockScreenProps {
  email: string;
  onSubmit: (password: string) => Promise<unknown>;
  /** Unlocks with a recovered master password; the ordinary unlock when not given. */
  onRecover?: (secret: string) => Promise<void>;
  onLogout: () => Promise<void>;
  onReset: () => Promise<void>;
  error: string | null;
  clearError: () => void;
}

type Step = 'idle' | 'recover-code' | 'sent' | 'verify';

export function avatarInitial(displayName: string, email: string): string {
  const source = displayName || email;
  return source ? source.charAt(0).toUpperCase() : '?';
}

export function UnlockScreen({ email, onSubmit, onRecover, onLogout, onReset, error, clearError }: UnlockScreenProps) {
  const { t } = useTranslation();
  const [password, setPassword] = useState('');
  const [showPassword, setShowPassword] = useState(false);
  const [busy, setBusy] = useState(false);
  const [avatarUrl, setAvatarUrl] = useState('');
  const [displayName, setDisplayName] = useState('');
  const [step, setStep] = useState<Step>('idle');
  const [code, setCode] = useState('');
  const [newPassword, setNewPassword] = useState('');
  const [confirm, setConfirm] = useState('');
  const [showNewPassword, setShowNewPassword] = useState(false);
  const [ownError, setOwnError] = useState<string | null>(null);
  const [ownBusy, setOwnBusy] = useState(false);
  const passwordRef = useRef<HTMLInputElement>(null);
  const verifyTimer = useRef<ReturnType<typeof setTimeout> | undefined>(undefined);

  useEffect(() => {
    api.getStoredAvatar().then((url) => setAvatarUrl(url ?? ''), () => {});
    api.getVaultSetting('display_name').then((name) => setDisplayName(name ?? ''), () => {});
    passwordRef.current?.focus();
    return () => clearTimeout(verifyTimer.current);
  }, []);

  const backToIdle = () => {
    clearTimeout(verifyTimer.current);
    setStep('idle');
    setCode('');
    setNewPassword('');
    setConfirm('');
    setOwnError(null);
  };

  const submitUnlock = async (e: FormEvent) => {
    e.preventDefault();
    setBusy(true);
    await onSubmit(password);
    setBusy(false);
  };

  const sendResetCode = async () => {
    setOwnError(null);
    setOwnBusy(true);
    try {
      await api.cloudForgotPassword(email);
      // A second send restarts the delay; the first timer must not fire later on another step.
      clearTimeout(verifyTimer.current);
      verifyTimer.current = setTimeout(() => setStep('verify'), RESET_CODE_DELAY_MS);
    } catch (err) {
      setOwnError(errorText(err));
    }
    setOwnBusy(false);
  };

  const submitReset = async (e: FormEvent) => {
    e.preventDefault();
    setOwnError(null);
    if (newPassword.length < MIN_PASSWORD_LENGTH) return setOwnError(t('unlock.errorMinChars'));
    if (newPassword !== confirm) return setOwnError(t('unlock.errorMismatch'));
    if (withoutBlanks(code).length < RESET_CODE_LENGTH) return setOwnError(t('unlock.errorCode'));
    setOwnBusy(true);
    try {
      await api.cloudResetPassword(email, code, newPassword);
      await onReset();
    } catch (err) {
      setOwnError(errorText(err));
    }
    setOwnBusy(false);
  };

  if (step === 'recover-code') {
    return (
      <RecoveryCodeUnlock
        onCancel={backToIdle}
        onRecovered={async (secret) => {
          await (onRecover ?? onSubmit)(secret);
        }}
        unlockError={error}
        clearUnlockError={clearError}
      />
    );
  }

  if (step === 'sent') {
    return (
      <AuthPage>
        <AuthHead icon="📧" title={t('unlock.recoverTitle')} subtitle={t('unlock.recoverSubtitle')} />
        <Card className="flex flex-col gap-3">
          <EmailRow email={email} />
          <p className="text-xs text-[#a5adcb]">{t('unlock.recoverInfo')}</p>
          <ErrorText text={ownError} />
          <PrimaryButton type="button" disabled={ownBusy} onClick={() => void sendResetCode()}>
            {ownBusy ? t('unlock.sending') : t('unlock.sendCode')}
          </PrimaryButton>
          <LinkButton onClick={backToIdle}>{t('common.back')}</LinkButton>
        </Card>
      </AuthPage>
    );
  }

  if (step === 'verify') {
    const mismatch = confirm !== '' && confirm !== newPassword;
    const ready =
      !ownBusy &&
      code.length === RESET_CODE_LENGTH &&
      newPassword.length >= MIN_PASSWORD_LENGTH &&
      confirm === newPassword;
    return (
      <AuthPage>
        <AuthHead icon="🔑" title={t('unlock.newPasswordTitle')} subtitle={t('unlock.enterCodeHint')} />
        <Card>
          <form onSubmit={submitReset} className="flex flex-col gap-3">
            <Field label={t('unlock.verificationCode')}>
              <TextInput
                inputMode="numeric"
                autoComplete="one-time-code"
                value={code}
                placeholder={t('unlock.codePlaceholder')}
                className="text-center font-mono tracking-[0.4em]"
                onChange={(e) => {
                  setCode(filterResetCode(e.target.value));
                  setOwnError(null);
                }}
              />
            </Field>
            <Field label={t('unlock.newPasswordTitle')}>
              <PasswordInput
                shown={showNewPassword}
                onToggle={() => setShowNewPassword((v) => !v)}
                showLabel={t('common.show')}
                hideLabel={t('common.hide')}
                value={newPassword}
                placeholder={t('unlock.minChars')}
                onChange={(e) => {
                  setNewPassword(e.target.value);
                  setOwnError(null);
                }}
              />
            </Field>
            <Field label={t('unlock.confirmPassword')}>
              <TextInput
                type={showNewPassword ? 'text' : 'password'}
                value={confirm}
                placeholder={t('unlock.repeatPassword')}
                invalid={mismatch}
                onChange={(e) => {
                  setConfirm(e.target.value);
                  setOwnError(null);
                }}
              />
            </Field>
            <ErrorText text={ownError} />
            <PrimaryButton disabled={!ready}>{ownBusy ? t('unlock.updating') : t('unlock.resetPassword')}</PrimaryButton>
            <LinkButton onClick={backToIdle}>{t('common.back')}</LinkButton>
          </form>
        </Card>
      </AuthPage>
    );
  }

  return (
    <AuthPage>
      <div className="flex flex-col items-center gap-1 text-center">
        {avatarUrl ? (
          <img src={avatarUrl} alt="" className="h-[4rem] w-[4rem] rounded-full border-2 border-[#363a4f] object-cover" />
        ) : (
          <div className="flex h-[4rem] w-[4rem] items-center justify-center rounded-full bg-gradient-to-br from-[#c6a0f6] to-[#8aadf4] text-2xl font-semibold text-[#24273a]">
            {avatarInitial(displayName, email)}
          </div>
        )}
        <h1 className="mt-2 text-xl font-semibold text-[#cad3f5]">{displayName || 'Tessarine'}</h1>
        <p className="text-sm text-[#6e738d]">{t('unlock.subtitle')}</p>
      </div>
      <Card>
        <form onSubmit={submitUnlock} className="flex flex-col gap-3">
          <EmailRow email={email} />
          <PasswordInput
            ref={passwordRef}
            shown={showPassword}
            onToggle={() => setShowPassword((v) => !v)}
            showLabel={t('common.show')}
            hideLabel={t('common.hide')}
            required
            value={password}
            placeholder={t('unlock.password')}
            invalid={!!error}
            onChange={(e) => {
              setPassword(e.target.value);
              clearError();
            }}
          />
          <ErrorText text={error} />
          <PrimaryButton disabled={!password || busy}>{busy ? t('unlock.unlocking') : t('unlock.unlock')}</PrimaryButton>
        </form>
      </Card>
      <div className="flex justify-between">
        <LinkButton onClick={() => setStep('sent')}>{t('unlock.forgotPassword')}</LinkButton>
        <LinkButton onClick={() => void onLogout()}>{t('unlock.otherAccount')}</LinkButton>
      </div>
      <LinkButton onClick={() => setStep('recover-code')} className="self-center">
        {t('unlock.haveRecoveryCode')}
      </LinkButton>
    </AuthPage>
  );
}

export interface RecoveryCodeUnlockProps {
  onCancel: () => void;
  onRecovered: (secret: string) => Promise<void>;
  /** The unlock's own error: a code that decodes can still fail to open the vault. */
  unlockError: string | null;
  clearUnlockError: () => void;
}

export function RecoveryCodeUnlock({ onCancel, onRecovered, unlockError, clearUnlockError }: RecoveryCodeUnlockProps) {
  const { t } = useTranslation();
  const [code, setCode] = useState('');
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  // Only an unlock tried from this step shows here, not one left from the password step.
  const [tried, setTried] = useState(false);
  const shown = error ?? (tried ? unlockError : null);

  const submit = async (e: FormEvent) => {
    e.preventDefault();
    setError(null);
    clearUnlockError();
    setBusy(true);
    let secret: string | null = null;
    try {
      secret = await api.recoveryUnlock(code.trim());
    } catch (err) {
      setError(errorText(err));
    }
    if (secret !== null) {
      setTried(true);
      await onRecovered(secret);
    }
    setBusy(false);
  };

  return (
    <AuthPage>
      <AuthHead icon="🔑" title={t('unlock.recoveryCodeTitle')} subtitle={t('unlock.recoveryCodeDesc')} />
      <Card>
        <form onSubmit={submit} className="flex flex-col gap-3">
          <Field label={t('unlock.recoveryCodeLabel')}>
            <TextInput
              value={code}
              placeholder={RECOVERY_CODE_PLACEHOLDER}
              autoComplete="off"
              spellCheck={false}
              invalid={!!shown}
              className="font-mono"
              onChange={(e) => {
                setCode(e.target.value);
                setError(null);
                setTried(false);
              }}
            />
          </Field>
          <ErrorText text={shown} />
          <PrimaryButton disabled={busy || !isRecoveryCodeLongEnough(code)}>
            {busy ? t('unlock.recoveryDoing') : t('unlock.recoveryCodeBtn')}
          </PrimaryButton>
          <LinkButton onClick={onCancel}>{t('unlock.back')}</LinkButton>
        </form>
      </Card>
    </AuthPage>
  );
}
