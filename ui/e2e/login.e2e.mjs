// End to end in headless Chromium: the test host serves the built page, which must reach the
// login screen in Spanish, hide its splash, hear core events and switch to English.
// Screenshots go to <build dir>/e2e/.
import assert from 'node:assert/strict';
import path from 'node:path';
import { runFlows, shotDir, STEP_TIMEOUT_MS, withStack } from './harness.mjs';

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

async function loginScreen({ host, page, pageErrors }) {
  await checkIndexServed(host);
  await page.goto(`${host.url}/?token=${host.token}&window=main`);
  await page.getByRole('button', { name: 'Iniciar sesión' }).waitFor({ timeout: STEP_TIMEOUT_MS });
  await page.waitForFunction(() => document.getElementById('splash') === null, null, {
    timeout: STEP_TIMEOUT_MS,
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
  await page.waitForFunction(() => document.getElementById('splash') === null, null, { timeout: STEP_TIMEOUT_MS });
  await page.screenshot({ path: path.join(shotDir, 'login-en.png') });
  assert.deepEqual(pageErrors, []);
}

await runFlows('login', [['login screen in Spanish and English', () => withStack(loginScreen, { backend: false })]], {
  limitMs: 120000,
});
