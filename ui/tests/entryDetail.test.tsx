import { act, render } from '@testing-library/react';
import { describe, expect, it, vi } from 'vitest';
import { EntryDetail } from '../src/main/EntryDetail';
import { entry } from './entryFixture';
import { ScriptedBridge } from './scriptedBridge';

const flush = () => act(async () => {});
const detailProps = { onEdit: () => {}, onDelete: () => {}, onToggleFavorite: () => {}, getPassword: async () => '', clipboardClearSec: 0 };

describe('entry details', () => {
  const cases = [
    {
      type: 'card',
      username: 'Ana Pérez',
      secret: '{"number":"4111111111111111","expiry":"12/30","cvv":"123"}',
      shown: ['Titular', 'Ana Pérez', 'Caducidad', '12/30'],
    },
    {
      type: 'identity',
      username: 'Ana Pérez García',
      secret: '{"id_number":"12345678Z","birth_date":"01/02/1990","phone":"+34 600","address":"Calle 1"}',
      shown: ['Nombre completo', 'Ana Pérez García', '12345678Z', '01/02/1990', '+34 600', 'Calle 1'],
    },
  ];
  it.each(cases)('shows every field a $type holds, the name on it included', async ({ type, username, secret, shown }) => {
    new ScriptedBridge().on('get_password', secret).install();
    const view = render(<EntryDetail entry={entry(1, 'Doc', { entry_type: type, username })} {...detailProps} />);
    await flush();
    for (const text of shown) expect(view.container.textContent).toContain(text);
  });
});

describe('one-time codes in the details', () => {
  it('stops asking for a code once the core cannot make one from the stored secret', async () => {
    vi.useFakeTimers();
    try {
      const core = new ScriptedBridge().on('get_password', '').fail('get_totp_code', 'Secreto TOTP inválido (no es base32)').install();
      render(<EntryDetail entry={entry(1, 'Mail', { has_totp: true })} {...detailProps} />);
      await act(() => vi.advanceTimersByTimeAsync(5000));
      expect(core.called('get_totp_code')).toHaveLength(1);
    } finally {
      vi.useRealTimers();
    }
  });
});
