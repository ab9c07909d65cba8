// The main window and quick access against the real core: entries of every type, editing with
// history, the debounced search, favourites, trash and restore, the self-clearing clipboard,
// favicon requests and the quick-access window.
import assert from 'node:assert/strict';
import path from 'node:path';
import { Skip, addEntry, enterVault, runFlows, shotDir, signIn, sleep, waitFor, withStack } from './harness.mjs';

const CLEAR_SLACK_MS = 2500;


/** Records the page's get_entries requests with their times. */
function entryRequests(page) {
  const log = [];
  page.on('request', (req) => {
    if (req.url().endsWith('/__invoke/get_entries')) log.push({ at: Date.now(), body: req.postDataJSON() });
  });
  return log;
}

const rowTitles = (page) => page.locator('[data-entry-list="split"] [data-entry-item] span.truncate:first-child').allTextContents();

async function mainWindow(stack) {
  const { page, api } = stack;
  await signIn(page, stack);

  await addEntry(page, 'Contraseña', async (d) => {
    await d.getByPlaceholder('p. ej. Gmail').fill('Mail');
    await d.getByPlaceholder('usuario@ejemplo.com').fill('ana');
    await d.getByPlaceholder('https://ejemplo.com').fill('https://ana:pw@mail.example.com/inbox?session=1#top');
    await d.locator('input[autocomplete="new-password"]').fill('first-Secret-1');
    await d.getByPlaceholder('JBSWY3DPEHPK3PXP…').fill('abcd efgh');
  });
  await addEntry(page, 'Nota', async (d) => {
    await d.getByPlaceholder('p. ej. Códigos del wifi').fill('Wifi');
    await d.getByPlaceholder('Escribe aquí tu nota secreta…').fill('# Casa\n- clave **1234**');
  });
  await addEntry(page, 'Tarjeta', async (d) => {
    await d.getByPlaceholder('p. ej. Visa personal').fill('Visa');
    await d.getByPlaceholder('1234 5678 9012 3456').fill('4111 1111 1111 1111');
    await d.getByPlaceholder('MM/AA').fill('12');
    await d.getByPlaceholder('123', { exact: true }).fill('123');
  });
  await addEntry(page, 'Identidad', async (d) => {
    await d.getByPlaceholder('p. ej. DNI').fill('DNI');
    await d.getByPlaceholder('12345678Z').fill('12345678Z');
  });
  assert.deepEqual(await rowTitles(page), ['DNI', 'Mail', 'Visa', 'Wifi']);
  const stored = await api.invoke('get_entries', { category: null, search: '' });
  const mail = stored.find((e) => e.title === 'Mail');
  assert.equal(mail.has_totp, true);
  assert.equal(await api.invoke('get_password', { id: stored.find((e) => e.title === 'Visa').id }), '{"number":"4111111111111111","expiry":"12/","cvv":"123"}');

  // Editing the password leaves a history row.
  await page.locator('[data-entry-item]', { hasText: 'Mail' }).click();
  await page.getByRole('button', { name: '✎ Editar' }).click();
  const editor = page.getByRole('dialog');
  const passwordField = editor.locator('input[autocomplete="new-password"]');
  await waitFor(async () => (await passwordField.inputValue()) === 'first-Secret-1', 'the stored password in the editor');
  await passwordField.fill('second-Secret-2');
  await editor.getByRole('button', { name: 'Guardar cambios' }).click();
  await editor.waitFor({ state: 'detached' });
  await page.getByRole('button', { name: /Historial de contraseñas \(1\)/ }).waitFor();
  await page.screenshot({ path: path.join(shotDir, 'main-split.png') });

  // One query 180 ms after the last key; none while favourites are selected.
  const requests = entryRequests(page);
  const search = page.locator('[data-tour="search"]');
  await search.click();
  await page.evaluate(() => {
    performance.clearResourceTimings();
    window.__lastKey = 0;
    window.addEventListener('keydown', () => (window.__lastKey = performance.now()), true);
  });
  await page.keyboard.type('mai', { delay: 40 });
  await waitFor(() => requests.length > 0, 'the search query');
  await sleep(400);
  assert.equal(requests.length, 1, 'one query for three keys');
  const quiet = await page.evaluate(
    () => performance.getEntriesByType('resource').find((e) => e.name.endsWith('/__invoke/get_entries')).startTime - window.__lastKey,
  );
  assert.ok(quiet >= 175, `the query waited for quiet: ${quiet} ms`);
  assert.deepEqual(requests[0].body, { category: null, search: 'mai' });
  assert.deepEqual(await rowTitles(page), ['Mail']);
  await search.fill('');
  await sleep(400);
  await page.getByRole('button', { name: /Favoritos/ }).click();
  await sleep(300);
  requests.length = 0;
  await search.click();
  await page.keyboard.type('vi', { delay: 40 });
  await sleep(500);
  assert.equal(requests.length, 0, 'no query while favourites are selected');
  await search.fill('');
  await page.getByRole('button', { name: 'Todas las entradas' }).click();
  await waitFor(async () => (await rowTitles(page)).length === 4, 'all four entries');

  // A favourite jumps to the top without asking the list again.
  requests.length = 0;
  await page.locator('[data-entry-item]', { hasText: 'Wifi' }).click();
  await page.getByTitle('Añadir a favoritos').click();
  await waitFor(async () => (await rowTitles(page))[0] === 'Wifi', 'the favourite on top');
  assert.equal(requests.length, 0);

  // Delete with a scripted "Yes", restore on the host, back after "all entries".
  await stack.api.script('plugin:dialog|message', { answer: 'Yes' });
  await page.locator('[data-entry-item]', { hasText: 'DNI' }).click();
  await page.getByTestId('entry-detail').getByTitle('Eliminar').click();
  await waitFor(async () => !(await rowTitles(page)).includes('DNI'), 'DNI gone');
  const trash = await api.invoke('get_trash');
  await api.invoke('restore_entry', { id: trash[0].id });
  await page.getByRole('button', { name: 'Todas las entradas' }).click();
  await waitFor(async () => (await rowTitles(page)).includes('DNI'), 'DNI back');

  await clipboardFlow(stack);
  await faviconsAskHostsOnly(stack);
}

async function copyFromDetail(page) {
  await page.locator('[data-entry-item]', { hasText: 'Mail' }).click();
  await page.getByTestId('detail-password').getByRole('button', { name: 'Copiar' }).click();
  return Date.now();
}

const clears = async (api) => (await api.calls()).filter((c) => c.command === 'clear_clipboard');

async function clipboardFlow({ page, api }) {
  const before = (await clears(api)).length;
  const first = await copyFromDetail(page);
  assert.equal(await page.evaluate(() => navigator.clipboard.readText()), 'second-Secret-2');
  await sleep(10_000);
  const second = await copyFromDetail(page);
  await sleep(30_000 - (Date.now() - first) + CLEAR_SLACK_MS);
  assert.equal((await clears(api)).length, before, 'the re-copy moved the clear');
  const done = await waitFor(async () => (await clears(api)).length > before && Date.now(), 'the clear', 15_000);
  assert.ok(Math.abs(done - second - 30_000) < CLEAR_SLACK_MS * 2, `cleared ${done - second} ms after the second copy`);
  assert.equal((await clears(api)).length, before + 1);

  await page.evaluate(() => localStorage.setItem('clipboard_clear_sec', '0'));
  await page.reload();
  await enterVault(page);
  const count = (await clears(api)).length;
  await copyFromDetail(page);
  await sleep(31_000);
  assert.equal((await clears(api)).length, count, 'delay 0 never clears');
}

async function faviconsAskHostsOnly({ api }) {
  const asked = (await api.calls()).filter((c) => c.command === 'favicon');
  assert.ok(asked.length > 0, 'the list asked for favicons');
  for (const { args } of asked) {
    assert.deepEqual(Object.keys(args).sort(), ['domain', 'sz']);
    assert.equal(args.domain, 'mail.example.com');
  }
}

async function quickAccess(stack) {
  const { page, api, context, host } = stack;
  await signIn(page, stack);
  const rows = ['title,username,password,url,notes,category,type,tags'];
  for (let i = 0; i < 40; i += 1) rows.push(`Entry ${String(i).padStart(2, '0')},user${i},pw${i},https://site${i}.example/login,,General,,`);
  assert.equal(await api.invoke('import_entries_csv', { content: rows.join('\n') }), 40);
  await api.invoke('add_entry', {
    entry: { title: 'Entry 00 card', username: 'Ana', password: '{"number":"4111111111111111","expiry":"","cvv":"9"}', url: '', notes: '', category: 'General', entry_type: 'card' },
  });

  const quick = await context.newPage();
  const marked = [];
  quick.on('request', (req) => req.url().includes('/__invoke/mark_entry_used') && marked.push(req.url()));
  await quick.goto(`${host.url}/?token=${host.token}&window=quickaccess`);
  // The device's setting, as the main window's settings dialog stores it.
  await quick.evaluate(() => localStorage.setItem('clipboard_clear_sec', '10'));
  await quick.locator('[data-quick-row]').first().waitFor();
  assert.equal(await quick.locator('[data-quick-row]').count(), 12);
  await quick.keyboard.type('Entry 00');
  await waitFor(async () => (await quick.locator('[data-quick-row]').count()) === 2, 'the narrowed list');
  const callsBefore = (await api.calls()).length;
  await quick.keyboard.press('ArrowDown');
  await quick.keyboard.press('Enter');
  await waitFor(async () => (await quick.evaluate(() => navigator.clipboard.readText())) === '4111111111111111', 'the card number copied');
  const copiedAt = Date.now();
  const hide = await waitFor(
    async () => (await api.calls()).slice(callsBefore).find((c) => c.command === 'plugin:window|hide' && c.window === 'quickaccess'),
    'the hide',
  );
  const waited = Date.now() - copiedAt;
  assert.ok(waited >= 500 && waited < 2000, `hid ${waited} ms after the copy`);
  assert.ok(hide);
  await waitFor(
    async () => (await api.calls()).slice(callsBefore).some((c) => c.command === 'clear_clipboard'),
    'the quick copy cleared after the setting',
    25_000,
  );
  assert.deepEqual(marked, [], 'quick copies mark nothing used');

  await page.bringToFront();
  await page.getByRole('button', { name: /Bloquear/ }).click();
  await page.getByPlaceholder('Contraseña maestra').or(page.getByRole('button', { name: /Desbloquear/ })).first().waitFor();
  await quick.evaluate(() => window.dispatchEvent(new Event('focus')));
  await quick.getByTestId('quick-locked').waitFor();
  await quick.screenshot({ path: path.join(shotDir, 'quick-locked.png') });
}

// Three entries moved to a team category, the stand-in refusing the second insert: that one stays
// local, the other two arrive encrypted in the category, and the list is asked once afterwards.
async function teamMove(stack) {
  const { page, api, backend } = stack;
  if (!(await signIn(page, stack))) throw new Skip('team categories need a signed-in account');
  const team = await api.invoke('team_create_category', { name: 'Oficina' });
  for (const title of ['Uno', 'Dos', 'Tres']) {
    await api.invoke('add_entry', {
      entry: { title, username: `${title.toLowerCase()}@example.com`, password: `pw-${title}`, url: '', notes: '', category: 'General', entry_type: 'password' },
    });
  }
  // The window reads team categories on focus and the list on a category choice.
  await page.evaluate(() => window.dispatchEvent(new Event('focus')));
  await page.getByRole('button', { name: 'Todas las entradas' }).click();
  await waitFor(async () => (await rowTitles(page)).length === 3, 'the three entries');

  let moves = 0;
  await page.route('**/__invoke/team_move_local_entry', async (route) => {
    moves += 1;
    if (moves === 2) {
      const res = await fetch(`${backend.url}/__control/script`, {
        method: 'POST',
        headers: { 'content-type': 'application/json' },
        body: JSON.stringify({ method: 'POST', path: '/rest/v1/team_entries', status: 403, body: { code: '42501', message: 'new row violates row-level security policy for table "team_entries"' } }),
      });
      assert.equal(res.status, 204);
    }
    await route.continue();
  });
  const requests = entryRequests(page);

  await page.getByRole('button', { name: /Seleccionar/ }).click();
  for (const title of ['Uno', 'Dos', 'Tres']) await page.locator('[data-entry-item]', { hasText: title }).click();
  await page.getByRole('button', { name: 'Mover', exact: true }).click();
  const picker = page.locator('select', { has: page.locator(`option[value="team:${team.id}"]`) });
  await picker.selectOption(`team:${team.id}`);
  await page.getByRole('button', { name: 'OK', exact: true }).click();
  await waitFor(async () => JSON.stringify(await rowTitles(page)) === '["Dos"]', 'only the refused entry left');

  assert.equal(moves, 3, 'each selected entry is tried once');
  await sleep(300);
  assert.equal(requests.length, 1, 'one refresh after the move');
  const moved = await api.invoke('team_list_entries', { categoryId: team.id, encKey: team.enc_key });
  assert.deepEqual(moved.map((e) => e.title).sort(), ['Tres', 'Uno']);
  assert.equal(moved.find((e) => e.title === 'Uno').password, 'pw-Uno');
  const trash = await api.invoke('get_trash');
  assert.deepEqual(trash.map((e) => e.title).sort(), ['Tres', 'Uno']);
  assert.deepEqual(stack.pageErrors, []);
}

await runFlows(
  'main-window',
  [
    ['entries, search, favourites, trash, clipboard and favicons', () => withStack(mainWindow)],
    ['quick access', () => withStack(quickAccess)],
    ['move to a team category', () => withStack(teamMove)],
  ],
  { limitMs: 400000 },
);
