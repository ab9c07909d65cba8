// The data and maintenance dialogs against the real core and the stand-in: imports of every
// format through the file chooser (also into a team category), CSV and backup downloads named by
// the UTC date, restore, health with the breach cache, trash, and the automatic backup.
import assert from 'node:assert/strict';
import { existsSync, mkdtempSync, readFileSync, readdirSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { STEP_TIMEOUT_MS, Skip, chooseFile, closeOnReport, enterVault, isPending, repo, runFlows, shotDir, signIn, sleep, waitFor, withStack } from './harness.mjs';

const OWN_HEADER = 'title,username,password,url,notes,category,type,tags';
const KEEPASS = readFileSync(path.join(repo, 'ui', 'tests', 'fixtures', 'keepass-export.xml'));

const FORMATS = [
  {
    button: 'Tessarine (CSV)',
    file: 'own.csv',
    accept: '.csv',
    text: `${OWN_HEADER}\nMail,ana,pw1,https://mail.example.com,"line one\nline two",Correo,password,\nVisa,,{},,,Banco,Card,\n`,
    titles: ['Mail', 'Visa'],
  },
  {
    button: 'Bitwarden (JSON)',
    file: 'bitwarden.json',
    accept: '.json',
    text: JSON.stringify({ items: [{ type: 1, name: 'BW login', login: { username: 'u', password: 'p', uris: [{ uri: 'https://bw' }] } }, { type: 2, name: 'BW note', notes: 'n' }] }),
    titles: ['BW login', 'BW note'],
  },
  {
    button: '1Password (CSV)',
    file: 'onepassword.csv',
    accept: '.csv',
    text: '"Title","Username","Password","URL","Notes"\nOP one,a,p,https://op,"first\nsecond"\nOP two,b,p,,\n',
    titles: ['OP one', 'OP two'],
  },
  {
    button: 'LastPass (CSV)',
    file: 'lastpass.csv',
    accept: '.csv',
    text: 'url,username,password,totp,extra,name,grouping,fav\nhttps://lp,u,p,,,LP one,,0\nhttps://lp-two,u"2,p,,,,Trabajo,0\n',
    titles: ['LP one', 'https://lp-two'],
  },
  { button: 'KeePass (XML)', file: 'keepass.xml', accept: '.xml', buffer: KEEPASS, titles: ['Mail', 'Git'] },
];

const dataButton = (page) => page.getByRole('button', { name: '⇄ Datos' });
const dialog = (page, name) => page.getByRole('dialog', { name });

async function allEntries(api) {
  return api.invoke('get_entries', { category: null, search: '' });
}

async function importEveryFormat(stack) {
  const { page, api } = stack;
  await signIn(page, stack);
  const answered = [];
  page.on('response', async (res) => {
    const name = decodeURIComponent(res.url().split('/__invoke/')[1] ?? '');
    if (['import_entries_csv', 'import_bitwarden', 'add_entry', 'team_add_entry'].includes(name)) answered.push({ name, status: res.status() });
  });

  for (const format of FORMATS) {
    const before = (await allEntries(api)).length;
    answered.length = 0;
    await dataButton(page).click();
    const box = dialog(page, 'Importar / Exportar');
    await box.getByRole('tab', { name: 'Importar' }).click();
    await box.getByRole('button', { name: format.button }).click();
    await chooseFile(page, stack, box.getByRole('button', { name: 'Elegir archivo' }), { name: format.file, text: format.text, buffer: format.buffer }, { accept: format.accept });
    await closeOnReport(box, `✓ ${format.titles.length} entradas importadas correctamente.`);
    const after = await allEntries(api);
    assert.equal(after.length - before, format.titles.length, `${format.button}: entries added`);
    for (const title of format.titles) assert.ok(after.some((e) => e.title === title), `${format.button}: ${title}`);
    const confirms = (await api.calls()).filter((c) => c.command === 'plugin:dialog|message');
    assert.equal(confirms.at(-1).args.message, '¿Importar las entradas en el destino elegido?');
    if (format.button.startsWith('Tessarine') || format.button.startsWith('Bitwarden')) {
      assert.deepEqual(answered.map((a) => a.name), [format.button.startsWith('Tessarine') ? 'import_entries_csv' : 'import_bitwarden']);
    } else {
      assert.equal(answered.filter((a) => a.name === 'add_entry' && a.status === 200).length, format.titles.length);
    }
  }
  const stored = await allEntries(api);
  const mail = stored.find((e) => e.title === 'Mail' && e.category === 'Correo');
  assert.equal(mail.notes, 'line one\nline two', 'the multi-line note of the own CSV');
  assert.equal(stored.find((e) => e.title === 'OP one').notes, 'first\nsecond');
  assert.equal(stored.find((e) => e.title === 'Git').category, 'Importado KeePass');

  // Ten records into a team category; the stand-in refuses two.
  if (!stack.backend || (await isPending(api, 'team_create_category', { name: '' }))) throw new Skip('team categories are not built yet');
  const team = await api.invoke('team_create_category', { name: 'Equipo' });
  await page.evaluate(() => window.dispatchEvent(new Event('focus')));
  await sleep(300);
  await fetch(`${stack.backend.url}/__control/script`, {
    method: 'POST',
    headers: { 'content-type': 'application/json' },
    body: JSON.stringify({ method: 'POST', path: '/rest/v1/team_entries', status: 403, body: { message: 'new row violates row-level security policy' }, times: 2 }),
  });
  answered.length = 0;
  await dataButton(page).click();
  const box = dialog(page, 'Importar / Exportar');
  await box.getByRole('tab', { name: 'Importar' }).click();
  await box.getByRole('combobox').selectOption({ label: '👥 Equipo' });
  await box.getByText(/^⚠ Las entradas se añadirán/).waitFor();
  const ten = `${OWN_HEADER}\n${Array.from({ length: 10 }, (_, i) => `Team ${i},u${i},p${i},,,,password,`).join('\n')}\n`;
  await chooseFile(page, stack, box.getByRole('button', { name: 'Elegir archivo' }), { name: 'team.csv', text: ten });
  await closeOnReport(box, '✓ 8 entradas importadas correctamente. Registros en el archivo: 10. Sin importar: 2 (rechazados al guardar: 2).');
  assert.equal(answered.filter((a) => a.name === 'team_add_entry').length, 10);
  assert.equal(answered.filter((a) => a.name === 'team_add_entry' && a.status === 200).length, 8);
  const teamId = team?.id ?? (await api.invoke('team_list_categories')).find((c) => c.name === 'Equipo').id;
  const encKey = (await api.invoke('team_list_categories')).find((c) => c.id === teamId).enc_key;
  assert.equal((await api.invoke('team_list_entries', { categoryId: teamId, encKey })).length, 8);
}

async function downloadsAndRestore(stack) {
  const { page, api } = stack;
  await signIn(page, stack);
  for (const title of ['Uno', 'Dos', 'Tres']) {
    await api.invoke('add_entry', { entry: { title, username: 'u', password: `pw-${title}`, url: '', notes: '', category: 'General' } });
  }
  // Auckland is already on the 18th at 20:00 UTC; the names carry the UTC date.
  const cdp = await page.context().newCDPSession(page);
  await cdp.send('Emulation.setTimezoneOverride', { timezoneId: 'Pacific/Auckland' });
  await page.clock.setFixedTime(new Date('2026-12-17T20:00:00Z'));
  assert.equal(await page.evaluate(() => new Date().getDate()), 18);

  await dataButton(page).click();
  const box = dialog(page, 'Importar / Exportar');
  const [csv] = await Promise.all([page.waitForEvent('download'), box.getByRole('button', { name: 'Descargar CSV' }).click()]);
  assert.equal(csv.suggestedFilename(), 'tessarine-2026-12-17.csv');
  const csvText = readFileSync(await csv.path(), 'utf8');
  assert.ok(csvText.startsWith(`${OWN_HEADER}\n`), csvText.slice(0, 80));
  await box.getByText('✓ Guardado como tessarine-2026-12-17.csv').waitFor();

  await box.getByRole('tab', { name: 'Backup' }).click();
  const [password, confirm, restore] = await box.locator('input[type="password"]').all();
  await password.fill('backup-secret');
  await confirm.fill('backup-secret');
  const [backup] = await Promise.all([page.waitForEvent('download'), box.getByRole('button', { name: 'Descargar backup' }).click()]);
  assert.equal(backup.suggestedFilename(), 'tessarine-backup-2026-12-17.tdb');
  const backupBytes = readFileSync(await backup.path());
  assert.ok(backupBytes.toString('utf8').startsWith('TSBK.1.'));
  await box.getByText('✓ Guardado como tessarine-backup-2026-12-17.tdb').waitFor();
  assert.equal(await password.inputValue(), '');
  await page.screenshot({ path: path.join(shotDir, 'dialogs-backup.png') });

  // Restore: a wrong password shows the core's text and keeps the dialog; the right one adds the entries.
  for (const entry of await allEntries(api)) await api.invoke('delete_entry', { id: entry.id });
  await restore.fill('wrong-password');
  await chooseFile(page, stack, box.getByRole('button', { name: 'Elegir archivo de backup' }), { name: 'b.tdb', buffer: backupBytes }, { confirm: false, accept: '.tdb,.tsbk,.tsbk2' });
  const error = box.getByRole('alert');
  await error.waitFor();
  assert.ok((await error.textContent()).length > 0);
  assert.equal(await restore.inputValue(), 'wrong-password');
  assert.equal((await allEntries(api)).length, 0);
  await restore.fill('backup-secret');
  await chooseFile(page, stack, box.getByRole('button', { name: 'Elegir archivo de backup' }), { name: 'b.tdb', buffer: backupBytes }, { confirm: false });
  await closeOnReport(box, '✓ 3 entradas restauradas');
  assert.deepEqual((await allEntries(api)).map((e) => e.title).sort(), ['Dos', 'Tres', 'Uno']);
}

async function healthAndBreachCache(stack) {
  const { page, api } = stack;
  const viaAccount = await signIn(page, stack);
  const add = (title, password) => api.invoke('add_entry', { entry: { title, username: '', password, url: '', notes: '', category: 'General' } });
  await add('Weak one', '123456');
  await add('Weak two', '123456');
  await add('Strong', 'k7#Vq!9zLw2@Rt5$Xy');

  const checks = [];
  page.on('request', (req) => {
    if (req.url().endsWith('/__invoke/vault_check_pwned')) checks.push(req.url());
  });
  await page.getByRole('button', { name: '🛡 Salud' }).click();
  let box = dialog(page, '🛡 Salud del vault');
  await box.getByText('3 contraseñas analizadas').waitFor();
  assert.equal(await box.getByTestId('health-weak').locator('p').nth(1).textContent(), '2');
  assert.equal(await box.getByTestId('health-reused').locator('p').nth(1).textContent(), '2');
  await box.getByText('Sin comprobar todavía').waitFor();
  await box.getByRole('button', { name: 'Comprobar ahora' }).click();
  await box.getByText('⚠ 2 contraseñas aparecen en filtraciones').waitFor({ timeout: STEP_TIMEOUT_MS * 2 });
  await page.screenshot({ path: path.join(shotDir, 'dialogs-health.png') });
  await box.getByRole('button', { name: 'Cerrar' }).click();

  await page.getByRole('button', { name: '🛡 Salud' }).click();
  box = dialog(page, '🛡 Salud del vault');
  await box.getByText('⚠ 2 contraseñas aparecen en filtraciones').waitFor();
  assert.equal(checks.length, 1, 'the reopened dialog shows the cached result without a new check');
  await box.getByRole('button', { name: 'Cerrar' }).click();
  assert.ok(await page.evaluate(() => sessionStorage.getItem('ts.hibp.lastCheck')));

  if (!viaAccount) throw new Skip('signing out needs the account sign-in');
  // Sign-out and a new sign-in each drop it: another account must not see these entry ids.
  const cached = () => page.evaluate(() => sessionStorage.getItem('ts.hibp.lastCheck'));
  await page.getByRole('button', { name: /Cuenta cloud/ }).click();
  await dialog(page, 'Cloud & Sync').getByRole('button', { name: 'Cerrar sesión' }).click();
  await page.getByPlaceholder('Email', { exact: true }).waitFor({ timeout: STEP_TIMEOUT_MS });
  assert.equal(await cached(), null, 'cleared by the sign-out');
  await page.evaluate(() => sessionStorage.setItem('ts.hibp.lastCheck', JSON.stringify({ hits: [{ id: 1, hit_count: 5 }], at: 1 })));
  await enterVault(page);
  assert.equal(await cached(), null, 'cleared by the sign-in');
  await page.getByRole('button', { name: '🛡 Salud' }).click();
  await dialog(page, '🛡 Salud del vault').getByText('Sin comprobar todavía').waitFor();
}

async function trash(stack) {
  const { page, api } = stack;
  await signIn(page, stack);
  const ids = {};
  for (const title of ['Keep', 'Purge', 'Empty one', 'Empty two']) {
    ids[title] = await api.invoke('add_entry', { entry: { title, username: '', password: 'x', url: '', notes: '', category: 'General' } });
    await api.invoke('delete_entry', { id: ids[title] });
  }
  await page.getByRole('button', { name: '🗑 Papelera' }).click();
  const box = dialog(page, 'Papelera');
  const row = (title) => box.getByTestId('trash-row').filter({ hasText: title });
  await row('Keep').waitFor();
  assert.equal(await box.getByTestId('trash-row').count(), 4);

  await row('Keep').getByRole('button', { name: /Restaurar/ }).click();
  await row('Keep').waitFor({ state: 'detached' });
  await page.locator('[data-entry-item]', { hasText: 'Keep' }).waitFor();

  await stack.api.script('plugin:dialog|message', { answer: 'Yes' });
  await row('Purge').getByTitle('Eliminar definitivamente').click();
  await row('Purge').waitFor({ state: 'detached' });
  assert.ok(!(await api.invoke('get_trash')).some((e) => e.title === 'Purge'));

  await box.getByRole('button', { name: 'Vaciar papelera' }).click();
  await box.getByText('¿Eliminar 2 entradas definitivamente?').waitFor();
  await box.getByRole('button', { name: 'Confirmar' }).click();
  await box.getByText('La papelera está vacía').waitFor();
  assert.deepEqual(await api.invoke('get_trash'), []);
}

async function autoBackup(stack) {
  const { page, api } = stack;
  await signIn(page, stack);
  await api.invoke('add_entry', { entry: { title: 'Backed up', username: '', password: 'x', url: '', notes: '', category: 'General' } });
  const folder = mkdtempSync(path.join(tmpdir(), 'tessarine-e2e-backups-'));
  try {
    await api.script('plugin:dialog|open', { answer: folder });
    await page.getByRole('button', { name: '💾 Backup' }).click();
    const box = dialog(page, 'Backup automático');
    await box.getByText('Aún no se ha hecho ningún backup').waitFor();
    await box.getByRole('button', { name: 'Elegir carpeta' }).click();
    await box.getByTestId('backup-dir').getByText(folder).waitFor();
    const opened = (await api.calls()).filter((c) => c.command === 'plugin:dialog|open');
    assert.deepEqual(opened.at(-1).args, { directory: true, multiple: false });
    await box.getByRole('button', { name: 'Hacer backup ahora' }).click();
    const status = box.getByRole('status');
    await status.waitFor();
    const text = await status.textContent();
    assert.ok(text.startsWith(`Backup guardado: ${folder}`), text);
    const written = readdirSync(folder).filter((f) => f.endsWith('.tsbk2'));
    assert.equal(written.length, 1);
    assert.ok(existsSync(text.slice('Backup guardado: '.length)));
    await waitFor(async () => !(await box.getByText('Aún no se ha hecho ningún backup').isVisible()), 'the last backup time');
    const config = await api.invoke('get_auto_backup_config');
    assert.equal(config.dir, folder);
    assert.equal(config.enabled, false, 'backup now stores the shown settings, switched off as they were');
    await page.screenshot({ path: path.join(shotDir, 'dialogs-auto-backup.png') });
  } finally {
    rmSync(folder, { recursive: true, force: true });
  }
}

await runFlows(
  'dialogs',
  [
    ['import of every format, and into a team category', () => withStack(importEveryFormat)],
    ['CSV and backup downloads by the UTC date, and restore', () => withStack(downloadsAndRestore)],
    ['health and the breach cache', () => withStack(healthAndBreachCache)],
    ['trash restore, purge and empty', () => withStack(trash)],
    ['automatic backup now', () => withStack(autoBackup)],
  ],
  { limitMs: 400000 },
);
