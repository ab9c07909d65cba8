import { useEffect, useState, type ChangeEvent, type FormEvent } from 'react';
import { useTranslation } from 'react-i18next';
import { api } from '../core/api';
import { errorText } from '../core/useVault';
import { MessageLine, useSectionAction } from './dialogFrame';
import { inputClass, primaryButton, secondaryButton } from './settingsParts';

export interface AccountTabProps {
  userEmail: string | null;
  isCloudMode: boolean;
  displayName: string;
  avatarUrl: string;
  onDisplayNameChange: (name: string) => void | Promise<void>;
  onAvatarUpload: (file: File) => Promise<unknown>;
  onAvatarRemove: () => Promise<unknown>;
  onReplayTutorial: () => void;
}

export function AccountTab(props: AccountTabProps) {
  const { t } = useTranslation();
  const { userEmail, isCloudMode, displayName, avatarUrl } = props;
  const [name, setName] = useState(displayName);
  const [avatarBusy, setAvatarBusy] = useState(false);
  const [avatarError, setAvatarError] = useState('');
  const [emailOpen, setEmailOpen] = useState(false);
  const [newEmail, setNewEmail] = useState('');
  const [password, setPassword] = useState('');
  const { busy: emailBusy, message: emailMessage, setMessage: setEmailMessage, run: runEmail } = useSectionAction();

  useEffect(() => setName(displayName), [displayName]);

  const initial = (displayName || userEmail || '?').charAt(0).toUpperCase();

  const avatarWork = async (work: () => Promise<unknown>) => {
    setAvatarBusy(true);
    setAvatarError('');
    try {
      await work();
    } catch (e) {
      setAvatarError(errorText(e));
    } finally {
      setAvatarBusy(false);
    }
  };

  const chooseAvatar = (e: ChangeEvent<HTMLInputElement>) => {
    const file = e.target.files?.[0];
    // Cleared first, so choosing the same file again still fires a change.
    e.target.value = '';
    if (!file) return;
    if (!file.type.startsWith('image/')) {
      setAvatarError(t('settings.account.avatarInvalidType'));
      return;
    }
    void avatarWork(() => props.onAvatarUpload(file));
  };

  const saveName = () => void props.onDisplayNameChange(name.trim());

  const closeEmailForm = () => {
    setEmailOpen(false);
    setNewEmail('');
    setPassword('');
    setEmailMessage(null);
  };

  const submitEmail = async (e: FormEvent) => {
    e.preventDefault();
    const email = newEmail.trim();
    if (!email || !password) return;
    await runEmail(async () => {
      await api.cloudChangeEmail(email, password);
      setNewEmail('');
      setPassword('');
      return t('settings.account.emailChangeSent');
    });
  };

  return (
    <div className="flex flex-col gap-4">
      <div className="flex items-center gap-3 rounded-xl bg-[#24273a] p-3">
        <label className={`group relative h-14 w-14 shrink-0 overflow-hidden rounded-full ${avatarBusy ? '' : 'cursor-pointer'}`}>
          <span className="flex h-full w-full items-center justify-center bg-gradient-to-br from-[#c6a0f6] to-[#8aadf4] text-xl font-bold text-[#1e2030]">
            {avatarUrl ? <img src={avatarUrl} alt="" className="h-full w-full object-cover" /> : initial}
          </span>
          <span
            className={`absolute inset-0 flex items-center justify-center bg-black/60 text-center text-[9px] text-white ${
              avatarBusy ? 'opacity-100' : 'opacity-0 group-hover:opacity-100'
            }`}
          >
            {avatarBusy ? <span className="h-4 w-4 animate-spin rounded-full border-2 border-white border-t-transparent" /> : t('settings.account.avatarChange')}
          </span>
          <input type="file" accept="image/*" className="hidden" disabled={avatarBusy} onChange={chooseAvatar} data-testid="avatar-input" />
        </label>
        <div className="min-w-0 flex-1">
          <div className="truncate text-sm font-semibold">{displayName || t('settings.account.noName')}</div>
          <div className="truncate text-xs text-[#a5adcb]">{userEmail ?? t('common.na')}</div>
          {avatarError && (
            <div role="alert" className="mt-1 text-xs text-[#ed8796]">
              {avatarError}
            </div>
          )}
          {avatarUrl && (
            <button
              type="button"
              disabled={avatarBusy}
              onClick={() => void avatarWork(props.onAvatarRemove)}
              className="mt-1 cursor-pointer text-[11px] text-[#a5adcb] underline disabled:opacity-50"
            >
              {t('settings.account.avatarRemove')}
            </button>
          )}
        </div>
      </div>

      <div>
        <label className="mb-1 block text-xs text-[#a5adcb]" htmlFor="settings-display-name">
          {t('settings.account.displayName')}
        </label>
        <div className="flex gap-2">
          <input
            id="settings-display-name"
            className={inputClass}
            maxLength={60}
            value={name}
            placeholder={t('settings.account.namePlaceholder')}
            onChange={(e) => setName(e.target.value)}
            onKeyDown={(e) => {
              if (e.key !== 'Enter') return;
              saveName();
              e.currentTarget.blur();
            }}
          />
          <button type="button" className={primaryButton} disabled={name.trim() === displayName} onClick={saveName}>
            {t('settings.account.save')}
          </button>
        </div>
        <p className="mt-1 text-[11px] text-[#6e738d]">{t(isCloudMode ? 'settings.account.nameHintCloud' : 'settings.account.nameHintLocal')}</p>
      </div>

      <div>
        <div className="mb-1 flex items-center justify-between">
          <span className="text-xs text-[#a5adcb]">{t('settings.account.emailLabel')}</span>
          {isCloudMode && !emailOpen && (
            <button
              type="button"
              className="cursor-pointer text-xs text-[#8aadf4] underline"
              onClick={() => {
                setEmailOpen(true);
                setEmailMessage(null);
              }}
            >
              {t('settings.account.changeEmailBtn')}
            </button>
          )}
        </div>
        <div className="rounded-lg bg-[#24273a] px-3 py-2 text-[13px] select-text">{userEmail ?? t('common.na')}</div>
        {emailOpen && (
          <form className="mt-2 flex flex-col gap-2" onSubmit={(e) => void submitEmail(e)}>
            <input
              type="email"
              required
              autoFocus
              className={inputClass}
              value={newEmail}
              placeholder={t('settings.account.newEmailPlaceholder')}
              onChange={(e) => setNewEmail(e.target.value)}
            />
            <input
              type="password"
              required
              className={inputClass}
              value={password}
              placeholder={t('settings.account.currentPasswordPlaceholder')}
              onChange={(e) => setPassword(e.target.value)}
            />
            <p className="text-[11px] text-[#eed49f]">⚠ {t('settings.account.changeEmailWarning')}</p>
            <MessageLine message={emailMessage} />
            <div className="flex gap-2">
              <button type="submit" className={primaryButton} disabled={emailBusy || !newEmail.trim() || !password}>
                {emailBusy ? t('common.saving') : t('settings.account.sendConfirmation')}
              </button>
              <button type="button" className={secondaryButton} onClick={closeEmailForm}>
                {t('common.cancel')}
              </button>
            </div>
          </form>
        )}
      </div>

      <button type="button" className={`${secondaryButton} w-full`} onClick={props.onReplayTutorial}>
        🎓 {t('settings.account.replayTutorial')}
      </button>
    </div>
  );
}
