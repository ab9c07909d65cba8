// Recovery codes against the stand-in backend: a set generated through the host, a tray lock
// opened with a code typed in lower case with spaces, then, signed out, the login screen's
// recovery form with the address and another code.
import assert from 'node:assert/strict';
import path from 'node:path';
import { ACCOUNT_EMAIL, MASTER_PASSWORD, STEP_TIMEOUT_MS, Skip, runFlows, shotDir, signIn, withStack } from './harness.mjs';

const CODE_PLACEHOLDER = 'XXXX-XXXX-XXXX-XXXX-XXXX-XXXX';
const CODE_SHAPE = /^[A-HJKMNP-Z2-9]{4}(-[A-HJKMNP-Z2-9]{4}){5}$/;

async function trayLock({ host }) {
  const res = await fetch(`${host.url}/__shell/tray/lock`, { method: 'POST', headers: { 'x-test-host-token': host.token }, body: '' });
  assert.equal(res.status, 200);
}

async function remoteWraps(backend) {
  const res = await fetch(`${backend.url}/worker/recovery-fetch`, {
    method: 'POST',
    headers: { 'content-type': 'application/json' },
    body: JSON.stringify({ email: ACCOUNT_EMAIL }),
  });
  assert.equal(res.status, 200);
  return (await res.json()).wraps;
}

async function recoveryCodes(stack) {
  const { page, api, backend } = stack;
  if (!(await signIn(page, stack))) throw new Skip('recovery sign-in needs an account on the stand-in');
  const mainWindow = page.getByRole('button', { name: /Bloquear/ });
  const search = page.locator('[data-tour="search"]');

  const codes = await api.invoke('recovery_generate', { masterPassword: MASTER_PASSWORD });
  assert.equal(codes.length, 8);
  for (const code of codes) assert.match(code, CODE_SHAPE);
  assert.equal((await remoteWraps(backend)).length, 8, 'the set reached the account');

  // Lower case, the dashes typed as spaces: the code is normalised before use.
  await trayLock(stack);
  await page.getByRole('button', { name: 'Tengo un código de recuperación' }).click({ timeout: STEP_TIMEOUT_MS });
  await page.getByPlaceholder(CODE_PLACEHOLDER).fill(` ${codes[0].toLowerCase().replaceAll('-', ' ')} `);
  await page.getByRole('button', { name: 'Desbloquear con código' }).click();
  await search.waitFor({ timeout: STEP_TIMEOUT_MS * 2 });
  assert.deepEqual(await api.invoke('recovery_status'), { active: true, remaining: 7 });

  // Signed out, the login screen recovers the account with another code.
  await trayLock(stack);
  await page.getByRole('button', { name: 'Usar otra cuenta' }).click({ timeout: STEP_TIMEOUT_MS });
  await page.getByRole('button', { name: '¿Tienes un código de recuperación?' }).click({ timeout: STEP_TIMEOUT_MS });
  await page.getByPlaceholder('Email', { exact: true }).fill(ACCOUNT_EMAIL);
  await page.getByPlaceholder(CODE_PLACEHOLDER).fill(codes[1].toLowerCase());
  await page.getByRole('button', { name: 'Recuperar acceso' }).click();
  await mainWindow.waitFor({ timeout: STEP_TIMEOUT_MS * 2 });
  await page.screenshot({ path: path.join(shotDir, 'recovery-signed-in.png') });
  assert.equal(await api.invoke('vault_get_stored_session_info'), ACCOUNT_EMAIL);
  assert.deepEqual(stack.pageErrors, []);
}

await runFlows('recovery', [['codes: lock and unlock, sign-in from the login screen', () => withStack(recoveryCodes)]]);
