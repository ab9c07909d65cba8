/*
 * Checks how failed password attempts are counted and throttled, first with the lockout functions
 * alone and then through the unlock and change-password commands. An attempt is reserved before
 * its password is tested and reported as failed afterwards; the count and the deadline live in the
 * vault, so both commands share one throttle. Time comes from a FixedClock that moves when a test
 * advances it, which lets deadlines and remaining seconds be compared exactly.
 */
#include "app/commands_local.h"
#include "app/lockout.h"
#include "command_host.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

namespace {

using namespace std::chrono_literals;
using test_support::at;
using test_support::CommandHost;
using test_support::FixedClock;

constexpr const char* PASSWORD = "correct horse";

std::string refusal_text(int seconds) {
    return "Demasiados intentos fallidos. Espera " + std::to_string(seconds) + "s antes de intentarlo de nuevo.";
}

TEST(Lockout, DelayTable) {
    struct Case {
        std::uint32_t failures_before;
        std::optional<std::chrono::seconds> delay;
    };
    // The key is the number of failures before the current one, so {2, 5s} says that the third
    // failure sets five seconds. The UINT32_MAX row guards against a wrap to zero, which would
    // lift the delay.
    const Case cases[] = {{0, std::nullopt}, {1, std::nullopt}, {2, 5s},   {3, 5s},    {4, 30s},
                          {8, 30s},          {9, 300s},         {10, 300s}, {UINT32_MAX, 300s}};
    for (const Case& c : cases) EXPECT_EQ(lockout::delay_after(c.failures_before), c.delay) << c.failures_before;
}

TEST(Lockout, RemainingSecondsAreTruncated) {
    FixedClock clock(at("2025-01-01T00:00:00Z"));
    test_support::TempDir dir;
    vault::Vault v = vault::Vault::open(dir.file("vault.db")).value();
    v.lockout_until = clock.now() + 5s;
    struct Case {
        std::chrono::milliseconds elapsed;
        std::optional<std::string> expected;
    };
    // With 500ms gone, 4.5s remain and the text says 4. At 4100ms it says 0 although the attempt
    // is still refused; the refusal ends exactly at the deadline, not after it.
    const Case cases[] = {{0ms, refusal_text(5)},   {500ms, refusal_text(4)}, {4100ms, refusal_text(0)},
                          {4999ms, refusal_text(0)}, {5000ms, std::nullopt},  {9000ms, std::nullopt}};
    for (const Case& c : cases) EXPECT_EQ(lockout::refusal(v, clock.now() + c.elapsed), c.expected) << c.elapsed.count();
}

// Two attempts reserved together may end in either order; the earlier reservation's failure must not
// lower the count the later one already raised, or the throttle would lag a failure behind.
TEST(Lockout, FailuresEndingOutOfOrderKeepTheHigherCount) {
    FixedClock clock(at("2025-01-01T00:00:00Z"));
    test_support::TempDir dir;
    vault::Vault v = vault::Vault::open(dir.file("vault.db")).value();
    const lockout::Attempt first = lockout::reserve(v);
    const lockout::Attempt second = lockout::reserve(v);
    lockout::fail(v, second);
    lockout::fail(v, first);
    EXPECT_EQ(v.failed_unlock_attempts, 2u);
    EXPECT_EQ(v.lockout_until, std::nullopt);

    // The third failure has two before it, so it is the first to set a deadline. Had the count
    // dropped to 1 above, this one would have set none.
    lockout::fail(v, lockout::reserve(v));
    EXPECT_EQ(v.failed_unlock_attempts, 3u);
    EXPECT_EQ(v.lockout_until, clock.now() + 5s);
}

class UnlockCommand : public ::testing::Test {
protected:
    void SetUp() override {
        auto vault = host.state().lock();
        // Setup stores the salt and leaves the vault open, so it is locked again to give each test
        // an initialised but closed vault. That lock() drops the key; the hold on the shared state
        // ends with the variable `vault`.
        ASSERT_TRUE(vault->setup(PASSWORD));
        vault->lock();
    }
    std::expected<bool, std::string> unlock(const std::string& password) {
        return commands::vault_unlock(password, host.state(), host.app());
    }
    std::uint32_t failures() { return host.state().lock()->failed_unlock_attempts; }
    std::optional<clock_util::TimePoint> deadline() { return host.state().lock()->lockout_until; }
    std::size_t log_rows(std::string_view type) {
        const auto rows = host.state().lock()->db.get_access_log(500).value();
        return static_cast<std::size_t>(
            std::count_if(rows.begin(), rows.end(), [&](const auto& row) { return row.event_type == type; }));
    }

    // Starts at a quarter second, so a deadline rounded to whole seconds would fail the exact
    // comparisons below.
    FixedClock clock{at("2025-03-01T12:00:00.250Z")};
    CommandHost host;
};

TEST_F(UnlockCommand, WalkThroughElevenFailures) {
    for (std::uint32_t n = 1; n <= 11; ++n) {
        const clock_util::TimePoint failed_at = clock.now();
        ASSERT_EQ(unlock("wrong"), false) << n;
        EXPECT_EQ(failures(), n);
        const auto delay = lockout::delay_after(n - 1);
        // The first two failures set no deadline, so the next attempt may follow at once.
        if (!delay) {
            EXPECT_EQ(deadline(), std::nullopt) << n;
            continue;
        }
        ASSERT_EQ(deadline(), failed_at + *delay) << n;
        clock.advance(1500ms);
        // Refused without a test: neither counted nor logged.
        EXPECT_EQ(unlock(PASSWORD), std::unexpected(refusal_text(static_cast<int>(delay->count()) - 2))) << n;
        EXPECT_EQ(failures(), n);
        // Together with the 1500ms above this advances by the whole delay, so the next attempt
        // falls exactly on the deadline and is tested.
        clock.advance(*delay - 1500ms);
    }
    EXPECT_EQ(log_rows("unlock_fail"), 11u);

    // Once the deadline has passed the right password opens the vault and clears the throttle.
    EXPECT_EQ(unlock(PASSWORD), true);
    EXPECT_EQ(failures(), 0u);
    EXPECT_EQ(deadline(), std::nullopt);
    EXPECT_EQ(log_rows("unlock_ok"), 1u);
    EXPECT_TRUE(host.state().lock()->is_unlocked());
}

TEST_F(UnlockCommand, LockDoesNotClearTheDeadline) {
    // Sets the count directly, so a single wrong password is enough to start the five seconds.
    host.state().lock()->failed_unlock_attempts = 2;
    ASSERT_EQ(unlock("wrong"), false);
    ASSERT_TRUE(host.call("vault_lock").has_value());
    clock.advance(2s);
    EXPECT_EQ(host.call("vault_unlock", {{"password", PASSWORD}}), std::unexpected(refusal_text(3)));
    EXPECT_EQ(failures(), 3u);
}

TEST_F(UnlockCommand, NoSaltAnswersFalseUncounted) {
    ASSERT_TRUE(host.state().lock()->db.delete_setting("salt"));
    EXPECT_EQ(unlock("anything"), false);
    EXPECT_EQ(failures(), 0u);
    EXPECT_EQ(log_rows("unlock_fail"), 0u);
}

TEST_F(UnlockCommand, BadSaltIsNotCounted) {
    // "***" is not base64, so the attempt ends in an error before any password is tested. With two
    // failures behind, counting it would have set a deadline.
    ASSERT_TRUE(host.state().lock()->db.set_setting("salt", "***"));
    host.state().lock()->failed_unlock_attempts = 2;
    auto answer = unlock(PASSWORD);
    ASSERT_FALSE(answer.has_value());
    EXPECT_EQ(answer.error().rfind("Error decodificando salt: ", 0), 0u);
    EXPECT_EQ(failures(), 2u);
    EXPECT_EQ(deadline(), std::nullopt);
}

TEST_F(UnlockCommand, ParallelAttemptsCannotBothPassTheTest) {
    // Two failures behind: the next failure sets a deadline, so of two parallel wrong
    // passwords only one may be tested.
    host.state().lock()->failed_unlock_attempts = 2;
    // Both start out holding false, the same answer as a tested wrong password, so they mean
    // something only after each thread has assigned its own and been joined.
    std::expected<bool, std::string> first, second;
    std::thread a([&] { first = unlock("wrong-a"); });
    std::thread b([&] { second = unlock("wrong-b"); });
    a.join();
    b.join();
    const int tested = (first == false) + (second == false);
    // The clock stands still, so the loser is refused with the full five seconds whichever thread
    // wins.
    const int refused = (first == std::unexpected(refusal_text(5))) + (second == std::unexpected(refusal_text(5)));
    EXPECT_EQ(tested, 1);
    EXPECT_EQ(refused, 1);
    EXPECT_EQ(failures(), 3u);
}

TEST_F(UnlockCommand, ChangePasswordMeetsTheLockoutAndCountsWrongOldPasswords) {
    host.state().lock()->install_key(test_support::key_of(1));  // any key: the change tests the password itself
    ASSERT_TRUE(host.state().lock()->setup(PASSWORD).error() == vault::VaultError::already_initialized());
    ASSERT_EQ(unlock(PASSWORD), true);
    // A marker: refused changes must leave the stored recovery codes in place, and a successful
    // one must delete them.
    ASSERT_TRUE(host.state().lock()->db.set_setting("recovery_codes_json", "[]"));

    const json::Value wrong = {{"oldPassword", "nope"}, {"newPassword", "next"}};
    EXPECT_EQ(host.call("vault_change_password", wrong), std::unexpected(std::string("Contraseña maestra incorrecta")));
    EXPECT_EQ(host.call("vault_change_password", wrong), std::unexpected(std::string("Contraseña maestra incorrecta")));
    // The third failure sets the deadline but still reports the wrong password; the refusal starts
    // with the next attempt.
    EXPECT_EQ(host.call("vault_change_password", wrong), std::unexpected(std::string("Contraseña maestra incorrecta")));
    EXPECT_EQ(failures(), 3u);
    EXPECT_TRUE(host.state().lock()->db.get_setting("recovery_codes_json").has_value());

    const json::Value right = {{"oldPassword", PASSWORD}, {"newPassword", "next"}};
    EXPECT_EQ(host.call("vault_change_password", right), std::unexpected(refusal_text(5)));
    clock.advance(5s);
    EXPECT_EQ(host.call("vault_change_password", right), json::Value(nullptr));
    EXPECT_EQ(failures(), 0u);
    EXPECT_FALSE(host.state().lock()->db.get_setting("recovery_codes_json").has_value());

    host.state().lock()->lock();
    // The old password now fails, but as a first failure it sets no deadline, so the new one can
    // be tried straight away.
    EXPECT_EQ(unlock(PASSWORD), false);
    EXPECT_EQ(unlock("next"), true);
}

}  // namespace
