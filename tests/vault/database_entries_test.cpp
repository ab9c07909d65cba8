/*
 * Tests the entry table of the database layer: which columns each write stamps, which rows each
 * list shows and how damaged or old rows are read. The fixture opens a fresh file under a fixed
 * clock, so time stamps can be compared as exact text and move only when a test advances the
 * clock. Texts are stored here as given, without encryption, except where tags are read back with
 * a key. Direct SQL makes the states that the normal calls don't produce, and the column helper
 * reads single values without going through the row mapper under test.
 */
#include "test_support.h"
#include "vault/database.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <sqlite3.h>

#include <functional>

namespace {

using database::Database;
using database::EntryTexts;
using test_support::at;

constexpr std::string_view NOW = "2024-05-06T07:08:09.123+00:00";

using test_support::key_of;

// The ten texts in order are title, username, password, url, notes, category, type, secret, custom
// fields and tags. The secret comes before the custom fields, and swapping them would compile
// without a warning.
EntryTexts texts(std::string_view title, std::string_view category = "General", std::string_view tags = "") {
    return EntryTexts{title, "user", "pw", "url", "notes", category, "password", "", "[]", tags};
}

class EntryStore : public ::testing::Test {
protected:
    void SetUp() override {
        auto opened = Database::open(dir.file("vault.db"));
        ASSERT_TRUE(opened) << opened.error().message;
        db.emplace(std::move(*opened));
    }

    // Text form of one column of one row ("NULL" for NULL).
    std::string column(std::int64_t id, std::string_view name, std::string_view table = "entries") {
        // Column and table names can't be bound as parameters, so they are pasted into the SQL;
        // only the id is bound. The cast lets numbers be compared as text, so a flag reads "1".
        auto sql = std::string("SELECT COALESCE(CAST(") + std::string(name) + " AS TEXT), 'NULL') FROM " +
                   std::string(table) + " WHERE id=?1";
        auto v = db->query_one<std::string>(sql, {id}, [](const database::Row& r) { return r.text(0); });
        // An error comes back inside angle brackets, so it shows up in the failed comparison
        // instead of ending the test.
        return v ? *v : "<" + v.error().message + ">";
    }

    std::int64_t count(std::string_view sql) {
        return db->query_one<std::int64_t>(sql, {}, [](const database::Row& r) { return r.int64(0); }).value();
    }

    // A row with recognisable stamps, so that "left unchanged" can be told from "now".
    std::int64_t seeded(std::string_view category = "A", bool deleted = false) {
        db->execute(
              "INSERT INTO entries (title, category, created_at, updated_at, client_updated_at, synced_at, "
              "is_deleted, cloud_id) VALUES ('t', ?1, 'K0', 'U0', 'C0', 'S0', ?2, 'cloud-0')",
              {category, std::int64_t{deleted ? 1 : 0}})
            .value();
        return db->last_insert_rowid();
    }

    // Keeps the order of the list, so a comparison checks sorting as well as content. value()
    // throws when the query failed, which fails the test.
    static std::vector<std::int64_t> ids(const database::Result<std::vector<vault::Entry>>& list) {
        std::vector<std::int64_t> out;
        for (const auto& e : list.value()) out.push_back(e.id);
        return out;
    }

    test_support::TempDir dir;
    // Built before SetUp runs, so the clock is already fixed when the database is opened and first
    // written.
    test_support::FixedClock clock{at(std::string(NOW))};
    std::optional<Database> db;
};

// Every write and the sync columns it touches.
TEST_F(EntryStore, WriteQueriesStampTheSyncColumns) {
    struct Case {
        std::string_view name;
        std::function<std::int64_t(Database&, std::int64_t)> act;  // answers the row to inspect
        std::string_view created_at, updated_at, client_updated_at, synced_at;
        std::string_view other_column, other_value;
    };
    using DB = Database;
    // For writes that act on the seeded row: checks that the call succeeded, then hands back the
    // id so that the same row is inspected.
    auto same = [](auto r, std::int64_t id) {
        EXPECT_TRUE(r.has_value());
        return id;
    };
    // The writes fall into groups. Edits, trashing, restoring and moving set updated_at and
    // client_updated_at and clear synced_at. Category-wide writes and re-encryption move
    // client_updated_at alone. Favourite, last use and update_text_fields touch no stamp. Writes
    // from sync set synced_at and updated_at, and take client_updated_at from the caller, or the
    // clock when none is given. set_cloud_id sets synced_at alone, and soft_delete_entry leaves it
    // as it was.
    const Case cases[] = {
        {"add_entry", [](DB& d, auto) { return d.add_entry(texts("new")).value(); },
         NOW, NOW, NOW, "NULL", "is_favorite", "0"},
        {"update_entry", [&](DB& d, auto id) { return same(d.update_entry(id, texts("x")), id); },
         "K0", NOW, NOW, "NULL", "title", "x"},
        {"delete_entry", [&](DB& d, auto id) { return same(d.delete_entry(id), id); },
         "K0", NOW, NOW, "NULL", "is_deleted", "1"},
        {"restore_entry", [&](DB& d, auto id) { return same(d.restore_entry(id), id); },
         "K0", NOW, NOW, "NULL", "is_deleted", "0"},
        {"move_entry_category", [&](DB& d, auto id) { return same(d.move_entry_category(id, "B"), id); },
         "K0", NOW, NOW, "NULL", "category", "B"},
        {"rename_category", [&](DB& d, auto id) { return same(d.rename_category("A", "B"), id); },
         "K0", "U0", NOW, "S0", "category", "B"},
        {"delete_category", [&](DB& d, auto id) { return same(d.delete_category("A"), id); },
         "K0", "U0", NOW, "S0", "category", "General"},
        {"toggle_favorite", [&](DB& d, auto id) { return same(d.toggle_favorite(id), id); },
         "K0", "U0", "C0", "S0", "is_favorite", "1"},
        {"mark_entry_used", [&](DB& d, auto id) { return same(d.mark_entry_used(id), id); },
         "K0", "U0", "C0", "S0", "last_used_at", NOW},
        {"add_entry_from_sync given", [](DB& d, auto) { return d.add_entry_from_sync("c9", "G", texts("s")).value(); },
         NOW, NOW, "G", NOW, "cloud_id", "c9"},
        {"add_entry_from_sync none",
         [](DB& d, auto) { return d.add_entry_from_sync("c9", std::nullopt, texts("s")).value(); },
         NOW, NOW, NOW, NOW, "is_deleted", "0"},
        {"update_entry_from_sync given", [&](DB& d, auto id) { return same(d.update_entry_from_sync(id, "G", texts("s")), id); },
         "K0", NOW, "G", NOW, "cloud_id", "cloud-0"},
        {"update_entry_from_sync none",
         [&](DB& d, auto id) { return same(d.update_entry_from_sync(id, std::nullopt, texts("s")), id); },
         "K0", NOW, NOW, NOW, "title", "s"},
        {"set_cloud_id", [&](DB& d, auto id) { return same(d.set_cloud_id(id, "c7"), id); },
         "K0", "U0", "C0", NOW, "cloud_id", "c7"},
        {"soft_delete_entry", [&](DB& d, auto id) { return same(d.soft_delete_entry(id), id); },
         "K0", NOW, NOW, "S0", "is_deleted", "1"},
        {"update_entry_crypto",
         [&](DB& d, auto id) {
             // The order differs from EntryTexts: here the secret is the last value, after custom
             // fields and tags, and there is no category or type.
             return same(d.update_entry_crypto({id, "t2", "u2", "p2", "l2", "n2", "c2", "g2", "s2"}), id);
         },
         "K0", "U0", NOW, "S0", "totp_secret", "s2"},
        {"update_text_fields",
         [&](DB& d, auto id) { return same(d.update_text_fields(id, "t3", "u3", "l3", "n3", "c3", "g3"), id); },
         "K0", "U0", "C0", "S0", "tags", "g3"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The seeded row is in category A, which the rename and delete cases look for. The add
        // cases answer the id of their own new row instead.
        const std::int64_t row = c.act(*db, seeded());
        EXPECT_EQ(column(row, "created_at"), c.created_at);
        EXPECT_EQ(column(row, "updated_at"), c.updated_at);
        EXPECT_EQ(column(row, "client_updated_at"), c.client_updated_at);
        EXPECT_EQ(column(row, "synced_at"), c.synced_at);
        EXPECT_EQ(column(row, c.other_column), c.other_value);
        // Clears the seeded row and any added one, so the category-wide writes of a later case
        // meet only their own row.
        db->execute("DELETE FROM entries").value();
    }
}

TEST_F(EntryStore, WritesOnAMissingIdSucceedAndChangeNothing) {
    const auto row = seeded();
    const auto before = column(row, "updated_at") + column(row, "client_updated_at");
    // An update that matches no row is not an error in SQL, and the store passes that on as
    // success. Callers can't learn from these results whether the entry existed; the category and
    // trash calls answer a count, zero here.
    const std::int64_t missing = row + 100;
    EXPECT_TRUE(db->update_entry(missing, texts("x")));
    EXPECT_TRUE(db->delete_entry(missing));
    EXPECT_TRUE(db->restore_entry(missing));
    EXPECT_TRUE(db->purge_entry(missing));
    EXPECT_TRUE(db->move_entry_category(missing, "Z"));
    EXPECT_TRUE(db->toggle_favorite(missing));
    EXPECT_TRUE(db->mark_entry_used(missing));
    EXPECT_TRUE(db->update_entry_from_sync(missing, std::nullopt, texts("x")));
    EXPECT_TRUE(db->soft_delete_entry(missing));
    EXPECT_EQ(db->rename_category("nope", "x").value(), 0);
    EXPECT_EQ(db->delete_category("nope").value(), 0);
    EXPECT_EQ(db->empty_trash().value(), 0);
    // The two stamps are joined into one text, so a change in either one shows.
    EXPECT_EQ(column(row, "updated_at") + column(row, "client_updated_at"), before);
}

TEST_F(EntryStore, AddStoresTheTenTextsAndIdsAreNeverReused) {
    const EntryTexts t{"T", "U", "P", "L", "N", "Cat", "card", "S", "[x]", "g"};
    const auto first = db->add_entry(t).value();
    for (auto [name, value] : std::initializer_list<std::pair<std::string_view, std::string_view>>{
             {"title", "T"}, {"username", "U"}, {"password_enc", "P"}, {"url", "L"}, {"notes", "N"},
             {"category", "Cat"}, {"entry_type", "card"}, {"totp_secret", "S"}, {"custom_fields", "[x]"},
             {"tags", "g"}, {"cloud_id", "NULL"}, {"last_used_at", "NULL"}, {"is_deleted", "0"}})
        EXPECT_EQ(column(first, name), value) << name;
    // Purging leaves the table empty. Without AUTOINCREMENT, SQLite would then hand out the first
    // id again, and the next line would fail.
    ASSERT_TRUE(db->purge_entry(first));
    EXPECT_GT(db->add_entry(t).value(), first);
}

TEST_F(EntryStore, UpdateFromSyncKeepsTrashFavouriteAndLocalColumns) {
    const auto row = seeded("A", true);
    // Sets by hand the local state that a sync update must not overwrite; the entry is also in the
    // trash already.
    db->execute("UPDATE entries SET is_favorite=1, last_used_at='L0' WHERE id=?1", {row}).value();
    ASSERT_TRUE(db->update_entry_from_sync(row, "G", EntryTexts{"T", "U", "P", "L", "N", "Cat", "note", "S", "[]", "g"}));
    EXPECT_EQ(column(row, "is_deleted"), "1");
    EXPECT_EQ(column(row, "is_favorite"), "1");
    EXPECT_EQ(column(row, "last_used_at"), "L0");
    EXPECT_EQ(column(row, "entry_type"), "note");
    EXPECT_EQ(column(row, "category"), "Cat");
    // A later soft delete keeps the stamp that the sync wrote.
    ASSERT_TRUE(db->set_cloud_id(row, "c1"));
    // Five seconds turn 09.123 into 14.123. The soft delete moves client_updated_at there while
    // synced_at stays at the earlier time, so the deletion is newer than the last sync.
    clock.advance(std::chrono::seconds(5));
    ASSERT_TRUE(db->soft_delete_entry(row));
    EXPECT_EQ(column(row, "synced_at"), NOW);
    EXPECT_EQ(column(row, "client_updated_at"), "2024-05-06T07:08:14.123+00:00");
}

TEST_F(EntryStore, ListsFilterAndOrder) {
    const auto work = db->add_entry(texts("w", "Work")).value();
    const auto work_lower = db->add_entry(texts("w2", "work")).value();
    const auto general = db->add_entry(texts("g", "General")).value();
    const auto trashed = db->add_entry(texts("t", "OnlyTrash")).value();
    ASSERT_TRUE(db->delete_entry(trashed));
    // The NULL is written out because a column default applies only when the column is left out of
    // the insert.
    db->execute("INSERT INTO entries (title, category) VALUES ('nullcat', NULL)").value();

    // Category names match by exact case: Work and work are two categories with one entry each.
    EXPECT_EQ(ids(db->get_entries("Work")), std::vector<std::int64_t>{work});
    EXPECT_EQ(ids(db->get_entries("work")), std::vector<std::int64_t>{work_lower});
    EXPECT_EQ(ids(db->get_entries("OnlyTrash")), std::vector<std::int64_t>{});
    // The NULL-category row reads as the empty category and is listed with the three others.
    EXPECT_EQ(db->get_entries(std::nullopt)->size(), 4u);
    EXPECT_EQ(db->get_all_active_entries()->size(), 4u);
    EXPECT_EQ(ids(db->get_deleted_entries()), std::vector<std::int64_t>{trashed});

    auto categories = db->get_categories().value();
    // OnlyTrash has no active entry and the NULL category is not a name, so three remain. General
    // comes first.
    ASSERT_EQ(categories.size(), 3u);
    EXPECT_EQ(categories[0], "General");
    // The order between two names that differ only in case is left open, so both are accepted.
    EXPECT_TRUE((categories[1] == "Work" && categories[2] == "work") ||
                (categories[1] == "work" && categories[2] == "Work"));
    (void)general;
}

TEST_F(EntryStore, TrashIsNewestFirst) {
    std::vector<std::int64_t> rows;
    for (int i = 0; i < 3; ++i) rows.push_back(db->add_entry(texts("t")).value());
    // Deleted in the order 1, 0, 2, which is neither the order of creation nor its reverse. The
    // expected 2, 0, 1 can therefore come only from the deletion time, and the clock must advance
    // to keep those times apart.
    for (auto id : {rows[1], rows[0], rows[2]}) {
        clock.advance(std::chrono::seconds(1));
        ASSERT_TRUE(db->delete_entry(id));
    }
    EXPECT_EQ(ids(db->get_deleted_entries()), (std::vector<std::int64_t>{rows[2], rows[0], rows[1]}));
}

TEST_F(EntryStore, RecentEntriesNewestUseFirst) {
    std::vector<std::int64_t> used;
    for (int i = 0; i < 7; ++i) {
        used.push_back(db->add_entry(texts("e")).value());
        clock.advance(std::chrono::seconds(1));
        ASSERT_TRUE(db->mark_entry_used(used.back()));
    }
    const auto never_used = db->add_entry(texts("n")).value();
    const auto trashed = db->add_entry(texts("t")).value();
    // The clock has not moved since used[6] was marked, so this entry shares the newest time. It
    // would appear near the top if the trash were not left out.
    ASSERT_TRUE(db->mark_entry_used(trashed));
    ASSERT_TRUE(db->delete_entry(trashed));

    struct Case {
        std::int64_t limit;
        std::vector<std::int64_t> expected;
    };
    // A limit of -1 means no limit, as in SQLite's LIMIT, and gives the seven used entries. The
    // entry without a last use is absent even then. Zero gives an empty list, not an error.
    const Case cases[] = {
        {5, {used[6], used[5], used[4], used[3], used[2]}},
        {-1, {used[6], used[5], used[4], used[3], used[2], used[1], used[0]}},
        {0, {}},
    };
    for (const auto& c : cases) EXPECT_EQ(ids(db->get_recent_entries(c.limit)), c.expected) << c.limit;
    (void)never_used;
}

TEST_F(EntryStore, SingleColumnReads) {
    const auto row = db->add_entry(EntryTexts{"T", "U", "P", "L", "N", "C", "password", "S", "[]", ""}).value();
    // Both reads work on an entry in the trash. A missing id is an error here, unlike in the
    // writes above.
    ASSERT_TRUE(db->delete_entry(row));
    EXPECT_EQ(db->get_password_enc(row).value(), "P");
    EXPECT_EQ(db->get_totp_secret(row).value(), "S");
    EXPECT_EQ(db->get_password_enc(row + 1).error().message, "Query returned no rows");
    EXPECT_EQ(db->get_totp_secret(row + 1).error().message, "Query returned no rows");
}

TEST_F(EntryStore, PurgeAndEmptyTrashTakeTheHistoryWithThem) {
    std::vector<std::int64_t> trashed;
    for (int i = 0; i < 3; ++i) {
        trashed.push_back(db->add_entry(texts("t")).value());
        // History rows refer to entries by id, so a purge that left them behind would leave rows
        // pointing at nothing.
        ASSERT_TRUE(db->save_password_history(trashed.back(), "old"));
        ASSERT_TRUE(db->delete_entry(trashed.back()));
    }
    const auto kept = db->add_entry(texts("k")).value();
    ASSERT_TRUE(db->save_password_history(kept, "old"));
    const auto purged = db->add_entry(texts("p")).value();
    ASSERT_TRUE(db->save_password_history(purged, "old"));

    // Purging takes an active entry too; it does not have to be in the trash first.
    ASSERT_TRUE(db->purge_entry(purged));
    // Counts history rows whose entry no longer exists, which must be none after the purge.
    EXPECT_EQ(count("SELECT COUNT(*) FROM password_history WHERE entry_id NOT IN (SELECT id FROM entries)"), 0);
    EXPECT_EQ(db->empty_trash().value(), 3);
    EXPECT_EQ(count("SELECT COUNT(*) FROM entries"), 1);
    EXPECT_EQ(count("SELECT COUNT(*) FROM password_history"), 1);
    EXPECT_EQ(column(kept, "is_deleted"), "0");
}

TEST_F(EntryStore, CategoryRenameAndDeleteSkipTheTrash) {
    const auto a1 = db->add_entry(texts("1", "A")).value();
    const auto a2 = db->add_entry(texts("2", "A")).value();
    const auto a3 = db->add_entry(texts("3", "A")).value();
    // a3 goes to the trash still named A. The rename then counts two rows, and the joined
    // categories read BBA.
    ASSERT_TRUE(db->delete_entry(a3));
    EXPECT_EQ(db->rename_category("A", "B").value(), 2);
    EXPECT_EQ(column(a1, "category") + column(a2, "category") + column(a3, "category"), "BBA");
    const auto g = db->add_entry(texts("g", "General")).value();
    // Deleting a category moves its entries to General. For General itself the value stays the
    // same, but the row is still matched and counted, so the answer is 1.
    EXPECT_EQ(db->delete_category("General").value(), 1);
    EXPECT_EQ(db->delete_category("B").value(), 2);
    EXPECT_EQ(column(a1, "category") + column(g, "category"), "GeneralGeneral");
}

TEST_F(EntryStore, ToggleFavourite) {
    struct Case {
        std::int64_t stored;
        std::string_view first, second;
    };
    // The toggle turns 1 into 0 and the other stored values here into 1. The 2 shows this: a plain
    // logical NOT would make it 0 on the first call.
    const Case cases[] = {{0, "1", "0"}, {1, "0", "1"}, {2, "1", "0"}};
    for (const auto& c : cases) {
        const auto row = db->add_entry(texts("f")).value();
        db->execute("UPDATE entries SET is_favorite=?1 WHERE id=?2", {c.stored, row}).value();
        ASSERT_TRUE(db->toggle_favorite(row));
        EXPECT_EQ(column(row, "is_favorite"), c.first) << c.stored;
        ASSERT_TRUE(db->toggle_favorite(row));
        EXPECT_EQ(column(row, "is_favorite"), c.second) << c.stored;
    }
}

TEST_F(EntryStore, TagsAreDecryptedSplitTrimmedAndSorted) {
    const auto key = key_of(3);
    const auto sealed = [&](std::string_view s) { return crypto::encrypt(s, key.bytes()).value(); };
    // The doubled comma leaves an empty piece, which must be dropped, and "home" repeats a tag of
    // the first entry, which must be listed once.
    const std::string a = sealed("work, home");
    const std::string b = sealed("home,,travel ");
    // A no-break space and an ideographic space surround the tag, so trimming has to know Unicode
    // white space and not just ASCII. The tab after the comma trims to nothing and is dropped.
    const std::string c = sealed("\u00a0Zeta\u3000,\t");
    db->add_entry(texts("a", "G", a)).value();
    db->add_entry(texts("b", "G", b)).value();
    db->add_entry(texts("c", "G", c)).value();
    // Not valid base64 because of its space, so it can't be decrypted. The stored text itself is
    // split into tags.
    db->add_entry(texts("plain", "G", "legacy ,zz")).value();
    const auto gone = db->add_entry(texts("trash", "G", sealed("hidden"))).value();
    ASSERT_TRUE(db->delete_entry(gone));
    // Sorted by character code, which puts the capital Z before the small letters. The tag of the
    // trashed entry is absent.
    EXPECT_EQ(db->get_all_tags(key.bytes()).value(),
              (std::vector<std::string>{"Zeta", "home", "legacy", "travel", "work", "zz"}));
}

TEST_F(EntryStore, CloudIdLookup) {
    const auto row = seeded("A", true);
    // The lookup also finds an entry in the trash. An unknown cloud id is a success without a
    // value, not an error.
    EXPECT_EQ(db->get_local_id_by_cloud("cloud-0").value(), std::optional<std::int64_t>(row));
    EXPECT_EQ(db->get_local_id_by_cloud("nobody").value(), std::nullopt);
}

TEST_F(EntryStore, SyncRowsCarryTheStoredSecretAndTheTrash) {
    // Kept as a result and not unwrapped, hence the dereference in the loop below.
    const auto with_secret = db->add_entry(EntryTexts{"T", "U", "P", "L", "N", "C", "password", "SECRET", "[]", ""});
    const auto trashed = db->add_entry(texts("t")).value();
    ASSERT_TRUE(db->delete_entry(trashed));
    auto rows = db->get_all_for_sync().value();
    ASSERT_EQ(rows.size(), 2u);
    for (const auto& e : rows) {
        if (e.id == *with_secret) {
            EXPECT_EQ(e.totp_secret, "SECRET");
            EXPECT_TRUE(e.has_totp);
        } else {
            EXPECT_TRUE(e.is_deleted);
        }
    }
    // The rows carry the secret in memory, but serializing them must not write it out; has_totp is
    // what tells a reader that one exists.
    EXPECT_EQ(vault::serialize_entries(rows).find("SECRET"), std::string::npos);
    // The ordinary list returns the secret as empty text, so only callers of the sync query
    // receive it.
    EXPECT_EQ(db->get_entries(std::nullopt).value().at(0).totp_secret, "");
}

TEST_F(EntryStore, ReencryptionReadsEveryRowAndStampsLater) {
    const auto row = db->add_entry(EntryTexts{"T", "U", "P", "L", "N", "C", "card", "S", "[1]", "g"}).value();
    // Trashed entries and history rows are read for re-encryption too. Left under the old key,
    // they could not be opened after a key change.
    ASSERT_TRUE(db->delete_entry(row));
    ASSERT_TRUE(db->save_password_history(row, "old"));
    auto records = db->get_all_entries_for_reencrypt().value();
    ASSERT_EQ(records.size(), 1u);
    const auto& r = records[0];
    EXPECT_EQ(r.id, row);
    // Joined in the order of the fields, so a value read into the wrong field changes the text.
    EXPECT_EQ(r.title + r.username + r.password_enc + r.url + r.notes + r.custom_fields + r.tags + r.totp_secret,
              "TUPLN[1]gS");
    const auto before = column(row, "client_updated_at");
    // 09.123 plus 877 milliseconds is exactly 10 seconds, and the stamp is then written without a
    // fraction. The two texts differ in shape, so the comparison is made on parsed times.
    clock.advance(std::chrono::milliseconds(877));
    ASSERT_TRUE(db->update_entry_crypto(r));
    const auto after = column(row, "client_updated_at");
    EXPECT_EQ(after, "2024-05-06T07:08:10+00:00");
    EXPECT_GT(clock_util::parse_rfc3339(after).value(), clock_util::parse_rfc3339(before).value());

    auto history = db->get_all_history_for_reencrypt().value();
    ASSERT_EQ(history.size(), 1u);
    EXPECT_EQ(history[0].password_enc, "old");
    ASSERT_TRUE(db->update_history_crypto(history[0].id, "new"));
    EXPECT_EQ(column(history[0].id, "password_enc", "password_history"), "new");
}

// A hand-made table holding what older or hand-edited files can hold.
TEST_F(EntryStore, RowMapperToleratesLegacyValues) {
    // The columns have no declared types, so SQLite keeps values in the form given: 20240101 stays
    // a number and x'00' a blob. With TEXT columns the number would be turned into text and row 6
    // would test nothing.
    db->execute_batch(R"sql(
        DROP TABLE entries;
        CREATE TABLE entries (id INTEGER PRIMARY KEY, title, username, password_enc, url, notes, category,
            created_at, updated_at, cloud_id, client_updated_at, is_deleted, synced_at, is_favorite,
            entry_type, totp_secret, custom_fields, tags, last_used_at);
        INSERT INTO entries VALUES (1,'t','u','p','l','n','c','K','U',NULL,'C',0,NULL,1,'note','S','[1]','g','L');
        INSERT INTO entries VALUES (2,'t',NULL,'p','l','n','c','K','U',NULL,'C',0,NULL,0,'note','','[]','','L');
        INSERT INTO entries VALUES (3,x'00','u','p','l','n','c','K','U',NULL,'C',0,NULL,0,'note','','[]','','L');
        INSERT INTO entries VALUES (4,'t','u','p','l','n','c','K','U',NULL,'C',0,NULL,NULL,'note','','[]','','L');
        INSERT INTO entries VALUES (5,'t','u','p','l','n','c','K','U',NULL,'C',0,NULL,'yes',7,NULL,NULL,3,5);
        INSERT INTO entries VALUES (6,'t','u','p','l','n','c',20240101,'U',NULL,'C',0,NULL,0,'note','','[]','','L');
        INSERT INTO entries VALUES (7,'t','u','p','l','n','c','K','U',NULL,NULL,0,NULL,0,'note','','[]','','L');
        INSERT INTO entries VALUES (8,'t','u','p','l','n','c','K','U',42,'C',0,NULL,0,'note','','[]','','L');
        INSERT INTO entries VALUES (9,'t','u','p','l','n','c','K','U',NULL,'C','no',NULL,0,'note','','[]','','L');
        INSERT INTO entries VALUES (10,'t','u','p','l','n',NULL,'K','U',NULL,'C',0,NULL,0,'note','','[]','','L');
        INSERT INTO entries VALUES (11,'t','u','p','l','n','c','K',NULL,NULL,NULL,0,NULL,0,'note','','[]','','L');
        INSERT INTO entries VALUES (12,'t','u','p','l','n','c','K','U',NULL,'C',0,NULL,0,'note',x'01','[]','','L');
        INSERT INTO entries VALUES (13,'t','u','p','l','n','c','K','U','cid','C',1,'S',0,NULL,NULL,NULL,NULL,NULL);
    )sql").value();
    // id | client_updated_at | favourite | type | has_totp | custom_fields | tags | last use | trash
    auto summary = [](const std::vector<vault::Entry>& list) {
        std::vector<std::string> out;
        for (const auto& e : list)
            out.push_back(fmt::format("{}|{}|{}|{}|{}|{}|{}|{}|{}", e.id, e.client_updated_at, e.is_favorite,
                                      e.entry_type, e.has_totp, e.custom_fields, e.tags,
                                      e.last_used_at.value_or("null"), e.is_deleted));
        return out;
    };
    // Rows 3, 6, 8 and 9 are left out for a blob title, a numeric created_at, a numeric cloud id
    // and a text in is_deleted. One bad row must not fail the whole list. Wrong types in the later
    // columns become defaults: row 5 reads as not favourite, type password and no tags. Row 7 has
    // no client_updated_at and shows updated_at instead; row 11 lacks both and shows empty text.
    const std::vector<std::string> active = {
        "1|C|true|note|true|[1]|g|L|false",
        "2|C|false|note|false|[]||L|false",
        "4|C|false|note|false|[]||L|false",
        "5|C|false|password|false|[]||null|false",
        "7|U|false|note|false|[]||L|false",
        "10|C|false|note|false|[]||L|false",
        "11||false|note|false|[]||L|false",
        "12|C|false|note|false|[]||L|false",
    };
    const std::string trashed = "13|C|false|password|false|[]||null|true";
    // The sync query answers the same readable rows plus the trash, here in id order with 13 last.
    auto every = active;
    every.push_back(trashed);
    EXPECT_EQ(summary(db->get_all_for_sync().value()), every);
    EXPECT_EQ(summary(db->get_entries(std::nullopt).value()), active);
    EXPECT_EQ(summary(db->get_deleted_entries().value()), std::vector<std::string>{trashed});

    // Re-encryption reads NULL texts as the empty text (optional ones as their defaults) and skips
    // unreadable rows.
    const auto records = db->get_all_entries_for_reencrypt().value();
    std::vector<std::int64_t> reencrypted;
    for (const auto& r : records) reencrypted.push_back(r.id);
    // Only the columns that re-encryption reads can make it skip a row. It takes 6, 8 and 9, whose
    // odd values lie elsewhere. It skips 3 for its title, 5 for its numeric tags and 12 for its
    // blob secret.
    EXPECT_EQ(reencrypted, (std::vector<std::int64_t>{1, 2, 4, 6, 7, 8, 9, 10, 11, 13}));
    // This is row 13, whose custom fields, tags and secret are NULL: they read as "[]" and two
    // empty texts.
    const auto& last = records.back();
    EXPECT_EQ(last.custom_fields + "|" + last.tags + "|" + last.totp_secret, "[]||");
}

TEST_F(EntryStore, RowMapperDefaultsColumnsAFileLacks) {
    // The table is replaced after the database was opened, so the upgrade on opening does not add
    // the columns back. The mapper itself has to supply favourite, type, secret, custom fields,
    // tags and last use.
    db->execute_batch(R"sql(
        DROP TABLE entries;
        CREATE TABLE entries (id INTEGER PRIMARY KEY, title TEXT, username TEXT, password_enc TEXT, url TEXT,
            notes TEXT, category TEXT, created_at TEXT, updated_at TEXT, cloud_id TEXT, client_updated_at TEXT,
            is_deleted INTEGER, synced_at TEXT);
        INSERT INTO entries VALUES (1,'t','u','p','l','n','c','K','U','cid','C',0,'S');
    )sql").value();
    // Compared as one text, so key names, key order and the difference between null and an empty
    // text are all fixed.
    EXPECT_EQ(vault::serialize_entries(db->get_entries(std::nullopt).value()),
              R"([{"id":1,"title":"t","username":"u","password_enc":"p","url":"l","notes":"n","category":"c",)"
              R"("created_at":"K","updated_at":"U","cloud_id":"cid","client_updated_at":"C","is_deleted":false,)"
              R"("synced_at":"S","is_favorite":false,"entry_type":"password","has_totp":false,)"
              R"("custom_fields":"[]","tags":"","last_used_at":null}])");
}

// A file written before the sync columns existed: after the upgrade its rows have NULL
// in client_updated_at and must still be listed everywhere.
TEST(FirstVersionFile, RowsSurviveTheUpgrade) {
    test_support::TempDir dir;
    const std::string path = dir.file("old.db");
    {
        sqlite3* raw = nullptr;
        ASSERT_EQ(sqlite3_open(path.c_str(), &raw), SQLITE_OK);
        ASSERT_EQ(sqlite3_exec(raw, R"sql(
            CREATE TABLE entries (id INTEGER PRIMARY KEY AUTOINCREMENT, title TEXT NOT NULL,
                username TEXT DEFAULT '', password_enc TEXT DEFAULT '', url TEXT DEFAULT '', notes TEXT DEFAULT '',
                category TEXT DEFAULT 'General', created_at DATETIME DEFAULT CURRENT_TIMESTAMP,
                updated_at DATETIME DEFAULT CURRENT_TIMESTAMP);
            INSERT INTO entries (title, created_at, updated_at) VALUES ('old', '2023-01-01 10:00:00', '2023-02-03 04:05:06');
            CREATE TABLE password_history (id INTEGER PRIMARY KEY AUTOINCREMENT, entry_id INTEGER NOT NULL);
        )sql", nullptr, nullptr, nullptr), SQLITE_OK);
        // The raw connection is closed before the file is opened again through Database, which
        // then finds a finished file and no other user of it.
        sqlite3_close(raw);
    }
    // Opening upgrades the file: the queries below use columns that the table created above does
    // not have.
    auto db = Database::open(path);
    ASSERT_TRUE(db) << db.error().message;
    for (const auto& list : {db->get_entries(std::nullopt), db->get_all_active_entries(), db->get_all_for_sync()}) {
        ASSERT_EQ(list.value().size(), 1u);
        const auto& e = list.value()[0];
        // The old row has no client_updated_at, so its updated_at is shown, in the date form
        // SQLite wrote and not in RFC 3339.
        EXPECT_EQ(e.client_updated_at, "2023-02-03 04:05:06");
        EXPECT_EQ(e.entry_type, "password");
        EXPECT_EQ(e.custom_fields, "[]");
        EXPECT_FALSE(e.is_deleted);
    }
    // The single row has id 1, the first that AUTOINCREMENT gives. Trashing it shows that writes
    // work on the added columns as well, and re-encryption still reads it from the trash.
    ASSERT_TRUE(db->delete_entry(1));
    EXPECT_EQ(db->get_deleted_entries().value().size(), 1u);
    EXPECT_EQ(db->get_all_entries_for_reencrypt().value().at(0).custom_fields, "[]");
}

}  // namespace
