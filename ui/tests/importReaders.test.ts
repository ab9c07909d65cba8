import { describe, expect, it } from 'vitest';
import type { EntryInput } from '../src/core/api';
import {
  addEntriesLocal,
  addEntriesToTeam,
  csvRecords,
  importText,
  parseBitwardenJson,
  parseKeePassXml,
  parseLastPassCsv,
  parseOnePasswordCsv,
  parseOwnCsv,
  splitCsvLine,
  utcDate,
} from '../src/dialogs/importReaders';
import keepassExport from './fixtures/keepass-export.xml?raw';
import { ScriptedBridge } from './scriptedBridge';

const HEADER = 'title,username,password,url,notes,category,type,tags';
const pick = (list: EntryInput[], ...keys: Array<keyof EntryInput>) =>
  list.map((e) => Object.fromEntries(keys.map((k) => [k, e[k]])));

describe('splitCsvLine', () => {
  const cases = [
    { line: 'a,b,c', fields: ['a', 'b', 'c'] },
    { line: '"a,b",c', fields: ['a,b', 'c'] },
    { line: '"say ""hi""",x', fields: ['say "hi"', 'x'] },
    { line: 'ab"c,d"e,f', fields: ['abc,de', 'f'] },
    { line: '  padded  , x\r', fields: ['padded', 'x'] },
    { line: 'a,', fields: ['a', ''] },
    { line: '"open,never closed', fields: ['open,never closed'] },
  ];
  it.each(cases)('$line', ({ line, fields }) => {
    expect(splitCsvLine(line)).toEqual(fields);
  });
});

describe('csvRecords', () => {
  const cases = [
    { name: 'plain lines, CRLF', text: 'h\r\na\r\nb', records: ['h', 'a', 'b'] },
    { name: 'a quoted field carries the record over the line feed', text: 'h\nt,"one\ntwo",x\nnext', records: ['h', 't,"one\ntwo",x', 'next'] },
    { name: 'a stray quote mid-field ends at the line end', text: 'h\nab"c,d\ne,f"g\nlast', records: ['h', 'ab"c,d', 'e,f"g', 'last'] },
    { name: 'a quote never closed holds no line feed', text: 'h\n"a\nb\nc', records: ['h', '"a', 'b', 'c'] },
    { name: 'doubled quotes do not close the field', text: 'h\n"say ""x""\nmore",y', records: ['h', '"say ""x""\nmore",y'] },
  ];
  it.each(cases)('$name', ({ text, records }) => {
    expect(csvRecords(text)).toEqual(records);
  });
});

describe('parseOwnCsv', () => {
  const cases = [
    { name: 'header only', text: `${HEADER}\n`, expected: [] },
    { name: 'nothing at all', text: '', expected: [] },
    {
      name: 'type in any case, unknown types as password',
      text: `${HEADER}\nVisa,,,,,Bank,Card,\nSite,u,p,https://s,,Web,login,a b\nNote,,,,,,NOTE\n`,
      expected: [
        { title: 'Visa', entry_type: 'card', category: 'Bank', tags: '' },
        { title: 'Site', entry_type: 'password', category: 'Web', tags: 'a b' },
        { title: 'Note', entry_type: 'note', category: '', tags: '' },
      ],
    },
    {
      name: 'a quoted multi-line note stays whole',
      text: `${HEADER}\r\nMail,ana,pw,,"line one\r\nline two",General,password,\r\nGit,root,x,,,,,\r\n`,
      expected: [
        { title: 'Mail', entry_type: 'password', category: 'General', tags: '' },
        { title: 'Git', entry_type: 'password', category: '', tags: '' },
      ],
    },
    { name: 'a blank title drops the row', text: `${HEADER}\n  ,u,p\nok`, expected: [{ title: 'ok', entry_type: 'password', category: '', tags: '' }] },
  ];
  it.each(cases)('$name', ({ text, expected }) => {
    expect(pick(parseOwnCsv(text), 'title', 'entry_type', 'category', 'tags')).toEqual(expected);
  });

  it('keeps the note text and fills the fixed members', () => {
    const [mail] = parseOwnCsv(`${HEADER}\nMail,ana,"p,w",https://m,"line one\nsaid ""hi""",General,password,work\n`);
    expect(mail).toEqual({
      title: 'Mail',
      username: 'ana',
      password: 'p,w',
      url: 'https://m',
      notes: 'line one\nsaid "hi"',
      category: 'General',
      entry_type: 'password',
      totp_secret: '',
      custom_fields: '[]',
      tags: 'work',
    });
  });

  it('a stray quote mid-field does not swallow the rows after it', () => {
    const text = `${HEADER}\nA,us"er,p\nB,u,p\nC,x"y,p\n`;
    expect(parseOwnCsv(text).map((e) => e.title)).toEqual(['A', 'B', 'C']);
  });
});

describe('parseBitwardenJson', () => {
  const items = (...list: unknown[]) => JSON.stringify({ items: list });
  const cases = [
    { name: 'invalid JSON', text: '{nope', expected: [] },
    { name: 'items missing', text: '{}', expected: [] },
    { name: 'items not a list', text: '{"items":{}}', expected: [] },
    { name: 'top level null', text: 'null', expected: [] },
    {
      name: 'login, note and card items',
      text: items(
        { type: 1, name: 'Mail', notes: 'n', login: { username: 'ana', password: 'pw', totp: 'JBSW', uris: [{ uri: 'https://m' }, { uri: 'https://x' }] } },
        { type: 2, name: 'Secret note', notes: 'body' },
        { type: 3, name: 'Visa', card: { number: '4111' } },
        { name: 'No type', login: { uris: 'not a list' } },
        { type: 1 },
      ),
      expected: [
        { title: 'Mail', username: 'ana', password: 'pw', url: 'https://m', notes: 'n', totp_secret: 'JBSW', entry_type: 'password' },
        { title: 'Secret note', username: '', password: '', url: '', notes: 'body', totp_secret: '', entry_type: 'note' },
        { title: 'Visa', username: '', password: '', url: '', notes: '', totp_secret: '', entry_type: 'password' },
        { title: 'No type', username: '', password: '', url: '', notes: '', totp_secret: '', entry_type: 'password' },
        { title: 'Sin título', username: '', password: '', url: '', notes: '', totp_secret: '', entry_type: 'password' },
      ],
    },
  ];
  it.each(cases)('$name', ({ text, expected }) => {
    const list = parseBitwardenJson(text);
    expect(pick(list, 'title', 'username', 'password', 'url', 'notes', 'totp_secret', 'entry_type')).toEqual(expected);
    for (const e of list) expect(e.category).toBe('Importado Bitwarden');
  });

  const wrongKinds = [
    { name: 'an item that is not an object', text: items({ type: 1, name: 'ok' }, 7) },
    { name: 'a name that is not text', text: items({ type: 1, name: 42 }) },
    { name: 'a password that is not text', text: items({ type: 1, name: 'x', login: { password: 1234 } }) },
  ];
  it.each(wrongKinds)('$name stops the import with a readable error', ({ text }) => {
    expect(() => parseBitwardenJson(text)).toThrow(TypeError);
  });
});

describe('parseOnePasswordCsv', () => {
  const cases = [
    {
      name: 'quoted mixed-case header names',
      text: '"Title","Username","Password","URL","Notes"\nMail,ana,pw,https://m,n\n',
      expected: [{ title: 'Mail', username: 'ana', password: 'pw', url: 'https://m', notes: 'n' }],
    },
    {
      name: 'name, email and website as the fallbacks',
      text: 'name,email,password,website\nMail,ana@x,pw,https://m\n',
      expected: [{ title: 'Mail', username: 'ana@x', password: 'pw', url: 'https://m', notes: '' }],
    },
    {
      name: 'no title or name column',
      text: 'username,password\nana,pw\n\nbob,pw2\n',
      expected: [
        { title: 'Sin título', username: 'ana', password: 'pw', url: '', notes: '' },
        { title: 'Sin título', username: 'bob', password: 'pw2', url: '', notes: '' },
      ],
    },
    {
      name: 'a quoted multi-line note stays whole',
      text: 'title,notes,password\nMail,"first\nsecond",pw\nGit,,x\n',
      expected: [
        { title: 'Mail', username: '', password: 'pw', url: '', notes: 'first\nsecond' },
        { title: 'Git', username: '', password: 'x', url: '', notes: '' },
      ],
    },
    {
      name: 'a stray quote ends its record at the line end',
      text: 'title,username\nA,an"a\nB,bob\n',
      expected: [
        { title: 'A', username: 'ana', password: '', url: '', notes: '' },
        { title: 'B', username: 'bob', password: '', url: '', notes: '' },
      ],
    },
    { name: 'header only', text: 'title,password', expected: [] },
  ];
  it.each(cases)('$name', ({ text, expected }) => {
    const list = parseOnePasswordCsv(text);
    expect(pick(list, 'title', 'username', 'password', 'url', 'notes')).toEqual(expected);
    for (const e of list) expect([e.category, e.entry_type, e.totp_secret]).toEqual(['Importado 1Password', 'password', '']);
  });
});

describe('parseLastPassCsv', () => {
  const HEAD = 'url,username,password,totp,extra,name,grouping,fav';
  const cases = [
    {
      name: 'every column by position',
      text: `${HEAD}\nhttps://m,ana,pw,JBSW,note,Mail,Personal,0\n`,
      expected: [{ title: 'Mail', url: 'https://m', username: 'ana', password: 'pw', totp_secret: 'JBSW', notes: 'note', category: 'Personal' }],
    },
    {
      name: 'no name takes the URL, an empty grouping the fixed category',
      text: `${HEAD}\nhttps://m,ana,pw,,,,,0\n`,
      expected: [{ title: 'https://m', url: 'https://m', username: 'ana', password: 'pw', totp_secret: '', notes: '', category: 'Importado LastPass' }],
    },
    {
      name: 'a quoted multi-line note stays whole, a stray quote does not merge',
      text: `${HEAD}\nhttps://a,u1,p,,"one\ntwo",A,,\nhttps://b,u"2,p,,,B,,\nhttps://c,u3,p,,,C,,\n`,
      expected: [
        { title: 'A', url: 'https://a', username: 'u1', password: 'p', totp_secret: '', notes: 'one\ntwo', category: 'Importado LastPass' },
        { title: 'https://b', url: 'https://b', username: 'u2,p,,,B,,', password: '', totp_secret: '', notes: '', category: 'Importado LastPass' },
        { title: 'C', url: 'https://c', username: 'u3', password: 'p', totp_secret: '', notes: '', category: 'Importado LastPass' },
      ],
    },
  ];
  it.each(cases)('$name', ({ text, expected }) => {
    expect(pick(parseLastPassCsv(text), 'title', 'url', 'username', 'password', 'totp_secret', 'notes', 'category')).toEqual(expected);
  });

  it('a trailing line feed adds no untitled entry', () => {
    expect(parseLastPassCsv(`${HEAD}\nhttps://m,a,p,,,M,,\n\n`)).toHaveLength(1);
  });
});

describe('parseKeePassXml', () => {
  it('reads the current version of each entry and leaves History out', () => {
    const list = parseKeePassXml(keepassExport);
    expect(pick(list, 'title', 'username', 'password', 'url', 'notes', 'category')).toEqual([
      { title: 'Mail', username: 'ana@example.com', password: 'current-pass', url: 'https://mail.example.com', notes: 'line one\nline two', category: 'Importado KeePass' },
      { title: 'Git', username: 'root', password: 's3cret', url: 'https://git.example.com', notes: '', category: 'Importado KeePass' },
    ]);
  });

  const small = (body: string) => `<KeePassFile><Root><Group>${body}</Group></Root></KeePassFile>`;
  const str = (key: string, value: string) => `<String><Key>${key}</Key><Value>${value}</Value></String>`;
  const cases = [
    { name: 'not XML', text: '<KeePassFile><Entry>', titles: [] },
    { name: 'broken after a whole entry', text: small(`<Entry>${str('Title', 'A')}</Entry><Entry><String>`), titles: [] },
    { name: 'an empty title is skipped', text: small(`<Entry>${str('Title', '')}${str('Password', 'x')}</Entry><Entry>${str('Title', 'B')}</Entry>`), titles: ['B'] },
    { name: 'keys match exactly', text: small(`<Entry>${str('title', 'lower')}</Entry><Entry>${str('Title', 'Upper')}</Entry>`), titles: ['Upper'] },
    { name: 'a String without Value gives the empty text', text: small(`<Entry><String><Key>Title</Key></String></Entry>`), titles: [] },
  ];
  it.each(cases)('$name', ({ text, titles }) => {
    expect(parseKeePassXml(text).map((e) => e.title)).toEqual(titles);
  });

  it('an entry without its own title does not borrow one from its History', () => {
    const text = small(`<Entry>${str('Password', 'new')}<History><Entry>${str('Title', 'Old')}${str('Password', 'old')}</Entry></History></Entry>`);
    expect(parseKeePassXml(text)).toEqual([]);
  });
});

describe('adding the records', () => {
  const records = parseOwnCsv(`${HEADER}\n${Array.from({ length: 10 }, (_, i) => `E${i},u${i},p${i},,,Cat,card,t`).join('\n')}`);

  it('into a team skips the two refused records and sends only the team fields', async () => {
    const core = new ScriptedBridge()
      .on('team_add_entry', (args: Record<string, unknown>) => {
        const title = (args.entry as { title: string }).title;
        if (title === 'E3' || title === 'E7') throw 'Error del servidor: rechazado';
        return 'id';
      })
      .install();
    expect(await addEntriesToTeam(records, 'team-1', 'KEY')).toBe(8);
    expect(core.called('team_add_entry')[0].args).toEqual({
      categoryId: 'team-1',
      encKey: 'KEY',
      entry: { title: 'E0', username: 'u0', password: 'p0', url: '', notes: '', totp_secret: '' },
    });
  });

  it('locally, one at a time, counting the successes', async () => {
    let running = 0;
    const core = new ScriptedBridge()
      .on('add_entry', async (args: Record<string, unknown>) => {
        expect(++running).toBe(1);
        await Promise.resolve();
        running--;
        if ((args.entry as EntryInput).title === 'E0') throw 'refused';
        return 1;
      })
      .install();
    expect(await addEntriesLocal(records)).toBe(9);
    expect(core.called('add_entry')).toHaveLength(10);
  });

  const routes = [
    { format: 'csv', team: false, command: 'import_entries_csv' },
    { format: 'bitwarden', team: false, command: 'import_bitwarden' },
    { format: 'csv', team: true, command: 'team_add_entry' },
    { format: 'bitwarden', team: true, command: 'team_add_entry' },
    { format: 'lastpass', team: false, command: 'add_entry' },
  ] as const;
  it.each(routes)('$format into team=$team goes through $command', async ({ format, team, command }) => {
    const texts = {
      csv: `${HEADER}\nA,u,p`,
      bitwarden: JSON.stringify({ items: [{ type: 1, name: 'A' }] }),
      lastpass: 'url,username,password,totp,extra,name\nhttps://a,u,p,,,A',
    };
    const core = new ScriptedBridge()
      .on('import_entries_csv', 1)
      .on('import_bitwarden', 1)
      .on('team_add_entry', 'id')
      .on('add_entry', 1)
      .install();
    expect(await importText(format, texts[format], team ? { id: 't', enc_key: 'k' } : null)).toBe(1);
    expect(core.calls.map((c) => c.cmd)).toEqual([command]);
  });
});

it('download names use the UTC date, not the local one', () => {
  expect(utcDate(new Date('2026-12-17T20:00:00Z'))).toBe('2026-12-17');
  expect(utcDate(new Date('2026-12-18T09:00:00+13:00'))).toBe('2026-12-17');
});
