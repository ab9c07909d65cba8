import { act, fireEvent, render, renderHook, screen } from '@testing-library/react';
import { describe, expect, it, vi } from 'vitest';
import { EntryCard } from '../src/main/EntryCard';
import { DUPLICATE_CHECK_MS, EntryDialog } from '../src/main/EntryDialog';
import { Favicon } from '../src/main/Favicon';
import { moveEntries } from '../src/main/MainWindow';
import { NotePreview, NoteText, detailBlocks, inlineParts, previewBlocks } from '../src/main/notes';
import { useDevicePreferences } from '../src/main/useDevicePreferences';
import { useWindowedRows } from '../src/main/windowing';
import { SHORTCUTS_STORAGE_KEY } from '../src/main/shortcutMatch';
import { entry } from './entryFixture';
import { ScriptedBridge } from './scriptedBridge';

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
  function setup(delay: number) {
    vi.useFakeTimers();
    const core = new ScriptedBridge().on('get_password', 'pw').on('mark_entry_used', null).on('clear_clipboard', null).install();
    const writes: string[] = [];
    Object.defineProperty(navigator, 'clipboard', {
      configurable: true,
      value: { writeText: async (text: string) => void writes.push(text) },
    });
    const card = render(
      <EntryCard
        entry={entry(7, 'Mail')}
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

  it('still clears after the card leaves the screen', async () => {
    const { core, card, copy } = setup(15);
    await copy();
    card.unmount();
    await advance(15_000);
    expect(core.called('clear_clipboard')).toHaveLength(1);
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
});
