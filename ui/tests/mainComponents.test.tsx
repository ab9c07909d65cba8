import { act, fireEvent, render, renderHook, screen, within } from '@testing-library/react';
import { describe, expect, it, vi } from 'vitest';
import { App } from '../src/App';
import { isWebAddress, openUrl } from '../src/core/shellOpen';
import { EntryCard } from '../src/main/EntryCard';
import { EntryDetail } from '../src/main/EntryDetail';
import { DUPLICATE_CHECK_MS, EntryDialog } from '../src/main/EntryDialog';
import { Favicon } from '../src/main/Favicon';
import { moveEntries } from '../src/main/MainWindow';
import { NotePreview, NoteText, detailBlocks, inlineParts, previewBlocks } from '../src/main/notes';
import { useDevicePreferences } from '../src/main/useDevicePreferences';
import { useTeamCategories } from '../src/main/mainEffects';
import { useWindowedRows } from '../src/main/windowing';
import { SHORTCUTS_STORAGE_KEY } from '../src/main/shortcutMatch';
import i18n from '../src/core/shortcuts';
import { entry } from './entryFixture';
import { appStartBridge, ScriptedBridge } from './scriptedBridge';

const flush = () => act(async () => {});
const advance = (ms: number) => act(() => vi.advanceTimersByTimeAsync(ms));

describe('note renderers', () => {
  it('finds bold, then italic, then code, each the shortest span', () => {
    expect(inlineParts('**bold** plain *it* `c` **x')).toEqual([
      { kind: 'bold', text: 'bold' },
      { kind: 'text', text: ' plain ' },
      { kind: 'italic', text: 'it' },
      { kind: 'text', text: ' ' },
      { kind: 'code', text: 'c' },
      { kind: 'text', text: ' **x' },
    ]);
  });

  const cases = [
    { line: '## Sub', detail: { kind: 'h2', text: 'Sub', inline: false }, preview: { kind: 'subheading', text: 'Sub', inline: true } },
    { line: '#\tTab', detail: { kind: 'h1', text: 'Tab', inline: false }, preview: { kind: 'paragraph', text: '#\tTab', inline: true } },
    { line: '- ', detail: { kind: 'list', items: [''] }, preview: { kind: 'list', items: [''] } },
    { line: '* x', detail: { kind: 'paragraph', text: '* x', inline: true }, preview: { kind: 'list', items: ['x'] } },
    { line: '> q', detail: { kind: 'quote', text: 'q', inline: true }, preview: { kind: 'quote', text: 'q', inline: true } },
    { line: '   ', detail: { kind: 'gap' }, preview: { kind: 'paragraph', text: '   ', inline: true } },
  ];
  it.each(cases)('reads "$line" in both renderers', ({ line, detail, preview }) => {
    expect(detailBlocks(line)).toEqual([detail]);
    expect(previewBlocks(line)).toEqual([preview]);
  });

  it('groups bullets, closes the list on another block, and drops a leading empty line on the card', () => {
    expect(previewBlocks('\n- a\n- b\ntext\n')).toEqual([
      { kind: 'list', items: ['a', 'b'] },
      { kind: 'paragraph', text: 'text', inline: true },
      { kind: 'gap' },
    ]);
  });

  it('shows markup in a note as text, never as elements', () => {
    const note = '<img src=x onerror=alert(1)> **<b>bold</b>**';
    for (const Renderer of [NoteText, NotePreview]) {
      const { container, unmount } = render(<Renderer text={note} />);
      expect(container.querySelector('img')).toBeNull();
      expect(container.querySelector('b')).toBeNull();
      expect(container.textContent).toContain('<img src=x onerror=alert(1)>');
      expect(container.querySelector('strong')?.textContent).toBe('<b>bold</b>');
      unmount();
    }
  });
});

describe('copy with automatic clear', () => {
  function setup(delay: number, url = '') {
    vi.useFakeTimers();
    const core = new ScriptedBridge()
      .on('get_password', 'pw')
      .on('mark_entry_used', null)
      .on('clear_clipboard', null)
      .on('plugin:shell|open', null)
      .install();
    const writes: string[] = [];
    Object.defineProperty(navigator, 'clipboard', {
      configurable: true,
      value: { writeText: async (text: string) => void writes.push(text) },
    });
    const card = render(
      <EntryCard
        entry={entry(7, 'Mail', { url })}
        onEdit={() => {}}
        onDelete={() => {}}
        onToggleFavorite={() => {}}
        getPassword={async () => 'pw'}
        clipboardClearSeconds={delay}
        selectionMode={false}
        isSelected={false}
        onToggleSelect={() => {}}
      />,
    );
    const copy = () => act(async () => void fireEvent.click(screen.getByRole('button', { name: /^Copiar$|✓/ })));
    return { core, writes, card, copy };
  }

  it('clears once, 30 s after the last of two copies 10 s apart, counting down from 30 again', async () => {
    const { core, writes, copy } = setup(30);
    await copy();
    await flush();
    expect(writes).toEqual(['pw']);
    expect(screen.getByText(/se borra en 30s/)).toBeTruthy();
    await advance(10_000);
    await copy();
    await flush();
    expect(screen.getByText(/se borra en 30s/)).toBeTruthy();
    await advance(1_000);
    expect(screen.getByText(/se borra en 29s/)).toBeTruthy();
    await advance(28_000);
    expect(core.called('clear_clipboard')).toHaveLength(0);
    await advance(1_000);
    expect(core.called('clear_clipboard')).toHaveLength(1);
    expect(core.called('mark_entry_used')).toHaveLength(2);
  });

  it('never clears with the delay at 0', async () => {
    const { core, copy } = setup(0);
    await copy();
    await advance(120_000);
    expect(core.called('clear_clipboard')).toHaveLength(0);
  });

  it('clears the copy made by "open and copy" as well', async () => {
    const { core, writes } = setup(15, 'https://mail.example.com');
    await act(async () => void fireEvent.click(screen.getByRole('button', { name: 'Abrir y copiar' })));
    await flush();
    expect(writes).toEqual(['pw']);
    expect(core.called('plugin:shell|open')).toHaveLength(1);
    await advance(14_999);
    expect(core.called('clear_clipboard')).toHaveLength(0);
    await advance(1);
    expect(core.called('clear_clipboard')).toHaveLength(1);
  });

  it('still clears after the card leaves the screen', async () => {
    const { core, card, copy } = setup(15);
    await copy();
    card.unmount();
    await advance(15_000);
    expect(core.called('clear_clipboard')).toHaveLength(1);
  });
});

describe('opening an entry\'s address', () => {
  const addresses = [
    { url: 'https://example.com/login', web: true },
    { url: 'HTTP://127.0.0.1:8080', web: true },
    { url: 'javascript:alert(document.cookie)', web: false },
    { url: ' javascript:alert(1)', web: false },
    { url: 'file:///etc/passwd', web: false },
    { url: 'mailto:ana@example.com', web: false },
    { url: 'data:text/html,<script>alert(1)</script>', web: false },
    { url: 'example.com', web: false },
    { url: 'https://', web: false },
  ];

  it.each(addresses)('$url goes to the opener only when it is a web address', async ({ url, web }) => {
    expect(isWebAddress(url)).toBe(web);
    const core = new ScriptedBridge().on('plugin:shell|open', null).install();
    const opened = openUrl(url);
    if (web) await expect(opened).resolves.toBeUndefined();
    else await expect(opened).rejects.toThrow('refusing to open');
    expect(core.called('plugin:shell|open')).toEqual(web ? [{ cmd: 'plugin:shell|open', args: { path: url } }] : []);
  });

  it.each(addresses)('a card shows $url as a link and offers to open it only when it is a web address', ({ url, web }) => {
    new ScriptedBridge().on('plugin:shell|open', null).install();
    const { container, unmount } = render(
      <EntryCard
        entry={entry(7, 'Mail', { url })}
        onEdit={() => {}}
        onDelete={() => {}}
        onToggleFavorite={() => {}}
        getPassword={async () => 'pw'}
        clipboardClearSeconds={30}
        selectionMode={false}
        isSelected={false}
        onToggleSelect={() => {}}
      />,
    );
    expect(container.querySelector('a') !== null).toBe(web);
    expect(screen.queryByRole('button', { name: 'Abrir y copiar' }) !== null).toBe(web);
    if (url.trim()) expect(container.textContent).toContain(url.trim());
    unmount();
  });
});

describe('copies in the detail pane', () => {
  const card = JSON.stringify({ number: '4111111111111111', expiry: '12/30', cvv: '123', holder: 'Ana' });
  const identity = JSON.stringify({ id_number: 'X123', birth_date: '1990-01-01', phone: '600', address: 'Calle 1' });
  const custom = JSON.stringify([{ key: 'PIN', value: '9876' }]);
  const cases = [
    { type: 'password', secret: 'pw', label: 'Contraseña', clears: true },
    { type: 'password', secret: 'pw', label: 'Usuario', clears: false },
    { type: 'password', secret: 'pw', label: 'URL', clears: false },
    { type: 'password', secret: 'pw', label: 'PIN', clears: false },
    { type: 'card', secret: card, label: 'CVV', clears: true },
    { type: 'card', secret: card, label: 'Número de tarjeta', clears: false },
    { type: 'card', secret: card, label: 'Caducidad', clears: false },
    { type: 'identity', secret: identity, label: 'Número de documento', clears: false },
    { type: 'note', secret: 'text', label: 'Nota', clears: false },
  ];
  for (const { type, secret, label, clears } of cases) {
    it(`${type}: copying "${label}" ${clears ? 'clears' : 'leaves'} the clipboard`, async () => {
      vi.useFakeTimers();
      const core = new ScriptedBridge()
        .on('get_password', secret)
        .on('get_password_history', [])
        .on('mark_entry_used', null)
        .on('clear_clipboard', null)
        .install();
      Object.defineProperty(navigator, 'clipboard', { configurable: true, value: { writeText: async () => {} } });
      const shown = entry(7, 'Item', { entry_type: type, username: 'ana', url: 'https://mail.example', custom_fields: custom });
      render(
        <EntryDetail
          entry={shown}
          onEdit={() => {}}
          onDelete={() => {}}
          onToggleFavorite={() => {}}
          getPassword={async () => secret}
          clipboardClearSec={20}
        />,
      );
      await flush();
      const box = screen.getByText(label, { selector: 'div' }).closest('.rounded-lg') as HTMLElement;
      await act(async () => void fireEvent.click(within(box).getByRole('button', { name: 'Copiar' })));
      await advance(20_000);
      expect(core.called('clear_clipboard')).toHaveLength(clears ? 1 : 0);
    });
  }
});

/** The app on the unlock screen of a stored account, unlocked into the main window. */
async function openUnlocked() {
    render(<App />);
    await advance(50);
    fireEvent.change(screen.getByPlaceholderText('Contraseña maestra'), { target: { value: 'pw' } });
    await act(async () => void fireEvent.click(screen.getByRole('button', { name: 'Desbloquear' })));
    await advance(50);
}

describe('the editor in the window', () => {
  it('stays open with the typed values and the refusal when the save is refused', async () => {
    vi.useFakeTimers();
    appStartBridge('ana@example.com')
      .on('vault_unlock', true)
      .on('find_entries_by_url', [])
      .on('password_strength', { score: 0, label: 'Vacía' })
      .fail('add_entry', 'Error de base de datos: disk I/O error')
      .install();
    await openUnlocked();
    await act(async () => void fireEvent.click(screen.getByRole('button', { name: '+' })));
    const editor = () => screen.getByRole('heading', { name: 'Nueva entrada' }).closest('[role="dialog"]') as HTMLElement;
    const dialog = editor();
    const title = dialog.querySelector('input') as HTMLInputElement;
    fireEvent.change(title, { target: { value: 'Banco' } });
    await act(async () => void fireEvent.click(within(dialog).getByRole('button', { name: 'Añadir entrada' })));
    await advance(50);
    expect(editor()).toBe(dialog);
    expect(title.value).toBe('Banco');
    expect(within(dialog).getByRole('alert').textContent).toBe('Error de base de datos: disk I/O error');
  });
});

describe('team categories in the sidebar', () => {
  it('say why they could not be read instead of showing none, until a read goes through', async () => {
    vi.useFakeTimers();
    const unread = 'Error del servidor (500) en lectura de datos del equipo. Inténtalo de nuevo.';
    let fails = true;
    appStartBridge('ana@example.com')
      .on('vault_unlock', true)
      .on('team_list_categories', () => {
        if (fails) throw unread;
        return [{ id: 'c1', name: 'Oficina', owner_id: 'o', enc_key: 'k' }];
      })
      .install();
    await openUnlocked();
    const sidebar = () => screen.getByRole('complementary');
    expect(within(sidebar()).getByText('Categorías de equipo')).toBeTruthy();
    expect(within(sidebar()).getByRole('alert').textContent).toBe(unread);
    fails = false;
    await act(async () => void window.dispatchEvent(new Event('focus')));
    await advance(50);
    expect(within(sidebar()).queryByRole('alert')).toBeNull();
    expect(within(sidebar()).getByText('Oficina')).toBeTruthy();
  });
});

describe('moving selected entries', () => {
  it('moves three to a team, skipping the one the backend refuses', async () => {
    let n = 0;
    const core = new ScriptedBridge()
      .on('team_move_local_entry', () => {
        n += 1;
        if (n === 2) throw 'Sin permiso';
        return null;
      })
      .install();
    await moveEntries([1, 2, 3], 'team:t1', [{ id: 't1', name: 'Ops', enc_key: 'k' }]);
    expect(core.called('team_move_local_entry').map((c) => c.args)).toEqual([
      { entryId: 1, categoryId: 't1', encKey: 'k' },
      { entryId: 2, categoryId: 't1', encKey: 'k' },
      { entryId: 3, categoryId: 't1', encKey: 'k' },
    ]);
  });

  it('stops without a call when the team is gone, and moves locally by name', async () => {
    const core = new ScriptedBridge().on('move_entry_category', null).install();
    await moveEntries([1], 'team:gone', []);
    await moveEntries([4, 5], 'Bank', []);
    expect(core.calls.map((c) => [c.cmd, c.args])).toEqual([
      ['move_entry_category', { id: 4, category: 'Bank' }],
      ['move_entry_category', { id: 5, category: 'Bank' }],
    ]);
  });
});

describe('device preferences', () => {
  it('a refused quick-access shortcut restores the record, alerts and registers the previous one again', async () => {
    localStorage.clear();
    const core = new ScriptedBridge()
      .on('set_quickaccess_shortcut', ({ shortcut }: Record<string, unknown>) => {
        if (shortcut === 'Ctrl+Alt+Q') throw 'held by another program';
        return null;
      })
      .on('plugin:dialog|message', 'Ok')
      .install();
    const { result } = renderHook(() => useDevicePreferences());
    await flush();
    expect(core.calls).toEqual([]);
    await act(() => result.current.onShortcutsChange({ ...result.current.shortcuts, quickAccess: 'Ctrl+Alt+Q' }));
    expect(core.calls.map((c) => c.cmd)).toEqual(['set_quickaccess_shortcut', 'plugin:dialog|message', 'set_quickaccess_shortcut']);
    expect(core.calls[1].args.message).toContain('held by another program');
    expect(core.calls[2].args).toEqual({ shortcut: 'Ctrl+Shift+Space' });
    expect(result.current.shortcuts.quickAccess).toBe('Ctrl+Shift+Space');
    expect(JSON.parse(localStorage.getItem(SHORTCUTS_STORAGE_KEY)!).quickAccess).toBe('Ctrl+Shift+Space');
  });

  it('registers a stored non-default shortcut and screen protection at mount', async () => {
    localStorage.clear();
    localStorage.setItem(SHORTCUTS_STORAGE_KEY, '{"quickAccess":"Ctrl+Alt+K"}');
    localStorage.setItem('screen_protection', 'true');
    const core = new ScriptedBridge().on('set_quickaccess_shortcut', null).on('set_content_protection', null).install();
    renderHook(() => useDevicePreferences());
    await flush();
    expect(core.calls.map((c) => [c.cmd, c.args])).toEqual([
      ['set_content_protection', { enabled: true }],
      ['set_quickaccess_shortcut', { shortcut: 'Ctrl+Alt+K' }],
    ]);
    localStorage.clear();
  });
});

describe('windowed list', () => {
  // jsdom lays nothing out; the viewport height is what the rows need.
  function Rows({ count, renders }: { count: number; renders: number[] }) {
    const { ref, range } = useWindowedRows(count, 40);
    renders.push(range.end - range.start);
    return <div ref={ref} data-testid="rows" />;
  }

  it('fills the viewport on the first render when a list of the same kind mounts again', () => {
    const height = vi.spyOn(HTMLElement.prototype, 'clientHeight', 'get').mockReturnValue(400);
    try {
      const first: number[] = [];
      const view = render(<Rows count={1000} renders={first} />);
      expect(first.at(-1)).toBe(17);
      view.unmount();

      const again: number[] = [];
      render(<Rows count={1000} renders={again} />);
      expect(again).toEqual([17]);
    } finally {
      height.mockRestore();
    }
  });
});

describe('answers that arrive after the view moved on', () => {
  it('hides only the icon whose address failed, so the next entry in the same pane shows its own', () => {
    const view = render(<Favicon url="https://broken.example" size={48} />);
    fireEvent.error(view.container.querySelector('img')!);
    expect(view.container.querySelector('img')).toBeNull();
    view.rerender(<Favicon url="https://bank.example/login" size={48} />);
    expect(view.container.querySelector('img')?.getAttribute('src')).toContain('bank.example');
  });

  it('drops a duplicate warning for an address typed over since', async () => {
    vi.useFakeTimers();
    try {
      const pending: Array<(list: unknown) => void> = [];
      new ScriptedBridge()
        .on('find_entries_by_url', () => new Promise((resolve) => pending.push(resolve)))
        .on('password_strength', { score: 0, label: 'Vacía' })
        .install();
      const view = render(<EntryDialog categories={[]} onSave={async () => null} onClose={() => {}} error={null} clearError={() => {}} />);
      const url = view.container.querySelector('input[type="url"]')!;
      fireEvent.change(url, { target: { value: 'https://bank.example' } });
      await advance(DUPLICATE_CHECK_MS);
      expect(pending).toHaveLength(1);
      fireEvent.change(url, { target: { value: '' } });
      await act(async () => pending[0]([entry(7, 'Bank')]));
      expect(view.container.textContent).not.toContain('⚠');
    } finally {
      vi.useRealTimers();
    }
  });

  const secretLoads = [
    { name: 'still loading', settle: null, shown: 'Cargando el secreto guardado…' },
    { name: 'failed', settle: 'Descifrado fallido', shown: 'No se pudo cargar el secreto guardado: Descifrado fallido' },
  ];
  it.each(secretLoads)('never saves an edit while the stored secret is $name', async ({ settle, shown }) => {
    let fail: (text: string) => void = () => {};
    new ScriptedBridge()
      .on('get_password', () => new Promise((_, reject) => (fail = reject)))
      .on('get_password_history', [])
      .on('password_strength', { score: 0, label: 'Vacía' })
      .install();
    const onSave = vi.fn(async () => null);
    const view = render(<EntryDialog entry={entry(3, 'Bank')} categories={[]} onSave={onSave} onClose={() => {}} error={null} clearError={() => {}} />);
    await flush();
    if (settle) await act(async () => fail(settle));
    const save = screen.getByRole('button', { name: 'Guardar cambios' });
    expect(save).toHaveProperty('disabled', true);
    expect(view.container.textContent).toContain(shown);
    fireEvent.submit(view.container.querySelector('form')!);
    await flush();
    expect(onSave).not.toHaveBeenCalled();
    view.unmount();
  });

  it('enables saving once the stored secret is in the form, and saves it', async () => {
    let load: (secret: string) => void = () => {};
    new ScriptedBridge()
      .on('get_password', () => new Promise((resolve) => (load = resolve)))
      .on('get_password_history', [])
      .on('password_strength', { score: 0, label: 'Vacía' })
      .install();
    const onSave = vi.fn(async (_input: unknown) => null);
    const view = render(<EntryDialog entry={entry(3, 'Bank')} categories={[]} onSave={onSave} onClose={() => {}} error={null} clearError={() => {}} />);
    await flush();
    await act(async () => load('stored-secret'));
    expect(screen.getByRole('button', { name: 'Guardar cambios' })).toHaveProperty('disabled', false);
    fireEvent.submit(view.container.querySelector('form')!);
    await flush();
    expect(onSave).toHaveBeenCalledTimes(1);
    expect(onSave.mock.calls[0][0]).toMatchObject({ password: 'stored-secret' });
    view.unmount();
  });
});

describe('password strength', () => {
  const cases = [
    { score: 100, label: 'Muy fuerte', en: 'Very strong' },
    { score: 85, label: 'Muy fuerte', en: 'Very strong' },
    { score: 70, label: 'Fuerte', en: 'Strong' },
    { score: 55, label: 'Moderada', en: 'Moderate' },
    { score: 30, label: 'Débil', en: 'Weak' },
    { score: 0, label: 'Muy débil', en: 'Very weak' },
  ];
  it.each(cases)('shows a score of $score in the interface language, not as the core names it', async ({ score, label, en }) => {
    new ScriptedBridge().on('password_strength', { score, label, color: '#000' }).on('find_entries_by_url', []).install();
    await i18n.changeLanguage('en');
    try {
      const view = render(<EntryDialog categories={[]} onSave={async () => null} onClose={() => {}} error={null} clearError={() => {}} />);
      fireEvent.change(view.container.querySelector('input[autocomplete="new-password"]')!, { target: { value: 'x' } });
      await flush();
      expect(screen.getByText(en)).toBeTruthy();
      expect(screen.queryByText(label)).toBeNull();
    } finally {
      await i18n.changeLanguage('es');
    }
  });
});

describe('team categories in the window', () => {
  it('are read again after a sync and on focus, so an accepted invitation shows without a restart', async () => {
    const lists = [[], [{ id: 'c1', name: 'Oficina', owner_id: 'o', enc_key: 'k' }], [{ id: 'c1', name: 'Sede', owner_id: 'o', enc_key: 'k' }]];
    const core = new ScriptedBridge().on('team_list_categories', () => lists[Math.min(core.called('team_list_categories').length - 1, 2)]).install();
    const view = renderHook(({ lastSync }) => useTeamCategories(lastSync), { initialProps: { lastSync: null as string | null } });
    await flush();
    expect(view.result.current.teamCategories).toEqual([]);
    view.rerender({ lastSync: '2026-12-18T03:00:00Z' });
    await flush();
    expect(view.result.current.teamCategories.map((c) => c.name)).toEqual(['Oficina']);
    await act(async () => void window.dispatchEvent(new Event('focus')));
    expect(view.result.current.teamCategories.map((c) => c.name)).toEqual(['Sede']);
  });
});
