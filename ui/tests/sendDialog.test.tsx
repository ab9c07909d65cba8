import { act, fireEvent, render, screen } from '@testing-library/react';
import { describe, expect, it, vi } from 'vitest';
import { App } from '../src/App';
import type { MainDialogsProps } from '../src/main/dialogTypes';
import type { TeamCategory } from '../src/main/Sidebar';
import { SendDialog } from '../src/team/SendDialog';
import { TeamDialogs } from '../src/team/TeamDialogs';
import { SEND_NAME_MAX, canCreateSend, initialSendTab, isUsedUp, prefillSendName, type PasswordSend } from '../src/team/sendLogic';
import { appStartBridge, ScriptedBridge } from './scriptedBridge';

const flush = () => act(async () => {});
const advance = (ms: number) => act(() => vi.advanceTimersByTimeAsync(ms));
const NOW = Date.parse('2026-12-17T12:00:00Z');

function link(id: string, extra: Partial<PasswordSend> = {}): PasswordSend {
  return { id, name: `Enlace ${id}`, expires_at: '2026-12-18T12:00:00Z', max_views: 3, view_count: 0, created_at: '2026-12-17T00:00:00Z', ...extra };
}

const pressed = (group: string) =>
  screen
    .getByRole('group', { name: group })
    .querySelector('[aria-pressed="true"]')?.textContent;

describe('share-link rules', () => {
  const tabCases = [
    { name: 'from the header', password: undefined, note: undefined, tab: 'list' },
    { name: 'an entry with a password', password: 'pw', note: '', tab: 'create' },
    { name: 'a note without a password', password: '', note: 'texto', tab: 'create' },
    { name: 'an entry with neither', password: '', note: '', tab: 'list' },
  ];
  it.each(tabCases)('starts on $tab for $name', ({ password, note, tab }) => {
    expect(initialSendTab(password, note)).toBe(tab);
  });

  const nameCases = [
    { name: 'a short title', title: 'Mail', sent: 'Mail' },
    { name: 'a title over the limit', title: 'N'.repeat(100), sent: 'N'.repeat(SEND_NAME_MAX) },
    { name: 'a cut that would split an emoji', title: 'N'.repeat(SEND_NAME_MAX - 1) + '🔑 banco', sent: 'N'.repeat(SEND_NAME_MAX - 1) },
  ];
  it.each(nameCases)('prefills $name as a name the form accepts', ({ title, sent }) => {
    expect(prefillSendName(title)).toBe(sent);
    expect(canCreateSend(prefillSendName(title), 'pw', '')).toBe(true);
  });
  it('refuses a name over the limit however it got there', () => {
    expect(canCreateSend('N'.repeat(SEND_NAME_MAX + 1), 'pw', '')).toBe(false);
  });

  const usedUpCases = [
    { name: 'views left before expiry', send: link('a', { view_count: 2 }), usedUp: false },
    { name: 'views used up before expiry', send: link('b', { view_count: 3, max_views: 3 }), usedUp: true },
    { name: 'more views than allowed', send: link('c', { view_count: 4, max_views: 3 }), usedUp: true },
    { name: 'past expiry with views left', send: link('d', { expires_at: '2026-12-17T11:59:59Z' }), usedUp: true },
    { name: 'an unreadable expiry with views left', send: link('e', { expires_at: 'pronto' }), usedUp: false },
  ];
  it.each(usedUpCases)('$name', ({ send, usedUp }) => {
    expect(isUsedUp(send, NOW)).toBe(usedUp);
  });
});

describe('SendDialog', () => {
  it('opens prefilled on the create tab from an entry, and on the list from the header', async () => {
    const core = new ScriptedBridge().on('cloud_send_list', []).install();
    const view = render(<SendDialog initialName="Mail" initialPassword="s3cret" initialNote="nota" onClose={() => {}} />);
    expect(screen.getByRole('tab', { name: 'Crear enlace', selected: true })).toBeTruthy();
    expect(screen.getByDisplayValue('Mail')).toBeTruthy();
    expect(screen.getByDisplayValue('s3cret')).toBeTruthy();
    expect(screen.getByDisplayValue('nota')).toBeTruthy();
    expect(core.called('cloud_send_list')).toEqual([]);
    view.unmount();

    render(<SendDialog onClose={() => {}} />);
    await flush();
    expect(screen.getByRole('tab', { name: 'Mis enlaces', selected: true })).toBeTruthy();
    expect(screen.getByText('No tienes enlaces activos')).toBeTruthy();
    expect(core.called('cloud_send_list')).toHaveLength(1);
  });

  const formCases = [
    { name: 'a name of spaces', fill: { name: '   ', password: 'pw', note: '' }, allowed: false },
    { name: 'nothing to share', fill: { name: 'Wifi', password: '', note: '' }, allowed: false },
    { name: 'a note without a password', fill: { name: ' Wifi ', password: '', note: 'clave 1234' }, allowed: true },
  ];
  it.each(formCases)('submits $name only when allowed', async ({ fill, allowed }) => {
    const core = new ScriptedBridge().on('cloud_send_create', { url: 'http://x/share?id=1#key=k', id: '1', expires_at: '2026-12-18T12:00:00Z' }).install();
    render(<SendDialog initialNote="x" onClose={() => {}} />);
    fireEvent.change(screen.getByPlaceholderText('p. ej. Wifi de la oficina'), { target: { value: fill.name } });
    fireEvent.change(document.querySelector('input[type="password"]')!, { target: { value: fill.password } });
    fireEvent.change(screen.getByPlaceholderText('Nota opcional para el destinatario'), { target: { value: fill.note } });
    expect((screen.getByRole('button', { name: 'Crear enlace' }) as HTMLButtonElement).disabled).toBe(!allowed);
    fireEvent.submit(screen.getByPlaceholderText('p. ej. Wifi de la oficina').closest('form')!);
    await flush();
    expect(core.called('cloud_send_create').map((c) => c.args)).toEqual(
      allowed ? [{ name: 'Wifi', password: '', note: 'clave 1234', expiresInH: 24, maxViews: 1 }] : [],
    );
  });

  it('marks the name as required and says what is missing while "Crear enlace" is disabled', () => {
    new ScriptedBridge().install();
    render(<SendDialog initialNote="x" onClose={() => {}} />);
    const name = screen.getByPlaceholderText('p. ej. Wifi de la oficina');
    expect(name.closest('label')?.textContent).toContain('Nombre *');
    const cases = [
      { name: '', note: 'x', says: 'Escribe un nombre para el enlace' },
      { name: 'Wifi', note: '', says: 'Escribe una contraseña o una nota que compartir' },
      { name: 'Wifi', note: 'x', says: null },
    ];
    for (const c of cases) {
      fireEvent.change(name, { target: { value: c.name } });
      fireEvent.change(screen.getByPlaceholderText('Nota opcional para el destinatario'), { target: { value: c.note } });
      expect(screen.queryByText(/^Escribe /)?.textContent ?? null).toBe(c.says);
      expect((screen.getByRole('button', { name: 'Crear enlace' }) as HTMLButtonElement).disabled).toBe(c.says !== null);
    }
  });

  it('closes on Escape like the other dialogs', () => {
    new ScriptedBridge().on('cloud_send_list', []).install();
    const onClose = vi.fn();
    render(<SendDialog onClose={onClose} />);
    fireEvent.keyDown(window, { key: 'Escape' });
    expect(onClose).toHaveBeenCalledTimes(1);
  });

  it('shows the link with a copy mark for 2 s, and "create another" resets the form to 24 h and 1 view', async () => {
    vi.useFakeTimers();
    vi.setSystemTime(NOW);
    const writes: string[] = [];
    Object.defineProperty(navigator, 'clipboard', { configurable: true, value: { writeText: async (text: string) => void writes.push(text) } });
    const url = 'http://127.0.0.1:54321/share?id=9#key=abc';
    const core = new ScriptedBridge().on('cloud_send_create', { url, id: '9', expires_at: '2026-12-20T12:00:00Z' }).install();
    render(<SendDialog initialName="Mail" initialPassword="pw" onClose={() => {}} />);
    fireEvent.click(screen.getByRole('button', { name: '7 días' }));
    fireEvent.click(screen.getByRole('button', { name: '5' }));
    fireEvent.click(screen.getByRole('button', { name: 'Crear enlace' }));
    await advance(0);
    expect(core.called('cloud_send_create')[0].args).toMatchObject({ expiresInH: 168, maxViews: 5 });
    expect(screen.getByDisplayValue(url)).toBeTruthy();
    expect(screen.getByText(/^⚠ El enlace caduca el .*2026/)).toBeTruthy();

    fireEvent.click(screen.getByRole('button', { name: 'Copiar' }));
    await advance(0);
    expect(writes).toEqual([url]);
    expect(screen.getByRole('button', { name: '✓' })).toBeTruthy();
    await advance(1999);
    expect(screen.getByRole('button', { name: '✓' })).toBeTruthy();
    await advance(1);
    expect(screen.getByRole('button', { name: 'Copiar' })).toBeTruthy();

    fireEvent.click(screen.getByRole('button', { name: 'Crear otro' }));
    expect((screen.getByPlaceholderText('p. ej. Wifi de la oficina') as HTMLInputElement).value).toBe('');
    expect((document.querySelector('input[type="password"]') as HTMLInputElement).value).toBe('');
    expect(pressed('Caduca en')).toBe('1 día');
    expect(pressed('Visitas máximas')).toBe('1');
  });

  it('keeps the typed values and shows a failed creation in red', async () => {
    new ScriptedBridge().fail('cloud_send_create', 'No hay sesión cloud activa').install();
    render(<SendDialog initialName="Mail" initialPassword="pw" onClose={() => {}} />);
    fireEvent.click(screen.getByRole('button', { name: 'Crear enlace' }));
    await flush();
    expect(screen.getByRole('alert').textContent).toBe('No hay sesión cloud activa');
    expect(screen.getByDisplayValue('Mail')).toBeTruthy();
  });

  it('dims used-up links, marks expired ones, and rereads the list each time its tab opens', async () => {
    vi.useFakeTimers();
    vi.setSystemTime(NOW);
    const core = new ScriptedBridge()
      .on('cloud_send_list', [link('fresh'), link('seen', { view_count: 3, max_views: 3 }), link('old', { expires_at: '2026-12-17T11:00:00Z' })])
      .install();
    render(<SendDialog onClose={() => {}} />);
    await advance(0);
    const rows = [...document.querySelectorAll<HTMLElement>('[data-send-row]')];
    expect(rows.map((r) => r.style.opacity)).toEqual(['', '0.6', '0.6']);
    expect(rows[1].textContent).toContain('3 / 3 visitas · Caduca el');
    expect(rows[2].textContent).toContain('0 / 3 visitas · Caducado');
    fireEvent.click(screen.getByRole('tab', { name: 'Crear enlace' }));
    fireEvent.click(screen.getByRole('tab', { name: 'Mis enlaces' }));
    await advance(0);
    expect(core.called('cloud_send_list')).toHaveLength(2);
  });

  it('says why the list could not be read instead of showing it empty', async () => {
    const failure = 'Error del servidor: listar sends (HTTP 500 Internal Server Error)';
    new ScriptedBridge().fail('cloud_send_list', failure).install();
    render(<SendDialog onClose={() => {}} />);
    await flush();
    expect(screen.getByRole('alert').textContent).toBe(failure);
    expect(screen.queryByText('No tienes enlaces activos')).toBeNull();
  });

  it('drops a deleted row, and keeps it with the alert when the delete is refused', async () => {
    const core = new ScriptedBridge()
      .on('cloud_send_list', [link('a'), link('b')])
      .on('plugin:dialog|message', 'Yes')
      .on('cloud_send_delete', ({ sendId }: Record<string, unknown>) => {
        if (sendId === 'b') throw 'borrar send: denegado';
        return null;
      })
      .install();
    render(<SendDialog onClose={() => {}} />);
    await flush();
    const [first, second] = screen.getAllByTitle('Eliminar enlace');
    fireEvent.click(first);
    await flush();
    expect(screen.queryByText('Enlace a')).toBeNull();
    fireEvent.click(second);
    await flush();
    expect(screen.getByText('Enlace b')).toBeTruthy();
    expect(core.called('plugin:dialog|message').map((c) => c.args.message)).toEqual([
      '¿Eliminar este enlace? Dejará de funcionar al momento.',
      '¿Eliminar este enlace? Dejará de funcionar al momento.',
      'borrar send: denegado',
    ]);
  });
});

describe('team dialogs in the main window', () => {
  const team: TeamCategory = { id: 'c1', name: 'Oficina', owner_id: 'me', enc_key: 'k' };
  function dialogs(extra: Partial<MainDialogsProps> = {}) {
    let list: TeamCategory[] = [team, { id: 'c2', name: 'Casa', enc_key: 'k2' }];
    const props = {
      flags: {},
      close: vi.fn(),
      share: null,
      teamCategory: team,
      openTeamCategory: vi.fn(),
      closeTeamCategory: vi.fn(),
      teamCategories: list,
      setTeamCategories: vi.fn((update: (l: TeamCategory[]) => TeamCategory[]) => void (list = update(list))),
      ...extra,
    } as unknown as MainDialogsProps;
    const view = render(<TeamDialogs {...props} />);
    return { props, list: () => list, view };
  }
  const core = () =>
    new ScriptedBridge()
      .on('vault_get_setting', 'me')
      .on('team_list_entries', [])
      .on('team_list_members', [])
      .on('team_list_invitations', [])
      .on('plugin:dialog|message', 'Yes')
      .on('team_delete_category', null)
      .on('team_rename_category', null)
      .install();

  it('drops a deleted category and closes its dialog', async () => {
    core();
    const { props, list } = dialogs();
    await flush();
    fireEvent.click(screen.getByRole('button', { name: 'Eliminar categoría' }));
    await flush();
    expect(list().map((c) => c.id)).toEqual(['c2']);
    expect(props.closeTeamCategory).toHaveBeenCalled();
  });

  it('renames the category in the list and in the open dialog', async () => {
    core();
    const { props, list } = dialogs();
    await flush();
    fireEvent.click(screen.getByTitle('Renombrar categoría'));
    fireEvent.change(screen.getByLabelText('Renombrar categoría'), { target: { value: 'Sede' } });
    fireEvent.keyDown(screen.getByLabelText('Renombrar categoría'), { key: 'Enter' });
    await flush();
    expect(list().map((c) => c.name)).toEqual(['Sede', 'Casa']);
    expect(props.openTeamCategory).toHaveBeenCalledWith({ ...team, name: 'Sede' });
  });

  it('renames in the list but does not reopen a dialog closed while the rename ran', async () => {
    let answer: () => void = () => {};
    core().on('team_rename_category', () => new Promise<null>((resolve) => (answer = () => resolve(null))));
    const { props, list, view } = dialogs();
    await flush();
    fireEvent.click(screen.getByTitle('Renombrar categoría'));
    const field = screen.getByLabelText('Renombrar categoría');
    fireEvent.change(field, { target: { value: 'Sede' } });
    // Reaching for the close cross takes the focus from the field first, which commits the rename.
    fireEvent.blur(field);
    fireEvent.click(screen.getAllByRole('button', { name: 'Cerrar' })[0]);
    expect(props.closeTeamCategory).toHaveBeenCalled();
    view.rerender(<TeamDialogs {...props} teamCategory={null} />);
    await act(async () => answer());
    expect(list().map((c) => c.name)).toEqual(['Sede', 'Casa']);
    expect(props.openTeamCategory).not.toHaveBeenCalled();
  });

  it('opens a category chosen in the team search', async () => {
    new ScriptedBridge().on('team_list_entries', [{ id: 'e', title: 'Router', username: '', password: '', url: '', notes: '', totp_secret: '', created_by: 'me' }]).install();
    const { props } = dialogs({ teamCategory: null, flags: { teamSearch: true } });
    await flush();
    fireEvent.click(screen.getAllByText('Router')[0]);
    expect(props.openTeamCategory).toHaveBeenCalledWith(team);
    expect(props.close).toHaveBeenCalledWith('teamSearch');
  });

  it('shows the team search only once a category is listed, and opens a sidebar category in its dialog', async () => {
    let listed: TeamCategory[] = [];
    appStartBridge('me@example.com')
      .on('vault_get_setting', ({ key }: Record<string, unknown>) => (key === 'cloud_user_id' ? 'me' : null))
      .on('team_list_categories', () => listed)
      .on('team_list_entries', [])
      .on('team_list_members', [])
      .on('team_list_invitations', [])
      .install();
    // The window is a chunk of its own; loaded here, it does not race the waits below.
    await import('../src/main/MainWindow');
    render(<App />);
    fireEvent.change(await screen.findByPlaceholderText('Contraseña maestra'), { target: { value: 'pw' } });
    fireEvent.click(screen.getByRole('button', { name: 'Desbloquear' }));
    await screen.findByTitle('Compartir una contraseña con un enlace');
    expect(screen.queryByTitle('Buscar en categorías de equipo')).toBeNull();

    listed = [team];
    act(() => void window.dispatchEvent(new Event('focus')));
    await screen.findByTitle('Buscar en categorías de equipo');
    fireEvent.click(screen.getByRole('button', { name: /Oficina/ }));
    await screen.findByRole('dialog', { name: 'Oficina' });
  });
});
