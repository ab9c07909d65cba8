import { describe, expect, it } from 'vitest';
import { EMPTY_CARD, EMPTY_IDENTITY, faviconDomain, isOldPassword, parseCard, parseCustomFields, splitTags } from '../src/main/entryDisplay';
import { emptyEntryForm, filterCardNumber, filterExpiry, filterTotpSecret, formToInput } from '../src/main/entryForm';
import { FAVORITES, TAG_PREFIX, badgeText, firstToClose, healthCount, nextIndex, searchCategory, visibleEntries } from '../src/main/mainLogic';
import { matchesShortcut, type KeyLike } from '../src/main/shortcutMatch';
import { scrollToRow, visibleRange } from '../src/main/windowing';
import { loadPresets, presetOptions } from '../src/main/generatorPresets';
import { quickCopyText } from '../src/quick/quickLogic';
import { entry } from './entryFixture';

const key = (k: string, mods: Partial<KeyLike> = {}): KeyLike => ({ key: k, ctrlKey: false, metaKey: false, shiftKey: false, altKey: false, ...mods });

describe('matchesShortcut', () => {
  const cases: Array<{ event: KeyLike; shortcut: string; matches: boolean }> = [
    { event: key('f', { ctrlKey: true }), shortcut: 'Ctrl+F', matches: true },
    { event: key('F', { metaKey: true }), shortcut: 'Ctrl+F', matches: true },
    { event: key('f', { ctrlKey: true }), shortcut: 'Ctrl+Shift+F', matches: false },
    { event: key('F', { ctrlKey: true, shiftKey: true }), shortcut: 'Ctrl+F', matches: false },
    { event: key('f'), shortcut: 'Ctrl+F', matches: false },
    { event: key('l', { ctrlKey: true, altKey: true }), shortcut: 'ctrl+alt+l', matches: true },
    { event: key(' ', { ctrlKey: true, shiftKey: true }), shortcut: 'Ctrl+Shift+Space', matches: true },
    { event: key('+', { ctrlKey: true }), shortcut: 'Ctrl+Plus', matches: true },
    { event: key('+', { ctrlKey: true }), shortcut: 'Ctrl++', matches: true },
    { event: key('p', { ctrlKey: true }), shortcut: 'Ctrl+Plus', matches: false },
  ];
  it.each(cases)('$shortcut against $event.key', ({ event, shortcut, matches }) => {
    expect(matchesShortcut(event, shortcut)).toBe(matches);
  });
});

describe('visible list', () => {
  const list = [
    entry(1, 'a', { tags: 'work' }),
    entry(2, 'b', { tags: 'home, work', is_favorite: true }),
    entry(3, 'c', { tags: 'workshop', entry_type: 'note' }),
    entry(4, 'd', { tags: '', entry_type: 'card', is_favorite: true }),
  ];
  const cases = [
    { name: 'all', filter: { selected: null, healthFilter: null, typeFilter: null }, ids: [1, 2, 3, 4] },
    { name: 'tag work is exact', filter: { selected: `${TAG_PREFIX}work`, healthFilter: null, typeFilter: null }, ids: [1, 2] },
    { name: 'favourites', filter: { selected: FAVORITES, healthFilter: null, typeFilter: null }, ids: [2, 4] },
    { name: 'health ids then type', filter: { selected: null, healthFilter: { ids: [2, 3, 4], label: 'x' }, typeFilter: 'card' }, ids: [4] },
    { name: 'a category is the core’s filter', filter: { selected: 'Bank', healthFilter: null, typeFilter: null }, ids: [1, 2, 3, 4] },
  ];
  it.each(cases)('$name', ({ filter, ids }) => {
    expect(visibleEntries(list, filter).map((e) => e.id)).toEqual(ids);
  });

  it('asks the core without a category for all, favourites and tags', () => {
    expect([null, FAVORITES, `${TAG_PREFIX}x`, 'Bank'].map(searchCategory)).toEqual([null, null, null, 'Bank']);
  });
});

describe('keyboard and badge', () => {
  it('Escape closes only the first open item', () => {
    expect(firstToClose({ editor: true, settings: true })).toBe('editor');
    expect(firstToClose({ settings: true, selection: true, healthFilter: true })).toBe('settings');
    expect(firstToClose({ healthFilter: true })).toBe('healthFilter');
    expect(firstToClose({})).toBeNull();
  });
  it.each([
    { key: 'ArrowUp' as const, index: -1, count: 3, next: 0 },
    { key: 'ArrowDown' as const, index: -1, count: 3, next: 0 },
    { key: 'ArrowDown' as const, index: 2, count: 3, next: 2 },
    { key: 'ArrowUp' as const, index: 0, count: 3, next: 0 },
    { key: 'ArrowDown' as const, index: -1, count: 0, next: -1 },
  ])('$key from $index of $count', ({ key: k, index, count, next }) => expect(nextIndex(k, index, count)).toBe(next));
  it('counts weak, old and distinct reused ids, and caps the badge text', () => {
    expect(healthCount({ weak_ids: [1, 2], old_ids: [2], reused_groups: [[3, 4], [4, 5]] })).toBe(6);
    expect(healthCount(null)).toBe(0);
    expect(badgeText(150)).toBe('99+');
    expect(badgeText(99)).toBe('99');
  });
});

describe('favicon hosts', () => {
  const cases = [
    { url: 'https://mail.example.com/inbox?u=ana#top', host: 'mail.example.com' },
    { url: 'https://ana:secret@bank.example/login', host: 'bank.example' },
    { url: 'example.org/path?q=1', host: 'example.org' },
    { url: 'http://10.0.0.1:8080/', host: '10.0.0.1' },
    { url: 'javascript:alert(1)', host: null },
    { url: 'ftp://files.example', host: null },
    { url: '', host: null },
    { url: '   ', host: null },
  ];
  it.each(cases)('$url', ({ url, host }) => expect(faviconDomain(url)).toBe(host));
});

describe('entry display readers', () => {
  it('marks a password old after 90 days, never on an unreadable date', () => {
    const now = Date.parse('2026-06-01T00:00:00Z');
    expect(isOldPassword('2026-03-02T00:00:00Z', now)).toBe(true);
    expect(isOldPassword('2026-03-04T00:00:00Z', now)).toBe(false);
    expect(isOldPassword('not a date', now)).toBe(false);
  });
  it('reads custom fields, tags and card secrets defensively', () => {
    expect(parseCustomFields('null')).toEqual([]);
    expect(parseCustomFields('{')).toEqual([]);
    expect(parseCustomFields('[{"key":"pin","value":"1"}]')).toEqual([{ key: 'pin', value: '1' }]);
    expect(splitTags(' a, ,b ,')).toEqual(['a', 'b']);
    expect(parseCard('not json')).toBeNull();
    expect(parseCard('{"number":"4111"}')).toEqual({ ...EMPTY_CARD, number: '4111' });
  });
});

describe('editor form to EntryInput', () => {
  const fields = [{ key: '', value: '' }];
  const cases = [
    {
      name: 'password with a spaced lower-case code',
      form: { ...emptyEntryForm(), title: 'Mail', username: 'ana', password: 'pw', totp_secret: filterTotpSecret('abcd efgh') },
      expected: { password: 'pw', totp_secret: 'ABCDEFGH', entry_type: 'password', custom_fields: '[{"key":"","value":""}]' },
    },
    {
      name: 'note keeps a username typed before switching',
      form: { ...emptyEntryForm(), title: 'N', username: 'typed first', password: 'body', entry_type: 'note' },
      expected: { password: 'body', username: 'typed first', entry_type: 'note' },
    },
    {
      name: 'card sends its record',
      form: { ...emptyEntryForm(), title: 'Visa', username: 'Ana', entry_type: 'card' },
      expected: { password: '{"number":"4111111111111111","expiry":"12/","cvv":"123"}', username: 'Ana' },
    },
    {
      name: 'identity sends its record',
      form: { ...emptyEntryForm(), title: 'DNI', entry_type: 'identity' },
      expected: { password: '{"id_number":"1Z","birth_date":"","phone":"","address":""}' },
    },
  ];
  it.each(cases)('$name', ({ form, expected }) => {
    const input = formToInput(
      form,
      { number: filterCardNumber('4111 1111-1111 1111 9999'), expiry: filterExpiry('12'), cvv: '123' },
      { ...EMPTY_IDENTITY, id_number: '1Z' },
      fields,
      'a, b',
    );
    expect(input).toMatchObject({ ...expected, tags: 'a, b', category: 'General' });
  });
  it.each([
    { typed: '12', kept: '12/' },
    { typed: '12/', kept: '12/' },
    { typed: '1', kept: '1' },
    { typed: '12/345', kept: '12/34' },
    { typed: 'a1b2', kept: '12/' },
  ])('expiry $typed', ({ typed, kept }) => expect(filterExpiry(typed)).toBe(kept));
  it('keeps the first 16 digits of a pasted number', () => {
    expect(filterCardNumber('1234 5678-9012 3456 7890')).toBe('1234567890123456');
  });
});

describe('generator presets and quick copy', () => {
  it('restores a preset exactly and fills what it lacks from the defaults', () => {
    const store = { getItem: () => '[{"name":"long","opts":{"length":32,"symbols":false}},{"bad":1}]' };
    const [preset] = loadPresets(store);
    expect(presetOptions(preset)).toEqual({ length: 32, upper: true, lower: true, digits: true, symbols: false });
    expect(loadPresets({ getItem: () => '{' })).toEqual([]);
  });
  it.each([
    { type: 'password', secret: 'pw', copied: 'pw' },
    { type: 'card', secret: '{"number":"4111","cvv":"1"}', copied: '4111' },
    { type: 'card', secret: 'free text', copied: 'free text' },
    { type: 'identity', secret: '{"id_number":"1Z"}', copied: '1Z' },
    { type: 'identity', secret: '{"phone":"6"}', copied: '{"phone":"6"}' },
  ])('$type copies $copied', ({ type, secret, copied }) => expect(quickCopyText(type, secret)).toBe(copied));
});

describe('windowing', () => {
  it('renders only the rows in view plus a margin', () => {
    expect(visibleRange(0, 520, 52, 10000)).toEqual({ start: 0, end: 17 });
    expect(visibleRange(52 * 1000, 520, 52, 10000)).toEqual({ start: 994, end: 1017 });
    expect(visibleRange(0, 0, 52, 3)).toEqual({ start: 0, end: 3 });
  });
  it.each([
    { rowHeight: 38, start: 994, end: 1021 },
    { rowHeight: 52, start: 994, end: 1017 },
    { rowHeight: 232, start: 998, end: 1006 },
  ])('widens the view by six $rowHeight px rows at most, tall rows by enough to cover 320 px', ({ rowHeight, start, end }) => {
    expect(visibleRange(rowHeight * 1000, 520, rowHeight, 10000)).toEqual({ start, end });
  });
  it('scrolls a row to the nearest edge only when it is out of view', () => {
    expect(scrollToRow(5, 50, 0, 200)).toBe(100);
    expect(scrollToRow(1, 50, 100, 200)).toBe(50);
    expect(scrollToRow(3, 50, 100, 200)).toBe(100);
  });
});
