import { act, fireEvent, render, screen, within } from '@testing-library/react';
import { describe, expect, it, vi } from 'vitest';
import { DEFAULT_SHORTCUTS, type Shortcuts } from '../src/core/shortcuts';
import { CloudStatusDialog, syncStateLine } from '../src/dialogs/CloudStatusDialog';
import { recoveryFileName, recoveryFileText } from '../src/dialogs/recoveryFile';
import { SettingsDialog, type SettingsDialogProps } from '../src/dialogs/SettingsDialog';
import { ShortcutRecorder } from '../src/dialogs/ShortcutRecorder';
import { recordKey } from '../src/dialogs/shortcutRecording';
import { matchesShortcut, type KeyLike } from '../src/main/shortcutMatch';
import { ScriptedBridge } from './scriptedBridge';

const flush = () => act(async () => {});
const key = (k: string, mods: Partial<KeyLike> = {}): KeyLike => ({ key: k, ctrlKey: false, metaKey: false, shiftKey: false, altKey: false, ...mods });

describe('shortcut recording', () => {
  const cases: Array<{ name: string; event: KeyLike; text: string }> = [
    { name: 'Command and K', event: key('k', { metaKey: true }), text: 'Ctrl+K' },
    { name: 'Shift, Alt and a', event: key('A', { shiftKey: true, altKey: true }), text: 'Alt+Shift+A' },
    { name: 'Shift, Alt and a lower-case key', event: key('a', { shiftKey: true, altKey: true }), text: 'Alt+Shift+A' },
    { name: 'Ctrl, Shift and the space bar', event: key(' ', { ctrlKey: true, shiftKey: true }), text: 'Ctrl+Shift+Space' },
    { name: 'Ctrl and the plus key', event: key('+', { ctrlKey: true }), text: 'Ctrl+Plus' },
    { name: 'a named key', event: key('ArrowUp', { ctrlKey: true, altKey: true }), text: 'Ctrl+Alt+ArrowUp' },
    { name: 'a function key alone', event: key('F5'), text: 'F5' },
    { name: 'an accented letter', event: key('ñ', { ctrlKey: true }), text: 'Ctrl+Ñ' },
  ];
  it.each(cases)('$name is written "$text" and the window matches it again', ({ event, text }) => {
    expect(recordKey(event)).toEqual({ kind: 'set', text });
    expect(matchesShortcut(event, text)).toBe(true);
  });

  it.each(['Control', 'Shift', 'Alt', 'Meta'])('%s alone keeps recording; Escape cancels', (modifier) => {
    expect(recordKey(key(modifier, { ctrlKey: modifier === 'Control', shiftKey: modifier === 'Shift' }))).toEqual({ kind: 'ignore' });
    expect(recordKey(key('Escape', { ctrlKey: true }))).toEqual({ kind: 'cancel' });
  });
});

describe('ShortcutRecorder', () => {
  function setup(value = 'Ctrl+F') {
    const onChange = vi.fn();
    const pageKeys = vi.fn();
    window.addEventListener('keydown', pageKeys);
    const view = render(<ShortcutRecorder label="Buscar" value={value} defaultValue="Ctrl+F" onChange={onChange} />);
    const button = () => screen.getByTitle(/Haz clic para cambiar|Esc para cancelar/);
    return { onChange, pageKeys, view, button, done: () => window.removeEventListener('keydown', pageKeys) };
  }

  it('records past a bare modifier, and the window never sees the keys', () => {
    const { onChange, pageKeys, button, done } = setup();
    fireEvent.click(button());
    expect(button().textContent).toBe('Pulsa una combinación…');
    fireEvent.keyDown(document.body, { key: 'Shift', shiftKey: true });
    expect(button().textContent).toBe('Pulsa una combinación…');
    fireEvent.keyDown(document.body, { key: 'K', shiftKey: true, ctrlKey: true });
    expect(onChange).toHaveBeenCalledWith('Ctrl+Shift+K');
    expect(pageKeys).not.toHaveBeenCalled();
    // Recording ended: the next key is the page's again.
    fireEvent.keyDown(document.body, { key: 'J', ctrlKey: true });
    expect(onChange).toHaveBeenCalledTimes(1);
    expect(pageKeys).toHaveBeenCalledTimes(1);
    done();
  });

  it('leaves the shortcut unchanged on Escape, without closing anything behind it', () => {
    const { onChange, pageKeys, button, done } = setup();
    fireEvent.click(button());
    fireEvent.keyDown(document.body, { key: 'Escape' });
    expect(onChange).not.toHaveBeenCalled();
    expect(pageKeys).not.toHaveBeenCalled();
    expect(button().textContent).toBe('Ctrl+F');
    done();
  });

  it('offers "↺" only while the value differs from the default', () => {
    const { view, onChange, done } = setup('Ctrl+F');
    expect(screen.queryByText('↺')).toBeNull();
    view.rerender(<ShortcutRecorder label="Buscar" value="Ctrl+K" defaultValue="Ctrl+F" onChange={onChange} />);
    fireEvent.click(screen.getByText('↺'));
    expect(onChange).toHaveBeenCalledWith('Ctrl+F');
    done();
  });

  it('stops listening when unmounted mid-recording', () => {
    const { view, button, pageKeys, onChange, done } = setup();
    fireEvent.click(button());
    view.unmount();
    fireEvent.keyDown(document.body, { key: 'K', ctrlKey: true });
    expect(onChange).not.toHaveBeenCalled();
    expect(pageKeys).toHaveBeenCalledTimes(1);
    done();
  });
});

describe('CloudStatusDialog', () => {
  const cases = [
    { state: 'Syncing', text: '↻ Sincronizando…', color: '#eed49f' },
    { state: 'Ok', text: '✓ Al día', color: '#a6da95' },
    { state: 'Error', text: '✕ Error', color: '#ed8796' },
    { state: 'Idle', text: '○ Inactivo', color: '#6e738d' },
    { state: 'Paused', text: '○ Inactivo', color: '#6e738d' },
    // A name the record's own prototype carries is still "any other state".
    { state: 'constructor', text: '○ Inactivo', color: '#6e738d' },
  ];
  it.each(cases)('state $state reads "$text"', ({ state, text, color }) => {
    expect(syncStateLine(state).color).toBe(color);
    render(<CloudStatusDialog syncStatus={{ state, last_sync: null, error: null }} onClose={() => {}} onLogout={() => {}} onSync={async () => {}} />);
    expect(screen.getByTestId('sync-state').textContent).toBe(text);
  });

  it('shows a run in progress until the sync answers, and logs out after closing', async () => {
    let finish: () => void = () => {};
    const onSync = vi.fn(() => new Promise<void>((resolve) => (finish = resolve)));
    const order: string[] = [];
    render(
      <CloudStatusDialog
        syncStatus={{ state: 'Ok', last_sync: null, error: 'Sin conexión: x' }}
        onClose={() => order.push('close')}
        onLogout={() => order.push('logout')}
        onSync={onSync}
      />,
    );
    expect(screen.getByText('Sin conexión: x')).toBeTruthy();
    fireEvent.click(screen.getByRole('button', { name: 'Sincronizar ahora' }));
    const running = screen.getByRole('button', { name: '↻ Sincronizando…' }) as HTMLButtonElement;
    expect(running.disabled).toBe(true);
    await act(async () => finish());
    expect(screen.getByRole('button', { name: 'Sincronizar ahora' })).toBeTruthy();
    fireEvent.click(screen.getByRole('button', { name: 'Cerrar sesión' }));
    expect(order).toEqual(['close', 'logout']);
  });
});

describe('recovery codes file', () => {
  it('numbers the codes right-aligned in two places and ends with an empty line', () => {
    const codes = Array.from({ length: 10 }, (_, i) => `C${i + 1}`);
    const text = recoveryFileText(codes, { title: 'Códigos de recuperación', generatedOn: 'Generados el X', note: 'Nota' });
    const lines = text.split('\n');
    expect(lines.slice(0, 5)).toEqual(['Tessarine — Códigos de recuperación', 'Generados el X', '', 'Nota', '']);
    expect(lines[5]).toBe(' 1. C1');
    expect(lines[14]).toBe('10. C10');
    expect(lines.at(-1)).toBe('');
    expect(lines).toHaveLength(16);
  });

  it('is named by the UTC date, not the local one', () => {
    expect(recoveryFileName(new Date('2026-12-17T23:30:00-05:00'))).toBe('tessarine-recovery-codes-2026-12-18.txt');
  });
});

function settings(overrides: Partial<SettingsDialogProps> = {}) {
  const props: SettingsDialogProps = {
    userEmail: 'ana@example.com',
    displayName: 'Ana',
    avatarUrl: '',
    onDisplayNameChange: vi.fn(),
    onAvatarUpload: vi.fn(async () => 'https://media/avatar.jpg'),
    onAvatarRemove: vi.fn(async () => {}),
    onReplayTutorial: vi.fn(),
    autoLockMin: 0,
    onAutoLockChange: vi.fn(),
    clipboardClearSec: 30,
    onClipboardChange: vi.fn(),
    screenProtection: false,
    onScreenProtectionChange: vi.fn(),
    passwordMaxAge: 90,
    onPasswordMaxAgeChange: vi.fn(),
    shortcuts: { ...DEFAULT_SHORTCUTS },
    onShortcutsChange: vi.fn(),
    teamSection: null,
    onClose: vi.fn(),
    ...overrides,
  };
  const view = render(<SettingsDialog {...props} />);
  const tab = (name: string) => fireEvent.click(screen.getByRole('tab', { name }));
  return { props, view, tab };
}

function core() {
  return new ScriptedBridge()
    .on('recovery_status', { active: false, remaining: 0 })
    .on('get_extension_token', 'tok-123')
    .on('cloud_discord_status', { linked: false, discord_user_id: null, discord_username: null })
    .install();
}

describe('SettingsDialog account tab', () => {
  it('refuses a file that is not an image without calling anything, and uploads the same image twice', async () => {
    core();
    const { props } = settings();
    const input = screen.getByTestId('avatar-input') as HTMLInputElement;
    fireEvent.change(input, { target: { files: [new File(['x'], 'notes.txt', { type: 'text/plain' })] } });
    expect(screen.getByRole('alert').textContent).toBe('Por favor elige un archivo de imagen.');
    expect(props.onAvatarUpload).not.toHaveBeenCalled();
    const image = new File(['png'], 'me.png', { type: 'image/png' });
    for (let i = 0; i < 2; i++) {
      fireEvent.change(input, { target: { files: [image] } });
      await flush();
    }
    expect(props.onAvatarUpload).toHaveBeenCalledTimes(2);
    expect(screen.queryByRole('alert')).toBeNull();
  });

  it('shows an upload failure as its text', async () => {
    core();
    settings({ onAvatarUpload: vi.fn(async () => Promise.reject(new Error('Canvas 2D no disponible'))) });
    fireEvent.change(screen.getByTestId('avatar-input'), { target: { files: [new File(['p'], 'a.png', { type: 'image/png' })] } });
    await flush();
    expect(screen.getByRole('alert').textContent).toBe('Canvas 2D no disponible');
  });

  it('compares the trimmed name: a trailing space changes nothing, an empty name is saved', () => {
    core();
    const { props } = settings();
    const field = screen.getByPlaceholderText('Tu nombre');
    const save = screen.getByRole('button', { name: 'Guardar' }) as HTMLButtonElement;
    fireEvent.change(field, { target: { value: 'Ana ' } });
    expect(save.disabled).toBe(true);
    fireEvent.change(field, { target: { value: '' } });
    expect(save.disabled).toBe(false);
    fireEvent.click(save);
    expect(props.onDisplayNameChange).toHaveBeenCalledWith('');
  });

  it('sends the trimmed e-mail change and keeps the form open with the confirmation', async () => {
    const bridge = core().on('cloud_change_email', null);
    settings();
    fireEvent.click(screen.getByRole('button', { name: 'Cambiar email' }));
    fireEvent.change(screen.getByPlaceholderText('Nuevo email'), { target: { value: '  new@example.com ' } });
    fireEvent.change(screen.getByPlaceholderText('Contraseña actual'), { target: { value: 'pw' } });
    fireEvent.click(screen.getByRole('button', { name: 'Enviar confirmación' }));
    await flush();
    expect(bridge.called('cloud_change_email')[0].args).toEqual({ newEmail: 'new@example.com', currentPassword: 'pw' });
    expect(screen.getByRole('status').textContent).toMatch(/email de confirmación/);
    expect((screen.getByPlaceholderText('Nuevo email') as HTMLInputElement).value).toBe('');
  });
});

describe('SettingsDialog security tab', () => {
  const passwordCases = [
    { name: 'a mismatch is reported before the length', next: 'short1', confirm: 'short2', text: 'Las contraseñas nuevas no coinciden.' },
    { name: 'seven characters are too few', next: '1234567', confirm: '1234567', text: 'La contraseña nueva debe tener al menos 8 caracteres.' },
  ];
  it.each(passwordCases)('$name', ({ next, confirm, text }) => {
    const bridge = core();
    const { tab } = settings();
    tab('Seguridad');
    fireEvent.change(screen.getByPlaceholderText('Contraseña actual'), { target: { value: 'old' } });
    fireEvent.change(screen.getByPlaceholderText('Contraseña nueva'), { target: { value: next } });
    fireEvent.change(screen.getByPlaceholderText('Confirmar contraseña nueva'), { target: { value: confirm } });
    fireEvent.click(screen.getByRole('button', { name: 'Cambiar contraseña' }));
    expect(screen.getByRole('alert').textContent).toBe(text);
    expect(bridge.called('vault_change_password')).toHaveLength(0);
  });

  it('asks before regenerating active codes; no leaves the password and calls nothing', async () => {
    const bridge = core().on('recovery_status', { active: true, remaining: 3 }).on('plugin:dialog|message', 'No');
    const { tab } = settings();
    tab('Seguridad');
    await flush();
    expect(screen.getByTestId('recovery-badge').textContent).toBe('3 códigos restantes');
    const field = screen.getByPlaceholderText(/contraseña maestra para generar/) as HTMLInputElement;
    fireEvent.change(field, { target: { value: 'master' } });
    fireEvent.click(screen.getByRole('button', { name: 'Regenerar códigos' }));
    await flush();
    expect(bridge.called('plugin:dialog|message')).toHaveLength(1);
    expect(bridge.called('recovery_generate')).toHaveLength(0);
    expect(field.value).toBe('master');
  });

  it('shows a new set once, keeps it across tabs, and forgets it only after "saved" is ticked', async () => {
    const codes = ['AAAA-1111', 'BBBB-2222'];
    const bridge = core().on('recovery_generate', codes);
    const { tab } = settings();
    tab('Seguridad');
    await flush();
    fireEvent.change(screen.getByPlaceholderText(/contraseña maestra para generar/), { target: { value: 'master' } });
    fireEvent.click(screen.getByRole('button', { name: 'Generar códigos' }));
    await flush();
    expect(bridge.called('recovery_generate')[0].args).toEqual({ masterPassword: 'master' });
    expect(screen.getByTestId('recovery-badge').textContent).toBe('2 códigos restantes');
    tab('Atajos');
    tab('Seguridad');
    await flush();
    // The tab's status was read again on coming back, but the codes stay on show.
    expect(bridge.called('recovery_status')).toHaveLength(2);
    const panel = screen.getByTestId('recovery-codes');
    expect(within(panel).getByText(/AAAA-1111/)).toBeTruthy();
    const close = within(panel).getByRole('button', { name: 'Cerrar' }) as HTMLButtonElement;
    expect(close.disabled).toBe(true);
    fireEvent.click(within(panel).getByRole('checkbox'));
    fireEvent.click(close);
    expect(screen.queryByTestId('recovery-codes')).toBeNull();
  });
});

describe('SettingsDialog other tabs', () => {
  it('replaces only the recorded member of the shortcut record', () => {
    core();
    const shortcuts: Shortcuts = { search: 'Ctrl+K', newEntry: 'Ctrl+N', lock: 'Ctrl+L', quickAccess: 'Alt+Space' };
    const { props, tab } = settings({ shortcuts });
    tab('Atajos');
    fireEvent.click(screen.getByText('Ctrl+L'));
    fireEvent.keyDown(document.body, { key: 'j', altKey: true });
    expect(props.onShortcutsChange).toHaveBeenLastCalledWith({ ...shortcuts, lock: 'Alt+J' });
    fireEvent.click(screen.getByRole('button', { name: 'Restaurar todos' }));
    expect(props.onShortcutsChange).toHaveBeenLastCalledWith(DEFAULT_SHORTCUTS);
  });

  it('refuses a combination another action holds and says which one, in any case of its letters', () => {
    core();
    const shortcuts: Shortcuts = { search: 'Ctrl+K', newEntry: 'Ctrl+N', lock: 'Ctrl+L', quickAccess: 'Alt+Space' };
    const { props, tab } = settings({ shortcuts });
    tab('Atajos');
    const cases = [
      { recorder: 'Ctrl+K', key: 'l', ctrlKey: true, says: 'Ctrl+L ya es el atajo de «Bloquear»; elige otra combinación.' },
      { recorder: 'Ctrl+N', key: ' ', altKey: true, says: 'Alt+Space ya es el atajo de «Acceso rápido»; elige otra combinación.' },
    ];
    for (const { recorder, says, ...press } of cases) {
      fireEvent.click(screen.getByText(recorder));
      fireEvent.keyDown(document.body, press);
      expect(screen.getByRole('alert').textContent).toBe(says);
    }
    expect(props.onShortcutsChange).not.toHaveBeenCalled();
    fireEvent.click(screen.getByText('Ctrl+K'));
    fireEvent.keyDown(document.body, { key: 'j', ctrlKey: true });
    expect(props.onShortcutsChange).toHaveBeenLastCalledWith({ ...shortcuts, search: 'Ctrl+J' });
    expect(screen.queryByRole('alert')).toBeNull();
  });

  it('reads the token each time its tab opens, masks it until shown, and resets it after a yes', async () => {
    const bridge = core().on('plugin:dialog|message', 'Yes').on('reset_extension_token', 'tok-456');
    const { tab } = settings();
    tab('Extensión');
    await flush();
    const field = screen.getByLabelText('Token de la extensión') as HTMLInputElement;
    expect(field.type).toBe('password');
    expect(field.value).toBe('tok-123');
    fireEvent.click(screen.getByTitle('Ver'));
    expect(field.type).toBe('text');
    fireEvent.click(screen.getByRole('button', { name: 'Regenerar token' }));
    await flush();
    expect(field.value).toBe('tok-456');
    expect(screen.getByRole('status').textContent).toBe('Token regenerado');
    tab('Cuenta');
    tab('Extensión');
    await flush();
    expect(bridge.called('get_extension_token')).toHaveLength(2);
  });

  it('outside cloud mode disables the Discord buttons, shows no status and asks the backend nothing', async () => {
    const bridge = core();
    const { tab } = settings({ userEmail: null });
    tab('Discord');
    await flush();
    expect(screen.getByText('Necesitas una cuenta cloud para vincular Discord.')).toBeTruthy();
    for (const name of ['Conectar con Discord', 'Comprobar estado']) {
      expect((screen.getByRole('button', { name }) as HTMLButtonElement).disabled).toBe(true);
    }
    expect(screen.queryByText('Vinculado como')).toBeNull();
    expect(bridge.called('cloud_discord_status')).toHaveLength(0);
  });

  it('opens the answered Discord address and reports a failure to open it', async () => {
    const bridge = core().on('cloud_discord_start', 'https://discord.example/authorize').fail('plugin:shell|open', 'no browser');
    const { tab } = settings();
    tab('Discord');
    await flush();
    fireEvent.click(screen.getByRole('button', { name: 'Conectar con Discord' }));
    await flush();
    expect(bridge.called('plugin:shell|open')[0].args).toEqual({ path: 'https://discord.example/authorize' });
    expect(screen.getByRole('alert').textContent).toBe('no browser');
  });
});
