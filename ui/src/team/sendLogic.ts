export interface PasswordSend {
  id: string;
  name: string;
  expires_at: string;
  max_views: number;
  view_count: number;
  created_at: string;
}

export interface CreatedSend {
  url: string;
  id: string;
  expires_at: string;
}

export const EXPIRY_CHOICES = [
  { hours: 1, label: 'send.expiry.1h' },
  { hours: 6, label: 'send.expiry.6h' },
  { hours: 24, label: 'send.expiry.1d' },
  { hours: 72, label: 'send.expiry.3d' },
  { hours: 168, label: 'send.expiry.7d' },
] as const;
export const VIEW_CHOICES = [1, 3, 5, 10] as const;
export const DEFAULT_EXPIRY_HOURS = 24;
export const DEFAULT_MAX_VIEWS = 1;
export const SEND_NAME_MAX = 80;

export type SendTab = 'create' | 'list';

export const initialSendTab = (password?: string, note?: string): SendTab => (password || note ? 'create' : 'list');

/** A name of at most SEND_NAME_MAX, and something to share: a password or a note. */
/** What the form still needs before a link can be made, first missing piece only. */
export function sendMissing(name: string, password: string, note: string): 'missingName' | 'missingContent' | null {
  if (name.trim() === '') return 'missingName';
  if (password === '' && note === '') return 'missingContent';
  return null;
}

export const canCreateSend = (name: string, password: string, note: string) =>
  sendMissing(name, password, note) === null && name.length <= SEND_NAME_MAX;

/** An entry's title as a link name: cut to what the name field lets one type, never inside a character. */
export function prefillSendName(title: string): string {
  if (title.length <= SEND_NAME_MAX) return title;
  const cut = title.slice(0, SEND_NAME_MAX);
  const last = cut.charCodeAt(cut.length - 1);
  return last >= 0xd800 && last <= 0xdbff ? cut.slice(0, -1) : cut;
}

export const isExpired = (send: Pick<PasswordSend, 'expires_at'>, now: number) => Date.parse(send.expires_at) < now;

export const isUsedUp = (send: PasswordSend, now: number) => isExpired(send, now) || send.view_count >= send.max_views;
