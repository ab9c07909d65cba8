import { useState, type FormEvent } from 'react';
import { useTranslation } from 'react-i18next';
import { Card } from './authUi';
import { OTP_MAX_LENGTH, filterOtpInput, isOtpComplete, withoutBlanks } from './inputs';

export interface MfaLoginScreenProps {
  onVerify: (code: string) => Promise<void>;
  onCancel: () => Promise<void>;
  error: string | null;
  clearError: () => void;
}

export function MfaLoginScreen({ onVerify, onCancel, error, clearError }: MfaLoginScreenProps) {
  const { t } = useTranslation();
  const [code, setCode] = useState('');
  const [busy, setBusy] = useState(false);

  const submit = async (e: FormEvent) => {
    e.preventDefault();
    const compact = withoutBlanks(code);
    if (compact.length < 6 || busy) return;
    setBusy(true);
    clearError();
    await onVerify(compact);
    setBusy(false);
  };

  return (
    <div className="flex min-h-full items-center justify-center bg-[#24273a] p-6">
      <Card className="flex w-[380px] flex-col gap-4">
        <div className="flex flex-col items-center gap-1 text-center">
          <div className="text-5xl leading-none">🔐</div>
          <h1 className="mt-2 text-xl font-semibold text-[#cad3f5]">{t('mfaLogin.title')}</h1>
          <p className="text-sm text-[#6e738d]">{t('mfaLogin.hint')}</p>
        </div>
        {error && (
          <div role="alert" className="rounded-[10px] border border-[#ed8796]/40 bg-[#ed8796]/10 px-3 py-2 text-xs text-[#ed8796]">
            {error}
          </div>
        )}
        <form onSubmit={submit} className="flex flex-col gap-3">
          <input
            autoFocus
            inputMode="numeric"
            autoComplete="one-time-code"
            maxLength={OTP_MAX_LENGTH}
            value={code}
            placeholder={t('mfaLogin.placeholder')}
            onChange={(e) => setCode(filterOtpInput(e.target.value))}
            className="w-full rounded-[10px] border border-[#363a4f] bg-[#24273a] px-3 py-3 text-center font-mono text-2xl tracking-[0.4em] text-[#cad3f5] outline-none placeholder:text-[#6e738d] focus:border-[#c6a0f6]"
          />
          <button
            type="submit"
            disabled={busy || !isOtpComplete(code)}
            className="w-full cursor-pointer rounded-[10px] bg-[#8aadf4] px-4 py-2.5 text-sm font-semibold text-[#24273a] transition-all hover:bg-[#7dc4e4] active:scale-[0.98] disabled:cursor-not-allowed disabled:bg-[#363a4f] disabled:text-[#6e738d]"
          >
            {busy ? t('mfaLogin.verifying') : t('mfaLogin.verify')}
          </button>
          <button
            type="button"
            onClick={() => void onCancel()}
            className="cursor-pointer text-xs text-[#8087a2] hover:text-[#b8c0e0]"
          >
            {t('mfaLogin.backToLogin')}
          </button>
        </form>
      </Card>
    </div>
  );
}
