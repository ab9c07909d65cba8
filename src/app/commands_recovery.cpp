#include "app/commands_recovery.h"

#include "app/commands_cloud.h"
#include "app/commands_local.h"
#include "app/lockout.h"
#include "cloud/account_files.h"
#include "cloud/auth.h"
#include "cloud/lifecycle.h"
#include "vault/crypto.h"

#include <fmt/format.h>
#include <sodium.h>

#include <filesystem>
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

// Still unlocked, on the same vault file and account as when the generation began.
TextResult<void> check_unchanged(const vault::Vault& vault, const Opened& opened) {
    if (!vault.is_unlocked()) return std::unexpected(std::string(vault::ERR_LOCKED));
    const std::optional<std::string> user_id = vault.session ? std::optional(vault.session->user_id) : std::nullopt;
    if (vault.db.path() != opened.db_path || user_id != opened.user_id)
        return std::unexpected(std::string(ERR_VAULT_CHANGED));
    return {};
}

// The first entry of `entries` that the code opens, tried on the pool for blocking work.
TextResult<recovery::RecoveryMatch> try_code(app::App& app, std::vector<RecoveryEntry> entries, std::string code) {
    auto tried = app.runtime().run_blocking([entries = std::move(entries), code = std::move(code)] {
        return recovery::unwrap_with_recovery_code(entries, code);
    });
    if (!tried) return std::unexpected(std::move(tried.error()));
    if (!*tried) return std::unexpected(std::move(tried->error()));
    return std::move(**tried);
}

// Removes `used` from the set stored in `db`; answers the entries left, or nothing when the
// set does not hold it.
TextResult<std::optional<std::size_t>> remove_stored_entry(database::Database& db, const RecoveryEntry& used) {
    std::vector<RecoveryEntry> entries = load_recovery_entries(db);
    if (!recovery::remove_entry(entries, used)) return std::nullopt;
    if (auto saved = save_recovery_entries(db, entries); !saved) return std::unexpected(saved.error());
    return entries.size();
}

// Spends `used` on the account's profile copy `remote` (as the worker answered it), signed in
// with the recovered password: a code stays single-use only if that copy loses it too. Answers
// the account's id, or nothing when the copy does not hold the entry.
TextResult<std::optional<std::string>> spend_remote_entry(std::string_view email, std::string_view password,
                                                          const RecoveryEntry& used, std::vector<RecoveryEntry> remote) {
    if (!recovery::remove_entry(remote, used)) return std::nullopt;
    cloud::client::SupabaseClient client;
    auto token = cloud::auth::password_grant(client, email, password);
    if (!token) return std::unexpected(token.error().text());
    auto written = remote.empty()
                       ? clear_remote_recovery_codes(client, token->access_token, token->user.id)
                       : recovery::upload_recovery_codes(client, token->access_token, token->user.id, remote);
    if (!written) return std::unexpected(written.error().text());
    return std::move(token->user.id);
}

// The same entry in this device's copy of the account's set, when the account's file is here.
TextResult<void> spend_local_copy(VaultState& state, app::App& app, std::string_view user_id,
                                  const RecoveryEntry& used) {
    auto path = account_db_path(app.data_dir(), user_id);
    if (!path) return {};
    auto vault = state.lock();
    TextResult<std::optional<std::size_t>> removed;
    if (vault->db.path() == *path) {
        removed = remove_stored_entry(vault->db, used);
    } else {
        if (!std::filesystem::exists(*path)) return {};
        auto db = database::Database::open(*path);
        if (!db) return std::unexpected(db.error().message);
        removed = remove_stored_entry(*db, used);
    }
    if (!removed) return std::unexpected(removed.error());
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
    std::optional<lockout::PendingAttempt> attempt;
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
        // The password is a guess like any unlock: it meets the lockout and counts when wrong.
        auto begun = lockout::begin(*vault);
        if (!begun) return std::unexpected(std::move(begun.error()));
        attempt.emplace(state, *begun);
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
        if (!matches) {
            attempt->fail(*vault);
            return std::unexpected(std::string(vault::ERR_WRONG_PASSWORD));
        }
        attempt->succeed(*vault);
    }

    auto made = app.runtime().run_blocking(
        [password = master_password] { return recovery::generate_recovery_wraps(password); });
    if (!made) return std::unexpected(std::move(made.error()));
    if (!*made) return std::unexpected(std::move(made->error()));
    recovery::RecoverySet set = std::move(**made);

    // The token comes first: a set whose codes could not be answered must not replace the one
    // the user holds.
    if (opened.user_id) {
        auto token = ensure_fresh_session(state);
        if (!token) {
            // A lock or another vault file while the codes were made also ends the session: name
            // that, not the session it took with it. A refused refresh locks the vault itself, and
            // its expiry is the cause the user must act on (sign in again), so it keeps its text.
            auto vault = state.lock();
            const bool expired = token.error() == cloud::ERR_SESSION_EXPIRED;
            if (!expired && (!vault->is_unlocked() || vault->db.path() != opened.db_path))
                return std::unexpected(check_unchanged(*vault, opened).error());
            return std::unexpected(std::move(token.error()));
        }
        if (auto changed = check_unchanged(*state.lock(), opened); !changed) return std::unexpected(changed.error());
        // The profile's copy is replaced before this device's: when it fails, the earlier set
        // stays whole in both places, and its codes keep working, instead of living on there.
        cloud::client::SupabaseClient client;
        if (auto uploaded = recovery::upload_recovery_codes(client, *token, *opened.user_id, set.entries); !uploaded)
            return std::unexpected(uploaded.error().text());
    }

    auto vault = state.lock();
    if (auto changed = check_unchanged(*vault, opened); !changed) return std::unexpected(changed.error());
    if (auto saved = save_recovery_entries(vault->db, set.entries); !saved) return std::unexpected(saved.error());
    vault->log_access(LOG_RECOVERY_GENERATED, fmt::format("{} códigos", set.codes.size()));
    maybe_emit(*vault, "feature_used", feature("recovery_codes_generated", set.codes.size()));
    return std::move(set.codes);
}

TextResult<std::string> recovery_unlock(std::string code, VaultState& state, app::App& app) {
    std::vector<RecoveryEntry> entries;
    std::string email;
    {
        auto vault = state.lock();
        entries = load_recovery_entries(vault->db);
        email = vault->session ? vault->session->email : vault->db.get_setting(CLOUD_EMAIL_KEY).value_or("");
    }
    if (entries.empty()) return std::unexpected(std::string(ERR_NO_LOCAL_CODES));

    auto match = try_code(app, entries, std::move(code));
    if (!match) return std::unexpected(std::move(match.error()));
    const RecoveryEntry used = entries[match->position];

    // An account's set has a copy on its profile, spent first: a use that cannot reach it
    // leaves the code as it was in both places rather than usable through the account.
    if (!email.empty()) {
        auto remote = recovery::fetch_remote_wraps(normalize_email(email));
        if (!remote) return std::unexpected(remote.error().text());
        if (auto spent = spend_remote_entry(normalize_email(email), match->password, used, std::move(*remote));
            !spent)
            return std::unexpected(std::move(spent.error()));
    }

    auto vault = state.lock();
    // The list may have changed during the try: the entry that opened goes wherever it is now.
    // When it is gone, a parallel use spent the code or a new set replaced it: refused.
    auto left = remove_stored_entry(vault->db, used);
    if (!left) return std::unexpected(std::move(left.error()));
    if (!*left) return std::unexpected(std::string(recovery::ERR_WRONG_CODE));
    (void)vault->db.log_access(LOG_RECOVERY_USED, fmt::format("{} restantes", **left));
    maybe_emit(*vault, "feature_used", json::SortedValue{{"name", "recovery_code_used"}, {"remaining", **left}});
    return std::move(match->password);
}

TextResult<std::string> recovery_unlock_remote(std::string email, std::string code, VaultState& state,
                                               app::App& app) {
    const std::string address = normalize_email(email);
    if (address.empty()) return std::unexpected(std::string(ERR_NO_EMAIL));
    auto entries = recovery::fetch_remote_wraps(address);
    if (!entries) return std::unexpected(entries.error().text());
    if (entries->empty()) return std::unexpected(std::string(ERR_NO_REMOTE_CODES));

    auto match = try_code(app, *entries, std::move(code));
    if (!match) return std::unexpected(std::move(match.error()));
    const RecoveryEntry used = (*entries)[match->position];
    // Spent on the profile, then in this device's copy of the account's set, before the
    // password is answered.
    auto user_id = spend_remote_entry(address, match->password, used, std::move(*entries));
    if (!user_id) return std::unexpected(std::move(user_id.error()));
    if (*user_id) {
        if (auto spent = spend_local_copy(state, app, **user_id, used); !spent)
            return std::unexpected(std::move(spent.error()));
    }
    return std::move(match->password);
}

TextResult<void> recovery_clear(VaultState& state) {
    std::optional<std::string> user_id;
    {
        auto vault = state.lock();
        if (vault->session) user_id = vault->session->user_id;
    }
    // The profile's copy goes first: when that fails, the set stays whole in both places and
    // can be removed again, instead of living on there while this device shows none.
    if (user_id) {
        auto token = ensure_fresh_session(state);
        if (!token) return std::unexpected(std::move(token.error()));
        cloud::client::SupabaseClient client;
        if (auto cleared = clear_remote_recovery_codes(client, *token, *user_id); !cleared)
            return std::unexpected(cleared.error().text());
    }
    auto vault = state.lock();
    if (auto deleted = vault->db.delete_setting(RECOVERY_CODES_KEY); !deleted)
        return std::unexpected(deleted.error().message);
    (void)vault->db.log_access(LOG_RECOVERY_CLEARED, "");
    return {};
}

}  // namespace commands
