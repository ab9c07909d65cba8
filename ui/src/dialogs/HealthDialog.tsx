import { useEffect, useRef, useState } from 'react';
import { useTranslation } from 'react-i18next';
import { api } from '../core/api';
import { breachCacheMark, readBreachCache, writeBreachCache, type BreachHit } from '../core/breachCache';
import { errorText } from '../core/useVault';
import type { HealthReport } from '../main/mainLogic';
import { healthScore, scoreColor, scoreRating } from './maintenanceLogic';
import { Backdrop, CloseButton } from './dialogFrame';

type BreachState = 'idle' | 'running' | 'done';

const GREEN = '#a6da95';

export interface HealthDialogProps {
  onClose: () => void;
  onFilterIds: (ids: number[], label: string) => void;
  maxAgeDays?: number;
}

function initialBreach(): { state: BreachState; hits: BreachHit[] } {
  const cached = readBreachCache();
  return cached ? { state: 'done', hits: cached.hits } : { state: 'idle', hits: [] };
}

export function HealthDialog({ onClose, onFilterIds, maxAgeDays = 90 }: HealthDialogProps) {
  const { t } = useTranslation();
  const [report, setReport] = useState<HealthReport | null>(null);
  const [failed, setFailed] = useState(false);
  const [breach, setBreach] = useState(initialBreach);
  const [breachError, setBreachError] = useState<string | null>(null);
  const running = useRef(false);

  useEffect(() => {
    let live = true;
    api.vaultHealth(maxAgeDays).then(
      (r) => live && setReport(r as HealthReport),
      () => live && setFailed(true),
    );
    return () => {
      live = false;
    };
  }, [maxAgeDays]);

  const check = async () => {
    if (running.current) return;
    running.current = true;
    setBreachError(null);
    setBreach((b) => ({ ...b, state: 'running' }));
    const mark = breachCacheMark();
    try {
      const hits = ((await api.vaultCheckPwned()) ?? []) as BreachHit[];
      writeBreachCache(hits, mark);
      setBreach({ state: 'done', hits });
    } catch (e) {
      setBreachError(errorText(e));
      setBreach((b) => ({ ...b, state: 'idle' }));
    } finally {
      running.current = false;
    }
  };

  if (!report) {
    return (
      <Backdrop label={t('health.title')}>
        <div className="flex flex-col items-center gap-3 rounded-xl border border-[#363a4f] bg-[#1e2030] p-5 text-[13px]">
          {failed ? (
            <>
              <p>{t('health.locked')}</p>
              <button type="button" onClick={onClose} className="cursor-pointer rounded-md bg-[#363a4f] px-3 py-1 text-xs">
                {t('common.close')}
              </button>
            </>
          ) : (
            <p>{t('health.analyzing')}</p>
          )}
        </div>
      </Backdrop>
    );
  }

  const breachedIds = breach.hits.map((h) => h.id);
  const score = healthScore(report, breachedIds.length);
  const color = scoreColor(score);
  const groups = report.reused_groups ?? [];
  const breachDesc = {
    idle: 'health.issues.breachedNotChecked',
    running: 'health.hibp.checking',
    done: 'health.issues.breachedFound',
  }[breach.state];
  const cards = [
    { key: 'weak', icon: '🔴', label: t('health.issues.weak'), ids: report.weak_ids ?? [], desc: t('health.issues.weakDesc'), color: '#ed8796' },
    { key: 'old', icon: '🟡', label: t('health.issues.old'), ids: report.old_ids ?? [], desc: t('health.issues.oldDesc', { days: maxAgeDays }), color: '#eed49f' },
    {
      key: 'reused',
      icon: '🔁',
      label: t('health.issues.reused'),
      ids: [...new Set(groups.flat())],
      desc: t('health.issues.reusedDesc', { count: groups.length }),
      color: '#f5a97f',
    },
    { key: 'breached', icon: '💧', label: t('health.issues.breached'), ids: breachedIds, desc: t(breachDesc), color: '#ed8796' },
  ];

  return (
    <Backdrop label={t('health.title')}>
      <div className="flex w-[480px] max-w-[95vw] flex-col gap-3 rounded-xl border border-[#363a4f] bg-[#1e2030] p-4 text-[13px]">
        <div className="flex items-center justify-between">
          <h2 className="font-semibold">{t('health.title')}</h2>
          <CloseButton onClose={onClose} />
        </div>
        <div className="rounded-lg bg-[#24273a] p-3" data-testid="health-score">
          <div className="flex items-end justify-between">
            <div>
              <p className="text-xs text-[#a5adcb]">{t('health.score')}</p>
              <p className="text-[11px] text-[#6e738d]">{t('health.analyzed', { count: report.total ?? 0 })}</p>
            </div>
            <p style={{ color }}>
              <span className="text-2xl font-bold">{score}</span> <span className="text-xs">{t(scoreRating(score))}</span>
            </p>
          </div>
          <div className="mt-2 h-1.5 rounded-full bg-[#363a4f]">
            <div className="h-full rounded-full" style={{ width: `${score}%`, background: color }} />
          </div>
        </div>
        <div className="grid grid-cols-2 gap-2">
          {cards.map((card) => (
            <div key={card.key} data-testid={`health-${card.key}`} className="flex flex-col gap-1 rounded-lg bg-[#24273a] p-2">
              <p className="text-xs">
                {card.icon} {card.label}
              </p>
              <p className="text-xl font-bold" style={{ color: card.ids.length > 0 ? card.color : GREEN }}>
                {card.ids.length}
              </p>
              <p className="text-[11px] text-[#a5adcb]">{card.desc}</p>
              {card.ids.length > 0 && (
                <button
                  type="button"
                  onClick={() => {
                    onFilterIds(card.ids, card.label);
                    onClose();
                  }}
                  className="cursor-pointer self-start text-[11px] text-[#8aadf4]"
                >
                  {t('health.hibp.viewEntries')}
                </button>
              )}
            </div>
          ))}
        </div>
        <div className="flex flex-col gap-2 rounded-lg bg-[#24273a] p-3" data-testid="breach-panel">
          {breach.state === 'idle' && (
            <>
              <p className="text-xs font-semibold">{t('health.hibp.title')}</p>
              <p className="text-[11px] text-[#a5adcb]">{t('health.hibp.desc')}</p>
              <button type="button" onClick={() => void check()} className="cursor-pointer self-start rounded-md bg-[#8aadf4] px-3 py-1 text-xs text-[#1e2030]">
                {t('health.hibp.check')}
              </button>
            </>
          )}
          {breach.state === 'running' && (
            <p className="flex items-center gap-2 text-xs">
              <span className="inline-block h-3 w-3 animate-spin rounded-full border-2 border-[#8aadf4] border-t-transparent" />
              {t('health.hibp.checking')}
            </p>
          )}
          {breach.state === 'done' && (
            <>
              <p className="text-xs" style={{ color: breachedIds.length === 0 ? GREEN : '#ed8796' }}>
                {breachedIds.length === 0 ? t('health.hibp.allClear') : t('health.hibp.found', { count: breachedIds.length })}
              </p>
              <button type="button" onClick={() => void check()} className="cursor-pointer self-start rounded-md bg-[#363a4f] px-3 py-1 text-xs">
                {t('health.hibp.retry')}
              </button>
            </>
          )}
          {breachError && (
            <p role="alert" className="text-[11px] text-[#ed8796]">
              {breachError}
            </p>
          )}
        </div>
      </div>
    </Backdrop>
  );
}
