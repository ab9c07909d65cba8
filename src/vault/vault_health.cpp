#include "vault/vault.h"

#include "vault/generator.h"

#include <chrono>
#include <unordered_map>

namespace vault {

namespace {

constexpr std::string_view ERR_NO_TOTP = "Esta entrada no tiene TOTP configurado";
constexpr std::string_view ERR_CLOCK_BEFORE_EPOCH = "second time provided was later than self";

constexpr std::string_view HEALTH_ENTRY_TYPE = "password";
constexpr std::uint32_t WEAK_BELOW = 40;
constexpr std::int64_t SECONDS_PER_DAY = 86'400;

// Truncated toward zero like a plain difference, but in whole seconds first: nanoseconds
// between now and a date centuries away overflow.
std::int64_t whole_days_between(clock_util::TimePoint from, clock_util::TimePoint to) {
    using std::chrono::floor;
    using std::chrono::seconds;
    std::int64_t whole = (floor<seconds>(to) - floor<seconds>(from)).count();
    const auto fraction = (to - floor<seconds>(to)) - (from - floor<seconds>(from));
    if (whole > 0 && fraction.count() < 0) --whole;
    if (whole < 0 && fraction.count() > 0) ++whole;
    return whole / SECONDS_PER_DAY;
}

}  // namespace

VaultResult<totp::TotpResponse> Vault::get_totp_code(std::int64_t id) {
    auto k = require_key();
    if (!k) return std::unexpected(k.error());

    auto stored = db.get_totp_secret(id);
    if (!stored) return std::unexpected(VaultError::database(stored.error()));
    if (stored->empty()) return std::unexpected(VaultError::other(std::string(ERR_NO_TOTP)));

    auto typed = crypto::decrypt(*stored, *k);
    if (!typed) return std::unexpected(VaultError::crypto(typed.error()));
    auto secret = totp::decode_secret(*typed);
    if (!secret) return std::unexpected(VaultError::other(std::string(ERR_TOTP_NOT_BASE32)));

    const auto since_epoch = clock_util::now().time_since_epoch();
    if (since_epoch.count() < 0) return std::unexpected(VaultError::other(std::string(ERR_CLOCK_BEFORE_EPOCH)));
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count();
    return totp::code_at(*secret, static_cast<std::uint64_t>(seconds));
}

VaultResult<HealthReport> Vault::health_check(std::int64_t max_age_days) {
    auto k = require_key();
    if (!k) return std::unexpected(k.error());
    auto entries = db.get_all_active_entries();
    if (!entries) return std::unexpected(VaultError::database(entries.error()));
    const clock_util::TimePoint now = clock_util::now();

    HealthReport report;
    // Groups keep the order of their first entry; each holds the ids sharing one password.
    std::unordered_map<std::string, std::size_t> group_of_password;
    std::vector<std::vector<std::int64_t>> groups;
    for (const Entry& e : *entries) {
        if (e.entry_type != HEALTH_ENTRY_TYPE) continue;
        ++report.total;

        if (const auto updated = clock_util::parse_rfc3339(e.updated_at)) {
            const std::int64_t age_days = whole_days_between(*updated, now);
            if (age_days > max_age_days) report.old_ids.push_back(e.id);
        }

        if (e.password_enc.empty()) continue;
        auto password = crypto::decrypt(e.password_enc, *k);
        if (!password) continue;
        if (generator::strength(*password).score < WEAK_BELOW) report.weak_ids.push_back(e.id);
        const auto [slot, added] = group_of_password.try_emplace(std::move(*password), groups.size());
        if (added) groups.emplace_back();
        groups[slot->second].push_back(e.id);
    }
    for (auto& group : groups) {
        if (group.size() > 1) report.reused_groups.push_back(std::move(group));
    }
    return report;
}

}  // namespace vault
