import { useCallback, useEffect, useState } from 'react';
import { useTranslation } from 'react-i18next';
import { api } from '../core/api';
import { invoke } from '../core/bridge';
import { errorText } from '../core/useVault';
import { MUTED, SUBTLE, backdrop, box, closeButton, closeOnBackdrop, head, messageBox, primaryButton, secondaryButton } from './fixedStyles';
import { FREQUENCIES, hourLabel, parseStamp } from './maintenanceLogic';

export interface AutoBackupConfig {
  enabled: boolean;
  interval_hours: number;
  dir: string;
  preferred_hour: number;
  last_backup: string | null;
}

const DEFAULT_CONFIG: AutoBackupConfig = { enabled: false, interval_hours: 168, dir: '', last_backup: null, preferred_hour: -1 };
/** The fixed Spanish text before the written file's path. */
export const BACKUP_SAVED_PREFIX = 'Backup guardado: ';
const HOURS = Array.from({ length: 24 }, (_, hour) => hour);
const LAST_FORMAT: Intl.DateTimeFormatOptions = { day: '2-digit', month: '2-digit', year: 'numeric', hour: '2-digit', minute: '2-digit' };

export function AutoBackupDialog({ onClose }: { onClose: () => void }) {
  const { t } = useTranslation();
  const [config, setConfig] = useState<AutoBackupConfig>(DEFAULT_CONFIG);
  const [loaded, setLoaded] = useState(false);
  const [saving, setSaving] = useState(false);
  const [running, setRunning] = useState(false);
  const [message, setMessage] = useState<{ text: string; error: boolean } | null>(null);

  const load = useCallback(async () => {
    try {
      setConfig({ ...DEFAULT_CONFIG, ...((await api.getAutoBackupConfig()) as Partial<AutoBackupConfig>) });
    } catch {
      // the defaults stay
    }
  }, []);

  useEffect(() => {
    let live = true;
    void load().then(() => live && setLoaded(true));
    return () => {
      live = false;
    };
  }, [load]);

  const change = (patch: Partial<AutoBackupConfig>) => setConfig((c) => ({ ...c, ...patch }));
  const store = () => api.setAutoBackupConfig(config.enabled, config.interval_hours, config.dir, config.preferred_hour);

  const chooseDir = async () => {
    try {
      const picked = await invoke<string | null>('plugin:dialog|open', { directory: true, multiple: false });
      if (typeof picked === 'string' && picked) change({ dir: picked });
    } catch {
      // no folder, no change
    }
  };

  const save = async () => {
    setSaving(true);
    setMessage(null);
    try {
      await store();
      setMessage({ text: t('backup.configSaved'), error: false });
    } catch (e) {
      setMessage({ text: errorText(e), error: true });
    } finally {
      setSaving(false);
    }
  };

  const backupNow = async () => {
    setRunning(true);
    setMessage(null);
    try {
      await store();
      const path = (await api.autoBackupNow()) as string;
      setMessage({ text: `${BACKUP_SAVED_PREFIX}${path}`, error: false });
      await load();
    } catch (e) {
      setMessage({ text: errorText(e), error: true });
    } finally {
      setRunning(false);
    }
  };

  if (!loaded) return null;
  const label = { display: 'block', color: SUBTLE, fontSize: 12, marginBottom: 6 } as const;
  return (
    <div style={backdrop} onClick={closeOnBackdrop(onClose)}>
      <div role="dialog" aria-modal aria-label={t('backup.title')} style={box(480, { maxWidth: '95vw' })}>
        <div style={head}>
          <strong style={{ fontSize: 15 }}>{t('backup.title')}</strong>
          <button type="button" aria-label={t('common.close')} onClick={onClose} style={closeButton}>
            ✕
          </button>
        </div>
        <div style={{ padding: '16px 20px', display: 'flex', flexDirection: 'column', gap: 14 }}>
          <p style={{ color: SUBTLE, fontSize: 12, margin: 0 }}>{t('backup.desc')}</p>
          {message && (
            <div role={message.error ? 'alert' : 'status'} style={messageBox(message.error)}>
              {message.text}
            </div>
          )}
          <label style={{ display: 'flex', alignItems: 'center', gap: 8, cursor: 'pointer' }}>
            <input type="checkbox" checked={config.enabled} onChange={(e) => change({ enabled: e.target.checked })} />
            {t('backup.enabled')}
          </label>
          <div>
            <span style={label}>{t('backup.frequency')}</span>
            <div style={{ display: 'flex', gap: 6 }}>
              {FREQUENCIES.map(({ hours, label: key }) => (
                <button
                  key={hours}
                  type="button"
                  aria-pressed={config.interval_hours === hours}
                  onClick={() => change({ interval_hours: hours })}
                  style={config.interval_hours === hours ? primaryButton : secondaryButton}
                >
                  {t(key)}
                </button>
              ))}
            </div>
          </div>
          <div>
            <label style={label} htmlFor="backup-hour">
              {t('backup.preferredHour')}
            </label>
            <select
              id="backup-hour"
              value={config.preferred_hour}
              onChange={(e) => change({ preferred_hour: Number(e.target.value) })}
              style={{ background: '#24273a', color: '#cad3f5', border: '1px solid #363a4f', borderRadius: 6, padding: '4px 8px' }}
            >
              <option value={-1}>{t('backup.anyHour')}</option>
              {HOURS.map((hour) => (
                <option key={hour} value={hour}>
                  {hourLabel(hour)}
                </option>
              ))}
            </select>
            <p style={{ color: MUTED, fontSize: 11, margin: '4px 0 0' }}>{t('backup.preferredHourHint')}</p>
          </div>
          <div>
            <span style={label}>{t('backup.dir')}</span>
            <div style={{ display: 'flex', gap: 8, alignItems: 'center' }}>
              <span data-testid="backup-dir" style={{ flex: 1, minWidth: 0, overflow: 'hidden', textOverflow: 'ellipsis', whiteSpace: 'nowrap', color: config.dir ? undefined : MUTED }}>
                {config.dir || t('backup.noDir')}
              </span>
              <button type="button" onClick={() => void chooseDir()} style={secondaryButton}>
                {t('backup.chooseDir')}
              </button>
            </div>
          </div>
          <p style={{ color: SUBTLE, fontSize: 12, margin: 0 }}>
            {t('backup.lastBackup')}{' '}
            {config.last_backup ? parseStamp(config.last_backup).toLocaleString(undefined, LAST_FORMAT) : t('backup.neverBackup')}
          </p>
          <div style={{ display: 'flex', gap: 8, justifyContent: 'flex-end' }}>
            <button type="button" disabled={saving} onClick={() => void save()} style={{ ...secondaryButton, opacity: saving ? 0.5 : 1 }}>
              {saving ? t('backup.saving') : t('backup.saveConfig')}
            </button>
            <button
              type="button"
              disabled={!config.dir || running}
              onClick={() => void backupNow()}
              style={{ ...primaryButton, opacity: !config.dir || running ? 0.5 : 1 }}
            >
              {running ? t('backup.saving') : t('backup.backupNow')}
            </button>
          </div>
        </div>
      </div>
    </div>
  );
}
