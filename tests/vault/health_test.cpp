/*
 * Checks the vault's health report: how many entries it examined and which passwords are weak, old
 * or reused. Each test opens a fresh vault in a temporary directory under a fixed clock, adds
 * entries with chosen passwords and ages, and compares the ids in the report. Ages are produced by
 * moving the clock back while an entry is written, or by overwriting updated_at in the database.
 * The passwords are chosen by their strength score, so a change to the scoring can upset the
 * expectations here.
 */
#include "vault/generator.h"
#include "vault/vault.h"

#include "test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

using test_support::at;
using test_support::FixedClock;
using test_support::key_of;
using test_support::TempDir;
using vault::HealthReport;
using vault::Vault;

namespace {

using namespace std::chrono_literals;

// The age cases are measured from this instant; the calendar dates in UpdatedAtTexts were worked
// out against it and must move with it.
const clock_util::TimePoint NOW = at("2026-06-01T12:00:00Z");

// Scores of the strength meter on either side of the weak cut.
constexpr std::string_view SCORE_40 = "Abcdefg1";
// Twelve distinct small letters: 25 points for length plus 10 for one class.
constexpr std::string_view SCORE_35 = "abcdefghijkl";
// Scores the same but differs in case, so it is weak yet must not join the reuse group of
// SCORE_35.
constexpr std::string_view SCORE_35_UPPER = "ABCDEFGHIJKL";

// The vault's initializer uses dir, so dir has to be declared first. Members are destroyed in
// reverse order, so the vault goes before its directory does.
struct OpenVault {
    TempDir dir;
    FixedClock clock{NOW};
    Vault vault = Vault::open(dir.file("vault.db")).value();
    OpenVault() { vault.install_key(key_of(0x42)); }

    // Adds an entry as last updated `age` before NOW.
    std::int64_t add(std::string_view password, std::string type = "password",
                     clock_util::TimePoint::duration age = 0s) {
        // The entry takes its timestamps from the clock, so the clock is set back for the
        // insertion and then restored for the check that follows.
        clock.set(NOW - age);
        const auto id =
            vault.add_entry({"t", "u", std::string(password), "", "", "General", std::move(type), "", "[]", ""});
        clock.set(NOW);
        return id.value();
    }

    HealthReport check(std::int64_t max_age_days) { return vault.health_check(max_age_days).value(); }
};

// Sorts only the outer list, as the order of the groups is left open. The ids inside each group
// must already be ascending.
std::vector<std::vector<std::int64_t>> sorted_groups(std::vector<std::vector<std::int64_t>> groups) {
    std::sort(groups.begin(), groups.end());
    return groups;
}

// Guards the passwords themselves: if the scoring moved either one, the other tests would fail for
// a misleading reason.
TEST(Health, WeakCutSitsBetweenTheMeterBands) {
    ASSERT_EQ(generator::strength(SCORE_40).score, 40u);
    ASSERT_EQ(generator::strength(SCORE_35).score, 35u);
    ASSERT_EQ(generator::strength(SCORE_35_UPPER).score, 35u);
}

TEST(Health, EmptyVault) {
    OpenVault v;
    const HealthReport report = v.check(90);
    EXPECT_EQ(report.total, 0u);
    EXPECT_TRUE(report.weak_ids.empty());
    EXPECT_TRUE(report.old_ids.empty());
    EXPECT_TRUE(report.reused_groups.empty());
}

// The notes, the card and the trashed entry reuse the passwords of counted entries, so including
// one by mistake would show up in the groups as well as in the total.
TEST(Health, ExaminesActivePasswordEntriesOnly) {
    OpenVault v;
    const auto strong_a = v.add(SCORE_40, "password", 100 * 24h);
    const auto weak_a = v.add(SCORE_35);
    const auto strong_b = v.add(SCORE_40);
    v.add(SCORE_35, "note");
    v.add(SCORE_35, "note");
    v.add(SCORE_40, "card");
    const auto empty = v.add("", "password", 100 * 24h);
    const auto trashed = v.add(SCORE_35);
    ASSERT_TRUE(v.vault.db.delete_entry(trashed));
    const auto weak_b = v.add(SCORE_35);
    const auto weak_upper = v.add(SCORE_35_UPPER);  // equality is case-sensitive
    const auto strong_c = v.add(SCORE_40);
    // A password sealed under another key is examined but neither weak nor reused.
    const auto foreign_cipher = crypto::encrypt(SCORE_35, key_of(0x43).bytes()).value();
    v.clock.set(NOW - 100 * 24h);
    // Goes through db rather than the vault, which would seal the text again under its own key and
    // so make it readable.
    const auto undecryptable = v.vault.db
                                   .add_entry({"t", "u", foreign_cipher, "", "", "General", "password", "", "[]", ""})
                                   .value();
    v.clock.set(NOW);

    const HealthReport report = v.check(90);
    // Three strong, three weak, one empty and one undecryptable entry. An empty password is
    // neither weak nor reused, but it can still be old.
    EXPECT_EQ(report.total, 8u);
    EXPECT_EQ(report.weak_ids, (std::vector<std::int64_t>{weak_a, weak_b, weak_upper}));
    EXPECT_EQ(report.old_ids, (std::vector<std::int64_t>{strong_a, empty, undecryptable}));
    EXPECT_EQ(sorted_groups(report.reused_groups),
              (std::vector<std::vector<std::int64_t>>{{strong_a, strong_b, strong_c}, {weak_a, weak_b}}));
}

TEST(Health, AgeLimitInWholeDays) {
    struct Case {
        std::string_view name;
        std::int64_t max_age_days;
        clock_util::TimePoint::duration age;
        bool old;
    };
    // The age is cut to whole days and must exceed the limit. 90 days 23 hours counts as 90, which
    // is not over 90, while 91 days is. Under -1 even an age of 0 is over the limit.
    const Case cases[] = {
        {"90 d 23 h under 90", 90, 90 * 24h + 23h, false},
        {"91 d under 90", 90, 91 * 24h, true},
        {"91 d less a second under 90", 90, 91 * 24h - 1s, false},
        {"a day and a second under 0", 0, 24h + 1s, true},
        {"an hour under 0", 0, 1h, false},
        {"just now under -1", -1, 0s, true},
        {"just now under 0", 0, 0s, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        OpenVault v;
        const auto id = v.add(SCORE_40, "password", c.age);
        EXPECT_EQ(v.check(c.max_age_days).old_ids, c.old ? std::vector<std::int64_t>{id} : std::vector<std::int64_t>{});
    }
}

TEST(Health, UpdatedAtTexts) {
    struct Case {
        std::string_view updated_at;
        bool old_under_90;
        bool old_under_negative;
    };
    // From 1678 to 2026 is about 348 years, more than the roughly 292 years that signed 64-bit
    // nanoseconds can hold. The subtraction must therefore not be done in that unit.
    const Case cases[] = {
        {"2026-03-02T12:00:00+00:00", true, true},   // 91 days
        {"2026-03-02T14:00:00+02:00", true, true},   // the same instant
        {"2026-03-02T12:00:00.5Z", false, true},     // half a second short of 91 days
        {"2026-03-02 12:00:00", false, false},       // no offset: never old
        {"", false, false},
        // Centuries away: the age must not overflow on the way to whole days.
        {"1700-01-01T00:00:00Z", true, true},
        {"1678-01-01T00:00:00.999999999Z", true, true},
        {"2261-12-31T23:59:59Z", false, false},
        {"2500-01-01T00:00:00Z", false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.updated_at);
        OpenVault v;
        const auto id = v.add(SCORE_40);
        // Writes the column directly, since the vault's own methods stamp the current time and
        // could not store these texts.
        ASSERT_TRUE(v.vault.db.execute("UPDATE entries SET updated_at=?1 WHERE id=?2", {c.updated_at, id}));
        const auto expect = [id](bool old) {
            return old ? std::vector<std::int64_t>{id} : std::vector<std::int64_t>{};
        };
        EXPECT_EQ(v.check(90).old_ids, expect(c.old_under_90));
        // A limit of -1000 makes any recent readable date old, which tells an unreadable text,
        // never old, from one that is merely too young. Dates centuries ahead have an age far
        // below -1000 days and stay out too.
        EXPECT_EQ(v.check(-1000).old_ids, expect(c.old_under_negative));
    }
}

// The entry is added first, so the error comes from the lock and not from an empty vault.
TEST(Health, LockedVault) {
    OpenVault v;
    v.add(SCORE_35);
    v.vault.lock();
    const auto result = v.vault.health_check(90);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().text(), "El vault está bloqueado");
}

}  // namespace
