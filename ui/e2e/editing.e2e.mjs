// Editing an entry while its stored secret is still on the way: the test host holds the answer of
// get_password back, so the editor meets a slow (and a failing) load exactly when the test wants.
import assert from 'node:assert/strict';
import path from 'node:path';
import { runFlows, shotDir, signIn, waitFor, withStack } from './harness.mjs';

const SECRETS = {
  Mail: { entry_type: 'password', password: 'stored-Secret-1' },
  Visa: { entry_type: 'card', password: '{"number":"4111111111111111","expiry":"12/29","cvv":"123"}' },
};

async function editWhileTheSecretLoads(stack) {
  const { page, api } = stack;
  await signIn(page, stack);
  for (const [title, secret] of Object.entries(SECRETS)) {
    await api.invoke('add_entry', { entry: { title, username: 'ana', url: '', notes: '', category: 'General', ...secret } });
  }
  await page.getByRole('button', { name: 'Todas las entradas' }).click();
  const updates = [];
  page.on('request', (req) => {
    if (req.url().endsWith('/__invoke/update_entry')) updates.push(req.postDataJSON());
  });
  const ids = Object.fromEntries((await api.invoke('get_entries', { category: null, search: '' })).map((e) => [e.title, e.id]));

  // Each row: how the held load ends, and whether the editor then saves.
  const cases = [
    { title: 'Mail', release: { error: 'Descifrado fallido' }, shown: 'No se pudo cargar el secreto guardado: Descifrado fallido' },
    { title: 'Visa', release: {}, shown: null },
  ];
  for (const c of cases) {
    // The detail pane loads its own copy first; the editor's load is the one held.
    const detailLoad = page.waitForResponse((res) => res.url().endsWith('/__invoke/get_password'));
    await page.locator('[data-entry-item]', { hasText: c.title }).click();
    await detailLoad;
    assert.equal((await api.request('POST', '/__hold/get_password')).status, 200);
    await page.getByRole('button', { name: '✎ Editar' }).click();
    const editor = page.getByRole('dialog');
    const titleField = editor.getByRole('textbox').first();
    await titleField.fill(`${c.title} editado`);
    const save = editor.getByRole('button', { name: 'Guardar cambios' });
    assert.equal(await save.isDisabled(), true, `${c.title}: Save waits for the stored secret`);
    await titleField.press('Enter');
    await editor.getByText('Cargando el secreto guardado…').waitFor();
    await page.screenshot({ path: path.join(shotDir, `editing-${c.title}-loading.png`) });
    assert.deepEqual(updates, [], `${c.title}: nothing saved while the secret loads`);

    assert.equal((await api.request('POST', '/__release/get_password', c.release)).status, 200);
    if (c.shown) {
      await editor.getByText(c.shown).waitFor();
      await titleField.press('Enter');
      assert.equal(await save.isDisabled(), true, `${c.title}: a failed load never enables Save`);
      await page.screenshot({ path: path.join(shotDir, `editing-${c.title}-failed.png`) });
      await editor.getByRole('button', { name: 'Cancelar' }).click();
    } else {
      await waitFor(async () => !(await save.isDisabled()), `${c.title}: Save once the secret is in`);
      await save.click();
    }
    await editor.waitFor({ state: 'detached' });
    assert.equal(await api.invoke('get_password', { id: ids[c.title] }), SECRETS[c.title].password, `${c.title}: stored secret unchanged`);
  }
  assert.equal(updates.length, 1, 'only the loaded editor saved');
  assert.equal(updates[0].entry.password, SECRETS.Visa.password);
  const titles = (await api.invoke('get_entries', { category: null, search: '' })).map((e) => e.title).sort();
  assert.deepEqual(titles, ['Mail', 'Visa editado']);
  assert.deepEqual(stack.pageErrors, []);
}

await runFlows('editing', [['save while the stored secret loads', () => withStack(editWhileTheSecretLoads)]]);
