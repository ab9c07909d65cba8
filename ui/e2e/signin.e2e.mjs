// End to end in headless Chromium against the stand-in backend: a newcomer registers with the
// mailed code and reaches the main window; a tray lock leads to the unlock screen, where the
// password restores the session; "use another account" signs out, and the password signs in.
//
//   TESSARINE_BUILD_DIR=<cmake build dir> node e2e/signin.e2e.mjs     (default: <repo>/build)
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { createInterface } from 'node:readline';

import { assertWithinReach, buildDir, launchBrowser, repo } from './harness.mjs';

const STEP_TIMEOUT_MS = 30000;
const WHOLE_RUN_MS = 180000;
const EMAIL = 'nueva@example.com';
const PASSWORD = 'una clave larga 1';

const children = [];

// Starts a child and resolves with the first stdout line's match.
function startChild(binary, args, env, pattern) {
  const child = spawn(binary, args, { env: { ...process.env, ...env }, stdio: ['ignore', 'pipe', 'inherit'] });
  children.push(child);
  return new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`${path.basename(binary)} did not start`)), STEP_TIMEOUT_MS);
    child.once('error', reject);
    child.once('exit', (code) => reject(new Error(`${path.basename(binary)} exited with ${code}`)));
    createInterface({ input: child.stdout }).on('line', (line) => {
      const m = pattern.exec(line);
      if (!m) return;
      clearTimeout(timer);
      resolve(m);
    });
  });
}

async function trayLock(host) {
  const res = await fetch(`${host.url}/__shell/tray/lock`, {
    method: 'POST',
    headers: { 'x-test-host-token': host.token },
    body: '',
  });
  assert.equal(res.status, 200);
}

async function main() {
  const dataHome = mkdtempSync(path.join(tmpdir(), 'tessarine-e2e-data-'));
  const profile = mkdtempSync(path.join(tmpdir(), 'tessarine-e2e-profile-'));
  let context;
  try {
    const [, backendUrl] = await startChild(
      path.join(buildDir, 'tools', 'backend', 'tessarine-backend'),
      ['--port', '0', '--quiet'],
      {},
      /^tessarine-backend ready on (http:\/\/127\.0\.0\.1:\d+)$/,
    );
    const [, hostUrl, token] = await startChild(
      path.join(buildDir, 'tessarine-headless'),
      ['--ui', path.join(repo, 'ui', 'dist')],
      { XDG_DATA_HOME: dataHome, TESSARINE_SUPABASE_URL: backendUrl, TESSARINE_WORKER_URL: `${backendUrl}/worker` },
      /^TESSARINE_TEST_HOST (http:\/\/127\.0\.0\.1:\d+) ([0-9a-f]+)$/,
    );
    const host = { url: hostUrl, token };

    context = await launchBrowser(profile);
    const page = context.pages()[0] ?? (await context.newPage());
    const pageErrors = [];
    page.on('pageerror', (e) => pageErrors.push(String(e)));
    const mainWindow = page.getByRole('button', { name: /Bloquear/ });
    const submit = (name) => page.locator('form').getByRole('button', { name, exact: true });

    await page.goto(`${host.url}/?token=${host.token}&window=main`);
    await page.getByRole('tab', { name: 'Crear cuenta' }).click({ timeout: STEP_TIMEOUT_MS });
    await page.getByPlaceholder('Email', { exact: true }).fill(EMAIL);
    await page.getByPlaceholder('Contraseña (mínimo 8 caracteres)').fill(PASSWORD);
    await page.getByPlaceholder('Confirmar contraseña').fill(PASSWORD);
    await submit('Crear cuenta').click();
    await page.getByPlaceholder('000 000').waitFor({ timeout: STEP_TIMEOUT_MS });
    const otp = await (await fetch(`${backendUrl}/__control/otp?email=${encodeURIComponent(EMAIL)}`)).json();
    assert.match(otp.code ?? '', /^\d{6}$/);
    await page.getByPlaceholder('000 000').fill(otp.code);
    await submit('Verificar código').click();
    await mainWindow.waitFor({ timeout: STEP_TIMEOUT_MS });

    await trayLock(host);
    await page.getByPlaceholder('Contraseña maestra').fill(PASSWORD, { timeout: STEP_TIMEOUT_MS });
    await submit('Desbloquear').click();
    await mainWindow.waitFor({ timeout: STEP_TIMEOUT_MS });

    await trayLock(host);
    await page.getByRole('button', { name: 'Usar otra cuenta' }).click({ timeout: STEP_TIMEOUT_MS });
    await page.getByPlaceholder('Contraseña', { exact: true }).fill(PASSWORD, { timeout: STEP_TIMEOUT_MS });
    await page.getByPlaceholder('Email', { exact: true }).fill(EMAIL);
    await submit('Iniciar sesión').click();
    await mainWindow.waitFor({ timeout: STEP_TIMEOUT_MS });

    assert.deepEqual(pageErrors, []);
    assertWithinReach(context);
    console.log('e2e: registration, restore on the unlock screen, logout and password sign-in');
  } finally {
    await context?.close().catch(() => {});
    for (const child of children) child.kill('SIGTERM');
    rmSync(profile, { recursive: true, force: true });
    rmSync(dataHome, { recursive: true, force: true });
  }
}

const watchdog = setTimeout(() => {
  console.error('e2e: timed out');
  for (const child of children) child.kill('SIGKILL');
  process.exit(1);
}, WHOLE_RUN_MS);
main().then(
  () => clearTimeout(watchdog),
  (e) => {
    console.error('e2e failed:', e);
    process.exit(1);
  },
);
