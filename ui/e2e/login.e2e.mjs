// End to end in headless Chromium: the test host serves the built page, which must reach the
// login screen in Spanish, hide its splash within 3 s, hear core events and switch to English.
//
//   TESSARINE_BUILD_DIR=<cmake build dir> npm run e2e     (default: <repo>/build)
// Screenshots go to <build dir>/e2e/.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { mkdirSync, mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { createInterface } from 'node:readline';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

const repo = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');
const buildDir = path.resolve(process.env.TESSARINE_BUILD_DIR ?? path.join(repo, 'build'));
const hostBinary = path.join(buildDir, 'tessarine-headless');
const shotDir = path.join(buildDir, 'e2e');
const CHROMIUM = '/usr/bin/chromium';
const CHROMIUM_ARGS = [
  '--headless',
  '--no-sandbox',
  '--disable-gpu',
  '--disable-quic',
  '--no-first-run',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
];
const SPLASH_LIMIT_MS = 3000;
const STEP_TIMEOUT_MS = 15000;
const WHOLE_RUN_MS = 120000;

let hostProcess = null;

function startHost(dataHome) {
  const child = (hostProcess = spawn(hostBinary, ['--ui', path.join(repo, 'ui', 'dist')], {
    env: { ...process.env, XDG_DATA_HOME: dataHome },
    stdio: ['ignore', 'pipe', 'inherit'],
  }));
  const ready = new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error('test host did not become ready')), STEP_TIMEOUT_MS);
    child.once('error', reject);
    child.once('exit', (code) => reject(new Error(`test host exited with ${code}`)));
    createInterface({ input: child.stdout }).on('line', (line) => {
      const m = /^TESSARINE_TEST_HOST (http:\/\/127\.0\.0\.1:\d+) ([0-9a-f]+)$/.exec(line);
      if (!m) return;
      clearTimeout(timer);
      resolve({ url: m[1], token: m[2] });
    });
  });
  return { child, ready };
}

async function shellCall(host, method, route) {
  const res = await fetch(`${host.url}${route}`, {
    method,
    headers: { 'x-test-host-token': host.token },
    body: method === 'POST' ? '' : undefined,
  });
  assert.equal(res.status, 200, `${method} ${route}`);
  return res.json();
}

async function checkIndexServed(host) {
  const res = await fetch(`${host.url}/`);
  assert.equal(res.status, 200);
  assert.match(res.headers.get('content-type') ?? '', /^text\/html/);
  assert.match(await res.text(), /<div id="splash">/);
  assert.equal((await fetch(`${host.url}/../CMakeLists.txt`)).status, 404);
}

// A real EventSource in the page must receive what the core emits (a tray "lock").
async function checkEventReachesPage(page, host) {
  await page.evaluate((token) => {
    window.__e2eEvents = [];
    return new Promise((resolve, reject) => {
      const source = new EventSource(`/__events?token=${encodeURIComponent(token)}`);
      source.onmessage = (msg) => window.__e2eEvents.push(JSON.parse(msg.data));
      source.onopen = () => resolve();
      source.onerror = () => reject(new Error('event stream failed'));
    });
  }, host.token);
  await shellCall(host, 'POST', '/__shell/tray/lock');
  await page.waitForFunction(() => window.__e2eEvents.some((e) => e.event === 'tray-lock'), null, {
    timeout: STEP_TIMEOUT_MS,
  });
}

async function main() {
  mkdirSync(shotDir, { recursive: true });
  const dataHome = mkdtempSync(path.join(tmpdir(), 'tessarine-e2e-data-'));
  const profile = mkdtempSync(path.join(tmpdir(), 'tessarine-e2e-profile-'));
  const { child, ready } = startHost(dataHome);
  let context;
  try {
    const host = await ready;
    await checkIndexServed(host);

    context = await chromium.launchPersistentContext(profile, {
      executablePath: CHROMIUM,
      headless: true,
      args: CHROMIUM_ARGS,
      locale: 'es-ES',
      viewport: { width: 1100, height: 700 },
    });
    const page = context.pages()[0] ?? (await context.newPage());
    const pageErrors = [];
    page.on('pageerror', (e) => pageErrors.push(String(e)));

    const started = Date.now();
    await page.goto(`${host.url}/?token=${host.token}&window=main`);
    await page.getByRole('button', { name: 'Iniciar sesión' }).waitFor({ timeout: STEP_TIMEOUT_MS });
    await page.waitForFunction(() => document.getElementById('splash') === null, null, {
      timeout: Math.max(1, SPLASH_LIMIT_MS - (Date.now() - started)),
    });
    await page.getByPlaceholder('Contraseña', { exact: true }).waitFor();
    await page.screenshot({ path: path.join(shotDir, 'login-es.png') });

    const calls = await shellCall(host, 'GET', '/__shell/calls');
    assert.ok(
      calls.some((c) => c.command === 'plugin:app|version' && c.window === 'main'),
      `the page asked the shell for its version: ${JSON.stringify(calls)}`,
    );
    await checkEventReachesPage(page, host);

    // The language choice of the settings lives in this key; the next load honours it.
    await page.evaluate(() => localStorage.setItem('tessarine_lang', 'en'));
    await page.reload();
    await page.getByRole('button', { name: 'Sign in' }).waitFor({ timeout: STEP_TIMEOUT_MS });
    await page.getByPlaceholder('Password', { exact: true }).waitFor();
    await page.waitForFunction(() => document.getElementById('splash') === null, null, { timeout: SPLASH_LIMIT_MS });
    await page.screenshot({ path: path.join(shotDir, 'login-en.png') });

    assert.deepEqual(pageErrors, []);
    console.log(`e2e: login screen in Spanish and English; screenshots in ${shotDir}`);
  } finally {
    await context?.close().catch(() => {});
    child.kill('SIGTERM');
    rmSync(profile, { recursive: true, force: true });
    rmSync(dataHome, { recursive: true, force: true });
  }
}

const watchdog = setTimeout(() => {
  console.error('e2e: timed out');
  hostProcess?.kill('SIGKILL');
  process.exit(1);
}, WHOLE_RUN_MS);
main().then(
  () => clearTimeout(watchdog),
  (e) => {
    console.error('e2e failed:', e);
    process.exit(1);
  },
);
