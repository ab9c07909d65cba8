import { useEffect, useRef, useState, type FormEvent } from 'react';
import { useTranslation } from 'react-i18next';
import { api } from '../core/api';
import { downloadText } from './download';
import { errorText } from '../core/useVault';
import { copyToClipboard } from '../main/clipboard';
import { confirmDialog } from '../main/messageBox';
import { recoveryFileName, recoveryFileText } from './recoveryFile';
import { inputClass, primaryButton, secondaryButton } from './settingsParts';

export const COPIED_MS = 2000;
export const DOWNLOADED_MS = 2500;

interface RecoveryStatus {
  active: boolean;
  remaining: number;
}
const INACTIVE: RecoveryStatus = { active: false, remaining: 0 };

/** Recovery codes: status, making a set (shown once), saving it, and removing every code. */
export function RecoveryCodes({ current }: { current: boolean }) {
  const { t } = useTranslation();
  const [status, setStatus] = useState<RecoveryStatus>(INACTIVE);
  const [password, setPassword] = useState('');
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState('');
  const [codes, setCodes] = useState<string[] | null>(null);

  useEffect(() => {
    if (!current) return;
    let live = true;
    api.recoveryStatus().then(
      (s) => live && setStatus(s as RecoveryStatus),
      () => live && setStatus(INACTIVE),
    );
    return () => {
      live = false;
    };
  }, [current]);

  const generate = async (e: FormEvent) => {
    e.preventDefault();
    if (!password) return;
    if (status.active && !(await confirmDialog(t('settings.security.recovery.regenerateConfirm')))) return;
    setBusy(true);
    setError('');
    try {
      const made = (await api.recoveryGenerate(password)) as string[];
      setCodes(made);
      setPassword('');
      setStatus({ active: true, remaining: made.length });
    } catch (err) {
      setError(errorText(err));
    } finally {
      setBusy(false);
    }
  };

  const removeAll = async () => {
    if (!(await confirmDialog(t('settings.security.recovery.disableConfirm')))) return;
    try {
      await api.recoveryClear();
      setStatus(INACTIVE);
    } catch (err) {
      setError(errorText(err));
    }
  };

  return (
    <div>
      <div className="flex items-center justify-between gap-2">
        <h3 className="text-[13px] font-semibold">{t('settings.security.recovery.title')}</h3>
        <span
          data-testid="recovery-badge"
          className={`rounded-full px-2 py-0.5 text-[11px] ${status.active ? 'bg-[#a6da95]/15 text-[#a6da95]' : 'bg-[#363a4f] text-[#6e738d]'}`}
        >
          {status.active ? t('settings.security.recovery.remaining', { count: status.remaining }) : t('settings.security.recovery.inactive')}
        </span>
      </div>
      <p className="mt-0.5 mb-2 text-xs text-[#6e738d]">{t('settings.security.recovery.desc')}</p>
      {error && (
        <p role="alert" className="mb-2 text-xs text-[#ed8796]">
          {error}
        </p>
      )}
      {codes ? (
        <RecoveryCodesPanel codes={codes} onClose={() => setCodes(null)} />
      ) : (
        <form className="flex flex-col gap-2" onSubmit={(e) => void generate(e)}>
          {status.active && (
            <button type="button" className="cursor-pointer self-start text-xs text-[#ed8796]" onClick={() => void removeAll()}>
              {t('settings.security.recovery.disable')}
            </button>
          )}
          <input
            type="password"
            className={inputClass}
            value={password}
            placeholder={t('settings.security.recovery.promptPw')}
            onChange={(e) => setPassword(e.target.value)}
          />
          <button type="submit" className={primaryButton} disabled={busy || !password}>
            {busy ? '…' : status.active ? t('settings.security.recovery.regenerate') : t('settings.security.recovery.generate')}
          </button>
        </form>
      )}
    </div>
  );
}

/** A set just made, shown once: copy, download, and a close that waits for "saved". */
export function RecoveryCodesPanel({ codes, onClose }: { codes: string[]; onClose: () => void }) {
  const { t, i18n } = useTranslation();
  const [saved, setSaved] = useState(false);
  const [copied, setCopied] = useState(false);
  const [downloaded, setDownloaded] = useState<string | null>(null);
  const timers = useRef<Array<ReturnType<typeof setTimeout>>>([]);
  useEffect(() => () => timers.current.forEach(clearTimeout), []);

  const later = (ms: number, fn: () => void) => timers.current.push(setTimeout(fn, ms));

  const copyAll = async () => {
    try {
      await copyToClipboard(codes.join('\n'));
    } catch {
      return;
    }
    setCopied(true);
    later(COPIED_MS, () => setCopied(false));
  };

  const download = () => {
    const now = new Date();
    const fileName = recoveryFileName(now);
    const text = recoveryFileText(codes, {
      title: t('settings.security.recovery.title'),
      generatedOn: t('settings.security.recovery.generatedOn', { date: now.toLocaleString(i18n.language) }),
      note: t('settings.security.recovery.fileNote'),
    });
    downloadText(text, fileName, 'text/plain;charset=utf-8');
    setDownloaded(fileName);
    later(DOWNLOADED_MS, () => setDownloaded(null));
  };

  return (
    <div className="rounded-lg border border-[#a6da95] p-3" data-testid="recovery-codes">
      <div className="text-[13px] font-semibold text-[#a6da95]">{t('settings.security.recovery.savedTitle')}</div>
      <p className="mb-2 text-xs text-[#a5adcb]">{t('settings.security.recovery.savedDesc')}</p>
      <ol className="mb-2 grid grid-cols-2 gap-1 font-mono text-xs select-text">
        {codes.map((code, i) => (
          <li key={code}>
            {i + 1}. {code}
          </li>
        ))}
      </ol>
      <div className="flex gap-2">
        <button type="button" className={secondaryButton} onClick={() => void copyAll()}>
          {copied ? t('settings.security.recovery.copied') : t('settings.security.recovery.copyAll')}
        </button>
        <button type="button" className={secondaryButton} onClick={download}>
          {t('settings.security.recovery.download')}
        </button>
      </div>
      {downloaded && <p className="mt-1 text-xs text-[#a6da95]">{t('settings.security.recovery.downloaded', { file: downloaded })}</p>}
      <label className="mt-2 flex items-center gap-2 text-xs">
        <input type="checkbox" checked={saved} onChange={(e) => setSaved(e.target.checked)} />
        {t('settings.security.recovery.iSaved')}
      </label>
      <button
        type="button"
        disabled={!saved}
        className={`${primaryButton} mt-2 w-full`}
        onClick={onClose}
      >
        {t('settings.security.recovery.close')}
      </button>
    </div>
  );
}
