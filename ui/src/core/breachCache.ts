/** The last vault breach check of this run, kept in session storage. */
export const BREACH_CACHE_KEY = 'ts.hibp.lastCheck';

export interface BreachHit {
  id: number;
  hit_count: number;
}

export interface BreachCache {
  hits: BreachHit[];
  at: number;
}

// Counts the clears: a check that was running across a sign-out or a sign-in must not store
// the earlier vault's entry ids after the clear.
let clears = 0;

/** Marks the start of a check; its result is written only while no clear came after this mark. */
export const breachCacheMark = () => clears;

export function readBreachCache(): BreachCache | null {
  try {
    const text = sessionStorage.getItem(BREACH_CACHE_KEY);
    if (!text) return null;
    const value = JSON.parse(text) as Partial<BreachCache> | null;
    if (!value || !Array.isArray(value.hits)) return null;
    return { hits: value.hits, at: Number(value.at) || 0 };
  } catch {
    return null;
  }
}

export function writeBreachCache(hits: BreachHit[], mark = clears, at = Date.now()): void {
  if (mark !== clears) return;
  try {
    sessionStorage.setItem(BREACH_CACHE_KEY, JSON.stringify({ hits, at }));
  } catch {
    // a full or missing storage only costs the cached result
  }
}

/** The cache holds entry ids of one vault: another account must never see them. */
export function clearBreachCache(): void {
  clears++;
  try {
    sessionStorage.removeItem(BREACH_CACHE_KEY);
  } catch {
    // nothing stored, nothing to clear
  }
}
