import { api, type EntryInput } from '../core/api';

// Fixed Spanish texts in both interface languages: they end up stored in the vault.
export const UNTITLED = 'Sin título';
export const OWN_CSV_HEADER = 'title,username,password,url,notes,category,type,tags';
const ENTRY_TYPES = new Set(['password', 'note', 'card', 'identity']);

function record(fields: Omit<EntryInput, 'custom_fields' | 'tags' | 'totp_secret' | 'entry_type'> & Partial<EntryInput>): EntryInput {
  return { entry_type: 'password', totp_secret: '', tags: '', ...fields, custom_fields: '[]' };
}

const withTitles = (list: EntryInput[]) => list.filter((e) => e.title.trim() !== '');

/** One CSV record's fields: quotes may start mid-field, a doubled quote inside quotes is one quote. */
export function splitCsvLine(line: string): string[] {
  const fields: string[] = [];
  let field = '';
  let inQuotes = false;
  for (let i = 0; i < line.length; i++) {
    const c = line[i];
    if (inQuotes) {
      if (c !== '"') field += c;
      else if (line[i + 1] === '"') {
        field += '"';
        i++;
      } else inQuotes = false;
    } else if (c === '"') inQuotes = true;
    else if (c === ',') {
      fields.push(field.trim());
      field = '';
    } else field += c;
  }
  fields.push(field.trim());
  return fields;
}

/**
 * The text's records. A line feed stays inside a record only while a quote that opened a field
 * is open, as the export writes multi-line notes; a stray quote in the middle of a field still
 * ends its record at the line end, and so does a quote never closed before the text ends.
 */
export function csvRecords(text: string): string[] {
  const records: string[] = [];
  let start = 0;
  while (start < text.length) {
    let inQuotes = false;
    let quotedField = false;
    let fieldStart = true;
    let end = -1;
    for (let i = start; i < text.length; i++) {
      const c = text[i];
      if (inQuotes) {
        if (c === '"') {
          if (text[i + 1] === '"') i++;
          else inQuotes = false;
        } else if (c === '\n' && !quotedField) {
          end = i;
          break;
        }
      } else if (c === '\n') {
        end = i;
        break;
      } else if (c === '"') {
        inQuotes = true;
        quotedField = fieldStart;
        fieldStart = false;
      } else fieldStart = c === ',';
    }
    if (end === -1 && inQuotes) end = text.indexOf('\n', start);
    const piece = end === -1 ? text.slice(start) : text.slice(start, end);
    records.push(piece.endsWith('\r') ? piece.slice(0, -1) : piece);
    if (end === -1) break;
    start = end + 1;
  }
  return records;
}

/** The records after the header, blank ones left out. */
function bodyRecords(text: string): string[] | null {
  const records = csvRecords(text);
  if (records.length < 2) return null;
  return records.slice(1).filter((r) => r.trim() !== '');
}

export function parseOwnCsv(text: string): EntryInput[] {
  const rows = bodyRecords(text);
  if (!rows) return [];
  return withTitles(
    rows.map((row) => {
      const f = splitCsvLine(row);
      const type = (f[6] ?? '').toLowerCase();
      return record({
        title: f[0] ?? UNTITLED,
        username: f[1] ?? '',
        password: f[2] ?? '',
        url: f[3] ?? '',
        notes: f[4] ?? '',
        category: f[5] ?? '',
        entry_type: ENTRY_TYPES.has(type) ? type : 'password',
        tags: f[7] ?? '',
      });
    }),
  );
}

/** A text member, its fallback when absent; any other kind stops the import with a readable error. */
function textOf(value: unknown, name: string, fallback = ''): string {
  if (value === undefined || value === null) return fallback;
  if (typeof value !== 'string') throw new TypeError(`${name}: se esperaba un texto`);
  return value;
}

export function parseBitwardenJson(text: string): EntryInput[] {
  let data: unknown;
  try {
    data = JSON.parse(text);
  } catch {
    return [];
  }
  const items = (data as { items?: unknown } | null)?.items;
  if (!Array.isArray(items)) return [];
  return withTitles(
    items.map((item: unknown, index) => {
      if (typeof item !== 'object' || item === null || Array.isArray(item)) {
        throw new TypeError(`items[${index}]: se esperaba un objeto`);
      }
      const it = item as Record<string, unknown>;
      const login = (typeof it.login === 'object' && it.login !== null ? it.login : {}) as Record<string, unknown>;
      const uris = Array.isArray(login.uris) ? login.uris : [];
      const first = (typeof uris[0] === 'object' && uris[0] !== null ? uris[0] : {}) as Record<string, unknown>;
      return record({
        title: textOf(it.name, 'name', UNTITLED),
        username: textOf(login.username, 'username'),
        password: textOf(login.password, 'password'),
        url: textOf(first.uri, 'uri'),
        notes: textOf(it.notes, 'notes'),
        totp_secret: textOf(login.totp, 'totp'),
        category: 'Importado Bitwarden',
        entry_type: it.type === 2 ? 'note' : 'password',
      });
    }),
  );
}

export function parseOnePasswordCsv(text: string): EntryInput[] {
  const rows = bodyRecords(text);
  if (!rows) return [];
  const header = csvRecords(text)[0]
    .split(',')
    .map((name) => name.trim().replace(/^"/, '').replace(/"$/, '').toLowerCase());
  return withTitles(
    rows.map((row) => {
      const f = splitCsvLine(row);
      const column = (name: string) => {
        const at = header.indexOf(name);
        return at === -1 ? '' : (f[at] ?? '');
      };
      return record({
        title: column('title') || column('name') || UNTITLED,
        username: column('username') || column('email'),
        password: column('password'),
        url: column('url') || column('website'),
        notes: column('notes'),
        category: 'Importado 1Password',
      });
    }),
  );
}

export function parseLastPassCsv(text: string): EntryInput[] {
  const rows = bodyRecords(text);
  if (!rows) return [];
  return withTitles(
    rows.map((row) => {
      const f = splitCsvLine(row);
      const url = f[0] ?? '';
      return record({
        url,
        username: f[1] ?? '',
        password: f[2] ?? '',
        totp_secret: f[3] ?? '',
        notes: f[4] ?? '',
        title: f[5] || url || UNTITLED,
        category: f[6] || 'Importado LastPass',
      });
    }),
  );
}

const childrenNamed = (el: Element, name: string) => Array.from(el.children).filter((c) => c.tagName === name);

/**
 * Entries of a KeePass XML export. The older versions kept under an entry's History are Entry
 * elements too; they are left out, and each entry reads only its own String children.
 */
export function parseKeePassXml(text: string): EntryInput[] {
  const doc = new DOMParser().parseFromString(text, 'application/xml');
  // Some parsers keep what they read before the error: a broken file gives nothing, not a part.
  if (doc.getElementsByTagName('parsererror').length > 0) return [];
  const entries = Array.from(doc.getElementsByTagName('Entry')).filter((el) => !el.parentElement?.closest('History'));
  return withTitles(
    entries.map((entry) => {
      const strings = childrenNamed(entry, 'String');
      const value = (key: string) => {
        const found = strings.find((s) => childrenNamed(s, 'Key')[0]?.textContent === key);
        return (found && childrenNamed(found, 'Value')[0]?.textContent) ?? '';
      };
      return record({
        title: value('Title'),
        username: value('UserName'),
        password: value('Password'),
        url: value('URL'),
        notes: value('Notes'),
        category: 'Importado KeePass',
      });
    }),
  );
}

/** Adds one record at a time; a refused record is skipped. Answers the number added. */
export async function addEntriesLocal(list: EntryInput[]): Promise<number> {
  let added = 0;
  for (const entry of list) {
    try {
      await api.addEntry(entry);
      added++;
    } catch {
      // skipped, not counted
    }
  }
  return added;
}

/** Team entries carry no category, type, custom fields or tags. */
export async function addEntriesToTeam(list: EntryInput[], categoryId: string, encKey: string): Promise<number> {
  let added = 0;
  for (const e of list) {
    try {
      await api.teamAddEntry(categoryId, encKey, e.title, e.username, e.password, e.url, e.notes, e.totp_secret ?? '');
      added++;
    } catch {
      // skipped, not counted
    }
  }
  return added;
}

/** What a file held, counted by the page before the import, and why records or data stay behind. */
export interface ImportSurvey {
  held: number;
  unsupported: number;
  unreadable: number;
  /** Kinds of data the file holds that the import does not carry, as catalogue keys. */
  notCarried: string[];
}

const MIN_OWN_CSV_FIELDS = 6;

function surveyCsv(text: string, minFields: number): ImportSurvey {
  const rows = bodyRecords(text) ?? [];
  const unreadable = rows.filter((row) => splitCsvLine(row).length < minFields).length;
  return { held: rows.length, unsupported: 0, unreadable, notCarried: [] };
}

const present = (value: unknown) => value !== undefined && value !== null && value !== '' && value !== false;

/** The local import keeps logins and notes only, without their one-time codes, favourites, folders or fields. */
function surveyBitwarden(text: string, team: boolean): ImportSurvey {
  let items: unknown;
  try {
    items = (JSON.parse(text) as { items?: unknown } | null)?.items;
  } catch {
    return { held: 0, unsupported: 0, unreadable: 0, notCarried: [] };
  }
  if (!Array.isArray(items)) return { held: 0, unsupported: 0, unreadable: 0, notCarried: [] };
  const kinds = new Set<string>();
  let unsupported = 0;
  let unreadable = 0;
  for (const item of items) {
    if (typeof item !== 'object' || item === null || Array.isArray(item)) {
      unreadable++;
      continue;
    }
    const it = item as Record<string, unknown>;
    if (!team && it.type !== 1 && it.type !== 2) {
      unsupported++;
      if (it.type === 3) kinds.add('cards');
      else if (it.type === 4) kinds.add('identities');
      else kinds.add('otherTypes');
      continue;
    }
    const login = (typeof it.login === 'object' && it.login !== null ? it.login : {}) as Record<string, unknown>;
    if (!team && present(login.totp)) kinds.add('totp');
    if (it.favorite === true) kinds.add('favorites');
    if (present(it.folderId)) kinds.add('folders');
    if (Array.isArray(it.fields) && it.fields.length > 0) kinds.add('customFields');
  }
  const order = ['cards', 'identities', 'otherTypes', 'totp', 'favorites', 'folders', 'customFields'];
  return { held: items.length, unsupported, unreadable, notCarried: order.filter((k) => kinds.has(k)) };
}

function surveyKeePass(text: string): ImportSurvey {
  const doc = new DOMParser().parseFromString(text, 'application/xml');
  if (doc.getElementsByTagName('parsererror').length > 0) return { held: 0, unsupported: 0, unreadable: 0, notCarried: [] };
  const held = Array.from(doc.getElementsByTagName('Entry')).filter((el) => !el.parentElement?.closest('History')).length;
  return { held, unsupported: 0, unreadable: 0, notCarried: [] };
}

/** Counts a file's records as the import that follows will read them. */
export function surveyImport(format: ImportFormat, text: string, team: boolean): ImportSurvey {
  if (format === 'bitwarden') return surveyBitwarden(text, team);
  if (format === 'keepass') return surveyKeePass(text);
  return surveyCsv(text, format === 'csv' && !team ? MIN_OWN_CSV_FIELDS : 1);
}

export type ImportFormat = 'csv' | 'bitwarden' | '1password' | 'lastpass' | 'keepass';

const format = (id: ImportFormat, key: string, accept: string) => ({
  id,
  accept,
  label: `importExport.import.formats.${key}`,
  description: `importExport.import.instructions.${key}`,
});

/** In the order of their buttons. */
export const IMPORT_FORMATS = [
  format('csv', 'tessarine', '.csv'),
  format('bitwarden', 'bitwarden', '.json'),
  format('1password', 'onepassword', '.csv'),
  format('lastpass', 'lastpass', '.csv'),
  format('keepass', 'keepass', '.xml'),
];

export const READERS: Record<ImportFormat, (text: string) => EntryInput[]> = {
  csv: parseOwnCsv,
  bitwarden: parseBitwardenJson,
  '1password': parseOnePasswordCsv,
  lastpass: parseLastPassCsv,
  keepass: parseKeePassXml,
};

/**
 * Imports a file's text: the core reads its own CSV and the Bitwarden export into the local
 * vault; every other format, and every import into a team category, goes through the readers.
 */
export async function importText(format: ImportFormat, text: string, team: { id: string; enc_key: string } | null): Promise<number> {
  if (team) return addEntriesToTeam(READERS[format](text), team.id, team.enc_key);
  if (format === 'csv') return api.importEntriesCsv(text);
  if (format === 'bitwarden') return api.importBitwarden(text);
  return addEntriesLocal(READERS[format](text));
}

export { utcDate } from './download';
