import { useEffect, useState, type FormEvent } from 'react';
import { useTranslation } from 'react-i18next';
import { api } from '../core/api';
import { errorText } from '../core/useVault';
import { copyToClipboard } from '../main/clipboard';
import { useFlash } from '../main/fields';
import { confirmAndRun, DialogHeader, DialogShell, INPUT, MAUVE, MessageLine, OK_GREEN, TabBar, type Message } from './dialogParts';
import { LINK_COPIED_MS } from './TeamMembersView';
import { localDateTime } from './teamLogic';
import {
  DEFAULT_EXPIRY_HOURS,
  DEFAULT_MAX_VIEWS,
  EXPIRY_CHOICES,
  SEND_NAME_MAX,
  VIEW_CHOICES,
  canCreateSend,
  prefillSendName,
  sendMissing,
  initialSendTab,
  isExpired,
  isUsedUp,
  type CreatedSend,
  type PasswordSend,
  type SendTab,
} from './sendLogic';

export interface SendDialogProps {
  initialName?: string;
  initialPassword?: string;
  initialNote?: string;
  onClose: () => void;
}

const WARNING_YELLOW = '#eed49f';

function Choice({ selected, onClick, children }: { selected: boolean; onClick: () => void; children: React.ReactNode }) {
  return (
    <button
      type="button"
      aria-pressed={selected}
      onClick={onClick}
      className="flex-1 cursor-pointer rounded-md px-2 py-1 text-[12px]"
      style={selected ? { background: MAUVE, color: '#1e2030' } : { background: '#363a4f' }}
    >
      {children}
    </button>
  );
}

export function SendDialog({ initialName, initialPassword, initialNote, onClose }: SendDialogProps) {
  const { t, i18n } = useTranslation();
  const [tab, setTab] = useState<SendTab>(() => initialSendTab(initialPassword, initialNote));
  const [name, setName] = useState(() => prefillSendName(initialName ?? ''));
  const [password, setPassword] = useState(initialPassword ?? '');
  const [note, setNote] = useState(initialNote ?? '');
  const [hours, setHours] = useState<number>(DEFAULT_EXPIRY_HOURS);
  const [views, setViews] = useState<number>(DEFAULT_MAX_VIEWS);
  const [busy, setBusy] = useState(false);
  const [created, setCreated] = useState<CreatedSend | null>(null);
  const [message, setMessage] = useState<Message | null>(null);
  const [copied, flashCopied] = useFlash<true>(LINK_COPIED_MS);
  const [links, setLinks] = useState<PasswordSend[]>([]);
  const [listLoading, setListLoading] = useState(false);
  const [listError, setListError] = useState<string | null>(null);

  useEffect(() => {
    if (tab !== 'list') return;
    let live = true;
    setListLoading(true);
    setListError(null);
    api.cloudSendList().then(
      (list) => {
        if (!live) return;
        if (Array.isArray(list)) setLinks(list as PasswordSend[]);
        setListLoading(false);
      },
      // A list that could not be read says why; shown empty it would pass for "no links yet".
      (err) => {
        if (!live) return;
        setListError(errorText(err));
        setListLoading(false);
      },
    );
    return () => {
      live = false;
    };
  }, [tab]);

  const create = async (e: FormEvent) => {
    e.preventDefault();
    if (busy || !canCreateSend(name, password, note)) return;
    setBusy(true);
    setMessage(null);
    setCreated(null);
    try {
      setCreated((await api.cloudSendCreate(name.trim(), password, note, hours, views)) as CreatedSend);
      setMessage({ ok: true, text: t('send.created') });
    } catch (err) {
      setMessage({ ok: false, text: errorText(err) });
    }
    setBusy(false);
  };

  const createAnother = () => {
    setCreated(null);
    setMessage(null);
    setName('');
    setPassword('');
    setNote('');
    setHours(DEFAULT_EXPIRY_HOURS);
    setViews(DEFAULT_MAX_VIEWS);
  };

  const copyLink = async () => {
    if (!created) return;
    try {
      await copyToClipboard(created.url);
      flashCopied(true);
    } catch {
      // a failed copy is not reported
    }
  };

  const remove = (link: PasswordSend) =>
    confirmAndRun(t('send.deleteConfirm'), async () => {
      await api.cloudSendDelete(link.id);
      setLinks((list) => list.filter((l) => l.id !== link.id));
    });

  const missing = sendMissing(name, password, note);
  const dateOf = (text: string) => localDateTime(text, i18n.language, { dateStyle: 'medium', timeStyle: 'short' });
  const now = Date.now();

  return (
    <DialogShell label={t('send.title')} width={520} maxHeight="85vh" onClose={onClose}>
      <DialogHeader icon="📤" color={MAUVE} onClose={onClose}>
        <span className="flex-1 text-[14px] font-semibold">{t('send.title')}</span>
      </DialogHeader>
      <TabBar<SendTab>
        tabs={[
          { id: 'create', label: t('send.tabCreate') },
          { id: 'list', label: t('send.tabList') },
        ]}
        current={tab}
        color={MAUVE}
        onChoose={setTab}
      />
      <div className="min-h-0 flex-1 overflow-y-auto px-4 py-3 text-[12px]">
        {tab === 'create' && !created && (
          <form onSubmit={(e) => void create(e)} className="flex flex-col gap-3">
            <div className="rounded-lg border border-[#363a4f] bg-[#1e2030] p-3">
              <div className="font-semibold">{t('send.zeroKnowledgeTitle')}</div>
              <div className="text-[#a5adcb]">{t('send.zeroKnowledgeDesc')}</div>
            </div>
            <label className="flex flex-col gap-1">
              <span>
                {t('send.name')} <span className="text-[#ed8796]">*</span>
              </span>
              <input autoFocus required maxLength={SEND_NAME_MAX} value={name} onChange={(e) => setName(e.target.value)} placeholder={t('send.namePlaceholder')} className={INPUT} />
            </label>
            <label className="flex flex-col gap-1">
              {t('send.password')}
              <input type="password" autoComplete="off" value={password} onChange={(e) => setPassword(e.target.value)} className={`${INPUT} font-mono`} />
            </label>
            <label className="flex flex-col gap-1">
              {t('send.note')}
              <textarea rows={3} value={note} onChange={(e) => setNote(e.target.value)} placeholder={t('send.notePlaceholder')} className={INPUT} />
            </label>
            <div className="flex flex-col gap-1" role="group" aria-label={t('send.expiresIn')}>
              {t('send.expiresIn')}
              <div className="flex gap-1">
                {EXPIRY_CHOICES.map((choice) => (
                  <Choice key={choice.hours} selected={hours === choice.hours} onClick={() => setHours(choice.hours)}>
                    {t(choice.label)}
                  </Choice>
                ))}
              </div>
            </div>
            <div className="flex flex-col gap-1" role="group" aria-label={t('send.maxViews')}>
              {t('send.maxViews')}
              <div className="flex gap-1">
                {VIEW_CHOICES.map((count) => (
                  <Choice key={count} selected={views === count} onClick={() => setViews(count)}>
                    {count}
                  </Choice>
                ))}
              </div>
            </div>
            {message && !message.ok && <MessageLine message={message} className="" />}
            {missing && <p className="text-[#a5adcb]">{t(`send.${missing}`)}</p>}
            <button
              type="submit"
              disabled={busy || !canCreateSend(name, password, note)}
              className="cursor-pointer rounded-lg py-1.5 text-[#1e2030] disabled:opacity-40"
              style={{ background: MAUVE }}
            >
              {busy ? t('common.saving') : t('send.createBtn')}
            </button>
          </form>
        )}
        {tab === 'create' && created && (
          <div className="flex flex-col gap-3">
            <div className="rounded-lg p-3" style={{ background: `${OK_GREEN}22`, color: OK_GREEN }}>
              <div className="font-semibold">{t('send.created')}</div>
              <div>{t('send.copyHint')}</div>
            </div>
            <div className="flex flex-col gap-1">
              <span>{t('send.shareLink')}</span>
              <div className="flex gap-1">
                <input readOnly value={created.url} onFocus={(e) => e.currentTarget.select()} aria-label={t('send.shareLink')} className={`${INPUT} font-mono`} />
                <button type="button" onClick={() => void copyLink()} className="cursor-pointer rounded-lg bg-[#363a4f] px-3">
                  {copied ? '✓' : t('common.copy')}
                </button>
              </div>
              <span style={{ color: WARNING_YELLOW }}>⚠ {t('send.expireWarning', { date: dateOf(created.expires_at) })}</span>
            </div>
            <div className="flex gap-2">
              <button type="button" onClick={createAnother} className="cursor-pointer rounded-lg px-3 py-1 text-[#1e2030]" style={{ background: MAUVE }}>
                {t('send.createAnother')}
              </button>
              <button type="button" onClick={onClose} className="cursor-pointer rounded-lg bg-[#363a4f] px-3 py-1">
                {t('common.close')}
              </button>
            </div>
          </div>
        )}
        {tab === 'list' &&
          (listLoading ? (
            <p className="text-[#6e738d]">{t('common.loading')}</p>
          ) : listError !== null ? (
            <MessageLine message={{ ok: false, text: listError }} className="" />
          ) : links.length === 0 ? (
            <p className="text-[#6e738d]">{t('send.empty')}</p>
          ) : (
            <ul className="flex flex-col gap-1">
              {links.map((link) => (
                <li
                  key={link.id}
                  data-send-row
                  data-used-up={isUsedUp(link, now) || undefined}
                  className="flex items-center gap-2 rounded-lg bg-[#1e2030] px-3 py-1.5"
                  style={isUsedUp(link, now) ? { opacity: 0.6 } : undefined}
                >
                  <div className="flex min-w-0 flex-1 flex-col">
                    <span className="truncate font-medium">{link.name}</span>
                    <span className="text-[#a5adcb]">
                      {t('send.viewsCount', { used: link.view_count, max: link.max_views })}
                      {' · '}
                      {isExpired(link, now) ? t('send.expired') : t('send.expiresOn', { date: dateOf(link.expires_at) })}
                    </span>
                  </div>
                  <button type="button" title={t('send.deleteTitle')} onClick={() => void remove(link)} className="cursor-pointer px-1 text-[#ed8796]">
                    ✕
                  </button>
                </li>
              ))}
            </ul>
          ))}
      </div>
      <div className="flex justify-end border-t border-[#363a4f] px-4 py-2">
        <button type="button" onClick={onClose} className="cursor-pointer rounded-lg bg-[#363a4f] px-3 py-1 text-[12px]">
          {t('common.close')}
        </button>
      </div>
    </DialogShell>
  );
}
