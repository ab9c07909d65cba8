import { act, fireEvent, render, screen } from '@testing-library/react';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { QuickAccess } from '../src/quick/QuickAccess';
import { QUICK_LIMIT } from '../src/quick/quickLogic';
import { entry } from './entryFixture';
import { ScriptedBridge } from './scriptedBridge';

const flush = () => act(async () => {});

describe('quick access', () => {
  it('drops an answer for an older text and shows locked after a focus when the vault was locked meanwhile', async () => {
    const pending = new Map<string, (list: unknown) => void>();
    let locked = false;
    const core = new ScriptedBridge()
      .on('vault_is_locked', () => locked)
      .on('get_entries', ({ search }: Record<string, unknown>) =>
        search === '' ? [entry(1, 'Alpha'), entry(2, 'Bravo')] : new Promise((resolve) => pending.set(String(search), resolve)),
      )
      .install();
    render(<QuickAccess />);
    await flush();
    expect(screen.getAllByText(/Alpha|Bravo/)).toHaveLength(2);

    const input = screen.getByPlaceholderText('Buscar entradas…');
    fireEvent.change(input, { target: { value: 'a' } });
    await flush();
    fireEvent.change(input, { target: { value: 'al' } });
    await flush();
    await act(async () => pending.get('al')!([entry(1, 'Alpha')]));
    await act(async () => pending.get('a')!([entry(2, 'Bravo'), entry(3, 'Charlie')]));
    expect(screen.queryByText('Bravo')).toBeNull();
    expect(screen.getByText('Alpha')).toBeTruthy();

    locked = true;
    await act(async () => void window.dispatchEvent(new Event('focus')));
    await flush();
    expect(screen.getByTestId('quick-locked')).toBeTruthy();
    expect((input as HTMLInputElement).value).toBe('al');
    expect(core.called('get_entries').map((c) => c.args.search)).toEqual(['', 'a', 'al']);
    // Only the rows the window shows are read from each answer.
    expect(core.called('get_entries').map((c) => c.options)).toEqual(Array(3).fill({ first: QUICK_LIMIT }));
  });

  it('takes its splash away once the first list answers, not at the splash\'s fallback', async () => {
    const splash = document.body.appendChild(Object.assign(document.createElement('div'), { id: 'splash' }));
    try {
      new ScriptedBridge().on('vault_is_locked', false).on('get_entries', [entry(1, 'Alpha')]).install();
      render(<QuickAccess />);
      await flush();
      expect(splash.classList.contains('hide')).toBe(true);
    } finally {
      splash.remove();
    }
  });

  it('keeps Enter on an existing row when a focus re-read returns fewer', async () => {
    const pw = { password_enc: 'x' };
    let list = [entry(1, 'Alpha', pw), entry(2, 'Bravo', pw), entry(3, 'Charlie', pw)];
    const core = new ScriptedBridge()
      .on('vault_is_locked', false)
      .on('get_entries', () => list)
      .on('get_password', 'pw')
      .on('hide_window', null)
      .install();
    Object.defineProperty(navigator, 'clipboard', { value: { writeText: async () => {} }, configurable: true });
    render(<QuickAccess />);
    await flush();
    fireEvent.keyDown(window, { key: 'ArrowDown' });
    fireEvent.keyDown(window, { key: 'ArrowDown' });
    list = [entry(1, 'Alpha', pw)];
    await act(async () => void window.dispatchEvent(new Event('focus')));
    await flush();
    fireEvent.keyDown(window, { key: 'Enter' });
    await flush();
    expect(core.called('get_password').map((c) => c.args.id)).toEqual([1]);
  });

  describe('clears its copies after the clipboard setting, as the main window does', () => {
    afterEach(() => {
      vi.useRealTimers();
      localStorage.clear();
    });
    const cases = [
      { stored: '10', clearsAfter: 10 },
      { stored: null, clearsAfter: 30 },
      { stored: '0', clearsAfter: null },
    ];
    it.each(cases)('setting $stored: cleared after $clearsAfter s', async ({ stored, clearsAfter }) => {
      vi.useFakeTimers();
      if (stored !== null) localStorage.setItem('clipboard_clear_sec', stored);
      const core = new ScriptedBridge()
        .on('vault_is_locked', false)
        .on('get_entries', [entry(1, 'Alpha', { password_enc: 'x' })])
        .on('get_password', 'pw')
        .on('hide_window', null)
        .on('clear_clipboard', null)
        .install();
      const writes: string[] = [];
      Object.defineProperty(navigator, 'clipboard', { value: { writeText: async (text: string) => void writes.push(text) }, configurable: true });
      render(<QuickAccess />);
      await flush();
      fireEvent.keyDown(window, { key: 'Enter' });
      await flush();
      expect(writes).toEqual(['pw']);
      await act(() => vi.advanceTimersByTimeAsync(((clearsAfter ?? 120) - 1) * 1000));
      expect(core.called('clear_clipboard')).toHaveLength(0);
      await act(() => vi.advanceTimersByTimeAsync(1000));
      expect(core.called('clear_clipboard')).toHaveLength(clearsAfter === null ? 0 : 1);
    });
  });
});
