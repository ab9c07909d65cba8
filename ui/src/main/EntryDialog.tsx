import { useEffect, useRef, useState, type FormEvent, type ReactNode } from 'react';
import { useTranslation } from 'react-i18next';
import { api, type Entry, type EntryInput } from '../core/api';
import { EMPTY_CARD, EMPTY_IDENTITY, parseCustomFields, splitTags, typeIcon, type CardData, type CustomField, type IdentityData } from './entryDisplay';
import {
  cardFromSecret,
  categoryChoices,
  emptyEntryForm,
  filterCardNumber,
  filterCvv,
  filterExpiry,
  filterTotpSecret,
  formToInput,
  identityFromSecret,
  strengthBand,
  type EntryForm,
} from './entryForm';
import { copySecret } from './clipboard';
import { shortDate, useFlash } from './fields';
import { QUICK_GEN_DEFAULTS, QuickGenPanel, quickGenerate } from './QuickGenerator';
import type { HistoryRow } from './EntryDetail';

export const DUPLICATE_CHECK_MS = 600;

export interface EntryDialogProps {
  entry?: Entry;
  categories: string[];
  onSave: (input: EntryInput) => Promise<unknown>;
  onClose: () => void;
  error: string | null;
  clearError: () => void;
}

interface Strength {
  score: number;
  label: string;
}

type Breach = 'idle' | 'loading' | number;

/** The stored secret of an edited entry: until it is in the form, a save would write an empty one over it. */
type SecretLoad = { state: 'loading' } | { state: 'ready' } | { state: 'failed'; error: string };

const INPUT =
  'w-full rounded-[8px] border border-[#363a4f] bg-[#24273a] px-[12px] py-[8px] text-[13px] text-[#cad3f5] outline-none placeholder:text-[#6e738d] focus:border-[#c6a0f6]';

function Label({ text, children }: { text: ReactNode; children: ReactNode }) {
  return (
    <label className="flex flex-col gap-1 text-[11px] text-[#a5adcb]">
      {text}
      {children}
    </label>
  );
}

export function EntryDialog({ entry, categories, onSave, onClose, error, clearError }: EntryDialogProps) {
  const { t } = useTranslation();
  const [form, setForm] = useState<EntryForm>(() => emptyEntryForm(entry));
  const [card, setCard] = useState<CardData>({ ...EMPTY_CARD });
  const [identity, setIdentity] = useState<IdentityData>({ ...EMPTY_IDENTITY });
  const [customFields, setCustomFields] = useState<CustomField[]>(() => parseCustomFields(entry?.custom_fields));
  const [tags, setTags] = useState(entry?.tags ?? '');
  const [reveal, setReveal] = useState(false);
  const [saving, setSaving] = useState(false);
  const [secret, setSecret] = useState<SecretLoad>(() => (entry ? { state: 'loading' } : { state: 'ready' }));
  const [strength, setStrength] = useState<Strength>({ score: 0, label: 'Vacía' });
  const [newCategory, setNewCategory] = useState<{ open: boolean; text: string }>({ open: false, text: '' });
  const [breach, setBreach] = useState<Breach>('idle');
  const [duplicate, setDuplicate] = useState('');
  const [history, setHistory] = useState<HistoryRow[]>([]);
  const [historyOpen, setHistoryOpen] = useState(false);
  const [copiedHistory, flashHistory] = useFlash<number>();
  const [quickGen, setQuickGen] = useState({ shown: false, ...QUICK_GEN_DEFAULTS });
  const dupTimer = useRef<ReturnType<typeof setTimeout> | undefined>(undefined);
  const dupCheck = useRef(0);
  const savingRef = useRef(false);

  const rate = (password: string) =>
    api.passwordStrength(password).then(
      (s) => setStrength(s as Strength),
      () => {},
    );

  useEffect(() => {
    if (!entry) return;
    let live = true;
    api.getPassword(entry.id).then(
      (secret) => {
        if (!live) return;
        if (entry.entry_type === 'card') setCard(cardFromSecret(secret));
        else if (entry.entry_type === 'identity') setIdentity(identityFromSecret(secret));
        else {
          setForm((f) => ({ ...f, password: secret }));
          if (entry.entry_type === 'password') void rate(secret);
        }
        setSecret({ state: 'ready' });
      },
      (e) => live && setSecret({ state: 'failed', error: String(e) }),
    );
    if (entry.entry_type === 'password') {
      api.getPasswordHistory(entry.id).then(
        (rows) => live && setHistory((rows as HistoryRow[]) ?? []),
        () => {},
      );
    }
    return () => {
      live = false;
    };
  }, [entry]);

  useEffect(() => () => clearTimeout(dupTimer.current), []);

  const touched = () => {
    clearError();
    setBreach('idle');
  };

  const change = <K extends keyof EntryForm>(key: K, value: EntryForm[K]) => {
    touched();
    setForm((f) => ({ ...f, [key]: value }));
    if (key === 'password') void rate(value);
    if (key === 'url') checkDuplicates(value);
  };

  const checkDuplicates = (url: string) => {
    clearTimeout(dupTimer.current);
    // An answer for an address typed over since must not bring its warning back.
    const mine = ++dupCheck.current;
    const trimmed = url.trim();
    if (!trimmed) {
      setDuplicate('');
      return;
    }
    dupTimer.current = setTimeout(() => {
      api.findEntriesByUrl(trimmed).then(
        (found) => {
          if (mine !== dupCheck.current) return;
          const others = found.filter((e) => e.id !== entry?.id);
          setDuplicate(
            others.length > 0 ? t('entryDialog.dupWarning', { count: others.length, titles: others.map((e) => e.title).join(', ') }) : '',
          );
        },
        () => {
          if (mine === dupCheck.current) setDuplicate('');
        },
      );
    }, DUPLICATE_CHECK_MS);
  };

  const submit = async (e?: FormEvent) => {
    e?.preventDefault();
    if (!form.title.trim() || savingRef.current || secret.state !== 'ready') return;
    savingRef.current = true;
    setSaving(true);
    try {
      await onSave(formToInput(form, card, identity, customFields, tags));
    } finally {
      savingRef.current = false;
      setSaving(false);
    }
  };

  const checkBreach = () => {
    if (!form.password) return;
    setBreach('loading');
    api.checkHibp(form.password).then(
      (count) => setBreach(Number(count)),
      () => setBreach('idle'),
    );
  };

  const useGenerated = () =>
    quickGenerate(quickGen).then(
      (password) => change('password', password),
      () => {},
    );

  const setCardField = (key: keyof CardData, value: string) => {
    touched();
    setCard((c) => ({ ...c, [key]: value }));
  };
  const setIdentityField = (key: keyof IdentityData, value: string) => {
    touched();
    setIdentity((c) => ({ ...c, [key]: value }));
  };

  const commitCategory = () => {
    const name = newCategory.text.trim();
    if (!name) return;
    change('category', name);
    setNewCategory({ open: false, text: '' });
  };

  const type = form.entry_type;
  const titleKey = ['password', 'note', 'card', 'identity'].includes(type) ? type : 'password';
  const disabled = !form.title.trim() || saving || secret.state !== 'ready';
  const band = strengthBand(strength.score);

  return (
    <div className="fixed inset-0 z-[100] flex items-center justify-center bg-black/60" role="dialog" aria-modal>
      <form onSubmit={(e) => void submit(e)} className="flex max-h-[calc(100vh-8rem)] w-[420px] flex-col rounded-xl border border-[#363a4f] bg-[#1e2030]">
        <div className="flex items-center justify-between border-b border-[#363a4f] px-4 py-3">
          <h2 className="text-sm font-semibold">{entry ? t('entryDialog.editTitle') : t('entryDialog.newTitle')}</h2>
          <button type="button" onClick={onClose} className="cursor-pointer text-[#6e738d]">
            ✕
          </button>
        </div>
        {/* Fields keep their height and the body scrolls, so a long form never squashes a box. */}
        <div className="flex min-h-0 flex-col gap-3 overflow-y-auto p-4 [&>*]:shrink-0">
          <div className="grid grid-cols-4 gap-1">
            {(['password', 'note', 'card', 'identity'] as const).map((kind) => (
              <button
                key={kind}
                type="button"
                aria-pressed={type === kind}
                onClick={() => change('entry_type', kind)}
                className={`cursor-pointer rounded-md px-1 py-1.5 text-[11px] ${type === kind ? 'bg-[#c6a0f6] text-[#1e2030]' : 'bg-[#363a4f] text-[#cad3f5]'}`}
              >
                {typeIcon(kind)} {t(`entryDialog.types.${kind}`)}
              </button>
            ))}
          </div>
          <Label text={t('entryDialog.fields.title')}>
            <input autoFocus className={INPUT} value={form.title} placeholder={t(`entryDialog.titlePlaceholders.${titleKey}`)} onChange={(e) => change('title', e.target.value)} />
          </Label>

          {type === 'password' && (
            <>
              <Label text={t('entryDialog.fields.username')}>
                <input className={INPUT} autoComplete="off" value={form.username} placeholder={t('entryDialog.fields.usernamePlaceholder')} onChange={(e) => change('username', e.target.value)} />
              </Label>
              <Label text={t('entryDialog.fields.url')}>
                <input type="url" className={INPUT} value={form.url} placeholder={t('entryDialog.fields.urlPlaceholder')} onChange={(e) => change('url', e.target.value)} />
                {duplicate && <span className="text-[#eed49f]">⚠ {duplicate}</span>}
              </Label>
              <Label text={t('entryDialog.fields.password')}>
                <div className="flex gap-1">
                  <input
                    type={reveal ? 'text' : 'password'}
                    autoComplete="new-password"
                    className={`${INPUT} font-mono`}
                    value={form.password}
                    onChange={(e) => change('password', e.target.value)}
                  />
                  <button type="button" title={t('entryDialog.fields.generatorTitle')} onClick={() => setQuickGen((q) => ({ ...q, shown: !q.shown }))} className="cursor-pointer rounded-md bg-[#363a4f] px-2 text-[11px] whitespace-nowrap">
                    ⚙ {t('entryDialog.fields.generate')}
                  </button>
                  <button type="button" onClick={() => setReveal(!reveal)} className="cursor-pointer rounded-md bg-[#363a4f] px-2 text-[11px]">
                    {reveal ? t('common.hide') : t('common.show')}
                  </button>
                </div>
              </Label>
              {form.password && (
                <div className="flex flex-col gap-1">
                  <div className="h-1 rounded bg-[#363a4f]">
                    <div className="h-1 rounded" style={{ width: `${strength.score}%`, background: band.color }} />
                  </div>
                  <div className="flex items-center justify-between text-[11px]">
                    <span style={{ color: band.color }}>{t(band.key)}</span>
                    <button type="button" disabled={breach === 'loading'} onClick={checkBreach} className="cursor-pointer text-[#8aadf4] disabled:opacity-50">
                      {breach === 'loading' ? t('entryDialog.hibp.checking') : t('entryDialog.hibp.check')}
                    </button>
                  </div>
                  {typeof breach === 'number' &&
                    (breach > 0 ? (
                      <span className="text-[11px] text-[#ed8796]">{t('entryDialog.hibp.found', { count: breach })}</span>
                    ) : (
                      <span className="text-[11px] text-[#a6da95]">{t('entryDialog.hibp.safe')}</span>
                    ))}
                </div>
              )}
              {quickGen.shown && (
                <QuickGenPanel options={quickGen} onChange={(next) => setQuickGen((q) => ({ ...q, ...next }))} onUse={() => void useGenerated()} />
              )}
              {entry && history.length > 0 && (
                <div className="flex flex-col gap-1 text-[11px]">
                  <button type="button" onClick={() => setHistoryOpen(!historyOpen)} className="cursor-pointer self-start text-[#a5adcb]">
                    {historyOpen ? '▾' : '▸'} {t('entryDialog.history', { count: history.length })}
                  </button>
                  {historyOpen &&
                    history.map((row) => (
                      <div key={row.id} className="flex justify-between rounded bg-[#24273a] px-2 py-1">
                        <span>{shortDate(row.changed_at)}</span>
                        <button
                          type="button"
                          onClick={() =>
                            api
                              .getHistoryPassword(row.id, entry.id)
                              .then((old) => copySecret(old))
                              .then(() => flashHistory(row.id), () => {})
                          }
                          className="cursor-pointer text-[#c6a0f6]"
                        >
                          {copiedHistory === row.id ? t('entryDialog.copiedHistory') : t('entryDialog.copyHistory')}
                        </button>
                      </div>
                    ))}
                </div>
              )}
              <Label
                text={
                  <span>
                    {t('entryDialog.fields.totp')} {entry?.has_totp && <span className="text-[#a6da95]">{t('entryDialog.fields.totpActive')}</span>}
                  </span>
                }
              >
                <input
                  className={`${INPUT} font-mono`}
                  value={form.totp_secret}
                  placeholder={entry?.has_totp ? t('entryDialog.fields.totpKeepPlaceholder') : t('entryDialog.fields.totpPlaceholder')}
                  onChange={(e) => change('totp_secret', filterTotpSecret(e.target.value))}
                />
                <span className="text-[10px] text-[#6e738d]">{t('entryDialog.fields.totpHint')}</span>
              </Label>
              <textarea rows={2} className={INPUT} value={form.notes} placeholder={t('entryDialog.fields.notesOptionalPlaceholder')} onChange={(e) => change('notes', e.target.value)} />
            </>
          )}

          {type === 'note' && (
            <Label text={t('entryDialog.fields.notesPlaceholder')}>
              <textarea rows={7} className={INPUT} value={form.password} placeholder={t('entryDialog.fields.secretNote')} onChange={(e) => change('password', e.target.value)} />
            </Label>
          )}

          {type === 'card' && (
            <>
              <Label text={t('entryDialog.card.holder')}>
                <input className={INPUT} value={form.username} placeholder={t('entryDialog.card.holderPlaceholder')} onChange={(e) => change('username', e.target.value)} />
              </Label>
              <Label text={t('entryDialog.card.number')}>
                <input
                  inputMode="numeric"
                  className={`${INPUT} font-mono tracking-widest`}
                  value={card.number}
                  placeholder={t('entryDialog.card.numberPlaceholder')}
                  onChange={(e) => setCardField('number', filterCardNumber(e.target.value))}
                />
              </Label>
              <div className="grid grid-cols-2 gap-2">
                <Label text={t('entryDialog.card.expiry')}>
                  <input className={INPUT} value={card.expiry} placeholder={t('entryDialog.card.expiryPlaceholder')} onChange={(e) => setCardField('expiry', filterExpiry(e.target.value))} />
                </Label>
                <Label text={t('entryDialog.card.cvv')}>
                  <input inputMode="numeric" className={INPUT} value={card.cvv} placeholder={t('entryDialog.card.cvvPlaceholder')} onChange={(e) => setCardField('cvv', filterCvv(e.target.value))} />
                </Label>
              </div>
              <Label text={t('entryDialog.card.notes')}>
                <input className={INPUT} value={form.notes} placeholder={t('entryDialog.card.notesPlaceholder')} onChange={(e) => change('notes', e.target.value)} />
              </Label>
            </>
          )}

          {type === 'identity' && (
            <>
              <Label text={t('entryDialog.identity.fullName')}>
                <input className={INPUT} value={form.username} placeholder={t('entryDialog.identity.fullNamePlaceholder')} onChange={(e) => change('username', e.target.value)} />
              </Label>
              <div className="grid grid-cols-2 gap-2">
                <Label text={t('entryDialog.identity.docId')}>
                  <input className={INPUT} value={identity.id_number} placeholder={t('entryDialog.identity.docIdPlaceholder')} onChange={(e) => setIdentityField('id_number', e.target.value)} />
                </Label>
                <Label text={t('entryDialog.identity.birthDate')}>
                  <input className={INPUT} value={identity.birth_date} placeholder={t('entryDialog.identity.birthDatePlaceholder')} onChange={(e) => setIdentityField('birth_date', e.target.value)} />
                </Label>
              </div>
              <Label text={t('entryDialog.identity.phone')}>
                <input type="tel" className={INPUT} value={identity.phone} placeholder={t('entryDialog.identity.phonePlaceholder')} onChange={(e) => setIdentityField('phone', e.target.value)} />
              </Label>
              <Label text={t('entryDialog.identity.address')}>
                <input className={INPUT} value={identity.address} placeholder={t('entryDialog.identity.addressPlaceholder')} onChange={(e) => setIdentityField('address', e.target.value)} />
              </Label>
            </>
          )}

          <div className="flex flex-col gap-1">
            <div className="flex items-center justify-between text-[11px] text-[#a5adcb]">
              {t('entryDialog.fields.customFields')}
              <button
                type="button"
                onClick={() => {
                  touched();
                  setCustomFields((list) => [...list, { key: '', value: '' }]);
                }}
                className="cursor-pointer text-[#c6a0f6]"
              >
                {t('common.add')}
              </button>
            </div>
            {customFields.map((field, i) => (
              <div key={i} className="flex gap-1">
                <input
                  className={`${INPUT} min-w-0 flex-[0_0_7rem]`}
                  value={field.key}
                  placeholder={t('entryDialog.fields.fieldLabel')}
                  onChange={(e) => {
                    touched();
                    setCustomFields((list) => list.map((f, j) => (j === i ? { ...f, key: e.target.value } : f)));
                  }}
                />
                <input
                  className={`${INPUT} min-w-0 flex-1`}
                  value={field.value}
                  placeholder={t('entryDialog.fields.fieldValue')}
                  onChange={(e) => {
                    touched();
                    setCustomFields((list) => list.map((f, j) => (j === i ? { ...f, value: e.target.value } : f)));
                  }}
                />
                <button
                  type="button"
                  onClick={() => {
                    touched();
                    setCustomFields((list) => list.filter((_, j) => j !== i));
                  }}
                  className="shrink-0 cursor-pointer px-1 text-[#ed8796]"
                >
                  ✕
                </button>
              </div>
            ))}
          </div>

          <Label text={t('entryDialog.fields.tags')}>
            <input
              className={INPUT}
              value={tags}
              placeholder={t('entryDialog.fields.tagsPlaceholder')}
              onChange={(e) => {
                touched();
                setTags(e.target.value);
              }}
            />
            <div className="flex flex-wrap gap-1">
              {splitTags(tags).map((tag, i) => (
                <span key={i} className="rounded bg-[#363a4f] px-1.5 text-[10px]">
                  {tag}
                </span>
              ))}
            </div>
          </Label>

          <Label text={t('entryDialog.fields.category')}>
            {newCategory.open ? (
              <div className="flex gap-1">
                <input
                  autoFocus
                  className={INPUT}
                  value={newCategory.text}
                  placeholder={t('entryDialog.fields.newCategory')}
                  onChange={(e) => setNewCategory({ open: true, text: e.target.value })}
                  onKeyDown={(e) => {
                    if (e.key === 'Enter') {
                      e.preventDefault();
                      commitCategory();
                    }
                  }}
                />
                <button type="button" onClick={commitCategory} className="cursor-pointer px-2 text-[#a6da95]">
                  ✓
                </button>
                <button type="button" onClick={() => setNewCategory({ open: false, text: '' })} className="cursor-pointer px-2 text-[#ed8796]">
                  ✕
                </button>
              </div>
            ) : (
              <div className="flex gap-1">
                <select className={INPUT} value={form.category} onChange={(e) => change('category', e.target.value)}>
                  {categoryChoices(categories, form.category).map((c) => (
                    <option key={c} value={c}>
                      {c}
                    </option>
                  ))}
                </select>
                <button type="button" onClick={() => setNewCategory({ open: true, text: '' })} className="cursor-pointer rounded-md bg-[#363a4f] px-3">
                  +
                </button>
              </div>
            )}
          </Label>
        </div>
        <div className="flex flex-col gap-2 border-t border-[#363a4f] px-4 py-3">
          {secret.state === 'loading' && <p className="text-[12px] text-[#a5adcb]">{t('entryDialog.secretLoading')}</p>}
          {secret.state === 'failed' && (
            <p className="text-[12px] text-[#ed8796]" role="alert">
              {t('entryDialog.secretLoadFailed', { error: secret.error })}
            </p>
          )}
          {error && (
            <p className="text-[12px] text-[#ed8796]" role="alert">
              {error}
            </p>
          )}
          <div className="flex justify-end gap-2">
            <button type="button" onClick={onClose} className="cursor-pointer rounded-md bg-[#363a4f] px-3 py-1.5 text-xs">
              {t('common.cancel')}
            </button>
            <button type="submit" disabled={disabled} className="cursor-pointer rounded-md bg-[#c6a0f6] px-3 py-1.5 text-xs font-semibold text-[#1e2030] disabled:opacity-40">
              {saving ? t('entryDialog.saving') : entry ? t('entryDialog.save') : t('entryDialog.add')}
            </button>
          </div>
        </div>
      </form>
    </div>
  );
}
