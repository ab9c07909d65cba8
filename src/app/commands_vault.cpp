/*
 * Unlocks the vault, changes its password, guards protected settings and reports one-time codes
 * and password health. Both password paths take an attempt from the lockout first and settle it by
 * outcome: a wrong password counts, another failure is withdrawn, a success clears the way.
 * Unlocking drops the vault lock while the key is derived and takes it again to install the
 * result. The JSON forms of the two result records stand at the end, in the namespaces of their
 * types.
 */
#include "app/commands_local.h"

#include "app/lockout.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <numeric>
#include <utility>

namespace commands {

namespace {

constexpr std::int64_t DEFAULT_MAX_AGE_DAYS = 90;

// Settings that hold key material, stored credentials or the identity of the account.
constexpr std::array<std::string_view, 11> WRITE_PROTECTED_SETTINGS = {
    "salt",          "verifier",           "schema_version",      "cloud_user_id",   "cloud_email",
    "cloud_enc_salt", "cloud_refresh_token", "recovery_codes_json", "extension_token", "telemetry_install_id",
    vault::PENDING_PASSWORD_CHANGE_SETTING,
};
constexpr std::array<std::string_view, 5> READ_PROTECTED_SETTINGS = {
    "cloud_refresh_token", "recovery_codes_json", "salt", "verifier", vault::PENDING_PASSWORD_CHANGE_SETTING};

template <std::size_t N>
bool listed(const std::array<std::string_view, N>& keys, std::string_view key) {
    return std::find(keys.begin(), keys.end(), key) != keys.end();
}

json::Value id_array(const std::vector<std::int64_t>& ids) {
    json::Value out = json::Value::array();
    for (std::int64_t id : ids) out.push_back(id);
    return out;
}

}  // namespace

TextResult<void> check_setting_read(std::string_view key) {
    if (listed(READ_PROTECTED_SETTINGS, key)) return std::unexpected(fmt::format(fmt::runtime(ERR_SETTING_READ_FORMAT), key));
    return {};
}

// The write list contains the whole read list and more: "schema_version" passes check_setting_read
// but is refused here.
TextResult<void> check_setting_write(std::string_view key) {
    if (listed(WRITE_PROTECTED_SETTINGS, key))
        return std::unexpected(fmt::format(fmt::runtime(ERR_SETTING_WRITE_FORMAT), key));
    return {};
}

TextResult<bool> vault_unlock(std::string password, VaultState& state, app::App& app) {
    std::string salt;
    std::string verifier;
    lockout::Attempt attempt;
    {
        // This scope ends before the derivation, so other commands can use the vault meanwhile.
        // Salt and verifier are copied out because nothing may be read from the vault after the
        // lock is gone.
        auto vault = state.lock();
        if (auto refused = lockout::refusal(*vault, clock_util::now())) return std::unexpected(std::move(*refused));
        auto stored_salt = vault->db.get_setting("salt");
        // No salt means there is no password to test, so the answer is false and no attempt is
        // reserved.
        if (!stored_salt) return false;
        salt = std::move(*stored_salt);
        verifier = vault->db.get_setting("verifier").value_or("");
        // Reserved under the same lock as the refusal check. From here each path must settle the
        // attempt: withdraw, fail or succeed.
        attempt = lockout::reserve(*vault);
    }

    // The key is written straight into storage both sides own: handed back through the job's
    // result, it would leave a copy on the pool thread's stack.
    auto derived = std::make_shared<crypto::SecretKey>();
    auto ran = app.runtime().run_blocking(
        [password = std::move(password), salt = std::move(salt), derived]() mutable -> TextResult<void> {
            auto key = crypto::derive_key_from_password(std::move(password), std::move(salt));
            if (!key) return std::unexpected(std::move(key.error()));
            *derived = std::move(*key);
            return {};
        });
    // Two layers can fail: the outer result when the job did not run properly, the inner one when
    // the derivation returned an error. Neither says the password was wrong, so the attempt is
    // withdrawn, not counted.
    if (!ran || !*ran) {
        auto vault = state.lock();
        lockout::withdraw(*vault, attempt);
        return std::unexpected(ran ? ran->error() : ran.error());
    }
    crypto::SecretKey key = std::move(*derived);

    if (!crypto::verifier_matches(verifier, key.bytes())) {
        auto vault = state.lock();
        vault->log_access(LOG_UNLOCK_FAIL, UNLOCK_FAIL_DETAIL);
        lockout::fail(*vault, attempt);
        return false;
    }

    auto vault = state.lock();
    vault->install_key(std::move(key));
    lockout::succeed(*vault);
    vault->log_access(LOG_UNLOCK_OK, "");
    // An error from here does not mean the vault stayed locked: the key is installed and the
    // lockout settled by now.
    if (auto migrated = vault->migrate_field_encryption(); !migrated) return std::unexpected(migrated.error().text());
    maybe_emit(*vault, "vault_unlock", json::SortedValue::object());
    return true;
}

TextResult<void> vault_change_password(std::string old_password, std::string new_password, VaultState& state) {
    // The temporary lock is released once the condition is evaluated, so change_password_cloud
    // starts without it.
    if (state.lock()->session) return change_password_cloud(old_password, new_password, state);

    // A run holding the old key would upload the new cipher texts encrypted again under it.
    std::lock_guard serial(cloud::sync::SYNC_LOCK);
    // Taken after SYNC_LOCK; code needing both must keep this order, or two threads could each
    // wait for the other's lock.
    auto vault = state.lock();
    auto changed = change_with_lockout(
        *vault, [&](vault::Vault& v) { return v.change_master_password(old_password, new_password); });
    // Runs only after a successful change, so a refused one leaves the stored recovery codes in
    // place.
    if (changed) invalidate_recovery_wrap(*vault);
    return changed;
}

// Takes the vault itself, not the state: the caller must already hold the lock, and keeps it
// throughout the change.
TextResult<void> change_with_lockout(vault::Vault& vault,
                                     const std::function<vault::VaultResult<void>(vault::Vault&)>& change) {
    // The old password is a guess like any unlock: it meets the lockout and counts when wrong.
    auto attempt = lockout::begin(vault);
    if (!attempt) return std::unexpected(std::move(attempt.error()));
    auto changed = change(vault);
    if (!changed) {
        if (changed.error().kind == vault::VaultError::Kind::WrongPassword) lockout::fail(vault, *attempt);
        else lockout::withdraw(vault, *attempt);
        return std::unexpected(changed.error().text());
    }
    lockout::succeed(vault);
    return {};
}

void invalidate_recovery_wrap(vault::Vault& vault) { (void)vault.db.delete_setting(RECOVERY_CODES_KEY); }

VaultResult<totp::TotpResponse> get_totp_code(std::int64_t id, VaultState& state) {
    // The temporary lock lives until the whole return expression is evaluated, so it covers the
    // call.
    return state.lock()->get_totp_code(id);
}

VaultResult<vault::HealthReport> vault_health(std::optional<std::int64_t> max_age_days, VaultState& state) {
    auto vault = state.lock();
    auto report = vault->health_check(max_age_days.value_or(DEFAULT_MAX_AGE_DAYS));
    if (!report) return report;
    // Counts entries, not groups: groups of 2 and 3 entries give 5. Only such totals go into the
    // event, no ids.
    const std::size_t reused = std::accumulate(report->reused_groups.begin(), report->reused_groups.end(),
                                               std::size_t{0},
                                               [](std::size_t sum, const auto& group) { return sum + group.size(); });
    maybe_emit(*vault, "health_check_ran",
               json::SortedValue{{"total", report->total},
                                 {"weak", report->weak_ids.size()},
                                 {"old", report->old_ids.size()},
                                 {"reused", reused}});
    return report;
}

}  // namespace commands

namespace totp {

// Must stay in the namespace of TotpResponse, since encode::write finds it by argument-dependent
// lookup.
json::Value to_json(const TotpResponse& response) {
    json::Value out = json::Value::object();
    out["code"] = response.code;
    out["seconds_remaining"] = response.seconds_remaining;
    return out;
}

}  // namespace totp

namespace vault {

json::Value to_json(const HealthReport& report) {
    json::Value out = json::Value::object();
    out["total"] = report.total;
    out["weak_ids"] = commands::id_array(report.weak_ids);
    out["old_ids"] = commands::id_array(report.old_ids);
    json::Value groups = json::Value::array();
    // One inner array per group: groups {1, 2} and {5, 6, 7} become [[1,2],[5,6,7]].
    for (const auto& group : report.reused_groups) groups.push_back(commands::id_array(group));
    out["reused_groups"] = std::move(groups);
    return out;
}

}  // namespace vault
