/*
 * Slows down password guessing by keeping a failure count and a deadline in the Vault. An attempt
 * is first reserved, which counts it as failed and may set a deadline, and is then settled by
 * fail, succeed or withdraw. The Attempt remembers the state before and after its reservation, so
 * that withdrawing can undo its own change without touching that of a parallel attempt.
 */
#include "app/lockout.h"

#include <fmt/format.h>

#include <algorithm>

namespace lockout {

namespace {

constexpr std::chrono::seconds SHORT_DELAY{5};
constexpr std::chrono::seconds MEDIUM_DELAY{30};
constexpr std::chrono::seconds LONG_DELAY{300};

// When no delay applies, an existing deadline is left as it is.
void set_deadline(vault::Vault& vault, std::uint32_t failures_before, clock_util::TimePoint now) {
    if (auto delay = delay_after(failures_before)) vault.lockout_until = now + *delay;
}

}  // namespace

// Counts of 0 and 1 give no delay, 2 and 3 give 5 seconds, 4 to 8 give 30, and 9 or more give 300.
std::optional<std::chrono::seconds> delay_after(std::uint32_t failures_before) {
    if (failures_before < 2) return std::nullopt;
    if (failures_before < 4) return SHORT_DELAY;
    if (failures_before < 9) return MEDIUM_DELAY;
    return LONG_DELAY;
}

std::optional<std::string> refusal(const vault::Vault& vault, clock_util::TimePoint now) {
    if (!vault.lockout_until || now >= *vault.lockout_until) return std::nullopt;
    const auto left = std::chrono::duration_cast<std::chrono::seconds>(*vault.lockout_until - now);
    return fmt::format(fmt::runtime(ERR_TOO_MANY_FORMAT), left.count());
}

std::expected<Attempt, std::string> begin(vault::Vault& vault) {
    if (auto refused = refusal(vault, clock_util::now())) return std::unexpected(std::move(*refused));
    return reserve(vault);
}

Attempt reserve(vault::Vault& vault) {
    Attempt attempt{vault.failed_unlock_attempts, vault.lockout_until, {}};
    // Stops at the maximum, since wrapping to 0 would lift the delay.
    if (vault.failed_unlock_attempts < UINT32_MAX) ++vault.failed_unlock_attempts;
    set_deadline(vault, attempt.failures_before, clock_util::now());
    attempt.reserved_deadline = vault.lockout_until;
    return attempt;
}

// If failures_before is 3 and a parallel success reset the count to 0, it becomes 4 again; a
// higher count is kept.
void fail(vault::Vault& vault, const Attempt& attempt) {
    // A success of a parallel attempt may have cleared the count meanwhile; this failure
    // still counts.
    if (attempt.failures_before < UINT32_MAX)
        vault.failed_unlock_attempts = std::max(vault.failed_unlock_attempts, attempt.failures_before + 1);
    set_deadline(vault, attempt.failures_before, clock_util::now());
}

void succeed(vault::Vault& vault) {
    vault.failed_unlock_attempts = 0;
    vault.lockout_until.reset();
}

void withdraw(vault::Vault& vault, const Attempt& attempt) {
    // The comparison keeps a count that a success has cleared from being decremented below zero.
    if (vault.failed_unlock_attempts > attempt.failures_before) --vault.failed_unlock_attempts;
    // Only the deadline this reservation set is taken back, not one a later attempt set.
    if (vault.lockout_until == attempt.reserved_deadline) vault.lockout_until = attempt.previous_deadline;
}

// Takes the lock itself, unlike fail and succeed, whose caller already holds it.
PendingAttempt::~PendingAttempt() {
    if (judged_) return;
    auto vault = state_.lock();
    withdraw(*vault, attempt_);
}

void PendingAttempt::fail(vault::Vault& vault) {
    lockout::fail(vault, attempt_);
    judged_ = true;
}

void PendingAttempt::succeed(vault::Vault& vault) {
    lockout::succeed(vault);
    judged_ = true;
}

}  // namespace lockout
