import { useCallback, useEffect, useRef, useState, type SetStateAction } from 'react';
import { useTranslation } from 'react-i18next';
import { api } from '../core/api';
import { errorText } from '../core/useVault';
import { alertDialog } from '../main/messageBox';
import type { TeamCategory } from '../main/Sidebar';
import { confirmAndRun, DialogHeader, DialogShell, FAIL_RED, TabBar, TEAM_BLUE } from './dialogParts';
import { TeamAuditView } from './TeamAuditView';
import { EMPTY_ENTRY_FORM, TeamEntryDialog, type EntryFormState } from './TeamEntryDialog';
import { EMPTY_INVITE, TeamMembersView, type InviteState } from './TeamMembersView';
import { canWrite, userRole, type TeamAuditRecord, type TeamEntry, type TeamInvitation, type TeamMember } from './teamLogic';

export const MEMBERS_REFRESH_MS = 60_000;
const RENAME_MAX = 60;
type Tab = 'entries' | 'members' | 'audit';

const listOr = <T,>(answer: PromiseSettledResult<unknown>): T[] | null =>
  answer.status === 'fulfilled' && Array.isArray(answer.value) ? (answer.value as T[]) : null;

/** Why the first of these lists could not be read, or null: an unread list must not pass for an empty one. */
const unreadReason = (answers: PromiseSettledResult<unknown>[]): string | null => {
  const failed = answers.find((a): a is PromiseRejectedResult => a.status === 'rejected');
  return failed ? errorText(failed.reason) : null;
};

export interface TeamCategoryDialogProps {
  category: TeamCategory;
  onClose: () => void;
  onDeleted: () => void;
  onRenamed: (name: string) => void;
}

// A list the user edits (a role change, a removal, a revoke) while a re-read of it may be on its
// way: that read's answer may not hold the edit, so the edited list wins over it. Returns the list,
// the setter for reads, the setter for edits and the count of edits so far.
function useEditedList<T>() {
  const [list, setList] = useState<T[]>([]);
  const edits = useRef(0);
  const edit = useCallback((update: SetStateAction<T[]>) => {
    edits.current += 1;
    setList(update);
  }, []);
  return [list, setList, edit, edits] as const;
}

export function TeamCategoryDialog({ category, onClose, onDeleted, onRenamed }: TeamCategoryDialogProps) {
  const { t } = useTranslation();
  const [tab, setTab] = useState<Tab>('entries');
  const [entries, setEntries] = useState<TeamEntry[]>([]);
  const [members, setMembers, editMembers, memberEdits] = useEditedList<TeamMember>();
  const [invitations, setInvitations, editInvitations, invitationEdits] = useEditedList<TeamInvitation>();
  const [loading, setLoading] = useState(true);
  const [userId, setUserId] = useState<string | null>(null);
  const [renaming, setRenaming] = useState(false);
  const [renameText, setRenameText] = useState('');
  const renameSettled = useRef(false);
  const [invite, setInvite] = useState<InviteState>(EMPTY_INVITE);
  const [form, setForm] = useState<EntryFormState>(EMPTY_ENTRY_FORM);
  const [audit, setAudit] = useState<TeamAuditRecord[]>([]);
  const [auditLoading, setAuditLoading] = useState(false);
  const [refreshing, setRefreshing] = useState(false);
  const [readError, setReadError] = useState<string | null>(null);
  // Kept apart: a later read of the members must not clear why the entries are missing.
  const [entriesError, setEntriesError] = useState<string | null>(null);
  const mounted = useRef(true);
  const { id, enc_key: encKey } = category;

  useEffect(() => {
    mounted.current = true;
    return () => {
      mounted.current = false;
    };
  }, []);

  useEffect(() => {
    let live = true;
    setLoading(true);
    void (async () => {
      const stored = await api.getVaultSetting('cloud_user_id').catch(() => null);
      if (!live) return;
      setUserId(stored || null);
      const [e, m, i] = await Promise.allSettled([api.teamListEntries(id, encKey), api.teamListMembers(id), api.teamListInvitations(id)]);
      if (!live) return;
      const [entryList, memberList, invitationList] = [listOr<TeamEntry>(e), listOr<TeamMember>(m), listOr<TeamInvitation>(i)];
      if (entryList) setEntries(entryList);
      if (memberList) setMembers(memberList);
      if (invitationList) setInvitations(invitationList);
      setReadError(unreadReason([e, m, i]));
      setEntriesError(unreadReason([e]));
      setLoading(false);
    })();
    return () => {
      live = false;
    };
  }, [id, encKey]);

  const reloadMembers = useCallback(async () => {
    setRefreshing(true);
    const [memberStamp, invitationStamp] = [memberEdits.current, invitationEdits.current];
    const [m, i] = await Promise.allSettled([api.teamListMembers(id), api.teamListInvitations(id)]);
    if (!mounted.current) return;
    const [memberList, invitationList] = [listOr<TeamMember>(m), listOr<TeamInvitation>(i)];
    if (memberList && memberStamp === memberEdits.current) setMembers(memberList);
    if (invitationList && invitationStamp === invitationEdits.current) setInvitations(invitationList);
    setReadError(unreadReason([m, i]));
    setRefreshing(false);
  }, [id, memberEdits, invitationEdits, setMembers, setInvitations]);

  // Others join, leave and change roles meanwhile; only the members tab keeps up with them.
  useEffect(() => {
    if (loading || tab !== 'members') return;
    const refresh = () => void reloadMembers();
    refresh();
    const timer = setInterval(refresh, MEMBERS_REFRESH_MS);
    window.addEventListener('focus', refresh);
    return () => {
      clearInterval(timer);
      window.removeEventListener('focus', refresh);
    };
  }, [loading, tab, reloadMembers]);

  useEffect(() => {
    if (loading || tab !== 'audit') return;
    let live = true;
    setAuditLoading(true);
    api.teamListAuditLog(id, 100).then(
      (records) => {
        if (!live) return;
        setAudit(Array.isArray(records) ? (records as TeamAuditRecord[]) : []);
        setAuditLoading(false);
      },
      (e) => {
        if (!live) return;
        setAudit([]);
        setReadError(errorText(e));
        setAuditLoading(false);
      },
    );
    return () => {
      live = false;
    };
  }, [loading, tab, id]);

  const isOwner = userId !== null && userId === category.owner_id;
  const role = userRole(category, userId, members);
  const mayWrite = canWrite(role);
  const shownError = (tab === 'entries' ? entriesError : null) ?? readError;

  const startRename = () => {
    if (!isOwner) return;
    renameSettled.current = false;
    setRenameText(category.name);
    setRenaming(true);
  };
  // Enter commits and the field's blur follows: the first of them settles the rename.
  const commitRename = async () => {
    if (renameSettled.current) return;
    renameSettled.current = true;
    const next = renameText.trim();
    if (next && next !== category.name) {
      try {
        await api.teamRenameCategory(id, next);
        onRenamed(next);
      } catch (err) {
        await alertDialog(errorText(err));
      }
    }
    if (mounted.current) setRenaming(false);
  };
  const cancelRename = () => {
    renameSettled.current = true;
    setRenaming(false);
  };

  const deleteOrLeave = async () => {
    const question = isOwner ? t('team.deleteConfirm', { name: category.name }) : t('team.leaveConfirm');
    if (await confirmAndRun(question, () => (isOwner ? api.teamDeleteCategory(id) : api.teamLeave(id)))) onDeleted();
  };

  return (
    <DialogShell label={category.name} width={520} maxHeight="85vh" onClose={onClose}>
      <DialogHeader icon="👥" color={TEAM_BLUE} onClose={onClose}>
        {renaming ? (
          <input
            autoFocus
            maxLength={RENAME_MAX}
            value={renameText}
            aria-label={t('team.renameTitle')}
            onChange={(e) => setRenameText(e.target.value)}
            onKeyDown={(e) => {
              if (e.key === 'Enter') void commitRename();
              else if (e.key === 'Escape') {
                e.stopPropagation();
                cancelRename();
              }
            }}
            onBlur={() => void commitRename()}
            className="flex-1 rounded-md border border-[#8aadf4] bg-[#1e2030] px-2 py-0.5 text-[14px] outline-none"
          />
        ) : (
          <span className="flex-1 truncate text-[14px] font-semibold" onDoubleClick={startRename} data-team-name>
            {category.name}
          </span>
        )}
        {isOwner && !renaming && (
          <button type="button" title={t('team.renameTitle')} onClick={startRename} className="cursor-pointer text-[#a5adcb]">
            ✎
          </button>
        )}
        {isOwner && (
          <span className="rounded px-1.5 text-[10px]" style={{ background: `${TEAM_BLUE}33`, color: TEAM_BLUE }}>
            {t('team.owner')}
          </span>
        )}
      </DialogHeader>
      <TabBar<Tab>
        tabs={[
          { id: 'entries', label: t('team.tabEntries') },
          { id: 'members', label: t('team.tabMembers') },
          { id: 'audit', label: t('team.tabAudit') },
        ]}
        current={tab}
        color={TEAM_BLUE}
        onChoose={setTab}
      />
      <div className="min-h-0 flex-1 overflow-y-auto px-4 py-3">
        {shownError && (
          <p role="alert" className="mb-2 text-[12px]" style={{ color: FAIL_RED }}>
            {shownError}
          </p>
        )}
        {loading ? (
          <p className="text-[12px] text-[#6e738d]">{t('common.loading')}</p>
        ) : tab === 'entries' ? (
          <TeamEntryDialog category={category} entries={entries} setEntries={setEntries} members={members} userId={userId} mayWrite={mayWrite} form={form} setForm={setForm} unread={entriesError !== null} />
        ) : tab === 'members' ? (
          <TeamMembersView
            category={category}
            isOwner={isOwner}
            members={members}
            setMembers={editMembers}
            invitations={invitations}
            setInvitations={editInvitations}
            refreshing={refreshing}
            onRefresh={() => void reloadMembers()}
            invite={invite}
            setInvite={setInvite}
          />
        ) : (
          <TeamAuditView records={audit} loading={auditLoading} />
        )}
      </div>
      <div className="flex items-center gap-2 border-t border-[#363a4f] px-4 py-3">
        <button type="button" onClick={() => void deleteOrLeave()} className="cursor-pointer rounded-lg px-3 py-1 text-[12px]" style={{ color: FAIL_RED, background: `${FAIL_RED}22` }}>
          {isOwner ? t('team.deleteCategory') : t('team.leave')}
        </button>
        <div className="flex-1" />
        <button type="button" onClick={onClose} className="cursor-pointer rounded-lg bg-[#363a4f] px-3 py-1 text-[12px]">
          {t('common.close')}
        </button>
      </div>
    </DialogShell>
  );
}
