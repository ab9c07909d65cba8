/*
 * Runs the periodic background work one pass at a time, by direct calls instead of timers, against
 * a real vault in a temporary directory. The fixture registers the vault with an application, and
 * the passes reach it through that application alone. A fixed clock decides file names and due
 * times, while the settings table and the access log show what a pass recorded. Tests let go of
 * the vault lock before they start a pass.
 */
#include "app/background.h"

#include "test_support.h"
#include "vault/backup.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <sstream>

namespace {

using test_support::at;
using test_support::FixedClock;
using test_support::TempDir;
using test_support::read_file;

// Turns up to 100 log entries into "type:detail" strings, in the order the database gives them,
// which is newest first.
std::vector<std::string> log_rows(vault::Vault& vault) {
    std::vector<std::string> rows;
    const auto log = vault.db.get_access_log(100);
    for (const auto& row : log.value()) rows.push_back(row.event_type + ":" + row.detail);
    return rows;
}

TEST(BackgroundTest, BackupFileNamesUseUtcSeconds) {
    struct Case {
        std::string when;
        std::string name;
    };
    // The offset is applied before formatting: 01:30 on 1 February at +02:00 becomes 23:30 on 31
    // January. Fractions of a second are cut off and not rounded, so 23:59:59.999 stays in the
    // same day.
    const Case cases[] = {
        {"2025-01-31T23:59:59Z", "tessarine_backup_20250131_235959.tsbk2"},
        {"2025-01-31T23:59:59.999+00:00", "tessarine_backup_20250131_235959.tsbk2"},
        {"2025-02-01T01:30:00+02:00", "tessarine_backup_20250131_233000.tsbk2"},
        {"2024-02-29T00:00:00Z", "tessarine_backup_20240229_000000.tsbk2"},
    };
    for (const auto& c : cases) EXPECT_EQ(background::auto_backup_file_name(at(c.when)), c.name) << c.when;
}

class AutoBackupTest : public ::testing::Test {
protected:
    void SetUp() override {
        auto opened = vault::Vault::open(dir.file("vault.db"));
        ASSERT_TRUE(opened);
        state = std::make_shared<vault::VaultState>(std::move(*opened));
        app = std::make_shared<app::App>(std::make_shared<app::Runtime>(1, 1), nullptr, dir.path());
        // The passes receive only the application, so without this registration they would have no
        // vault to work on.
        app->manage(state);
        std::filesystem::create_directory(backups);
    }
    void TearDown() override { app->runtime().shutdown(); }

    // Lists whatever is in the backup directory, in no fixed order, so leftover temporary files
    // would be counted too.
    std::vector<std::filesystem::path> written() const {
        std::vector<std::filesystem::path> files;
        for (const auto& item : std::filesystem::directory_iterator(backups)) files.push_back(item.path());
        return files;
    }

    TempDir dir;
    std::filesystem::path backups = dir.path() / "backups";
    vault::SharedVault state;
    std::shared_ptr<app::App> app;
    // No call is handed this clock; it governs the time simply by existing for the length of the
    // test.
    FixedClock clock{at("2025-01-31T23:59:59Z")};
};

TEST_F(AutoBackupTest, WritingRecordsTheTimeAndTheFileName) {
    auto vault = state->lock();
    // The writer takes finished backup text and does not check that it is a real backup, which
    // lets the tests use short strings.
    const auto result = background::write_auto_backup_file(*vault, backups, "TSBK.2.salt.cipher");
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(result->name, "tessarine_backup_20250131_235959.tsbk2");
    EXPECT_EQ(read_file(backups / result->name), "TSBK.2.salt.cipher");
    // The stored time is the clock's moment written with a +00:00 offset, even though the clock
    // was given a Z.
    EXPECT_EQ(vault->db.get_setting(backup::KEY_LAST), "2025-01-31T23:59:59+00:00");
    EXPECT_EQ(log_rows(*vault), (std::vector<std::string>{"auto_backup:tessarine_backup_20250131_235959.tsbk2"}));

    // Same second: the file is replaced whole, through a temporary file that does not stay behind.
    ASSERT_TRUE(background::write_auto_backup_file(*vault, backups, "second"));
    EXPECT_EQ(read_file(backups / result->name), "second");
    std::vector<std::string> names;
    for (const auto& item : std::filesystem::directory_iterator(backups)) names.push_back(item.path().filename());
    EXPECT_EQ(names, std::vector<std::string>{result->name});
    EXPECT_EQ(std::filesystem::status(backups / result->name).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

TEST_F(AutoBackupTest, AFailedWriteRecordsNothing) {
    auto vault = state->lock();
    // The target directory does not exist, and the writer does not create it. The error names the
    // full path it tried.
    const auto result = background::write_auto_backup_file(*vault, dir.path() / "missing", "text");
    ASSERT_FALSE(result);
    EXPECT_NE(result.error().find("/missing/tessarine_backup_"), std::string::npos) << result.error();
    EXPECT_EQ(vault->db.get_setting(backup::KEY_LAST), std::nullopt);
    EXPECT_TRUE(log_rows(*vault).empty());
}

TEST_F(AutoBackupTest, PassWritesOnlyWhenUnlockedDueAndDirected) {
    struct Case {
        std::string name;
        bool unlock;
        bool enabled;
        bool with_dir;
        bool writes;
    };
    const Case cases[] = {
        {"locked", false, true, true, false},
        {"not enabled", true, false, true, false},
        {"no directory", true, true, false, false},
        {"due", true, true, true, true},
    };
    for (const auto& c : cases) {
        // The cases share one vault and one directory, so files and settings are reset before
        // each.
        for (const auto& file : written()) std::filesystem::remove(file);
        {
            auto vault = state->lock();
            vault->lock();
            // Without a recorded last backup the schedule is due at once, which leaves the three
            // flags of the case as the only things that decide.
            ASSERT_TRUE(vault->db.execute("DELETE FROM settings WHERE key = 'auto_backup_last'"));
            ASSERT_TRUE(vault->set_auto_backup_config(c.enabled, 24, c.with_dir ? backups.string() : "",
                                                      backup::NO_PREFERRED_HOUR));
            if (c.unlock) {
                // The database lives through all cases, so the password is set up only in the
                // first one that unlocks. Later cases just put a key back in after the lock above.
                if (!vault->is_initialized()) {
                    ASSERT_TRUE(vault->setup("correct horse"));
                }
                vault->install_key(test_support::key_of(7));
            }
        }
        background::auto_backup_pass(*app);
        EXPECT_EQ(written().size(), c.writes ? 1u : 0u) << c.name;
    }
    // The written backup makes the next pass a no-op: nothing is due for 24 hours.
    background::auto_backup_pass(*app);
    EXPECT_EQ(written().size(), 1u);
}

TEST_F(AutoBackupTest, PassLogsAWriteFailureAndStaysDue) {
    {
        auto vault = state->lock();
        ASSERT_TRUE(vault->setup("correct horse"));
        ASSERT_TRUE(vault->set_auto_backup_config(true, 24, (backups / "missing").string(), backup::NO_PREFERRED_HOUR));
    }
    // Setup has left the vault unlocked, so the pass gets as far as trying to write.
    background::auto_backup_pass(*app);
    auto vault = state->lock();
    const auto rows = log_rows(*vault);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_TRUE(rows[0].starts_with("auto_backup_error:Error al guardar backup: ")) << rows[0];
    EXPECT_EQ(vault->db.get_setting(backup::KEY_LAST), std::nullopt);
    // Only a successful write records a time, so the backup remains due and the next pass tries
    // again.
    EXPECT_TRUE(vault->is_auto_backup_due());
}

TEST_F(AutoBackupTest, AFailureThatGoesOnIsLoggedOnceWhenItBeginsAndOnceWhenItEnds) {
    // Shadows the fixture's clock with one the steps move forward themselves.
    FixedClock clock(at("2025-03-01T10:00:00Z"));
    const auto missing = backups / "missing";
    {
        auto vault = state->lock();
        ASSERT_TRUE(vault->setup("correct horse"));
        ASSERT_TRUE(vault->set_auto_backup_config(true, 24, missing.string(), backup::NO_PREFERRED_HOUR));
    }
    struct Step {
        bool directory_there;
        std::string other_event;  // logged before the pass, as unrelated events are
        std::vector<std::string> new_types;
    };
    // The first failure is logged and the repeats are silent, even with an unrelated unlock_fail
    // row in between. The backup written in the fifth step ends the run of failures, so the
    // failure after it is logged as a new one.
    const Step steps[] = {
        {false, "", {"auto_backup_error"}},
        {false, "", {}},
        {false, "unlock_fail", {}},
        {false, "", {}},
        {true, "", {"auto_backup"}},
        {false, "", {"auto_backup_error"}},
        {false, "", {}},
    };
    // Number of log rows already accounted for by earlier steps.
    std::size_t seen = 0;
    for (std::size_t i = 0; i < std::size(steps); ++i) {
        const Step& step = steps[i];
        SCOPED_TRACE(i);
        if (step.directory_there) std::filesystem::create_directory(missing);
        else std::filesystem::remove_all(missing);
        if (!step.other_event.empty()) {
            state->lock()->log_access(step.other_event, "");
            // The unrelated row is counted as seen, so it does not turn up among the rows the pass
            // added.
            ++seen;
        }
        background::auto_backup_pass(*app);
        // Due again at the next pass, whether this one wrote or not.
        clock.advance(std::chrono::hours(25));
        auto vault = state->lock();
        const auto rows = log_rows(*vault);
        std::vector<std::string> types;
        // New rows come first in the log, so the first rows.size() - seen entries belong to this
        // pass. With 2 seen and 3 present, only row 0 is taken. They are reversed afterwards into
        // the order they were written.
        for (std::size_t r = 0; r + seen < rows.size(); ++r) types.push_back(rows[r].substr(0, rows[r].find(':')));
        std::reverse(types.begin(), types.end());
        EXPECT_EQ(types, step.new_types);
        seen = rows.size();
    }
}

TEST_F(AutoBackupTest, SyncAndRefreshPassesSkipWithoutASession) {
    int calls = 0;
    // Both callbacks add to one counter, so a skipped pass leaves it alone and the final 2 stands
    // for one call from each.
    const background::CloudWork cloud{[&](app::App&) { ++calls; }, [&](app::App&) { ++calls; }};
    background::sync_pass(*app, cloud);
    background::refresh_pass(*app, cloud);
    {
        auto vault = state->lock();
        // An unlocked vault alone is not enough; the cloud work also needs a session.
        vault->install_key(test_support::key_of(7));
    }
    background::sync_pass(*app, cloud);
    background::refresh_pass(*app, cloud);
    EXPECT_EQ(calls, 0);
    {
        auto vault = state->lock();
        vault->session = cloud::CloudSession("access", "refresh", "user", "a@b.c", "salt");
    }
    background::sync_pass(*app, cloud);
    background::refresh_pass(*app, cloud);
    EXPECT_EQ(calls, 2);
}

}  // namespace
