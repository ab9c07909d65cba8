/*
 * Ties each command name to the function in `commands` that carries it out, together with its mode
 * and the names of its arguments. build_table makes the whole list in one expression;
 * command_table runs it on the first call, keeps the result until the process exits and lends out
 * a read-only view. No command runs here: the rows only describe, and finding a row and calling
 * its body is left to whoever holds the view. After that first build nothing writes to the table,
 * so its readers share it without a lock.
 */
#include "app/commands.h"
#include "app/commands_cloud.h"
#include "app/commands_mfa.h"
#include "app/commands_oauth.h"
#include "app/commands_team.h"
#include "app/commands_local.h"
#include "app/commands_pwned.h"
#include "app/commands_sends.h"
#include "app/commands_profile.h"
#include "app/commands_recovery.h"
#include "app/dispatch.h"

// The one table of commands. A row either binds a body of `commands` (its argument kinds
// follow from the body's parameter types) or is `pending`: its arguments are bound and
// refused like any other, and it answers that the command is not available yet.
namespace dispatch {

namespace {

using enum Mode;
using K = ArgKind;

// Each row takes its body as a template argument, so a body that is renamed or removed stops the
// build here. The command name and the argument names are plain strings, whose spelling is not
// tied to the function's own. In this table every command name equals its body's name, but
// renaming a body changes only the template argument; the string is what callers use and must stay
// as they know it. Keep the argument names in step with the body too: rename_category lists
// "oldName" before "newName", and since both are literals of one type, swapping them would still
// compile.
std::vector<Command> build_table() {
    // The mode is chosen row by row, not by group: cloud_oauth_cancel is Sync beside the Async
    // cloud_oauth_await, and get_web_base is Sync among the team commands. Runtime keeps its
    // workers for asynchronous commands, and run_blocking has to be called from a worker, so a
    // body that comes to use it, or to wait on the network, belongs in an Async row. The braces
    // form an initializer list, whose elements are const, so the vector copies each row instead of
    // moving it; Command therefore has to stay copyable, and a move-only member would stop the
    // build.
    return {
        // Vault state, settings and access log.
        bind<&commands::vault_is_initialized>("vault_is_initialized", Sync),
        bind<&commands::vault_is_locked>("vault_is_locked", Sync),
        bind<&commands::vault_setup>("vault_setup", Sync, "password"),
        bind<&commands::vault_lock>("vault_lock", Sync),
        bind<&commands::vault_reset>("vault_reset", Sync),
        bind<&commands::vault_get_setting>("vault_get_setting", Sync, "key"),
        bind<&commands::vault_set_setting>("vault_set_setting", Sync, "key", "value"),
        bind<&commands::get_access_log>("get_access_log", Sync, "limit"),
        bind<&commands::clear_access_log>("clear_access_log", Sync),

        // Entries, categories, trash and history.
        bind<&commands::get_entries>("get_entries", Sync, "category", "search"),
        bind<&commands::get_recent_entries>("get_recent_entries", Sync, "limit"),
        bind<&commands::find_entries_by_url>("find_entries_by_url", Sync, "url"),
        bind<&commands::find_duplicates_by_url>("find_duplicates_by_url", Sync),
        bind<&commands::add_entry>("add_entry", Sync, "entry"),
        bind<&commands::update_entry>("update_entry", Sync, "id", "entry"),
        bind<&commands::delete_entry>("delete_entry", Sync, "id"),
        bind<&commands::get_password>("get_password", Sync, "id"),
        bind<&commands::get_totp_code>("get_totp_code", Sync, "id"),
        bind<&commands::mark_entry_used>("mark_entry_used", Sync, "id"),
        bind<&commands::toggle_favorite>("toggle_favorite", Sync, "id"),
        bind<&commands::move_entry_category>("move_entry_category", Sync, "id", "category"),
        bind<&commands::get_categories>("get_categories", Sync),
        bind<&commands::get_all_tags>("get_all_tags", Sync),
        bind<&commands::rename_category>("rename_category", Sync, "oldName", "newName"),
        bind<&commands::delete_category>("delete_category", Sync, "name"),
        bind<&commands::get_trash>("get_trash", Sync),
        bind<&commands::restore_entry>("restore_entry", Sync, "id"),
        bind<&commands::purge_entry>("purge_entry", Sync, "id"),
        bind<&commands::empty_trash>("empty_trash", Sync),
        bind<&commands::get_password_history>("get_password_history", Sync, "id"),
        bind<&commands::get_history_password>("get_history_password", Sync, "historyId", "entryId"),
        bind<&commands::vault_health>("vault_health", Sync, "maxAgeDays"),

        // Imports, exports and backups.
        bind<&commands::export_entries_csv>("export_entries_csv", Sync),
        bind<&commands::import_entries_csv>("import_entries_csv", Sync, "content"),
        bind<&commands::import_bitwarden>("import_bitwarden", Sync, "content"),
        bind<&commands::export_encrypted_backup>("export_encrypted_backup", Sync, "backupPassword"),
        bind<&commands::import_encrypted_backup>("import_encrypted_backup", Sync, "content", "backupPassword"),
        bind<&commands::auto_backup_now>("auto_backup_now", Sync),
        bind<&commands::get_auto_backup_config>("get_auto_backup_config", Sync),
        bind<&commands::set_auto_backup_config>("set_auto_backup_config", Sync, "enabled", "intervalHours", "dir",
                                                "preferredHour"),

        // Extension token, desktop and generator.
        bind<&commands::get_extension_token>("get_extension_token", Sync),
        bind<&commands::reset_extension_token>("reset_extension_token", Sync),
        bind<&commands::clear_clipboard>("clear_clipboard", Sync),
        bind<&commands::set_content_protection>("set_content_protection", Sync, "enabled"),
        bind<&commands::is_msix_package>("is_msix_package", Sync),
        bind<&commands::set_quickaccess_shortcut>("set_quickaccess_shortcut", Sync, "shortcut"),
        bind<&commands::generate_password>("generate_password", Sync, "opts"),
        bind<&commands::generate_passphrase>("generate_passphrase", Sync, "wordCount", "separator", "lang"),
        bind<&commands::password_strength>("password_strength", Sync, "password"),

        // Stored account data and status.
        bind<&commands::vault_get_stored_session_info>("vault_get_stored_session_info", Sync),
        bind<&commands::vault_get_avatar>("vault_get_avatar", Sync),
        bind<&commands::recovery_status>("recovery_status", Sync),
        bind<&commands::get_sync_status>("get_sync_status", Sync),

        // Unlock, session and account.
        bind<&commands::vault_unlock>("vault_unlock", Async, "password"),
        bind<&commands::vault_change_password>("vault_change_password", Async, "oldPassword", "newPassword"),
        bind<&commands::vault_restore_session>("vault_restore_session", Async, "password"),
        bind<&commands::cloud_login>("cloud_login", Async, "email", "password"),
        bind<&commands::cloud_register>("cloud_register", Async, "email", "password", "displayName"),
        bind<&commands::cloud_send_signup_otp>("cloud_send_signup_otp", Async, "email"),
        bind<&commands::cloud_complete_registration>("cloud_complete_registration", Async, "email", "otp", "password",
                                                     "displayName"),
        bind<&commands::cloud_logout>("cloud_logout", Async),
        bind<&commands::cloud_forgot_password>("cloud_forgot_password", Async, "email"),
        bind<&commands::cloud_reset_password>("cloud_reset_password", Async, "email", "otp", "newPassword"),
        bind<&commands::cloud_change_email>("cloud_change_email", Async, "newEmail", "currentPassword"),

        // Second factors.
        bind<&commands::cloud_mfa_list_factors>("cloud_mfa_list_factors", Async),
        bind<&commands::cloud_mfa_enroll>("cloud_mfa_enroll", Async, "factorType", "phone"),
        bind<&commands::cloud_mfa_challenge>("cloud_mfa_challenge", Async, "factorId"),
        bind<&commands::cloud_mfa_verify>("cloud_mfa_verify", Async, "factorId", "challengeId", "code"),
        bind<&commands::cloud_mfa_verify_enroll>("cloud_mfa_verify_enroll", Async, "factorId", "challengeId", "code"),
        bind<&commands::cloud_mfa_unenroll>("cloud_mfa_unenroll", Async, "factorId"),

        // Provider sign-in, profile and Discord link.
        bind<&commands::cloud_oauth_start>("cloud_oauth_start", Async, "provider"),
        bind<&commands::cloud_oauth_await>("cloud_oauth_await", Async),
        bind<&commands::cloud_oauth_cancel>("cloud_oauth_cancel", Sync),
        bind<&commands::cloud_oauth_unlock>("cloud_oauth_unlock", Async, "vaultPassword", "displayName"),
        bind<&commands::cloud_fetch_profile>("cloud_fetch_profile", Async),
        bind<&commands::cloud_set_display_name>("cloud_set_display_name", Async, "name"),
        bind<&commands::cloud_upload_avatar>("cloud_upload_avatar", Async, "imageBytes", "fileName", "mimeType"),
        bind<&commands::cloud_remove_avatar>("cloud_remove_avatar", Async),
        bind<&commands::cloud_discord_start>("cloud_discord_start", Async),
        bind<&commands::cloud_discord_status>("cloud_discord_status", Async),
        bind<&commands::cloud_discord_unlink>("cloud_discord_unlink", Async),

        // Recovery codes.
        bind<&commands::recovery_generate>("recovery_generate", Async, "masterPassword"),
        bind<&commands::recovery_unlock>("recovery_unlock", Async, "code"),
        bind<&commands::recovery_unlock_remote>("recovery_unlock_remote", Async, "email", "code"),
        bind<&commands::recovery_clear>("recovery_clear", Async),

        // Synchronisation and breach check.
        bind<&commands::trigger_sync>("trigger_sync", Async),
        bind<&commands::vault_check_pwned>("vault_check_pwned", Async),
        bind<&commands::check_hibp>("check_hibp", Async, "password"),

        // Team categories.
        bind<&commands::team_create_category>("team_create_category", Async, "name"),
        bind<&commands::team_list_categories>("team_list_categories", Async),
        bind<&commands::team_delete_category>("team_delete_category", Async, "categoryId"),
        bind<&commands::team_rename_category>("team_rename_category", Async, "categoryId", "newName"),
        bind<&commands::team_invite>("team_invite", Async, "categoryId", "categoryName", "email"),
        bind<&commands::get_web_base>("get_web_base", Sync, "built"),
        bind<&commands::team_list_members>("team_list_members", Async, "categoryId"),
        bind<&commands::team_list_invitations>("team_list_invitations", Async, "categoryId"),
        bind<&commands::team_remove_member>("team_remove_member", Async, "categoryId", "memberId", "memberLabel"),
        bind<&commands::team_revoke_invitation>("team_revoke_invitation", Async, "invitationId", "categoryId",
                                                "inviteeEmail"),
        bind<&commands::team_leave>("team_leave", Async, "categoryId"),
        bind<&commands::team_set_member_role>("team_set_member_role", Async, "categoryId", "memberId", "role",
                                              "memberLabel"),
        bind<&commands::team_list_entries>("team_list_entries", Async, "categoryId", "encKey"),
        bind<&commands::team_add_entry>("team_add_entry", Async, "categoryId", "encKey", "entry"),
        bind<&commands::team_update_entry>("team_update_entry", Async, "entryId", "categoryId", "encKey", "entry"),
        bind<&commands::team_delete_entry>("team_delete_entry", Async, "entryId", "categoryId", "title"),
        bind<&commands::team_move_local_entry>("team_move_local_entry", Async, "entryId", "categoryId", "encKey"),
        bind<&commands::team_list_audit_log>("team_list_audit_log", Async, "categoryId", "limit"),

        // Sends.
        bind<&commands::cloud_send_create>("cloud_send_create", Async, "name", "password", "note", "expiresInH",
                                           "maxViews"),
        bind<&commands::cloud_send_list>("cloud_send_list", Async),
        bind<&commands::cloud_send_delete>("cloud_send_delete", Async, "sendId"),
    };
}

}  // namespace

// The span owns nothing: it is a pointer and a count into one static vector, cheap to pass by
// value and valid until static objects are destroyed at exit. Code that may run later than that,
// such as a thread still going during exit, must not read through it. Each call gives a view of
// the same rows in the same order, so a pointer to a row may be kept between calls. The const
// element type keeps holders of the view from altering a row.
std::span<const Command> command_table() {
    // The language runs this initialiser once even when several threads make the first call
    // together; the others wait until the table is complete. If building it throws, for instance
    // for lack of memory, the variable stays unset and the next call tries again. build_table must
    // not call command_table, directly or through a bind, because re-entering the initialisation
    // of the same static is undefined. Building on first use also frees the table from the order
    // in which static objects of other source files are set up. The const rules out later growth,
    // which could move the rows and leave earlier spans dangling.
    static const std::vector<Command> table = build_table();
    // The vector converts to a span of its full size without copying a row. This relies on `table`
    // being static: with an ordinary local vector the same line would still compile, but the
    // caller would get a view of rows already destroyed.
    return table;
}

}  // namespace dispatch
