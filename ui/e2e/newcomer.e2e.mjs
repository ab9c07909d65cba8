// A new user's walk through the product at the desktop window's default size: every header button
// and settings tab within reach, the entry editor's boxes at a usable size, an entry of each type
// with all its fields shown in the details, a details pane that follows the list, and an invitation
// whose printed link the second account opens, accepts, and then sees the category in the app.
import assert from 'node:assert/strict';
import path from 'node:path';
import { ACCOUNT_EMAIL, MASTER_PASSWORD, SECOND_EMAIL, addEntry, createCategory, runFlows, shotDir, signIn, waitFor, WINDOW_SIZE, withStack, withTwoAccounts } from './harness.mjs';

// The stand-in and the hosts read the same anonymous key.
process.env.TESSARINE_SUPABASE_ANON_KEY ??= 'e2e-anon-key';

const MINIMUM_SIZE = { width: 800, height: 550 };

/** Boxes of the matched elements, and whether the page itself scrolls sideways. */
async function layout(page, selector) {
  return page.evaluate((sel) => {
    const boxes = [...document.querySelectorAll(sel)].map((el) => {
      const r = el.getBoundingClientRect();
      return { text: el.textContent.trim(), left: r.left, right: r.right, top: r.top, bottom: r.bottom, width: r.width, height: r.height };
    });
    const root = document.scrollingElement;
    return { boxes, scrollsSideways: root.scrollWidth > root.clientWidth, width: innerWidth, height: innerHeight };
  }, selector);
}

/** Every button of the header lies inside the window, and the window does not scroll sideways. */
async function headerWithinWindow(page, size) {
  await page.setViewportSize(size);
  const { boxes, scrollsSideways, width, height } = await layout(page, 'header button, header input');
  assert.ok(boxes.length >= 15, `header controls: ${boxes.length}`);
  for (const box of boxes) assert.ok(box.left >= 0 && box.right <= width && box.bottom <= height && box.width > 0, `${box.text} at ${size.width}×${size.height}: ${JSON.stringify(box)}`);
  assert.equal(scrollsSideways, false, `the window scrolls sideways at ${size.width}×${size.height}`);
}

async function reachEverything(stack) {
  const { page } = stack;
  await signIn(page, stack);
  await headerWithinWindow(page, WINDOW_SIZE);
  await page.screenshot({ path: path.join(shotDir, 'newcomer-header-1100.png') });
  await headerWithinWindow(page, MINIMUM_SIZE);
  await page.screenshot({ path: path.join(shotDir, 'newcomer-header-800.png') });
  await page.setViewportSize(WINDOW_SIZE);

  const headerButtons = ['⚙ Generar', '⇄ Datos', '🛡 Salud', '📋 Auditoría', '💾 Backup', '🔐 2FA', '🗑 Papelera'].map((name) =>
    page.getByRole('button', { name, exact: true }),
  );
  for (const button of [page.getByTitle('Compartir una contraseña con un enlace'), ...headerButtons]) {
    await button.click();
    const dialog = page.getByRole('dialog');
    await dialog.waitFor();
    await page.keyboard.press('Escape');
    await dialog.waitFor({ state: 'detached' });
  }

  await page.locator('[data-tour="settings"]').click();
  const settings = page.getByRole('dialog', { name: 'Ajustes' });
  const strip = await settings.getByRole('tablist').boundingBox();
  for (const tab of await settings.getByRole('tab').all()) {
    const box = await tab.boundingBox();
    const name = await tab.textContent();
    assert.ok(box.x >= strip.x && box.x + box.width <= strip.x + strip.width + 0.5, `tab ${name} off its strip: ${JSON.stringify({ box, strip })}`);
    await tab.click();
    assert.equal(await tab.getAttribute('aria-selected'), 'true', name);
  }
  await page.screenshot({ path: path.join(shotDir, 'newcomer-settings-tabs.png') });
  await page.keyboard.press('Escape');
  await settings.waitFor({ state: 'detached' });
}

async function editorFields(stack) {
  const { page } = stack;
  await signIn(page, stack);
  await page.locator('[data-tour="new-entry"]').click();
  const dialog = page.getByRole('dialog');
  for (let i = 0; i < 3; i++) await dialog.getByRole('button', { name: '+ Añadir', exact: true }).click();
  const form = await dialog.locator('form').boundingBox();
  const notes = await dialog.getByPlaceholder('Notas (opcional)').boundingBox();
  assert.ok(notes.height >= 40, `the notes box is ${notes.height} px high`);
  for (const value of await dialog.getByPlaceholder('Valor').all()) {
    const box = await value.boundingBox();
    assert.ok(box.width >= 100 && box.x + box.width <= form.x + form.width, `a custom value box: ${JSON.stringify({ box, form })}`);
  }
  for (const remove of await dialog.locator('form button', { hasText: '✕' }).all()) {
    const box = await remove.boundingBox();
    assert.ok(box.width > 0 && box.x + box.width <= form.x + form.width, `a remove button: ${JSON.stringify(box)}`);
  }
  await page.screenshot({ path: path.join(shotDir, 'newcomer-editor.png') });
}

const detailPane = (page) => page.getByTestId('entry-detail');

async function customField(dialog, key, value) {
  await dialog.getByRole('button', { name: '+ Añadir', exact: true }).click();
  await dialog.getByPlaceholder('Nombre', { exact: true }).last().fill(key);
  await dialog.getByPlaceholder('Valor', { exact: true }).last().fill(value);
}

const ENTRIES = [
  {
    type: 'Contraseña',
    title: 'Correo',
    fill: async (d) => {
      await d.getByPlaceholder('p. ej. Gmail').fill('Correo');
      await d.getByPlaceholder('usuario@ejemplo.com').fill('ana.user');
      await d.getByPlaceholder('https://ejemplo.com').fill('https://mail.example.com');
      await d.locator('input[autocomplete="new-password"]').fill('Secret-Pass-1');
      await d.getByPlaceholder('JBSWY3DPEHPK3PXP…').fill('JBSWY3DPEHPK3PXP');
      await d.getByPlaceholder('Notas (opcional)').fill('nota del correo');
    },
    shown: ['ana.user', 'https://mail.example.com', 'Código 2FA', 'nota del correo'],
  },
  {
    type: 'Nota',
    title: 'Wifi',
    fill: async (d) => {
      await d.getByPlaceholder('p. ej. Códigos del wifi').fill('Wifi');
      await d.getByPlaceholder('Escribe aquí tu nota secreta…').fill('clave del wifi 1234');
    },
    shown: ['clave del wifi 1234'],
  },
  {
    type: 'Tarjeta',
    title: 'Visa',
    fill: async (d) => {
      await d.getByPlaceholder('p. ej. Visa personal').fill('Visa');
      await d.getByPlaceholder('Nombre como aparece en la tarjeta').fill('ANA PEREZ');
      await d.getByPlaceholder('1234 5678 9012 3456').fill('4111 1111 1111 1111');
      await d.getByPlaceholder('MM/AA').fill('12/30');
      await d.getByPlaceholder('123', { exact: true }).fill('123');
      await d.getByPlaceholder('Notas (opcional)').fill('tarjeta de casa');
    },
    shown: ['Titular', 'ANA PEREZ', 'Número de tarjeta', '12/30', 'CVV', 'tarjeta de casa'],
  },
  {
    type: 'Identidad',
    title: 'DNI',
    fill: async (d) => {
      await d.getByPlaceholder('p. ej. DNI').fill('DNI');
      await d.getByPlaceholder('Nombre y apellidos').fill('Ana Pérez García');
      await d.getByPlaceholder('12345678Z').fill('12345678Z');
      await d.getByPlaceholder('DD/MM/AAAA').fill('01/02/1990');
      await d.getByPlaceholder('+34 600 000 000').fill('+34 600 111 222');
      await d.getByPlaceholder('Calle, número, ciudad').fill('Calle Mayor 1, Madrid');
    },
    shown: ['Nombre completo', 'Ana Pérez García', '12345678Z', '01/02/1990', '+34 600 111 222', 'Calle Mayor 1, Madrid'],
  },
];

/** One entry of each type with every field, each seen whole in the details. */
async function everyFieldInTheDetails(stack) {
  const { page } = stack;
  await signIn(page, stack);
  for (const entry of ENTRIES) {
    await addEntry(page, entry.type, async (d) => {
      await entry.fill(d);
      await d.getByPlaceholder('trabajo, personal, banco').fill(`etiqueta-${entry.title.toLowerCase()}`);
      await customField(d, 'extra', `valor de ${entry.title}`);
    });
    await page.locator('[data-entry-item]', { hasText: entry.title }).click();
    const pane = detailPane(page);
    await pane.getByText(entry.title, { exact: true }).waitFor();
    await waitFor(async () => {
      const text = await pane.textContent();
      return [...entry.shown, `valor de ${entry.title}`, `etiqueta-${entry.title.toLowerCase()}`].every((t) => text.includes(t));
    }, `every field of ${entry.title} in the details`);
    await page.screenshot({ path: path.join(shotDir, `newcomer-detail-${entry.title.toLowerCase()}.png`) });
  }

  // A secret the code generator cannot read is refused with its reason, and nothing is stored.
  await page.locator('[data-tour="new-entry"]').click();
  const editor = page.getByRole('dialog');
  await editor.getByPlaceholder('p. ej. Gmail').fill('Mala');
  await editor.getByPlaceholder('JBSWY3DPEHPK3PXP…').fill('😀 not base32');
  await editor.getByRole('button', { name: 'Añadir entrada' }).click();
  await editor.getByText('Secreto TOTP inválido (no es base32)').waitFor();
  await page.screenshot({ path: path.join(shotDir, 'newcomer-bad-totp.png') });
  await editor.getByRole('button', { name: 'Cancelar' }).click();
  assert.equal(await page.locator('[data-entry-item]', { hasText: 'Mala' }).count(), 0);
}

/** The details pane follows the list: an entry the chosen category does not hold leaves it. */
async function detailsFollowTheList(stack) {
  const { page, api } = stack;
  await signIn(page, stack);
  await addEntry(page, 'Contraseña', (d) => d.getByPlaceholder('p. ej. Gmail').fill('Favorita'));
  await addEntry(page, 'Contraseña', async (d) => {
    await d.getByPlaceholder('p. ej. Gmail').fill('Trabajo 1');
    await d.getByRole('button', { name: '+', exact: true }).click();
    await d.getByPlaceholder('Nueva categoría').fill('Trabajo');
    await d.getByPlaceholder('Nueva categoría').press('Enter');
  });
  await page.locator('[data-entry-item]', { hasText: 'Favorita' }).click();
  await detailPane(page).getByTitle('Añadir a favoritos').click();
  await page.getByRole('button', { name: /Favoritos/ }).click();
  await page.locator('[data-entry-item]', { hasText: 'Favorita' }).click();
  await detailPane(page).getByTitle('Quitar de favoritos').waitFor();
  await page.locator('aside').getByRole('button', { name: /Trabajo/ }).click();
  await waitFor(async () => (await page.locator('[data-entry-item]').allTextContents()).join() .includes('Trabajo 1'), 'the category listed');
  // One read that does not wait: the pane may go between a count and a text read.
  await waitFor(async () => !(await detailPane(page).allTextContents()).join().includes('Favorita'), 'the pane leaving the favourite');
  await page.screenshot({ path: path.join(shotDir, 'newcomer-pane-follows.png') });
  const stored = await api.invoke('get_entries', { category: null, search: '' });
  assert.equal(stored.find((e) => e.title === 'Favorita').is_favorite, true);
}

const TEAM = 'Equipo Nuevo';

/** Ana invites Beto (after her own address is refused); Beto answers on the printed link's page. */
async function invitationJourney() {
  const links = [];
  await withTwoAccounts(
    async ({ a, b }) => {
      await a.signIn();
      await b.signIn();
      await createCategory(a, TEAM);
      const dialog = a.page.getByRole('dialog', { name: TEAM });
      await dialog.getByRole('tab', { name: 'Miembros' }).click();
      const address = dialog.getByPlaceholder('email@ejemplo.com');
      await address.fill(ACCOUNT_EMAIL.toUpperCase());
      await dialog.getByRole('button', { name: 'Invitar' }).click();
      await dialog.getByText('No puedes invitarte a ti mismo').waitFor();
      await address.fill(SECOND_EMAIL);
      await dialog.getByRole('button', { name: 'Invitar' }).click();
      const link = await waitFor(() => links.find((l) => l.email === SECOND_EMAIL)?.url, 'the invitation link on the terminal');
      await a.page.screenshot({ path: path.join(shotDir, 'newcomer-invited.png') });

      const invitation = await b.context.newPage();
      await invitation.goto(link);
      await invitation.getByRole('heading', { name: `Invitación a «${TEAM}»` }).waitFor();
      await invitation.getByLabel('Contraseña maestra').fill(MASTER_PASSWORD);
      await invitation.screenshot({ path: path.join(shotDir, 'newcomer-invitation-page.png') });
      await invitation.getByRole('button', { name: 'Aceptar' }).click();
      await invitation.getByRole('heading', { name: 'Invitación aceptada' }).waitFor();
      await invitation.close();

      await b.page.bringToFront();
      await b.page.evaluate(() => window.dispatchEvent(new Event('focus')));
      await b.page.locator('aside button').filter({ hasText: TEAM }).waitFor();
      await b.page.screenshot({ path: path.join(shotDir, 'newcomer-invitee-sees-category.png') });
    },
    {
      onBackendLog: (line) => {
        const m = /enlace de invitación para (\S+): (http\S+)/.exec(line);
        if (m) links.push({ email: m[1], url: m[2] });
      },
    },
  );
}

await runFlows('newcomer', [
  ['every header button and settings tab within reach at the default and the minimum size', () => withStack(reachEverything)],
  ['the entry editor keeps its boxes usable', () => withStack(editorFields)],
  ['an entry of each type shows every field in the details', () => withStack(everyFieldInTheDetails)],
  ['the details pane follows the list', () => withStack(detailsFollowTheList)],
  ['an invitation opened from its printed link shows the category to the invitee', invitationJourney],
]);
