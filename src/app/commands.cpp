/*
 * Carries out the commands that work on the local vault, passing each one's arguments to the
 * vault, its database or the password generator and handing back a value or an error. Vault access
 * goes through state.lock(); where a command makes a change and then reports it, one guard spans
 * both. Operations that go straight to the database pass through keyed_store_op, which tests for
 * the key first, while the others leave that to the vault method they call. Where a usage event is
 * reported, it follows success. The token refresh pass of the background loop is here too.
 */
#include "app/commands.h"

#include "app/commands_local.h"
#include "cloud/lifecycle.h"
#include "cloud/telemetry.h"
#include "common/diagnostics.h"
#include "vault/totp.h"

#include <fmt/format.h>

#include <utility>

namespace commands {

namespace {

// These defaults stand in only for an argument that was not given. An explicit value, zero or
// negative included, is passed on unchanged.
constexpr std::int64_t DEFAULT_RECENT_LIMIT = 5;
constexpr std::int64_t DEFAULT_ACCESS_LOG_LIMIT = 200;
constexpr std::uint64_t DEFAULT_PASSPHRASE_WORDS = 4;
constexpr std::string_view DEFAULT_PASSPHRASE_SEPARATOR = "-";
constexpr std::string_view DEFAULT_PASSPHRASE_LANG = "es";

// The event tells the kind of entry and nothing of its contents.
json::SortedValue entry_type_props(const vault::EntryInput& entry) {
    return json::SortedValue{{"entry_type", entry.entry_type}};
}

// A setting that counts only when it holds text.
std::optional<std::string> non_empty_setting(VaultState& state, std::string_view key) {
    // The guard is a temporary that ends with this statement, so the test below runs on the
    // fetched value with the vault already released.
    auto value = state.lock()->db.get_setting(key);
    if (value && value->empty()) return std::nullopt;
    return value;
}

// The frame of the bodies that test for the key themselves before a store operation.
template <class Op>
VaultResult<void> keyed_store_op(VaultState& state, Op op, std::string_view event = {},
                                 json::SortedValue props = nullptr) {
    // One guard covers the key test, the operation and the event, so no other command can lock the
    // vault between them.
    auto vault = state.lock();
    // The operation receives the database and not the vault, so no vault method gets to test for
    // the key on its behalf.
    if (!vault->is_unlocked()) return std::unexpected(vault::VaultError::locked());
    if (auto done = op(vault->db); !done) return std::unexpected(vault::VaultError::database(done.error()));
    // An empty event name, the default, means nothing is reported; mark_entry_used relies on that.
    if (!event.empty()) maybe_emit(*vault, event, std::move(props));
    return {};
}

// Passes an error on as it is and widens a count. The cast does not check the sign: -1 would come
// out as 18446744073709551615, so it suits only results that cannot be negative.
template <class T>
VaultResult<std::uint64_t> as_count(VaultResult<T> count) {
    if (!count) return std::unexpected(std::move(count.error()));
    return static_cast<std::uint64_t>(*count);
}

}  // namespace

json::Value to_json(const RecoveryStatus& status) {
    json::Value out = json::Value::object();
    out["active"] = status.active;
    out["remaining"] = status.remaining;
    return out;
}

// Takes the vault itself and not the shared state, so a command calls it under the guard it
// already holds. The callback picks the sender when a post is handed over, not when the program
// starts.
void maybe_emit(vault::Vault& vault, std::string_view event, json::SortedValue props) {
    cloud::telemetry::report(vault.db, event, std::move(props), [](cloud::telemetry::Post post) {
        if (auto handle = app::APP_HANDLE.get()) (void)(*handle)->runtime().post_fire_and_forget(std::move(post));
        else cloud::telemetry::spawn_detached(std::move(post));
    });
}

// For callers that hold no guard: it takes one itself, and drops the event when the application
// has no vault state.
void maybe_emit_from_app(app::App& app, std::string_view event, json::SortedValue props) {
    auto state = app.vault_state();
    if (!state) return;
    auto vault = state->lock();
    maybe_emit(*vault, event, std::move(props));
}

// Hands the state over without holding its guard. A failure ends as a warning line and is not
// returned to the loop.
void background_refresh(app::App& app) {
    const auto state = app.vault_state();
    if (!state) return;
    if (auto refreshed = refresh_now(*state); !refreshed) {
        diag::write("warn", DIAG_TARGET,
                    fmt::format("Error refrescando token en background: {}", refreshed.error().text()));
        return;
    }
    diag::write("info", DIAG_TARGET, "Token refrescado en background");
}

bool vault_is_initialized(VaultState& state) { return state.lock()->is_initialized(); }

bool vault_is_locked(VaultState& state) { return !state.lock()->is_unlocked(); }

VaultResult<void> vault_setup(std::string password, VaultState& state) { return state.lock()->setup(password); }

void vault_lock(VaultState& state) { state.lock()->lock(); }

VaultResult<void> vault_reset(VaultState& state) { return state.lock()->reset(); }

// The key's name is checked before the store is read. A refused name is an error, while a setting
// that does not exist is a success holding no value.
TextResult<std::optional<std::string>> vault_get_setting(std::string key, VaultState& state) {
    if (auto allowed = check_setting_read(key); !allowed) return std::unexpected(std::move(allowed.error()));
    return state.lock()->db.get_setting(key);
}

// Writing has a check of its own, so a key being readable does not make it writable.
TextResult<void> vault_set_setting(std::string key, std::string value, VaultState& state) {
    if (auto allowed = check_setting_write(key); !allowed) return std::unexpected(std::move(allowed.error()));
    if (auto done = state.lock()->db.set_setting(key, value); !done) return std::unexpected(done.error().text());
    return {};
}

TextResult<std::vector<database::AccessLogEntry>> get_access_log(std::optional<std::int64_t> limit, VaultState& state) {
    auto rows = state.lock()->db.get_access_log(limit.value_or(DEFAULT_ACCESS_LOG_LIMIT));
    if (!rows) return std::unexpected(rows.error().text());
    return std::move(*rows);
}

TextResult<void> clear_access_log(VaultState& state) {
    if (auto done = state.lock()->db.clear_access_log(); !done) return std::unexpected(done.error().text());
    return {};
}

// Answers the entries as JSON text built by the vault. A missing category stays distinct from an
// empty one, whereas a missing search is the same as an empty search.
VaultResult<json::Text> get_entries(std::optional<std::string> category, std::optional<std::string> search,
                                    VaultState& state) {
    std::optional<std::string_view> category_view;
    if (category) category_view = *category;
    // The string made here lives until the whole statement ends, so the view into it stays valid
    // during the call.
    return state.lock()->get_entries_json(category_view, std::string_view(search ? *search : std::string()));
}

VaultResult<std::vector<vault::Entry>> get_recent_entries(std::optional<std::int64_t> limit, VaultState& state) {
    return state.lock()->get_recent_entries(limit.value_or(DEFAULT_RECENT_LIMIT));
}

VaultResult<std::vector<vault::Entry>> find_entries_by_url(std::string url, VaultState& state) {
    return state.lock()->find_entries_by_url(url);
}

VaultResult<std::vector<std::vector<vault::Entry>>> find_duplicates_by_url(VaultState& state) {
    return state.lock()->find_duplicates_by_url();
}

namespace {

// A secret the code generator cannot read would show a 2FA badge that never gives a code.
VaultResult<void> check_totp_secret(const vault::EntryInput& entry) {
    // Empty means that the entry has no 2FA code, which is allowed.
    if (entry.totp_secret.empty()) return {};
    auto key = totp::decode_secret(entry.totp_secret);
    // Text that decodes without error but yields no bytes is refused as well.
    if (!key || key->empty()) return std::unexpected(vault::VaultError::other(std::string(vault::ERR_TOTP_NOT_BASE32)));
    return {};
}

}  // namespace

// The secret is tested before the vault is touched, so a refused entry leaves the store as it was.
VaultResult<std::int64_t> add_entry(vault::EntryInput entry, VaultState& state) {
    if (auto checked = check_totp_secret(entry); !checked) return std::unexpected(checked.error());
    auto vault = state.lock();
    auto id = vault->add_entry(entry);
    // The entry is still read here for its type, so it must not be moved into the vault call
    // above.
    if (id) maybe_emit(*vault, "entry_create", entry_type_props(entry));
    return id;
}

// Follows the same order as add_entry: secret, guard, write, then the event if the write
// succeeded.
VaultResult<void> update_entry(std::int64_t id, vault::EntryInput entry, VaultState& state) {
    if (auto checked = check_totp_secret(entry); !checked) return checked;
    auto vault = state.lock();
    auto done = vault->update_entry(id, entry);
    if (done) maybe_emit(*vault, "entry_update", entry_type_props(entry));
    return done;
}

VaultResult<void> delete_entry(std::int64_t id, VaultState& state) {
    return keyed_store_op(state, [id](database::Database& db) { return db.delete_entry(id); }, "entry_delete",
                          json::SortedValue::object());
}

VaultResult<std::string> get_password(std::int64_t id, VaultState& state) { return state.lock()->get_password(id); }

VaultResult<void> mark_entry_used(std::int64_t id, VaultState& state) {
    return keyed_store_op(state, [id](database::Database& db) { return db.mark_entry_used(id); });
}

VaultResult<void> toggle_favorite(std::int64_t id, VaultState& state) {
    return keyed_store_op(state, [id](database::Database& db) { return db.toggle_favorite(id); }, "feature_used",
                          feature("toggle_favorite"));
}

VaultResult<void> move_entry_category(std::int64_t id, std::string category, VaultState& state) {
    // Capturing the category by reference is enough, because keyed_store_op runs the operation
    // before it returns.
    return keyed_store_op(
        state, [&](database::Database& db) { return db.move_entry_category(id, category); }, "feature_used",
        feature("category_move"));
}

VaultResult<std::vector<std::string>> get_categories(VaultState& state) { return state.lock()->get_categories(); }

VaultResult<std::vector<std::string>> get_all_tags(VaultState& state) { return state.lock()->get_all_tags(); }

// The event needs the count, so it is sent before as_count takes the result over. delete_category
// and empty_trash keep the same order, and all three report nothing on failure.
VaultResult<std::uint64_t> rename_category(std::string old_name, std::string new_name, VaultState& state) {
    auto vault = state.lock();
    auto count = vault->rename_category(old_name, new_name);
    if (count) maybe_emit(*vault, "feature_used", feature("category_rename", *count));
    return as_count(std::move(count));
}

VaultResult<std::uint64_t> delete_category(std::string name, VaultState& state) {
    auto vault = state.lock();
    auto count = vault->delete_category(name);
    if (count) maybe_emit(*vault, "feature_used", feature("category_delete", *count));
    return as_count(std::move(count));
}

VaultResult<std::vector<vault::Entry>> get_trash(VaultState& state) { return state.lock()->get_trash(); }

VaultResult<void> restore_entry(std::int64_t id, VaultState& state) {
    return keyed_store_op(state, [id](database::Database& db) { return db.restore_entry(id); }, "feature_used",
                          feature("trash_restore"));
}

VaultResult<void> purge_entry(std::int64_t id, VaultState& state) {
    return keyed_store_op(state, [id](database::Database& db) { return db.purge_entry(id); }, "feature_used",
                          feature("trash_purge"));
}

VaultResult<std::uint64_t> empty_trash(VaultState& state) {
    auto vault = state.lock();
    auto count = vault->empty_trash();
    if (count) maybe_emit(*vault, "feature_used", feature("trash_empty", *count));
    return as_count(std::move(count));
}

VaultResult<std::vector<database::PasswordHistoryEntry>> get_password_history(std::int64_t id, VaultState& state) {
    return state.lock()->get_password_history(id);
}

VaultResult<std::string> get_history_password(std::int64_t history_id, std::int64_t entry_id, VaultState& state) {
    return state.lock()->get_history_password(history_id, entry_id);
}

// Looks only at the stored email. An email stored as empty text answers the same as none, and
// whether a session is held or can be resumed is not tested.
std::optional<std::string> vault_get_stored_session_info(VaultState& state) {
    return non_empty_setting(state, CLOUD_EMAIL_KEY);
}

std::optional<std::string> vault_get_avatar(VaultState& state) { return non_empty_setting(state, AVATAR_URL_KEY); }

vault::SyncStatus get_sync_status(VaultState& state) { return state.lock()->sync_status; }

std::string generate_password(generator::GeneratorOptions opts) { return generator::generate(opts); }

std::string generate_passphrase(std::optional<std::uint64_t> word_count, std::optional<std::string> separator,
                                std::optional<std::string> lang) {
    // Only a missing argument brings in a default: an empty separator counts as given and replaces
    // the dash.
    return generator::generate_passphrase(word_count.value_or(DEFAULT_PASSPHRASE_WORDS),
                                          separator ? std::string_view(*separator) : DEFAULT_PASSPHRASE_SEPARATOR,
                                          lang ? std::string_view(*lang) : DEFAULT_PASSPHRASE_LANG);
}

generator::PasswordStrength password_strength(std::string password) { return generator::strength(password); }

// A fixed answer; nothing is looked up at run time.
bool is_msix_package() { return false; }

void clear_clipboard(app::App& app) {
    // Without a desktop there is nothing to clear, and the caller is not told.
    if (auto desktop = app.desktop()) desktop->clear_clipboard();
}

TextResult<void> set_quickaccess_shortcut(std::string shortcut, app::App& app) {
    if (auto desktop = app.desktop()) return desktop->set_quickaccess_shortcut(shortcut);
    return {};
}

TextResult<void> set_content_protection(bool enabled, app::Window& window) {
    return window.set_content_protection(enabled);
}

}  // namespace commands
