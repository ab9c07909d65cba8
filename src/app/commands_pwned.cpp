/*
 * Checks one given password, or those collected from the vault, against known breaches. The
 * vault's passwords are copied out under the Vault mutex and checked after its release, so a slow
 * check does not block other commands. The usage event carries only counts and a fixed name, no
 * password.
 */
#include "app/commands_pwned.h"

namespace commands {

namespace {

constexpr std::string_view EVENT_FEATURE_USED = "feature_used";
constexpr std::string_view FEATURE_PWNED = "pwned_check";

}  // namespace

TextResult<std::uint32_t> check_hibp(std::string password) { return cloud::pwned::check_password(password); }

TextResult<std::vector<cloud::pwned::BreachHit>> vault_check_pwned(VaultState& state) {
    std::vector<std::pair<std::int64_t, std::string>> pairs;
    {
        auto vault = state.lock();
        if (!vault->is_unlocked()) return std::unexpected(vault::VaultError::locked().text());
        auto collected = vault->collect_passwords_for_pwned_check();
        if (!collected) return std::unexpected(collected.error().text());
        pairs = std::move(*collected);
    }
    // With nothing to check, the answer is empty and no event is emitted.
    if (pairs.empty()) return std::vector<cloud::pwned::BreachHit>{};

    auto hits = cloud::pwned::check_passwords(pairs);
    if (!hits) return std::unexpected(std::move(hits.error()));
    {
        auto vault = state.lock();
        maybe_emit(*vault, EVENT_FEATURE_USED,
                   json::SortedValue{{"checked", pairs.size()}, {"found", hits->size()}, {"name", FEATURE_PWNED}});
    }
    return hits;
}

}  // namespace commands
