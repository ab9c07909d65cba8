#pragma once

#include "common/clock.h"
#include "vault/vault.h"

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

// The unlock throttle shared by every command that tests the master password. Its two
// fields live in the Vault; every function here expects the caller to hold the Vault mutex.
namespace lockout {

inline constexpr std::string_view ERR_TOO_MANY_FORMAT =
    "Demasiados intentos fallidos. Espera {}s antes de intentarlo de nuevo.";

// The deadline that the failure following `failures_before` consecutive ones sets; none
// for the first and second failure.
std::optional<std::chrono::seconds> delay_after(std::uint32_t failures_before);

// The refusal text while the deadline lies ahead of `now` (whole seconds left, fraction
// dropped); nothing once it has passed.
std::optional<std::string> refusal(const vault::Vault& vault, clock_util::TimePoint now);

// A password test in flight. It is counted as a failure before the password is tested, so
// that a parallel attempt released from the mutex meanwhile already meets its deadline.
struct Attempt {
    std::uint32_t failures_before = 0;
    std::optional<clock_util::TimePoint> previous_deadline;
    std::optional<clock_util::TimePoint> reserved_deadline;
};

// Refuses while the deadline lies ahead; otherwise reserves the attempt.
std::expected<Attempt, std::string> begin(vault::Vault& vault);
// Reserves without the test, for a caller that made it itself earlier under the same lock.
Attempt reserve(vault::Vault& vault);

// The password was wrong: the reserved failure stands, its deadline counted from now.
void fail(vault::Vault& vault, const Attempt& attempt);
// The password was right: count and deadline cleared.
void succeed(vault::Vault& vault);
// The attempt ended before the password was judged: the reservation is taken back.
void withdraw(vault::Vault& vault, const Attempt& attempt);

// A reserved attempt whose test runs outside the mutex: taken back unless it was judged, so
// that every early return withdraws it.
class PendingAttempt {
public:
    PendingAttempt(vault::VaultState& state, Attempt attempt) : state_(state), attempt_(attempt) {}
    PendingAttempt(const PendingAttempt&) = delete;
    PendingAttempt& operator=(const PendingAttempt&) = delete;
    ~PendingAttempt();
    // The caller holds the mutex.
    void fail(vault::Vault& vault);
    void succeed(vault::Vault& vault);

private:
    vault::VaultState& state_;
    Attempt attempt_;
    bool judged_ = false;
};

}  // namespace lockout
