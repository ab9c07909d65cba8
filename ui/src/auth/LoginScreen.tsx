import { useEffect, useRef, useState, type ChangeEvent, type FormEvent } from 'react';
import { useTranslation } from 'react-i18next';
import { api } from '../core/api';
import { errorText } from '../core/useVault';
import { AuthHead, AuthPage, Card, ErrorText, LinkButton, PasswordInput, PrimaryButton, TextInput } from './authUi';
import {
  MIN_PASSWORD_LENGTH,
  OTP_MAX_LENGTH,
  RECOVERY_CODE_PLACEHOLDER,
  filterOtpInput,
  isOtpComplete,
  isRecoveryCodeLongEnough,
  registrationProblem,
  withoutBlanks,
} from './inputs';

export interface LoginScreenProps {
  onLogin: (email: string, password: string) => Promise<unknown>;
  /** Signs in with a recovered master password; the ordinary sign-in when not given. */
  onRecoverLogin?: (email: string, secret: string) => Promise<void>;
  onSendSignupOtp: (email: string) => Promise<void>;
  onRegister: (email: string, code: string, password: string, displayName: string) => Promise<void>;
  onOAuthLogin: (provider: string) => Promise<void>;
  onCancelOAuth: () => Promise<void>;
  error: string | null;
  clearError: () => void;
}

type Tab = 'login' | 'register';
type Step = 'form' | 'otp' | 'recover';

export function LoginScreen({
  onLogin,
  onRecoverLogin,
  onSendSignupOtp,
  onRegister,
  onOAuthLogin,
  onCancelOAuth,
  error,
  clearError,
}: LoginScreenProps) {
  const { t } = useTranslation();
  const [tab, setTab] = useState<Tab>('login');
  const [step, setStep] = useState<Step>('form');
  const [email, setEmail] = useState('');
  const [password, setPassword] = useState('');
  const [confirm, setConfirm] = useState('');
  const [name, setName] = useState('');
  const [otp, setOtp] = useState('');
  const [recoveryCode, setRecoveryCode] = useState('');
  const [showPassword, setShowPassword] = useState(false);
  const [busy, setBusy] = useState(false);
  const [oauthProvider, setOauthProvider] = useState<string | null>(null);
  const [recoveryError, setRecoveryError] = useState<string | null>(null);
  const [recoveryBusy, setRecoveryBusy] = useState(false);
  const emailRef = useRef<HTMLInputElement>(null);
  const otpRef = useRef<HTMLInputElement>(null);

  const trimmedEmail = email.trim();

  useEffect(() => {
    emailRef.current?.focus();
  }, [tab]);

  // Start-up is measured to this moment (bench/startup.sh): the form is in the page.
  useEffect(() => {
    performance.mark('tessarine:login-ready');
  }, []);

  useEffect(() => {
    if (step === 'otp') otpRef.current?.focus();
  }, [step]);

  const chooseTab = (next: Tab) => {
    setTab(next);
    setStep('form');
    clearError();
    setPassword('');
    setConfirm('');
    setOtp('');
  };

  const submitLogin = async (e: FormEvent) => {
    e.preventDefault();
    setBusy(true);
    await onLogin(trimmedEmail, password);
    setBusy(false);
  };

  const submitRegistration = async (e: FormEvent) => {
    e.preventDefault();
    setBusy(true);
    clearError();
    await onSendSignupOtp(trimmedEmail);
    setBusy(false);
    setStep('otp');
    setOtp('');
  };

  const submitOtp = async (e: FormEvent) => {
    e.preventDefault();
    const code = withoutBlanks(otp);
    if (code.length < 6 || busy) return;
    setBusy(true);
    await onRegister(trimmedEmail, code, password, name.trim());
    setBusy(false);
  };

  const resendCode = async () => {
    setBusy(true);
    clearError();
    await onSendSignupOtp(trimmedEmail);
    setBusy(false);
  };

  const submitRecovery = async (e: FormEvent) => {
    e.preventDefault();
    const code = recoveryCode.trim();
    if (!trimmedEmail || !code || recoveryBusy) return;
    setRecoveryBusy(true);
    setRecoveryError(null);
    try {
      const secret = await api.recoveryUnlockRemote(trimmedEmail, code);
      setRecoveryCode('');
      setStep('form');
      await (onRecoverLogin ?? onLogin)(trimmedEmail, secret);
    } catch (err) {
      setRecoveryError(errorText(err));
    } finally {
      setRecoveryBusy(false);
    }
  };

  const startOAuth = async () => {
    setOauthProvider('google');
    clearError();
    await onOAuthLogin('google');
    setOauthProvider(null);
  };

  const passwordToggle = {
    shown: showPassword,
    onToggle: () => setShowPassword((v) => !v),
    showLabel: t('login.show'),
    hideLabel: t('login.hide'),
  };
  const confirmMismatch = confirm !== '' && confirm !== password;
  const passwordProblem = registrationProblem(password, confirm);
  const typed = (set: (value: string) => void) => (e: ChangeEvent<HTMLInputElement>) => {
    set(e.target.value);
    clearError();
  };
  const emailField = (
    <TextInput
      ref={emailRef}
      type="email"
      required
      value={email}
      placeholder={t('login.email')}
      invalid={!!error}
      onChange={typed(setEmail)}
    />
  );

  let body;
  if (step === 'recover') {
    body = (
      <form onSubmit={submitRecovery} className="flex flex-col gap-3">
        <p className="text-xs text-[#a5adcb]">{t('login.recoverDesc')}</p>
        <TextInput
          type="email"
          required
          value={email}
          placeholder={t('login.email')}
          invalid={!!recoveryError}
          onChange={(e) => {
            setEmail(e.target.value);
            setRecoveryError(null);
          }}
        />
        <TextInput
          value={recoveryCode}
          placeholder={RECOVERY_CODE_PLACEHOLDER}
          spellCheck={false}
          autoComplete="off"
          className="font-mono"
          invalid={!!recoveryError}
          onChange={(e) => {
            setRecoveryCode(e.target.value);
            setRecoveryError(null);
          }}
        />
        <ErrorText text={recoveryError} />
        <PrimaryButton disabled={recoveryBusy || !trimmedEmail || !isRecoveryCodeLongEnough(recoveryCode)}>
          {recoveryBusy ? t('login.recovering') : t('login.recoverBtn')}
        </PrimaryButton>
        <LinkButton
          onClick={() => {
            setStep('form');
            setRecoveryError(null);
            setRecoveryCode('');
          }}
        >
          {t('common.back')}
        </LinkButton>
      </form>
    );
  } else if (tab === 'login') {
    body = (
      <form onSubmit={submitLogin} className="flex flex-col gap-3">
        {emailField}
        <PasswordInput
          {...passwordToggle}
          required
          value={password}
          placeholder={t('login.password')}
          invalid={!!error}
          onChange={typed(setPassword)}
        />
        <ErrorText text={error} />
        <PrimaryButton disabled={!trimmedEmail || !password || busy}>
          {busy ? t('login.connecting') : t('login.signIn')}
        </PrimaryButton>
        <LinkButton
          onClick={() => {
            setStep('recover');
            clearError();
            setRecoveryError(null);
          }}
        >
          {t('login.haveRecoveryCode')}
        </LinkButton>
      </form>
    );
  } else if (step === 'form') {
    body = (
      <form onSubmit={submitRegistration} className="flex flex-col gap-3">
        {emailField}
        <PasswordInput
          {...passwordToggle}
          required
          value={password}
          placeholder={t('login.passwordMin')}
          invalid={!!error || confirmMismatch}
          onChange={typed(setPassword)}
        />
        <TextInput
          type={showPassword ? 'text' : 'password'}
          required
          value={confirm}
          placeholder={t('login.confirmPassword')}
          invalid={confirmMismatch}
          onChange={typed(setConfirm)}
        />
        <TextInput value={name} placeholder={t('login.name')} onChange={(e) => setName(e.target.value)} />
        <p className="text-[11px] text-[#8087a2]">{t('login.privacy')}</p>
        <ErrorText text={error ?? (passwordProblem && t(`unlock.${passwordProblem}`))} />
        <PrimaryButton
          disabled={!trimmedEmail || password.length < MIN_PASSWORD_LENGTH || confirm !== password || busy}
        >
          {busy ? t('login.sendingCode') : t('login.createAccount')}
        </PrimaryButton>
      </form>
    );
  } else {
    body = (
      <form onSubmit={submitOtp} className="flex flex-col gap-3">
        <p className="text-center text-xs text-[#a5adcb]">
          {t('login.codeSentTo')}
          <br />
          <span className="text-[#cad3f5]">{email}</span>
        </p>
        <TextInput
          ref={otpRef}
          inputMode="numeric"
          autoComplete="one-time-code"
          maxLength={OTP_MAX_LENGTH}
          value={otp}
          placeholder={t('mfaLogin.placeholder')}
          className="text-center font-mono tracking-[0.3em]"
          onChange={(e) => {
            setOtp(filterOtpInput(e.target.value));
            clearError();
          }}
        />
        <ErrorText text={error} />
        <PrimaryButton disabled={!isOtpComplete(otp) || busy}>
          {busy ? t('login.verifying') : t('login.verifyCode')}
        </PrimaryButton>
        <div className="flex justify-between">
          <LinkButton
            onClick={() => {
              setStep('form');
              clearError();
            }}
          >
            {t('common.back')}
          </LinkButton>
          <LinkButton onClick={() => void resendCode()} disabled={busy}>
            {t('login.resendCode')}
          </LinkButton>
        </div>
      </form>
    );
  }

  return (
    <AuthPage width="21rem">
      <AuthHead icon="🔐" title={t('common.appName')} subtitle={t('app.tagline')} />
      <Card className="p-0">
        <div className="flex border-b border-[#363a4f]" role="tablist">
          {(['login', 'register'] as const).map((id) => (
            <button
              key={id}
              type="button"
              role="tab"
              aria-selected={tab === id}
              onClick={() => chooseTab(id)}
              className={[
                'flex-1 cursor-pointer py-3 text-sm font-medium transition-colors',
                tab === id ? 'border-b-2 border-[#c6a0f6] text-[#c6a0f6]' : 'text-[#8087a2] hover:text-[#b8c0e0]',
              ].join(' ')}
            >
              {id === 'login' ? t('login.signIn') : t('login.createAccount')}
            </button>
          ))}
        </div>
        <div className="p-5">
          {body}
          {step === 'form' && (
            <>
              <div className="my-4 flex items-center gap-3 text-[11px] text-[#6e738d]">
                <div className="h-px flex-1 bg-[#363a4f]" />
                <span>{t('oauth.orContinueWith')}</span>
                <div className="h-px flex-1 bg-[#363a4f]" />
              </div>
              <button
                type="button"
                disabled={oauthProvider !== null || busy}
                onClick={() => void startOAuth()}
                className="flex w-full cursor-pointer items-center justify-center gap-2 rounded-[10px] border border-[#363a4f] bg-[#24273a] py-2.5 text-sm text-[#cad3f5] hover:border-[#494d64] disabled:cursor-not-allowed disabled:opacity-50"
              >
                <GoogleLogo />
                Google
              </button>
            </>
          )}
        </div>
      </Card>
      {oauthProvider !== null && (
        <div className="fixed inset-0 z-50 flex items-center justify-center bg-[#24273a]/80">
          <Card className="flex w-72 flex-col items-center gap-2 text-center">
            <div className="animate-pulse text-4xl">🌐</div>
            <p className="font-semibold text-[#cad3f5]">{t('oauth.waitingBrowser')}</p>
            <p className="text-xs text-[#a5adcb]">{t('oauth.waitingDesc')}</p>
            <button
              type="button"
              onClick={() => void onCancelOAuth()}
              className="mt-2 cursor-pointer rounded-[10px] bg-[#363a4f] px-4 py-2 text-sm text-[#cad3f5] hover:bg-[#494d64]"
            >
              {t('common.cancel')}
            </button>
          </Card>
        </div>
      )}
    </AuthPage>
  );
}

function GoogleLogo() {
  return (
    <svg width="14" height="14" viewBox="0 0 48 48" aria-hidden="true">
      <path fill="#EA4335" d="M24 9.5c3.5 0 6.6 1.2 9.1 3.6l6.8-6.8C35.8 2.4 30.3 0 24 0 14.6 0 6.6 5.4 2.7 13.3l7.9 6.1C12.5 13.6 17.8 9.5 24 9.5z" />
      <path fill="#4285F4" d="M46.5 24.5c0-1.6-.1-3.1-.4-4.5H24v9h12.7c-.6 3-2.3 5.5-4.8 7.2l7.7 6c4.5-4.2 6.9-10.3 6.9-17.7z" />
      <path fill="#FBBC05" d="M10.6 28.6c-.5-1.4-.8-3-.8-4.6s.3-3.2.8-4.6l-7.9-6.1C1 16.6 0 20.2 0 24s1 7.4 2.7 10.7l7.9-6.1z" />
      <path fill="#34A853" d="M24 48c6.5 0 11.9-2.1 15.9-5.8l-7.7-6c-2.2 1.5-5 2.3-8.2 2.3-6.2 0-11.5-4.1-13.4-9.8l-7.9 6.1C6.6 42.6 14.6 48 24 48z" />
    </svg>
  );
}

