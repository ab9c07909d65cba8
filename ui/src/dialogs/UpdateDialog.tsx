import { useState } from 'react';
import { useTranslation } from 'react-i18next';
import { downloadAndInstall, restartApp, type UpdateInfo, type UpdateProgress } from '../core/bridge';
import { errorText } from '../core/useVault';

type Phase = 'idle' | 'downloading' | 'ready' | 'error';

export interface UpdateDialogProps {
  update: UpdateInfo;
  onDismiss: () => void;
}

/** Folds the updater's progress events into a percentage; without a total it stays at 0 until done. */
export function progressTracker(setProgress: (percent: number) => void, onFinished: () => void) {
  let total = 0;
  let downloaded = 0;
  return (p: UpdateProgress) => {
    if (p.event === 'Started') {
      total = p.data.contentLength ?? 0;
    } else if (p.event === 'Progress') {
      downloaded += p.data.chunkLength;
      if (total > 0) setProgress(Math.round((downloaded / total) * 100));
    } else if (p.event === 'Finished') {
      setProgress(100);
      onFinished();
    }
  };
}

export function UpdateDialog({ update, onDismiss }: UpdateDialogProps) {
  const { t } = useTranslation();
  const [phase, setPhase] = useState<Phase>('idle');
  const [progress, setProgress] = useState(0);
  const [failure, setFailure] = useState('');

  const install = async () => {
    setPhase('downloading');
    setProgress(0);
    try {
      await downloadAndInstall(progressTracker(setProgress, () => setPhase('ready')));
    } catch (e) {
      setFailure(errorText(e));
      setPhase('error');
    }
  };

  return (
    <div className="fixed inset-0 z-[100] flex items-center justify-center bg-black/60 backdrop-blur-sm">
      <div className="flex w-[22rem] flex-col gap-3 rounded-[14px] border border-[#363a4f] bg-[#1e2030] p-5">
        <div className="flex items-center gap-3">
          <div className="flex h-9 w-9 items-center justify-center rounded-full bg-[#8aadf4]/15 text-lg text-[#8aadf4]">↓</div>
          <div>
            <h2 className="font-semibold text-[#cad3f5]">{t('update.available')}</h2>
            <p className="text-xs text-[#a5adcb]">
              Tessarine <span className="text-[#a6da95]">{update.version}</span>
            </p>
          </div>
        </div>
        {update.body && (
          <div>
            <p className="mb-1 text-xs font-semibold text-[#b8c0e0]">{t('update.changelog')}</p>
            <div className="max-h-[10rem] overflow-y-auto rounded-[10px] bg-[#24273a] p-3 text-xs whitespace-pre-wrap text-[#a5adcb]">
              {update.body}
            </div>
          </div>
        )}
        {phase === 'downloading' && (
          <div>
            <p className="mb-1 text-xs text-[#a5adcb]">
              {t('update.downloading')} {Math.round(progress)}%
            </p>
            <div className="h-1.5 overflow-hidden rounded-full bg-[#363a4f]">
              <div className="h-full bg-[#8aadf4] transition-all" style={{ width: `${progress}%` }} />
            </div>
          </div>
        )}
        {phase === 'ready' && <p className="text-xs text-[#a6da95]">{t('update.downloadComplete')}</p>}
        {phase === 'error' && <p className="text-xs text-[#ed8796]">{failure || t('update.downloadError')}</p>}
        <div className="flex gap-2">
          {phase === 'ready' ? (
            <button type="button" onClick={() => void restartApp().catch(() => {})} className={primary}>
              {t('update.restartNow')}
            </button>
          ) : (
            <>
              <button type="button" disabled={phase === 'downloading'} onClick={() => void install()} className={primary}>
                {phase === 'downloading' ? t('update.downloadingBtn') : t('update.updateNow')}
              </button>
              {phase !== 'downloading' && (
                <button
                  type="button"
                  onClick={onDismiss}
                  className="flex-1 cursor-pointer rounded-[10px] bg-[#363a4f] px-4 py-2 text-sm text-[#cad3f5] hover:bg-[#494d64]"
                >
                  {t('update.later')}
                </button>
              )}
            </>
          )}
        </div>
      </div>
    </div>
  );
}

const primary =
  'flex-1 cursor-pointer rounded-[10px] bg-[#8aadf4] px-4 py-2 text-sm font-semibold text-[#24273a] hover:bg-[#7dc4e4] disabled:cursor-not-allowed disabled:bg-[#363a4f] disabled:text-[#6e738d]';
