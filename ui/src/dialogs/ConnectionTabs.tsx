import { useEffect, useState } from 'react';
import { useTranslation } from 'react-i18next';
import { api } from '../core/api';
import { openUrl } from '../core/shellOpen';
import { copyToClipboard } from '../main/clipboard';
import { confirmDialog } from '../main/messageBox';
import { MessageLine, useSectionAction } from './dialogFrame';
import { Section, secondaryButton } from './settingsParts';

// Build settings: the store pages differ between release channels.
export const EXTENSION_STORES = [
  { icon: '🟢', label: 'Chrome / Brave / Opera', url: import.meta.env.VITE_STORE_URL_CHROME ?? 'https://chromewebstore.google.com/search/Tessarine' },
  { icon: '🔵', label: 'Microsoft Edge', url: import.meta.env.VITE_STORE_URL_EDGE ?? 'https://microsoftedge.microsoft.com/addons/search/Tessarine' },
  { icon: '🦊', label: 'Firefox', url: import.meta.env.VITE_STORE_URL_FIREFOX ?? 'https://addons.mozilla.org/firefox/search/?q=Tessarine' },
];

const DISCORD_BLUE = '#5865F2';

/** The browser extension's token (masked until asked) and the store pages. */
export function ExtensionTab({ current }: { current: boolean }) {
  const { t } = useTranslation();
  const [token, setToken] = useState<string | null>(null);
  const [shown, setShown] = useState(false);
  const { message, run } = useSectionAction();

  useEffect(() => {
    if (!current) return;
    let live = true;
    api.getExtensionToken().then(
      (value) => live && setToken(value),
      () => {},
    );
    return () => {
      live = false;
    };
  }, [current]);

  const copy = async () => {
    if (token === null) return;
    await run(async () => {
      await copyToClipboard(token);
      return t('settings.extension.tokenCopied');
    });
  };

  const reset = async () => {
    if (!(await confirmDialog(t('settings.extension.resetConfirm')))) return;
    await run(async () => {
      setToken(await api.resetExtensionToken());
      return t('settings.extension.resetSuccess');
    });
  };

  return (
    <div className="flex flex-col gap-3">
      <Section title={t('settings.extension.title')} desc={t('settings.extension.desc')} />
      <MessageLine message={message} />
      <div className="rounded-lg bg-[#24273a] p-3">
        <label className="mb-1 block text-xs text-[#a5adcb]" htmlFor="extension-token">
          {t('settings.extension.tokenLabel')}
        </label>
        <div className="flex gap-1.5">
          <input
            id="extension-token"
            readOnly
            type={token !== null && !shown ? 'password' : 'text'}
            value={token ?? t('common.loading')}
            className="min-w-0 flex-1 rounded-md border border-[#363a4f] bg-[#1e2030] px-2 py-1.5 font-mono text-xs"
          />
          <button
            type="button"
            title={shown ? t('common.hide') : t('common.show')}
            onClick={() => setShown(!shown)}
            className="cursor-pointer rounded-md bg-[#363a4f] px-2"
          >
            {shown ? '🙈' : '👁'}
          </button>
          <button type="button" title={t('common.copy')} onClick={() => void copy()} className="cursor-pointer rounded-md bg-[#363a4f] px-2 text-xs">
            {t('settings.extension.copy')}
          </button>
        </div>
        <p className="mt-1 text-[11px] text-[#6e738d]">{t('settings.extension.tokenHint')}</p>
      </div>
      <button type="button" onClick={() => void reset()} className="cursor-pointer self-start text-xs text-[#ed8796]">
        {t('settings.extension.resetToken')}
      </button>
      <div className="rounded-lg bg-[#24273a] p-3">
        <h4 className="mb-2 text-xs font-semibold">{t('settings.extension.installFromStore')}</h4>
        {EXTENSION_STORES.map((store) => (
          <div key={store.label} className="flex items-center justify-between py-1 text-[13px]">
            <span>
              {store.icon} {store.label}
            </span>
            <button type="button" className={secondaryButton} onClick={() => void openUrl(store.url).catch(() => {})}>
              {t('settings.extension.install')}
            </button>
          </div>
        ))}
        <p className="mt-2 text-[11px] text-[#6e738d]">{t('settings.extension.afterInstall')}</p>
      </div>
    </div>
  );
}

interface DiscordStatus {
  linked: boolean;
  discord_user_id?: string | null;
  discord_username?: string | null;
}

/** The Discord link of the cloud account: connect in the system browser, check, unlink. */
export function DiscordTab({ current, isCloudMode }: { current: boolean; isCloudMode: boolean }) {
  const { t } = useTranslation();
  const [status, setStatus] = useState<DiscordStatus | null>(null);
  const { busy, message, run } = useSectionAction();

  const readStatus = async () => {
    if (!isCloudMode) {
      setStatus(null);
      return;
    }
    try {
      setStatus((await api.discordStatus()) as DiscordStatus);
    } catch {
      // the status shown before stays
    }
  };

  useEffect(() => {
    if (current) void readStatus();
  }, [current, isCloudMode]);

  const connect = () =>
    run(async () => {
      const url = (await api.discordStart()) as string;
      await openUrl(url);
      return t('settings.discord.openedBrowser');
    });

  const unlink = async () => {
    if (!(await confirmDialog(t('settings.discord.unlinkConfirm')))) return;
    await run(async () => {
      await api.discordUnlink();
      await readStatus();
      return t('settings.discord.unlinked');
    });
  };

  return (
    <div className="flex flex-col gap-3">
      <Section title={t('settings.discord.title')} desc={t('settings.discord.desc')} />
      {!isCloudMode && <p className="text-xs text-[#ed8796]">{t('settings.discord.requiresCloud')}</p>}
      <MessageLine message={message} />
      {status?.linked ? (
        <div className="flex items-center gap-3 rounded-lg bg-[#24273a] p-3">
          <span className="flex h-9 w-9 items-center justify-center rounded-full font-bold text-white" style={{ background: DISCORD_BLUE }}>
            D
          </span>
          <span className="flex-1 text-[13px]">
            {t('settings.discord.linkedAs')} <strong>{status.discord_username || status.discord_user_id}</strong>
          </span>
          <button type="button" className={secondaryButton} disabled={busy} onClick={() => void unlink()}>
            {busy ? '…' : t('settings.discord.unlink')}
          </button>
        </div>
      ) : (
        <>
          <button
            type="button"
            disabled={busy || !isCloudMode}
            onClick={() => void connect()}
            className="cursor-pointer rounded-lg py-2 text-[13px] font-semibold text-white disabled:cursor-default disabled:opacity-50"
            style={{ background: DISCORD_BLUE }}
          >
            {busy ? t('settings.discord.connecting') : t('settings.discord.connect')}
          </button>
          <button type="button" className={secondaryButton} disabled={busy || !isCloudMode} onClick={() => void readStatus()}>
            {t('settings.discord.checkStatus')}
          </button>
        </>
      )}
    </div>
  );
}
