#pragma once

#include "app/app.h"
#include "cloud/client.h"
#include "common/json.h"
#include "sync/sync.h"
#include "vault/database.h"
#include "vault/entry.h"
#include "vault/generator.h"
#include "vault/vault.h"

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The command bodies. Each takes its command's arguments in the table's order, then the
// shared objects it needs, and returns its value or an error (its display text is the answer).
namespace commands {

using vault::VaultResult;
using vault::VaultState;

template <class T>
using TextResult = std::expected<T, std::string>;

struct RecoveryStatus {
    bool active = false;
    std::uint64_t remaining = 0;
};
json::Value to_json(const RecoveryStatus& status);

// Usage events. Never fail; the post runs on the runtime (or a detached thread when no
// application is registered yet).
void maybe_emit(vault::Vault& vault, std::string_view event, json::SortedValue props);
void maybe_emit_from_app(app::App& app, std::string_view event, json::SortedValue props);

// One synchronisation run for an account command, on a database connection of its own; it
// records its outcome in the sync status and reports nothing to its caller.
// Waits for a run under way (sync::SYNC_LOCK).
void do_sync(cloud::client::SupabaseClient& client, VaultState& state, std::string_view access_token,
             std::string_view user_id);
// Hands the sign-in password of a cloud master-password change still pending to the backend,
// then drops the recovery codes of the old password; nothing to do answers success. A run
// waits for it: until the backend takes the new password, entries under the new key must not
// reach devices that sign in with the old one, nor theirs reach this vault.
TextResult<void> finish_pending_password_change(cloud::client::SupabaseClient& client, VaultState& state,
                                                std::string_view access_token);
inline constexpr std::string_view ERR_PASSWORD_CHANGE_PENDING_FORMAT =
    "Cambio de contraseña maestra pendiente en el servidor: {}";

// To every window after a run that wrote rows into the vault (downloaded or deleted ones).
inline constexpr std::string_view EVENT_VAULT_SYNCED = "vault-synced";

// Tests see each run's user id (nullptr stops it).
void set_sync_observer_for_testing(std::function<void(std::string_view user_id)> observer);

// The sync button: one run with the held session, its counters answered.
TextResult<cloud::sync::SyncStats> trigger_sync(VaultState& state);

// The background task's pass; skips while another run holds sync::SYNC_LOCK.
void background_sync(app::App& app);

// The token refresh loop's pass: one refresh, its outcome written as a diagnostic line.
void background_refresh(app::App& app);

// Vault state and settings.
bool vault_is_initialized(VaultState& state);
bool vault_is_locked(VaultState& state);
VaultResult<void> vault_setup(std::string password, VaultState& state);
void vault_lock(VaultState& state);
VaultResult<void> vault_reset(VaultState& state);
TextResult<std::optional<std::string>> vault_get_setting(std::string key, VaultState& state);
TextResult<void> vault_set_setting(std::string key, std::string value, VaultState& state);
TextResult<std::vector<database::AccessLogEntry>> get_access_log(std::optional<std::int64_t> limit, VaultState& state);
TextResult<void> clear_access_log(VaultState& state);

// Entries, categories, trash and history.
VaultResult<json::Text> get_entries(std::optional<std::string> category, std::optional<std::string> search,
                                    VaultState& state);
VaultResult<std::vector<vault::Entry>> get_recent_entries(std::optional<std::int64_t> limit, VaultState& state);
VaultResult<std::vector<vault::Entry>> find_entries_by_url(std::string url, VaultState& state);
VaultResult<std::vector<std::vector<vault::Entry>>> find_duplicates_by_url(VaultState& state);
VaultResult<std::int64_t> add_entry(vault::EntryInput entry, VaultState& state);
VaultResult<void> update_entry(std::int64_t id, vault::EntryInput entry, VaultState& state);
VaultResult<void> delete_entry(std::int64_t id, VaultState& state);
VaultResult<std::string> get_password(std::int64_t id, VaultState& state);
VaultResult<void> mark_entry_used(std::int64_t id, VaultState& state);
VaultResult<void> toggle_favorite(std::int64_t id, VaultState& state);
VaultResult<void> move_entry_category(std::int64_t id, std::string category, VaultState& state);
VaultResult<std::vector<std::string>> get_categories(VaultState& state);
VaultResult<std::vector<std::string>> get_all_tags(VaultState& state);
VaultResult<std::uint64_t> rename_category(std::string old_name, std::string new_name, VaultState& state);
VaultResult<std::uint64_t> delete_category(std::string name, VaultState& state);
VaultResult<std::vector<vault::Entry>> get_trash(VaultState& state);
VaultResult<void> restore_entry(std::int64_t id, VaultState& state);
VaultResult<void> purge_entry(std::int64_t id, VaultState& state);
VaultResult<std::uint64_t> empty_trash(VaultState& state);
VaultResult<std::vector<database::PasswordHistoryEntry>> get_password_history(std::int64_t id, VaultState& state);
VaultResult<std::string> get_history_password(std::int64_t history_id, std::int64_t entry_id, VaultState& state);

// Stored account data and status reads.
std::optional<std::string> vault_get_stored_session_info(VaultState& state);
std::optional<std::string> vault_get_avatar(VaultState& state);
RecoveryStatus recovery_status(VaultState& state);
vault::SyncStatus get_sync_status(VaultState& state);

// Generator, strength meter and desktop commands that need no vault.
std::string generate_password(generator::GeneratorOptions opts);
std::string generate_passphrase(std::optional<std::uint64_t> word_count, std::optional<std::string> separator,
                                std::optional<std::string> lang);
generator::PasswordStrength password_strength(std::string password);
bool is_msix_package();
void clear_clipboard(app::App& app);
TextResult<void> set_quickaccess_shortcut(std::string shortcut, app::App& app);
TextResult<void> set_content_protection(bool enabled, app::Window& window);

}  // namespace commands
