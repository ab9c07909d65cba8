import type { HealthReport } from '../main/mainLogic';

/** 100 less capped penalties for weak, old, reused and breached passwords. */
export function healthScore(report: HealthReport, breached: number): number {
  if (!report.total) return 100;
  const weak = report.weak_ids?.length ?? 0;
  const old = report.old_ids?.length ?? 0;
  const reused = (report.reused_groups ?? []).reduce((sum, group) => sum + group.length, 0);
  const penalty = Math.min(8 * weak, 32) + Math.min(4 * old, 20) + Math.min(6 * reused, 24) + Math.min(12 * breached, 36);
  return Math.max(0, 100 - penalty);
}

export function scoreColor(score: number): string {
  if (score >= 70) return '#a6da95';
  if (score >= 50) return '#eed49f';
  if (score >= 30) return '#f5a97f';
  return '#ed8796';
}

export function scoreRating(score: number): string {
  if (score >= 90) return 'health.ratings.excellent';
  if (score >= 70) return 'health.ratings.good';
  if (score >= 50) return 'health.ratings.fair';
  if (score >= 30) return 'health.ratings.poor';
  return 'health.ratings.critical';
}

export const AUDIT_COLORS: Record<string, string> = {
  unlock_ok: '#a6da95',
  unlock_fail: '#ed8796',
  cloud_login: '#8aadf4',
  cloud_logout: '#c6a0f6',
  auto_backup: '#a6da95',
  auto_backup_error: '#ed8796',
  mfa_enrolled: '#a6da95',
  mfa_unenrolled: '#eed49f',
  mfa_verified: '#a6da95',
  ext_fill: '#8aadf4',
  ext_save: '#a6da95',
  ext_token_reset: '#eed49f',
};
export const UNKNOWN_EVENT_COLOR = '#6e6a86';

/** An event name no catalogue knows, as words: "some_new_event" reads "Some new event". */
export function readableEventName(type: string): string {
  const words = type.replace(/[_-]+/g, ' ').trim();
  return words.charAt(0).toUpperCase() + words.slice(1);
}

// The core writes this detail in Spanish ("8 códigos"); the count is shown in the reader's language.
const CODES_DETAIL = /^(\d+) códigos$/;

/** A row's detail in the reader's language where the core wrote a known form; otherwise as stored. */
export function auditDetail(type: string, detail: string, t: (key: string, options?: Record<string, unknown>) => string): string {
  const codes = type === 'recovery_codes_generated' ? CODES_DETAIL.exec(detail) : null;
  return codes ? t('audit.codesDetail', { count: Number(codes[1]) }) : detail;
}

/**
 * A time stamp as a Date. The database's own default writes UTC without a zone mark
 * ("2026-12-17 08:00:00"), which the page would otherwise read as local time.
 */
export function parseStamp(text: string): Date {
  const iso = text.includes('T') ? text : text.replace(' ', 'T');
  return new Date(/(Z|[+-]\d\d:?\d\d)$/i.test(iso) ? iso : `${iso}Z`);
}

export const FREQUENCIES = [
  { hours: 24, label: 'backup.daily' },
  { hours: 168, label: 'backup.weekly' },
  { hours: 720, label: 'backup.monthly' },
];

export const hourLabel = (hour: number) => `${String(hour).padStart(2, '0')}:00`;
