import { useState, type Dispatch, type FormEvent, type SetStateAction } from 'react';
import { useTranslation } from 'react-i18next';
import { api } from '../core/api';
import { errorText } from '../core/useVault';
import { copyToClipboard } from '../main/clipboard';
import { useFlash } from '../main/fields';
import { alertDialog } from '../main/messageBox';
import type { TeamCategory } from '../main/Sidebar';
import { confirmAndRun, FAIL_RED, INPUT, MAUVE, MessageLine, TEAM_BLUE, type Message } from './dialogParts';
import {
  inviteLink,
  WEB_BASE,
  memberContact,
  memberLabel,
  safeAvatarUrl,
  sortMembers,
  type InviteResult,
  type TeamInvitation,
  type TeamMember,
} from './teamLogic';

export const LINK_COPIED_MS = 2000;

export interface InviteState {
  email: string;
  busy: boolean;
  message: Message | null;
  link: string | null;
}
export const EMPTY_INVITE: InviteState = { email: '', busy: false, message: null, link: null };

const BADGE_COLORS: Record<string, string> = { owner: TEAM_BLUE, admin: MAUVE, member: '#a5adcb' };

interface Props {
  category: TeamCategory;
  isOwner: boolean;
  members: TeamMember[];
  setMembers: Dispatch<SetStateAction<TeamMember[]>>;
  invitations: TeamInvitation[];
  setInvitations: Dispatch<SetStateAction<TeamInvitation[]>>;
  refreshing: boolean;
  onRefresh: () => void;
  invite: InviteState;
  setInvite: Dispatch<SetStateAction<InviteState>>;
}

export function TeamMembersView({ category, isOwner, members, setMembers, invitations, setInvitations, refreshing, onRefresh, invite, setInvite }: Props) {
  const { t } = useTranslation();
  const [linkCopied, flashLink] = useFlash<true>(LINK_COPIED_MS);
  const [changing, setChanging] = useState<ReadonlySet<string>>(new Set());

  const sendInvite = async (e?: FormEvent) => {
    e?.preventDefault();
    const email = invite.email.trim();
    if (!email || invite.busy) return;
    setInvite((s) => ({ ...s, busy: true, message: null, link: null }));
    let result: InviteResult;
    try {
      result = (await api.teamInvite(category.id, category.name, email)) as InviteResult;
    } catch (err) {
      setInvite((s) => ({ ...s, busy: false, message: { ok: false, text: errorText(err) } }));
      return;
    }
    const message = result.email_sent
      ? { ok: true, text: t('team.inviteSent') }
      : { ok: false, text: t('team.inviteEmailFailed', { error: result.email_error ?? '?' }) };
    const base = await api.getWebBase(WEB_BASE).catch(() => WEB_BASE);
    setInvite({ email: '', busy: false, message, link: inviteLink(String(result.token), base) });
    // The invitation is stored: a failed re-read must not suggest inviting again, which would void the mailed link.
    api.teamListInvitations(category.id).then(
      (list) => Array.isArray(list) && setInvitations(list as TeamInvitation[]),
      () => {},
    );
  };

  const copyLink = async () => {
    if (!invite.link) return;
    try {
      await copyToClipboard(invite.link);
      flashLink(true);
    } catch {
      // a failed copy leaves the button as it was
    }
  };

  const changeRole = async (member: TeamMember, role: string) => {
    setChanging((set) => new Set(set).add(member.member_id));
    try {
      await api.teamSetMemberRole(category.id, member.member_id, role, memberLabel(member));
      setMembers((list) => list.map((m) => (m.member_id === member.member_id ? { ...m, role } : m)));
    } catch (err) {
      await alertDialog(errorText(err));
    }
    setChanging((set) => {
      const next = new Set(set);
      next.delete(member.member_id);
      return next;
    });
  };

  const removeMember = (member: TeamMember) =>
    confirmAndRun(t('team.removeMemberConfirm'), async () => {
      await api.teamRemoveMember(category.id, member.member_id, memberLabel(member));
      setMembers((list) => list.filter((m) => m.member_id !== member.member_id));
    });

  const revoke = (invitation: TeamInvitation) =>
    confirmAndRun(t('team.revokeConfirm'), async () => {
      await api.teamRevokeInvitation(invitation.id, category.id, invitation.invitee_email);
      setInvitations((list) => list.filter((i) => i.id !== invitation.id));
    });

  const pending = invitations.filter((i) => i.status === 'pending');

  return (
    <div className="flex flex-col gap-3 text-[12px]">
      {isOwner && (
        <div className="flex flex-col gap-2 rounded-lg border border-[#363a4f] p-3" data-invite-block>
          <h4 className="font-semibold">{t('team.inviteTitle')}</h4>
          <form onSubmit={(e) => void sendInvite(e)} className="flex gap-2">
            <input
              type="email"
              value={invite.email}
              onChange={(e) => setInvite((s) => ({ ...s, email: e.target.value }))}
              placeholder={t('team.invitePlaceholder')}
              className={INPUT}
            />
            <button type="submit" disabled={invite.busy || !invite.email.trim()} className="cursor-pointer rounded-lg px-3 text-[#1e2030] disabled:opacity-40" style={{ background: TEAM_BLUE }}>
              {invite.busy ? '…' : t('team.inviteBtn')}
            </button>
          </form>
          <MessageLine message={invite.message} className="" />
          {invite.link && (
            <div className="flex items-center gap-2 rounded-md bg-[#1e2030] px-2 py-1">
              <span className="flex-1 truncate font-mono" style={{ color: TEAM_BLUE }} data-invite-link>
                {invite.link}
              </span>
              <button type="button" onClick={() => void copyLink()} className="cursor-pointer rounded bg-[#363a4f] px-2">
                {linkCopied ? '✓' : t('common.copy')}
              </button>
            </div>
          )}
        </div>
      )}
      <div className="flex items-center justify-between">
        <h4 className="font-semibold">{t('team.membersCount', { count: members.length })}</h4>
        <button type="button" title={t('team.refreshMembers')} disabled={refreshing} onClick={onRefresh} className={`cursor-pointer px-1 disabled:opacity-50 ${refreshing ? 'animate-spin' : ''}`}>
          ↻
        </button>
      </div>
      {members.length === 0 && <p className="text-[#6e738d]">{t('team.noMembers')}</p>}
      {sortMembers(members).map((member) => {
        const avatar = safeAvatarUrl(member.avatar_url);
        return (
          <div key={member.member_id} className="flex items-center gap-2 rounded-lg bg-[#1e2030] px-3 py-1.5" data-member-row>
            {avatar ? <img src={avatar} alt="" className="h-6 w-6 rounded-full object-cover" /> : <span className="flex h-6 w-6 items-center justify-center">👤</span>}
            <div className="flex min-w-0 flex-1 flex-col">
              {member.display_name && <span className="truncate">{member.display_name}</span>}
              <span className="truncate text-[#a5adcb]">{memberContact(member)}</span>
            </div>
            {isOwner && member.role !== 'owner' ? (
              <>
                <select
                  value={member.role}
                  disabled={changing.has(member.member_id)}
                  onChange={(e) => void changeRole(member, e.target.value)}
                  aria-label={memberLabel(member)}
                  className="rounded border border-[#363a4f] bg-[#24273a] px-1 py-0.5"
                >
                  <option value="admin">{t('team.roles.admin')}</option>
                  <option value="member">{t('team.roles.member')}</option>
                </select>
                <button type="button" title={t('team.removeMemberConfirm')} onClick={() => void removeMember(member)} className="cursor-pointer px-1" style={{ color: FAIL_RED }}>
                  ✕
                </button>
              </>
            ) : (
              <span className="rounded px-1.5 text-[10px]" style={{ color: BADGE_COLORS[member.role] ?? BADGE_COLORS.member, background: '#363a4f' }}>
                {t(`team.roles.${member.role in BADGE_COLORS ? member.role : 'member'}`)}
              </span>
            )}
          </div>
        );
      })}
      {isOwner && pending.length > 0 && (
        <>
          <h4 className="font-semibold">{t('team.pendingInvitations')}</h4>
          {pending.map((invitation) => (
            <div key={invitation.id} className="flex items-center gap-2 rounded-lg bg-[#1e2030] px-3 py-1.5" data-invitation-row>
              <span className="flex-1 truncate">{invitation.invitee_email}</span>
              <span className="text-[#eed49f]">{t('team.statusPending')}</span>
              <button type="button" aria-label={t('team.revokeConfirm')} onClick={() => void revoke(invitation)} className="cursor-pointer px-1" style={{ color: FAIL_RED }}>
                ✕
              </button>
            </div>
          ))}
        </>
      )}
    </div>
  );
}
