import { useState, type MouseEvent } from 'react';
import { useTranslation } from 'react-i18next';
import { api, type Entry } from '../core/api';
import { isWebAddress, openUrl } from '../core/shellOpen';
import { copyToClipboard, useClipboardCountdown } from './clipboard';
import { ContextMenu, type ContextMenuItem } from './ContextMenu';
import {
  OLD_PASSWORD_DAYS,
  hasFavicon,
  isOldPassword,
  parseCard,
  parseCustomFields,
  parseIdentity,
  splitTags,
  typeIcon,
  type CardData,
  type IdentityData,
} from './entryDisplay';
import { Favicon } from './Favicon';
import { FieldRow, TagList, TotpCode, useFlash } from './fields';
import { NotePreview } from './notes';

export const CARD_HEIGHT = 220;
const ERROR_MS = 2000;

export interface EntryCardProps {
  entry: Entry;
  onEdit: (entry: Entry) => void;
  onDelete: (entry: Entry) => void;
  onToggleFavorite: (id: number) => void;
  getPassword: (id: number) => Promise<string>;
  clipboardClearSeconds: number;
  selectionMode: boolean;
  isSelected: boolean;
  onToggleSelect: (id: number) => void;
}

type Secret = { text: string; card: CardData | null; identity: IdentityData | null };


export function EntryCard(props: EntryCardProps) {
  const { entry, clipboardClearSeconds } = props;
  const { t } = useTranslation();
  const countdown = useClipboardCountdown();
  const [copied, flashCopied] = useFlash<'password' | 'username' | 'open'>();
  const [copyError, flashError] = useFlash<boolean>(ERROR_MS);
  const [secret, setSecret] = useState<Secret | null>(null);
  const [showData, setShowData] = useState(false);
  const [loading, setLoading] = useState(false);
  const [menu, setMenu] = useState<{ x: number; y: number } | null>(null);
  const isPassword = entry.entry_type === 'password';

  if (props.selectionMode) {
    return (
      <button
        type="button"
        data-entry-item
        onClick={() => props.onToggleSelect(entry.id)}
        className={`flex h-full w-full cursor-pointer flex-col gap-1 rounded-xl border p-3 text-left ${
          props.isSelected ? 'border-[#c6a0f6] bg-[#363a4f]' : 'border-[#363a4f] bg-[#1e2030]'
        }`}
      >
        <span className="text-lg">{props.isSelected ? '☑' : '☐'}</span>
        <span className="truncate text-sm font-semibold text-[#cad3f5]">{entry.title}</span>
        <span className="truncate text-xs text-[#a5adcb]">{entry.username}</span>
        <span>{typeIcon(entry.entry_type)}</span>
      </button>
    );
  }

  const copyPassword = async (then?: () => void) => {
    try {
      await copyToClipboard(await props.getPassword(entry.id));
    } catch {
      flashError(true);
      return;
    }
    flashCopied(then ? 'open' : 'password');
    api.markEntryUsed(entry.id).catch(() => {});
    countdown.start(clipboardClearSeconds);
    then?.();
  };

  const copyUsername = () =>
    copyToClipboard(entry.username).then(() => {
      flashCopied('username');
      api.markEntryUsed(entry.id).catch(() => {});
    }, () => {});

  const loadSecret = async () => {
    if (secret) return secret;
    setLoading(true);
    try {
      const text = await props.getPassword(entry.id);
      const loaded = { text, card: parseCard(text), identity: parseIdentity(text) };
      setSecret(loaded);
      return loaded;
    } catch {
      return null;
    } finally {
      setLoading(false);
    }
  };

  const openMenu = (e: MouseEvent) => {
    e.preventDefault();
    setMenu({ x: e.clientX, y: e.clientY });
  };

  const menuItems: ContextMenuItem[] = [];
  if (isPassword) {
    menuItems.push({ icon: '⊕', label: t('entryCard.copyPassword'), onClick: () => void copyPassword() });
    if (entry.username) menuItems.push({ icon: '👤', label: t('entryCard.copyUsername'), onClick: () => void copyUsername() });
  }
  if (entry.entry_type === 'note' && secret) {
    menuItems.push({ icon: '📋', label: t('entryCard.copyNote'), onClick: () => void copyToClipboard(secret.text).catch(() => {}) });
  }
  menuItems.push('separator');
  menuItems.push({
    icon: entry.is_favorite ? '★' : '☆',
    label: entry.is_favorite ? t('entryCard.unfavorite') : t('entryCard.favorite'),
    onClick: () => props.onToggleFavorite(entry.id),
  });
  menuItems.push({ icon: '✎', label: t('entryCard.edit'), onClick: () => props.onEdit(entry) });
  const webUrl = isWebAddress(entry.url);
  if (isPassword && webUrl) {
    menuItems.push('separator', { icon: '🌐', label: t('entryCard.openUrl'), onClick: () => void openUrl(entry.url).catch(() => {}) });
  }
  menuItems.push('separator', { icon: '✕', label: t('entryCard.delete'), danger: true, onClick: () => props.onDelete(entry) });

  const usernameTitle =
    entry.entry_type === 'card' ? t('entryCard.holder') : entry.entry_type === 'identity' ? t('entryCard.name') : t('entryCard.copyUsername');
  const fields = parseCustomFields(entry.custom_fields);
  const tags = splitTags(entry.tags);
  const dataLabel = loading
    ? t('entryCard.loading')
    : showData
      ? t('entryCard.hideData')
      : entry.entry_type === 'note'
        ? t('entryCard.viewNote')
        : t('entryCard.viewData');

  return (
    <div
      data-entry-item
      onContextMenu={openMenu}
      className="group flex h-full flex-col gap-2 overflow-y-auto rounded-xl border border-[#363a4f] bg-[#1e2030] p-3"
    >
      <div className="flex items-start gap-2">
        <div className="flex h-8 w-8 shrink-0 items-center justify-center rounded-lg bg-[#363a4f] text-sm font-bold text-[#cad3f5]">
          {entry.entry_type !== 'password' ? (
            typeIcon(entry.entry_type)
          ) : hasFavicon(entry) ? (
            <Favicon url={entry.url} size={32} className="h-5 w-5" />
          ) : (
            entry.title.charAt(0).toUpperCase() || '?'
          )}
        </div>
        <div className="min-w-0 flex-1">
          <div className="flex items-center gap-1">
            <span className="truncate text-sm font-semibold text-[#cad3f5]">{entry.title}</span>
            {isPassword && isOldPassword(entry.updated_at) && (
              <span title={t('entryCard.oldPassword', { days: OLD_PASSWORD_DAYS })} className="h-2 w-2 shrink-0 rounded-full bg-[#eed49f]" />
            )}
            {entry.has_totp && (
              <span title={t('entryCard.totp')} className="rounded bg-[#363a4f] px-1 text-[10px] text-[#c6a0f6]">
                2FA
              </span>
            )}
          </div>
          {entry.entry_type !== 'note' && entry.username && (
            <button type="button" title={usernameTitle} onClick={() => void copyUsername()} className="block max-w-full cursor-pointer truncate text-left text-xs text-[#a5adcb]">
              {copied === 'username' ? '✓' : entry.username}
            </button>
          )}
        </div>
        <div className="hidden gap-1 group-hover:flex">
          <button
            type="button"
            title={entry.is_favorite ? t('entryCard.unfavorite') : t('entryCard.favorite')}
            onClick={() => props.onToggleFavorite(entry.id)}
            className="cursor-pointer text-[#eed49f]"
          >
            {entry.is_favorite ? '★' : '☆'}
          </button>
          <button type="button" title={t('entryCard.edit')} onClick={() => props.onEdit(entry)} className="cursor-pointer text-[#a5adcb]">
            ✎
          </button>
          <button type="button" title={t('entryCard.delete')} onClick={() => props.onDelete(entry)} className="cursor-pointer text-[#ed8796]">
            ✕
          </button>
        </div>
      </div>
      {isPassword && webUrl && (
        <a
          href={entry.url}
          onClick={(e) => {
            e.preventDefault();
            void openUrl(entry.url).catch(() => {});
          }}
          className="truncate text-xs text-[#8aadf4]"
        >
          {entry.url}
        </a>
      )}
      {isPassword && entry.url && !webUrl && <span className="truncate text-xs text-[#a5adcb]">{entry.url}</span>}
      {isPassword ? (
        <div className="flex flex-wrap items-center gap-2">
          <button type="button" onClick={() => void copyPassword()} className="cursor-pointer rounded-md bg-[#363a4f] px-2 py-1 text-xs text-[#cad3f5]">
            {copyError
              ? t('entryCard.copyError')
              : copied === 'password'
                ? countdown.seconds > 0
                  ? `✓ ${t('entryCard.clearsIn', { seconds: countdown.seconds })}`
                  : t('entryCard.copied')
                : t('entryCard.copy')}
          </button>
          {webUrl && (
            <button
              type="button"
              onClick={() => void copyPassword(() => void openUrl(entry.url).catch(() => {}))}
              className="cursor-pointer rounded-md bg-[#363a4f] px-2 py-1 text-xs text-[#cad3f5]"
            >
              {copied === 'open' ? '✓' : t('entryCard.openUrlBtn')}
            </button>
          )}
        </div>
      ) : (
        <div className="flex flex-col gap-1">
          <button
            type="button"
            onClick={async () => {
              if (showData) return setShowData(false);
              if (await loadSecret()) setShowData(true);
            }}
            className="cursor-pointer self-start rounded-md bg-[#363a4f] px-2 py-1 text-xs text-[#cad3f5]"
          >
            {dataLabel}
          </button>
          {showData && secret && <SecretView type={entry.entry_type} secret={secret} />}
        </div>
      )}
      {isPassword && entry.has_totp && <TotpCode id={entry.id} />}
      {fields.map((f, i) => (
        <FieldRow key={i} label={f.key} value={f.value} />
      ))}
      <TagList tags={tags} />
      {menu && <ContextMenu x={menu.x} y={menu.y} items={menuItems} onClose={() => setMenu(null)} />}
    </div>
  );
}

function SecretView({ type, secret }: { type: string; secret: Secret }) {
  const { t } = useTranslation();
  if (type === 'note') {
    return (
      <div className="flex flex-col gap-1">
        {secret.text ? <NotePreview text={secret.text} /> : <span className="text-xs text-[#6e738d]">{t('entryCard.emptyNote')}</span>}
        <button type="button" onClick={() => void copyToClipboard(secret.text).catch(() => {})} className="cursor-pointer self-start text-xs text-[#c6a0f6]">
          ⊕ Copiar texto
        </button>
      </div>
    );
  }
  if (type === 'card') {
    if (!secret.card) return <span className="text-xs text-[#6e738d]">{t('entryCard.noData')}</span>;
    return (
      <div className="flex flex-col gap-0.5">
        <FieldRow label={t('entryCard.number')} value={secret.card.number} masked />
        <FieldRow label={t('entryCard.expiry')} value={secret.card.expiry} />
        <FieldRow label={t('entryCard.cvv')} value={secret.card.cvv} masked />
      </div>
    );
  }
  if (!secret.identity) return <span className="text-xs text-[#6e738d]">{t('entryCard.noData')}</span>;
  return (
    <div className="flex flex-col gap-0.5">
      <FieldRow label={t('entryCard.docId')} value={secret.identity.id_number} />
      <FieldRow label={t('entryCard.birthDate')} value={secret.identity.birth_date} />
      <FieldRow label={t('entryCard.phone')} value={secret.identity.phone} />
      <FieldRow label={t('entryCard.address')} value={secret.identity.address} />
    </div>
  );
}
