// End to end in headless Chromium against the stand-in backend: sign-in through the provider
// button (the opened address is followed in a second page, as the system browser would), first
// with a new vault, then again with a wrong and the right vault password; and a password
// sign-in that passes an authenticator code.
//
//   TESSARINE_BUILD_DIR=<cmake build dir> node e2e/provider-signin.e2e.mjs     (default: <repo>/build)
import assert from 'node:assert/strict';
import { createHmac, pbkdf2Sync } from 'node:crypto';

import { STEP_TIMEOUT_MS, runFlows, withStack } from './harness.mjs';

const PROVIDER_EMAIL = 'proveedor@example.com';
const VAULT_PASSWORD = 'una clave maestra larga';
const TOTP_EMAIL = 'totp@example.com';
const TOTP_SECRET = 'JBSWY3DPEHPK3PXP';

const mainWindow = (page) => page.locator('[data-tour="search"]');

async function skipTutorial(page) {
  const skip = page.getByRole('button', { name: 'Saltar' });
  await skip.waitFor({ timeout: 3000 }).then(() => skip.click(), () => {});
}

// The address the page asked the shell to open, once it has.
async function openedAddress(api, seen) {
  const deadline = Date.now() + STEP_TIMEOUT_MS;
  while (Date.now() < deadline) {
    const opened = (await api.calls()).filter((c) => c.command === 'plugin:shell|open').map((c) => c.args.path);
    if (opened.length > seen) return opened[opened.length - 1];
    await new Promise((r) => setTimeout(r, 50));
  }
  throw new Error('the page opened no address');
}

// The provider button, then the stand-in's sign-in page in a second page, as the system
// browser would show it; ends on the confirmation page the loopback listener serves.
async function providerTrip(stack, email, tripsSoFar) {
  const { page, context, api } = stack;
  await page.getByRole('button', { name: 'Google', exact: true }).click({ timeout: STEP_TIMEOUT_MS });
  const address = await openedAddress(api, tripsSoFar);
  assert.ok(address.startsWith(`${stack.backend.url}/auth/v1/authorize?provider=google&redirect_to=http%3A%2F%2Flocalhost%3A`), address);
  const browser = await context.newPage();
  try {
    await browser.goto(address);
    await browser.getByLabel('E-mail').fill(email);
    await browser.getByRole('button', { name: 'Continue' }).click();
    await browser.getByRole('heading', { name: 'Autenticación completada' }).waitFor({ timeout: STEP_TIMEOUT_MS });
    const landed = new URL(browser.url());
    assert.equal(landed.hostname, 'localhost');
    assert.equal(landed.pathname, '/callback');
    assert.ok(landed.searchParams.get('code'));
  } finally {
    await browser.close();
  }
}

async function signOut(stack) {
  const { status } = await stack.api.request('POST', '/__shell/tray/lock');
  assert.equal(status, 200);
  await stack.page.getByRole('button', { name: 'Usar otra cuenta' }).click({ timeout: STEP_TIMEOUT_MS });
  await stack.page.getByPlaceholder('Email', { exact: true }).waitFor({ timeout: STEP_TIMEOUT_MS });
}

// RFC 6238 with SHA-1, 30-second steps and six digits, from a Base32 secret.
function totpNow(secretB32) {
  const alphabet = 'ABCDEFGHIJKLMNOPQRSTUVWXYZ234567';
  let bits = '';
  for (const c of secretB32.replace(/=+$/, '')) bits += alphabet.indexOf(c).toString(2).padStart(5, '0');
  const key = Buffer.from(bits.match(/.{8}/g).map((b) => parseInt(b, 2)));
  const counter = Buffer.alloc(8);
  counter.writeBigUInt64BE(BigInt(Math.floor(Date.now() / 1000 / 30)));
  const mac = createHmac('sha1', key).update(counter).digest();
  const offset = mac[mac.length - 1] & 0xf;
  return String((mac.readUInt32BE(offset) & 0x7fffffff) % 1_000_000).padStart(6, '0');
}

async function providerFlows() {
  await withStack(async (stack) => {
    const { page, pageErrors } = stack;
    await page.goto(`${stack.host.url}/?token=${stack.host.token}&window=main`);

    await providerTrip(stack, PROVIDER_EMAIL, 0);
    await page.getByText('Crea tu contraseña maestra').waitFor({ timeout: STEP_TIMEOUT_MS });
    await page.getByText(PROVIDER_EMAIL).waitFor();
    await page.getByPlaceholder('Nueva contraseña maestra (mínimo 8 caracteres)').fill(VAULT_PASSWORD);
    await page.getByPlaceholder('Confirmar contraseña').fill(VAULT_PASSWORD);
    await page.getByRole('button', { name: 'Crear vault' }).click();
    await skipTutorial(page);
    await mainWindow(page).waitFor({ timeout: STEP_TIMEOUT_MS * 2 });

    await signOut(stack);
    await providerTrip(stack, PROVIDER_EMAIL, 1);
    await page.getByText('Abre tu vault').waitFor({ timeout: STEP_TIMEOUT_MS });
    const password = page.getByPlaceholder('Contraseña maestra', { exact: true });
    await password.fill('no es la clave');
    await page.getByRole('button', { name: 'Abrir vault' }).click();
    await page.getByText('Contraseña del vault incorrecta.').waitFor({ timeout: STEP_TIMEOUT_MS * 2 });
    await password.fill(VAULT_PASSWORD);
    await page.getByRole('button', { name: 'Abrir vault' }).click();
    await skipTutorial(page);
    await mainWindow(page).waitFor({ timeout: STEP_TIMEOUT_MS * 2 });
    assert.deepEqual(pageErrors, []);
  });
}

async function totpFlow() {
  await withStack(async (stack) => {
    const { page, pageErrors, backend } = stack;
    const loginPassword = pbkdf2Sync(VAULT_PASSWORD, `${TOTP_EMAIL}tessarine-auth-v1!`, 100000, 32, 'sha256').toString('base64');
    const seeded = await fetch(`${backend.url}/__control/accounts`, {
      method: 'POST',
      headers: { 'content-type': 'application/json' },
      body: JSON.stringify({
        email: TOTP_EMAIL,
        password: loginPassword,
        user_metadata: { enc_salt: 'c2FsdHNhbHRzYWx0c2FsdA==' },
        totp_secret: TOTP_SECRET,
      }),
    });
    assert.ok(seeded.ok, `seeding: HTTP ${seeded.status}`);

    await page.goto(`${stack.host.url}/?token=${stack.host.token}&window=main`);
    await page.getByPlaceholder('Email', { exact: true }).fill(TOTP_EMAIL, { timeout: STEP_TIMEOUT_MS });
    await page.getByPlaceholder('Contraseña', { exact: true }).fill(VAULT_PASSWORD);
    await page.getByRole('button', { name: 'Iniciar sesión' }).click();
    await page.getByText('Verificación 2FA').waitFor({ timeout: STEP_TIMEOUT_MS * 2 });
    await page.getByPlaceholder('000 000').fill(totpNow(TOTP_SECRET));
    await page.getByRole('button', { name: 'Verificar', exact: true }).click();
    await skipTutorial(page);
    await mainWindow(page).waitFor({ timeout: STEP_TIMEOUT_MS * 2 });
    assert.deepEqual(pageErrors, []);
  });
}

await runFlows('provider-signin', [
  ['provider sign-in: new vault, then wrong and right vault password', providerFlows],
  ['password sign-in with an authenticator code', totpFlow],
]);
