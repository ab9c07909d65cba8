// Shared by every end-to-end file: the stand-in backend, the test host pointed at it, Debian's
// Chromium, and a signed-in page.
//
//   TESSARINE_BUILD_DIR=<cmake build dir> npm run e2e     (default: <repo>/build)
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { pbkdf2Sync, randomBytes } from 'node:crypto';
import { mkdirSync, mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { createInterface } from 'node:readline';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

export const repo = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');
export const buildDir = path.resolve(process.env.TESSARINE_BUILD_DIR ?? path.join(repo, 'build'));
export const shotDir = path.join(buildDir, 'e2e');
export const STEP_TIMEOUT_MS = 15000;
/** What a command answers until the issue that builds it lands. */
export const PENDING_PREFIX = 'Comando no disponible todavía: ';
export const MASTER_PASSWORD = 'correct horse battery staple 42';
export const ACCOUNT_EMAIL = 'ana@example.com';
export const SECOND_EMAIL = 'beto@example.com';

/** Debian's Chromium and the flags this closed network needs; launchBrowser starts it so. */
export const CHROMIUM = '/usr/bin/chromium';
export const CHROMIUM_ARGS = [
  '--headless',
  '--no-sandbox',
  '--disable-gpu',
  '--disable-quic',
  '--no-first-run',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
];

/** The desktop window's default size: every flow runs at it unless it resizes on purpose. */
export const WINDOW_SIZE = { width: 1100, height: 700 };

export const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

/** Polls `check` until it answers something truthy, and answers that. */
export async function waitFor(check, what, timeout = STEP_TIMEOUT_MS) {
  const until = Date.now() + timeout;
  for (;;) {
    const value = await check();
    if (value) return value;
    if (Date.now() > until) throw new Error(`timed out waiting for ${what}`);
    await sleep(100);
  }
}

/** Thrown by a flow that needs a command still answering the pending text. */
export class Skip extends Error {}

const children = new Set();

function startProcess(binary, args, env, readyPattern, onStderrLine) {
  const stderr = onStderrLine ? 'pipe' : 'inherit';
  const child = spawn(binary, args, { env: { ...process.env, ...env }, stdio: ['ignore', 'pipe', stderr] });
  if (onStderrLine) createInterface({ input: child.stderr }).on('line', onStderrLine);
  children.add(child);
  child.once('exit', () => children.delete(child));
  const ready = new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`${path.basename(binary)} did not become ready`)), STEP_TIMEOUT_MS);
    child.once('error', reject);
    child.once('exit', (code) => reject(new Error(`${path.basename(binary)} exited with ${code}`)));
    createInterface({ input: child.stdout }).on('line', (line) => {
      const m = typeof readyPattern === 'function' ? readyPattern(line) : readyPattern.exec(line);
      if (!m) return;
      clearTimeout(timer);
      resolve(m);
    });
  });
  return { child, ready };
}

/** The stand-in on a free port; with `onLog`, its terminal lines (codes, invitation links) go there. */
export function startBackend({ onLog } = {}) {
  const binary = path.join(buildDir, 'tools', 'backend', 'tessarine-backend');
  const args = ['--port', '0', '--autoconfirm', ...(onLog ? [] : ['--quiet'])];
  const { child, ready } = startProcess(binary, args, {}, /ready on (http:\/\/127\.0\.0\.1:\d+)/, onLog);
  return ready.then((m) => ({ child, url: m[1] }));
}

/** With `extension`, the host also serves the extension bridge; its address is `bridgeUrl`. */
export function startHost(dataHome, backendUrl, { extension = false } = {}) {
  const binary = path.join(buildDir, 'tessarine-headless');
  const env = { XDG_DATA_HOME: dataHome };
  if (backendUrl) {
    Object.assign(env, {
      TESSARINE_SUPABASE_URL: backendUrl,
      TESSARINE_WORKER_URL: `${backendUrl}/worker`,
      TESSARINE_MEDIA_URL: `${backendUrl}/media/upload`,
      TESSARINE_PWNED_URL: `${backendUrl}/pwned`,
    });
  }
  const hostLine = /^TESSARINE_TEST_HOST (http:\/\/127\.0\.0\.1:\d+) ([0-9a-f]+)$/;
  const args = ['--ui', path.join(repo, 'ui', 'dist')];
  if (!extension) {
    const { child, ready } = startProcess(binary, args, env, hostLine);
    return ready.then((m) => ({ child, url: m[1], token: m[2] }));
  }
  // The bridge's line follows the host's: ready once both were read.
  let first = null;
  const bothLines = (line) => {
    first ??= hostLine.exec(line);
    const bridge = /^TESSARINE_EXTENSION (http:\/\/127\.0\.0\.1:\d+)$/.exec(line);
    return first && bridge ? [...first, bridge[1]] : null;
  };
  const { child, ready } = startProcess(binary, [...args, '--extension-port', '0'], env, bothLines);
  return ready.then((m) => ({ child, url: m[1], token: m[2], bridgeUrl: m[3] }));
}

/** The host's own surface, with its token. */
export function hostApi(host) {
  const request = async (method, route, body) => {
    const res = await fetch(`${host.url}${route}`, {
      method,
      headers: { 'x-test-host-token': host.token, 'content-type': 'application/json' },
      body: body === undefined ? undefined : JSON.stringify(body),
    });
    const text = await res.text();
    return { status: res.status, body: text ? JSON.parse(text) : null };
  };
  return {
    request,
    /** A core command as the page would send it; rejects with the error text. */
    async invoke(command, args = {}) {
      const { status, body } = await request('POST', `/__invoke/${encodeURIComponent(command)}`, args);
      if (status !== 200) throw new Error(typeof body === 'string' ? body : `HTTP ${status}`);
      return body;
    },
    async calls() {
      return (await request('GET', '/__shell/calls')).body;
    },
    async script(command, outcome) {
      const { status } = await request('POST', '/__shell/script', { command, ...outcome });
      assert.equal(status, 200, `script ${command}`);
    },
    clearScript: () => request('DELETE', '/__shell/script'),
  };
}

/** True while the command answers the pending text. */
export async function isPending(api, command, args = {}) {
  try {
    await api.invoke(command, args);
    return false;
  } catch (e) {
    return String(e.message).startsWith(PENDING_PREFIX);
  }
}

// Playwright brings a target into view even inside a box that clips it without a scroll bar,
// where a person could never bring it; so every page reports such scrolls, and a flow that needed
// one fails. A field scrolling its own text is how typing works, not a reach.
const clippedScrolls = new WeakMap();

function reportClippedScrolls() {
  const scrolls = (overflow) => overflow === 'auto' || overflow === 'scroll';
  document.addEventListener(
    'scroll',
    (event) => {
      const box = event.target;
      if (!(box instanceof Element) || box.matches('input, textarea')) return;
      const style = getComputedStyle(box);
      if ((box.scrollTop !== 0 && !scrolls(style.overflowY)) || (box.scrollLeft !== 0 && !scrolls(style.overflowX))) {
        window.__clippedScroll(`${box.tagName.toLowerCase()} "${box.textContent.trim().slice(0, 60)}"`);
      }
    },
    true,
  );
}

export async function launchBrowser(profile) {
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: CHROMIUM,
    headless: true,
    args: CHROMIUM_ARGS,
    locale: 'es-ES',
    viewport: WINDOW_SIZE,
    permissions: ['clipboard-read', 'clipboard-write'],
  });
  const found = [];
  clippedScrolls.set(context, found);
  await context.exposeBinding('__clippedScroll', (_source, box) => found.push(box));
  await context.addInitScript(reportClippedScrolls);
  return context;
}

/** Fails when the flow reached something by scrolling a box that shows no scroll bar. */
export function assertWithinReach(context) {
  assert.deepEqual(clippedScrolls.get(context), [], 'scrolled a box that has no scroll bar to reach a control');
}

/**
 * Signs the page in and waits for the main window: through the login screen with an account
 * seeded on the stand-in once cloud_login works; until then the vault is set up on the host and
 * the page's cloud_login is answered with null (a session restore becomes an unlock).
 */
export async function signIn(page, stack, email = ACCOUNT_EMAIL) {
  const { api } = stack;
  const viaAccount = stack.backend !== null && !(await isPending(api, 'cloud_login', { email: '', password: '' }));
  if (viaAccount) {
    await seedAccount(stack.backend, email);
  } else {
    await api.invoke('vault_setup', { password: MASTER_PASSWORD });
    await api.invoke('vault_set_setting', { key: 'tutorial_seen', value: 'true' });
    await page.route('**/__invoke/cloud_login', (route) => route.fulfill({ status: 200, contentType: 'application/json', body: 'null' }));
    await page.route('**/__invoke/vault_restore_session', (route) =>
      route.continue({ url: route.request().url().replace('vault_restore_session', 'vault_unlock') }),
    );
  }
  console.log(viaAccount ? 'e2e: signing in with an account seeded on the stand-in' : 'e2e: signing in to a local vault');
  await page.goto(`${stack.host.url}/?token=${stack.host.token}&window=main`);
  await enterVault(page, email);
  if (viaAccount) {
    const skip = page.getByRole('button', { name: 'Saltar' });
    await skip.waitFor({ timeout: 5000 }).then(() => skip.click(), () => {});
  }
  return viaAccount;
}

/** Confirms, then answers the page's file chooser with one file; checks the input's accept list. */
export async function chooseFile(page, stack, button, file, { confirm = true, accept } = {}) {
  if (confirm) await stack.api.script('plugin:dialog|message', { answer: 'Yes' });
  const [chooser] = await Promise.all([page.waitForEvent('filechooser', { timeout: STEP_TIMEOUT_MS }), button.click()]);
  if (accept) assert.equal(await chooser.element().getAttribute('accept'), accept);
  await chooser.setFiles({ name: file.name, mimeType: file.mimeType ?? 'text/plain', buffer: file.buffer ?? Buffer.from(file.text) });
}

/**
 * An import keeps the dialog open on its report, which starts with `report`; `whileOpen` looks at
 * the page before the user closes it.
 */
export async function closeOnReport(box, report, whileOpen = async () => {}) {
  const status = box.getByRole('status');
  await status.waitFor({ timeout: STEP_TIMEOUT_MS * 2 });
  const text = await status.textContent();
  assert.ok(text.startsWith(report), text);
  await whileOpen(text);
  await box.getByRole('button', { name: 'Cerrar' }).click();
  await box.waitFor({ state: 'detached' });
}

/** Adds an entry of the given type through the editor, filled by `fill`, and waits for it to close. */
export async function addEntry(page, type, fill) {
  await page.locator('[data-tour="new-entry"]').click();
  const dialog = page.getByRole('dialog');
  await dialog.getByRole('button', { name: new RegExp(type) }).click();
  await fill(dialog);
  await dialog.getByRole('button', { name: 'Añadir entrada' }).click();
  await dialog.waitFor({ state: 'detached' });
}

/** From the login or the unlock screen, whichever shows, into the main window. */
export async function enterVault(page, email = ACCOUNT_EMAIL) {
  const emailField = page.getByPlaceholder('Email', { exact: true });
  const unlock = page.getByPlaceholder('Contraseña maestra', { exact: true });
  await emailField.or(unlock).first().waitFor({ timeout: STEP_TIMEOUT_MS });
  if (await unlock.isVisible()) {
    await unlock.fill(MASTER_PASSWORD);
    await page.getByRole('button', { name: 'Desbloquear' }).click();
  } else {
    await emailField.fill(email);
    await page.getByPlaceholder('Contraseña', { exact: true }).fill(MASTER_PASSWORD);
    await page.getByRole('button', { name: 'Iniciar sesión' }).click();
  }
  await page.locator('[data-tour="search"]').waitFor({ timeout: STEP_TIMEOUT_MS * 2 });
}

// The backend only ever sees the password derived for the login, as the core sends it.
export const loginPassword = (email) =>
  pbkdf2Sync(MASTER_PASSWORD, `${email.toLowerCase()}tessarine-auth-v1!`, 100000, 32, 'sha256').toString('base64');

// The profile row is the one a registration writes; profile and recovery-code writes patch it.
async function seedAccount(backend, email) {
  const encSalt = randomBytes(16).toString('base64');
  const res = await fetch(`${backend.url}/__control/accounts`, {
    method: 'POST',
    headers: { 'content-type': 'application/json' },
    body: JSON.stringify({
      email,
      password: loginPassword(email),
      confirmed: true,
      user_metadata: { enc_salt: encSalt },
      profile: { enc_salt: encSalt, display_name: '' },
    }),
  });
  assert.ok(res.ok, `seeding the account: HTTP ${res.status} ${await res.text()}`);
}

/** Starts everything a flow needs and tears it down afterwards, whatever happens. */
export async function withStack(fn, { backend: wantBackend = true, extension = false } = {}) {
  mkdirSync(shotDir, { recursive: true });
  const dataHome = mkdtempSync(path.join(tmpdir(), 'tessarine-e2e-data-'));
  const profile = mkdtempSync(path.join(tmpdir(), 'tessarine-e2e-profile-'));
  let backend = null;
  let host = null;
  let context = null;
  try {
    backend = wantBackend ? await startBackend() : null;
    host = await startHost(dataHome, backend?.url, { extension });
    context = await launchBrowser(profile);
    const page = context.pages()[0] ?? (await context.newPage());
    const pageErrors = [];
    page.on('pageerror', (e) => pageErrors.push(String(e)));
    const stack = { backend, host, context, page, pageErrors, api: hostApi(host) };
    const result = await fn(stack);
    assertWithinReach(context);
    return result;
  } finally {
    await context?.close().catch(() => {});
    host?.child.kill('SIGTERM');
    backend?.child.kill('SIGTERM');
    rmSync(profile, { recursive: true, force: true });
    rmSync(dataHome, { recursive: true, force: true });
  }
}

/** Runs one E2E file's flows in order; a Skip is reported, anything else fails the file. */
export async function runFlows(name, flows, { limitMs = 240000 } = {}) {
  const watchdog = setTimeout(() => {
    console.error(`e2e ${name}: timed out`);
    for (const child of children) child.kill('SIGKILL');
    process.exit(1);
  }, limitMs);
  let failed = false;
  for (const [title, flow] of flows) {
    try {
      await flow();
      console.log(`e2e ${name}: ${title}: ok`);
    } catch (e) {
      if (e instanceof Skip) {
        console.log(`e2e ${name}: ${title}: skipped (${e.message})`);
      } else {
        failed = true;
        console.error(`e2e ${name}: ${title}: FAILED`, e);
      }
    }
  }
  clearTimeout(watchdog);
  if (failed) process.exit(1);
}

/** One stand-in and, per account, a test host with its own data directory and a page. */
export async function withTwoAccounts(fn, { onBackendLog } = {}) {
  const dirs = [];
  const temp = (prefix) => {
    const dir = mkdtempSync(path.join(tmpdir(), prefix));
    dirs.push(dir);
    return dir;
  };
  const started = [];
  const contexts = [];
  let backend = null;
  try {
    backend = await startBackend({ onLog: onBackendLog });
    started.push(backend.child);
    const side = async (email) => {
      const host = await startHost(temp('tessarine-e2e-data-'), backend.url);
      started.push(host.child);
      const context = await launchBrowser(temp('tessarine-e2e-profile-'));
      contexts.push(context);
      const page = context.pages()[0] ?? (await context.newPage());
      const pageErrors = [];
      page.on('pageerror', (e) => pageErrors.push(String(e)));
      const stack = { backend, host, context, page, pageErrors, api: hostApi(host) };
      return { ...stack, email, signIn: () => signIn(page, stack, email) };
    };
    const result = await fn({ backend, a: await side(ACCOUNT_EMAIL), b: await side(SECOND_EMAIL) });
    for (const context of contexts) assertWithinReach(context);
    return result;
  } finally {
    for (const context of contexts) await context.close().catch(() => {});
    for (const child of started) child.kill('SIGTERM');
    for (const dir of dirs) rmSync(dir, { recursive: true, force: true });
  }
}

/** Creates a category through the settings dialog's shared-category section, then opens it. */
export async function createCategory(side, name) {
  const { page } = side;
  await page.locator('[data-tour="settings"]').click();
  const settings = page.getByRole('dialog', { name: 'Ajustes' });
  await settings.getByRole('tab', { name: 'Categorías compartidas' }).click();
  const section = settings.locator('[data-section="shared-categories"]');
  await section.getByPlaceholder('Nombre de la nueva categoría').fill(name);
  await section.getByRole('button', { name: 'Crear' }).click();
  await section.getByText('✓ Categoría creada').waitFor();
  await section.getByRole('button', { name: 'Gestionar' }).click();
  await page.getByRole('dialog', { name }).waitFor();
}
