import { invoke } from './bridge';

export type EntryType = 'password' | 'note' | 'card' | 'identity';

export interface Entry {
  id: number;
  title: string;
  username: string;
  password_enc: string;
  url: string;
  notes: string;
  category: string;
  created_at: string;
  updated_at: string;
  cloud_id: string | null;
  client_updated_at: string | null;
  is_deleted: boolean;
  synced_at: string | null;
  is_favorite: boolean;
  entry_type: EntryType | string;
  has_totp: boolean;
  custom_fields: string;
  tags: string;
  last_used_at: string | null;
}

export interface EntryInput {
  title: string;
  username: string;
  password: string;
  url: string;
  notes: string;
  category: string;
  entry_type?: string;
  totp_secret?: string;
  custom_fields?: string;
  tags?: string;
}

export type SyncState = 'Idle' | 'Syncing' | 'Ok' | 'Error';

export interface SyncStatus {
  state: SyncState | string;
  last_sync: string | null;
  error: string | null;
}

export interface GeneratorOptions {
  length: number;
  upper: boolean;
  lower: boolean;
  digits: boolean;
  symbols: boolean;
}

export interface OAuthAwaitResult {
  has_vault: boolean;
  email: string;
}

export interface CloudProfile {
  display_name?: string | null;
  avatar_url?: string | null;
}

type Id = number | string;
// The core treats a missing argument and null alike; absent keys are dropped by JSON.
type Arg = unknown;

const call = <T = unknown>(cmd: string, args: Record<string, Arg> = {}) => invoke<T>(cmd, args);

export const api = {
  isInitialized: () => call<boolean>('vault_is_initialized'),
  isLocked: () => call<boolean>('vault_is_locked'),
  setup: (password: string) => call('vault_setup', { password }),
  unlock: (password: string) => call('vault_unlock', { password }),
  lock: () => call('vault_lock'),
  resetVault: () => call('vault_reset'),
  getEntries: (category?: string | null, search?: string | null) =>
    call<Entry[]>('get_entries', { category: category ?? null, search: search ?? '' }),
  getCategories: () => call<string[]>('get_categories'),
  addEntry: (entry: EntryInput) => call<number>('add_entry', { entry }),
  updateEntry: (id: Id, entry: EntryInput) => call('update_entry', { id, entry }),
  deleteEntry: (id: Id) => call('delete_entry', { id }),
  getPassword: (id: Id) => call<string>('get_password', { id }),
  toggleFavorite: (id: Id) => call<boolean>('toggle_favorite', { id }),
  getTotpCode: (id: Id) => call('get_totp_code', { id }),
  markEntryUsed: (id: Id) => call('mark_entry_used', { id }),
  getRecentEntries: (limit?: number | null) => call<Entry[]>('get_recent_entries', { limit: limit ?? 5 }),
  moveEntryCategory: (id: Id, category: string) => call('move_entry_category', { id, category }),
  renameCategory: (oldName: string, newName: string) => call('rename_category', { oldName, newName }),
  deleteCategory: (name: string) => call('delete_category', { name }),
  findDuplicatesByUrl: () => call('find_duplicates_by_url'),
  findEntriesByUrl: (url: string) => call<Entry[]>('find_entries_by_url', { url }),
  generatePassword: (opts: GeneratorOptions) => call<string>('generate_password', { opts }),
  passwordStrength: (password: string) => call('password_strength', { password }),
  generatePassphrase: (wordCount?: number | null, separator?: string | null, lang?: string | null) =>
    call<string>('generate_passphrase', { wordCount: wordCount ?? 4, separator: separator ?? '-', lang: lang ?? 'es' }),
  getSyncStatus: () => call<SyncStatus>('get_sync_status'),
  cloudLogin: (email: string, password: string) => call<string | null>('cloud_login', { email, password }),
  cloudRegister: (email: string, password: string, displayName: string) =>
    call('cloud_register', { email, password, displayName }),
  cloudSendSignupOtp: (email: string) => call('cloud_send_signup_otp', { email }),
  cloudCompleteRegistration: (email: string, otp: string, password: string, displayName: string) =>
    call('cloud_complete_registration', { email, otp, password, displayName }),
  cloudLogout: () => call('cloud_logout'),
  cloudForgotPassword: (email: string) => call('cloud_forgot_password', { email }),
  cloudResetPassword: (email: string, otp: string, newPassword: string) =>
    call('cloud_reset_password', { email, otp, newPassword }),
  triggerSync: () => call('trigger_sync'),
  getStoredSessionInfo: () => call<string | null>('vault_get_stored_session_info'),
  restoreSession: (password: string) => call<string | null>('vault_restore_session', { password }),
  getVaultSetting: (key: string) => call<string | null>('vault_get_setting', { key }),
  setVaultSetting: (key: string, value: string) => call('vault_set_setting', { key, value }),
  checkHibp: (password: string) => call<number>('check_hibp', { password }),
  vaultCheckPwned: () => call('vault_check_pwned'),
  recoveryStatus: () => call('recovery_status'),
  recoveryGenerate: (masterPassword: string) => call('recovery_generate', { masterPassword }),
  recoveryUnlock: (code: string) => call<string>('recovery_unlock', { code }),
  recoveryUnlockRemote: (email: string, code: string) => call<string>('recovery_unlock_remote', { email, code }),
  recoveryClear: () => call('recovery_clear'),
  exportEntriesCsv: () => call<string>('export_entries_csv'),
  importEntriesCsv: (content: string) => call<number>('import_entries_csv', { content }),
  importBitwarden: (content: string) => call<number>('import_bitwarden', { content }),
  exportEncryptedBackup: (backupPassword: string) => call<string>('export_encrypted_backup', { backupPassword }),
  importEncryptedBackup: (content: string, backupPassword: string) =>
    call<number>('import_encrypted_backup', { content, backupPassword }),
  vaultHealth: (maxAgeDays?: number | null) => call('vault_health', { maxAgeDays: maxAgeDays ?? null }),
  changePassword: (oldPassword: string, newPassword: string) =>
    call('vault_change_password', { oldPassword, newPassword }),
  getTrash: () => call<Entry[]>('get_trash'),
  restoreEntry: (id: Id) => call('restore_entry', { id }),
  purgeEntry: (id: Id) => call('purge_entry', { id }),
  emptyTrash: () => call('empty_trash'),
  getPasswordHistory: (id: Id) => call('get_password_history', { id }),
  getHistoryPassword: (historyId: Id, entryId: Id) => call<string>('get_history_password', { historyId, entryId }),
  setContentProtection: (enabled: boolean) => call('set_content_protection', { enabled }),
  setQuickAccessShortcut: (shortcut: string) => call('set_quickaccess_shortcut', { shortcut }),
  getAccessLog: (limit?: number | null) => call('get_access_log', { limit: limit ?? 200 }),
  clearAccessLog: () => call('clear_access_log'),
  getAutoBackupConfig: () => call('get_auto_backup_config'),
  setAutoBackupConfig: (enabled: boolean, intervalHours: number, dir: string, preferredHour: number) =>
    call('set_auto_backup_config', { enabled, intervalHours, dir, preferredHour }),
  autoBackupNow: () => call('auto_backup_now'),
  cloudMfaListFactors: () => call('cloud_mfa_list_factors'),
  cloudMfaEnroll: (factorType: string, phone?: string | null) => call('cloud_mfa_enroll', { factorType, phone }),
  cloudMfaVerifyEnroll: (factorId: string, challengeId: string, code: string) =>
    call('cloud_mfa_verify_enroll', { factorId, challengeId, code }),
  cloudMfaChallenge: (factorId: string) => call<string>('cloud_mfa_challenge', { factorId }),
  cloudMfaVerify: (factorId: string, challengeId: string, code: string) =>
    call('cloud_mfa_verify', { factorId, challengeId, code }),
  cloudMfaUnenroll: (factorId: string) => call('cloud_mfa_unenroll', { factorId }),
  cloudOAuthStart: (provider: string) => call<string>('cloud_oauth_start', { provider }),
  cloudOAuthAwait: () => call<OAuthAwaitResult>('cloud_oauth_await'),
  cloudOAuthCancel: () => call<null>('cloud_oauth_cancel'),
  cloudOAuthUnlock: (vaultPassword: string, displayName: string) =>
    call<string | null>('cloud_oauth_unlock', { vaultPassword, displayName }),
  getExtensionToken: () => call<string>('get_extension_token'),
  resetExtensionToken: () => call<string>('reset_extension_token'),
  getAllTags: () => call<string[]>('get_all_tags'),
  cloudSendCreate: (name: string, password: string, note: string, expiresInH: number, maxViews: number | null) =>
    call('cloud_send_create', { name, password, note, expiresInH, maxViews }),
  cloudSendList: () => call('cloud_send_list'),
  cloudSendDelete: (sendId: string) => call('cloud_send_delete', { sendId }),
  discordStart: () => call('cloud_discord_start'),
  discordStatus: () => call('cloud_discord_status'),
  discordUnlink: () => call('cloud_discord_unlink'),
  teamCreateCategory: (name: string) => call('team_create_category', { name }),
  teamListCategories: () => call('team_list_categories'),
  teamDeleteCategory: (categoryId: string) => call('team_delete_category', { categoryId }),
  teamRenameCategory: (categoryId: string, newName: string) => call('team_rename_category', { categoryId, newName }),
  teamInvite: (categoryId: string, categoryName: string, email: string) =>
    call('team_invite', { categoryId, categoryName, email }),
  getWebBase: (built: string) => call<string>('get_web_base', { built }),
  teamListMembers: (categoryId: string) => call('team_list_members', { categoryId }),
  teamListInvitations: (categoryId: string) => call('team_list_invitations', { categoryId }),
  teamRemoveMember: (categoryId: string, memberId: string, memberLabel: string) =>
    call('team_remove_member', { categoryId, memberId, memberLabel }),
  teamSetMemberRole: (categoryId: string, memberId: string, role: string, memberLabel: string) =>
    call('team_set_member_role', { categoryId, memberId, role, memberLabel }),
  teamRevokeInvitation: (invitationId: string, categoryId: string, inviteeEmail: string) =>
    call('team_revoke_invitation', { invitationId, categoryId, inviteeEmail }),
  teamLeave: (categoryId: string) => call('team_leave', { categoryId }),
  teamListEntries: (categoryId: string, encKey: string) => call('team_list_entries', { categoryId, encKey }),
  teamAddEntry: (categoryId: string, encKey: string, ...fields: TeamEntryFields) =>
    call('team_add_entry', { categoryId, encKey, entry: teamEntry(...fields) }),
  teamUpdateEntry: (entryId: string, categoryId: string, encKey: string, ...fields: TeamEntryFields) =>
    call('team_update_entry', { entryId, categoryId, encKey, entry: teamEntry(...fields) }),
  teamDeleteEntry: (entryId: string, categoryId: string, title: string) =>
    call('team_delete_entry', { entryId, categoryId, title }),
  // Unlike the other defaults, an explicit null limit is sent as given.
  teamListAuditLog: (categoryId: string, limit?: number | null) =>
    call('team_list_audit_log', { categoryId, limit: limit === undefined ? 100 : limit }),
  teamMoveLocalEntry: (entryId: Id, categoryId: string, encKey: string) =>
    call('team_move_local_entry', { entryId, categoryId, encKey }),
  cloudFetchProfile: () => call<CloudProfile>('cloud_fetch_profile'),
  cloudSetDisplayName: (name: string) => call('cloud_set_display_name', { name }),
  cloudUploadAvatar: (imageBytes: number[], fileName: string, mimeType: string) =>
    call<string>('cloud_upload_avatar', { imageBytes, fileName, mimeType }),
  cloudRemoveAvatar: () => call('cloud_remove_avatar'),
  getStoredAvatar: () => call<string | null>('vault_get_avatar'),
  cloudChangeEmail: (newEmail: string, currentPassword: string) =>
    call('cloud_change_email', { newEmail, currentPassword }),
};

type TeamEntryFields = [title: string, username: string, password: string, url: string, notes: string, totpSecret: string];

function teamEntry(...[title, username, password, url, notes, totpSecret]: TeamEntryFields) {
  return { title, username, password, url, notes, totp_secret: totpSecret };
}

export type Api = typeof api;
