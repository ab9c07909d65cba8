#include "vault/database.h"

#include "test_support.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <fstream>

using database::Database;
using test_support::TempDir;

namespace {

std::vector<std::string> strings(Database& db, const std::string& sql) {
    return db.query_list<std::string>(sql, {}, [](const database::Row& r) { return r.text(0); }).value();
}

std::vector<std::string> entry_columns(Database& db) {
    return db.query_list<std::string>("PRAGMA table_info(entries)", {},
                                      [](const database::Row& r) { return r.text("name"); })
        .value();
}

std::vector<std::string> index_names(Database& db) {
    return strings(db, "SELECT name FROM sqlite_master WHERE type='index' AND name LIKE 'idx_%' ORDER BY name");
}

const std::vector<std::string> ALL_COLUMNS = {
    "id",         "title",    "username",     "password_enc",  "url",       "notes",     "category",
    "created_at", "updated_at", "cloud_id",   "client_updated_at", "is_deleted", "synced_at", "is_favorite",
    "entry_type", "totp_secret", "custom_fields", "tags",       "last_used_at"};

const std::vector<std::string> ALL_INDEXES = {"idx_category",   "idx_client_updated", "idx_cloud_id",
                                              "idx_is_deleted", "idx_last_used",      "idx_pw_history"};

TEST(DatabaseOpen, NewFileInMissingDirectoriesIsPrivateAndComplete) {
    TempDir dir;
    const std::string path = dir.file("a/b/vault.db");
    auto db = Database::open(path);
    ASSERT_TRUE(db) << db.error().text();
    EXPECT_EQ(db->path(), path);
    EXPECT_EQ(entry_columns(*db), ALL_COLUMNS);
    EXPECT_EQ(index_names(*db), ALL_INDEXES);
    EXPECT_EQ(strings(*db, "SELECT name FROM sqlite_master WHERE type='table' AND name NOT LIKE 'sqlite_%' ORDER BY name"),
              (std::vector<std::string>{"access_log", "entries", "password_history", "pending_cloud_ids", "purged_cloud_ids",
                                        "settings"}));
    EXPECT_EQ(db->get_setting("schema_version"), "2");
    EXPECT_EQ(strings(*db, "PRAGMA journal_mode"), std::vector<std::string>{"wal"});

    struct stat st{};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat(dir.file("a").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST(DatabaseOpen, ReopenChangesNothing) {
    TempDir dir;
    const std::string path = dir.file("vault.db");
    {
        auto db = Database::open(path).value();
        ASSERT_TRUE(db.set_setting("k", "v"));
    }
    auto db = Database::open(path).value();
    EXPECT_EQ(entry_columns(db), ALL_COLUMNS);
    EXPECT_EQ(db.get_setting("k"), "v");
}

// A file of the first version: entries with id..updated_at only, no schema_version.
TEST(DatabaseOpen, UpgradesFirstVersionFile) {
    TempDir dir;
    const std::string path = dir.file("old.db");
    {
        sqlite3* raw = nullptr;
        ASSERT_EQ(sqlite3_open(path.c_str(), &raw), SQLITE_OK);
        ASSERT_EQ(sqlite3_exec(raw,
                               "CREATE TABLE entries (id INTEGER PRIMARY KEY AUTOINCREMENT, title TEXT NOT NULL,"
                               " username TEXT DEFAULT '', password_enc TEXT DEFAULT '', url TEXT DEFAULT '',"
                               " notes TEXT DEFAULT '', category TEXT DEFAULT 'General',"
                               " created_at DATETIME DEFAULT CURRENT_TIMESTAMP,"
                               " updated_at DATETIME DEFAULT CURRENT_TIMESTAMP);"
                               "INSERT INTO entries(title) VALUES('t');",
                               nullptr, nullptr, nullptr),
                  SQLITE_OK);
        sqlite3_close(raw);
    }
    auto db = Database::open(path);
    ASSERT_TRUE(db) << db.error().text();
    EXPECT_EQ(entry_columns(*db), ALL_COLUMNS);
    EXPECT_EQ(index_names(*db), ALL_INDEXES);
    EXPECT_EQ(db->get_setting("schema_version"), "2");
    auto row = db->query_one<std::vector<std::string>>(
        "SELECT is_deleted, entry_type, custom_fields, tags, totp_secret, is_favorite,"
        " client_updated_at IS NULL, cloud_id IS NULL, synced_at IS NULL, last_used_at IS NULL FROM entries",
        {}, [](const database::Row& r) {
            std::vector<std::string> out;
            for (int i = 0; i < r.column_count(); ++i)
                out.push_back(r.text(i).value_or(std::to_string(r.int64(i).value_or(-99))));
            return std::optional(out);
        });
    ASSERT_TRUE(row);
    EXPECT_EQ(*row, (std::vector<std::string>{"0", "password", "[]", "", "", "0", "1", "1", "1", "1"}));
}

// What schema_version holds decides whether migrate runs; a dropped index shows it.
TEST(DatabaseOpen, SchemaVersionDecidesMigration) {
    struct Case { std::optional<std::string> version; bool migrates; };
    const Case cases[] = {
        {std::nullopt, true}, {"", true},   {"1", true},   {"0", true},    {"-5", true},  {" 2", true},
        {"2.0", true},        {"2x", true}, {"+", true},   {"2", false},   {"+3", false}, {"3", false},
        {"9223372036854775807", false},     {"9223372036854775808", true},
    };
    for (const auto& c : cases) {
        TempDir dir;
        const std::string path = dir.file("v.db");
        {
            auto db = Database::open(path).value();
            ASSERT_TRUE(db.execute("DROP INDEX idx_last_used"));
            if (c.version) ASSERT_TRUE(db.set_setting("schema_version", *c.version));
            else ASSERT_TRUE(db.delete_setting("schema_version"));
        }
        auto db = Database::open(path).value();
        const auto indexes = index_names(db);
        const bool has_index = std::find(indexes.begin(), indexes.end(), "idx_last_used") != indexes.end();
        EXPECT_EQ(has_index, c.migrates) << c.version.value_or("<absent>");
        if (c.migrates) {
            EXPECT_EQ(db.get_setting("schema_version"), "2");
        }
    }
}

TEST(DatabaseOpen, RefusesFileThatIsNotADatabase) {
    TempDir dir;
    const std::string path = dir.file("junk.db");
    std::ofstream(path) << std::string(4096, 'x');
    auto db = Database::open(path);
    ASSERT_FALSE(db);
    EXPECT_EQ(db.error().text(), "file is not a database");
    EXPECT_FALSE(Database::open(std::string("bad\0path", 8)));
}

TEST(ParseI64, StrictDecimal) {
    struct Case { std::string_view text; std::optional<std::int64_t> value; };
    const Case cases[] = {{"0", 0},           {"+7", 7},        {"-7", -7},      {"", std::nullopt},
                          {"-", std::nullopt}, {" 1", std::nullopt}, {"1 ", std::nullopt}, {"0x1", std::nullopt},
                          {"-9223372036854775808", INT64_MIN}, {"-9223372036854775809", std::nullopt}};
    for (const auto& c : cases) EXPECT_EQ(database::parse_i64(c.text), c.value) << c.text;
}

class StoreTest : public ::testing::Test {
protected:
    TempDir dir;
    Database db = Database::open(dir.file("vault.db")).value();
};

TEST_F(StoreTest, SettingsGetSetDelete) {
    EXPECT_EQ(db.get_setting("nope"), std::nullopt);
    ASSERT_TRUE(db.set_setting("a", "1"));
    ASSERT_TRUE(db.set_setting("a", "2"));
    EXPECT_EQ(db.get_setting("a"), "2");
    ASSERT_TRUE(db.delete_setting("a"));
    ASSERT_TRUE(db.delete_setting("a"));
    EXPECT_EQ(db.get_setting("a"), std::nullopt);
    EXPECT_EQ(db.read_setting("a").value(), std::nullopt);
}

TEST_F(StoreTest, AccessLogKeepsNewest500AndIdsKeepGrowing) {
    for (int i = 1; i <= 501; ++i) ASSERT_TRUE(db.log_access("unlock_ok", std::to_string(i)));
    auto all = db.get_access_log(-1).value();
    ASSERT_EQ(all.size(), 500u);
    EXPECT_EQ(all.front().detail, "501");
    EXPECT_EQ(all.back().detail, "2");
    auto recent = db.get_access_log(200).value();
    ASSERT_EQ(recent.size(), 200u);
    EXPECT_EQ(recent[0].detail, "501");
    EXPECT_EQ(recent[0].created_at.size(), 19u);  // CURRENT_TIMESTAMP form

    const auto last_id = all.front().id;
    ASSERT_TRUE(db.clear_access_log());
    EXPECT_TRUE(db.get_access_log(-1).value().empty());
    ASSERT_TRUE(db.log_access("ext_fill", ""));
    EXPECT_GT(db.get_access_log(1).value().at(0).id, last_id);
}

TEST_F(StoreTest, HistoryKeepsTenNewestPerEntry) {
    test_support::FixedClock clock(test_support::at("2024-01-01T00:00:00Z"));
    for (int i = 1; i <= 12; ++i) {
        clock.advance(std::chrono::seconds(1));
        ASSERT_TRUE(db.save_password_history(1, "pw" + std::to_string(i)));
    }
    ASSERT_TRUE(db.save_password_history(2, "other"));
    ASSERT_TRUE(db.save_password_history(2, ""));

    auto history = db.get_password_history(1).value();
    ASSERT_EQ(history.size(), 10u);
    EXPECT_EQ(history.front().changed_at, "2024-01-01T00:00:12+00:00");
    EXPECT_EQ(history.back().changed_at, "2024-01-01T00:00:03+00:00");
    EXPECT_EQ(db.get_history_password_enc(history.front().id, 1).value(), "pw12");
    EXPECT_EQ(db.get_password_history(2).value().size(), 1u);

    auto wrong_entry = db.get_history_password_enc(history.front().id, 2);
    ASSERT_FALSE(wrong_entry);
    EXPECT_EQ(wrong_entry.error().text(), "Query returned no rows");
}

TEST_F(StoreTest, ListsLeaveOutRowsThatCannotBeRead) {
    ASSERT_TRUE(db.log_access("a", "x"));
    ASSERT_TRUE(db.execute("INSERT INTO access_log(event_type, detail) VALUES('b', NULL)"));
    auto log = db.get_access_log(-1).value();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].event_type, "a");
}

TEST(Timestamp, TextForm) {
    using namespace std::chrono;
    const auto base = test_support::at("2024-03-05T06:07:08Z");
    struct Case { nanoseconds fraction; std::string text; };
    const Case cases[] = {
        {0ns, "2024-03-05T06:07:08+00:00"},
        {120ms, "2024-03-05T06:07:08.120+00:00"},
        {123456us, "2024-03-05T06:07:08.123456+00:00"},
        {1ns, "2024-03-05T06:07:08.000000001+00:00"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(clock_util::timestamp_text(base + c.fraction), c.text);
        EXPECT_EQ(clock_util::parse_rfc3339(c.text), base + c.fraction);
    }
    EXPECT_EQ(clock_util::parse_rfc3339("2024-03-05T08:07:08+02:00"), base);
    EXPECT_EQ(clock_util::parse_rfc3339("2024-03-05 06:07:08"), std::nullopt);
    const auto now = clock_util::now();
    EXPECT_EQ((now.time_since_epoch().count() % 1000), 0);  // microsecond resolution
}

}  // namespace
