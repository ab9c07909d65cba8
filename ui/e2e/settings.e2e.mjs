// The settings and second-factor dialogs against the real core and the stand-in: shortcuts stored
// and registered (and a refused one rolled back), the extension token, the language switch, the
// avatar upload, recovery codes and an authenticator enrolment with the stand-in's real TOTP.
import assert from 'node:assert/strict';
import { createHmac } from 'node:crypto';
import { readFileSync } from 'node:fs';
import path from 'node:path';
import { MASTER_PASSWORD, Skip, STEP_TIMEOUT_MS, isPending, runFlows, shotDir, signIn, waitFor, withStack } from './harness.mjs';

async function openSettings(page, tab) {
  await page.getByRole('button', { name: /Ajustes|Settings/ }).first().click();
  const dialog = page.getByRole('dialog', { name: /^(Ajustes|Settings)$/ });
  await dialog.waitFor();
  if (tab) await dialog.getByRole('tab', { name: tab }).click();
  return dialog;
}

const storedShortcuts = (page) => page.evaluate(() => JSON.parse(localStorage.getItem('app_shortcuts') ?? 'null'));
const shortcutCalls = async (api) => (await api.calls()).filter((c) => c.command === 'set_quickaccess_shortcut').map((c) => c.args.shortcut);

async function shortcuts(stack) {
  const { page, api } = stack;
  await signIn(page, stack);
  const dialog = await openSettings(page, 'Atajos');
  const quick = dialog.locator('[data-shortcut-recorder="Acceso rápido"]');
  await quick.click();
  await page.keyboard.press('Control+Alt+K');
  await waitFor(async () => (await shortcutCalls(api)).includes('Ctrl+Alt+K'), 'the new shortcut registered');
  assert.equal((await storedShortcuts(page)).quickAccess, 'Ctrl+Alt+K');
  assert.equal(await quick.textContent(), 'Ctrl+Alt+K');

  // A refused registration alerts, restores the stored record and registers the previous one again.
  await api.script('set_quickaccess_shortcut', { error: 'the shortcut Ctrl+Alt+J is taken' });
  await quick.click();
  await page.keyboard.press('Control+Alt+J');
  const alert = await waitFor(
    async () => (await api.calls()).find((c) => c.command === 'plugin:dialog|message' && c.args.message.startsWith('No se pudo registrar el atajo')),
    'the refusal alert',
  );
  assert.match(alert.args.message, /the shortcut Ctrl\+Alt\+J is taken/);
  await waitFor(async () => (await shortcutCalls(api)).join(' ').endsWith('Ctrl+Alt+K Ctrl+Alt+J Ctrl+Alt+K'), 'the previous shortcut registered again');
  assert.equal((await storedShortcuts(page)).quickAccess, 'Ctrl+Alt+K');
  await waitFor(async () => (await quick.textContent()) === 'Ctrl+Alt+K', 'the recorder showing the previous shortcut');

  // The space bar is recorded by name, and the window answers the stored shortcut.
  await dialog.locator('[data-shortcut-recorder="Bloquear"]').click();
  await page.keyboard.press('Control+Shift+Space');
  assert.equal((await storedShortcuts(page)).lock, 'Ctrl+Shift+Space');
  await dialog.getByRole('button', { name: '✕' }).click();
  await page.keyboard.press('Control+Shift+Space');
  await page.getByPlaceholder('Contraseña maestra', { exact: true }).waitFor({ timeout: STEP_TIMEOUT_MS });
}

async function extensionToken(stack) {
  const { page, api } = stack;
  await signIn(page, stack);
  const dialog = await openSettings(page, 'Extensión');
  const field = dialog.getByLabel('Token de la extensión');
  const token = await api.invoke('get_extension_token');
  await waitFor(async () => (await field.inputValue()) === token, 'the token read');
  assert.equal(await field.getAttribute('type'), 'password');
  await dialog.getByTitle('Ver').click();
  assert.equal(await field.getAttribute('type'), 'text');
  await dialog.getByRole('button', { name: 'Copiar token' }).click();
  await dialog.getByText('✓ Token copiado').waitFor();
  assert.equal(await page.evaluate(() => navigator.clipboard.readText()), token);

  await api.script('plugin:dialog|message', { answer: 'Yes' });
  await dialog.getByRole('button', { name: 'Regenerar token' }).click();
  await dialog.getByText('Token regenerado').waitFor();
  const fresh = await api.invoke('get_extension_token');
  assert.notEqual(fresh, token);
  assert.equal(await field.inputValue(), fresh);
  const log = await api.invoke('get_access_log', { limit: 20 });
  assert.ok(log.some((row) => row.event_type === 'ext_token_reset'), 'ext_token_reset logged');
}

async function language(stack) {
  const { page, api } = stack;
  await signIn(page, stack);
  const dialog = await openSettings(page, 'Idioma');
  await dialog.getByRole('button', { name: 'English' }).click();
  await page.getByRole('dialog', { name: 'Settings' }).waitFor();
  await dialog.getByRole('tab', { name: 'Security' }).waitFor();
  assert.equal(await page.evaluate(() => localStorage.getItem('tessarine_lang')), 'en');

  // The core's own error texts stay Spanish.
  await dialog.getByRole('tab', { name: 'Security' }).click();
  await dialog.getByPlaceholder('Current password').fill('not the master password');
  await dialog.getByPlaceholder('New password', { exact: true }).fill('another-password-1');
  await dialog.getByPlaceholder('Confirm new password').fill('another-password-1');
  await dialog.getByRole('button', { name: 'Change password' }).click();
  const error = dialog.getByRole('alert');
  await error.waitFor({ timeout: STEP_TIMEOUT_MS * 2 });
  assert.match(await error.textContent(), /[Cc]ontraseña|incorrect[ao]/);
  assert.doesNotMatch(await error.textContent(), /password/i);

  await dialog.getByRole('tab', { name: 'Language' }).click();
  await dialog.getByRole('button', { name: 'Español' }).click();
  await dialog.getByRole('tab', { name: 'Seguridad' }).waitFor();
}

/** A PNG of 300 × 500 pixels in three bands: red, green over the middle 300 rows, blue. */
const BANDS_PNG = () => {
  const canvas = document.createElement('canvas');
  canvas.width = 300;
  canvas.height = 500;
  const ctx = canvas.getContext('2d');
  for (const [color, y, h] of [
    ['#ff0000', 0, 100],
    ['#00ff00', 100, 300],
    ['#0000ff', 400, 100],
  ]) {
    ctx.fillStyle = color;
    ctx.fillRect(0, y, 300, h);
  }
  return canvas.toDataURL('image/png').split(',')[1];
};

/** Decodes the uploaded JPEG in the page and samples it. */
const SAMPLE_JPEG = async (bytes) => {
  const bitmap = await createImageBitmap(new Blob([new Uint8Array(bytes)], { type: 'image/jpeg' }));
  const canvas = document.createElement('canvas');
  canvas.width = bitmap.width;
  canvas.height = bitmap.height;
  const ctx = canvas.getContext('2d');
  ctx.drawImage(bitmap, 0, 0);
  const at = (x, y) => Array.from(ctx.getImageData(x, y, 1, 1).data.slice(0, 3));
  return { width: bitmap.width, height: bitmap.height, samples: [at(2, 2), at(128, 128), at(253, 253), at(2, 253), at(253, 2)] };
};

async function avatar(stack) {
  const { page, api, backend } = stack;
  await signIn(page, stack);
  const bodies = [];
  page.on('request', (req) => {
    if (req.url().endsWith('/__invoke/cloud_upload_avatar')) bodies.push(req.postDataJSON());
  });
  const dialog = await openSettings(page);
  const png = Buffer.from(await page.evaluate(BANDS_PNG), 'base64');
  await dialog.locator('input[type="file"][accept="image/*"]').setInputFiles({ name: 'bands.png', mimeType: 'image/png', buffer: png });
  const body = await waitFor(async () => bodies[0], 'the avatar upload request');
  assert.equal(body.mimeType, 'image/jpeg');
  assert.equal(body.fileName, 'avatar.jpg');
  const decoded = await page.evaluate(SAMPLE_JPEG, body.imageBytes);
  assert.equal(decoded.width, 256);
  assert.equal(decoded.height, 256);
  for (const [r, g, b] of decoded.samples) {
    assert.ok(r < 40 && g > 215 && b < 40, `a sample of the middle colour, got ${[r, g, b]}`);
  }
  await dialog.locator('img').or(dialog.getByRole('alert')).first().waitFor({ timeout: STEP_TIMEOUT_MS });
  assert.equal(await dialog.getByRole('alert').count(), 0, await dialog.getByRole('alert').first().textContent().catch(() => ''));
  await dialog.getByRole('button', { name: 'Quitar foto' }).waitFor();
}

async function recoveryCodes(stack) {
  const { page, api, backend } = stack;
  await signIn(page, stack);
  const dialog = await openSettings(page, 'Seguridad');
  await dialog.getByPlaceholder('Introduce tu contraseña maestra para generar los códigos').fill(MASTER_PASSWORD);
  await dialog.getByRole('button', { name: 'Generar códigos' }).click();
  const panel = dialog.getByTestId('recovery-codes');
  await panel.waitFor({ timeout: STEP_TIMEOUT_MS * 2 });
  const shown = await panel.locator('li').allTextContents();
  assert.equal(shown.length, 8);
  const codes = shown.map((text, i) => {
    assert.ok(text.startsWith(`${i + 1}. `), text);
    return text.slice(`${i + 1}. `.length);
  });
  await dialog.getByTestId('recovery-badge').filter({ hasText: '8 códigos restantes' }).waitFor();

  await panel.getByRole('button', { name: 'Copiar todos' }).click();
  await panel.getByRole('button', { name: '✓ Copiados' }).waitFor();
  assert.equal(await page.evaluate(() => navigator.clipboard.readText()), codes.join('\n'));

  const [download] = await Promise.all([page.waitForEvent('download'), panel.getByRole('button', { name: 'Descargar' }).click()]);
  const name = download.suggestedFilename();
  assert.equal(name, `tessarine-recovery-codes-${new Date().toISOString().slice(0, 10)}.txt`);
  const lines = readFileSync(await download.path(), 'utf8').split('\n');
  assert.equal(lines[0], 'Tessarine — Códigos de recuperación');
  assert.match(lines[1], /^Generados el /);
  assert.deepEqual(lines.slice(5), [...codes.map((code, i) => ` ${i + 1}. ${code}`), '']);
  await panel.getByText(`✓ Guardado como ${name}`).waitFor();

  assert.deepEqual(await api.invoke('recovery_status'), { active: true, remaining: 8 });
  await panel.getByRole('checkbox').check();
  await panel.getByRole('button', { name: 'Cerrar' }).click();
  await dialog.getByRole('button', { name: 'Regenerar códigos' }).waitFor();
}

function totpNow(secretBase32) {
  const alphabet = 'ABCDEFGHIJKLMNOPQRSTUVWXYZ234567';
  let bits = '';
  for (const ch of secretBase32.replace(/=+$/, '')) bits += alphabet.indexOf(ch).toString(2).padStart(5, '0');
  const key = Buffer.from(bits.match(/.{8}/g).map((b) => Number.parseInt(b, 2)));
  const counter = Buffer.alloc(8);
  counter.writeBigUInt64BE(BigInt(Math.floor(Date.now() / 30000)));
  const mac = createHmac('sha1', key).update(counter).digest();
  const offset = mac[mac.length - 1] & 0xf;
  const value = (mac.readUInt32BE(offset) & 0x7fffffff) % 1_000_000;
  return String(value).padStart(6, '0');
}

async function secondFactor(stack) {
  const { page, api, backend } = stack;
  if (await isPending(api, 'cloud_mfa_list_factors')) throw new Skip('cloud_mfa_list_factors has no body yet');
  await signIn(page, stack);
  const openMfa = async () => {
    await page.getByRole('button', { name: /2FA/ }).first().click();
    const dialog = page.getByRole('dialog', { name: 'Autenticación de dos factores (2FA)' });
    await dialog.getByText('2FA desactivado').waitFor();
    return dialog;
  };
  const unenrols = async () =>
    (await (await fetch(`${backend.url}/__control/requests?path=/auth/v1/factors/`)).json()).filter((r) => r.method === 'DELETE');

  // Escape during the enrolment closes the dialog and removes the pending factor on the stand-in.
  let dialog = await openMfa();
  await dialog.getByRole('button', { name: '+ Añadir autenticador' }).click();
  await dialog.getByTestId('mfa-qr').locator('svg').waitFor();
  await page.keyboard.press('Escape');
  await dialog.waitFor({ state: 'detached' });
  await page.locator('[data-tour="search"]').waitFor();
  await waitFor(async () => (await unenrols()).length === 1, 'the stand-in recording the unenrol');

  dialog = await openMfa();
  await dialog.getByRole('button', { name: '+ Añadir autenticador' }).click();
  await dialog.getByTestId('mfa-qr').locator('svg').waitFor();
  const secret = (await dialog.locator('code').textContent()).trim();
  await dialog.getByPlaceholder('000 000').fill(totpNow(secret));
  await dialog.getByRole('button', { name: 'Activar 2FA' }).click();
  await dialog.getByText('2FA activado correctamente').waitFor({ timeout: STEP_TIMEOUT_MS });
  await dialog.getByText('2FA activado — 1 factor verificado').waitFor();
  const factors = await api.invoke('cloud_mfa_list_factors');
  assert.deepEqual(
    factors.map((f) => f.status),
    ['verified'],
  );
  await page.screenshot({ path: path.join(shotDir, 'settings-mfa.png') });
}

const flows = [
  ['shortcut recorded, stored and registered; a refusal rolls back', shortcuts, { backend: false }],
  ['extension token: mask, copy, reset', extensionToken, { backend: false }],
  ['language switch relabels at once; core errors stay Spanish', language, { backend: false }],
  ['avatar upload of a portrait image', avatar, {}],
  ['recovery codes: generate, copy, file', recoveryCodes, {}],
  ['second factor against the stand-in TOTP', secondFactor, {}],
];

await runFlows(
  'settings',
  // E2E_ONLY=<part of a title> runs just the matching flows.
  flows.filter(([title]) => title.includes(process.env.E2E_ONLY ?? '')).map(([title, flow, options]) => [title, () => withStack((stack) => flow(stack), options)]),
  { limitMs: 360000 },
);
