import { useCallback, useEffect, useLayoutEffect, useRef, useState } from 'react';
import { useTranslation } from 'react-i18next';

export interface TourStep {
  anchor?: string;
  titleKey: string;
  bodyKey: string;
  placement?: 'top' | 'bottom' | 'left' | 'right';
}

export const TOUR_STEPS: TourStep[] = [
  { titleKey: 'onboarding.welcome.title', bodyKey: 'onboarding.welcome.body' },
  { anchor: '[data-tour="sidebar"]', placement: 'right', titleKey: 'onboarding.tour.sidebar.title', bodyKey: 'onboarding.tour.sidebar.body' },
  { anchor: '[data-tour="search"]', placement: 'bottom', titleKey: 'onboarding.tour.search.title', bodyKey: 'onboarding.tour.search.body' },
  { anchor: '[data-tour="new-entry"]', placement: 'left', titleKey: 'onboarding.tour.newEntry.title', bodyKey: 'onboarding.tour.newEntry.body' },
  { anchor: '[data-tour="health"]', placement: 'bottom', titleKey: 'onboarding.tour.health.title', bodyKey: 'onboarding.tour.health.body' },
  { anchor: '[data-tour="settings"]', placement: 'bottom', titleKey: 'onboarding.tour.settings.title', bodyKey: 'onboarding.tour.settings.body' },
];

const POPUP_W = 320;
const POPUP_H = 200;
const GAP = 14;
const PAD = 8;
const RETRY_MS = 150;
const RETRIES = 10;

export interface Box {
  top: number;
  left: number;
  right: number;
  bottom: number;
}

const clamp = (v: number, size: number, limit: number) => Math.min(Math.max(v, PAD), limit - size - PAD);

/** The popup's place beside the highlight (the anchor grown by 8 px), or centred without one. */
export function popupPosition(highlight: Box | null, placement: TourStep['placement'], width: number, height: number) {
  if (!highlight) return { top: Math.max(0, (height - POPUP_H) / 2), left: Math.max(0, (width - POPUP_W) / 2) };
  let side = placement;
  if (!side) {
    if (height - highlight.bottom > POPUP_H) side = 'bottom';
    else if (highlight.top > POPUP_H) side = 'top';
    else if (width - highlight.right > POPUP_W + 20) side = 'right';
    else side = 'left';
  }
  const centreX = clamp((highlight.left + highlight.right) / 2 - POPUP_W / 2, POPUP_W, width);
  const centreY = clamp((highlight.top + highlight.bottom) / 2 - POPUP_H / 2, POPUP_H, height);
  switch (side) {
    case 'bottom':
      return { top: highlight.bottom + GAP, left: centreX };
    case 'top':
      return { top: highlight.top - GAP - POPUP_H, left: centreX };
    case 'right':
      return { top: centreY, left: highlight.right + GAP };
    default:
      return { top: centreY, left: highlight.left - GAP - POPUP_W };
  }
}

export function OnboardingTour({ steps, onClose }: { steps: TourStep[]; onClose: () => void }) {
  const { t } = useTranslation();
  const [index, setIndex] = useState(0);
  const [highlight, setHighlight] = useState<Box | null>(null);
  const [size, setSize] = useState({ width: window.innerWidth, height: window.innerHeight });
  const frame = useRef(0);
  const step = steps[index];

  const measure = useCallback(() => {
    const el = step.anchor ? document.querySelector(step.anchor) : null;
    setSize({ width: window.innerWidth, height: window.innerHeight });
    if (!el) {
      setHighlight(null);
      return false;
    }
    const r = el.getBoundingClientRect();
    setHighlight({ top: r.top - PAD, left: r.left - PAD, right: r.right + PAD, bottom: r.bottom + PAD });
    return true;
  }, [step]);

  useLayoutEffect(() => {
    let tries = 0;
    let timer: ReturnType<typeof setTimeout> | undefined;
    const retry = () => {
      if (measure() || !step.anchor || tries >= RETRIES) return;
      tries += 1;
      timer = setTimeout(retry, RETRY_MS);
    };
    retry();
    const schedule = () => {
      cancelAnimationFrame(frame.current);
      frame.current = requestAnimationFrame(() => void measure());
    };
    window.addEventListener('resize', schedule);
    window.addEventListener('scroll', schedule, true);
    return () => {
      clearTimeout(timer);
      cancelAnimationFrame(frame.current);
      window.removeEventListener('resize', schedule);
      window.removeEventListener('scroll', schedule, true);
    };
  }, [measure, step]);

  const last = index === steps.length - 1;
  const next = useCallback(() => (last ? onClose() : setIndex((i) => i + 1)), [last, onClose]);

  useEffect(() => {
    const key = (e: KeyboardEvent) => {
      if (e.key === 'Escape') onClose();
      else if (e.key === 'ArrowRight' || e.key === 'Enter') next();
      else if (e.key === 'ArrowLeft') setIndex((i) => Math.max(0, i - 1));
      else return;
      e.preventDefault();
      e.stopPropagation();
    };
    window.addEventListener('keydown', key, true);
    return () => window.removeEventListener('keydown', key, true);
  }, [next, onClose]);

  const pos = popupPosition(highlight, step.placement, size.width, size.height);
  return (
    <div className="pointer-events-none fixed inset-0 z-[900]" role="dialog" aria-label={t(step.titleKey)}>
      {highlight ? (
        <div
          className="pointer-events-auto fixed rounded-lg outline-2 outline-[#c6a0f6]"
          onClick={(e) => e.stopPropagation()}
          style={{
            top: highlight.top,
            left: highlight.left,
            width: highlight.right - highlight.left,
            height: highlight.bottom - highlight.top,
            outlineStyle: 'solid',
            boxShadow: '0 0 0 9999px rgba(0,0,0,0.72)',
          }}
        />
      ) : (
        <div className="pointer-events-auto fixed inset-0 bg-black/70" onClick={onClose} />
      )}
      <div
        className="pointer-events-auto fixed flex flex-col gap-2 rounded-xl border border-[#363a4f] bg-[#1e2030] p-4 text-[#cad3f5] shadow-2xl"
        style={{ top: pos.top, left: pos.left, width: POPUP_W }}
      >
        <div className="flex items-start justify-between gap-2">
          <h2 className="text-sm font-semibold">{t(step.titleKey)}</h2>
          <button type="button" onClick={onClose} className="cursor-pointer text-xs text-[#6e738d] hover:text-[#cad3f5]">
            {t('onboarding.skip')}
          </button>
        </div>
        <p className="text-[13px] text-[#a5adcb]">{t(step.bodyKey)}</p>
        <div className="flex items-center justify-between">
          <div className="flex gap-1">
            {steps.map((_, i) => (
              <span
                key={i}
                className="h-1.5 w-1.5 rounded-full"
                style={{ background: i === index ? '#c6a0f6' : i < index ? '#6e738d' : '#363a4f' }}
              />
            ))}
          </div>
          <div className="flex gap-2">
            {index > 0 && (
              <button type="button" onClick={() => setIndex(index - 1)} className="cursor-pointer rounded-md px-2 py-1 text-xs text-[#a5adcb]">
                {t('onboarding.back')}
              </button>
            )}
            <button type="button" onClick={next} className="cursor-pointer rounded-md bg-[#c6a0f6] px-3 py-1 text-xs font-semibold text-[#1e2030]">
              {last ? t('onboarding.done') : t('onboarding.next')}
            </button>
          </div>
        </div>
      </div>
    </div>
  );
}
