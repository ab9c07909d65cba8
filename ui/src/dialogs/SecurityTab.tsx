import { useState, type FormEvent } from 'react';
import { useTranslation } from 'react-i18next';
import { api } from '../core/api';
import { MessageLine, useSectionAction } from './dialogFrame';
import { RecoveryCodes } from './RecoveryCodes';
import { OptionButton, Section, inputClass, primaryButton } from './settingsParts';

export const MIN_MASTER_PASSWORD = 8;

const AUTO_LOCK = [
  ['off', 0],
  ['5min', 5],
  ['15min', 15],
  ['30min', 30],
  ['1h', 60],
] as const;
const CLIPBOARD = [
  ['never', 0],
  ['15s', 15],
  ['30s', 30],
  ['60s', 60],
] as const;
const PASSWORD_AGE = [
  ['30d', 30],
  ['60d', 60],
  ['90d', 90],
  ['180d', 180],
  ['1y', 365],
] as const;

export interface SecurityTabProps {
  current: boolean;
  isCloudMode: boolean;
  autoLockMin: number;
  onAutoLockChange: (minutes: number) => void;
  clipboardClearSec: number;
  onClipboardChange: (seconds: number) => void;
  screenProtection: boolean;
  onScreenProtectionChange: (enabled: boolean) => void;
  passwordMaxAge: number;
  onPasswordMaxAgeChange: (days: number) => void;
}

/** Why a new master password is refused, mismatch first; null when it may be sent. */
export function newPasswordProblem(next: string, confirmation: string): 'pwMismatch' | 'pwTooShort' | null {
  if (next !== confirmation) return 'pwMismatch';
  if ([...next].length < MIN_MASTER_PASSWORD) return 'pwTooShort';
  return null;
}

export function SecurityTab(props: SecurityTabProps) {
  const { t } = useTranslation();
  const [currentPw, setCurrentPw] = useState('');
  const [newPw, setNewPw] = useState('');
  const [confirmPw, setConfirmPw] = useState('');
  const { busy, message, setMessage, run } = useSectionAction();

  const options = (list: ReadonlyArray<readonly [string, number]>, group: string, value: number, choose: (v: number) => void, columns: string) => (
    <div className={`grid gap-1.5 ${columns}`}>
      {list.map(([key, v]) => (
        <OptionButton key={key} label={t(`settings.${group}.${key}`)} chosen={v === value} onClick={() => choose(v)} />
      ))}
    </div>
  );

  const changePassword = async (e: FormEvent) => {
    e.preventDefault();
    if (!currentPw || !newPw || !confirmPw) return;
    const problem = newPasswordProblem(newPw, confirmPw);
    if (problem) {
      setMessage({ ok: false, text: t(`settings.security.${problem}`) });
      return;
    }
    await run(async () => {
      await api.changePassword(currentPw, newPw);
      setCurrentPw('');
      setNewPw('');
      setConfirmPw('');
      return t('settings.security.pwChanged');
    });
  };

  return (
    <div>
      <Section title={t('settings.security.autoLock')} desc={t('settings.security.autoLockDesc')}>
        {options(AUTO_LOCK, 'autoLockOptions', props.autoLockMin, props.onAutoLockChange, 'grid-cols-1')}
      </Section>
      <Section title={t('settings.security.screenProtection')} desc={t('settings.security.screenProtectionDesc')}>
        <OptionButton
          label={props.screenProtection ? t('settings.security.screenEnabled') : t('settings.security.screenDisabled')}
          chosen={props.screenProtection}
          onClick={() => props.onScreenProtectionChange(!props.screenProtection)}
        />
      </Section>
      <Section title={t('settings.security.clipboard')} desc={t('settings.security.clipboardDesc')}>
        {options(CLIPBOARD, 'clipboardOptions', props.clipboardClearSec, props.onClipboardChange, 'grid-cols-2')}
      </Section>
      <Section title={t('settings.security.passwordAge')} desc={t('settings.security.passwordAgeDesc')}>
        {options(PASSWORD_AGE, 'passwordAgeOptions', props.passwordMaxAge, props.onPasswordMaxAgeChange, 'grid-cols-3')}
      </Section>
      <Section
        title={t('settings.security.changePw')}
        desc={t(props.isCloudMode ? 'settings.security.changePwCloudNote' : 'settings.security.changePwDesc')}
      >
        <form className="flex flex-col gap-2" onSubmit={(e) => void changePassword(e)}>
          {(
            [
              [currentPw, setCurrentPw, 'currentPw', 'current-password'],
              [newPw, setNewPw, 'newPw', 'new-password'],
              [confirmPw, setConfirmPw, 'confirmPw', 'new-password'],
            ] as const
          ).map(([value, set, key, autoComplete]) => (
            <input
              key={key}
              type="password"
              required
              autoComplete={autoComplete}
              className={inputClass}
              value={value}
              placeholder={t(`settings.security.${key}`)}
              onChange={(e) => set(e.target.value)}
            />
          ))}
          <MessageLine message={message} />
          <button type="submit" className={primaryButton} disabled={busy || !currentPw || !newPw || !confirmPw}>
            {busy ? t('settings.security.changing') : t('settings.security.changePwBtn')}
          </button>
        </form>
      </Section>
      <div className="pt-4">
        <RecoveryCodes current={props.current} />
      </div>
    </div>
  );
}
