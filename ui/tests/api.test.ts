import { afterEach, describe, expect, it } from 'vitest';
import { api } from '../src/core/api';
import { ScriptedBridge } from './scriptedBridge';

// method, command, argument keys in order, defaults applied when the argument is missing
const TABLE: Array<[string, string, string[], Record<string, unknown>]> = [
  ["isInitialized", "vault_is_initialized", [], {}],
  ["isLocked", "vault_is_locked", [], {}],
  ["setup", "vault_setup", ["password"], {}],
  ["unlock", "vault_unlock", ["password"], {}],
  ["lock", "vault_lock", [], {}],
  ["resetVault", "vault_reset", [], {}],
  ["getEntries", "get_entries", ["category", "search"], {"category": null, "search": ""}],
  ["getCategories", "get_categories", [], {}],
  ["addEntry", "add_entry", ["entry"], {}],
  ["updateEntry", "update_entry", ["id", "entry"], {}],
  ["deleteEntry", "delete_entry", ["id"], {}],
  ["getPassword", "get_password", ["id"], {}],
  ["toggleFavorite", "toggle_favorite", ["id"], {}],
  ["getTotpCode", "get_totp_code", ["id"], {}],
  ["markEntryUsed", "mark_entry_used", ["id"], {}],
  ["getRecentEntries", "get_recent_entries", ["limit"], {"limit": 5}],
  ["moveEntryCategory", "move_entry_category", ["id", "category"], {}],
  ["renameCategory", "rename_category", ["oldName", "newName"], {}],
  ["deleteCategory", "delete_category", ["name"], {}],
  ["findDuplicatesByUrl", "find_duplicates_by_url", [], {}],
  ["findEntriesByUrl", "find_entries_by_url", ["url"], {}],
  ["generatePassword", "generate_password", ["opts"], {}],
  ["passwordStrength", "password_strength", ["password"], {}],
  ["generatePassphrase", "generate_passphrase", ["wordCount", "separator", "lang"], {"wordCount": 4, "separator": "-", "lang": "es"}],
  ["getSyncStatus", "get_sync_status", [], {}],
  ["cloudLogin", "cloud_login", ["email", "password"], {}],
  ["cloudRegister", "cloud_register", ["email", "password", "displayName"], {}],
  ["cloudSendSignupOtp", "cloud_send_signup_otp", ["email"], {}],
  ["cloudCompleteRegistration", "cloud_complete_registration", ["email", "otp", "password", "displayName"], {}],
  ["cloudLogout", "cloud_logout", [], {}],
  ["cloudForgotPassword", "cloud_forgot_password", ["email"], {}],
  ["cloudResetPassword", "cloud_reset_password", ["email", "otp", "newPassword"], {}],
  ["triggerSync", "trigger_sync", [], {}],
  ["getStoredSessionInfo", "vault_get_stored_session_info", [], {}],
  ["restoreSession", "vault_restore_session", ["password"], {}],
  ["getVaultSetting", "vault_get_setting", ["key"], {}],
  ["setVaultSetting", "vault_set_setting", ["key", "value"], {}],
  ["checkHibp", "check_hibp", ["password"], {}],
  ["vaultCheckPwned", "vault_check_pwned", [], {}],
  ["recoveryStatus", "recovery_status", [], {}],
  ["recoveryGenerate", "recovery_generate", ["masterPassword"], {}],
  ["recoveryUnlock", "recovery_unlock", ["code"], {}],
  ["recoveryUnlockRemote", "recovery_unlock_remote", ["email", "code"], {}],
  ["recoveryClear", "recovery_clear", [], {}],
  ["exportEntriesCsv", "export_entries_csv", [], {}],
  ["importEntriesCsv", "import_entries_csv", ["content"], {}],
  ["importBitwarden", "import_bitwarden", ["content"], {}],
  ["exportEncryptedBackup", "export_encrypted_backup", ["backupPassword"], {}],
  ["importEncryptedBackup", "import_encrypted_backup", ["content", "backupPassword"], {}],
  ["vaultHealth", "vault_health", ["maxAgeDays"], {"maxAgeDays": null}],
  ["changePassword", "vault_change_password", ["oldPassword", "newPassword"], {}],
  ["getTrash", "get_trash", [], {}],
  ["restoreEntry", "restore_entry", ["id"], {}],
  ["purgeEntry", "purge_entry", ["id"], {}],
  ["emptyTrash", "empty_trash", [], {}],
  ["getPasswordHistory", "get_password_history", ["id"], {}],
  ["getHistoryPassword", "get_history_password", ["historyId", "entryId"], {}],
  ["setContentProtection", "set_content_protection", ["enabled"], {}],
  ["setQuickAccessShortcut", "set_quickaccess_shortcut", ["shortcut"], {}],
  ["getAccessLog", "get_access_log", ["limit"], {"limit": 200}],
  ["clearAccessLog", "clear_access_log", [], {}],
  ["getAutoBackupConfig", "get_auto_backup_config", [], {}],
  ["setAutoBackupConfig", "set_auto_backup_config", ["enabled", "intervalHours", "dir", "preferredHour"], {}],
  ["autoBackupNow", "auto_backup_now", [], {}],
  ["cloudMfaListFactors", "cloud_mfa_list_factors", [], {}],
  ["cloudMfaEnroll", "cloud_mfa_enroll", ["factorType", "phone"], {}],
  ["cloudMfaVerifyEnroll", "cloud_mfa_verify_enroll", ["factorId", "challengeId", "code"], {}],
  ["cloudMfaChallenge", "cloud_mfa_challenge", ["factorId"], {}],
  ["cloudMfaVerify", "cloud_mfa_verify", ["factorId", "challengeId", "code"], {}],
  ["cloudMfaUnenroll", "cloud_mfa_unenroll", ["factorId"], {}],
  ["cloudOAuthStart", "cloud_oauth_start", ["provider"], {}],
  ["cloudOAuthAwait", "cloud_oauth_await", [], {}],
  ["cloudOAuthCancel", "cloud_oauth_cancel", [], {}],
  ["cloudOAuthUnlock", "cloud_oauth_unlock", ["vaultPassword", "displayName"], {}],
  ["getExtensionToken", "get_extension_token", [], {}],
  ["resetExtensionToken", "reset_extension_token", [], {}],
  ["getAllTags", "get_all_tags", [], {}],
  ["cloudSendCreate", "cloud_send_create", ["name", "password", "note", "expiresInH", "maxViews"], {}],
  ["cloudSendList", "cloud_send_list", [], {}],
  ["cloudSendDelete", "cloud_send_delete", ["sendId"], {}],
  ["discordStart", "cloud_discord_start", [], {}],
  ["discordStatus", "cloud_discord_status", [], {}],
  ["discordUnlink", "cloud_discord_unlink", [], {}],
  ["teamCreateCategory", "team_create_category", ["name"], {}],
  ["teamListCategories", "team_list_categories", [], {}],
  ["teamDeleteCategory", "team_delete_category", ["categoryId"], {}],
  ["teamRenameCategory", "team_rename_category", ["categoryId", "newName"], {}],
  ["teamInvite", "team_invite", ["categoryId", "categoryName", "email"], {}],
  ["getWebBase", "get_web_base", ["built"], {}],
  ["teamListMembers", "team_list_members", ["categoryId"], {}],
  ["teamListInvitations", "team_list_invitations", ["categoryId"], {}],
  ["teamRemoveMember", "team_remove_member", ["categoryId", "memberId", "memberLabel"], {}],
  ["teamSetMemberRole", "team_set_member_role", ["categoryId", "memberId", "role", "memberLabel"], {}],
  ["teamRevokeInvitation", "team_revoke_invitation", ["invitationId", "categoryId", "inviteeEmail"], {}],
  ["teamLeave", "team_leave", ["categoryId"], {}],
  ["teamListEntries", "team_list_entries", ["categoryId", "encKey"], {}],
  ["teamAddEntry", "team_add_entry", ["categoryId", "encKey", "entry"], {}],
  ["teamUpdateEntry", "team_update_entry", ["entryId", "categoryId", "encKey", "entry"], {}],
  ["teamDeleteEntry", "team_delete_entry", ["entryId", "categoryId", "title"], {}],
  ["teamListAuditLog", "team_list_audit_log", ["categoryId", "limit"], {"limit": 100}],
  ["teamMoveLocalEntry", "team_move_local_entry", ["entryId", "categoryId", "encKey"], {}],
  ["cloudFetchProfile", "cloud_fetch_profile", [], {}],
  ["cloudSetDisplayName", "cloud_set_display_name", ["name"], {}],
  ["cloudUploadAvatar", "cloud_upload_avatar", ["imageBytes", "fileName", "mimeType"], {}],
  ["cloudRemoveAvatar", "cloud_remove_avatar", [], {}],
  ["getStoredAvatar", "vault_get_avatar", [], {}],
  ["cloudChangeEmail", "cloud_change_email", ["newEmail", "currentPassword"], {}],
];

// These take the team entry's fields one by one and send them as one `entry` record.
const SPREAD_ENTRY = new Set(['teamAddEntry', 'teamUpdateEntry']);

type AnyMethod = (...args: unknown[]) => Promise<unknown>;
const method = (name: string) => (api as unknown as Record<string, AnyMethod>)[name];

describe('api', () => {
  afterEach(() => {
    delete window.__TESSARINE__;
  });

  it('has one method per command', () => {
    expect(TABLE).toHaveLength(107);
    expect(Object.keys(api).sort()).toEqual(TABLE.map(([m]) => m).sort());
  });

  it.each(TABLE.filter(([m]) => !SPREAD_ENTRY.has(m)))('%s invokes %s with its argument keys', async (m, cmd, keys) => {
    const bridge = new ScriptedBridge().on(cmd, 'answer').install();
    const values = keys.map((k, i) => `${k}-${i}`);
    await expect(method(m)(...values)).resolves.toBe('answer');
    expect(bridge.calls).toEqual([{ cmd, args: Object.fromEntries(keys.map((k, i) => [k, values[i]])) }]);
  });

  it.each(TABLE.filter(([, , , d]) => Object.keys(d).length > 0))('%s applies its defaults', async (m, cmd, keys, defaults) => {
    const bridge = new ScriptedBridge().on(cmd, null).install();
    const required = keys.map((k) => (k in defaults ? undefined : `${k}-given`));
    await method(m)(...required);
    const sentWithNull = keys.map((k) => (k in defaults ? null : `${k}-given`));
    await method(m)(...sentWithNull);
    const expected = Object.fromEntries(keys.map((k) => [k, k in defaults ? defaults[k] : `${k}-given`]));
    expect(bridge.calls[0].args).toEqual(expected);
    if (m === 'teamListAuditLog') expect(bridge.calls[1].args).toEqual({ ...expected, limit: null });
    else expect(bridge.calls[1].args).toEqual(expected);
  });

  it('sends team entries as one record with totp_secret', async () => {
    const bridge = new ScriptedBridge().on('team_add_entry', 1).on('team_update_entry', 1).install();
    await api.teamAddEntry('cat', 'key', 'T', 'u', 'p', 'https://x', 'n', 'SECRET');
    await api.teamUpdateEntry('e1', 'cat', 'key', 'T', 'u', 'p', 'https://x', 'n', '');
    const entry = { title: 'T', username: 'u', password: 'p', url: 'https://x', notes: 'n' };
    expect(bridge.calls).toEqual([
      { cmd: 'team_add_entry', args: { categoryId: 'cat', encKey: 'key', entry: { ...entry, totp_secret: 'SECRET' } } },
      {
        cmd: 'team_update_entry',
        args: { entryId: 'e1', categoryId: 'cat', encKey: 'key', entry: { ...entry, totp_secret: '' } },
      },
    ]);
  });

  it('rejects with the command error text unchanged', async () => {
    new ScriptedBridge().fail('vault_lock', 'El vault está bloqueado').install();
    await expect(api.lock()).rejects.toBe('El vault está bloqueado');
  });
});
