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

/** This device's setting: seconds until a copied secret is cleared, 0 for never. */
export const CLIPBOARD_KEY = 'clipboard_clear_sec';
export const DEFAULT_CLIPBOARD_CLEAR_SEC = 30;

export function clipboardClearSeconds(): number {
  const value = Number.parseInt(localStorage.getItem(CLIPBOARD_KEY) ?? '', 10);
  return Number.isNaN(value) ? DEFAULT_CLIPBOARD_CLEAR_SEC : value;
}

let pendingClear: ReturnType<typeof setTimeout> | undefined;

/**
 * The one clear of this window's copied secrets: each copy replaces the clear still pending, so
 * the newest secret gets its full time, and a delay of 0 leaves it on the clipboard.
 */
export function scheduleClipboardClear(delaySeconds: number = clipboardClearSeconds()): void {
  clearTimeout(pendingClear);
  pendingClear = undefined;
  if (delaySeconds <= 0) return;
  pendingClear = setTimeout(() => {
    pendingClear = undefined;
    void clearClipboard();
  }, delaySeconds * 1000);
}

/** Copies a secret and clears it after the device's setting, whichever window copies it. */
export async function copySecret(text: string, delaySeconds: number = clipboardClearSeconds()): Promise<void> {
  await copyToClipboard(text);
  scheduleClipboardClear(delaySeconds);
}

export async function clearClipboard(): Promise<void> {
  try {
    await invoke('clear_clipboard');
  } catch {
    await navigator.clipboard?.writeText('').catch(() => {});
  }
}

/**
 * A copy that clears itself, with a countdown to show. The clear is the window's one scheduled
 * clear, so it outlives the owner (a card that scrolls away, a detail pane showing another
 * entry); only the countdown display stops with it.
 */
export function useClipboardCountdown() {
  const [seconds, setSeconds] = useState(0);
  const doneTimer = useRef<ReturnType<typeof setTimeout> | undefined>(undefined);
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
    scheduleClipboardClear(delaySeconds);
    if (delaySeconds <= 0) return;
    clearTimeout(doneTimer.current);
    clearInterval(tick.current);
    setSeconds(delaySeconds);
    tick.current = setInterval(() => {
      if (mounted.current) setSeconds((s) => Math.max(s - 1, 0));
    }, 1000);
    doneTimer.current = setTimeout(() => {
      clearInterval(tick.current);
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
