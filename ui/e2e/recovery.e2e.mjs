// Recovery codes against the stand-in backend: a set generated through the host, a tray lock
// opened with a code typed in lower case with spaces, which leads to a new master password and a
// new set; the used code then refused on the unlock and the login screens; and, signed out, the
// login screen's recovery form with a code of the new set, which leads the same way.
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

const NEW_PASSWORDS = ['a new master password 1', 'another master password 2'];

/** The dialog a recovery code leads to: a new master password, then a new set, saved and closed. */
async function chooseNewPassword(page, password, shot) {
  const dialog = page.getByRole('dialog', { name: 'Elige una contraseña maestra nueva' });
  await dialog.waitFor({ timeout: STEP_TIMEOUT_MS * 2 });
  await page.screenshot({ path: path.join(shotDir, `${shot}-new-password.png`) });
  await dialog.getByPlaceholder('Contraseña nueva', { exact: true }).fill(password);
  await dialog.getByPlaceholder('Confirmar contraseña nueva', { exact: true }).fill(password);
  await dialog.getByRole('button', { name: 'Guardar y crear códigos nuevos' }).click();
  const panel = dialog.getByTestId('recovery-codes');
  await panel.waitFor({ timeout: STEP_TIMEOUT_MS * 2 });
  await page.screenshot({ path: path.join(shotDir, `${shot}-new-codes.png`) });
  const codes = (await panel.locator('li').allTextContents()).map((line) => line.replace(/^\d+\.\s*/, '').trim());
  assert.equal(codes.length, 8);
  for (const code of codes) assert.match(code, CODE_SHAPE);
  await dialog.getByLabel('He guardado mis códigos').check();
  await dialog.getByRole('button', { name: 'Cerrar' }).click();
  await dialog.waitFor({ state: 'detached', timeout: STEP_TIMEOUT_MS });
  return codes;
}

async function recoveryCodes(stack) {
  const { page, api, backend } = stack;
  if (!(await signIn(page, stack))) throw new Skip('recovery sign-in needs an account on the stand-in');
  const search = page.locator('[data-tour="search"]');
  const codeField = page.getByPlaceholder(CODE_PLACEHOLDER);

  const codes = await api.invoke('recovery_generate', { masterPassword: MASTER_PASSWORD });
  assert.equal(codes.length, 8);
  for (const code of codes) assert.match(code, CODE_SHAPE);
  assert.equal((await remoteWraps(backend)).length, 8, 'the set reached the account');

  // Lower case, the dashes typed as spaces: the code is normalised before use. The unlock leads
  // straight to a new master password and a new set.
  await trayLock(stack);
  await page.getByRole('button', { name: 'Tengo un código de recuperación' }).click({ timeout: STEP_TIMEOUT_MS });
  await codeField.fill(` ${codes[0].toLowerCase().replaceAll('-', ' ')} `);
  await page.getByRole('button', { name: 'Desbloquear con código' }).click();
  const fresh = await chooseNewPassword(page, NEW_PASSWORDS[0], 'recovery-unlock');
  await search.waitFor({ timeout: STEP_TIMEOUT_MS });
  assert.deepEqual(await api.invoke('recovery_status'), { active: true, remaining: 8 });
  assert.equal((await remoteWraps(backend)).length, 8, 'the new set replaced the old one on the account');

  // The used code, and every other code of the old set, is refused on this device...
  await trayLock(stack);
  await page.getByRole('button', { name: 'Tengo un código de recuperación' }).click({ timeout: STEP_TIMEOUT_MS });
  await codeField.fill(codes[0]);
  await page.getByRole('button', { name: 'Desbloquear con código' }).click();
  await page.getByText('Código de recuperación incorrecto').waitFor({ timeout: STEP_TIMEOUT_MS * 2 });
  await page.screenshot({ path: path.join(shotDir, 'recovery-used-code-refused-unlock.png') });

  // ...and on the login screen, through the account.
  await page.getByRole('button', { name: 'Volver' }).click();
  await page.getByRole('button', { name: 'Usar otra cuenta' }).click({ timeout: STEP_TIMEOUT_MS });
  await page.getByRole('button', { name: '¿Tienes un código de recuperación?' }).click({ timeout: STEP_TIMEOUT_MS });
  await page.getByPlaceholder('Email', { exact: true }).fill(ACCOUNT_EMAIL);
  await codeField.fill(codes[0].toLowerCase());
  await page.getByRole('button', { name: 'Recuperar acceso' }).click();
  await page.getByText('Código de recuperación incorrecto').waitFor({ timeout: STEP_TIMEOUT_MS * 2 });
  await page.screenshot({ path: path.join(shotDir, 'recovery-used-code-refused-login.png') });

  // A code of the new set signs in from the login screen and leads the same way.
  await codeField.fill(fresh[1]);
  await page.getByRole('button', { name: 'Recuperar acceso' }).click();
  await chooseNewPassword(page, NEW_PASSWORDS[1], 'recovery-login');
  await search.waitFor({ timeout: STEP_TIMEOUT_MS });
  await page.screenshot({ path: path.join(shotDir, 'recovery-signed-in.png') });
  assert.equal(await api.invoke('vault_get_stored_session_info'), ACCOUNT_EMAIL);
  await assert.rejects(api.invoke('recovery_unlock_remote', { email: ACCOUNT_EMAIL, code: fresh[1] }), /Código de recuperación incorrecto/);
  assert.deepEqual(stack.pageErrors, []);
}

await runFlows('recovery', [['codes: unlock and sign-in with a code lead to a new password and new codes; a used code is refused', () => withStack(recoveryCodes)]]);
