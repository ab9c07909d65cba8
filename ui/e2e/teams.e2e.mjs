// Team categories between two accounts, each with its own test host and page on one stand-in
// backend, and share links from the main window: creation, copy, the list with used-up and
// expired links, and deletion, refused or not.
import assert from 'node:assert/strict';
import path from 'node:path';
import { Skip, createCategory, isPending, loginPassword, runFlows, shotDir, signIn, waitFor, withStack, withTwoAccounts } from './harness.mjs';

// The stand-in and the hosts read the same anonymous key; the direct calls below send it too.
process.env.TESSARINE_SUPABASE_ANON_KEY ??= 'e2e-anon-key';
const ANON_KEY = process.env.TESSARINE_SUPABASE_ANON_KEY;
const ANA = 'ana@example.com';
const BETO = 'beto@example.com';
const TEAM = 'Oficina E2E';
const RENAMED = 'Sede E2E';

async function backendCall(backend, method, route, body, token) {
  const headers = { 'content-type': 'application/json', apikey: ANON_KEY };
  if (token) headers.authorization = `Bearer ${token}`;
  const res = await fetch(`${backend.url}${route}`, { method, headers, body: body === undefined ? undefined : JSON.stringify(body) });
  const text = await res.text();
  assert.ok(res.ok, `${method} ${route}: ${res.status} ${text}`);
  return text ? JSON.parse(text) : null;
}

const sidebarTeam = (page, name) => page.locator('aside button').filter({ hasText: '👥' }).filter({ hasText: name });
const teamDialog = (page, name) => page.getByRole('dialog', { name });
// The page reads the team list again whenever its window gains focus.
const refocus = (page) => page.evaluate(() => window.dispatchEvent(new Event('focus')));
const answerYes = (side) => side.api.script('plugin:dialog|message', { answer: 'Yes' });
const lastAlert = async (side) =>
  (await side.api.calls())
    .filter((c) => c.command === 'plugin:dialog|message')
    .map((c) => c.args?.message)
    .at(-1);

async function addTeamEntry(dialog, title, { username = '', generate = false, password = '' } = {}) {
  await dialog.getByRole('button', { name: '+ Añadir entrada' }).click();
  const form = dialog.locator('form');
  const [titleField, userField] = await form.getByRole('textbox').all();
  await titleField.fill(title);
  if (username) await userField.fill(username);
  const passwordField = form.locator('input[autocomplete="new-password"]');
  if (generate) {
    await form.getByRole('button', { name: '⚙ Generar' }).click();
    await form.getByRole('button', { name: 'Generar y usar' }).click();
    await waitFor(async () => (await passwordField.inputValue()).length === 20, 'a generated password');
    assert.equal(await passwordField.getAttribute('type'), 'text');
  } else if (password) {
    await passwordField.fill(password);
  }
  await form.getByRole('button', { name: 'Guardar' }).click();
  await dialog.locator('[data-team-entry]', { hasText: title }).waitFor();
}

async function teams() {
  await withTwoAccounts(async ({ backend, a, b }) => {
    if (await isPending(a.api, 'team_create_category', { name: '' })) throw new Skip('team_create_category has no body yet');
    await a.signIn();
    await b.signIn();

    await createCategory(a, TEAM);
    let dialogA = teamDialog(a.page, TEAM);
    await dialogA.getByText('Propietario').waitFor();
    await addTeamEntry(dialogA, 'Router', { generate: true });
    await addTeamEntry(dialogA, 'CRM', { username: 'ventas', password: 'crm-pass' });
    assert.match(await dialogA.locator('[data-team-entry]').first().textContent(), /Creada por ti/);

    // The invitation mail fails at the worker: the reason shows, and so does the link.
    await fetch(`${backend.url}/__control/script`, {
      method: 'POST',
      headers: { 'content-type': 'application/json' },
      body: JSON.stringify({ method: 'POST', path: '/worker/send-team-invite', status: 502, body: { error: 'buzón caído' } }),
    });
    await dialogA.getByRole('tab', { name: 'Miembros' }).click();
    await dialogA.getByPlaceholder('email@ejemplo.com').fill(BETO);
    await dialogA.getByRole('button', { name: 'Invitar' }).click();
    const failure = dialogA.getByRole('alert');
    await failure.waitFor();
    assert.match(await failure.textContent(), /^Invitación creada, pero el email no se pudo enviar \(.+\)/);
    const link = await dialogA.locator('[data-invite-link]').textContent();
    const token = new URL(link).searchParams.get('token');
    assert.ok(token && new URL(link).pathname === '/invite', link);
    // The link names the service in use, not the built-in address.
    assert.equal(new URL(link).origin, backend.url, link);
    await dialogA.locator('[data-invitation-row]', { hasText: BETO }).waitFor();

    // Beto accepts on the invitation page's procedure; Ana's refresh lists him after her.
    const session = await backendCall(backend, 'POST', '/auth/v1/token?grant_type=password', { email: BETO, password: loginPassword(BETO) });
    await backendCall(backend, 'POST', '/rest/v1/rpc/accept_team_invitation', { p_token: token }, session.access_token);
    await dialogA.getByTitle('Actualizar miembros').click();
    await waitFor(async () => (await dialogA.locator('[data-member-row]').count()) === 2, 'two members');
    const rows = await dialogA.locator('[data-member-row]').allTextContents();
    assert.match(rows[0], new RegExp(ANA));
    assert.match(rows[1], new RegExp(BETO));

    // Ana makes Beto an admin; the activity tab tells so.
    await dialogA.getByLabel(BETO).selectOption('admin');
    await waitFor(async () => (await dialogA.getByLabel(BETO).isEnabled()) && (await dialogA.getByLabel(BETO).inputValue()) === 'admin', 'the role change');
    await dialogA.getByRole('tab', { name: 'Actividad' }).click();
    await dialogA.locator('[data-audit-row]', { hasText: 'a admin' }).waitFor();
    assert.equal(await dialogA.locator('[data-audit-row]', { hasText: 'a admin' }).locator('span').first().textContent(), '🔄');

    // Beto sees the category, may leave but not invite, and writes an entry.
    await refocus(b.page);
    await sidebarTeam(b.page, TEAM).click();
    const dialogB = teamDialog(b.page, TEAM);
    await dialogB.getByRole('button', { name: 'Salir de la categoría' }).waitFor();
    assert.equal(await dialogB.getByTitle('Renombrar categoría').count(), 0);
    await addTeamEntry(dialogB, 'Wifi B', { password: 'wifi-pass' });
    await dialogB.getByRole('tab', { name: 'Miembros' }).click();
    await dialogB.locator('[data-member-row]').nth(1).waitFor();
    assert.equal(await dialogB.getByText('Invitar miembro').count(), 0);

    // Back to member: Beto's next read of the members makes the list read-only.
    await dialogA.getByRole('tab', { name: 'Miembros' }).click();
    await dialogA.getByLabel(BETO).selectOption('member');
    await waitFor(async () => (await dialogA.getByLabel(BETO).isEnabled()) && (await dialogA.getByLabel(BETO).inputValue()) === 'member', 'the role change back');
    await refocus(b.page);
    await waitFor(async () => (await dialogB.getByText('Miembro', { exact: true }).count()) > 0, 'Beto seeing his new role');
    await dialogB.getByRole('tab', { name: 'Entradas' }).click();
    await dialogB.getByText('Solo lectura').waitFor();
    assert.equal(await dialogB.getByRole('button', { name: '+ Añadir entrada' }).count(), 0);
    assert.equal(await dialogB.getByRole('button', { name: 'Editar entrada' }).count(), 0);
    await dialogB.getByRole('button', { name: 'Cerrar' }).last().click();

    // Lists the backend would not give say why, instead of passing for empty ones.
    await dialogA.getByRole('button', { name: 'Cerrar' }).last().click();
    const failOnce = (route) =>
      fetch(`${backend.url}/__control/script`, {
        method: 'POST',
        headers: { 'content-type': 'application/json' },
        body: JSON.stringify({ method: 'GET', path: route, status: 500, body: { message: 'caída' } }),
      });
    await failOnce('/rest/v1/team_categories');
    await refocus(a.page);
    const unreadTeams = a.page.locator('aside').getByRole('alert');
    await unreadTeams.waitFor();
    assert.equal(await unreadTeams.textContent(), 'Error en lectura de datos del equipo: caída');
    await sidebarTeam(a.page, TEAM).waitFor();
    await a.page.screenshot({ path: path.join(shotDir, 'teams-unread-categories.png') });
    await refocus(a.page);
    await unreadTeams.waitFor({ state: 'detached' });
    await failOnce('/rest/v1/team_entries');
    await a.page.getByTitle('Buscar en categorías de equipo').click();
    const unreadSearch = a.page.getByRole('dialog', { name: 'Buscar en categorías de equipo' });
    const unreadEntries = unreadSearch.getByRole('alert');
    await unreadEntries.waitFor();
    assert.equal(await unreadEntries.textContent(), `No se pudo leer «${TEAM}»: Error en lectura de datos del equipo: caída`);
    assert.equal(await unreadSearch.getByText('No hay entradas en tus categorías de equipo').count(), 0);
    await a.page.screenshot({ path: path.join(shotDir, 'teams-unread-search.png') });
    await unreadSearch.getByRole('button', { name: 'Cerrar' }).last().click();
    await unreadSearch.waitFor({ state: 'detached' });

    // Team search by the category's name finds all of its entries.
    await a.page.getByTitle('Buscar en categorías de equipo').click();
    const search = a.page.getByRole('dialog', { name: 'Buscar en categorías de equipo' });
    await search.getByPlaceholder('Buscar por título, usuario o URL…').fill('oficina e2e');
    await waitFor(async () => (await search.locator('[data-search-result]').count()) === 3, 'three results');
    await search.getByText('3 de 3').waitFor();
    await search.locator('[data-search-result]', { hasText: 'Wifi B' }).click();
    dialogA = teamDialog(a.page, TEAM);
    await dialogA.waitFor();

    // Rename: Ana's sidebar at once, Beto's on focus. Then delete.
    await dialogA.getByTitle('Renombrar categoría').click();
    const field = dialogA.getByLabel('Renombrar categoría');
    await field.fill(RENAMED);
    await field.press('Enter');
    await sidebarTeam(a.page, RENAMED).waitFor();
    dialogA = teamDialog(a.page, RENAMED);
    await dialogA.waitFor();
    await refocus(b.page);
    await sidebarTeam(b.page, RENAMED).waitFor();

    await answerYes(a);
    await dialogA.getByRole('button', { name: 'Eliminar categoría' }).click();
    await dialogA.waitFor({ state: 'detached' });
    await waitFor(async () => (await sidebarTeam(a.page, RENAMED).count()) === 0, 'the category gone from the sidebar');
    assert.deepEqual(await a.api.invoke('team_list_categories'), []);
    assert.deepEqual([...a.pageErrors, ...b.pageErrors], []);
    await a.page.screenshot({ path: path.join(shotDir, 'teams.png') });
  });
}

const sendRows = (dialog) => dialog.locator('[data-send-row]');

async function shareLinks() {
  await withStack(async (stack) => {
    const { page, api, backend } = stack;
    if (await isPending(api, 'cloud_send_list')) throw new Skip('cloud_send_list has no body yet');
    await page.clock.install();
    await signIn(page, stack);

    await page.locator('[data-tour="new-entry"]').click();
    const editor = page.getByRole('dialog');
    await editor.getByRole('button', { name: /Contraseña/ }).click();
    await editor.getByPlaceholder('p. ej. Gmail').fill('Mail');
    await editor.locator('input[autocomplete="new-password"]').fill('share-Secret-1');
    await editor.getByRole('button', { name: 'Añadir entrada' }).click();
    await editor.waitFor({ state: 'detached' });

    // From the detail pane: the create tab, filled in from the entry.
    await page.locator('[data-entry-item]', { hasText: 'Mail' }).click();
    await page.getByTitle('Compartir', { exact: true }).click();
    const dialog = page.getByRole('dialog', { name: 'Compartir contraseña' });
    assert.equal(await dialog.getByRole('tab', { name: 'Crear enlace' }).getAttribute('aria-selected'), 'true');
    assert.equal(await dialog.getByPlaceholder('p. ej. Wifi de la oficina').inputValue(), 'Mail');
    assert.equal(await dialog.locator('input[type="password"]').inputValue(), 'share-Secret-1');
    await dialog.getByRole('button', { name: 'Crear enlace' }).click();
    const urlField = dialog.getByLabel('Enlace para compartir');
    await urlField.waitFor();
    const url = await urlField.inputValue();
    assert.match(url, /\/share\?id=[^#]+#key=[A-Za-z0-9_-]{43}$/);
    assert.ok(url.startsWith(`${backend.url}/share?id=`), url);
    await dialog.getByRole('button', { name: 'Copiar' }).click();
    await dialog.getByRole('button', { name: '✓' }).waitFor();
    assert.equal(await page.evaluate(() => navigator.clipboard.readText()), url);

    // Another: the form comes back empty with 24 h and 1 view; a note alone is enough.
    await dialog.getByRole('button', { name: 'Crear otro' }).click();
    assert.equal(await dialog.getByPlaceholder('p. ej. Wifi de la oficina').inputValue(), '');
    assert.equal(await dialog.getByRole('button', { name: '1 día' }).getAttribute('aria-pressed'), 'true');
    assert.equal(await dialog.getByRole('group', { name: 'Visitas máximas' }).getByRole('button', { name: '1', exact: true }).getAttribute('aria-pressed'), 'true');
    await dialog.getByPlaceholder('p. ej. Wifi de la oficina').fill('Nota sola');
    await dialog.getByPlaceholder('Nota opcional para el destinatario').fill('la clave es la de siempre');
    await dialog.getByRole('button', { name: '1 hora' }).click();
    await dialog.getByRole('button', { name: 'Crear enlace' }).click();
    await dialog.getByLabel('Enlace para compartir').waitFor();
    await dialog.getByRole('button', { name: 'Cerrar' }).last().click();
    await dialog.waitFor({ state: 'detached' });

    // The first link's one view is used on the share page's procedure; the page clock passes the second's hour.
    const id = new URL(url).searchParams.get('id');
    const used = await fetch(`${backend.url}/rest/v1/rpc/open_send`, {
      method: 'POST',
      headers: { 'content-type': 'application/json', apikey: ANON_KEY },
      body: JSON.stringify({ p_id: id }),
    });
    assert.equal(used.status, 200, await used.text());
    await page.clock.setSystemTime(Date.now() + 2 * 3600_000);

    await page.getByTitle('Compartir una contraseña con un enlace').click();
    const list = page.getByRole('dialog', { name: 'Compartir contraseña' });
    assert.equal(await list.getByRole('tab', { name: 'Mis enlaces' }).getAttribute('aria-selected'), 'true');
    await waitFor(async () => (await sendRows(list).count()) === 2, 'two links listed');
    const mail = sendRows(list).filter({ hasText: 'Mail' });
    const note = sendRows(list).filter({ hasText: 'Nota sola' });
    assert.match(await mail.textContent(), /1 \/ 1 visitas · Caduca el/);
    assert.match(await note.textContent(), /0 \/ 1 visitas · Caducado/);
    for (const row of [mail, note]) assert.equal(await row.evaluate((el) => getComputedStyle(el).opacity), '0.6');

    // A refused delete keeps the row and says why; an accepted one drops it.
    await fetch(`${backend.url}/__control/script`, {
      method: 'POST',
      headers: { 'content-type': 'application/json' },
      body: JSON.stringify({ method: 'DELETE', path: '/rest/v1/password_sends', status: 500, body: { message: 'fallo del disco' } }),
    });
    await answerYes(stack);
    await mail.getByTitle('Eliminar enlace').click();
    await waitFor(async () => /borrar send/.test((await lastAlert(stack)) ?? ''), 'the refusal in an alert');
    assert.equal(await sendRows(list).filter({ hasText: 'Mail' }).count(), 1);
    await answerYes(stack);
    await mail.getByTitle('Eliminar enlace').click();
    await waitFor(async () => (await sendRows(list).count()) === 1, 'the link deleted');
    assert.equal((await api.invoke('cloud_send_list')).length, 1);
    assert.deepEqual(stack.pageErrors, []);
  });
}

await runFlows('teams', [
  ['two accounts share a category: entries, invitation, roles, activity, search, rename and delete', teams],
  ['share links: from an entry, copy, another, used-up and expired links, deletion', shareLinks],
]);
