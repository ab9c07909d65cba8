/*
 * Exercises the entry side of a vault against a real database file in a temporary directory:
 * storing, updating, listing, searching, trash, categories, history and lookups by url. Tests turn
 * a small seed record into an entry input, pass it through a vault that holds a fixed key, and
 * compare titles in order or decrypted values. Where the vault's own calls would hide something, a
 * test goes to the database handle beneath, to read stored text, count rows or damage one. The
 * tests with long lists build the expected result from the stored rows and demand equality with
 * what the vault returns.
 */
#include "vault/vault.h"
#include "common/answer_frames.h"
#include "common/json.h"

#include "test_support.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <mutex>

using test_support::key_of;
using test_support::TempDir;
using vault::EntryInput;
using vault::Vault;
using vault::VaultError;

namespace {

// Installs a fixed key directly, so no password is derived and no salt or verifier is written
// here. The directory is declared before the vault because members are initialised in order and
// destroyed in reverse: the path has to exist for the open, and the vault goes before the
// directory object does.
struct OpenVault {
    TempDir dir;
    Vault vault = Vault::open(dir.file("vault.db")).value();
    OpenVault() { vault.install_key(key_of(0x42)); }
};

// The cases fill this by position, so the field order matters: {"Mail", "", "Work"} is a title, an
// empty url and a category. The defaults let a case name just what it tests.
struct Seed {
    std::string title;
    std::string url = "";
    std::string category = "General";
    std::string notes = "";
    std::string tags = "";
    std::string username = "";
};

// Maps the seed to the different positional order of EntryInput, where username and password
// follow the title. The "[]" before the tags fills the custom fields.
EntryInput input_of(const Seed& s, std::string password = "pw", std::string type = "password") {
    return {s.title, s.username, std::move(password), s.url, s.notes, s.category, std::move(type), "", "[]", s.tags};
}

// Keeps order and duplicates, so one comparison checks both which entries came back and how they
// were sorted.
std::vector<std::string> titles(const std::vector<vault::Entry>& entries) {
    std::vector<std::string> out;
    for (const auto& e : entries) out.push_back(e.title);
    return out;
}

TEST(VaultEntries, SearchAndSort) {
    // In the table {} is an absent optional, which differs from an empty string. An absent
    // category lists all entries, while the category "" selects those whose category is empty; for
    // the query both forms keep everything.
    struct Case {
        std::string_view name;
        std::vector<Seed> seeds;
        std::optional<std::string> category;
        std::optional<std::string> query;
        std::vector<std::string> expected;
    };
    // "οδοσ x" is written with a medial sigma at the word's end: only a mapping that knows
    // the final form keeps it apart from "ΟΔΟΣ".
    const std::vector<Seed> greek = {{"ΟΔΟΣ"}, {"Σοφία"}, {"οδοσ x"}};
    // Titles are compared in lower case by code point, and ties keep the order of insertion. So á
    // (U+00E1) comes after z, and "ΟΔΟΣ", which lowers to a final ς (U+03C2), comes before "οδοσ
    // x" with σ (U+03C3). "İ" lowers to an i plus a combining dot, so the query "İST" does not
    // occur in "istanbul".
    const Case cases[] = {
        {"case folds, ties keep store order", {{"beta"}, {"Alpha"}, {"alpha"}}, {}, {}, {"Alpha", "alpha", "beta"}},
        {"tie in the other store order", {{"alpha"}, {"Alpha"}}, {}, {}, {"alpha", "Alpha"}},
        {"accented letter after z", {{"ápice"}, {"Zulu"}, {"zeta"}, {"Ábaco"}}, {}, {}, {"zeta", "Zulu", "Ábaco", "ápice"}},
        {"prefix first", {{"abc"}, {"ab"}, {"ABCD"}}, {}, {}, {"ab", "abc", "ABCD"}},
        {"capital query finds small url", {{"Bank", "https://mybank.example"}, {"Other"}}, {}, "MYBANK", {"Bank"}},
        {"category is not searched", {{"Mail", "", "Work"}}, {}, "work", {}},
        {"query is not trimmed", {{"two words"}, {"twowords"}}, {}, "o w", {"two words"}},
        {"accents are not folded", {{"Café"}, {"Cafe"}}, {}, "CAFÉ", {"Café"}},
        {"final sigma in the query", greek, {}, "ΟΔΟΣ", {"ΟΔΟΣ"}},
        {"medial sigma does not match a final one", greek, {}, "οδοσ", {"οδοσ x"}},
        {"final sigma sorts before medial", greek, {}, {}, {"ΟΔΟΣ", "οδοσ x", "Σοφία"}},
        {"capital sigma inside a word is medial", greek, {}, "σοφ", {"Σοφία"}},
        {"one capital, two small characters", {{"İstanbul"}, {"istanbul"}}, {}, "İST", {"İstanbul"}},
        {"username, notes and tags are searched",
         {{"A", "", "General", "", "", "carol"}, {"B", "", "General", "has carol", ""}, {"C", "", "General", "", "Carol"}, {"D"}},
         {}, "carol", {"A", "B", "C"}},
        {"empty query keeps all", {{"b"}, {"a"}}, {}, "", {"a", "b"}},
        {"empty category is its own", {{"x", "", ""}, {"y", "", "Work"}}, "", {}, {"x"}},
        {"absent category is all", {{"x", "", ""}, {"y", "", "Work"}}, {}, {}, {"x", "y"}},
        {"category is case-sensitive", {{"x", "", "work"}, {"y", "", "Work"}}, "Work", {}, {"y"}},
        {"quotes, backslashes and control characters",
         {{"tab\there", "", "General", "line\nbreak\x01"}, {"say \"hi\" \\ back"}}, {}, {}, {"say \"hi\" \\ back", "tab\there"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A vault for each case, so entries of one case cannot turn up in the result of another.
        OpenVault ov;
        for (const Seed& s : c.seeds) ov.vault.add_entry(input_of(s)).value();
        auto got = ov.vault.get_entries(c.category, c.query);
        ASSERT_TRUE(got) << got.error().text();
        EXPECT_EQ(titles(*got), c.expected);
        // The page's text of the same list: every entry, in the same order, escaped the same way.
        const auto text = ov.vault.get_entries_json(c.category, c.query).value();
        EXPECT_EQ(text.json, vault::serialize_entries(*got));
        // The commas it notes are exactly those between its entries, where the page's pieces are cut.
        const auto every = answer_frames::cut(text.json, 1);
        // Where the cut gives no result, the listing must have noted no commas either.
        EXPECT_EQ(text.commas, every ? every->commas : std::vector<std::size_t>{});
    }
}

// The vault is opened but given no key. Entry 1 does not exist in it, yet the lookups must report
// the lock and not a missing row, so the lock has to be checked first.
TEST(VaultEntries, LockedVaultRefusesEveryOperationButLogging) {
    TempDir dir;
    Vault v = Vault::open(dir.file("vault.db")).value();
    const EntryInput e = input_of({"t"});
    const VaultError locked = VaultError::locked();
    EXPECT_EQ(v.add_entry(e).error(), locked);
    EXPECT_EQ(v.update_entry(1, e).error(), locked);
    EXPECT_EQ(v.get_entries({}, {}).error(), locked);
    EXPECT_EQ(v.get_entries_json({}, {}).error(), locked);
    // The callback fails the test when it is called, so the refusal must come without a single
    // piece being delivered.
    EXPECT_EQ(v.stream_entries_json({}, {}, [](std::size_t, std::string) { FAIL(); }).error(), locked);
    EXPECT_EQ(v.get_recent_entries(5).error(), locked);
    EXPECT_EQ(v.get_trash().error(), locked);
    EXPECT_EQ(v.empty_trash().error(), locked);
    EXPECT_EQ(v.get_all_active_entries_decrypted().error(), locked);
    EXPECT_EQ(v.get_password(1).error(), locked);
    EXPECT_EQ(v.get_totp_secret_decrypted(1).error(), locked);
    EXPECT_EQ(v.get_categories().error(), locked);
    EXPECT_EQ(v.rename_category("a", "b").error(), locked);
    EXPECT_EQ(v.delete_category("a").error(), locked);
    EXPECT_EQ(v.get_all_tags().error(), locked);
    EXPECT_EQ(v.get_password_history(1).error(), locked);
    EXPECT_EQ(v.get_history_password(1, 1).error(), locked);
    EXPECT_EQ(v.find_entries_by_url("https://a").error(), locked);
    EXPECT_EQ(v.find_duplicates_by_url().error(), locked);
    EXPECT_EQ(v.collect_passwords_for_pwned_check().error(), locked);
    // An empty url is the exception: it is answered with an empty list even while locked, whereas
    // the lookup with a real url above is refused.
    EXPECT_EQ(v.find_entries_by_url("").value().size(), 0u);
    // Logging needs no key, which lets a failed unlock be recorded while the vault is still
    // locked.
    v.log_access("unlock_fail", "Contraseña incorrecta");
    const auto log = v.db.get_access_log(10).value();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].event_type, "unlock_fail");
}

// Follows one entry through both levels: the database handle returns the password as stored, and
// the vault's calls return it decrypted.
TEST(VaultEntries, StoredEncryptedAndReadBack) {
    OpenVault ov;
    Vault& v = ov.vault;
    EntryInput in = input_of({"Title", "https://a.example", "Work", "notes", "x,y", "me"}, "secret");
    in.totp_secret = "JBFHX9CSUMMI2IFV";
    const auto id = v.add_entry(in).value();
    const auto raw = v.db.get_password_enc(id).value();
    EXPECT_NE(raw, "secret");
    EXPECT_EQ(v.get_password(id).value(), "secret");
    EXPECT_EQ(v.get_totp_secret_decrypted(id).value(), "JBFHX9CSUMMI2IFV");
    const auto listed = v.get_entries({}, {}).value();
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0].title, "Title");
    EXPECT_EQ(listed[0].username, "me");
    EXPECT_EQ(listed[0].url, "https://a.example");
    EXPECT_EQ(listed[0].notes, "notes");
    EXPECT_EQ(listed[0].tags, "x,y");
    EXPECT_EQ(listed[0].custom_fields, "[]");
    EXPECT_EQ(listed[0].category, "Work");
    // A listing decrypts the descriptive fields but hands the password on as stored; reading it
    // takes a separate get_password call.
    EXPECT_EQ(listed[0].password_enc, raw);
    EXPECT_TRUE(listed[0].has_totp);
    // An empty field is stored empty, never as cipher text.
    const auto empty_id = v.add_entry({"", "", "", "", "", "", "note", "", "", ""}).value();
    EXPECT_EQ(v.db.get_password_enc(empty_id).value(), "");
    EXPECT_EQ(v.get_password(empty_id).value(), "");
}

// An unknown id is not treated alike everywhere. The two password lookups report a missing row,
// while the TOTP lookup returns an empty string, the same answer as for an entry without a secret.
TEST(VaultEntries, SingleValueErrors) {
    OpenVault ov;
    Vault& v = ov.vault;
    EXPECT_EQ(v.get_password(999).error().text(), "Error de base de datos: Query returned no rows");
    EXPECT_EQ(v.get_totp_secret_decrypted(999).value(), "");
    // The history row's id comes first, the entry's id second.
    EXPECT_EQ(v.get_history_password(1, 999).error().text(), "Error de base de datos: Query returned no rows");
    const auto id = v.add_entry(input_of({"t"})).value();
    // The two damaged values fail at different stages. "plain words" has a space, byte 32, at
    // offset 5 and is refused as base64; "QUJD" decodes to three bytes and is then too short to be
    // cipher text.
    v.db.execute("UPDATE entries SET password_enc='plain words', totp_secret='QUJD' WHERE id=?1", {id}).value();
    EXPECT_EQ(v.get_password(id).error().text(), "Error de cifrado: Invalid symbol 32, offset 5.");
    EXPECT_EQ(v.get_totp_secret_decrypted(id).error().text(), "Error de cifrado: Ciphertext demasiado corto");
}

// Both updates use the same input, so the row count tells how many of them archived the password
// they replaced. With "pw" and the type "password" that is 2, although the value stays the same;
// an empty new password or a type that differs even in case gives 0.
TEST(VaultEntries, UpdateHistoryRule) {
    struct Case { std::string_view name; std::string password; std::string type; std::size_t history_rows; };
    const Case cases[] = {
        {"same password twice still counts", "pw", "password", 2},
        {"empty password", "", "password", 0},
        {"other kinds keep no history", "pw", "note", 0},
        {"type match is exact", "pw", "Password", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        OpenVault ov;
        Vault& v = ov.vault;
        const auto id = v.add_entry(input_of({"t"}, "pw")).value();
        ASSERT_TRUE(v.update_entry(id, input_of({"t"}, c.password, c.type)));
        ASSERT_TRUE(v.update_entry(id, input_of({"t"}, c.password, c.type)));
        EXPECT_EQ(v.get_password_history(id).value().size(), c.history_rows);
    }
}

// The history list's own limit would hide a store that keeps one row too many, so the rows are counted
// in the table and the oldest pruned one must no longer open.
TEST(VaultEntries, HistoryStoresOnlyTheTenNewest) {
    test_support::FixedClock clock(test_support::at("2024-01-01T00:00:00Z"));
    OpenVault ov;
    Vault& v = ov.vault;
    const auto id = v.add_entry(input_of({"t"}, "pw0")).value();
    // An update archives the password it replaces, so twelve of them archive "pw0" to "pw11",
    // while "pw12" is current and has no history row. The ten newest are "pw2" to "pw11". The
    // clock moves on before each update so that they do not share one time.
    for (int i = 1; i <= 12; ++i) {
        clock.advance(std::chrono::seconds(1));
        ASSERT_TRUE(v.update_entry(id, input_of({"t"}, fmt::format("pw{}", i))));
    }
    const auto stored = v.db.query_one<std::int64_t>("SELECT COUNT(*) FROM password_history WHERE entry_id=?1", {id},
                                                     [](const database::Row& row) { return row.int64(0); });
    EXPECT_EQ(stored.value(), 10);

    const auto history = v.get_password_history(id).value();
    ASSERT_EQ(history.size(), 10u);
    EXPECT_EQ(v.get_history_password(history.front().id, id).value(), "pw11");
    EXPECT_EQ(v.get_history_password(history.back().id, id).value(), "pw2");
    // The twelve saves got consecutive ids; the eleventh-newest held "pw1" and is gone.
    const auto eleventh = history.back().id - 1;
    EXPECT_EQ(v.get_history_password(eleventh, id).error().text(), "Error de base de datos: Query returned no rows");
}

// The input of the update carries no TOTP secret, and that leaves the stored one in place instead
// of erasing it. Updating an id that does not exist succeeds and creates nothing, so the result
// does not tell a caller that the row was missing.
TEST(VaultEntries, UpdateKeepsTotpAndIgnoresMissingIds) {
    OpenVault ov;
    Vault& v = ov.vault;
    EntryInput in = input_of({"t"});
    in.totp_secret = "JBFHX9CSUMMI2IFV";
    const auto id = v.add_entry(in).value();
    ASSERT_TRUE(v.update_entry(id, input_of({"renamed"})));
    const auto listed = v.get_entries({}, {}).value();
    EXPECT_EQ(listed[0].title, "renamed");
    EXPECT_TRUE(listed[0].has_totp);
    EXPECT_EQ(v.get_totp_secret_decrypted(id).value(), "JBFHX9CSUMMI2IFV");
    EXPECT_TRUE(v.update_entry(12345, input_of({"ghost"})));
    EXPECT_EQ(v.get_entries({}, {}).value().size(), 1u);
}

// Runs three operations over one set of rows: lookup by url, grouping of duplicates and collection
// of passwords to check. The rows differ just enough to show which of them each operation leaves
// out.
TEST(VaultEntries, UrlLookupsAndPwnedCandidates) {
    OpenVault ov;
    Vault& v = ov.vault;
    const auto a = v.add_entry(input_of({"a", "https://x.example/"}, "p1")).value();
    v.add_entry(input_of({"b", "https://x.example"}, "p2")).value();
    // Differs from "a" by a capital letter in the host, and urls are compared exactly, so it joins
    // no group. Its empty password keeps it out of the collected list.
    v.add_entry(input_of({"c", "https://X.example/"}, "")).value();
    const auto d = v.add_entry(input_of({"d", "https://x.example/"}, "p1")).value();
    // Two notes that share a url must not form a group; if they did, there would be two groups
    // instead of one.
    v.add_entry(input_of({"n1", "https://notes.example"}, "", "note")).value();
    v.add_entry(input_of({"n2", "https://notes.example"}, "", "note")).value();
    // Its password is sealed under another key and no longer opens, while title and url still do.
    // The entry therefore stays in the lookup and in the duplicates, and the password collection
    // skips it instead of failing as a whole.
    const auto broken = v.add_entry(input_of({"e", "https://x.example/"}, "p3")).value();
    v.db.execute("UPDATE entries SET password_enc=?1 WHERE id=?2",
                 {crypto::encrypt("p3", key_of(1).bytes()).value(), broken})
        .value();
    // Deleted below, so it must be missing from all three results.
    const auto gone = v.add_entry(input_of({"f", "https://x.example/"}, "p4")).value();
    v.db.delete_entry(gone).value();

    EXPECT_EQ(titles(v.find_entries_by_url("https://x.example/").value()), (std::vector<std::string>{"a", "d", "e"}));
    // Urls are not normalised: the trailing slash alone keeps "b" apart from "a", "d" and "e".
    EXPECT_EQ(titles(v.find_entries_by_url("https://x.example").value()), (std::vector<std::string>{"b"}));

    const auto groups = v.find_duplicates_by_url().value();
    ASSERT_EQ(groups.size(), 1u);
    EXPECT_EQ(titles(groups[0]), (std::vector<std::string>{"a", "d", "e"}));

    const auto pwned = v.collect_passwords_for_pwned_check().value();
    // The entries were added one after another, so a + 1 is the id of "b". The password "p1" is
    // listed for both entries that use it, not merged into one.
    const std::vector<std::pair<std::int64_t, std::string>> expected = {{a, "p1"}, {a + 1, "p2"}, {d, "p1"}};
    EXPECT_EQ(pwned, expected);
}

// Two active entries and a trashed one share the category "Old", which shows which operations
// reach into the trash.
TEST(VaultEntries, CategoriesTagsAndTrash) {
    OpenVault ov;
    Vault& v = ov.vault;
    v.add_entry(input_of({"a", "", "Old", "", "work, home"})).value();
    v.add_entry(input_of({"b", "", "Old", "", "home,travel"})).value();
    const auto t = v.add_entry(input_of({"c", "", "Old"})).value();
    // The replaced password becomes a history row, which emptying the trash has to remove together
    // with the entry.
    v.update_entry(t, input_of({"c", "", "Old"}, "pw2")).value();
    v.db.delete_entry(t).value();

    // Tags are split at commas, trimmed, merged and sorted, so "work, home" and "home,travel" give
    // three.
    EXPECT_EQ(v.get_all_tags().value(), (std::vector<std::string>{"home", "travel", "work"}));
    EXPECT_EQ(v.get_categories().value(), (std::vector<std::string>{"Old"}));
    // The count covers the two active entries, which move to "General". The trashed one keeps
    // "Old", and that name no longer appears among the categories.
    EXPECT_EQ(v.delete_category("Old").value(), 2);
    EXPECT_EQ(v.get_categories().value(), (std::vector<std::string>{"General"}));
    EXPECT_EQ(v.get_trash().value()[0].category, "Old");
    EXPECT_EQ(v.rename_category("General", "New").value(), 2);
    EXPECT_EQ(titles(v.get_trash().value()), (std::vector<std::string>{"c"}));
    EXPECT_EQ(v.empty_trash().value(), 1);
    EXPECT_TRUE(v.get_trash().value().empty());
    EXPECT_TRUE(v.get_password_history(t).value().empty());
}

TEST(VaultEntries, RecentEntriesInUseOrder) {
    OpenVault ov;
    Vault& v = ov.vault;
    test_support::FixedClock clock(test_support::at("2030-01-01T00:00:00Z"));
    std::vector<std::int64_t> ids;
    for (const char* t : {"one", "two", "three"}) ids.push_back(v.add_entry(input_of({t})).value());
    // The clock moves before each use so that the two uses get different times. "one" is used last
    // and must lead; "two" is not used and so is missing from the list.
    for (auto id : {ids[2], ids[0]}) {
        clock.advance(std::chrono::seconds(1));
        v.db.mark_entry_used(id).value();
    }
    EXPECT_EQ(titles(v.get_recent_entries(5).value()), (std::vector<std::string>{"one", "three"}));
    EXPECT_EQ(titles(v.get_recent_entries(1).value()), (std::vector<std::string>{"one"}));
    EXPECT_TRUE(v.get_recent_entries(0).value().empty());
    // A negative limit means no limit: both used entries come back.
    EXPECT_EQ(v.get_recent_entries(-1).value().size(), 2u);
}

// Large lists are decrypted across threads; the result must equal the one-thread result.
TEST(VaultEntries, LargeListsKeepOrderAndContent) {
    OpenVault ov;
    Vault& v = ov.vault;
    // Titles count down while ids count up, so sorting has to reverse the whole stored order. The
    // four digits are padded with zeros to make text order equal number order.
    for (int i = 0; i < 1500; ++i)
        v.add_entry(input_of({fmt::format("entry {:04}", 1499 - i), fmt::format("https://{}.example", i)})).value();
    const auto parallel = v.get_all_active_entries_decrypted().value();
    const auto serial = vault::decrypt_entries(v.db.get_all_active_entries().value(), v.key->bytes());
    ASSERT_EQ(parallel.size(), serial.size());
    for (std::size_t i = 0; i < serial.size(); ++i) {
        EXPECT_EQ(parallel[i].id, serial[i].id);
        EXPECT_EQ(parallel[i].title, serial[i].title);
        EXPECT_EQ(parallel[i].url, serial[i].url);
    }
    const auto sorted = v.get_entries({}, {}).value();
    EXPECT_EQ(sorted.front().title, "entry 0000");
    EXPECT_EQ(sorted.back().title, "entry 1499");
}

// The list a streamed listing stands for, its pieces gathered from the threads that wrote them.
std::string streamed_list(Vault& v, std::optional<std::string_view> category, std::optional<std::string_view> query) {
    // Pieces can arrive from several threads at once and in any order, so the map is guarded by a
    // mutex and keyed by the index of the piece.
    std::mutex mutex;
    std::map<std::size_t, std::string> pieces;
    const auto listed = v.stream_entries_json(category, query, [&](std::size_t index, std::string piece) {
                             std::lock_guard lock(mutex);
                             // emplace reports false for an index that is already there, so a
                             // piece delivered twice fails the test.
                             EXPECT_TRUE(pieces.emplace(index, std::move(piece)).second) << index;
                         }).value();
    EXPECT_EQ(pieces.size(), listed.pieces);
    return test_support::streamed_list(pieces, listed.order);
}

// Long lists are read and worked on in batches across threads: filtering, category and the
// stable order among equal titles must come out as one thread would produce them.
TEST(VaultEntries, LargeListsFilterAndSortLikeOneThread) {
    OpenVault ov;
    Vault& v = ov.vault;
    // The titles come to just seven once lower-cased, so about 286 entries tie on each and the
    // stable order is really put to the test. Every third entry, starting with the first, is in
    // "Trabajo".
    for (int i = 0; i < 2000; ++i)
        v.add_entry(input_of({fmt::format("{} {}", i % 2 ? "GRUPO" : "grupo", i % 7),
                              fmt::format("https://h{}.example", i), i % 3 ? "General" : "Trabajo"}))
            .value();
    // Rows as later versions and damage leave them: a title that is no text (left out of
    // every list), sync and use columns set, and a missing client edit time.
    v.db.execute_batch("UPDATE entries SET title = X'00ff' WHERE id IN (5, 1300);"
                       "UPDATE entries SET cloud_id = 'c-' || id, synced_at = '2026-01-02 03:04:05', "
                       "last_used_at = '2026-02-03 04:05:06', is_favorite = 1 WHERE id % 50 = 0;"
                       "UPDATE entries SET client_updated_at = NULL WHERE id % 60 = 0;")
        .value();
    // Plain ASCII titles and urls, so a byte-wise lower-casing is the reference.
    auto lower = [](std::string s) {
        // std::tolower is defined for EOF and the values of unsigned char, so the parameter type
        // keeps a negative char from reaching it.
        std::ranges::transform(s, s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        return s;
    };
    struct Case {
        std::optional<std::string_view> category;
        std::optional<std::string_view> query;
    };
    const Case cases[] = {{{}, {}}, {"Trabajo", {}}, {{}, "H1"}, {"General", "grupo 3"}, {{}, "no such text"}};
    for (const auto& c : cases) {
        auto expected = vault::decrypt_entries(v.db.get_entries(c.category).value(), v.key->bytes());
        // Username, notes and tags are empty in these rows, so the reference filter looks at title
        // and url alone.
        if (c.query)
            std::erase_if(expected, [&](const vault::Entry& e) {
                const std::string q = lower(std::string(*c.query));
                return lower(e.title).find(q) == std::string::npos && lower(e.url).find(q) == std::string::npos;
            });
        std::ranges::stable_sort(expected, {}, [&](const vault::Entry& e) { return lower(e.title); });
        const auto got = v.get_entries(c.category, c.query).value();
        ASSERT_EQ(got.size(), expected.size()) << c.category.value_or("") << "/" << c.query.value_or("");
        if (!c.category && !c.query) {
            // 2000 rows less the two whose title was turned into a blob.
            ASSERT_EQ(got.size(), 1998u);
        }
        EXPECT_EQ(v.get_entries_json(c.category, c.query).value().json, vault::serialize_entries(expected));
        // The reference is parsed and written again, so the streamed text is compared with the
        // JSON writer's form of the list and not with the serialiser's own bytes.
        EXPECT_EQ(streamed_list(v, c.category, c.query), json::write(*json::parse_strict(vault::serialize_entries(expected))));
        for (std::size_t i = 0; i < got.size(); ++i) {
            EXPECT_EQ(got[i].id, expected[i].id);
            EXPECT_EQ(got[i].title, expected[i].title);
            EXPECT_EQ(got[i].url, expected[i].url);
        }
    }
}

}  // namespace
