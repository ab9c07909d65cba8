import type { Entry, EntryInput } from '../core/api';
import { EMPTY_CARD, EMPTY_IDENTITY, parseCard, parseIdentity, type CardData, type CustomField, type IdentityData } from './entryDisplay';

export type EntryForm = Required<Omit<EntryInput, 'custom_fields' | 'tags'>>;

export const DEFAULT_CATEGORY = 'General';

/** The form of a new entry, or of the edited one before its secret arrives. */
export function emptyEntryForm(entry?: Entry): EntryForm {
  return {
    title: entry?.title ?? '',
    username: entry?.username ?? '',
    password: '',
    url: entry?.url ?? '',
    notes: entry?.notes ?? '',
    category: entry?.category ?? DEFAULT_CATEGORY,
    entry_type: entry?.entry_type ?? 'password',
    totp_secret: '',
  };
}

/** The secret travels in the password field: the text itself, or the record of a card or an identity. */
export function formToInput(
  form: EntryForm,
  card: CardData,
  identity: IdentityData,
  customFields: CustomField[],
  tags: string,
): EntryInput {
  const password =
    form.entry_type === 'card' ? JSON.stringify(card) : form.entry_type === 'identity' ? JSON.stringify(identity) : form.password;
  return {
    title: form.title,
    username: form.username,
    password,
    url: form.url,
    notes: form.notes,
    category: form.category,
    entry_type: form.entry_type,
    totp_secret: form.totp_secret,
    custom_fields: JSON.stringify(customFields),
    tags,
  };
}

export const filterCardNumber = (text: string) => text.replace(/\D/g, '').slice(0, 16);
export const filterCvv = (text: string) => text.replace(/\D/g, '').slice(0, 4);
export const filterTotpSecret = (text: string) => text.replace(/\s/g, '').toUpperCase();

/** Digits and "/" only, at most five; two characters without "/" gain one. */
export function filterExpiry(text: string): string {
  const kept = text.replace(/[^\d/]/g, '').slice(0, 5);
  return kept.length === 2 && !kept.includes('/') ? `${kept}/` : kept;
}

export const cardFromSecret = (secret: string): CardData => parseCard(secret) ?? { ...EMPTY_CARD };
export const identityFromSecret = (secret: string): IdentityData => parseIdentity(secret) ?? { ...EMPTY_IDENTITY };

/** The category choices: the vault's distinct non-empty names plus the form's own. */
export function categoryChoices(categories: string[], current: string): string[] {
  const set = new Set(categories.filter((c) => c !== ''));
  if (current) set.add(current);
  return [...set];
}

// The core's bands by score, highest first; its own label is Spanish, so the page names the band itself.
const STRENGTH_BANDS = [
  { min: 85, level: 'veryStrong', color: '#8aadf4' },
  { min: 70, level: 'strong', color: '#a6da95' },
  { min: 50, level: 'moderate', color: '#eed49f' },
  { min: 30, level: 'weak', color: '#f5a97f' },
  { min: -Infinity, level: 'veryWeak', color: '#ed8796' },
] as const;
export type StrengthLevel = (typeof STRENGTH_BANDS)[number]['level'];

/** A strength score's catalogue key and colour. */
export function strengthBand(score: number): { key: `generator.strengthLevels.${StrengthLevel}`; color: string } {
  const band = STRENGTH_BANDS.find((b) => score >= b.min) ?? STRENGTH_BANDS[STRENGTH_BANDS.length - 1];
  return { key: `generator.strengthLevels.${band.level}`, color: band.color };
}
