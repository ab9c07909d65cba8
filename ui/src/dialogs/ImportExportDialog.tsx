import { useRef, useState, type ReactNode } from 'react';
import type { TFunction } from 'i18next';
import { useTranslation } from 'react-i18next';
import { api } from '../core/api';
import { errorText } from '../core/useVault';
import { confirmDialog } from '../main/messageBox';
import type { TeamCategory } from '../main/Sidebar';
import { downloadText } from './download';
import { Backdrop, CloseButton } from './dialogFrame';
import { IMPORT_FORMATS, OWN_CSV_HEADER, importText, surveyImport, utcDate, type ImportFormat, type ImportSurvey } from './importReaders';

type Tab = 'export' | 'import' | 'backup';
type Message = { text: string; error: boolean } | null;
type FileUse = { kind: 'import'; format: ImportFormat; team: TeamCategory | null } | { kind: 'restore'; password: string };

const LOCAL = 'local';
// Backups made here with a password, and the automatic ones the schedule writes with the vault key
// (those need no password).
const RESTORE_ACCEPT = '.tdb,.tsbk,.tsbk2';
const isAutoBackup = (text: string) => text.trimStart().startsWith('TSBK.2.');
const TABS: Array<{ id: Tab; label: string }> = [
  { id: 'export', label: 'importExport.tabExport' },
  { id: 'import', label: 'importExport.tabImport' },
  { id: 'backup', label: 'importExport.tabBackup' },
];

const inputClass = 'w-full rounded-md border border-[#363a4f] bg-[#24273a] px-2 py-1.5 text-xs outline-none focus:border-[#8aadf4]';
const primaryClass = 'w-full cursor-pointer rounded-md bg-[#8aadf4] py-1.5 text-xs font-semibold text-[#1e2030] disabled:cursor-default disabled:opacity-50';

export interface ImportExportDialogProps {
  onClose: () => void;
  onImported: () => void;
  teamCategories?: TeamCategory[];
}

export function ImportExportDialog({ onClose, onImported, teamCategories = [] }: ImportExportDialogProps) {
  const { t } = useTranslation();
  const [tab, setTab] = useState<Tab>('export');
  const [format, setFormat] = useState<ImportFormat>('csv');
  const [target, setTarget] = useState(LOCAL);
  const [message, setMessage] = useState<Message>(null);
  const [busy, setBusy] = useState(false);
  const [backupPassword, setBackupPassword] = useState('');
  const [backupConfirm, setBackupConfirm] = useState('');
  const [restorePassword, setRestorePassword] = useState('');
  const fileInput = useRef<HTMLInputElement>(null);
  const fileUse = useRef<FileUse | null>(null);
  const chosen = IMPORT_FORMATS.find((f) => f.id === format) ?? IMPORT_FORMATS[0];

  const ok = (text: string) => setMessage({ text, error: false });
  const fail = (e: unknown) => setMessage({ text: errorText(e), error: true });

  /** Runs one step with the busy flag; its failure becomes the red message. */
  const work = async (step: () => Promise<void>) => {
    setBusy(true);
    setMessage(null);
    try {
      await step();
    } catch (e) {
      fail(e);
    } finally {
      setBusy(false);
    }
  };

  const openPicker = (use: FileUse, accept: string) => {
    const input = fileInput.current;
    if (!input) return;
    fileUse.current = use;
    input.accept = accept;
    input.value = '';
    input.click();
  };

  const selectImportFile = async () => {
    setMessage(null);
    if (!(await confirmDialog(t('mainWindow.importConfirm')))) return;
    // The team is taken now: a list refreshed while the picker is open must not change the target.
    const team = target === LOCAL ? null : (teamCategories.find((c) => c.id === target) ?? null);
    if (target !== LOCAL && !team) return;
    openPicker({ kind: 'import', format, team }, chosen.accept);
  };

  const fileChosen = (file: File | undefined) => {
    const use = fileUse.current;
    if (!file || !use) return;
    void work(async () => {
      const text = await file.text();
      if (use.kind === 'import') {
        const survey = surveyImport(use.format, text, use.team !== null);
        if (survey.held - survey.unreadable - survey.unsupported <= 0) {
          setMessage({ text: t('importExport.import.nothingReadable'), error: true });
          return;
        }
        const count = await importText(use.format, text, use.team);
        ok(importReport(t, survey, count));
      } else {
        // Only a password backup needs the password; an automatic one opens with the vault key.
        if (!isAutoBackup(text) && !use.password) {
          setMessage({ text: t('importExport.backup.passwordRequired'), error: true });
          return;
        }
        const count = await api.importEncryptedBackup(text, use.password);
        ok(t('importExport.backup.restored', { count }));
        setRestorePassword('');
      }
      onImported();
    });
  };

  const exportCsv = () =>
    work(async () => {
      const csv = await api.exportEntriesCsv();
      const filename = `tessarine-${utcDate()}.csv`;
      downloadText(csv, filename, 'text/csv;charset=utf-8;');
      ok(t('importExport.csv.downloaded', { filename }));
    });

  const createBackup = () => {
    if (backupPassword !== backupConfirm) {
      setMessage({ text: t('importExport.backup.mismatch'), error: true });
      return;
    }
    void work(async () => {
      const content = await api.exportEncryptedBackup(backupPassword);
      const filename = `tessarine-backup-${utcDate()}.tdb`;
      downloadText(content, filename, 'text/plain;charset=utf-8;');
      ok(t('importExport.backup.savedAs', { filename }));
      setBackupPassword('');
      setBackupConfirm('');
    });
  };

  const chooseTab = (next: Tab) => {
    setTab(next);
    setMessage(null);
  };

  return (
    <Backdrop label={t('importExport.title')}>
      <div className="flex w-[24rem] flex-col gap-3 rounded-xl border border-[#363a4f] bg-[#1e2030] p-4 text-[13px]">
        <div className="flex items-center justify-between">
          <h2 className="font-semibold">{t('importExport.title')}</h2>
          <CloseButton onClose={onClose} />
        </div>
        <div className="grid grid-cols-3 gap-1" role="tablist">
          {TABS.map(({ id, label }) => (
            <button
              key={id}
              type="button"
              role="tab"
              aria-selected={tab === id}
              onClick={() => chooseTab(id)}
              className={`cursor-pointer rounded-md py-1 text-xs ${tab === id ? 'bg-[#8aadf4] text-[#1e2030]' : 'bg-[#363a4f]'}`}
            >
              {t(label)}
            </button>
          ))}
        </div>

        {tab === 'export' && (
          <Section title={t('importExport.csv.exportTitle')} desc={t('importExport.csv.exportDesc')}>
            <p className="text-[11px] text-[#eed49f]">{t('importExport.csv.warning')}</p>
            <button type="button" disabled={busy} onClick={() => void exportCsv()} className={primaryClass}>
              {busy ? t('importExport.csv.exporting') : t('importExport.csv.downloadBtn')}
            </button>
          </Section>
        )}

        {tab === 'import' && (
          <div className="flex flex-col gap-2">
            <div className="grid grid-cols-3 gap-1">
              {IMPORT_FORMATS.map((f) => (
                <button
                  key={f.id}
                  type="button"
                  aria-pressed={format === f.id}
                  onClick={() => {
                    setFormat(f.id);
                    setMessage(null);
                  }}
                  className={`cursor-pointer rounded-md px-1 py-1 text-[11px] ${format === f.id ? 'bg-[#c6a0f6] text-[#1e2030]' : 'bg-[#363a4f]'}`}
                >
                  {t(f.label)}
                </button>
              ))}
            </div>
            {teamCategories.length > 0 && (
              <label className="flex flex-col gap-1 text-xs text-[#a5adcb]">
                {t('importExport.import.target')}
                <select value={target} onChange={(e) => setTarget(e.target.value)} className={inputClass}>
                  <option value={LOCAL}>{t('importExport.import.targetLocal')}</option>
                  {teamCategories.map((c) => (
                    <option key={c.id} value={c.id}>
                      {`👥 ${c.name}`}
                    </option>
                  ))}
                </select>
              </label>
            )}
            {target !== LOCAL && <p className="text-[11px] text-[#eed49f]">{`⚠ ${t('importExport.import.teamWarning')}`}</p>}
            <div className="rounded-md bg-[#24273a] p-2">
              <p className="text-xs font-semibold">{t(chosen.label)}</p>
              <p className="text-[11px] text-[#a5adcb]">{t(chosen.description)}</p>
              {format === 'csv' && <code className="mt-1 block rounded bg-[#181926] p-1 font-mono text-[10px] break-all">{OWN_CSV_HEADER}</code>}
            </div>
            <button type="button" disabled={busy} onClick={() => void selectImportFile()} className={primaryClass}>
              {busy ? t('importExport.import.importing') : t('importExport.import.selectFile')}
            </button>
          </div>
        )}

        {tab === 'backup' && (
          <div className="flex flex-col gap-3">
            <Section title={t('importExport.backup.exportTitle')} desc={t('importExport.backup.exportDesc')}>
              <p className="text-[11px] font-semibold text-[#a5adcb]">{t('importExport.backup.createBtn')}</p>
              <PasswordField label={t('importExport.backup.passwordLabel')} value={backupPassword} onChange={setBackupPassword} />
              <PasswordField label={t('importExport.backup.confirmLabel')} value={backupConfirm} onChange={setBackupConfirm} />
              <button type="button" disabled={busy || !backupPassword} onClick={createBackup} className={primaryClass}>
                {busy ? t('importExport.backup.creating') : t('importExport.backup.downloadBtn')}
              </button>
            </Section>
            <Section title={t('importExport.backup.restoreTitle')} desc={t('importExport.backup.restoreDesc')}>
              <PasswordField label={t('importExport.backup.passwordPlaceholder')} value={restorePassword} onChange={setRestorePassword} />
              <button
                type="button"
                disabled={busy}
                onClick={() => {
                  setMessage(null);
                  openPicker({ kind: 'restore', password: restorePassword }, RESTORE_ACCEPT);
                }}
                className={primaryClass}
              >
                {busy ? t('importExport.backup.restoring') : t('importExport.backup.selectFile')}
              </button>
            </Section>
          </div>
        )}

        {message && (
          <p role={message.error ? 'alert' : 'status'} className={`text-xs ${message.error ? 'text-[#ed8796]' : 'text-[#a6da95]'}`}>
            {message.text}
          </p>
        )}
        <input
          ref={fileInput}
          type="file"
          hidden
          data-testid="import-file"
          onChange={(e) => fileChosen(e.target.files?.[0])}
        />
      </div>
    </Backdrop>
  );
}

/** The import's count, then what the file held and, when some stayed behind, why. */
function importReport(t: TFunction, survey: ImportSurvey, imported: number): string {
  const parts = [`${t('importExport.import.success', { count: imported })}.`];
  const left = Math.max(survey.held - imported, 0);
  parts.push(t('importExport.import.report', { count: survey.held }));
  if (left > 0) {
    const refused = Math.max(left - survey.unsupported - survey.unreadable, 0);
    const reasons = [
      survey.unsupported > 0 && t('importExport.import.leftUnsupported', { count: survey.unsupported }),
      survey.unreadable > 0 && t('importExport.import.leftUnreadable', { count: survey.unreadable }),
      refused > 0 && t('importExport.import.leftRefused', { count: refused }),
    ].filter(Boolean);
    parts.push(`${t('importExport.import.leftOut', { count: left })} (${reasons.join(', ')}).`);
  }
  if (survey.notCarried.length > 0) {
    const kinds = survey.notCarried.map((k) => t(`importExport.import.kinds.${k}`)).join(', ');
    parts.push(t('importExport.import.notCarried', { kinds }));
  }
  return parts.join(' ');
}

function PasswordField({ label, value, onChange }: { label: string; value: string; onChange: (value: string) => void }) {
  return <input type="password" aria-label={label} placeholder={label} value={value} onChange={(e) => onChange(e.target.value)} className={inputClass} />;
}

function Section({ title, desc, children }: { title: string; desc?: string; children: ReactNode }) {
  return (
    <div className="flex flex-col gap-2">
      <div>
        <p className="text-xs font-semibold">{title}</p>
        {desc && <p className="text-[11px] text-[#a5adcb]">{desc}</p>}
      </div>
      {children}
    </div>
  );
}
