import { useEffect, useState } from 'react';
import { useTranslation } from 'react-i18next';
import { api, type Entry } from '../core/api';
import { typeIcon } from '../main/entryDisplay';
import { confirmDialog } from '../main/messageBox';
import { parseStamp } from './maintenanceLogic';
import { Backdrop, CloseButton } from './dialogFrame';

export interface TrashDialogProps {
  onClose: () => void;
  onRestored: () => void;
}

export function TrashDialog({ onClose, onRestored }: TrashDialogProps) {
  const { t } = useTranslation();
  const [entries, setEntries] = useState<Entry[] | null>(null);
  const [acting, setActing] = useState<Set<number>>(new Set());
  const [confirmingEmpty, setConfirmingEmpty] = useState(false);
  const [emptying, setEmptying] = useState(false);

  useEffect(() => {
    let live = true;
    api.getTrash().then(
      (list) => live && setEntries(list),
      () => live && setEntries([]),
    );
    return () => {
      live = false;
    };
  }, []);

  const drop = (id: number) => setEntries((list) => (list ?? []).filter((e) => e.id !== id));

  /** One action per row at a time; the row stays when the action fails. */
  const act = async (id: number, action: () => Promise<unknown>, after?: () => void) => {
    setActing((s) => new Set(s).add(id));
    try {
      await action();
      drop(id);
      after?.();
    } catch {
      // the row stays as it was
    } finally {
      setActing((s) => {
        const next = new Set(s);
        next.delete(id);
        return next;
      });
    }
  };

  const purge = async (entry: Entry) => {
    if (!(await confirmDialog(t('trash.purgeConfirm', { title: entry.title })))) return;
    await act(entry.id, () => api.purgeEntry(entry.id));
  };

  const emptyAll = async () => {
    setEmptying(true);
    try {
      await api.emptyTrash();
      setEntries([]);
      setConfirmingEmpty(false);
    } catch {
      // the list stays
    } finally {
      setEmptying(false);
    }
  };

  const list = entries ?? [];
  return (
    <Backdrop label={t('trash.title')}>
      <div className="flex max-h-[75vh] w-[480px] max-w-[95vw] flex-col rounded-xl border border-[#363a4f] bg-[#1e2030] text-[13px]">
        <div className="flex items-center justify-between border-b border-[#363a4f] px-4 py-3">
          <h2 className="font-semibold">
            🗑 {t('trash.title')}
            {list.length > 0 && <span className="ml-2 text-xs text-[#6e738d]">{list.length}</span>}
          </h2>
          <CloseButton onClose={onClose} />
        </div>
        <div className="min-h-0 flex-1 overflow-y-auto px-2 py-2">
          {entries === null ? (
            <p className="p-4 text-center text-xs text-[#6e738d]">{t('common.loading')}</p>
          ) : list.length === 0 ? (
            <div className="flex flex-col items-center gap-2 p-6 text-[#6e738d]">
              <span className="text-3xl">🗑</span>
              <p className="text-xs">{t('trash.empty')}</p>
            </div>
          ) : (
            list.map((entry) => {
              const busy = acting.has(entry.id);
              return (
                <div key={entry.id} data-testid="trash-row" className="flex items-center gap-2 rounded-md px-2 py-1.5 hover:bg-[#24273a]">
                  <span>{typeIcon(entry.entry_type)}</span>
                  <div className="min-w-0 flex-1">
                    <p className="truncate">{entry.title}</p>
                    <p className="truncate text-[11px] text-[#6e738d]">
                      {`${entry.category} · ${t('trash.deletedAgo', { when: parseStamp(entry.updated_at).toLocaleDateString() })}`}
                    </p>
                  </div>
                  <button
                    type="button"
                    disabled={busy}
                    title={t('trash.restore')}
                    onClick={() => void act(entry.id, () => api.restoreEntry(entry.id), onRestored)}
                    className="cursor-pointer rounded-md bg-[#363a4f] px-2 py-1 text-[11px] disabled:opacity-50"
                  >
                    {busy ? '…' : `↩ ${t('trash.restore')}`}
                  </button>
                  <button
                    type="button"
                    disabled={busy}
                    title="Eliminar definitivamente"
                    onClick={() => void purge(entry)}
                    className="cursor-pointer rounded-md bg-[#363a4f] px-2 py-1 text-[11px] text-[#ed8796] disabled:opacity-50"
                  >
                    {busy ? '…' : '✕'}
                  </button>
                </div>
              );
            })
          )}
        </div>
        {list.length > 0 && (
          <div className="flex items-center justify-end gap-2 border-t border-[#363a4f] px-4 py-3">
            {confirmingEmpty ? (
              <>
                <span className="flex-1 text-xs text-[#ed8796]">{t('trash.deleteForeverConfirm', { count: list.length })}</span>
                <button type="button" onClick={() => setConfirmingEmpty(false)} className="cursor-pointer rounded-md bg-[#363a4f] px-3 py-1 text-xs">
                  {t('common.cancel')}
                </button>
                <button
                  type="button"
                  disabled={emptying}
                  onClick={() => void emptyAll()}
                  className="cursor-pointer rounded-md bg-[#ed8796] px-3 py-1 text-xs text-[#1e2030] disabled:opacity-50"
                >
                  {emptying ? t('trash.vaciando') : t('common.confirm')}
                </button>
              </>
            ) : (
              <button type="button" onClick={() => setConfirmingEmpty(true)} className="cursor-pointer rounded-md bg-[#363a4f] px-3 py-1 text-xs text-[#ed8796]">
                {t('trash.vaciar')}
              </button>
            )}
          </div>
        )}
      </div>
    </Backdrop>
  );
}
