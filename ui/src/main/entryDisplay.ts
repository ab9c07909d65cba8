import type { Entry } from '../core/api';

export interface CustomField {
  key: string;
  value: string;
}

export interface CardData {
  number: string;
  expiry: string;
  cvv: string;
}

export interface IdentityData {
  id_number: string;
  birth_date: string;
  phone: string;
  address: string;
}

export const EMPTY_CARD: CardData = { number: '', expiry: '', cvv: '' };
export const EMPTY_IDENTITY: IdentityData = { id_number: '', birth_date: '', phone: '', address: '' };

export const OLD_PASSWORD_DAYS = 90;
const OLD_PASSWORD_MS = OLD_PASSWORD_DAYS * 24 * 60 * 60 * 1000;

export const TYPE_ICONS: Record<string, string> = { password: '🔑', note: '📝', card: '💳', identity: '🪪' };
export const typeIcon = (type: string) => TYPE_ICONS[type] ?? '🔑';

/** An unparsable date never marks a password as old. */
export function isOldPassword(updatedAt: string, now = Date.now()): boolean {
  const at = Date.parse(updatedAt);
  return !Number.isNaN(at) && now - at > OLD_PASSWORD_MS;
}

export function parseCustomFields(text: string | null | undefined): CustomField[] {
  try {
    const parsed = JSON.parse(text ?? '');
    if (!Array.isArray(parsed)) return [];
    return parsed
      .filter((f) => f && typeof f === 'object')
      .map((f) => ({ key: String(f.key ?? ''), value: String(f.value ?? '') }));
  } catch {
    return [];
  }
}

export function splitTags(text: string | null | undefined): string[] {
  return (text ?? '')
    .split(',')
    .map((t) => t.trim())
    .filter((t) => t !== '');
}

/** The secret's JSON laid over an empty record; null when it is not a JSON object. */
function parseRecord<T extends object>(secret: string, empty: T): T | null {
  try {
    const parsed = JSON.parse(secret);
    if (!parsed || typeof parsed !== 'object' || Array.isArray(parsed)) return null;
    const out = { ...empty } as Record<string, string>;
    for (const key of Object.keys(empty)) {
      if (parsed[key] !== undefined && parsed[key] !== null) out[key] = String(parsed[key]);
    }
    return out as T;
  } catch {
    return null;
  }
}

export const parseCard = (secret: string) => parseRecord(secret, EMPTY_CARD);
export const parseIdentity = (secret: string) => parseRecord(secret, EMPTY_IDENTITY);

/** Only the host name of an entry's address ever reaches the icon service; none without an http(s) host. */
export function faviconDomain(url: string): string | null {
  const text = url.trim();
  if (!text) return null;
  let parsed: URL;
  try {
    parsed = new URL(/^[a-z][a-z0-9+.-]*:/i.test(text) ? text : `https://${text}`);
  } catch {
    return null;
  }
  if (parsed.protocol !== 'https:' && parsed.protocol !== 'http:') return null;
  return parsed.hostname || null;
}

// A build setting; a page served by the test host asks its own origin, which stands in for the service.
const FAVICON_SERVICE: string = import.meta.env.VITE_FAVICON_BASE ?? 'https://www.google.com';

export function faviconBase(): string {
  if (typeof window !== 'undefined' && new URLSearchParams(window.location.search).has('token')) {
    return window.location.origin;
  }
  return FAVICON_SERVICE;
}

export function faviconUrl(url: string, size: number): string | null {
  const domain = faviconDomain(url);
  if (!domain) return null;
  return `${faviconBase()}/s2/favicons?domain=${encodeURIComponent(domain)}&sz=${size}`;
}

export const hasFavicon = (entry: Pick<Entry, 'entry_type' | 'url'>) =>
  entry.entry_type === 'password' && faviconDomain(entry.url) !== null;
