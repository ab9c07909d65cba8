/*
 * Checks a synchronisation pass in detail: how cloud rows are read, how an entry becomes a
 * payload, and what run_sync sends, counts and stores for a given local and cloud state. A test
 * fills a vault file through LocalFile and the cloud through put_cloud_row, runs a pass with
 * run_sync_on, then compares the counters, the recorded requests and the rows on both sides.
 * SyncStats literals list uploaded, downloaded, deleted and errors, in that order. A case that
 * resets the shared backend signs up again and takes a new file. Later tests add lost replies,
 * refused rows, row caps and a second device.
 */
#include "sync_fixture.h"

#include "common/diagnostics.h"
#include "vault/vault.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <set>

using namespace test_support;
using cloud::sync::CloudEntry;
using cloud::sync::SyncStats;

namespace {

// Both helpers unwrap with value(), so a text that cannot be sealed or opened throws and fails the
// test on the spot instead of being compared as something else.
std::string seal(std::string_view text, crypto::KeyView key) { return crypto::encrypt(text, key).value(); }
std::string open_text(std::string_view text, crypto::KeyView key) { return crypto::decrypt(text, key).value(); }

// A local vault file and its own connection for setting it up and reading it back.
struct LocalFile {
    // The member order matters: path is built from dir and db opens path. On destruction db goes
    // first, before the directory that holds its file.
    TempDir dir;
    std::string path = dir.file("vault.db");
    database::Database db = database::Database::open(path).value();

    std::int64_t add(const std::string& title, crypto::KeyView key, const std::string& totp = "") {
        // Even an empty secret is sealed, so that column holds a ciphertext in every entry made
        // here. The texts passed as "" below are stored unsealed.
        const std::string t = seal(title, key), p = seal("pw-" + title, key), s = seal(totp, key);
        return db.add_entry({.title = t, .username = "", .password_enc = p, .url = "", .notes = "",
                             .category = "General", .entry_type = "password", .totp_secret = s,
                             .custom_fields = "", .tags = ""})
            .value();
    }
    std::int64_t add_linked(const std::string& cloud_id, const std::string& time, const std::string& title,
                            crypto::KeyView key) {
        const std::string t = seal(title, key);
        // Goes through the call for downloaded rows, so the entry starts out linked and carries
        // the caller's time stamp instead of the current time. That is what lets a case decide
        // which side is newer.
        return db.add_entry_from_sync(cloud_id, time,
                                      {.title = t, .username = "", .password_enc = "", .url = "", .notes = "",
                                       .category = "General", .entry_type = "password", .totp_secret = "",
                                       .custom_fields = "", .tags = ""})
            .value();
    }
    // Entries titled "entry 0", "entry 1" …
    void add_numbered(int count, crypto::KeyView key) {
        for (int i = 0; i < count; ++i) add("entry " + std::to_string(i), key);
    }
    // A local edit of the title alone (the other texts cleared).
    void retitle(std::int64_t id, const std::string& title, crypto::KeyView key) {
        // Uses update_entry, the path of an edit by the user, which stamps the entry with the
        // current time. Tests therefore advance their clock before an edit that has to count as
        // newer.
        ASSERT_TRUE(db.update_entry(id, {.title = seal(title, key), .username = "", .password_enc = "", .url = "",
                                         .notes = "", .category = "General", .entry_type = "password",
                                         .totp_secret = "", .custom_fields = "", .tags = ""})
                        .has_value());
    }
    // Includes trashed entries; tests tell them apart by is_deleted.
    std::vector<vault::Entry> rows() { return db.get_all_for_sync().value(); }
    vault::Entry row(std::int64_t id) {
        // Reads the table afresh on each call, so the result shows what the last run wrote. An
        // unknown id records a failure and gives back a default entry.
        for (auto& e : rows())
            if (e.id == id) return e;
        ADD_FAILURE() << "no entry " << id;
        return {};
    }
};

json::SortedValue cloud_row(const Account& account, const std::string& id, const std::string& title,
                            json::SortedValue time, bool deleted, crypto::KeyView key) {
    // The time is a JSON value and not a string, so that a case can pass null for a row without a
    // time stamp. entry_type, the secret, custom fields and tags are left out and get whatever the
    // table supplies.
    return {{"id", id},
            {"user_id", account.user_id},
            {"title_enc", seal(title, key)},
            {"username_enc", ""},
            {"password_enc", ""},
            {"url_enc", ""},
            {"notes_enc", ""},
            {"category", "General"},
            {"client_updated_at", std::move(time)},
            {"is_deleted", deleted}};
}

// A constant id lets the expected request lines be written out in full.
constexpr std::string_view CLOUD_ID = "6f1c1f7e-0000-4000-8000-000000000001";

TEST(CloudEntryReader, OneBadRowMakesTheReplyUnreadable) {
    // The part that the cases share. The case that gives only title_enc out of the five texts
    // shows that the other four may not be left out.
    const std::string base = R"("id":"a","user_id":"u","title_enc":"t","username_enc":"","password_enc":"","url_enc":"","notes_enc":"")";
    struct Case {
        std::string row;
        bool readable;
        // What a readable row has to report. "password" is also what a row without an entry_type
        // reads as.
        std::string entry_type = "password";
        bool has_time = false;
    };
    // Absent and null are different things here. client_updated_at may be either,
    // custom_fields_enc may be absent but not null, and category must be a text.
    const Case cases[] = {
        {"{" + base + R"(,"category":"General","is_deleted":false})", true},
        {"{" + base + R"(,"category":"Work","is_deleted":true,"entry_type":"note","client_updated_at":"2024-05-01T10:00:00Z","created_at":"x","updated_at":"y"})", true, "note", true},
        {"{" + base + R"(,"category":"General","is_deleted":false,"client_updated_at":null})", true},
        {"{" + base + R"(,"category":null,"is_deleted":false})", false},
        {"{" + base + R"(,"category":"General"})", false},
        {"{" + base + R"(,"category":"General","is_deleted":false,"custom_fields_enc":null})", false},
        {"{" + base + R"(,"category":"General","is_deleted":"no"})", false},
        {R"({"id":"a","user_id":"u","title_enc":"t","category":"General","is_deleted":false})", false},
        {R"(["a","u","t","","","","","","","","password","General",null,false])", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.row);
        const std::string good = "{" + base + R"(,"category":"General","is_deleted":false})";
        // The good row comes first, so a refusal shows that one bad row spoils the whole reply.
        // Skipping it instead would make it look like a row gone from the cloud.
        auto read = cloud::sync::read_cloud_entries("[" + good + "," + c.row + "]");
        ASSERT_EQ(read.has_value(), c.readable) << (read ? "" : read.error());
        if (!read) {
            EXPECT_NE(read.error().find("CloudEntry"), std::string::npos);
            continue;
        }
        const CloudEntry& row = (*read)[1];
        EXPECT_EQ(row.entry_type, c.entry_type);
        EXPECT_EQ(row.client_updated_at.has_value(), c.has_time);
        EXPECT_EQ(row.custom_fields_enc, "");
        EXPECT_EQ(row.totp_secret_enc, "");
    }
    // The reply has to be an array, so an object is refused even when it is empty.
    EXPECT_FALSE(cloud::sync::read_cloud_entries("{}").has_value());
}

// A listing moves its texts out of the reply; every row must still read, or be refused, exactly
// as the same row read on its own.
TEST(CloudEntryReader, AListingReadsEachRowAsTheRowAlone) {
    // Each text has its own letter, so one that is moved into the wrong field shows up in the
    // comparison.
    const std::string full =
        R"({"id":"a","user_id":"u","title_enc":"t","username_enc":"n","password_enc":"p","url_enc":"w",)"
        R"("notes_enc":"o","custom_fields_enc":"c","tags_enc":"g","totp_secret_enc":"s","entry_type":"note",)"
        R"("category":"Work","client_updated_at":"2024-05-01T10:00:00Z","is_deleted":true,"updated_at":"x"})";
    const std::string rows[] = {
        full,
        R"({"id":"b","user_id":"u","title_enc":"","username_enc":"","password_enc":"","url_enc":"","notes_enc":"","category":"General","is_deleted":false})",
        R"({"id":"c","user_id":"u","title_enc":5,"username_enc":"","password_enc":"","url_enc":"","notes_enc":"","category":"General","is_deleted":false})",
        R"({"id":"d","user_id":"u","title_enc":"","username_enc":"","password_enc":"","url_enc":"","notes_enc":"","tags_enc":["x"],"category":"General","is_deleted":false})",
        R"({"id":"e","user_id":"u","title_enc":"","username_enc":"","password_enc":"","url_enc":"","notes_enc":"","category":"General","is_deleted":false,"client_updated_at":7})",
        R"(["a","u","t","","","","","","","","password","General",null,false])",
        R"("row")",
    };
    const auto full_alone = cloud::sync::read_cloud_entry(json::parse_strict(full).value()).value();
    for (const std::string& row : rows) {
        SCOPED_TRACE(row);
        // The row read on its own is the reference. No verdict is written down per row, so the two
        // readers have to agree both on what they accept and on the reason for a refusal.
        const auto alone = cloud::sync::read_cloud_entry(json::parse_strict(row).value());
        const auto listed = cloud::sync::read_cloud_entries("[" + full + "," + row + "]");
        if (alone) {
            ASSERT_TRUE(listed.has_value()) << listed.error();
            EXPECT_EQ((*listed)[1], *alone);
            // The first row is checked as well, because taking the texts of the second out of the
            // reply must not disturb it.
            EXPECT_EQ((*listed)[0], full_alone);
        } else {
            ASSERT_FALSE(listed.has_value());
            // The case's row is second in the listing, hence index 1 in the text.
            EXPECT_EQ(listed.error(), "CloudEntry 1: " + alone.error());
        }
    }
    // Agreement alone would also hold if both readers lost the same field, so a few values are
    // pinned here.
    EXPECT_EQ(full_alone.title_enc, "t");
    EXPECT_EQ(full_alone.totp_secret_enc, "s");
    EXPECT_EQ(full_alone.client_updated_at, "2024-05-01T10:00:00Z");
    EXPECT_TRUE(full_alone.is_deleted);
}

TEST(RowTime, OffsetsAndTheZRetry) {
    using cloud::sync::row_time;
    // The reference instant. 12:00 at +02:00 is two hours ahead and so names the same 10:00 UTC,
    // as do the forms ending in Z, with or without a fraction.
    const auto t = row_time("2024-05-01T10:00:00+00:00");
    ASSERT_TRUE(t.has_value());
    EXPECT_EQ(row_time("2024-05-01T10:00:00Z"), t);
    EXPECT_EQ(row_time("2024-05-01T12:00:00+02:00"), t);
    EXPECT_EQ(row_time("2024-05-01T10:00:00.000000Z"), t);
    // The form with a space and no offset, as local tables may hold it, gives no time instead of
    // being taken for UTC. The scenario table depends on this when such an entry loses to a
    // stamped cloud row.
    EXPECT_FALSE(row_time("2024-05-01 10:00:00").has_value());
    EXPECT_FALSE(row_time("").has_value());
}

TEST(BuildPayload, NameOrderFreshNonceAndPlainTextFallback) {
    const auto key = key_of(7);
    vault::Entry entry;
    // Not a sealed text at all, unlike the username and the secret below. build_payload has to
    // seal it on the way out and not refuse the entry.
    entry.title = "plain title kept in clear";
    entry.username = seal("ana", key.bytes());
    entry.totp_secret = seal("JBFHX9CSUMMI2IFV", key.bytes());
    entry.category = "Work";
    entry.entry_type = "password";
    entry.client_updated_at = "2024-05-01T10:00:00+00:00";
    const auto a = cloud::sync::build_payload("user-1", entry, key.bytes()).value();
    // The same entry again: texts are sealed afresh for each payload, so the two ciphertexts of
    // one title must differ while both still open to the same words.
    const auto b = cloud::sync::build_payload("user-1", entry, key.bytes()).value();
    std::vector<std::string> names;
    // Written and parsed again, so the names checked are those of the text that would go out.
    const json::Value written = json::Value::parse(json::write(a));
    for (const auto& [name, value] : written.items()) names.push_back(name);
    EXPECT_EQ(names, (std::vector<std::string>{"category", "client_updated_at", "custom_fields_enc", "entry_type",
                                               "is_deleted", "notes_enc", "password_enc", "tags_enc", "title_enc",
                                               "totp_secret_enc", "url_enc", "user_id", "username_enc"}));
    EXPECT_NE(a["title_enc"], b["title_enc"]);
    EXPECT_EQ(open_text(a["title_enc"].get<std::string>(), key.bytes()), "plain title kept in clear");
    EXPECT_EQ(open_text(b["username_enc"].get<std::string>(), key.bytes()), "ana");
    EXPECT_EQ(open_text(a["totp_secret_enc"].get<std::string>(), key.bytes()), "JBFHX9CSUMMI2IFV");
    // An empty text stays empty and is not turned into a ciphertext.
    EXPECT_EQ(a["notes_enc"], "");
    EXPECT_EQ(a["is_deleted"], false);
    EXPECT_EQ(a["user_id"], "user-1");
}

// A stored text sealed under another key (an old key, another device's) is never taken for
// plain text: the entry is an error of the run and nothing of it is sent.
TEST(RunSync, TextsUnderAnotherKeyAreNeverSent) {
    LocalBackend backend(autoconfirmed());
    const auto key = key_of(3);
    const auto old_key = key_of(4);
    const std::string foreign = seal("sealed under the old key", old_key.bytes());
    const std::string id(CLOUD_ID);
    struct Case {
        std::string name;
        // Index into texts below. The designated initialisers map it to columns, so 5 is the
        // custom fields, 6 the tags and 7 the secret, whatever order the struct has.
        std::size_t field;  // title, username, password, url, notes, custom fields, tags, secret
        bool linked;
    };
    const Case cases[] = {
        {"new entry, title", 0, false},          {"new entry, password", 2, false},
        {"new entry, one-time-code secret", 7, false}, {"edited entry, username", 1, true},
        {"edited entry, notes", 4, true},        {"edited entry, tags", 6, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        backend.control("POST", "/reset");
        const Account account = sign_up("ana@example.com");
        std::array<std::string, 8> texts;
        for (std::size_t i = 0; i < texts.size(); ++i) texts[i] = seal("text " + std::to_string(i), key.bytes());
        // The other seven texts are sealed under the right key, so only this field can be the
        // cause of the refusal.
        texts[c.field] = foreign;
        const database::EntryTexts entry{.title = texts[0], .username = texts[1], .password_enc = texts[2],
                                         .url = texts[3], .notes = texts[4], .category = "General",
                                         .entry_type = "password", .totp_secret = texts[7],
                                         .custom_fields = texts[5], .tags = texts[6]};
        LocalFile local;
        if (c.linked) {
            put_cloud_row(account, cloud_row(account, id, "theirs", "2024-05-01T10:00:00+00:00", false, key.bytes()));
            // June against the cloud row's May: the local entry is the newer one, so the run would
            // send it if all its texts could be opened.
            local.db.add_entry_from_sync(id, "2024-06-01T10:00:00+00:00", entry).value();
        } else {
            local.db.add_entry(entry).value();
        }

        vault::Entry stored = local.rows().at(0);
        // Asked directly first, to pin the kind of the error. The run below turns the same refusal
        // into one counted error and still succeeds as a whole.
        auto payload = cloud::sync::build_payload(account.user_id, stored, key.bytes());
        ASSERT_FALSE(payload.has_value());
        EXPECT_EQ(payload.error().kind, cloud::CloudError::Kind::Crypto);

        // Drops the request of put_cloud_row from the log, so the list below holds the run's own
        // requests only.
        clear_requests(backend);
        auto stats = run_sync_on(local.path, account, key.bytes());
        ASSERT_TRUE(stats.has_value()) << stats.error().text();
        EXPECT_EQ(*stats, (SyncStats{0, 0, 0, 1})) << cloud::sync::debug_text(*stats);
        // Nothing but the listing: no insert or update went out, not even with the texts that
        // could be opened.
        EXPECT_EQ(entry_requests(backend),
                  std::vector<std::string>{"GET /rest/v1/vault_entries?select=*&order=id.asc&limit=1000&offset=0"});
        const auto cloud = cloud_rows(account);
        ASSERT_EQ(cloud.size(), c.linked ? 1u : 0u);
        if (c.linked) {
            EXPECT_EQ(open_text(cloud[0].title_enc, key.bytes()), "theirs");
        }
    }
}

// Files written by older versions or other tools may hold NULL in any text column that their
// schema left nullable. Such a row reads with an empty text there: it stays listed, is sent
// once and only once, and is re-encrypted with the rest.
TEST(NullTextColumns, ReadAsEmptyInListsSyncAndReencryption) {
    LocalBackend backend(autoconfirmed());
    const auto key = key_of(3);
    struct Case {
        std::string column;
        // Three columns do not read as empty: entry_type gives "password", custom_fields gives
        // "[]", and client_updated_at falls back to 2024-05-01 10:00:00, the value the row holds
        // in created_at and updated_at.
        std::string reads_as;  // the column's text in the entry read back
    };
    const Case cases[] = {
        {"title", ""},          {"username", ""},       {"password_enc", ""},       {"url", ""},
        {"notes", ""},          {"category", ""},       {"created_at", ""},         {"updated_at", ""},
        {"entry_type", "password"}, {"totp_secret", ""}, {"custom_fields", "[]"}, {"tags", ""},
        {"client_updated_at", "2024-05-01 10:00:00"},  {"synced_at", ""},          {"last_used_at", ""},
    };
    const auto text_of = [](const vault::Entry& e, const std::string& column) -> std::string {
        if (column == "title") return e.title;
        if (column == "username") return e.username;
        if (column == "password_enc") return e.password_enc;
        if (column == "url") return e.url;
        if (column == "notes") return e.notes;
        if (column == "category") return e.category;
        if (column == "created_at") return e.created_at;
        if (column == "updated_at") return e.updated_at;
        if (column == "entry_type") return e.entry_type;
        if (column == "totp_secret") return e.totp_secret;
        if (column == "custom_fields") return e.custom_fields;
        if (column == "tags") return e.tags;
        if (column == "client_updated_at") return e.client_updated_at;
        // synced_at and last_used_at are optional in the entry, so NULL arrives as no value and is
        // shown as an empty text. The last return serves last_used_at, the one column without a
        // line of its own.
        if (column == "synced_at") return e.synced_at.value_or("");
        return e.last_used_at.value_or("");
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.column);
        backend.control("POST", "/reset");
        const Account account = sign_up("ana@example.com");
        LocalFile local;
        // Another tool's table: every column nullable.
        ASSERT_TRUE(local.db.execute_batch(
                            "DROP TABLE entries; CREATE TABLE entries (id INTEGER PRIMARY KEY AUTOINCREMENT, "
                            "title TEXT, username TEXT, password_enc TEXT, url TEXT, notes TEXT, category TEXT, "
                            "created_at DATETIME, updated_at DATETIME, cloud_id TEXT, client_updated_at DATETIME, "
                            "is_deleted INTEGER DEFAULT 0, synced_at DATETIME, is_favorite INTEGER DEFAULT 0, "
                            "entry_type TEXT, totp_secret TEXT, custom_fields TEXT, tags TEXT, last_used_at DATETIME)")
                        .has_value());
        const std::string t = seal("bank", key.bytes()), u = seal("ana", key.bytes()), p = seal("pw", key.bytes()),
                          n = seal("note", key.bytes()), s = seal("JBFHX9CSUMMI2IFV", key.bytes());
        ASSERT_TRUE(local.db.execute("INSERT INTO entries (title, username, password_enc, url, notes, category, "
                                     "created_at, updated_at, client_updated_at, entry_type, totp_secret, "
                                     "custom_fields, tags) VALUES (?1, ?2, ?3, ?4, ?5, 'General', "
                                     "'2024-05-01 10:00:00', '2024-05-01 10:00:00', '2024-05-01T10:00:00+00:00', "
                                     "'password', ?6, ?7, ?8)",
                                     {t, u, p, seal("https://bank.example", key.bytes()), n, s,
                                      seal("[]", key.bytes()), seal("money", key.bytes())})
                        .has_value());
        // A column name cannot be bound as a parameter, so it is put into the statement; it comes
        // from the list above. synced_at and last_used_at were left out of the insert and are NULL
        // already.
        ASSERT_TRUE(local.db.execute(fmt::format("UPDATE entries SET {} = NULL", c.column)).has_value());

        const auto listed = local.db.get_entries(std::nullopt);
        ASSERT_TRUE(listed.has_value());
        ASSERT_EQ(listed->size(), 1u);
        EXPECT_EQ(text_of((*listed)[0], c.column), c.reads_as);
        ASSERT_EQ(local.db.get_all_active_entries().value().size(), 1u);
        // Password and secret also have readers of their own, which must treat NULL as the listing
        // does. For the other cases they have to return the stored ciphertext unchanged.
        EXPECT_EQ(local.db.get_password_enc((*listed)[0].id).value(), c.column == "password_enc" ? "" : p);
        EXPECT_EQ(local.db.get_totp_secret((*listed)[0].id).value(), c.column == "totp_secret" ? "" : s);

        // Re-encryption reads the texts through its own call, so a NULL that the listing accepts
        // could still stop a password change here.
        const auto reencrypt = local.db.get_all_entries_for_reencrypt();
        ASSERT_TRUE(reencrypt.has_value());
        ASSERT_EQ(reencrypt->size(), 1u);
        EXPECT_EQ((*reencrypt)[0].title, c.column == "title" ? "" : t);
        EXPECT_EQ((*reencrypt)[0].username, c.column == "username" ? "" : u);
        EXPECT_EQ((*reencrypt)[0].notes, c.column == "notes" ? "" : n);

        // The first run inserts the entry; the second must find it linked. The single cloud row
        // checked afterwards shows that it was not inserted twice.
        for (int run = 0; run < 2; ++run) {
            auto stats = run_sync_on(local.path, account, key.bytes());
            ASSERT_TRUE(stats.has_value()) << stats.error().text();
            EXPECT_EQ(stats->errors, 0u) << cloud::sync::debug_text(*stats);
        }
        const auto cloud = cloud_rows(account);
        ASSERT_EQ(cloud.size(), 1u);
        EXPECT_EQ(open_text(cloud[0].password_enc, key.bytes()), c.column == "password_enc" ? "" : "pw");
        const auto rows = local.rows();
        ASSERT_EQ(rows.size(), 1u);
        EXPECT_EQ(rows[0].cloud_id, cloud[0].id);
    }
}

// The hosted database answers an update that its access rules filter out with 2xx and no row:
// the run asks for the changed row back and counts such an answer as the refusal it is.
TEST(RunSync, WritesThatChangeNoRowAreRefusals) {
    LocalBackend backend(autoconfirmed());
    const auto key = key_of(3);
    const std::string id(CLOUD_ID);
    struct Case {
        std::string name;
        bool trashed;
    };
    const Case cases[] = {{"update of a newer local entry", false}, {"soft delete of a trashed entry", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        backend.control("POST", "/reset");
        const Account account = sign_up("ana@example.com");
        LocalFile local;
        // The local stamp is June and the cloud row's is May, so in both cases the run has a
        // reason to send a PATCH.
        const std::int64_t local_id = local.add_linked(id, "2024-06-01T10:00:00+00:00", "mine", key.bytes());
        if (c.trashed) {
            ASSERT_TRUE(local.db.soft_delete_entry(local_id).has_value());
        }
        put_cloud_row(account, cloud_row(account, id, "theirs", "2024-05-01T10:00:00+00:00", false, key.bytes()));
        // Success by its status, but the empty list says that no row was changed.
        backend.script({{"method", "PATCH"}, {"path", "/rest/v1/vault_entries"}, {"status", 200}, {"body", "[]"}});
        clear_requests(backend);
        auto stats = run_sync_on(local.path, account, key.bytes());
        ASSERT_TRUE(stats.has_value()) << stats.error().text();
        EXPECT_EQ(*stats, (SyncStats{0, 0, 0, 1})) << cloud::sync::debug_text(*stats);
        const json::Value sent = backend.requests("/rest/v1/vault_entries");
        // The listing and one PATCH: the refused write is not repeated within the run.
        ASSERT_EQ(sent.size(), 2u);
        EXPECT_EQ(sent[1]["method"], "PATCH");
        std::string prefer;
        // Header names are not case-sensitive, so both spellings are looked for.
        for (const auto& [name, value] : sent[1]["headers"].items())
            if (name == "Prefer" || name == "prefer") prefer = value.get<std::string>();
        // This header makes the backend answer with the changed rows. Without it, a write that
        // changed nothing could not be told from one that worked.
        EXPECT_EQ(prefer, "return=representation");
    }
}

// One cloud row against one local entry: the requests of the run, its counters and what the
// local entry holds afterwards.
TEST(RunSync, ScenarioTable) {
    LocalBackend backend(autoconfirmed());
    const auto key = key_of(3);
    const auto other_key = key_of(4);
    const std::string id(CLOUD_ID);
    const std::string patch = "PATCH /rest/v1/vault_entries?id=eq." + id;
    const std::string list = "GET /rest/v1/vault_entries?select=*&order=id.asc&limit=1000&offset=0";
    enum class Local { None, Linked, LinkedDeleted, Unlinked };
    struct Case {
        std::string name;
        Local local;
        std::string local_time;
        std::string local_title;
        bool cloud;
        json::SortedValue cloud_time;
        bool cloud_deleted;
        // Seals the cloud title under another key, as a device with a different key would. The row
        // then counts as one error and the local entry keeps its own texts.
        bool cloud_other_key;
        std::vector<std::string> requests;
        SyncStats stats;
        std::string title_after;  // the local title after the run ("" when no entry)
        bool deleted_after;
        // A second run has nothing to send, except a time stamp for a row that came without one.
        bool stamped_next_run = false;
    };
    // Example: "newer local entry is uploaded" has 3 May here and 2 May in the cloud, so the
    // listing is followed by one PATCH and the counters are {1, 0, 0, 0}. In "cloud deletion beats
    // a newer local edit" the entry goes to the trash and is still sent, so one PATCH comes with
    // uploaded and deleted both at 1.
    const Case cases[] = {
        {"empty both sides", Local::None, "", "", false, nullptr, false, false, {list}, {}, "", false},
        {"equal time stamps", Local::Linked, "2024-05-01T10:00:00+00:00", "mine", true, "2024-05-01T10:00:00+00:00",
         false, false, {list}, {}, "mine", false},
        {"Z and +02:00 name the same instant", Local::Linked, "2024-05-01T12:00:00+02:00", "mine", true,
         "2024-05-01T10:00:00Z", false, false, {list}, {}, "mine", false},
        {"newer cloud row is downloaded", Local::Linked, "2024-05-01T10:00:00+00:00", "mine", true,
         "2024-05-02T10:00:00+00:00", false, false, {list}, {0, 1, 0, 0}, "theirs", false},
        {"newer local entry is uploaded", Local::Linked, "2024-05-03T10:00:00+00:00", "mine", true,
         "2024-05-02T10:00:00+00:00", false, false, {list, patch}, {1, 0, 0, 0}, "mine", false},
        {"local text without offset loses to a stamped cloud row", Local::Linked, "2024-05-01 10:00:00", "mine", true,
         "2024-04-01T10:00:00+00:00", false, false, {list}, {0, 1, 0, 0}, "theirs", false},
        {"no time stamp on either side is sent every run", Local::Linked, "2024-05-01 10:00:00", "mine", true, nullptr,
         false, false, {list, patch}, {1, 0, 0, 0}, "mine", false},
        {"cloud deletion beats a newer local edit", Local::Linked, "2024-06-01T10:00:00+00:00", "mine", true,
         "2024-05-01T10:00:00+00:00", true, false, {list, patch}, {1, 0, 1, 0}, "mine", true},
        {"trashed entry is soft-deleted in the cloud", Local::LinkedDeleted, "2024-06-01T10:00:00+00:00", "mine", true,
         "2024-05-01T10:00:00+00:00", false, false, {list, patch}, {0, 0, 1, 0}, "mine", true},
        {"trashed entry takes newer cloud texts and stays in the trash", Local::LinkedDeleted,
         "2024-04-01T10:00:00+00:00", "mine", true, "2024-05-01T10:00:00+00:00", false, false, {list, patch},
         {0, 1, 1, 0}, "theirs", true},
        {"new cloud row is inserted and not sent back", Local::None, "", "", true, nullptr, false, false, {list},
         {0, 1, 0, 0}, "theirs", false, true},
        {"deleted cloud row without a local entry is passed over", Local::None, "", "", true,
         "2024-05-01T10:00:00+00:00", true, false, {list}, {}, "", false},
        {"row under another key refuses the whole row", Local::Linked, "2024-05-01T10:00:00+00:00", "mine", true,
         "2024-05-02T10:00:00+00:00", false, true, {list}, {0, 0, 0, 1}, "mine", false},
        {"new row under another key is not inserted empty", Local::None, "", "", true, nullptr, false, true, {list},
         {0, 0, 0, 1}, "", false},
        {"cloud row gone: checked, then inserted again", Local::Linked, "2024-05-01T10:00:00+00:00", "mine", false,
         nullptr, false, false,
         {list, "GET /rest/v1/vault_entries?id=eq." + id + "&select=id", "POST /rest/v1/vault_entries"},
         {1, 0, 0, 0}, "mine", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        backend.control("POST", "/reset");
        const Account account = sign_up("ana@example.com");
        LocalFile local;
        std::int64_t local_id = 0;
        if (c.local == Local::Linked || c.local == Local::LinkedDeleted)
            local_id = local.add_linked(id, c.local_time, c.local_title, key.bytes());
        if (c.local == Local::LinkedDeleted) {
            // Straight to the trash, keeping the case's own time stamp.
            ASSERT_TRUE(local.db.soft_delete_entry(local_id).has_value());
            // Writing the case's time back through the call for downloaded rows leaves the entry
            // in the trash; an ordinary edit would stamp it with the current time.
            ASSERT_TRUE(local.db.update_entry_from_sync(local_id, c.local_time,
                                                        {.title = seal(c.local_title, key.bytes()), .username = "",
                                                         .password_enc = "", .url = "", .notes = "",
                                                         .category = "General", .entry_type = "password",
                                                         .totp_secret = "", .custom_fields = "", .tags = ""})
                            .has_value());
        }
        if (c.cloud)
            put_cloud_row(account, cloud_row(account, id, "theirs", c.cloud_time, c.cloud_deleted,
                                             c.cloud_other_key ? other_key.bytes() : key.bytes()));
        // The set-up may have posted a cloud row, which must not count among the requests of the
        // run.
        clear_requests(backend);
        auto stats = run_sync_on(local.path, account, key.bytes());
        ASSERT_TRUE(stats.has_value()) << stats.error().text();
        EXPECT_EQ(*stats, c.stats) << cloud::sync::debug_text(*stats);
        EXPECT_EQ(entry_requests(backend), c.requests);
        clear_requests(backend);
        // Shows that the first run settled the case. An update here, beyond the expected time
        // stamp, would mean that the two sides keep disagreeing.
        ASSERT_TRUE(run_sync_on(local.path, account, key.bytes()).has_value());
        const std::vector<std::string> again = c.stamped_next_run ? std::vector<std::string>{list, patch}
                                                                  : std::vector<std::string>{list};
        EXPECT_EQ(entry_requests(backend), again);
        const auto rows = local.rows();
        if (c.title_after.empty()) {
            EXPECT_TRUE(rows.empty());
            continue;
        }
        ASSERT_EQ(rows.size(), 1u);
        EXPECT_EQ(open_text(rows[0].title, key.bytes()), c.title_after);
        EXPECT_EQ(rows[0].is_deleted, c.deleted_after);
        ASSERT_TRUE(rows[0].cloud_id.has_value());
        // An entry that came down must carry the id of its cloud row. In the other cases the id
        // may change, as when a vanished row is inserted again, so only its presence is checked.
        if (c.local == Local::None) {
            EXPECT_EQ(*rows[0].cloud_id, id);
        }
    }
}

TEST(RunSync, InsertRepliesWithoutUsableIdCountAsErrors) {
    LocalBackend backend(autoconfirmed());
    const auto key = key_of(3);
    const Account account = sign_up("ana@example.com");
    // Four answers with status 201 but no usable id: no row, a number as the id, an object instead
    // of a list, and no JSON at all.
    for (const std::string body : {"[]", R"([{"id":5}])", "{}", "not json"}) {
        SCOPED_TRACE(body);
        LocalFile local;
        local.add("x", key.bytes());
        // The scripted reply takes the place of the handler, so no row is stored and the next body
        // meets an empty table again.
        backend.script({{"method", "POST"}, {"path", "/rest/v1/vault_entries"}, {"status", 201}, {"body", body}});
        auto stats = run_sync_on(local.path, account, key.bytes());
        ASSERT_TRUE(stats.has_value());
        EXPECT_EQ(*stats, (SyncStats{0, 0, 0, 1}));
        // The entry stays unlinked and so remains one that a later run still has to send.
        EXPECT_FALSE(local.rows()[0].cloud_id.has_value());
    }
}

TEST(RunSync, ListingFailuresStopTheRun) {
    LocalBackend backend(autoconfirmed());
    const auto key = key_of(3);
    const Account account = sign_up("ana@example.com");
    LocalFile local;
    local.add("x", key.bytes());
    // The run has to stop here. Going on without a listing would make rows that are in the cloud
    // look as if they were gone.
    backend.script({{"method", "GET"}, {"path", "/rest/v1/vault_entries"}, {"status", 401}, {"body", "{}"}});
    auto stats = run_sync_on(local.path, account, key.bytes());
    ASSERT_FALSE(stats.has_value());
    EXPECT_EQ(stats.error().text(), "Error del servidor: No se pudieron obtener entradas cloud (HTTP 401 Unauthorized)");
    // The status is fine, but the row lacks required fields. An unreadable listing ends the run
    // just like a refused one and is reported as a server error.
    backend.script({{"method", "GET"}, {"path", "/rest/v1/vault_entries"}, {"status", 200},
                    {"body", R"([{"id":"a","category":null}])"}});
    stats = run_sync_on(local.path, account, key.bytes());
    ASSERT_FALSE(stats.has_value());
    EXPECT_EQ(stats.error().kind, cloud::CloudError::Kind::Server);
    // Neither run got as far as sending the new entry, or it would be linked by now.
    EXPECT_FALSE(local.rows()[0].cloud_id.has_value());
}

// Two vault files on one account: every kind of change travels both ways and both sides
// end up holding the same entries.
TEST(RunSync, TwoDevicesConverge) {
    LocalBackend backend(autoconfirmed());
    const auto key = key_of(9);
    const Account account = sign_up("ana@example.com");
    // Time moves only through advance, so the test and not the speed of the machine decides which
    // edit is newer.
    FixedClock clock(at("2025-01-01T00:00:00Z"));
    LocalFile a, b;
    // The first file runs twice: once to send its changes and once more, after the second file, to
    // fetch what that one sent. The extra second keeps the stamps of different rounds apart.
    const auto sync_both = [&] {
        clock.advance(std::chrono::seconds(1));
        ASSERT_TRUE(run_sync_on(a.path, account, key.bytes()).has_value());
        ASSERT_TRUE(run_sync_on(b.path, account, key.bytes()).has_value());
        ASSERT_TRUE(run_sync_on(a.path, account, key.bytes()).has_value());
    };
    // Keyed by cloud id, the name for an entry that both files share, since local ids may differ.
    // Texts are compared decrypted, because equal texts have different ciphertexts.
    const auto view = [&](LocalFile& f) {
        std::map<std::string, std::tuple<std::string, std::string, bool>> out;
        for (const auto& e : f.rows())
            out[e.cloud_id.value_or("?")] = {open_text(e.title, key.bytes()), open_text(e.totp_secret, key.bytes()),
                                             e.is_deleted};
        return out;
    };
    const std::int64_t a_id = a.add("bank", key.bytes(), "JBFHX9CSUMMI2IFV");
    sync_both();
    auto seen = view(b);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen.begin()->second, std::make_tuple(std::string("bank"), std::string("JBFHX9CSUMMI2IFV"), false));

    // Edit on b, with a new one-time-code secret.
    clock.advance(std::chrono::seconds(5));
    // The entry came down in the first round, so its local id has to be looked up in this file.
    const std::int64_t b_id = b.rows()[0].id;
    const std::string t = seal("bank (edited)", key.bytes()), s = seal("KRSXG5CTMVRXEZLU", key.bytes());
    ASSERT_TRUE(b.db.update_entry(b_id, {.title = t, .username = "", .password_enc = "", .url = "", .notes = "",
                                         .category = "General", .entry_type = "password", .totp_secret = s,
                                         .custom_fields = "", .tags = ""})
                    .has_value());
    b.add("mail", key.bytes());
    sync_both();
    EXPECT_EQ(view(a), view(b));
    EXPECT_EQ(std::get<0>(view(a)[*a.row(a_id).cloud_id]), "bank (edited)");
    EXPECT_EQ(std::get<1>(view(a)[*a.row(a_id).cloud_id]), "KRSXG5CTMVRXEZLU");

    // Delete on a, then restore on b: the cloud deletion wins, on both sides.
    clock.advance(std::chrono::seconds(5));
    ASSERT_TRUE(a.db.delete_entry(a_id).has_value());
    sync_both();
    EXPECT_TRUE(std::get<2>(view(b)[*a.row(a_id).cloud_id]));
    clock.advance(std::chrono::seconds(5));
    ASSERT_TRUE(b.db.restore_entry(b_id).has_value());
    // Several rounds show that the outcome is stable and that the two sides do not go on trading
    // the restored and the deleted state.
    for (int i = 0; i < 3; ++i) sync_both();
    EXPECT_EQ(view(a), view(b));
    // "mail" is live and "bank" is in the trash. The trashed entry still counts, here as well as
    // in the cloud.
    EXPECT_EQ(view(a).size(), 2u);
    EXPECT_EQ(cloud_rows(account).size(), 2u);
}

}  // namespace

namespace {

// Local and cloud hold the same entries one to one: every live local entry is linked to its
// own cloud row, no cloud row is left without a local entry, and nothing is left to send.
void expect_one_to_one(LocalBackend& backend, LocalFile& local, const Account& account, crypto::KeyView key,
                       std::size_t expected) {
    const auto rows = local.rows();
    const auto cloud = cloud_rows(account);
    EXPECT_EQ(rows.size(), expected);
    EXPECT_EQ(cloud.size(), expected);
    // Sets together with the sizes above rule out shared rows: 20 entries on 19 rows would give 19
    // linked ids against 20 cloud ids.
    std::set<std::string> linked, cloud_ids, titles;
    for (const auto& e : rows) {
        ASSERT_TRUE(e.cloud_id.has_value()) << e.id;
        linked.insert(*e.cloud_id);
        titles.insert(open_text(e.title, key));
    }
    for (const auto& c : cloud) cloud_ids.insert(c.id);
    EXPECT_EQ(linked, cloud_ids);
    // Callers use a different title for each entry, so a duplicate under a new id would show as a
    // title too few.
    EXPECT_EQ(titles.size(), expected);
    // The check makes a run of its own and clears the log for it, so a caller has to read the
    // requests of its own runs before calling this.
    clear_requests(backend);
    auto quiet = run_sync_on(local.path, account, key);
    ASSERT_TRUE(quiet.has_value());
    EXPECT_EQ(*quiet, SyncStats{});
    // The listing alone. This needs all rows to fit into one listing page, so expected has to stay
    // below 1000.
    EXPECT_EQ(entry_requests(backend).size(), 1u);
}

struct TimeoutForTest {
    // The setting applies to clients created elsewhere too, so it must not outlast the test. The
    // destructor removes it even when an ASSERT leaves the test early.
    explicit TimeoutForTest(std::chrono::milliseconds t) { cloud::client::set_backend_timeout_for_testing(t); }
    ~TimeoutForTest() { cloud::client::set_backend_timeout_for_testing(std::nullopt); }
};

// Inserts go 250 rows a request, a share of the entries on each of three lanes here: a fault on
// one POST hits a whole batch. A batch the backend stored whose reply never came is linked
// by the next run without being sent again, also when some of its entries were edited since.
TEST(RunSync, FaultsDuringALargeSyncLoseAndDuplicateNothing) {
    // 600 entries over three lanes are 200 each, below the 250 of a batch, so the first sync makes
    // three POSTs and an nth of 1, 2 or 3 hits one of them.
    constexpr int ENTRIES = 600;
    // Far above what a 250-row insert takes in a sanitizer build on a busy machine, and far below the
    // scripted delays, so only the scripted faults time out.
    TimeoutForTest short_timeout(std::chrono::milliseconds(2500));
    LocalBackend backend(autoconfirmed());
    const auto key = key_of(5);
    struct Case {
        std::string name;
        json::Value fault;
        bool on_edit;  // the fault hits the update pass after every entry was edited
        bool stored;   // the faulty request's rows reached the table
        bool edit_unlinked = false;  // every other entry left unlinked is edited before the next run
    };
    const std::string table = "/rest/v1/vault_entries";
    // run_handler makes the difference between stored and not stored: with it the rows reach the
    // table and only the reply is lost, without it nothing is written. The delays of 6000 ms lie
    // well past the time-out of 2500 ms.
    const Case cases[] = {
        {"5xx on the 2nd POST", {{"method", "POST"}, {"path", table}, {"nth", 2}, {"status", 503}, {"body", "{}"}}, false, false},
        {"POST stored but never answered",
         {{"method", "POST"}, {"path", table}, {"nth", 2}, {"run_handler", true}, {"delay_ms", 6000}}, false, true},
        {"POST stored, its reply cut",
         {{"method", "POST"}, {"path", table}, {"nth", 3}, {"run_handler", true}, {"drop", true}, {"cut_after", 10}}, false, true},
        {"POST stored, its reply cut, then entries edited",
         {{"method", "POST"}, {"path", table}, {"nth", 2}, {"run_handler", true}, {"drop", true}}, false, true, true},
        {"time-out on a POST not stored", {{"method", "POST"}, {"path", table}, {"nth", 1}, {"delay_ms", 6000}}, false, false},
        {"500 on the listing", {{"method", "GET"}, {"path", table}, {"status", 500}, {"body", "{}"}}, false, false},
        {"5xx on the 10th PATCH", {{"method", "PATCH"}, {"path", table}, {"nth", 10}, {"status", 500}, {"body", "{}"}}, true, false},
        {"PATCH stored, never answered",
         {{"method", "PATCH"}, {"path", table}, {"nth", 99}, {"run_handler", true}, {"delay_ms", 6000}}, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        backend.control("POST", "/reset");
        const Account account = sign_up("ana@example.com");
        FixedClock clock(at("2025-03-01T00:00:00Z"));
        LocalFile local;
        local.add_numbered(ENTRIES, key.bytes());
        // Appends to the old title, so titles stay different from each other and an edit can be
        // recognised by its ending.
        const auto edit = [&](const vault::Entry& e) {
            local.retitle(e.id, open_text(e.title, key.bytes()) + " edited", key.bytes());
        };
        // A full run first links the entries. After the edits the next pass then consists of
        // updates, which gives a fault on the 10th or 99th PATCH something to hit.
        if (c.on_edit) {
            ASSERT_TRUE(run_sync_on(local.path, account, key.bytes()).has_value());
            clock.advance(std::chrono::seconds(10));
            for (const auto& e : local.rows()) edit(e);
        }
        backend.script(c.fault);
        clock.advance(std::chrono::seconds(1));
        auto faulty = run_sync_on(local.path, account, key.bytes());
        // A fault on the listing ends the run with an error and no counters. A run that does
        // return counters has to own up to at least one error.
        if (faulty) {
            EXPECT_GE(faulty->errors, 1u) << cloud::sync::debug_text(*faulty);
        }
        // Removes a script that may not have been used up, so that it cannot hit the recovery run.
        backend.control("DELETE", "/script");
        // What a lost or refused batch leaves behind: entries without a cloud id, whether or not
        // their rows were stored.
        const std::size_t unlinked = std::ranges::count_if(local.rows(), [](const auto& e) { return !e.cloud_id; });
        std::set<std::int64_t> edited;
        if (c.edit_unlinked) {
            ASSERT_GT(unlinked, 0u);
            clock.advance(std::chrono::seconds(10));
            for (const auto& e : local.rows()) {
                // Only unlinked entries with an even id are edited, so the next run has to link
                // edited and untouched entries to their stored rows side by side.
                if (e.cloud_id || (e.id % 2) != 0) continue;
                edit(e);
                edited.insert(e.id);
            }
        }
        // From here on the log shows the recovery run alone, whose POSTs are counted below.
        clear_requests(backend);
        clock.advance(std::chrono::seconds(1));
        ASSERT_TRUE(run_sync_on(local.path, account, key.bytes()).has_value());
        if (!c.on_edit) {
            const auto sent = entry_requests(backend);
            const auto posts = std::ranges::count_if(sent, [](const std::string& r) { return r.starts_with("POST"); });
            // Works in both directions: no POST when the rows were stored or nothing was left
            // unlinked, and at least one when entries are still absent from the cloud. A POST for
            // stored rows would mean sending them a second time.
            EXPECT_EQ(posts == 0, c.stored || unlinked == 0) << unlinked << " left unlinked";
        }
        expect_one_to_one(backend, local, account, key.bytes(), ENTRIES);
        if (c.on_edit) {
            // The update that failed or went unanswered must have been made good, so no row may
            // still show its old title.
            for (const auto& row : cloud_rows(account))
                EXPECT_TRUE(open_text(row.title_enc, key.bytes()).ends_with(" edited"));
        }
        if (c.edit_unlinked) {
            std::map<std::string, std::string> cloud_titles;
            for (const auto& row : cloud_rows(account)) cloud_titles[row.id] = open_text(row.title_enc, key.bytes());
            std::size_t edits_up = 0;
            for (const auto& e : local.rows()) {
                EXPECT_EQ(cloud_titles[*e.cloud_id], open_text(e.title, key.bytes()));
                if (cloud_titles[*e.cloud_id].ends_with(" edited")) ++edits_up;
            }
            // Equal titles on both sides would also result if an older stored text had overwritten
            // an edit, so the edits that reached the cloud are counted too.
            EXPECT_EQ(edits_up, edited.size());
        }
    }
}

// A vault of a few new entries whose first sync the backend stores but never answers.
struct LostInsertReply {
    static constexpr std::string_view TABLE = "/rest/v1/vault_entries";
    LocalBackend backend{autoconfirmed()};
    crypto::SecretKey key = key_of(5);
    Account account = sign_up("ana@example.com");
    // Comes before the vault file, so the entries and the failed run are stamped with this clock
    // and a test can place its edits after them.
    FixedClock clock{at("2025-03-01T00:00:00Z")};
    LocalFile local;

    explicit LostInsertReply(int entries) {
        local.add_numbered(entries, key.bytes());
        // The handler stores the rows and then the connection drops, so the cloud has the entries
        // while the client never learns of it.
        backend.script({{"method", "POST"}, {"path", TABLE}, {"run_handler", true}, {"drop", true}});
        (void)run_sync_on(local.path, account, key.bytes());
        // Both checks prove the starting point, so that a test built on it does not pass because
        // the fault never happened. They are EXPECTs because an ASSERT cannot be used in a
        // constructor.
        EXPECT_EQ(cloud_rows(account).size(), static_cast<std::size_t>(entries));
        EXPECT_TRUE(std::ranges::none_of(local.rows(), [](const auto& e) { return e.cloud_id.has_value(); }));
    }
};

// A resend under the pending id that meets the row a lost reply stored, here because the next
// listing came back without it: the conflict links the entry, and the run after sends its edit.
TEST(RunSync, AResendThatMeetsItsStoredRowLinksIt) {
    LostInsertReply f(3);
    // The names follow the order of the struct's members, so a member added or moved there has to
    // be matched here and in the test below.
    auto& [backend, key, account, clock, local] = f;
    clock.advance(std::chrono::seconds(10));
    const vault::Entry first = local.rows().front();
    local.retitle(first.id, "entry 0 edited", key.bytes());
    // The empty listing hides the three stored rows. The run therefore takes the entries for
    // unsent, sends them again and meets its own rows.
    backend.script({{"method", "GET"}, {"path", LostInsertReply::TABLE}, {"status", 200}, {"body", "[]"}});
    auto resent = run_sync_on(local.path, account, key.bytes());
    ASSERT_TRUE(resent.has_value());
    EXPECT_EQ(resent->errors, 0u) << cloud::sync::debug_text(*resent);
    // Still three rows: sending again under the same ids met the stored rows and did not add new
    // ones.
    EXPECT_EQ(cloud_rows(account).size(), 3u);

    clock.advance(std::chrono::seconds(1));
    // The conflict only linked the entry and left the older text in the cloud; this run sees that
    // the local edit is newer and sends it.
    ASSERT_TRUE(run_sync_on(local.path, account, key.bytes()).has_value());
    expect_one_to_one(backend, local, account, key.bytes(), 3);
    EXPECT_EQ(open_text(local.row(first.id).title, key.bytes()), "entry 0 edited");
    const auto rows = cloud_rows(account);
    const auto up = std::ranges::find(rows, *local.row(first.id).cloud_id, &CloudEntry::id);
    ASSERT_NE(up, rows.end());
    EXPECT_EQ(open_text(up->title_enc, key.bytes()), "entry 0 edited");
}

// An entry purged while the row of its lost reply sits in the cloud: the next run deletes that
// row instead of bringing the entry back, and then forgets its id.
TEST(RunSync, APurgedEntryWhoseReplyWasLostStaysGone) {
    LostInsertReply f(2);
    auto& [backend, key, account, clock, local] = f;
    const std::int64_t purged = local.rows().front().id;
    // Deleting only moves the entry to the trash; the purge removes the local row. After that, the
    // remembered id is all that ties this file to the row in the cloud.
    ASSERT_TRUE(local.db.delete_entry(purged).has_value());
    ASSERT_TRUE(local.db.purge_entry(purged).has_value());
    auto stats = run_sync_on(local.path, account, key.bytes());
    ASSERT_TRUE(stats.has_value());
    EXPECT_EQ(stats->errors, 0u) << cloud::sync::debug_text(*stats);
    ASSERT_EQ(local.rows().size(), 1u);
    std::size_t live = 0;
    // The cloud row stays in the table marked as deleted, so live rows are counted and not rows as
    // such.
    for (const auto& row : cloud_rows(account)) live += row.is_deleted ? 0 : 1;
    EXPECT_EQ(live, 1u);
    // Once the cloud row is deleted the id has done its work; keeping it would leave later runs
    // with a deletion to repeat.
    EXPECT_TRUE(local.db.get_purged_cloud_ids().value().empty());
}

// A row the backend will not take refuses its whole batch; the run sends that batch's rows
// one at a time, so only the refused entry stays behind.
TEST(RunSync, ARefusedRowHoldsBackOnlyItself) {
    LocalBackend backend(autoconfirmed());
    const auto key = key_of(5);
    const Account account = sign_up("ana@example.com");
    LocalFile local;
    local.add_numbered(5, key.bytes());
    // The third of five, so there are good rows before and after it in the batch.
    const std::int64_t refused = local.rows()[2].id;
    // Written with plain SQL, because the calls that add or edit an entry set this column
    // themselves.
    ASSERT_TRUE(local.db.execute("UPDATE entries SET client_updated_at = 'not a time' WHERE id = ?1", {refused})
                    .has_value());
    for (int run = 0; run < 2; ++run) {
        SCOPED_TRACE(run);
        auto stats = run_sync_on(local.path, account, key.bytes());
        ASSERT_TRUE(stats.has_value());
        // The first run sends the four good rows and counts one error, {4, 0, 0, 1}. The second
        // has only the refused entry left and counts it again, {0, 0, 0, 1}.
        EXPECT_EQ(*stats, (SyncStats{run == 0 ? 4u : 0u, 0, 0, 1})) << cloud::sync::debug_text(*stats);
    }
    EXPECT_EQ(cloud_rows(account).size(), 4u);
    for (const auto& e : local.rows()) EXPECT_EQ(e.cloud_id.has_value(), e.id != refused);
}

TEST(RunSync, RowsDeletedBehindTheClientComeBackAndACappedListingDuplicatesNone) {
    LocalBackend backend(autoconfirmed());
    const auto key = key_of(6);
    const Account account = sign_up("ana@example.com");
    LocalFile local;
    local.add_numbered(20, key.bytes());
    ASSERT_TRUE(run_sync_on(local.path, account, key.bytes()).has_value());

    cloud::client::SupabaseClient client;
    const std::string gone = *local.rows()[3].cloud_id;
    // Deleted with a plain request, so the vault file still holds the id of a row that no longer
    // exists.
    auto removed = client.send("DELETE", client.rest_url("/vault_entries?id=eq." + gone), client.headers(account.access_token));
    ASSERT_TRUE(removed && removed->ok());
    auto back = run_sync_on(local.path, account, key.bytes());
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, (SyncStats{1, 0, 0, 0}));
    // The entry comes back under a new id and does not reuse the one that was deleted.
    EXPECT_NE(*local.rows()[3].cloud_id, gone);
    expect_one_to_one(backend, local, account, key.bytes(), 20);

    // With the cap at 7 one reply cannot show all 20 rows. An entry whose row is not in it must
    // not be taken for gone and inserted again.
    backend.control("POST", "/max_rows", R"({"max_rows":7})");
    for (int run = 0; run < 2; ++run) {
        auto capped = run_sync_on(local.path, account, key.bytes());
        ASSERT_TRUE(capped.has_value());
        EXPECT_EQ(capped->errors, 0u);
    }
    // Lifted before the check, because cloud_rows takes a page shorter than its 500 as the last
    // one and would stop after 7 rows.
    backend.control("POST", "/max_rows", R"({"max_rows":null})");
    expect_one_to_one(backend, local, account, key.bytes(), 20);
}

// Past the backend's row cap, each device must still see every row and keep the newer text of
// each: an edit made elsewhere on a row beyond the cap is neither missed nor overwritten.
TEST(RunSync, TwoDevicesPastTheRowCapKeepEveryRowAndTheNewerText) {
    // Three more than the 1000 rows that one listing request asks for, so a run has to read on to
    // see them all.
    constexpr int ENTRIES = 1003;
    LocalBackend backend(autoconfirmed());
    const auto key = key_of(7);
    const Account account = sign_up("ana@example.com");
    FixedClock clock(at("2025-04-01T00:00:00Z"));
    LocalFile a, b;
    a.add_numbered(ENTRIES, key.bytes());
    ASSERT_TRUE(run_sync_on(a.path, account, key.bytes()).has_value());
    ASSERT_TRUE(run_sync_on(b.path, account, key.bytes()).has_value());

    const auto titles = [&](LocalFile& f) {
        std::map<std::string, std::string> out;
        for (const auto& e : f.rows()) out[e.cloud_id.value_or("?")] = open_text(e.title, key.bytes());
        return out;
    };
    const auto cloud_titles = [&] {
        std::map<std::string, std::string> out;
        for (const auto& row : cloud_rows(account)) out[row.id] = open_text(row.title_enc, key.bytes());
        return out;
    };
    const auto rename = [&](LocalFile& f, const std::string& from, const std::string& to) {
        for (const auto& e : f.rows()) {
            // Finds the entry by its decrypted title, as local ids may differ between the files.
            // The title has to match in full: "entry 50" does not find "entry 500".
            if (open_text(e.title, key.bytes()) != from) continue;
            const std::string t = seal(to, key.bytes());
            // Password and secret are carried over as they are, so the edit changes the title
            // without clearing them.
            ASSERT_TRUE(f.db.update_entry(e.id, {.title = t, .username = "", .password_enc = e.password_enc,
                                                 .url = "", .notes = "", .category = "General",
                                                 .entry_type = "password", .totp_secret = e.totp_secret,
                                                 .custom_fields = "", .tags = ""})
                            .has_value());
            return;
        }
        ADD_FAILURE() << "no entry titled " << from;
    };
    EXPECT_EQ(titles(b).size(), static_cast<std::size_t>(ENTRIES));
    // The second file was empty, so equal maps show that its first run brought down every row
    // under the right id.
    EXPECT_EQ(titles(b), titles(a));

    // Rows on both sides of the cap are edited on a, two of them later on b: b's run must take
    // a's newer texts without sending its older ones, and a's next run must take b's.
    struct Case {
        std::string title;
        bool on_b;
    };
    const Case cases[] = {{"entry 0", true}, {"entry 500", false}, {"entry 1001", false}, {"entry 1002", true}};
    clock.advance(std::chrono::seconds(10));
    for (const Case& c : cases) rename(a, c.title, c.title + " (a)");
    ASSERT_TRUE(run_sync_on(a.path, account, key.bytes()).has_value());
    clock.advance(std::chrono::seconds(10));
    // The second file has not fetched the first one's edits yet, so it still finds "entry 0" and
    // makes it "entry 0 (b)" while the cloud already says "entry 0 (a)". The later stamp has to
    // win.
    for (const Case& c : cases)
        if (c.on_b) rename(b, c.title, c.title + " (b)");
    // The first run sends two newer titles and takes the other two, the next brings those two to
    // the first file, and the last one checks that nothing changes any more.
    for (LocalFile* f : {&b, &a, &b}) {
        clock.advance(std::chrono::seconds(1));
        auto run = run_sync_on(f->path, account, key.bytes());
        ASSERT_TRUE(run.has_value());
        EXPECT_EQ(run->errors, 0u);
    }

    // The cloud serves as the reference. Comparing both files with it by id also shows that no row
    // was lost or doubled on the way.
    const auto expected = cloud_titles();
    EXPECT_EQ(expected.size(), static_cast<std::size_t>(ENTRIES));
    EXPECT_EQ(titles(a), expected);
    EXPECT_EQ(titles(b), expected);
    // A multiset, so that a title held by two rows counts as 2 and fails.
    std::multiset<std::string> names;
    for (const auto& [id, title] : expected) names.insert(title);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.title);
        // Each edited title appears exactly once with the ending of its last editor: "entry 0 (b)"
        // but "entry 500 (a)". The plain title must be gone, or an old text would have been sent
        // over a newer one.
        EXPECT_EQ(names.count(c.title + (c.on_b ? " (b)" : " (a)")), 1u);
        EXPECT_EQ(names.count(c.title), 0u);
    }
}

}  // namespace
