import { useState, type FormEvent } from 'react';
import { useTranslation } from 'react-i18next';
import { api } from '../core/api';
import { errorText } from '../core/useVault';
import { ModalCard } from './dialogFrame';
import { RecoveryCodesPanel } from './RecoveryCodes';
import { newPasswordProblem } from './SecurityTab';
import { inputClass, primaryButton } from './settingsParts';

export interface RecoveredPasswordDialogProps {
  /** Replaces the recovered master password, which only the hook holds. */
  onChangePassword: (newPassword: string) => Promise<void>;
  onDone: () => void;
}

/**
 * After a recovery code: a new master password first, then a new set of codes made with it. The
 * new password is kept only until that set is made.
 */
export function RecoveredPasswordDialog({ onChangePassword, onDone }: RecoveredPasswordDialogProps) {
  const { t } = useTranslation();
  const [newPw, setNewPw] = useState('');
  const [confirmPw, setConfirmPw] = useState('');
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState('');
  const [changed, setChanged] = useState(false);
  const [codes, setCodes] = useState<string[] | null>(null);

  const submit = async (e: FormEvent) => {
    e.preventDefault();
    if (!newPw || !confirmPw || busy) return;
    const problem = newPasswordProblem(newPw, confirmPw);
    if (problem) return setError(t(`settings.security.${problem}`));
    setBusy(true);
    setError('');
    try {
      await onChangePassword(newPw);
      setChanged(true);
      setCodes((await api.recoveryGenerate(newPw)) as string[]);
    } catch (err) {
      setError(errorText(err));
    } finally {
      setNewPw('');
      setConfirmPw('');
      setBusy(false);
    }
  };

  // Until the password is changed the dialog stays: the recovered one is the only way back.
  return (
    <ModalCard title={t('settings.security.recovery.recoveredTitle')} width={560} onClose={changed ? onDone : undefined}>
      <div className="px-5 pb-5">
        {codes ? (
          <RecoveryCodesPanel codes={codes} onClose={onDone} />
        ) : changed ? (
          <div className="flex flex-col gap-2">
            <p role="status" className="text-xs text-[#a6da95]">
              {t('settings.security.pwChanged')}
            </p>
            <p role="alert" className="text-xs text-[#ed8796]">
              {error}
            </p>
            <button type="button" className={primaryButton} onClick={onDone}>
              {t('settings.security.recovery.close')}
            </button>
          </div>
        ) : (
          <form className="flex flex-col gap-2" onSubmit={(e) => void submit(e)}>
            <p className="mb-1 text-xs text-[#a5adcb]">{t('settings.security.recovery.recoveredDesc')}</p>
            {(
              [
                [newPw, setNewPw, 'newPw'],
                [confirmPw, setConfirmPw, 'confirmPw'],
              ] as const
            ).map(([value, set, key]) => (
              <input
                key={key}
                type="password"
                required
                autoComplete="new-password"
                className={inputClass}
                value={value}
                placeholder={t(`settings.security.${key}`)}
                onChange={(e) => {
                  set(e.target.value);
                  setError('');
                }}
              />
            ))}
            {error && (
              <p role="alert" className="text-xs text-[#ed8796]">
                {error}
              </p>
            )}
            <button type="submit" className={primaryButton} disabled={busy || !newPw || !confirmPw}>
              {busy ? t('settings.security.changing') : t('settings.security.recovery.recoveredBtn')}
            </button>
          </form>
        )}
      </div>
    </ModalCard>
  );
}
