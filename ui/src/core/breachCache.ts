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

export function writeBreachCache(hits: BreachHit[], at = Date.now()): void {
  try {
    sessionStorage.setItem(BREACH_CACHE_KEY, JSON.stringify({ hits, at }));
  } catch {
    // a full or missing storage only costs the cached result
  }
}

/** The cache holds entry ids of one vault: another account must never see them. */
export function clearBreachCache(): void {
  try {
    sessionStorage.removeItem(BREACH_CACHE_KEY);
  } catch {
    // nothing stored, nothing to clear
  }
}
