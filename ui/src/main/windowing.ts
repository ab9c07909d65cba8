import { useCallback, useEffect, useLayoutEffect, useRef, useState, type RefObject } from 'react';

// Rows beyond the visible ones on each side, so a quick scroll does not show blank space; tall rows
// (a grid of cards) need fewer to cover the same distance.
export const MARGIN_ROWS = 6;
const MARGIN_PX = 320;

export interface WindowRange {
  start: number;
  end: number;
}

/** Which rows of `rowCount` fixed-height rows a viewport shows, widened by a margin. */
export function visibleRange(scrollTop: number, viewport: number, rowHeight: number, rowCount: number): WindowRange {
  const first = Math.floor(scrollTop / rowHeight);
  const shown = Math.ceil(viewport / rowHeight) + 1;
  const margin = Math.min(MARGIN_ROWS, Math.ceil(MARGIN_PX / rowHeight));
  const start = Math.max(0, first - margin);
  const end = Math.min(rowCount, first + shown + margin);
  return { start, end: Math.max(start, end) };
}

/** Scroll offset that brings row `index` to the nearest edge, or the current offset when it shows. */
export function scrollToRow(index: number, rowHeight: number, scrollTop: number, viewport: number): number {
  const top = index * rowHeight;
  if (top < scrollTop) return top;
  if (top + rowHeight > scrollTop + viewport) return top + rowHeight - viewport;
  return scrollTop;
}

// A list that mounts again (after an empty result, say) starts from the height its kind last had,
// so its first render already fills the viewport instead of rendering twice.
const lastHeights = new Map<number, number>();

/** Tracks a scroll container's offset and height; renders only the rows in view. */
export function useWindowedRows(rowCount: number, rowHeight: number): {
  ref: RefObject<HTMLDivElement | null>;
  range: WindowRange;
  reveal: (row: number) => void;
} {
  const ref = useRef<HTMLDivElement | null>(null);
  const [metrics, setMetrics] = useState(() => ({ scrollTop: 0, height: lastHeights.get(rowHeight) ?? 0 }));

  const measure = useCallback(() => {
    const el = ref.current;
    if (!el) return;
    lastHeights.set(rowHeight, el.clientHeight);
    setMetrics((m) =>
      m.scrollTop === el.scrollTop && m.height === el.clientHeight ? m : { scrollTop: el.scrollTop, height: el.clientHeight },
    );
  }, [rowHeight]);

  useLayoutEffect(() => {
    const el = ref.current;
    if (!el) return;
    measure();
    el.addEventListener('scroll', measure, { passive: true });
    const observer = typeof ResizeObserver === 'undefined' ? null : new ResizeObserver(measure);
    observer?.observe(el);
    return () => {
      el.removeEventListener('scroll', measure);
      observer?.disconnect();
    };
  }, [measure]);

  // A shorter list may leave the offset past its end.
  useEffect(measure, [rowCount, measure]);

  const reveal = useCallback(
    (row: number) => {
      const el = ref.current;
      if (!el || row < 0) return;
      const next = scrollToRow(row, rowHeight, el.scrollTop, el.clientHeight);
      if (next !== el.scrollTop) {
        el.scrollTop = next;
        measure();
      }
    },
    [rowHeight, measure],
  );

  return { ref, range: visibleRange(metrics.scrollTop, metrics.height, rowHeight, rowCount), reveal };
}
