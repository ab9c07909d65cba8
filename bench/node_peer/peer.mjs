// The page's entry list built in-process in Node, as the yardstick for the desktop figure: read
// the vault file's live rows, open each sealed field, sort by the lower-cased title and write the
// same JSON array the page is handed.
//   node bench/node_peer/peer.mjs VAULT_FILE PASSWORD
// Rounds are asked for a few at a time, so the caller can set them beside its own taken under the
// same load: "ready" once the key is derived and the listing warmed, then for each line N on stdin
// the milliseconds of N rounds run back to back, and for "end" one JSON line with what the answer
// holds.
import Database from 'better-sqlite3';
import { createDecipheriv, pbkdf2Sync } from 'node:crypto';
import { createInterface } from 'node:readline';

const [file, password] = process.argv.slice(2);
if (!file || password === undefined) {
  console.error('usage: peer.mjs VAULT_FILE PASSWORD');
  process.exit(2);
}

const NONCE = 12;
const TAG = 16;
const ITERATIONS = 600000;
const CHECK_TEXT = 'tessarine-ok!';

// Base64 of nonce ‖ cipher text ‖ tag; null when it does not open under the key.
function open(stored, key) {
  const bytes = Buffer.from(stored, 'base64');
  if (bytes.length < NONCE + TAG) return null;
  try {
    const decipher = createDecipheriv('aes-256-gcm', key, bytes.subarray(0, NONCE));
    decipher.setAuthTag(bytes.subarray(bytes.length - TAG));
    return Buffer.concat([decipher.update(bytes.subarray(NONCE, bytes.length - TAG)), decipher.final()]).toString('utf8');
  } catch {
    return null;
  }
}

const db = new Database(file, { readonly: true, fileMustExist: true });
const setting = db.prepare('SELECT value FROM settings WHERE key = ?');
const salt = setting.get('salt')?.value;
const verifier = setting.get('verifier')?.value;
if (!salt || !verifier) throw new Error(`${file}: no vault set up`);
const key = pbkdf2Sync(password, Buffer.from(salt, 'base64'), ITERATIONS, 32, 'sha256');
if (open(verifier, key) !== CHECK_TEXT) throw new Error('the password does not open this vault');

const live = db.prepare('SELECT * FROM entries WHERE is_deleted=0');
const SEALED = ['title', 'username', 'url', 'notes', 'custom_fields', 'tags'];

function listEntries() {
  const entries = [];
  for (const row of live.iterate()) {
    row.custom_fields ??= '[]';
    // A field that does not open is shown as stored, as the core does.
    for (const field of SEALED) {
      const text = row[field] ?? '';
      row[field] = text === '' ? '' : (open(text, key) ?? text);
    }
    entries.push({
      id: row.id,
      title: row.title,
      username: row.username,
      password_enc: row.password_enc ?? '',
      url: row.url,
      notes: row.notes,
      category: row.category ?? '',
      created_at: row.created_at ?? '',
      updated_at: row.updated_at ?? '',
      cloud_id: row.cloud_id ?? null,
      client_updated_at: row.client_updated_at ?? row.updated_at ?? '',
      is_deleted: row.is_deleted !== 0,
      synced_at: row.synced_at ?? null,
      is_favorite: (row.is_favorite ?? 0) !== 0,
      entry_type: row.entry_type ?? 'password',
      has_totp: (row.totp_secret ?? '') !== '',
      custom_fields: row.custom_fields,
      tags: row.tags,
      last_used_at: row.last_used_at ?? null,
    });
  }
  // Stable, by the lower-cased titles' code units (code points for every title here).
  const keyed = entries.map((e) => [e.title.toLowerCase(), e]);
  keyed.sort((a, b) => (a[0] < b[0] ? -1 : a[0] > b[0] ? 1 : 0));
  return JSON.stringify(keyed.map((k) => k[1]));
}

let text = listEntries();  // warms the statement and the cipher, as the page's rounds follow a first call
console.log('ready');
for await (const line of createInterface({ input: process.stdin })) {
  if (line === 'end') break;
  const times = [];
  for (let r = 0; r < Number(line); r++) {
    const t0 = performance.now();
    text = listEntries();
    times.push((performance.now() - t0).toFixed(1));
  }
  console.log(times.join(' '));
}
const list = JSON.parse(text);
// The same digest the page computes over its answer, so the two can be compared as text.
let digest = 0x811c9dc5;
for (let i = 0; i < text.length; i++) digest = Math.imul(digest ^ text.charCodeAt(i), 16777619) >>> 0;
console.log(JSON.stringify({ count: list.length, titles: [0, 1, list.length - 1].map((i) => list[i]?.title), digest }));
