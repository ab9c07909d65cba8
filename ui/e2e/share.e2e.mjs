// End to end in headless Chromium: a send link opened on the stand-in backend's share page
// shows the password and the note, decrypted in the page with the key from the fragment,
// and a second opening past the view limit shows the refusal.
//
//   TESSARINE_BUILD_DIR=<cmake build dir> node e2e/share.e2e.mjs     (default: <repo>/build)
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { createInterface } from 'node:readline';
import { webcrypto } from 'node:crypto';

import { assertWithinReach, buildDir, launchBrowser } from './harness.mjs';

const backendBinary = path.join(buildDir, 'tools', 'backend', 'tessarine-backend');
const ANON_KEY = 'e2e-anon-key';
const STEP_TIMEOUT_MS = 15000;
const WHOLE_RUN_MS = 90000;

let backendProcess = null;

function startBackend() {
  const child = (backendProcess = spawn(
    backendBinary,
    ['--port', '0', '--quiet', '--autoconfirm', '--anon-key', ANON_KEY],
    { stdio: ['ignore', 'pipe', 'inherit'] },
  ));
  return new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error('stand-in backend did not become ready')), STEP_TIMEOUT_MS);
    child.once('error', reject);
    child.once('exit', (code) => reject(new Error(`stand-in backend exited with ${code}`)));
    createInterface({ input: child.stdout }).on('line', (line) => {
      const m = /^tessarine-backend ready on (http:\/\/127\.0\.0\.1:\d+)$/.exec(line);
      if (!m) return;
      clearTimeout(timer);
      resolve(m[1]);
    });
  });
}

async function call(base, route, body, token) {
  const headers = { apikey: ANON_KEY, 'content-type': 'application/json', Prefer: 'return=representation' };
  if (token) headers.authorization = `Bearer ${token}`;
  const res = await fetch(`${base}${route}`, { method: 'POST', headers, body: JSON.stringify(body) });
  const text = await res.text();
  assert.ok(res.ok, `${route}: ${res.status} ${text}`);
  return JSON.parse(text);
}

// What the application stores for a send: the payload sealed with AES-256-GCM under a fresh
// key, nonce first, as standard Base64; the link carries the key as URL-safe Base64.
async function makeSend(base, session, password, note) {
  const key = webcrypto.getRandomValues(new Uint8Array(32));
  const nonce = webcrypto.getRandomValues(new Uint8Array(12));
  const aesKey = await webcrypto.subtle.importKey('raw', key, 'AES-GCM', false, ['encrypt']);
  const payload = new TextEncoder().encode(JSON.stringify({ password, note }));
  const sealed = new Uint8Array(await webcrypto.subtle.encrypt({ name: 'AES-GCM', iv: nonce }, aesKey, payload));
  const dataEnc = Buffer.concat([nonce, sealed]).toString('base64');
  const expiresAt = new Date(Date.now() + 3600_000).toISOString();
  const [row] = await call(
    base,
    '/rest/v1/password_sends',
    { creator_id: session.user.id, name: 'e2e', data_enc: dataEnc, expires_at: expiresAt, max_views: 1 },
    session.access_token,
  );
  const keyText = Buffer.from(key).toString('base64url');
  assert.equal(keyText.length, 43);
  return { url: `${base}/share?id=${row.id}#key=${keyText}`, keyText };
}

async function main() {
  const base = await startBackend();
  const profile = mkdtempSync(path.join(tmpdir(), 'tessarine-e2e-share-'));
  let context;
  try {
    const session = await call(base, '/auth/v1/signup', { email: 'e2e@example.com', password: 'e2e password' });
    const secret = 'correct horse «battery» staple';
    const note = 'Router del salón\nsegunda línea';
    const link = await makeSend(base, session, secret, note);

    context = await launchBrowser(profile);
    const page = context.pages()[0] ?? (await context.newPage());
    const pageErrors = [];
    const sent = [];
    page.on('pageerror', (e) => pageErrors.push(String(e)));
    page.on('request', (r) => sent.push(`${r.url()} ${r.postData() ?? ''}`));

    await page.goto(link.url);
    await page.locator('#content:not([hidden])').waitFor({ timeout: STEP_TIMEOUT_MS });
    assert.equal(await page.locator('#password').textContent(), secret);
    assert.equal(await page.locator('#note').textContent(), note);

    // The view limit is 1: opening the link again is refused.
    await page.reload();
    await page.locator('#status.error').waitFor({ timeout: STEP_TIMEOUT_MS });
    assert.match(await page.locator('#status').textContent(), /caducado o ya no admite más visitas/);
    assert.equal(await page.locator('#content').isHidden(), true);

    // The fragment never leaves the browser.
    assert.ok(sent.length >= 4, JSON.stringify(sent));
    for (const line of sent) assert.ok(!line.includes(link.keyText), `key sent: ${line}`);
    assert.deepEqual(pageErrors, []);
    assertWithinReach(context);
    console.log('e2e: share page opens a send once and refuses it after its view limit');
  } finally {
    await context?.close().catch(() => {});
    backendProcess?.kill('SIGTERM');
    rmSync(profile, { recursive: true, force: true });
  }
}

const watchdog = setTimeout(() => {
  console.error('e2e: timed out');
  backendProcess?.kill('SIGKILL');
  process.exit(1);
}, WHOLE_RUN_MS);
main().then(
  () => clearTimeout(watchdog),
  (e) => {
    console.error('e2e failed:', e);
    backendProcess?.kill('SIGKILL');
    process.exit(1);
  },
);
