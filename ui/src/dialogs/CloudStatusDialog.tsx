import { useState } from 'react';
import { useTranslation } from 'react-i18next';
import type { SyncStatus } from '../core/api';
import { ModalCard } from './dialogFrame';

const STATE_LINES: Record<string, { icon: string; key: string; color: string }> = {
  Syncing: { icon: '↻', key: 'cloud.syncing', color: '#eed49f' },
  Ok: { icon: '✓', key: 'cloud.upToDate', color: '#a6da95' },
  Error: { icon: '✕', key: 'cloud.error', color: '#ed8796' },
};
const INACTIVE_LINE = { icon: '○', key: 'cloud.inactive', color: '#6e738d' };

/** Icon, text key and colour of a sync state; any state but the three known ones reads as inactive. */
export function syncStateLine(state: string) {
  return Object.hasOwn(STATE_LINES, state) ? STATE_LINES[state] : INACTIVE_LINE;
}

export interface CloudStatusDialogProps {
  syncStatus: SyncStatus;
  onClose: () => void;
  onLogout: () => void;
  onSync: () => Promise<void>;
}

export function CloudStatusDialog({ syncStatus, onClose, onLogout, onSync }: CloudStatusDialogProps) {
  const { t } = useTranslation();
  const [running, setRunning] = useState(false);
  const line = syncStateLine(syncStatus.state);

  const sync = async () => {
    setRunning(true);
    try {
      await onSync();
    } catch {
      // the hook shows its own failure
    } finally {
      setRunning(false);
    }
  };

  return (
    <ModalCard title={t('cloud.title')} width={360} onClose={onClose}>
      <div className="flex flex-col gap-3 px-5 pb-5">
        <div className="rounded-lg bg-[#24273a] p-3 text-[13px]">
          <div className="flex justify-between">
            <span className="text-[#a5adcb]">{t('cloud.status')}</span>
            <span data-testid="sync-state" style={{ color: line.color }}>
              {line.icon} {t(line.key)}
            </span>
          </div>
          {syncStatus.last_sync && (
            <div className="mt-1 flex justify-between text-xs">
              <span className="text-[#a5adcb]">{t('cloud.lastSync')}</span>
              <span>{new Date(syncStatus.last_sync).toLocaleString()}</span>
            </div>
          )}
          {syncStatus.error && <div className="mt-2 rounded bg-[#ed8796]/15 p-2 text-xs text-[#ed8796]">{syncStatus.error}</div>}
        </div>
        <button
          type="button"
          disabled={running}
          onClick={() => void sync()}
          className="w-full cursor-pointer rounded-lg bg-[#c6a0f6] py-2 text-sm font-semibold text-[#1e2030] disabled:cursor-default disabled:opacity-60"
        >
          {running ? `↻ ${t('cloud.syncing')}` : t('cloud.syncNow')}
        </button>
        <button
          type="button"
          onClick={() => {
            onClose();
            onLogout();
          }}
          className="w-full cursor-pointer rounded-lg border border-[#ed8796] py-2 text-sm text-[#ed8796]"
        >
          {t('cloud.logout')}
        </button>
      </div>
    </ModalCard>
  );
}
