import { act, fireEvent, render, screen, within } from '@testing-library/react';
import { describe, expect, it, vi } from 'vitest';
import i18n from '../src/core/shortcuts';
import type { TeamCategory } from '../src/main/Sidebar';
import { SharedCategories } from '../src/team/SharedCategoriesSection';
import { MEMBERS_REFRESH_MS, TeamCategoryDialog } from '../src/team/TeamCategoryDialog';
import { TeamSearchDialog } from '../src/team/TeamSearchDialog';
import {
  auditIcon,
  auditText,
  createdByLabel,
  filterTeamSearch,
  inviteLink,
  localDateTime,
  safeAvatarUrl,
  sortMembers,
  userRole,
  type TeamAuditRecord,
  type TeamEntry,
  type TeamMember,
} from '../src/team/teamLogic';
import { ScriptedBridge } from './scriptedBridge';

const t = i18n.t.bind(i18n);
const flush = () => act(async () => {});
const advance = (ms: number) => act(() => vi.advanceTimersByTimeAsync(ms));

const OWNER_ID = 'owner-0000-1111';
const ADMIN_ID = 'admin-2222-3333';
const READER_ID = 'reader-4444-5555';
const category: TeamCategory = { id: 'cat-1', name: 'Oficina', owner_id: OWNER_ID, enc_key: 'a2V5' };

function member(member_id: string, role: string, extra: Partial<TeamMember> = {}): TeamMember {
  return { member_id, role, member_email: null, display_name: null, avatar_url: null, joined_at: '2026-01-01T00:00:00Z', ...extra };
}
function teamEntry(id: string, title: string, extra: Partial<TeamEntry> = {}): TeamEntry {
  return { id, title, username: '', password: '', url: '', notes: '', totp_secret: '', created_by: OWNER_ID, ...extra };
}

const MEMBERS = [
  member(READER_ID, 'member', { member_email: 'rita@example.com' }),
  member(OWNER_ID, 'owner', { display_name: 'Olga' }),
  member(ADMIN_ID, 'admin', { display_name: 'Adán', member_email: 'adan@example.com' }),
];

/** A shell for one category dialog: the user id, the three lists and yes to every question. */
function teamCore(userId: string | null, extra: { entries?: TeamEntry[]; members?: TeamMember[] } = {}) {
  return new ScriptedBridge()
    .on('vault_get_setting', ({ key }: Record<string, unknown>) => (key === 'cloud_user_id' ? userId : null))
    .on('team_list_entries', extra.entries ?? [teamEntry('e1', 'Router', { password: 'pw1' })])
    .on('team_list_members', extra.members ?? MEMBERS)
    .on('team_list_invitations', [])
    .on('team_list_audit_log', [])
    .on('plugin:dialog|message', 'Yes')
    .install();
}

function openDialog(props: Partial<Parameters<typeof TeamCategoryDialog>[0]> = {}) {
  const handlers = { onClose: vi.fn(), onDeleted: vi.fn(), onRenamed: vi.fn() };
  const view = render(<TeamCategoryDialog category={category} {...handlers} {...props} />);
  return { ...view, ...handlers };
}

describe('team roles and labels', () => {
  const roleCases = [
    { name: 'the owner by owner_id', userId: OWNER_ID, members: [], role: 'owner' },
    { name: 'an admin member', userId: ADMIN_ID, members: MEMBERS, role: 'admin' },
    { name: 'a plain member', userId: READER_ID, members: MEMBERS, role: 'member' },
    { name: 'a user not among the members', userId: 'stranger', members: MEMBERS, role: 'member' },
    { name: 'an unread user id, even with an owner row', userId: null, members: [member(OWNER_ID, 'owner')], role: 'member' },
  ];
  it.each(roleCases)('$name', ({ userId, members, role }) => {
    expect(userRole(category, userId, members)).toBe(role);
  });

  const createdByCases = [
    { name: 'the user', createdBy: READER_ID, label: 'ti' },
    { name: 'a member with a display name', createdBy: ADMIN_ID, label: 'Adán' },
    { name: 'a member with only an e-mail', createdBy: READER_ID, userId: OWNER_ID, label: 'rita@example.com' },
    { name: 'a member with neither', createdBy: 'bare-member-id', members: [member('bare-member-id', 'member')], label: 'bare-mem…' },
    { name: 'someone no longer a member', createdBy: 'gone-1234-5678', label: 'gone-123…' },
  ];
  it.each(createdByCases)('names the author: $name', ({ createdBy, userId = READER_ID, members = MEMBERS, label }) => {
    expect(createdByLabel(createdBy, userId, members, t)).toBe(label);
  });

  it('sorts owner, admins, members, each by join time as text', () => {
    const list = [
      member('m2', 'member', { joined_at: '2026-03-01' }),
      member('a2', 'admin', { joined_at: '2026-02-02' }),
      member('m1', 'member', { joined_at: '2026-01-10' }),
      member('o', 'owner', { joined_at: '2026-09-09' }),
      member('a1', 'admin', { joined_at: '2026-02-01' }),
    ];
    expect(sortMembers(list).map((m) => m.member_id)).toEqual(['o', 'a1', 'a2', 'm1', 'm2']);
  });

  const avatarCases = [
    { url: 'https://cdn.example.com/a.jpg', shown: 'https://cdn.example.com/a.jpg' },
    { url: 'http://127.0.0.1:54321/media/a.jpg', shown: 'http://127.0.0.1:54321/media/a.jpg' },
    { url: 'javascript:alert(1)', shown: null },
    { url: 'data:image/svg+xml,<svg onload=alert(1)>', shown: null },
    { url: 'not a url', shown: null },
    { url: null, shown: null },
  ];
  it.each(avatarCases)('uses $url as an avatar only when it is a web address', ({ url, shown }) => {
    expect(safeAvatarUrl(url)).toBe(shown);
  });

  it('builds the invitation link with the token percent-encoded', () => {
    expect(inviteLink('a+b/c=', 'https://web.example/')).toBe('https://web.example/invite?token=a%2Bb%2Fc%3D');
  });
});

describe('activity records', () => {
  const record = (action: string, extra: Partial<TeamAuditRecord> = {}): TeamAuditRecord => ({
    action,
    actor_label: 'Olga',
    target_label: 'Rita',
    details: {},
    created_at: '2026-12-01T10:30:00Z',
    ...extra,
  });
  const hasKey = (key: string) => i18n.exists(key);
  const cases = [
    { name: 'a role change with its role', rec: record('member_role_changed', { details: { role: 'admin' } }), icon: '🔄', text: 'Olga cambió el rol de Rita a admin' },
    { name: 'details that are no object', rec: record('member_role_changed', { details: '{"role":"admin"}' }), icon: '🔄', text: 'Olga cambió el rol de Rita a ' },
    { name: 'details as a list', rec: record('member_role_changed', { details: ['admin'] }), icon: '🔄', text: 'Olga cambió el rol de Rita a ' },
    { name: 'a missing target', rec: record('entry_created', { target_label: null }), icon: '➕', text: 'Olga añadió ' },
    { name: 'an accepted invitation', rec: record('invite_accepted'), icon: '🎉', text: 'Olga aceptó la invitación' },
    { name: 'an unknown action', rec: record('vault_exported'), icon: '•', text: 'vault_exported' },
    { name: 'an action naming the empty-list text', rec: record('empty'), icon: '•', text: 'empty' },
    { name: 'an action with a path in it', rec: record('roles.admin'), icon: '•', text: 'roles.admin' },
    { name: 'an inherited name', rec: record('constructor'), icon: '•', text: 'constructor' },
  ];
  it.each(cases)('$name', ({ rec, icon, text }) => {
    expect(auditIcon(rec.action)).toBe(icon);
    expect(auditText(rec, t, hasKey)).toBe(text);
  });

  it('formats dates in the interface language and keeps text that is no date', () => {
    expect(localDateTime('2026-12-01T10:30:00Z', 'es')).toMatch(/2026/);
    expect(localDateTime('2026-12-01T10:30:00Z', 'es')).toMatch(/dic/);
    expect(localDateTime('2026-12-01T10:30:00Z', 'en')).toMatch(/Dec/);
    expect(localDateTime('ayer por la tarde', 'es')).toBe('ayer por la tarde');
  });
});

describe('TeamCategoryDialog', () => {
  const viewCases = [
    { name: 'owner', userId: OWNER_ID, rename: true, badge: true, footer: 'Eliminar categoría', add: true },
    { name: 'admin', userId: ADMIN_ID, rename: false, badge: false, footer: 'Salir de la categoría', add: true },
    { name: 'member', userId: READER_ID, rename: false, badge: false, footer: 'Salir de la categoría', add: false },
  ];
  it.each(viewCases)('shows the $name what that role may do', async ({ userId, rename, badge, footer, add }) => {
    teamCore(userId);
    openDialog();
    await flush();
    expect(!!screen.queryByTitle('Renombrar categoría')).toBe(rename);
    expect(!!screen.queryByText('Propietario')).toBe(badge);
    expect(screen.getByRole('button', { name: footer })).toBeTruthy();
    expect(!!screen.queryByText('+ Añadir entrada')).toBe(add);
    expect(!!screen.queryByText('Solo lectura')).toBe(!add);
    expect(!!screen.queryByRole('button', { name: 'Editar entrada' })).toBe(add);
  });

  it('closes on Escape, but an Escape that ends a rename keeps it open', async () => {
    teamCore(OWNER_ID);
    const view = openDialog();
    await flush();
    fireEvent.click(screen.getByTitle('Renombrar categoría'));
    fireEvent.keyDown(screen.getByLabelText('Renombrar categoría'), { key: 'Escape' });
    expect(view.onClose).not.toHaveBeenCalled();
    fireEvent.keyDown(window, { key: 'Escape' });
    expect(view.onClose).toHaveBeenCalledTimes(1);
  });

  it('draws the copy icon instead of a character the system fonts lack', async () => {
    teamCore(OWNER_ID);
    openDialog();
    await flush();
    const copy = screen.getByTitle('Copiar contraseña');
    expect(copy.querySelector('svg[data-icon="copy"]')).toBeTruthy();
    expect(copy.textContent).toBe('');
  });

  it('says why a list could not be read, so it does not pass for an empty one', async () => {
    teamCore(OWNER_ID).fail('team_list_entries', 'Sin conexión: x');
    openDialog();
    await flush();
    expect(screen.getByRole('alert').textContent).toBe('Sin conexión: x');
    expect(screen.queryByText('Esta categoría no tiene entradas')).toBeNull();
    expect(screen.queryByText('Entradas (0)')).toBeNull();
    // The members read again on their tab; that says nothing of the entries.
    fireEvent.click(screen.getByRole('tab', { name: 'Miembros' }));
    await flush();
    expect(screen.queryByRole('alert')).toBeNull();
    fireEvent.click(screen.getByRole('tab', { name: 'Entradas' }));
    await flush();
    expect(screen.getByRole('alert').textContent).toBe('Sin conexión: x');
    expect(screen.queryByText('Esta categoría no tiene entradas')).toBeNull();
  });

  it('says why the audit log could not be read', async () => {
    teamCore(OWNER_ID).fail('team_list_audit_log', 'Error del servidor (401) en lectura de datos del equipo. Inténtalo de nuevo.');
    openDialog();
    await flush();
    expect(screen.queryByRole('alert')).toBeNull();
    fireEvent.click(screen.getByRole('tab', { name: 'Actividad' }));
    await flush();
    expect(screen.getByRole('alert').textContent).toBe('Error del servidor (401) en lectura de datos del equipo. Inténtalo de nuevo.');
  });

  it('lists an undecrypted row by title with copy disabled, and writers may still edit it', async () => {
    teamCore(ADMIN_ID, { entries: [teamEntry('blank', 'Antigua')] });
    openDialog();
    await flush();
    const row = screen.getByText('Antigua').closest('[data-team-entry]') as HTMLElement;
    expect((within(row).getByTitle('Copiar contraseña') as HTMLButtonElement).disabled).toBe(true);
    expect(within(row).getByRole('button', { name: 'Editar entrada' })).toBeTruthy();
  });

  it('shows what other members wrote as text, never as markup', async () => {
    const markup = '<img src=x onerror=alert(1)>';
    teamCore(OWNER_ID, {
      entries: [teamEntry('e1', markup, { username: markup, url: markup, created_by: 'x' })],
      members: [member('x', 'member', { display_name: markup, avatar_url: 'javascript:alert(1)' })],
    });
    const { container } = openDialog();
    await flush();
    expect(screen.getAllByText(markup).length).toBeGreaterThan(0);
    fireEvent.click(screen.getByRole('tab', { name: 'Miembros' }));
    await flush();
    expect(container.ownerDocument.querySelector('img')).toBeNull();
    expect(screen.getByText('👤')).toBeTruthy();
  });

  it('sends an edited entry with its one-time secret unchanged and ignores a title of spaces', async () => {
    const core = teamCore(OWNER_ID, { entries: [teamEntry('e1', 'Router', { password: 'pw1', totp_secret: 'JBSWY3DP' })] }).on('team_update_entry', null);
    openDialog();
    await flush();
    fireEvent.click(screen.getByRole('button', { name: 'Editar entrada' }));
    const title = screen.getByDisplayValue('Router');
    fireEvent.change(title, { target: { value: '   ' } });
    fireEvent.submit(title.closest('form')!);
    await flush();
    expect(core.called('team_update_entry')).toEqual([]);

    fireEvent.change(title, { target: { value: 'Router 5G' } });
    fireEvent.submit(title.closest('form')!);
    await flush();
    expect(core.called('team_update_entry')[0].args).toEqual({
      entryId: 'e1',
      categoryId: 'cat-1',
      encKey: 'a2V5',
      entry: { title: 'Router 5G', username: '', password: 'pw1', url: '', notes: '', totp_secret: 'JBSWY3DP' },
    });
    expect(screen.getByText('Router 5G')).toBeTruthy();
  });

  it('fills the password from the quick generator and shows it; a new entry sends an empty secret', async () => {
    const core = teamCore(OWNER_ID, { entries: [] })
      .on('generate_password', 'Gen3rated!')
      .on('team_add_entry', ({ entry }: Record<string, unknown>) => ({ ...(entry as object), id: 'new', created_by: OWNER_ID }));
    openDialog();
    await flush();
    fireEvent.click(screen.getByText('+ Añadir entrada'));
    fireEvent.click(screen.getByTitle(i18n.t('entryDialog.fields.generatorTitle')));
    fireEvent.click(screen.getByText(i18n.t('entryDialog.quickGen.useBtn')));
    await flush();
    expect(core.called('generate_password')[0].args).toEqual({ opts: { length: 20, upper: true, lower: true, digits: true, symbols: true } });
    const password = screen.getByDisplayValue('Gen3rated!') as HTMLInputElement;
    expect(password.type).toBe('text');
    const form = password.closest('form')!;
    fireEvent.change(within(form).getAllByRole('textbox')[0], { target: { value: 'Wifi' } });
    fireEvent.submit(form);
    await flush();
    expect((core.called('team_add_entry')[0].args.entry as { totp_secret: string }).totp_secret).toBe('');
    expect(screen.getByText('Wifi')).toBeTruthy();
  });

  it('rereads members only while their tab is current: on opening, every minute and on focus', async () => {
    vi.useFakeTimers();
    const core = teamCore(OWNER_ID);
    openDialog();
    await advance(0);
    const reads = () => core.called('team_list_members').length;
    expect(reads()).toBe(1);
    await advance(MEMBERS_REFRESH_MS);
    act(() => void window.dispatchEvent(new Event('focus')));
    await advance(0);
    expect(reads()).toBe(1);

    fireEvent.click(screen.getByRole('tab', { name: 'Miembros' }));
    await advance(0);
    expect(reads()).toBe(2);
    await advance(MEMBERS_REFRESH_MS);
    expect(reads()).toBe(3);
    act(() => void window.dispatchEvent(new Event('focus')));
    await advance(0);
    expect(reads()).toBe(4);

    fireEvent.click(screen.getByRole('tab', { name: 'Entradas' }));
    await advance(MEMBERS_REFRESH_MS * 2);
    act(() => void window.dispatchEvent(new Event('focus')));
    await advance(0);
    expect(reads()).toBe(4);
  });

  it('drops an activity answer that arrives after the tab changed', async () => {
    let answer: (records: TeamAuditRecord[]) => void = () => {};
    const core = teamCore(OWNER_ID).on('team_list_audit_log', () => new Promise((resolve) => (answer = resolve)));
    openDialog();
    await flush();
    fireEvent.click(screen.getByRole('tab', { name: 'Actividad' }));
    await flush();
    expect(core.called('team_list_audit_log')[0].args).toEqual({ categoryId: 'cat-1', limit: 100 });
    const first = answer;
    fireEvent.click(screen.getByRole('tab', { name: 'Entradas' }));
    fireEvent.click(screen.getByRole('tab', { name: 'Actividad' }));
    await flush();
    const second = answer;
    await act(async () => second([]));
    await act(async () => first([{ action: 'entry_created', actor_label: 'Tarde', target_label: 'X', details: {}, created_at: '' }]));
    expect(screen.queryByText(/Tarde/)).toBeNull();
    expect(screen.getByText('Sin actividad todavía')).toBeTruthy();
  });

  const renameCases = [
    { name: 'the same name', typed: 'Oficina' },
    { name: 'spaces', typed: '   ' },
  ];
  it.each(renameCases)('sends nothing when renamed to $name and shows the name again', async ({ typed }) => {
    const core = teamCore(OWNER_ID).on('team_rename_category', null);
    const { onRenamed } = openDialog();
    await flush();
    fireEvent.click(screen.getByTitle('Renombrar categoría'));
    const field = screen.getByLabelText('Renombrar categoría');
    fireEvent.change(field, { target: { value: typed } });
    fireEvent.keyDown(field, { key: 'Enter' });
    await flush();
    expect(core.called('team_rename_category')).toEqual([]);
    expect(onRenamed).not.toHaveBeenCalled();
    expect(screen.getByText('Oficina')).toBeTruthy();
  });

  it('renames once when Enter is followed by the field losing focus', async () => {
    const core = teamCore(OWNER_ID).on('team_rename_category', null);
    const { onRenamed } = openDialog();
    await flush();
    fireEvent.doubleClick(screen.getByText('Oficina'));
    const field = screen.getByLabelText('Renombrar categoría');
    fireEvent.change(field, { target: { value: '  Oficina central ' } });
    fireEvent.keyDown(field, { key: 'Enter' });
    fireEvent.blur(field);
    await flush();
    expect(core.called('team_rename_category').map((c) => c.args)).toEqual([{ categoryId: 'cat-1', newName: 'Oficina central' }]);
    expect(onRenamed).toHaveBeenCalledTimes(1);
    expect(onRenamed).toHaveBeenCalledWith('Oficina central');
  });

  it('restores the name on Escape and on a refused rename, showing the refusal', async () => {
    const core = teamCore(OWNER_ID).fail('team_rename_category', 'renombrar categoría team: denegado');
    const { onRenamed } = openDialog();
    await flush();
    fireEvent.click(screen.getByTitle('Renombrar categoría'));
    fireEvent.change(screen.getByLabelText('Renombrar categoría'), { target: { value: 'Otra' } });
    fireEvent.keyDown(screen.getByLabelText('Renombrar categoría'), { key: 'Escape' });
    await flush();
    expect(core.called('team_rename_category')).toEqual([]);

    fireEvent.click(screen.getByTitle('Renombrar categoría'));
    fireEvent.change(screen.getByLabelText('Renombrar categoría'), { target: { value: 'Otra' } });
    fireEvent.blur(screen.getByLabelText('Renombrar categoría'));
    await flush();
    expect(core.called('plugin:dialog|message').at(-1)?.args.message).toBe('renombrar categoría team: denegado');
    expect(onRenamed).not.toHaveBeenCalled();
    expect(screen.queryByLabelText('Renombrar categoría')).toBeNull();
    expect(screen.getByText('Oficina')).toBeTruthy();
  });

  it('lets the owner delete and a member leave, each after a yes', async () => {
    const owner = teamCore(OWNER_ID).on('team_delete_category', null);
    const deleted = openDialog();
    await flush();
    fireEvent.click(screen.getByRole('button', { name: 'Eliminar categoría' }));
    await flush();
    expect(owner.called('team_delete_category')[0].args).toEqual({ categoryId: 'cat-1' });
    expect(deleted.onDeleted).toHaveBeenCalledTimes(1);
    deleted.unmount();

    const reader = teamCore(READER_ID).fail('team_leave', 'eliminar miembro: no');
    const left = openDialog();
    await flush();
    fireEvent.click(screen.getByRole('button', { name: 'Salir de la categoría' }));
    await flush();
    expect(reader.called('team_leave')).toHaveLength(1);
    expect(left.onDeleted).not.toHaveBeenCalled();
    expect(reader.called('plugin:dialog|message').at(-1)?.args.message).toBe('eliminar miembro: no');
  });
});

describe('TeamMembersView', () => {
  async function openMembers(core: ScriptedBridge) {
    openDialog();
    await flush();
    fireEvent.click(screen.getByRole('tab', { name: 'Miembros' }));
    await flush();
    return core;
  }
  const invite = (email: string) => {
    fireEvent.change(screen.getByPlaceholderText('email@ejemplo.com'), { target: { value: email } });
    fireEvent.click(screen.getByRole('button', { name: 'Invitar' }));
  };

  const mailCases = [
    { name: 'with its reason', emailError: 'SMTP 550', shown: 'SMTP 550' },
    { name: 'without a reason', emailError: null, shown: '?' },
  ];
  it.each(mailCases)('shows a failed invitation mail $name and the link all the same', async ({ emailError, shown }) => {
    const core = await openMembers(teamCore(OWNER_ID).on('team_invite', { token: 'tok+1', email_sent: false, email_error: emailError }));
    invite('  Nueva@Example.com ');
    await flush();
    expect(core.called('team_invite')[0].args).toEqual({ categoryId: 'cat-1', categoryName: 'Oficina', email: 'Nueva@Example.com' });
    expect(screen.getByRole('alert').textContent).toBe(i18n.t('team.inviteEmailFailed', { error: shown }));
    expect(screen.getByText(/\/invite\?token=tok%2B1$/)).toBeTruthy();
    expect((screen.getByPlaceholderText('email@ejemplo.com') as HTMLInputElement).value).toBe('');
  });

  it('links the invitation to the web address the core is configured with', async () => {
    const core = await openMembers(
      teamCore(OWNER_ID).on('team_invite', { token: 't1', email_sent: true, email_error: null }).on('get_web_base', 'http://127.0.0.1:40001'),
    );
    invite('b@example.com');
    await flush();
    expect(core.called('get_web_base')[0].args).toEqual({ built: 'http://127.0.0.1:54321' });
    expect(screen.getByText('http://127.0.0.1:40001/invite?token=t1')).toBeTruthy();
  });

  it('keeps the success and the link when the invitations cannot be read again', async () => {
    const core = await openMembers(teamCore(OWNER_ID).on('team_invite', { token: 't1', email_sent: true, email_error: null }));
    core.fail('team_list_invitations', 'Sin conexión: caída');
    invite('b@example.com');
    await flush();
    expect(screen.getByRole('status').textContent).toBe('✓ Invitación enviada');
    expect(screen.getByText(/invite\?token=t1$/)).toBeTruthy();
    expect(screen.queryByText(/caída/)).toBeNull();
  });

  it('shows a refused invitation in red and no link', async () => {
    await openMembers(teamCore(OWNER_ID).fail('team_invite', 'invitar miembro: denegado'));
    invite('b@example.com');
    await flush();
    expect(screen.getByRole('alert').textContent).toBe('invitar miembro: denegado');
    expect(document.querySelector('[data-invite-link]')).toBeNull();
  });

  it('changes a role and removes a member in the open list, labelling them for the activity log', async () => {
    const core = await openMembers(teamCore(OWNER_ID).on('team_set_member_role', null).on('team_remove_member', null));
    expect([...document.querySelectorAll('[data-member-row]')].map((row) => row.textContent)).toEqual([
      expect.stringContaining('Olga'),
      expect.stringContaining('Adán'),
      expect.stringContaining('rita@example.com'),
    ]);
    fireEvent.change(screen.getByLabelText('rita@example.com'), { target: { value: 'admin' } });
    await flush();
    expect(core.called('team_set_member_role')[0].args).toEqual({ categoryId: 'cat-1', memberId: READER_ID, role: 'admin', memberLabel: 'rita@example.com' });
    expect((screen.getByLabelText('rita@example.com') as HTMLSelectElement).value).toBe('admin');
    expect(core.called('team_list_members')).toHaveLength(2);

    const adan = screen.getByText('Adán').closest('[data-member-row]') as HTMLElement;
    fireEvent.click(within(adan).getByTitle('¿Quitar a este miembro de la categoría?'));
    await flush();
    expect(core.called('team_remove_member')[0].args).toEqual({ categoryId: 'cat-1', memberId: ADMIN_ID, memberLabel: 'Adán' });
    expect(screen.queryByText('Adán')).toBeNull();
  });

  it('keeps a role changed while a re-read of the members was on its way', async () => {
    let answerMembers: (members: TeamMember[]) => void = () => {};
    const core = teamCore(OWNER_ID).on('team_set_member_role', null);
    openDialog();
    await flush();
    core.on('team_list_members', () => new Promise((resolve) => (answerMembers = resolve)));
    fireEvent.click(screen.getByRole('tab', { name: 'Miembros' }));
    await flush();
    const stale = answerMembers;
    expect(core.called('team_list_members')).toHaveLength(2);
    fireEvent.change(screen.getByLabelText('rita@example.com'), { target: { value: 'admin' } });
    await flush();
    await act(async () => stale(MEMBERS));
    expect((screen.getByLabelText('rita@example.com') as HTMLSelectElement).value).toBe('admin');
  });

  it('keeps an invitation revoked while a re-read of the invitations was on its way', async () => {
    const pending = { id: 'i1', invitee_email: 'p@example.com', status: 'pending' };
    let answerInvitations: (list: unknown[]) => void = () => {};
    const core = teamCore(OWNER_ID).on('team_list_invitations', [pending]).on('plugin:dialog|message', 'Yes').on('team_revoke_invitation', null);
    openDialog();
    await flush();
    core.on('team_list_invitations', () => new Promise((resolve) => (answerInvitations = resolve)));
    fireEvent.click(screen.getByRole('tab', { name: 'Miembros' }));
    await flush();
    const stale = answerInvitations;
    fireEvent.click(screen.getByRole('button', { name: '¿Revocar esta invitación?' }));
    await flush();
    expect(screen.queryByText('p@example.com')).toBeNull();
    await act(async () => stale([pending]));
    expect(screen.queryByText('p@example.com')).toBeNull();
  });

  it('shows a member no invite block, no pending invitations and badges instead of choices', async () => {
    const core = teamCore(READER_ID).on('team_list_invitations', [{ id: 'i1', invitee_email: 'p@example.com', status: 'pending' }]);
    await openMembers(core);
    expect(screen.queryByText('Invitar miembro')).toBeNull();
    expect(screen.queryByText('p@example.com')).toBeNull();
    expect(document.querySelector('select')).toBeNull();
    expect(screen.getByText('Administrador')).toBeTruthy();
  });

  it('lists only pending invitations for the owner and revokes one', async () => {
    const core = teamCore(OWNER_ID)
      .on('team_list_invitations', [
        { id: 'i1', invitee_email: 'p@example.com', status: 'pending' },
        { id: 'i2', invitee_email: 'done@example.com', status: 'accepted' },
      ])
      .on('team_revoke_invitation', null);
    await openMembers(core);
    expect(screen.queryByText('done@example.com')).toBeNull();
    fireEvent.click(screen.getByRole('button', { name: '¿Revocar esta invitación?' }));
    await flush();
    expect(core.called('team_revoke_invitation')[0].args).toEqual({ invitationId: 'i1', categoryId: 'cat-1', inviteeEmail: 'p@example.com' });
    expect(screen.queryByText('p@example.com')).toBeNull();
  });
});

describe('TeamSearchDialog', () => {
  const work: TeamCategory = { id: 'w', name: 'Trabajo', enc_key: 'k1' };
  const home: TeamCategory = { id: 'h', name: 'Casa', enc_key: 'k2' };
  const broken: TeamCategory = { id: 'b', name: 'Rota', enc_key: 'k3' };
  const items = [
    { entry: teamEntry('1', 'Router', { username: 'admin' }), category: home },
    { entry: teamEntry('2', 'CRM', { url: 'https://crm.example.com' }), category: work },
    { entry: teamEntry('3', 'Nómina', { notes: 'Banco del router' }), category: work },
  ];
  const filterCases = [
    { query: '', ids: ['1', '2', '3'] },
    { query: '  trabajo ', ids: ['2', '3'] },
    { query: 'ROUTER', ids: ['1', '3'] },
    { query: 'crm.example', ids: ['2'] },
    { query: 'nada', ids: [] },
  ];
  it.each(filterCases)('filters by "$query"', ({ query, ids }) => {
    expect(filterTeamSearch(items, query).map((i) => i.entry.id)).toEqual(ids);
  });

  it('reads every category, says which one it could not read, and opens the category of a chosen entry', async () => {
    new ScriptedBridge()
      .on('team_list_entries', ({ categoryId }: Record<string, unknown>) => {
        if (categoryId === 'b') throw 'Error de cifrado: x';
        return categoryId === 'w' ? [teamEntry('2', 'CRM')] : [teamEntry('1', 'Router')];
      })
      .install();
    const onOpenCategory = vi.fn();
    const onClose = vi.fn();
    render(<TeamSearchDialog categories={[work, home, broken]} onClose={onClose} onOpenCategory={onOpenCategory} />);
    await flush();
    expect(screen.getByText('2 de 2')).toBeTruthy();
    fireEvent.change(screen.getByPlaceholderText(i18n.t('teamSearch.placeholder')), { target: { value: 'casa' } });
    expect(screen.getByText('1 de 2')).toBeTruthy();
    fireEvent.click(screen.getByText('Router'));
    expect(onOpenCategory).toHaveBeenCalledWith(home);
    expect(onClose).toHaveBeenCalled();
    fireEvent.change(screen.getByPlaceholderText(i18n.t('teamSearch.placeholder')), { target: { value: 'zz' } });
    // «Rota» was never read: nothing found there is no finding.
    expect(screen.getByRole('alert').textContent).toBe('No se pudo leer «Rota»: Error de cifrado: x');
    expect(screen.queryByText('Sin resultados para «zz»')).toBeNull();
  });

  it('shows why no category could be read instead of an empty list', async () => {
    new ScriptedBridge().fail('team_list_entries', 'Tu sesión cloud ha caducado. Inicia sesión de nuevo.').install();
    render(<TeamSearchDialog categories={[work, home]} onClose={() => {}} onOpenCategory={() => {}} />);
    await flush();
    expect(screen.getAllByRole('alert').map((a) => a.textContent)).toEqual([
      'No se pudo leer «Trabajo»: Tu sesión cloud ha caducado. Inicia sesión de nuevo.',
      'No se pudo leer «Casa»: Tu sesión cloud ha caducado. Inicia sesión de nuevo.',
    ]);
    expect(screen.queryByText('No hay entradas en tus categorías de equipo')).toBeNull();
    expect(screen.queryByText('0 de 0')).toBeNull();
  });

  it('drops results that arrive after it closed', async () => {
    let answer: (list: TeamEntry[]) => void = () => {};
    new ScriptedBridge().on('team_list_entries', () => new Promise((resolve) => (answer = resolve))).install();
    const errors = vi.spyOn(console, 'error').mockImplementation(() => {});
    const view = render(<TeamSearchDialog categories={[work]} onClose={() => {}} onOpenCategory={() => {}} />);
    await flush();
    view.unmount();
    await act(async () => answer([teamEntry('1', 'Tarde')]));
    expect(errors).not.toHaveBeenCalled();
    errors.mockRestore();
  });
});

describe('shared-category section', () => {
  function section(extra: Partial<Parameters<typeof SharedCategories>[0]> = {}) {
    const props = {
      isCloudMode: true,
      teamCategories: [category],
      onTeamCategoryCreated: vi.fn(),
      onTeamCategoryDeleted: vi.fn(),
      onOpenTeamCategory: vi.fn(),
      ...extra,
    };
    render(<SharedCategories {...props} />);
    return props;
  }

  it('creates a category from the trimmed name and reports it', async () => {
    const created = { ...category, id: 'cat-2', name: 'Familia' };
    const core = new ScriptedBridge().on('team_create_category', created).install();
    const props = section();
    const field = screen.getByPlaceholderText('Nombre de la nueva categoría');
    fireEvent.change(field, { target: { value: '  Familia ' } });
    fireEvent.submit(field.closest('form')!);
    await flush();
    expect(core.called('team_create_category')[0].args).toEqual({ name: 'Familia' });
    expect(props.onTeamCategoryCreated).toHaveBeenCalledWith(created);
    expect(screen.getByRole('status').textContent).toBe('✓ Categoría creada');
    expect((field as HTMLInputElement).value).toBe('');
  });

  it('shows a refused creation in red and keeps the name', async () => {
    new ScriptedBridge().fail('team_create_category', 'crear categoría team: no').install();
    const props = section();
    const field = screen.getByPlaceholderText('Nombre de la nueva categoría');
    fireEvent.change(field, { target: { value: 'Familia' } });
    fireEvent.submit(field.closest('form')!);
    await flush();
    expect(screen.getByRole('alert').textContent).toBe('crear categoría team: no');
    expect(props.onTeamCategoryCreated).not.toHaveBeenCalled();
    expect((field as HTMLInputElement).value).toBe('Familia');
  });

  it('deletes after a yes and opens through manage', async () => {
    const core = new ScriptedBridge().on('plugin:dialog|message', 'Yes').on('team_delete_category', null).install();
    const props = section();
    fireEvent.click(screen.getByText('Gestionar'));
    expect(props.onOpenTeamCategory).toHaveBeenCalledWith(category);
    fireEvent.click(screen.getByRole('button', { name: 'Eliminar categoría' }));
    await flush();
    expect(core.called('plugin:dialog|message')[0].args.message).toBe(i18n.t('team.deleteConfirm', { name: 'Oficina' }));
    expect(props.onTeamCategoryDeleted).toHaveBeenCalledWith('cat-1');
  });

  it('shows only its heading outside cloud mode', () => {
    section({ isCloudMode: false });
    expect(screen.getByText('Categorías compartidas')).toBeTruthy();
    expect(screen.queryByPlaceholderText('Nombre de la nueva categoría')).toBeNull();
    expect(screen.queryByText('Oficina')).toBeNull();
  });
});
