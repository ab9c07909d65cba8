#include "app/commands_recovery.h"

#include "app/commands_cloud.h"
#include "app/commands_local.h"
#include "cloud/lifecycle.h"
#include "common/diagnostics.h"
#include "common/text.h"
#include "vault/crypto.h"

#include <fmt/format.h>
#include <sodium.h>

#include <algorithm>
#include <optional>
#include <utility>

namespace commands {

namespace {

namespace recovery = cloud::recovery;

// What the first section of a generation saw: the set is stored only into the same vault
// file and account, so a set made for one never lands in another.
struct Opened {
    std::string db_path;
    std::optional<std::string> user_id;
};

void warn(std::string_view text) { diag::write("warn", DIAG_TARGET, text); }

// Still unlocked, on the same vault file and account as when the generation began.
TextResult<void> check_unchanged(const vault::Vault& vault, const Opened& opened) {
    if (!vault.is_unlocked()) return std::unexpected(std::string(vault::ERR_LOCKED));
    const std::optional<std::string> user_id = vault.session ? std::optional(vault.session->user_id) : std::nullopt;
    if (vault.db.path() != opened.db_path || user_id != opened.user_id)
        return std::unexpected(std::string(ERR_VAULT_CHANGED));
    return {};
}

}  // namespace

std::vector<RecoveryEntry> load_recovery_entries(database::Database& db) {
    const auto stored = db.get_setting(RECOVERY_CODES_KEY);
    if (!stored || stored->empty()) return {};
    auto entries = recovery::read_entries(*stored);
    return entries ? std::move(*entries) : std::vector<RecoveryEntry>{};
}

TextResult<void> save_recovery_entries(database::Database& db, const std::vector<RecoveryEntry>& entries) {
    auto saved = entries.empty() ? db.delete_setting(RECOVERY_CODES_KEY)
                                 : db.set_setting(RECOVERY_CODES_KEY, recovery::write_entries(entries));
    if (!saved) return std::unexpected(saved.error().message);
    return {};
}

RecoveryStatus recovery_status(VaultState& state) {
    const std::size_t count = load_recovery_entries(state.lock()->db).size();
    return RecoveryStatus{count > 0, count};
}

TextResult<std::vector<std::string>> recovery_generate(std::string master_password, VaultState& state,
                                                       app::App& app) {
    Opened opened;
    std::string salt;
    {
        auto vault = state.lock();
        if (!vault->is_unlocked()) return std::unexpected(std::string(vault::ERR_LOCKED));
        if (vault->session) {
            auto enc_salt = vault->db.get_setting(CLOUD_ENC_SALT_KEY);
            if (!enc_salt) return std::unexpected(std::string(ERR_NO_ENC_SALT));
            salt = std::move(*enc_salt);
            opened.user_id = vault->session->user_id;
        } else {
            auto local_salt = vault->db.get_setting("salt");
            if (!local_salt) return std::unexpected(std::string(ERR_NO_SALT));
            salt = std::move(*local_salt);
        }
        opened.db_path = vault->db.path();
    }

    // The derived key goes into storage both sides own and is compared with the vault's own
    // under the lock: no copy of the vault key leaves the vault, and none stays on a stack.
    auto derived = std::make_shared<crypto::SecretKey>();
    auto ran = app.runtime().run_blocking(
        [password = master_password, salt = std::move(salt), derived]() -> TextResult<void> {
            auto key = crypto::derive_enc_key(password, salt);
            if (!key) return std::unexpected(std::move(key.error()));
            *derived = std::move(*key);
            return {};
        });
    if (!ran) return std::unexpected(std::move(ran.error()));
    if (!*ran) return std::unexpected(std::move(ran->error()));
    {
        auto vault = state.lock();
        if (auto changed = check_unchanged(*vault, opened); !changed) return std::unexpected(changed.error());
        const bool matches = sodium_memcmp(derived->bytes().data(), vault->key->bytes().data(), crypto::KEY_LEN) == 0;
        derived->wipe();
        if (!matches) return std::unexpected(std::string(vault::ERR_WRONG_PASSWORD));
    }

    auto made = app.runtime().run_blocking(
        [password = master_password] { return recovery::generate_recovery_wraps(password); });
    if (!made) return std::unexpected(std::move(made.error()));
    if (!*made) return std::unexpected(std::move(made->error()));
    recovery::RecoverySet set = std::move(**made);

    // The token comes first: a set whose codes could not be answered must not replace the one
    // the user holds.
    std::optional<std::string> access_token;
    if (opened.user_id) {
        auto token = ensure_fresh_session(state);
        if (!token) {
            // A lock or another vault file while the codes were made also ends the session: name
            // that, not the session it took with it. A refused refresh alone is the token's error.
            auto vault = state.lock();
            if (!vault->is_unlocked() || vault->db.path() != opened.db_path)
                return std::unexpected(check_unchanged(*vault, opened).error());
            return std::unexpected(std::move(token.error()));
        }
        access_token = std::move(*token);
    }

    {
        auto vault = state.lock();
        if (auto changed = check_unchanged(*vault, opened); !changed) return std::unexpected(changed.error());
        if (auto saved = save_recovery_entries(vault->db, set.entries); !saved) return std::unexpected(saved.error());
        vault->log_access(LOG_RECOVERY_GENERATED, fmt::format("{} códigos", set.codes.size()));
        maybe_emit(*vault, "feature_used", feature("recovery_codes_generated", set.codes.size()));
    }
    if (!opened.user_id) return std::move(set.codes);

    cloud::client::SupabaseClient client;
    if (auto uploaded = recovery::upload_recovery_codes(client, *access_token, *opened.user_id, set.entries);
        !uploaded)
        warn(fmt::format("recovery_generate: upload a Supabase falló: {}", uploaded.error().text()));
    return std::move(set.codes);
}

TextResult<std::string> recovery_unlock(std::string code, VaultState& state, app::App& app) {
    std::vector<RecoveryEntry> entries = load_recovery_entries(state.lock()->db);
    if (entries.empty()) return std::unexpected(std::string(ERR_NO_LOCAL_CODES));

    auto tried = app.runtime().run_blocking(
        [entries, code = std::move(code)] { return recovery::unwrap_with_recovery_code(entries, code); });
    if (!tried) return std::unexpected(std::move(tried.error()));
    if (!*tried) return std::unexpected(std::move(tried->error()));
    recovery::RecoveryMatch match = std::move(**tried);

    auto vault = state.lock();
    std::vector<RecoveryEntry> current = load_recovery_entries(vault->db);
    // The list may have changed during the try: remove the entry that opened, wherever it is now.
    const RecoveryEntry& used = entries[match.position];
    if (auto it = std::find(current.begin(), current.end(), used); it != current.end()) current.erase(it);
    if (auto saved = save_recovery_entries(vault->db, current); !saved) return std::unexpected(saved.error());
    (void)vault->db.log_access(LOG_RECOVERY_USED, fmt::format("{} restantes", current.size()));
    maybe_emit(*vault, "feature_used",
               json::SortedValue{{"name", "recovery_code_used"}, {"remaining", current.size()}});
    return std::move(match.password);
}

TextResult<std::string> recovery_unlock_remote(std::string email, std::string code, app::App& app) {
    const std::string address = text::lower_unicode(text::trim_white_space(email));
    if (address.empty()) return std::unexpected(std::string(ERR_NO_EMAIL));
    auto entries = recovery::fetch_remote_wraps(address);
    if (!entries) return std::unexpected(entries.error().text());
    if (entries->empty()) return std::unexpected(std::string(ERR_NO_REMOTE_CODES));

    auto tried = app.runtime().run_blocking([entries = std::move(*entries), code = std::move(code)] {
        return recovery::unwrap_with_recovery_code(entries, code);
    });
    if (!tried) return std::unexpected(std::move(tried.error()));
    if (!*tried) return std::unexpected(std::move(tried->error()));
    return std::move((*tried)->password);
}

TextResult<void> recovery_clear(VaultState& state) {
    std::optional<std::string> user_id;
    {
        auto vault = state.lock();
        if (auto deleted = vault->db.delete_setting(RECOVERY_CODES_KEY); !deleted)
            return std::unexpected(deleted.error().message);
        (void)vault->db.log_access(LOG_RECOVERY_CLEARED, "");
        if (vault->session) user_id = vault->session->user_id;
    }
    if (!user_id) return {};
    auto token = ensure_fresh_session(state);
    if (!token) return std::unexpected(std::move(token.error()));
    cloud::client::SupabaseClient client;
    if (auto cleared = clear_remote_recovery_codes(client, *token, *user_id); !cleared)
        warn(fmt::format("recovery_clear: borrar en Supabase falló: {}", cleared.error().text()));
    return {};
}

}  // namespace commands
