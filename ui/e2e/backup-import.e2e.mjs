// What a user keeps comes back: an automatic backup restored after the entry went through the
// emptied trash, the own CSV carried into a fresh vault with every type's fields, and a Bitwarden
// export whose card and one-time code the report names as left out.
import assert from 'node:assert/strict';
import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { chooseFile, closeOnReport, runFlows, shotDir, signIn, withStack } from './harness.mjs';

const TOTP_SECRET = 'JBSWY3DPEHPK3PXP';

// One entry of each type as the editor stores it: a card's and an identity's record travel in the secret.
const CARD = { number: '4111111111111111', expiry: '12/29', cvv: '123' };
const IDENTITY = { id_number: '12345678Z', birth_date: '17/05/1990', phone: '+34 600 000 000', address: 'Calle Mayor 1, 2º "B", Madrid' };
const ENTRIES = [
  {
    entry: {
      title: 'Correo',
      username: 'ana@example.com',
      password: 'pw "con" comillas, y comas',
      url: 'https://mail.example.com',
      notes: 'línea uno\nlínea dos',
      category: 'Personal',
      entry_type: 'password',
      tags: 'trabajo,correo',
    },
    shown: {
      Usuario: 'ana@example.com',
      Contraseña: 'pw "con" comillas, y comas',
      URL: 'https://mail.example.com',
      Notas: 'línea uno\nlínea dos',
      Etiquetas: 'trabajo,correo',
    },
  },
  {
    entry: { title: 'Receta', username: '', password: 'Harina, 200 g\n"Azúcar" 100 g', url: '', notes: '', category: 'Notas', entry_type: 'note', tags: '' },
    shown: { Nota: 'Harina, 200 g\n"Azúcar" 100 g' },
  },
  {
    entry: { title: 'Visa', username: 'ANA GARCIA', password: JSON.stringify(CARD), url: '', notes: 'Tarjeta principal', category: 'Banco', entry_type: 'card', tags: '' },
    shown: { Titular: 'ANA GARCIA', 'Número de tarjeta': CARD.number, Caducidad: CARD.expiry, CVV: CARD.cvv, Notas: 'Tarjeta principal' },
  },
  {
    entry: { title: 'DNI', username: 'Ana García López', password: JSON.stringify(IDENTITY), url: '', notes: '', category: 'Documentos', entry_type: 'identity', tags: 'papeles' },
    shown: {
      'Nombre completo': 'Ana García López',
      'Número de documento': IDENTITY.id_number,
      'Fecha de nacimiento': IDENTITY.birth_date,
      Teléfono: IDENTITY.phone,
      Dirección: IDENTITY.address,
      Etiquetas: 'papeles',
    },
  },
];
const TYPE_LABELS = { password: 'Contraseña', note: 'Nota segura', card: 'Tarjeta', identity: 'Identidad' };

const dialog = (page, name) => page.getByRole('dialog', { name });
const listItem = (page, title) => page.locator('[data-entry-item]', { hasText: title });
const shot = (page, name) => page.screenshot({ path: path.join(shotDir, `backup-import-${name}.png`) });
const allEntries = (api) => api.invoke('get_entries', { category: null, search: '' });

async function openData(page, tab) {
  await page.getByRole('button', { name: '⇄ Datos' }).click();
  const box = dialog(page, 'Importar / Exportar');
  await box.getByRole('tab', { name: tab }).click();
  return box;
}

async function seed(page, api, entries) {
  for (const entry of entries) await api.invoke('add_entry', { entry });
  await page.getByRole('button', { name: 'Todas las entradas' }).click();
  for (const entry of entries) await listItem(page, entry.title).first().waitFor();
}

/**
 * What the detail pane shows, label by label, as a person reads it: a field's value, a section's
 * lines, a tag list joined by commas. Secrets are revealed first.
 */
async function openDetail(page, title, type) {
  await listItem(page, title).first().click();
  const pane = page.getByTestId('entry-detail');
  await pane.getByRole('heading', { name: title }).waitFor();
  // Each type's stored secret shows once it is read; a password and a card's numbers are then revealed.
  const secretShown = {
    password: pane.getByTestId('detail-password'),
    note: pane.locator('div.rounded-lg').first(),
    card: pane.getByText('Número de tarjeta', { exact: true }),
    identity: pane.getByText('Número de documento', { exact: true }),
  }[type];
  await secretShown.waitFor();
  if (type === 'password' || type === 'card') {
    await pane.getByRole('button', { name: 'Ver', exact: true }).first().click();
    await pane.getByRole('button', { name: 'Ocultar', exact: true }).first().waitFor();
  }
  return pane.evaluate((root) => {
    const shown = {};
    for (const el of root.querySelectorAll('div')) {
      const head = el.childNodes[0];
      const next = el.nextElementSibling;
      if (head?.nodeType !== Node.TEXT_NODE || !next) continue;
      const label = head.textContent.trim();
      if (!label || label in shown) continue;
      const parts = Array.from(next.children);
      if (parts.length > 0 && parts.every((c) => c.tagName === 'SPAN')) shown[label] = parts.map((c) => c.textContent).join(',');
      else if (parts[0]?.tagName === 'SPAN') shown[label] = parts[0].textContent;
      else shown[label] = parts.length > 0 ? parts.map((c) => c.textContent).join('\n') : next.textContent;
    }
    const type = root.querySelector('h2')?.nextElementSibling?.firstElementChild?.textContent ?? '';
    return { type, shown };
  });
}

async function expectDetail(page, { entry, shown }) {
  const detail = await openDetail(page, entry.title, entry.entry_type);
  assert.equal(detail.type, TYPE_LABELS[entry.entry_type], `${entry.title}: type`);
  for (const [label, value] of Object.entries(shown)) assert.equal(detail.shown[label], value, `${entry.title}: ${label}`);
  return detail;
}

async function automaticBackupRestore(stack) {
  const { page, api } = stack;
  await signIn(page, stack);
  // The backup carries what the CSV cannot: the one-time-code secret and the custom fields.
  const bank = {
    entry: { ...ENTRIES[0].entry, title: 'Banco', totp_secret: TOTP_SECRET, custom_fields: JSON.stringify([{ key: 'PIN', value: '4321' }]) },
    shown: { ...ENTRIES[0].shown, PIN: '4321' },
  };
  await seed(page, api, [bank.entry, ENTRIES[2].entry]);

  const folder = mkdtempSync(path.join(tmpdir(), 'tessarine-e2e-restore-'));
  try {
    await api.script('plugin:dialog|open', { answer: folder });
    await page.getByRole('button', { name: '💾 Backup' }).click();
    const backupBox = dialog(page, 'Backup automático');
    await backupBox.getByRole('button', { name: 'Elegir carpeta' }).click();
    await backupBox.getByTestId('backup-dir').getByText(folder).waitFor();
    await backupBox.getByRole('button', { name: 'Hacer backup ahora' }).click();
    const saved = backupBox.getByRole('status');
    await saved.waitFor();
    const file = (await saved.textContent()).slice('Backup guardado: '.length);
    assert.equal(path.dirname(file), folder);
    assert.match(path.basename(file), /^tessarine_backup_\d{8}_\d{6}\.tsbk2$/);
    await shot(page, 'auto-backup-written');
    await backupBox.getByRole('button', { name: 'Cerrar' }).click();

    // Deleted, and gone from the trash too: only the backup still holds it.
    await listItem(page, 'Banco').click();
    await api.script('plugin:dialog|message', { answer: 'Yes' });
    await page.getByTestId('entry-detail').getByTitle('Eliminar').click();
    await listItem(page, 'Banco').waitFor({ state: 'detached' });
    await page.getByRole('button', { name: '🗑 Papelera' }).click();
    const trash = dialog(page, 'Papelera');
    await trash.getByRole('button', { name: 'Vaciar papelera' }).click();
    await trash.getByRole('button', { name: 'Confirmar' }).click();
    await trash.getByText('La papelera está vacía').waitFor();
    await trash.getByRole('button', { name: 'Cerrar' }).click();
    assert.deepEqual(await api.invoke('get_trash'), []);
    assert.ok(!(await allEntries(api)).some((e) => e.title === 'Banco'));

    const box = await openData(page, 'Backup');
    await chooseFile(page, stack, box.getByRole('button', { name: 'Elegir archivo de backup' }), { name: path.basename(file), buffer: readFileSync(file) }, {
      confirm: false,
      accept: '.tdb,.tsbk,.tsbk2',
    });
    // The backup adds what it holds; nothing is merged, so the entry that stayed comes in twice.
    await closeOnReport(box, '✓ 2 entradas restauradas', async () => {
      await listItem(page, 'Banco').waitFor();
      await shot(page, 'auto-backup-restored');
    });
  } finally {
    rmSync(folder, { recursive: true, force: true });
  }
  const restored = (await allEntries(api)).filter((e) => e.title === 'Banco');
  assert.equal(restored.length, 1);
  assert.equal(restored[0].has_totp, true, 'the one-time-code secret came back');
  assert.equal(restored[0].category, 'Personal');
  const detail = await expectDetail(page, bank);
  assert.match(detail.shown['Código 2FA'], /^\d{3} \d{3}$/);
  await shot(page, 'auto-backup-detail');
  assert.deepEqual(stack.pageErrors, []);
}

async function exportCsv(stack) {
  const { page, api } = stack;
  await signIn(page, stack);
  await seed(page, api, ENTRIES.map((e) => e.entry));
  const box = await openData(page, 'Exportar');
  const [download] = await Promise.all([page.waitForEvent('download'), box.getByRole('button', { name: 'Descargar CSV' }).click()]);
  return readFileSync(await download.path());
}

async function csvIntoFreshVault(stack, csv) {
  const { page, api } = stack;
  await signIn(page, stack);
  assert.deepEqual(await allEntries(api), [], 'a fresh vault');
  const box = await openData(page, 'Importar');
  await box.getByRole('button', { name: 'Tessarine (CSV)' }).click();
  await chooseFile(page, stack, box.getByRole('button', { name: 'Elegir archivo' }), { name: 'tessarine.csv', buffer: csv, mimeType: 'text/csv' }, { accept: '.csv' });
  await closeOnReport(box, '✓ 4 entradas importadas correctamente. Registros en el archivo: 4.', async (report) => {
    assert.ok(!report.includes('Sin importar'), report);
    await shot(page, 'csv-report');
  });
  const stored = await allEntries(api);
  for (const { entry } of ENTRIES) {
    const got = stored.find((e) => e.title === entry.title);
    assert.ok(got, entry.title);
    assert.equal(got.entry_type, entry.entry_type, `${entry.title}: type`);
    assert.equal(got.category, entry.category, `${entry.title}: category`);
  }
  for (const expected of ENTRIES) {
    await expectDetail(page, expected);
    await shot(page, `csv-${expected.entry.entry_type}`);
  }
  assert.deepEqual(stack.pageErrors, []);
}

async function bitwardenReport(stack) {
  const { page, api } = stack;
  await signIn(page, stack);
  const exportFile = {
    encrypted: false,
    folders: [],
    items: [
      {
        type: 1,
        name: 'Foro',
        notes: 'cuenta antigua',
        login: { username: 'ana', password: 'foro-Secreto-9', totp: `otpauth://totp/Foro:ana?secret=${TOTP_SECRET}`, uris: [{ uri: 'https://foro.example.org' }] },
      },
      { type: 3, name: 'Mastercard', card: { cardholderName: 'ANA GARCIA', number: '5555555555554444', expMonth: '1', expYear: '2030', code: '321' } },
    ],
  };
  const box = await openData(page, 'Importar');
  await box.getByRole('button', { name: 'Bitwarden (JSON)' }).click();
  await chooseFile(page, stack, box.getByRole('button', { name: 'Elegir archivo' }), { name: 'bitwarden.json', text: JSON.stringify(exportFile), mimeType: 'application/json' }, { accept: '.json' });
  await closeOnReport(
    box,
    '✓ 1 entrada importada correctamente. Registros en el archivo: 2. Sin importar: 1 (tipo no admitido: 1). No se importan: tarjetas, secretos de códigos 2FA.',
    async () => {
      await listItem(page, 'Foro').waitFor();
      await shot(page, 'bitwarden-report');
    },
  );
  const stored = await allEntries(api);
  assert.deepEqual(stored.map((e) => e.title), ['Foro']);
  assert.equal(stored[0].has_totp, false, 'the report said the one-time code stays behind');
  await expectDetail(page, {
    entry: { title: 'Foro', entry_type: 'password' },
    shown: { Usuario: 'ana', Contraseña: 'foro-Secreto-9', URL: 'https://foro.example.org', Notas: 'cuenta antigua' },
  });
  assert.deepEqual(stack.pageErrors, []);
}

await runFlows(
  'backup-import',
  [
    ['an automatic backup brings back an entry deleted and purged from the trash', () => withStack(automaticBackupRestore)],
    [
      'the own CSV carries every type and its fields into a fresh vault',
      async () => {
        const csv = await withStack(exportCsv);
        await withStack((stack) => csvIntoFreshVault(stack, csv));
      },
    ],
    ['a Bitwarden card and one-time code are named as left out', () => withStack(bitwardenReport)],
  ],
  { limitMs: 300000 },
);
