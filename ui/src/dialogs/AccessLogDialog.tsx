import { useEffect, useState } from 'react';
import { useTranslation } from 'react-i18next';
import { api } from '../core/api';
import { confirmDialog } from '../main/messageBox';
import { MUTED, SUBTLE, backdrop, box, closeButton, closeOnBackdrop, head, secondaryButton } from './fixedStyles';
import { AUDIT_COLORS, UNKNOWN_EVENT_COLOR, auditDetail, parseStamp, readableEventName } from './maintenanceLogic';

export interface AccessLogRow {
  id: number;
  event_type: string;
  detail: string;
  created_at: string;
}

const DATE_FORMAT: Intl.DateTimeFormatOptions = {
  day: '2-digit',
  month: '2-digit',
  year: 'numeric',
  hour: '2-digit',
  minute: '2-digit',
  second: '2-digit',
};

const cell = { padding: '8px 12px', borderBottom: '1px solid #363a4f', textAlign: 'left' as const, verticalAlign: 'top' as const };

export function AccessLogDialog({ onClose }: { onClose: () => void }) {
  const { t, i18n } = useTranslation();
  const [rows, setRows] = useState<AccessLogRow[] | null>(null);
  const [clearing, setClearing] = useState(false);

  useEffect(() => {
    let live = true;
    api.getAccessLog(200).then(
      (list) => live && setRows(Array.isArray(list) ? (list as AccessLogRow[]) : []),
      () => live && setRows([]),
    );
    return () => {
      live = false;
    };
  }, []);

  const clear = async () => {
    if (!(await confirmDialog(`${t('audit.clear')}?`))) return;
    setClearing(true);
    try {
      await api.clearAccessLog();
      setRows([]);
    } catch {
      // a log that was not cleared must not look cleared
    } finally {
      setClearing(false);
    }
  };

  // An unknown type shows as words: translating a missing key would show the key path.
  const label = (type: string) => {
    const key = `audit.events.${type}`;
    return i18n.exists(key) ? t(key) : readableEventName(type);
  };

  const list = rows ?? [];
  return (
    <div style={backdrop} onClick={closeOnBackdrop(onClose)}>
      <div role="dialog" aria-modal aria-label={t('audit.title')} style={box(720, { maxWidth: '95vw', maxHeight: '80vh' })}>
        <div style={head}>
          <strong style={{ fontSize: 15 }}>{t('audit.title')}</strong>
          <div style={{ display: 'flex', gap: 8, alignItems: 'center' }}>
            <button type="button" disabled={clearing || list.length === 0} onClick={() => void clear()} style={{ ...secondaryButton, opacity: clearing || list.length === 0 ? 0.5 : 1 }}>
              {clearing ? t('audit.clearing') : t('audit.clear')}
            </button>
            <button type="button" aria-label={t('common.close')} onClick={onClose} style={closeButton}>
              ✕
            </button>
          </div>
        </div>
        <div style={{ overflowY: 'auto', flex: 1, minHeight: 0 }}>
          {rows === null ? (
            <p style={{ padding: 20, color: MUTED, textAlign: 'center' }}>{t('common.loading')}</p>
          ) : list.length === 0 ? (
            <p style={{ padding: 20, color: MUTED, textAlign: 'center' }}>{t('audit.noEvents')}</p>
          ) : (
            <table style={{ width: '100%', borderCollapse: 'collapse' }}>
              <thead>
                <tr>
                  {(['date', 'event', 'detail'] as const).map((column) => (
                    <th key={column} style={{ ...cell, position: 'sticky', top: 0, background: '#1e2030', color: SUBTLE, fontWeight: 600, fontSize: 12 }}>
                      {t(`audit.columns.${column}`)}
                    </th>
                  ))}
                </tr>
              </thead>
              <tbody>
                {list.map((row) => {
                  // Own members only: a type named like an object built-in is as unknown as any other.
                  const color = Object.hasOwn(AUDIT_COLORS, row.event_type) ? AUDIT_COLORS[row.event_type] : UNKNOWN_EVENT_COLOR;
                  return (
                    <tr key={row.id} data-testid="audit-row">
                      <td style={{ ...cell, color: SUBTLE, whiteSpace: 'nowrap' }}>{parseStamp(row.created_at).toLocaleString(undefined, DATE_FORMAT)}</td>
                      <td style={cell}>
                        <span style={{ color, background: `${color}33`, borderRadius: 4, padding: '2px 6px', fontSize: 11, whiteSpace: 'nowrap' }}>{label(row.event_type)}</span>
                      </td>
                      <td style={{ ...cell, color: row.detail ? undefined : MUTED }}>{auditDetail(row.event_type, row.detail, t) || t('common.na')}</td>
                    </tr>
                  );
                })}
              </tbody>
            </table>
          )}
        </div>
      </div>
    </div>
  );
}
