import type { TFunction } from 'i18next';
import type { TeamCategory } from '../main/Sidebar';

export type TeamRole = 'owner' | 'admin' | 'member';

export interface TeamEntry {
  id: string;
  title: string;
  username: string;
  password: string;
  url: string;
  notes: string;
  totp_secret: string;
  created_by: string;
  [key: string]: unknown;
}

export interface TeamMember {
  member_id: string;
  member_email: string | null;
  display_name: string | null;
  avatar_url: string | null;
  joined_at: string;
  role: string;
}

export interface TeamInvitation {
  id: string;
  invitee_email: string;
  status: string;
  [key: string]: unknown;
}

export interface TeamAuditRecord {
  action: string;
  actor_label: string | null;
  target_label: string | null;
  details: unknown;
  created_at: string;
  [key: string]: unknown;
}

export interface InviteResult {
  token: string;
  email_sent: boolean;
  email_error: string | null;
}

export interface TeamSearchItem {
  entry: TeamEntry;
  category: TeamCategory;
}

/** The user's standing in a category: ownership by `owner_id`, else the member row, else a reader. */
export function userRole(category: TeamCategory, userId: string | null, members: readonly TeamMember[]): TeamRole | string {
  if (userId !== null && userId === category.owner_id) return 'owner';
  return members.find((m) => m.member_id === userId)?.role ?? 'member';
}

export const canWrite = (role: string) => role === 'owner' || role === 'admin';

const shortId = (id: string) => `${id.slice(0, 8)}…`;

/** How a member is named in the activity log: the first of name, e-mail and id that is set. */
export const memberLabel = (m: TeamMember) => m.display_name || m.member_email || m.member_id;

/** The line under a member's name, and the fallback name of an entry's author. */
export const memberContact = (m: TeamMember) => m.member_email || shortId(m.member_id);

export function createdByLabel(createdBy: string, userId: string | null, members: readonly TeamMember[], t: TFunction): string {
  if (userId !== null && createdBy === userId) return t('team.createdByYou');
  const author = members.find((m) => m.member_id === createdBy);
  return author ? author.display_name || memberContact(author) : shortId(createdBy);
}

const ROLE_ORDER: Record<string, number> = { owner: 0, admin: 1, member: 2 };
const textOrder = (a: string, b: string) => (a < b ? -1 : a > b ? 1 : 0);

/** Owner first, then admins, then members; within a role by join time as the text sorts. */
export function sortMembers(members: readonly TeamMember[]): TeamMember[] {
  const rank = (role: string) => ROLE_ORDER[role] ?? 3;
  return [...members].sort((a, b) => rank(a.role) - rank(b.role) || textOrder(String(a.joined_at ?? ''), String(b.joined_at ?? '')));
}

/** Only web addresses become an image source; anything else a member stored shows the placeholder. */
export function safeAvatarUrl(url: string | null | undefined): string | null {
  if (!url) return null;
  try {
    const { protocol } = new URL(url);
    return protocol === 'http:' || protocol === 'https:' ? url : null;
  } catch {
    return null;
  }
}

const AUDIT_ICONS: Record<string, string> = {
  category_created: '✨',
  category_renamed: '✎',
  member_invited: '📨',
  invite_revoked: '🚫',
  invite_accepted: '🎉',
  member_role_changed: '🔄',
  member_removed: '👋',
  member_left: '🚪',
  entry_created: '➕',
  entry_updated: '✏️',
  entry_deleted: '🗑️',
};

export const auditIcon = (action: string) => (Object.hasOwn(AUDIT_ICONS, action) ? AUDIT_ICONS[action] : '•');

function detailsRole(details: unknown): string {
  if (details === null || typeof details !== 'object' || Array.isArray(details)) return '';
  const role = (details as Record<string, unknown>).role;
  return role === undefined || role === null ? '' : String(role);
}

/** The record's sentence; an action the catalogue has no sentence for shows its own name. */
export function auditText(record: TeamAuditRecord, t: TFunction, hasKey: (key: string) => boolean): string {
  const key = `team.audit.${record.action}`;
  // The action comes from the backend: only a plain name may pick a sentence, never the list's own texts.
  if (!/^[a-z_]+$/.test(record.action) || record.action === 'empty' || !hasKey(key)) return String(record.action);
  return t(key, { actor: record.actor_label ?? '', target: record.target_label ?? '', role: detailsRole(record.details) });
}

/** A local date and time in the interface language; the text as given when it is no date. */
export function localDateTime(text: string, language: string, options?: Intl.DateTimeFormatOptions): string {
  try {
    return new Intl.DateTimeFormat(language, options ?? { year: 'numeric', month: 'short', day: 'numeric', hour: '2-digit', minute: '2-digit' }).format(
      new Date(text),
    );
  } catch {
    return text;
  }
}

// A build setting like the share page's address: the stand-in's during development, the service's in a release.
// The core may move it at run time (its own setting, or the backend in use in place of the stand-in).
export const WEB_BASE: string = import.meta.env.VITE_WEB_BASE ?? 'http://127.0.0.1:54321';

export function inviteLink(token: string, base: string = WEB_BASE): string {
  return `${base.replace(/\/+$/, '')}/invite?token=${encodeURIComponent(token)}`;
}

/** Every entry when the query is blank; else those whose texts or category name hold it. */
export function filterTeamSearch(items: readonly TeamSearchItem[], query: string): TeamSearchItem[] {
  const q = query.trim().toLowerCase();
  if (!q) return [...items];
  return items.filter(({ entry, category }) =>
    [entry.title, entry.username, entry.url, entry.notes, category.name].some((text) => String(text ?? '').toLowerCase().includes(q)),
  );
}
