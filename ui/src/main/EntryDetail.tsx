import { useEffect, useState } from 'react';
import { useTranslation } from 'react-i18next';
import { api, type Entry } from '../core/api';
import { isWebAddress, openUrl } from '../core/shellOpen';
import { copySecret, copyToClipboard, useClipboardCountdown } from './clipboard';
import { Favicon } from './Favicon';
import { hasFavicon, parseCard, parseCustomFields, parseIdentity, splitTags, typeIcon, EMPTY_CARD, EMPTY_IDENTITY } from './entryDisplay';
import { BULLETS, DetailField, TagList, TotpRing, shortDate, useFlash, useTotp } from './fields';
import { NoteText } from './notes';

const ERROR_MS = 2000;

export interface HistoryRow {
  id: number;
  entry_id: number;
  changed_at: string;
}

export interface EntryDetailProps {
  entry: Entry | null;
  onEdit: (entry: Entry) => void;
  onDelete: (id: number) => void;
  onToggleFavorite: (id: number) => void;
  onShare?: (entry: Entry) => void;
  getPassword: (id: number) => Promise<string>;
  clipboardClearSec: number;
}

/** A six-digit code as "123 456". */
export const spacedCode = (code: string) => `${code.slice(0, 3)} ${code.slice(3)}`;

export function EntryDetail(props: EntryDetailProps) {
  const { t } = useTranslation();
  const { entry } = props;
  const [secret, setSecret] = useState<string | null>(null);
  const [revealed, setRevealed] = useState(false);
  const [history, setHistory] = useState<HistoryRow[]>([]);
  const [historyOpen, setHistoryOpen] = useState(false);
  const [copied, flashCopied] = useFlash<string>();
  const [copyFailed, flashFailed] = useFlash<boolean>(ERROR_MS);
  const countdown = useClipboardCountdown();
  const id = entry?.id ?? -1;
  const type = entry?.entry_type ?? '';
  const totp = useTotp(id, !!entry?.has_totp);

  useEffect(() => {
    setSecret(null);
    setRevealed(false);
    setHistory([]);
    setHistoryOpen(false);
    countdown.resetDisplay();
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [id]);

  // Read again whenever the stored secret changes, so an edit shows its password and history row.
  const sealed = entry?.password_enc;
  useEffect(() => {
    if (id < 0) return;
    let live = true;
    api.getPassword(id).then(
      (text) => live && setSecret(text),
      () => {},
    );
    if (type === 'password') {
      api.getPasswordHistory(id).then(
        (rows) => live && setHistory((rows as HistoryRow[]) ?? []),
        () => {},
      );
    }
    return () => {
      live = false;
    };
  }, [id, type, sealed]);

  if (!entry) {
    return (
      <div className="flex flex-1 flex-col items-center justify-center gap-2 text-[#6e738d]">
        <div className="text-4xl">🔑</div>
        <p className="text-sm">{t('entryDetail.selectHint')}</p>
      </div>
    );
  }

  const card = type === 'card' ? (secret !== null ? (parseCard(secret) ?? EMPTY_CARD) : EMPTY_CARD) : EMPTY_CARD;
  const identity = type === 'identity' ? (secret !== null ? (parseIdentity(secret) ?? EMPTY_IDENTITY) : EMPTY_IDENTITY) : EMPTY_IDENTITY;

  // The password and the CVV are the copies that clear themselves.
  const copy = async (field: string, value: string) => {
    try {
      await copyToClipboard(value);
    } catch {
      flashFailed(true);
      return;
    }
    flashCopied(field);
    if (field === 'password') api.markEntryUsed(entry.id).catch(() => {});
    if (field === 'password' || field === 'cvv') countdown.start(props.clipboardClearSec);
  };

  const fieldProps = { revealed, copied, copyFailed: !!copyFailed, onCopy: (f: string, v: string) => void copy(f, v) };
  const typeLabel = ['password', 'note', 'card', 'identity'].includes(type) ? t(`entryDetail.types.${type}`) : type;
  const fields = parseCustomFields(entry.custom_fields);
  const tags = splitTags(entry.tags);
  const revealButton = (
    <button type="button" onClick={() => setRevealed(!revealed)} className="cursor-pointer text-[12px] text-[#a5adcb]">
      {revealed ? t('common.hide') : t('common.show')}
    </button>
  );

  return (
    <div className="flex min-w-0 flex-1 flex-col gap-3 overflow-y-auto p-5" data-testid="entry-detail">
      <div className="flex items-center gap-3">
        <div className="flex h-12 w-12 items-center justify-center rounded-xl bg-[#363a4f] text-2xl">
          {hasFavicon(entry) ? <Favicon url={entry.url} size={48} className="h-8 w-8" /> : typeIcon(type)}
        </div>
        <div className="min-w-0 flex-1">
          <h2 className="truncate text-lg font-semibold text-[#cad3f5]">{entry.title}</h2>
          <div className="flex items-center gap-2 text-xs text-[#6e738d]">
            <span>{typeLabel}</span>
            {entry.has_totp && <span className="rounded bg-[#363a4f] px-1 text-[10px] text-[#c6a0f6]">2FA</span>}
          </div>
        </div>
        <button
          type="button"
          title={entry.is_favorite ? t('entryDetail.unfavorite') : t('entryDetail.favorite')}
          onClick={() => props.onToggleFavorite(entry.id)}
          className="cursor-pointer text-lg text-[#eed49f]"
        >
          {entry.is_favorite ? '★' : '☆'}
        </button>
        <button type="button" onClick={() => props.onEdit(entry)} className="cursor-pointer rounded-md bg-[#363a4f] px-2 py-1 text-xs text-[#cad3f5]">
          ✎ {t('common.edit')}
        </button>
        {props.onShare && (
          <button type="button" title={t('entryDetail.share')} onClick={() => props.onShare?.(entry)} className="cursor-pointer px-1">
            📤
          </button>
        )}
        <button type="button" title={t('entryCard.delete')} onClick={() => props.onDelete(entry.id)} className="cursor-pointer px-1 text-[#ed8796]">
          ✕
        </button>
      </div>

      {type === 'password' && (
        <>
          <DetailField label={t('entryDetail.username')} value={entry.username} field="username" {...fieldProps} />
          {secret !== null && (
            <div className="rounded-lg border border-[#363a4f] bg-[#1e2030] px-3 py-2" data-testid="detail-password">
              <div className="text-[11px] text-[#6e738d]">
                {t('entryDetail.password')}
                {countdown.seconds > 0 && <span className="ml-2 text-[#eed49f]">{t('entryDetail.clearsIn', { seconds: countdown.seconds })}</span>}
              </div>
              <div className="flex items-center gap-2">
                <span className="min-w-0 flex-1 truncate font-mono text-[13px] text-[#cad3f5]">{revealed ? secret : BULLETS}</span>
                {revealButton}
                <button
                  type="button"
                  onClick={() => void copy('password', secret)}
                  className={`cursor-pointer text-[12px] ${copyFailed && copied === null ? 'text-[#ed8796]' : 'text-[#c6a0f6]'}`}
                >
                  {copied === 'password' ? '✓' : copyFailed && copied === null ? '✕' : t('entryDetail.copyBtn')}
                </button>
              </div>
            </div>
          )}
          {entry.url && (
            <DetailField label={t('entryDetail.url')} value={entry.url} field="url" {...fieldProps}>
              {isWebAddress(entry.url) && (
                <button type="button" onClick={() => void openUrl(entry.url).catch(() => {})} className="cursor-pointer text-[12px] text-[#8aadf4]">
                  {t('entryDetail.open')}
                </button>
              )}
            </DetailField>
          )}
          {entry.has_totp && totp && (
            <div className="flex items-center gap-3 rounded-lg border border-[#363a4f] bg-[#1e2030] px-3 py-2">
              <TotpRing seconds={totp.seconds_remaining} />
              <div className="flex-1">
                <div className="text-[11px] text-[#6e738d]">{t('entryDetail.totp')}</div>
                <div className="font-mono text-lg tracking-widest text-[#cad3f5]">{spacedCode(totp.code)}</div>
              </div>
              <button type="button" onClick={() => void copy('totp', totp.code)} className="cursor-pointer text-[12px] text-[#c6a0f6]">
                {copied === 'totp' ? '✓' : t('entryDetail.copyBtn')}
              </button>
            </div>
          )}
        </>
      )}

      {type === 'card' && (
        <>
          <DetailField label={t('entryDetail.holder')} value={entry.username} field="username" {...fieldProps} />
          <DetailField label={t('entryDetail.cardNumber')} value={card.number} field="number" mono secret {...fieldProps}>
            {revealButton}
          </DetailField>
          <DetailField label={t('entryDetail.expiry')} value={card.expiry} field="expiry" mono {...fieldProps} />
          <DetailField label={t('entryDetail.cvv')} value={card.cvv} field="cvv" mono secret {...fieldProps}>
            {revealButton}
          </DetailField>
        </>
      )}

      {type === 'identity' && (
        <>
          <DetailField label={t('entryDetail.fullName')} value={entry.username} field="username" {...fieldProps} />
          <DetailField label={t('entryDetail.docNumber')} value={identity.id_number} field="id_number" {...fieldProps} />
          <DetailField label={t('entryDetail.birthDate')} value={identity.birth_date} field="birth_date" {...fieldProps} />
          <DetailField label={t('entryDetail.phone')} value={identity.phone} field="phone" {...fieldProps} />
          <DetailField label={t('entryDetail.address')} value={identity.address} field="address" {...fieldProps} />
        </>
      )}

      {type === 'note' && secret && (
        <div className="rounded-lg border border-[#363a4f] bg-[#1e2030] px-3 py-2">
          <div className="flex items-center justify-between text-[11px] text-[#6e738d]">
            {t('entryDetail.note')}
            <button type="button" onClick={() => void copy('note', secret)} className="cursor-pointer text-[12px] text-[#c6a0f6]">
              {copied === 'note' ? '✓' : t('entryDetail.copyBtn')}
            </button>
          </div>
          <NoteText text={secret} />
        </div>
      )}

      {fields.length > 0 && (
        <Section title={t('entryDetail.customFields')}>
          {fields.map((f, i) => (
            <DetailField key={i} label={f.key} value={f.value} field={`cf_${i}`} mono {...fieldProps} />
          ))}
        </Section>
      )}
      {type !== 'note' && entry.notes && (
        <Section title={t('entryDetail.notes')}>
          <NoteText text={entry.notes} />
        </Section>
      )}
      {tags.length > 0 && (
        <Section title={t('entryDetail.tags')}>
          <TagList tags={tags} className="text-[11px]" />
        </Section>
      )}
      {type === 'password' && history.length > 0 && (
        <HistoryList entryId={entry.id} rows={history} open={historyOpen} onToggle={() => setHistoryOpen(!historyOpen)} />
      )}
      <div className="mt-auto flex gap-4 text-[11px] text-[#6e738d]">
        <span>
          {t('entryDetail.created')} {shortDate(entry.created_at, false)}
        </span>
        <span>
          {t('entryDetail.modified')} {shortDate(entry.updated_at, false)}
        </span>
      </div>
    </div>
  );
}

function Section({ title, children }: { title: string; children: React.ReactNode }) {
  return (
    <div className="flex flex-col gap-1">
      <div className="text-[11px] font-semibold text-[#6e738d] uppercase">{title}</div>
      {children}
    </div>
  );
}

function HistoryList({ entryId, rows, open, onToggle }: { entryId: number; rows: HistoryRow[]; open: boolean; onToggle: () => void }) {
  const { t } = useTranslation();
  const [copied, flash] = useFlash<number>();
  return (
    <div className="flex flex-col gap-1">
      <button type="button" onClick={onToggle} className="cursor-pointer self-start text-[12px] text-[#a5adcb]">
        {open ? '▾' : '▸'} {t('entryDetail.passwordHistory', { count: rows.length })}
      </button>
      {open &&
        rows.map((row) => (
          <div key={row.id} className="flex items-center justify-between rounded-md bg-[#1e2030] px-3 py-1 text-[12px]" data-history-row>
            <span className="text-[#a5adcb]">{shortDate(row.changed_at)}</span>
            <button
              type="button"
              onClick={() =>
                api
                  .getHistoryPassword(row.id, entryId)
                  .then((old) => copySecret(old))
                  .then(() => flash(row.id), () => {})
              }
              className="cursor-pointer text-[#c6a0f6]"
            >
              {copied === row.id ? t('entryDetail.copied') : t('entryDetail.copyBtn')}
            </button>
          </div>
        ))}
    </div>
  );
}
