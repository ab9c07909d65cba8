// A session that ends while the page shows the vault, a second-factor sign-in on a new device and
// the provider sign-in's wait, driven as a person does them; screenshots go to <build dir>/e2e/.
import assert from 'node:assert/strict';
import { createHmac } from 'node:crypto';
import path from 'node:path';
import {
  ACCOUNT_EMAIL,
  addEntry,
  enterVault,
  hostApi,
  assertWithinReach,
  launchBrowser,
  loginPassword,
  MASTER_PASSWORD,
  runFlows,
  shotDir,
  signIn,
  startBackend,
  startHost,
  STEP_TIMEOUT_MS,
  waitFor,
  withStack,
} from './harness.mjs';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';

const EXPIRED = 'Tu sesión cloud ha caducado. Inicia sesión de nuevo.';
const TOTP_SECRET = 'JBSWY3DPEHPK3PXP';

const shot = (page, name) => page.screenshot({ path: path.join(shotDir, `${name}.png`) });

async function control(backend, method, route, body) {
  const res = await fetch(`${backend.url}/__control${route}`, {
    method,
    headers: { 'content-type': 'application/json' },
    body: body === undefined ? undefined : JSON.stringify(body),
  });
  assert.ok(res.ok, `${method} ${route}: HTTP ${res.status}`);
  const text = await res.text();
  return text ? JSON.parse(text) : null;
}

/** What the extension gets from the bridge with this device's token. */
async function bridgeAnswers(stack) {
  const token = await stack.api.invoke('get_extension_token');
  const headers = { 'x-velmo-token': token, 'content-type': 'application/json' };
  const status = await (await fetch(`${stack.host.bridgeUrl}/api/status`)).json();
  const search = await fetch(`${stack.host.bridgeUrl}/api/search?url=${encodeURIComponent('https://mail.example.com/')}`, { headers });
  const fill = await fetch(`${stack.host.bridgeUrl}/api/fill`, { method: 'POST', headers, body: '{"id":1}' });
  return { locked: status.locked, search: search.status, fill: fill.status };
}

async function sessionEndedElsewhere(stack) {
  const { page, api, backend, context, host } = stack;
  assert.ok(await signIn(page, stack), 'signed in with an account on the stand-in');
  await addEntry(page, 'Contraseña', async (dialog) => {
    await dialog.getByPlaceholder('p. ej. Gmail').fill('Mail');
    await dialog.getByPlaceholder('usuario@ejemplo.com').fill('ana');
    await dialog.getByPlaceholder('https://ejemplo.com').fill('https://mail.example.com/');
    await dialog.locator('input[autocomplete="new-password"]').fill('first-Secret-1');
  });
  assert.deepEqual(await bridgeAnswers(stack), { locked: false, search: 200, fill: 200 });

  // Another device signs out: every session of the account ends on the backend.
  const userId = await api.invoke('vault_get_setting', { key: 'cloud_user_id' });
  await control(backend, 'POST', `/accounts/${userId}/sign-out`);
  await page.locator('aside button').last().click();
  await page.getByRole('button', { name: 'Sincronizar ahora' }).click();
  await page.getByText(EXPIRED).waitFor({ timeout: STEP_TIMEOUT_MS });
  await page.getByPlaceholder('Email', { exact: true }).waitFor();
  await shot(page, 'session-end-login');

  assert.equal(await api.invoke('vault_is_locked'), true);
  await assert.rejects(api.invoke('get_entries'), /El vault está bloqueado/);
  assert.deepEqual(await bridgeAnswers(stack), { locked: true, search: 403, fill: 403 });
  const quick = await context.newPage();
  await quick.goto(`${host.url}/?token=${host.token}&window=quickaccess`);
  await quick.getByText('El vault está bloqueado. Ábrelo desde la ventana principal.').waitFor({ timeout: STEP_TIMEOUT_MS });
  assert.equal(await quick.locator('[data-quick-row]').count(), 0);
  await shot(quick, 'session-end-quick-access');
  await quick.close();

  await enterVault(page);
  await page.getByText('Mail', { exact: true }).first().waitFor({ timeout: STEP_TIMEOUT_MS });
  await shot(page, 'session-end-signed-in-again');
  assert.deepEqual(await bridgeAnswers(stack), { locked: false, search: 200, fill: 200 });

  // Ended once more, met this time by the list of share links: the tables it reads still take the token.
  await control(backend, 'POST', `/accounts/${userId}/sign-out`);
  await page.getByTitle('Compartir una contraseña con un enlace').click();
  await page.getByPlaceholder('Email', { exact: true }).waitFor({ timeout: STEP_TIMEOUT_MS });
  await shot(page, 'session-end-login-from-share-links');
  assert.equal(await api.invoke('vault_is_locked'), true);
  assert.deepEqual(stack.pageErrors, []);
}

function base32(text) {
  const alphabet = 'ABCDEFGHIJKLMNOPQRSTUVWXYZ234567';
  let bits = '';
  for (const c of text) bits += alphabet.indexOf(c).toString(2).padStart(5, '0');
  const bytes = [];
  for (let i = 0; i + 8 <= bits.length; i += 8) bytes.push(parseInt(bits.slice(i, i + 8), 2));
  return Buffer.from(bytes);
}

/** The authenticator's code now (RFC 6238, 30 s steps, six digits). */
function totpNow() {
  const counter = Buffer.alloc(8);
  counter.writeBigUInt64BE(BigInt(Math.floor(Date.now() / 1000 / 30)));
  const mac = createHmac('sha1', base32(TOTP_SECRET)).update(counter).digest();
  const offset = mac[mac.length - 1] & 0x0f;
  return String((mac.readUInt32BE(offset) & 0x7fffffff) % 1_000_000).padStart(6, '0');
}

async function secondFactorOnANewDevice() {
  const dirs = [];
  const temp = (prefix) => {
    const dir = mkdtempSync(path.join(tmpdir(), prefix));
    dirs.push(dir);
    return dir;
  };
  let backend = null;
  const hosts = [];
  let context = null;
  try {
    backend = await startBackend();
    const salt = Buffer.from('second factor salt').subarray(0, 16).toString('base64');
    await control(backend, 'POST', '/accounts', {
      email: ACCOUNT_EMAIL,
      password: loginPassword(ACCOUNT_EMAIL),
      user_metadata: { enc_salt: salt },
      profile: { enc_salt: salt, display_name: '' },
      totp_secret: TOTP_SECRET,
    });

    // The first device fills the account through the core's commands.
    const first = await startHost(temp('tessarine-e2e-data-'), backend.url);
    hosts.push(first);
    const firstApi = hostApi(first);
    const factor = await firstApi.invoke('cloud_login', { email: ACCOUNT_EMAIL, password: MASTER_PASSWORD });
    const challenge = await firstApi.invoke('cloud_mfa_challenge', { factorId: factor });
    await firstApi.invoke('cloud_mfa_verify', { factorId: factor, challengeId: challenge, code: totpNow() });
    for (const title of ['Banco', 'Correo', 'Foro']) {
      await firstApi.invoke('add_entry', {
        entry: { title, username: 'ana', password: 'p', url: '', notes: '', category: 'General' },
      });
    }
    await firstApi.invoke('trigger_sync');

    // The new device signs in through the page and passes the second factor.
    const second = await startHost(temp('tessarine-e2e-data-'), backend.url);
    hosts.push(second);
    context = await launchBrowser(temp('tessarine-e2e-profile-'));
    const page = context.pages()[0] ?? (await context.newPage());
    await page.goto(`${second.url}/?token=${second.token}&window=main`);
    await page.getByPlaceholder('Email', { exact: true }).fill(ACCOUNT_EMAIL);
    await page.getByPlaceholder('Contraseña', { exact: true }).fill(MASTER_PASSWORD);
    await page.getByRole('button', { name: 'Iniciar sesión' }).click();
    await page.getByPlaceholder('000 000').waitFor({ timeout: STEP_TIMEOUT_MS });
    assert.equal(await hostApi(second).invoke('vault_is_locked'), true, 'no key while the factor waits');
    await shot(page, 'second-factor-code');
    await page.getByPlaceholder('000 000').fill(totpNow());
    await page.getByRole('button', { name: 'Verificar' }).click();
    await page.locator('[data-tour="search"]').waitFor({ timeout: STEP_TIMEOUT_MS * 2 });
    const skip = page.getByRole('button', { name: 'Saltar' });
    await skip.waitFor({ timeout: 5000 }).then(() => skip.click(), () => {});
    for (const title of ['Banco', 'Correo', 'Foro']) {
      await page.getByText(title, { exact: true }).first().waitFor({ timeout: STEP_TIMEOUT_MS });
    }
    await waitFor(async () => (await page.locator('aside').textContent()).includes('Al día'), 'the status up to date');
    await shot(page, 'second-factor-list-filled');
    assertWithinReach(context);
  } finally {
    await context?.close().catch(() => {});
    for (const host of hosts) host.child.kill('SIGTERM');
    backend?.child.kill('SIGTERM');
    for (const dir of dirs) rmSync(dir, { recursive: true, force: true });
  }
}

async function providerWaitCancelled({ page, host, pageErrors }) {
  await page.goto(`${host.url}/?token=${host.token}&window=main`);
  await page.getByRole('button', { name: 'Google', exact: true }).click({ timeout: STEP_TIMEOUT_MS });
  const waiting = page.getByText('Esperando al navegador…');
  await waiting.waitFor({ timeout: STEP_TIMEOUT_MS });
  await shot(page, 'provider-wait');
  await page.getByRole('button', { name: 'Cancelar' }).click();
  await waiting.waitFor({ state: 'detached', timeout: STEP_TIMEOUT_MS });
  assert.equal(await page.getByRole('alert').count(), 0, 'a cancel is no error');
  await shot(page, 'provider-wait-cancelled');
  assert.deepEqual(pageErrors, []);
}

await runFlows('session-end', [
  ['a session ended elsewhere shuts the vault and leads to the login screen', () => withStack(sessionEndedElsewhere, { extension: true })],
  ['a second-factor sign-in fills the list without a manual sync', secondFactorOnANewDevice],
  ['the provider sign-in wait can be cancelled', () => withStack(providerWaitCancelled)],
]);
