import { useState, type Dispatch, type FormEvent, type SetStateAction } from 'react';
import { useTranslation } from 'react-i18next';
import { api, type GeneratorOptions } from '../core/api';
import { errorText } from '../core/useVault';
import { copySecret } from '../main/clipboard';
import { useFlash } from '../main/fields';
import { QUICK_GEN_DEFAULTS, QuickGenPanel, quickGenerate } from '../main/QuickGenerator';
import type { TeamCategory } from '../main/Sidebar';
import { confirmAndRun, CopyIcon, INPUT, MessageLine, TEAM_BLUE, type Message } from './dialogParts';
import { createdByLabel, type TeamEntry, type TeamMember } from './teamLogic';

type FieldName = 'title' | 'username' | 'password' | 'url' | 'notes' | 'totp_secret';
type Fields = Record<FieldName, string>;
const EMPTY_FIELDS: Fields = { title: '', username: '', password: '', url: '', notes: '', totp_secret: '' };

export interface EntryFormState {
  visible: boolean;
  editing: TeamEntry | null;
  fields: Fields;
  busy: boolean;
  message: Message | null;
  reveal: boolean;
}
export const EMPTY_ENTRY_FORM: EntryFormState = { visible: false, editing: null, fields: EMPTY_FIELDS, busy: false, message: null, reveal: false };

const fieldsOf = (entry: TeamEntry): Fields => ({
  title: entry.title ?? '',
  username: entry.username ?? '',
  password: entry.password ?? '',
  url: entry.url ?? '',
  notes: entry.notes ?? '',
  totp_secret: entry.totp_secret ?? '',
});

interface Props {
  category: TeamCategory;
  entries: TeamEntry[];
  setEntries: Dispatch<SetStateAction<TeamEntry[]>>;
  members: TeamMember[];
  userId: string | null;
  mayWrite: boolean;
  form: EntryFormState;
  setForm: Dispatch<SetStateAction<EntryFormState>>;
  /** The list could not be read (the dialog says why): it must not pass for an empty one. */
  unread?: boolean;
}

/** The entries tab: the shared list, and for writers an inline form with a quick generator. */
export function TeamEntryDialog({ category, entries, setEntries, members, userId, mayWrite, form, setForm, unread = false }: Props) {
  const { t } = useTranslation();
  const [copied, flash] = useFlash<string>();
  const [genShown, setGenShown] = useState(false);
  const [gen, setGen] = useState<GeneratorOptions>(QUICK_GEN_DEFAULTS);

  const open = (entry: TeamEntry | null) =>
    setForm({ visible: true, editing: entry, fields: entry ? fieldsOf(entry) : EMPTY_FIELDS, busy: false, message: null, reveal: false });
  const change = (name: FieldName, value: string) => setForm((f) => ({ ...f, fields: { ...f.fields, [name]: value } }));

  const copy = async (entry: TeamEntry) => {
    try {
      await copySecret(entry.password);
      flash(entry.id);
    } catch {
      // nothing was copied, so nothing is marked
    }
  };

  const remove = (entry: TeamEntry) =>
    confirmAndRun(t('team.deleteEntryConfirm'), async () => {
      await api.teamDeleteEntry(entry.id, category.id, entry.title);
      setEntries((list) => list.filter((e) => e.id !== entry.id));
    });

  const submit = async (e: FormEvent) => {
    e.preventDefault();
    const { fields, editing, busy } = form;
    if (busy || !fields.title.trim()) return;
    setForm((f) => ({ ...f, busy: true, message: null }));
    const values = [fields.title, fields.username, fields.password, fields.url, fields.notes, fields.totp_secret] as const;
    try {
      if (editing) {
        await api.teamUpdateEntry(editing.id, category.id, category.enc_key, ...values);
        setEntries((list) => list.map((entry) => (entry.id === editing.id ? { ...entry, ...fields } : entry)));
      } else {
        const added = (await api.teamAddEntry(category.id, category.enc_key, ...values)) as TeamEntry;
        setEntries((list) => [...list, added]);
      }
      setForm((f) => ({ ...f, visible: false, busy: false }));
    } catch (err) {
      setForm((f) => ({ ...f, busy: false, message: { ok: false, text: errorText(err) } }));
    }
  };

  const useGenerated = () =>
    quickGenerate(gen).then(
      (password) => setForm((f) => ({ ...f, reveal: true, fields: { ...f.fields, password } })),
      () => {},
    );

  if (form.visible) {
    const { fields } = form;
    return (
      <form onSubmit={(e) => void submit(e)} className="flex flex-col gap-2 text-[12px]">
        <h4 className="font-semibold">{form.editing ? t('team.editEntry') : t('team.newEntry')}</h4>
        <label className="flex flex-col gap-1">
          {t('entryDialog.fields.title')}
          <input required value={fields.title} onChange={(e) => change('title', e.target.value)} className={INPUT} />
        </label>
        <label className="flex flex-col gap-1">
          {t('entryDialog.fields.username')}
          <input value={fields.username} onChange={(e) => change('username', e.target.value)} className={INPUT} />
        </label>
        <label className="flex flex-col gap-1">
          {t('entryDialog.fields.url')}
          <input type="url" value={fields.url} onChange={(e) => change('url', e.target.value)} className={INPUT} />
        </label>
        <label className="flex flex-col gap-1">
          {t('entryDialog.fields.notes')}
          <textarea rows={2} value={fields.notes} onChange={(e) => change('notes', e.target.value)} className={INPUT} />
        </label>
        <label className="flex flex-col gap-1">
          {t('entryDialog.fields.password')}
          <div className="relative">
            <input
              type={form.reveal ? 'text' : 'password'}
              autoComplete="new-password"
              value={fields.password}
              onChange={(e) => change('password', e.target.value)}
              className={`${INPUT} pr-28 font-mono`}
            />
            <div className="absolute top-1/2 right-1 flex -translate-y-1/2 gap-1">
              <button type="button" title={t('entryDialog.fields.generatorTitle')} onClick={() => setGenShown(!genShown)} className="cursor-pointer rounded bg-[#363a4f] px-1.5 text-[11px]">
                ⚙ {t('entryDialog.fields.generate')}
              </button>
              <button type="button" aria-label={form.reveal ? t('common.hide') : t('common.show')} onClick={() => setForm((f) => ({ ...f, reveal: !f.reveal }))} className="cursor-pointer px-1">
                {form.reveal ? '🙈' : '👁'}
              </button>
            </div>
          </div>
        </label>
        {genShown && <QuickGenPanel options={gen} onChange={(next) => setGen((g) => ({ ...g, ...next }))} onUse={() => void useGenerated()} />}
        <MessageLine message={form.message} className="" />
        <div className="flex gap-2">
          <button type="submit" disabled={form.busy} className="cursor-pointer rounded-lg px-3 py-1 text-[#1e2030] disabled:opacity-40" style={{ background: TEAM_BLUE }}>
            {form.busy ? t('common.saving') : t('common.save')}
          </button>
          <button type="button" onClick={() => setForm((f) => ({ ...f, visible: false }))} className="cursor-pointer rounded-lg bg-[#363a4f] px-3 py-1">
            {t('common.cancel')}
          </button>
        </div>
      </form>
    );
  }

  return (
    <div className="flex flex-col gap-2 text-[12px]">
      <div className="flex items-center justify-between">
        <h4 className="font-semibold">{unread ? t('team.tabEntries') : t('team.entries', { count: entries.length })}</h4>
        {mayWrite ? (
          <button type="button" onClick={() => open(null)} className="cursor-pointer rounded-lg px-2 py-0.5 text-[#1e2030]" style={{ background: TEAM_BLUE }}>
            + {t('team.addEntry')}
          </button>
        ) : (
          <span className="text-[#6e738d] italic">{t('team.readOnlyBadge')}</span>
        )}
      </div>
      {entries.length === 0 && !unread && <p className="text-[#6e738d]">{t('team.noEntries')}</p>}
      {entries.map((entry) => (
        <div key={entry.id} className="flex items-start gap-2 rounded-lg bg-[#1e2030] px-3 py-2" data-team-entry>
          <div className="flex min-w-0 flex-1 flex-col">
            <span className="truncate font-medium">{entry.title}</span>
            {entry.username && <span className="truncate text-[#a5adcb]">{entry.username}</span>}
            {entry.url && (
              <span className="truncate" style={{ color: TEAM_BLUE }}>
                {entry.url}
              </span>
            )}
            <span className="text-[10px] text-[#6e738d]">{t('team.createdBy', { name: createdByLabel(entry.created_by, userId, members, t) })}</span>
          </div>
          <button type="button" title={t('team.copyPassword')} disabled={!entry.password} onClick={() => void copy(entry)} className="cursor-pointer px-1 disabled:cursor-default disabled:opacity-30">
            {copied === entry.id ? '✓' : <CopyIcon />}
          </button>
          {mayWrite && (
            <>
              <button type="button" aria-label={t('team.editEntry')} onClick={() => open(entry)} className="cursor-pointer px-1">
                ✎
              </button>
              <button type="button" aria-label={t('team.deleteEntryConfirm')} onClick={() => void remove(entry)} className="cursor-pointer px-1 text-[#ed8796]">
                ✕
              </button>
            </>
          )}
        </div>
      ))}
    </div>
  );
}
