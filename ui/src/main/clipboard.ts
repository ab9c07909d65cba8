import { useCallback, useEffect, useRef, useState } from 'react';
import { invoke } from '../core/bridge';

/** The asynchronous clipboard first; the document's copy command when it is missing or refuses. */
export async function copyToClipboard(text: string): Promise<void> {
  try {
    if (!navigator.clipboard?.writeText) throw new Error('no clipboard interface');
    await navigator.clipboard.writeText(text);
    return;
  } catch {
    // fall back below
  }
  const area = document.createElement('textarea');
  area.value = text;
  area.setAttribute('readonly', '');
  Object.assign(area.style, { position: 'fixed', top: '-9999px', left: '-9999px', opacity: '0' });
  document.body.appendChild(area);
  try {
    area.focus();
    area.select();
    if (!document.execCommand('copy')) throw new Error('copy refused');
  } finally {
    area.remove();
  }
}

export async function clearClipboard(): Promise<void> {
  try {
    await invoke('clear_clipboard');
  } catch {
    await navigator.clipboard?.writeText('').catch(() => {});
  }
}

/**
 * A copy that clears itself: each start cancels the previous clear of the same owner. The clear
 * itself outlives the owner (a card that scrolls away, a detail pane showing another entry);
 * only the countdown display stops with it.
 */
export function useClipboardCountdown() {
  const [seconds, setSeconds] = useState(0);
  const clearTimer = useRef<ReturnType<typeof setTimeout> | undefined>(undefined);
  const tick = useRef<ReturnType<typeof setInterval> | undefined>(undefined);
  const mounted = useRef(true);

  useEffect(() => {
    mounted.current = true;
    return () => {
      mounted.current = false;
      clearInterval(tick.current);
    };
  }, []);

  const start = useCallback((delaySeconds: number) => {
    if (delaySeconds <= 0) return;
    clearTimeout(clearTimer.current);
    clearInterval(tick.current);
    setSeconds(delaySeconds);
    tick.current = setInterval(() => {
      if (mounted.current) setSeconds((s) => Math.max(s - 1, 0));
    }, 1000);
    clearTimer.current = setTimeout(() => {
      clearInterval(tick.current);
      void clearClipboard();
      if (mounted.current) setSeconds(0);
    }, delaySeconds * 1000);
  }, []);

  /** Hides the countdown without touching the scheduled clear. */
  const resetDisplay = useCallback(() => {
    clearInterval(tick.current);
    setSeconds(0);
  }, []);

  return { seconds, start, resetDisplay };
}
