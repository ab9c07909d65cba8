/*
 * Checks a vault's encrypted backup texts and the settings and due rule of its automatic backups.
 * The backup tests fill a source vault, export it to one line of text made of a prefix, a version,
 * a salt and cipher text, and import that into a target vault that holds a different key, where
 * describe_entries flattens the result for one comparison. Version 1 texts open with a password,
 * version 2 texts with a key derived from the vault key. The settings and schedule tests write
 * through the same source vault and read the configuration or the due decision back. The schedule
 * tests also change the time zone of the whole process, so they must put it back afterwards.
 */
#include "test_support.h"
#include "vault/backup.h"
#include "vault/vault.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <numeric>
#include <sstream>

namespace {

using backup::AutoBackupConfig;
using test_support::at;
using vault::EntryInput;
using vault::Vault;

// Fills the 32 bytes with first, first + 1 and so on: 0 gives 0 to 31 and 100 gives 100 to 131.
// The bytes are fixed because the version 2 golden text opens only with the key that starts at 0.
crypto::SecretKey counting_key(std::uint8_t first) {
    std::array<std::uint8_t, 32> raw;
    std::iota(raw.begin(), raw.end(), first);
    return crypto::SecretKey(raw);
}

// Reads in binary mode so that the bytes reach the test unchanged. A file that cannot be opened
// yields an empty string, which the callers catch by asserting the prefix first.
std::string read_fixture(const std::string& name) {
    std::ifstream in(std::string(TESSARINE_FIXTURES) + "/" + name, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The initialiser is positional, so it depends on the field order of EntryInput: title, username,
// password, url, notes, category, entry type, TOTP secret, custom fields, tags.
EntryInput input(std::string title, std::string password = "", std::string totp = "") {
    return EntryInput{std::move(title), "user", std::move(password), "https://example.org", "", "General",
                      "password", std::move(totp), "[]", ""};
}

// One readable line per active entry, secrets included, in store order.
std::string describe_entries(Vault& v) {
    auto entries = v.get_all_active_entries_decrypted();
    // A failed read becomes a bracketed text instead of an empty one, so it cannot pass for an
    // empty vault in a comparison.
    if (!entries) return "<" + entries.error().text() + ">";
    std::string out;
    for (const auto& e : *entries) {
        // "<bad>" keeps a field that fails to decrypt apart from one that decrypts to nothing,
        // which shows as an empty column.
        out += e.title + "|" + e.username + "|" + v.get_password(e.id).value_or("<bad>") + "|" + e.url + "|" + e.notes +
               "|" + e.category + "|" + e.entry_type + "|" + v.get_totp_secret_decrypted(e.id).value_or("<bad>") +
               "|" + e.custom_fields + "|" + e.tags + "\n";
    }
    return out;
}

// The two vaults have different keys, so an import that succeeds in target cannot have leaned on
// the key of source.
class VaultFixture : public ::testing::Test {
protected:
    // Installs a known key directly, with no master password involved. It throws on failure
    // because the fatal gtest assertions need a function that returns void.
    Vault make_vault(const std::string& name, std::uint8_t key_start) {
        auto opened = Vault::open(dir.file(name));
        if (!opened) throw std::runtime_error(opened.error().message);
        opened->install_key(counting_key(key_start));
        return std::move(*opened);
    }

    void SetUp() override {
        source.emplace(make_vault("source.db", 0));
        target.emplace(make_vault("target.db", 100));
    }

    std::int64_t add(Vault& v, const EntryInput& in) { return v.add_entry(in).value(); }

    // Writes the raw column, past the vault's encryption, to plant damaged data. SQL cannot bind a
    // column name as a parameter, so column is pasted into the statement and must be a literal
    // from the test; value and id are bound.
    void set_column(Vault& v, std::int64_t id, std::string_view column, std::string_view value) {
        v.db.execute("UPDATE entries SET " + std::string(column) + "=?1 WHERE id=?2", {value, id}).value();
    }

    // Declared before the vaults and so destroyed after them: both databases are closed before
    // their directory object goes away.
    test_support::TempDir dir;
    std::optional<Vault> source;
    std::optional<Vault> target;
};

using EncryptedBackup = VaultFixture;

TEST_F(EncryptedBackup, RoundTripCarriesReadableFieldsAndSkipsTrash) {
    add(*source, EntryInput{"Correo \"trabajo\"", "ana", "s3cr,et", "https://mail.example", "línea 1\nlínea 2 ✓",
                            "Trabajo", "password", "JBFHX9CSUMMI2IFV", R"([{"k":"v"}])", "a,b"});
    add(*source, EntryInput{"Nota", "", "", "", "texto", "Personal", "note", "", "[]", ""});
    // Deleted on the next line, this entry must be missing from the payload and from the import
    // count of 3.
    const auto trashed = add(*source, input("En la papelera", "x"));
    ASSERT_TRUE(source->db.delete_entry(trashed));
    // Damaged fields: the password and secret come out empty, the title as stored.
    const auto damaged = add(*source, input("t", "p", "S"));
    // These writes replace cipher text with plain values. "no-es-cifrado" contains hyphens, which
    // standard base64 does not allow, while "AAAA" is well-formed base64 for just three bytes, so
    // the two secrets are damaged in different ways.
    set_column(*source, damaged, "title", "título sin cifrar");
    set_column(*source, damaged, "password_enc", "no-es-cifrado");
    set_column(*source, damaged, "totp_secret", "AAAA");

    // Non-ASCII characters and a trailing space check that the password is used as given; trimming
    // on one side alone would make the import fail.
    const std::string password = "contraseña 🔑 ";
    auto text = source->export_encrypted_backup(password);
    ASSERT_TRUE(text) << text.error().text();
    EXPECT_TRUE(text->starts_with("TSBK.1.")) << *text;
    EXPECT_EQ(text->find('\n'), std::string::npos);
    EXPECT_EQ(text->substr(7, 25).back(), '.');  // 24 salt characters, then the cipher text

    // The comparison covers the whole text, so it pins the key order (alphabetical), the absence
    // of spaces, the unescaped UTF-8 and the fact that custom_fields travels as a JSON string and
    // not as a nested array. Inside these raw literals \n is a backslash and an n, as JSON writes
    // it.
    const std::string expected_payload =
        R"([{"category":"Trabajo","custom_fields":"[{\"k\":\"v\"}]","entry_type":"password",)"
        R"("notes":"línea 1\nlínea 2 ✓","password":"s3cr,et","tags":"a,b","title":"Correo \"trabajo\"",)"
        R"("totp_secret":"JBSWY3DPEHPK3PXP","url":"https://mail.example","username":"ana"},)"
        R"({"category":"Personal","custom_fields":"[]","entry_type":"note","notes":"texto","password":"",)"
        R"("tags":"","title":"Nota","totp_secret":"","url":"","username":""},)"
        R"({"category":"General","custom_fields":"[]","entry_type":"password","notes":"","password":"",)"
        R"("tags":"","title":"título sin cifrar","totp_secret":"","url":"https://example.org","username":"user"}])";
    EXPECT_EQ(backup::open_with_password(*text, password), expected_payload);

    ASSERT_EQ(target->import_encrypted_backup(*text, password), 3u);
    // The damaged password and secret show as empty here and not as "<bad>": the import stored
    // them as proper empty values under the key of target.
    EXPECT_EQ(describe_entries(*target),
              "Correo \"trabajo\"|ana|s3cr,et|https://mail.example|línea 1\nlínea 2 ✓|Trabajo|password|"
              "JBFHX9CSUMMI2IFV|[{\"k\":\"v\"}]|a,b\n"
              "Nota||||texto|Personal|note||[]|\n"
              "título sin cifrar|user||https://example.org||General|password||[]|\n");

    // Nothing is merged: a second import adds every entry again.
    ASSERT_EQ(target->import_encrypted_backup(*text, password), 3u);
    EXPECT_EQ(target->get_all_active_entries_decrypted()->size(), 6u);
}

TEST_F(EncryptedBackup, FreshSaltAndNonceEachTimeAndEmptyPasswordWorks) {
    add(*source, input("uno", "p1"));
    auto first = source->export_encrypted_backup("");
    auto second = source->export_encrypted_backup("");
    ASSERT_TRUE(first && second);
    // The first 31 characters are the 7 of "TSBK.1." and the 24 of the salt, so this compares the
    // salts alone.
    EXPECT_NE(first->substr(0, 31), second->substr(0, 31));
    EXPECT_NE(*first, *second);
    // Each text carries its own salt, so both open with the same password although their keys
    // differ.
    EXPECT_EQ(target->import_encrypted_backup(*first, ""), 1u);
    EXPECT_EQ(target->import_encrypted_backup(*second, ""), 1u);
    const std::string line = "uno|user|p1|https://example.org||General|password||[]|\n";
    EXPECT_EQ(describe_entries(*target), line + line);
}

TEST_F(EncryptedBackup, EmptyVaultGivesEmptyArray) {
    auto text = source->export_encrypted_backup("pw");
    ASSERT_TRUE(text);
    // An empty vault still produces a full frame around "[]", and importing it succeeds with a
    // count of 0 instead of reporting an error.
    EXPECT_EQ(backup::open_with_password(*text, "pw"), "[]");
    EXPECT_EQ(target->import_encrypted_backup(*text, "pw"), 0u);
}

TEST_F(EncryptedBackup, LockedVaultRefusesAllThree) {
    source->lock();
    const std::string locked(vault::ERR_LOCKED);
    EXPECT_EQ(source->export_encrypted_backup("pw").error().text(), locked);
    EXPECT_EQ(source->export_auto_backup().error().text(), locked);
    // "garbage" would fail as a malformed text, so getting the locked error proves that the lock
    // is checked before the content is parsed.
    EXPECT_EQ(source->import_encrypted_backup("garbage", "pw").error().text(), locked);
}

TEST_F(EncryptedBackup, MalformedTextsFailWithTheirTextAndAddNothing) {
    // One derivation shared by every crafted text; each import still derives its own key.
    const std::array<std::uint8_t, 16> salt{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    const std::string salt_b64 = crypto::base64_encode(salt);
    const crypto::SecretKey key = backup::password_key("pw", salt);
    // Seals any payload with the right key, so a crafted text gets past decryption and can only be
    // refused for its JSON.
    auto crafted = [&](std::string_view payload) {
        return backup::seal(backup::VERSION_PASSWORD, salt, payload, key.bytes()).value();
    };
    const std::string good = crafted(R"([{"title":"x"}])");
    // Base64 has no dots, so the last dot marks the start of the cipher text.
    const std::string cipher = good.substr(good.rfind('.') + 1);
    // Takes the message from the parser itself, so the test pins the prefix and the passing on of
    // the message, not the parser's wording.
    auto json_error = [](std::string_view plain) {
        return std::string(backup::ERR_JSON_PREFIX) + json::parse_strict(plain).error();
    };

    struct Case {
        std::string content;
        std::string password;
        std::string error;
    };
    const std::string format(backup::ERR_FORMAT), wrong(backup::ERR_PASSWORD);
    // The rows follow the order of the checks: frame, salt, decryption, JSON. In the salt rows, 42
    // is the code of '*' at offset 12; 5 characters can never be whole base64; and 16 bytes leave
    // four spare bits in the last symbol, which 'A' keeps at zero and 'B' does not. Cutting 4
    // characters leaves the base64 length valid, so the refusal comes from decryption. Text after
    // a further dot counts as cipher text and also fails there, while an empty cipher part reads
    // as empty plain text and fails as JSON.
    const Case cases[] = {
        {"", "pw", format},
        {"TSBK.1." + salt_b64, "pw", format},
        {"TSBK1." + salt_b64 + "." + cipher, "pw", format},
        {"XSBK.1." + salt_b64 + "." + cipher, "pw", format},
        {"tsbk.1." + salt_b64 + "." + cipher, "pw", format},
        {" TSBK.1." + salt_b64 + "." + cipher, "pw", format},
        // A version-2 frame is read with the vault key, which does not open a password backup's text.
        {"TSBK.2." + salt_b64 + "." + cipher, "pw", std::string(backup::ERR_AUTO_KEY)},
        {"TSBK.01." + salt_b64 + "." + cipher, "pw", format},
        {"TSBK.1 ." + salt_b64 + "." + cipher, "pw", format},
        {"TSBK.1.AQIDBAUGBwgJ*gsMDQ4PEA==." + cipher, "pw", "Backup corrupto: Invalid symbol 42, offset 12."},
        {"TSBK.1.AQIDB." + cipher, "pw", "Backup corrupto: Invalid input length: 5"},
        {"TSBK.1.AQIDBAUGBwgJCgsMDQ4PEA." + cipher, "pw", "Backup corrupto: Invalid padding"},
        {"TSBK.1.AQIDBAUGBwgJCgsMDQ4PEB==." + cipher, "pw", "Backup corrupto: Invalid last symbol 66, offset 21."},
        {good, "Pw", wrong},
        {good, "pw ", wrong},
        {good + "\n", "pw", wrong},
        {good + ".x", "pw", wrong},
        {"TSBK.1." + salt_b64 + "." + cipher.substr(0, cipher.size() - 4), "pw", wrong},
        {"TSBK.1." + salt_b64 + ".", "pw", json_error("")},
        {crafted("no es json"), "pw", json_error("no es json")},
        {crafted(R"([{"title":"a"},)"), "pw", json_error(R"([{"title":"a"},)")},
        {crafted(R"({"title":"a"})"), "pw", std::string(backup::ERR_JSON_PREFIX) + "invalid type: map, expected a sequence"},
        {crafted(R"("[]")"), "pw", std::string(backup::ERR_JSON_PREFIX) + "invalid type: string \"[]\", expected a sequence"},
    };
    for (const auto& c : cases) {
        auto r = target->import_encrypted_backup(c.content, c.password);
        ASSERT_FALSE(r) << c.content;
        EXPECT_EQ(r.error().kind, vault::VaultError::Kind::Other) << c.content;
        EXPECT_EQ(r.error().text(), c.error) << c.content;
    }
    EXPECT_EQ(describe_entries(*target), "");
    // The unmodified text still imports, so the rows above failed because of their changes and not
    // because the crafted frame or the shared key was wrong.
    EXPECT_EQ(target->import_encrypted_backup(good, "pw"), 1u);
}

TEST_F(EncryptedBackup, OddElementsTakeDefaultsAndSaltMayHaveAnyLength) {
    // Eight elements, and each becomes an entry, even the number, the string, the null and the
    // array. A missing or wrongly typed field takes its default, but an empty string is a value
    // and is kept: {"title":""} stays untitled with "" while {"title":5} becomes "Sin título".
    // Likewise a null category turns into "General" and an empty one stays empty.
    const std::string payload =
        R"([{},7,"x",null,[],{"title":""},{"title":5,"username":"u","extra":1,"category":null},)"
        R"({"title":"T","category":"","entry_type":"card","custom_fields":"","tags":"t","totp_secret":"S",)"
        R"("password":"p","url":"w","notes":"n"}])";
    // A salt part of no characters decodes to an empty salt.
    const crypto::SecretKey key = backup::password_key("pw", {});
    const std::string text = backup::seal(backup::VERSION_PASSWORD, {}, payload, key.bytes()).value();
    // The two adjacent dots are the empty salt part.
    ASSERT_TRUE(text.starts_with("TSBK.1.."));

    ASSERT_EQ(target->import_encrypted_backup(text, "pw"), 8u);
    const std::string untitled = "Sin título|||||General|password||[]|\n";
    EXPECT_EQ(describe_entries(*target), untitled + untitled + untitled + untitled + untitled +
                                             "|||||General|password||[]|\n"
                                             "Sin título|u||||General|password||[]|\n"
                                             "T||p|w|n||card|S||t\n");
}

TEST_F(EncryptedBackup, GoldenVersionOneTextStillImports) {
    // Made once by an earlier build; guards the password key derivation and the framing.
    const std::string text = read_fixture("backup_v1.tsbk");
    ASSERT_TRUE(text.starts_with("TSBK.1."));
    ASSERT_EQ(target->import_encrypted_backup(text, "clave de prueba"), 2u);
    EXPECT_EQ(describe_entries(*target),
              "Correo|ana|s3cr3t\"|https://example.org|línea 1\nlínea 2|Trabajo|password|JBFHX9CSUMMI2IFV|[]|a,b\n"
              "Nota||||texto|General|note||[]|\n");
}

TEST_F(EncryptedBackup, AutoBackupIsKeyedFromTheVaultKey) {
    add(*source, input("auto", "pw1", "SECRET"));
    auto text = source->export_auto_backup();
    ASSERT_TRUE(text) << text.error().text();
    ASSERT_TRUE(text->starts_with("TSBK.2.")) << *text;
    ASSERT_EQ(text->at(7 + 24), '.');
    // The prefix takes 7 characters and the salt with its dot 25, so the cipher text starts at
    // index 32.
    const std::string cipher = text->substr(7 + 25);
    // The frame has a salt part, but this key is derived from the vault key alone, so reading the
    // cipher text needs nothing from the salt.
    const crypto::SecretKey key = backup::auto_key(source->key->bytes());
    EXPECT_EQ(crypto::decrypt(cipher, key.bytes()),
              R"([{"category":"General","custom_fields":"[]","entry_type":"password","notes":"","password":"pw1",)"
              R"("tags":"","title":"auto","totp_secret":"SECRET","url":"https://example.org","username":"user"}])");
    // The entries and the key are the same for both exports, so the texts can differ only in what
    // each export draws afresh.
    EXPECT_NE(source->export_auto_backup().value(), *text);
}

// An automatic backup is restored with the key of the vault that wrote it; any other key names the
// likely cause instead of calling the file malformed.
TEST_F(EncryptedBackup, AutoBackupRestoresWithTheVaultKeyThatWroteIt) {
    add(*source, input("auto", "pw1", "SECRET"));
    const std::string text = source->export_auto_backup().value();
    const std::string before = describe_entries(*source);

    // A separate database with the same key bytes as source: what matters is the key, not the file
    // that wrote the backup.
    Vault same_key = make_vault("same-key.db", 0);
    EXPECT_EQ(same_key.import_encrypted_backup(text, ""), 1u);
    EXPECT_EQ(same_key.import_encrypted_backup(text, "any password is ignored"), 1u);
    EXPECT_EQ(describe_entries(same_key), before + before);

    EXPECT_EQ(target->import_encrypted_backup(text, "").error().text(), backup::ERR_AUTO_KEY);
    EXPECT_EQ(describe_entries(*target), "");
    // Swapping the last four characters keeps the base64 length valid. Decryption cannot tell
    // altered text from a wrong key, so both give the same error.
    const std::string tampered = text.substr(0, text.size() - 4) + "AAAA";
    EXPECT_EQ(same_key.import_encrypted_backup(tampered, "").error().text(), backup::ERR_AUTO_KEY);
    // A version-1 text still needs its password.
    const std::string v1 = source->export_encrypted_backup("pw").value();
    EXPECT_EQ(target->import_encrypted_backup(v1, "").error().text(), backup::ERR_PASSWORD);
    // The import works although target has another vault key, because a version 1 text depends on
    // its password only.
    EXPECT_EQ(target->import_encrypted_backup(v1, "pw"), 1u);
}

TEST(AutoBackupKey, GoldenVersionTwoTextPinsTheLabel) {
    // Made once with the key 0, 1, …, 31; a changed label or key rule no longer opens it.
    const std::string text = read_fixture("auto_backup_v2.tsbk2");
    ASSERT_TRUE(text.starts_with("TSBK.2.")) << text;
    const crypto::SecretKey key = backup::auto_key(counting_key(0).bytes());
    EXPECT_EQ(crypto::decrypt(text.substr(7 + 25), key.bytes()),
              R"([{"category":"Trabajo","custom_fields":"[]","entry_type":"password","notes":"línea 1\nlínea 2",)"
              R"("password":"s3cr3t\"","tags":"a,b","title":"Correo","totp_secret":"JBSWY3DPEHPK3PXP",)"
              R"("url":"https://example.org","username":"ana"},{"category":"General","custom_fields":"[]",)"
              R"("entry_type":"note","notes":"texto","password":"","tags":"","title":"Nota","totp_secret":"",)"
              R"("url":"","username":""}])");
}

using AutoBackupSettings = VaultFixture;

TEST_F(AutoBackupSettings, StoredTextsReadTolerantly) {
    struct Case {
        // An empty optional means the setting is absent, which is a different case from an empty
        // stored text.
        std::optional<std::string> enabled, interval, dir, hour;
        AutoBackupConfig expected;
    };
    const auto none = std::nullopt;
    // Only the exact text "true" enables. Numbers may carry a plus sign and leading zeros, so
    // "+0012" is 12, but a space, a unit or a second sign makes them unreadable, and then the
    // interval falls back to 168 hours, one week, and the hour to -1, meaning none. The largest
    // 64-bit value is accepted and the next one up falls back. An hour must be 0 to 23: "-0"
    // passes as 0, while "24" and "-1" give -1. The directory keeps its spaces.
    const Case cases[] = {
        {none, none, none, none, {false, 168, "", -1}},
        {"true", "24", "/tmp/b", "7", {true, 24, "/tmp/b", 7}},
        {"TRUE", "0", "", "0", {false, 0, "", 0}},
        {"yes", "+0012", " d ", "+23", {false, 12, " d ", 23}},
        {"true ", "18446744073709551615", "x", "-0", {false, std::numeric_limits<std::uint64_t>::max(), "x", 0}},
        {"false", "18446744073709551616", "", "24", {false, 168, "", -1}},
        {"true", " 12", "", "-1", {true, 168, "", -1}},
        {"true", "-12", "", "-5", {true, 168, "", -1}},
        {"true", "12h", "", "7 ", {true, 168, "", -1}},
        {"true", "+", "", "+-3", {true, 168, "", -1}},
        {"true", "", "", "", {true, 168, "", -1}},
        {"true", "++1", "", "99999999999999999999", {true, 168, "", -1}},
    };
    for (const auto& c : cases) {
        const std::pair<std::string_view, const std::optional<std::string>*> keys[] = {
            {backup::KEY_ENABLED, &c.enabled}, {backup::KEY_INTERVAL_HOURS, &c.interval},
            {backup::KEY_DIR, &c.dir}, {backup::KEY_HOUR, &c.hour}};
        for (const auto& [key, value] : keys) {
            // All cases share one database, so an absent setting has to be deleted or the value of
            // the previous case would be read.
            if (*value) {
                ASSERT_TRUE(source->db.set_setting(key, **value));
            } else {
                ASSERT_TRUE(source->db.delete_setting(key));
            }
        }
        EXPECT_EQ(source->get_auto_backup_config(), c.expected)
            << c.enabled.value_or("-") << " " << c.interval.value_or("-") << " " << c.hour.value_or("-");
    }
    // Readable while locked.
    source->lock();
    EXPECT_EQ(source->get_auto_backup_config().interval_hours, 168u);
}

TEST_F(AutoBackupSettings, WritesCanonicalTextsAndLeavesLastAlone) {
    struct Case {
        bool enabled;
        std::uint64_t interval;
        std::string dir;
        std::int32_t hour;
        std::string stored;  // enabled|interval|dir|hour
    };
    // An hour outside 0 to 23 is stored as -1 and not clamped to the nearest valid one: 24 does
    // not become 23, nor -7 become 0.
    const Case cases[] = {
        {true, 24, "/home/ana/copias", 3, "true|24|/home/ana/copias|3"},
        {false, 0, "", 0, "false|0||0"},
        {true, std::numeric_limits<std::uint64_t>::max(), " a b ", 23, "true|18446744073709551615| a b |23"},
        {true, 168, "d", 24, "true|168|d|-1"},
        {true, 168, "d", 30, "true|168|d|-1"},
        {true, 168, "d", -7, "true|168|d|-1"},
        {true, 168, "d", std::numeric_limits<std::int32_t>::min(), "true|168|d|-1"},
    };
    ASSERT_TRUE(source->db.set_setting(backup::KEY_LAST, "2025-01-01T00:00:00+00:00"));
    source->lock();  // needs no key
    for (const auto& c : cases) {
        ASSERT_TRUE(source->set_auto_backup_config(c.enabled, c.interval, c.dir, c.hour));
        std::string stored;
        for (auto key : {backup::KEY_ENABLED, backup::KEY_INTERVAL_HOURS, backup::KEY_DIR, backup::KEY_HOUR})
            stored += source->db.get_setting(key).value_or("<absent>") + "|";
        // The loop puts a bar after every value, the last one included, hence the extra bar on the
        // expected text.
        EXPECT_EQ(stored, c.stored + "|");
    }
    EXPECT_EQ(source->db.get_setting(backup::KEY_LAST), "2025-01-01T00:00:00+00:00");
}

TEST_F(AutoBackupSettings, FailedWriteIsReportedAndLaterWritesStillHappen) {
    // The trigger makes SQLite reject just the interval row. Its literal has to match the text of
    // KEY_INTERVAL_HOURS, or it would never fire.
    source->db
        .execute_batch("CREATE TRIGGER refuse_interval BEFORE INSERT ON settings "
                       "WHEN NEW.key = 'auto_backup_interval_hours' BEGIN SELECT RAISE(ABORT, 'escritura rechazada'); END;")
        .value();
    auto r = source->set_auto_backup_config(true, 24, "/d", 5);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "Error de base de datos: escritura rechazada");
    // The enabled flag, the directory and the hour are stored despite the error: the four writes
    // are not one transaction, so a caller that sees a failure may be left with a partly updated
    // configuration.
    EXPECT_EQ(source->db.get_setting(backup::KEY_ENABLED), "true");
    EXPECT_EQ(source->db.get_setting(backup::KEY_INTERVAL_HOURS), std::nullopt);
    EXPECT_EQ(source->db.get_setting(backup::KEY_DIR), "/d");
    EXPECT_EQ(source->db.get_setting(backup::KEY_HOUR), "5");
}

// The schedule runs in a zone with daylight saving: Madrid, CET (+01:00) in winter and CEST
// (+02:00) in summer; 2025-03-30 skips 02:00-03:00 and 2025-10-26 repeats 02:00-03:00.
class AutoBackupSchedule : public VaultFixture {
protected:
    void SetUp() override {
        VaultFixture::SetUp();
        // The value is copied before setenv runs, since that call may invalidate the pointer from
        // getenv. An empty optional records that TZ was not set at all.
        if (const char* tz = std::getenv("TZ")) saved_tz = tz;
        ::setenv("TZ", "Europe/Madrid", 1);
        ::tzset();
    }
    // gtest runs this even after a fatal assertion, so a failing case does not leave its zone
    // behind for later tests in the process.
    void TearDown() override {
        if (saved_tz) ::setenv("TZ", saved_tz->c_str(), 1);
        else ::unsetenv("TZ");
        ::tzset();
    }
    std::optional<std::string> saved_tz;
};

TEST_F(AutoBackupSchedule, ZoneDataIsPresent) {
    // Without tzdata the zone silently becomes UTC and every case below would mislead.
    const auto winter = backup::local_hour_of_day(at("2025-01-15T12:00:00Z"), 3);
    ASSERT_EQ(winter.kind, backup::LocalResolution::Kind::Unique);
    EXPECT_EQ(winter.instant, at("2025-01-15T02:00:00Z"));
    const auto summer = backup::local_hour_of_day(at("2025-07-15T12:00:00Z"), 3);
    EXPECT_EQ(summer.instant, at("2025-07-15T01:00:00Z"));
}

TEST_F(AutoBackupSchedule, DueRuleDecisionTable) {
    constexpr std::uint64_t u64_max = std::numeric_limits<std::uint64_t>::max();
    struct Case {
        std::string name;
        bool enabled;
        // Very large intervals must not wrap into small or negative ones. 2^63 does not fit a
        // signed 64-bit count of hours, and 2,562,048 hours is just over the 2,562,047.8 that fit
        // in signed 64-bit nanoseconds; both must read as not yet due.
        std::uint64_t interval;
        // -1 means no fixed hour. Otherwise the decision hangs on the latest slot: today's at that
        // hour, or the one 24 h earlier while today's is still ahead. A daily backup made at 03:05
        // on the 14th is not due at 02:59 on the 15th, when the slot is still the 14th at 03:00,
        // but is due at 03:00. A weekly one measures from last to the slot: 03:00 on the 8th to
        // 03:00 on the 14th is 144 h, that is 168 - 24, and is enough, while 03:04 falls four
        // minutes short until the next day's slot.
        std::int32_t hour;
        std::optional<std::string> last;
        std::string now;
        bool due;
    };
    // Without an hour, the whole hours since last are compared with the interval, truncated
    // towards zero: a last 59 minutes ahead counts as 0 and meets an interval of 0, but one 2
    // hours ahead counts as -2 and does not. With an hour, a day on which that local hour is
    // skipped or repeated is not due at all, even if no backup was ever made.
    const Case cases[] = {
        {"disabled", false, 0, -1, std::nullopt, "2025-01-15T12:00:00Z", false},
        {"no hour, never backed up", true, 168, -1, std::nullopt, "2025-01-15T12:00:00Z", true},
        {"no hour, unparsable last counts as none", true, 168, -1, "ayer", "2025-01-15T12:00:00Z", true},
        {"no hour, interval 0, backed up this instant", true, 0, -1, "2025-01-15T12:00:00Z", "2025-01-15T12:00:00Z", true},
        {"no hour, one second short", true, 24, -1, "2025-01-14T12:00:01Z", "2025-01-15T12:00:00Z", false},
        {"no hour, exactly the interval", true, 24, -1, "2025-01-14T12:00:00Z", "2025-01-15T12:00:00Z", true},
        {"no hour, last given with an offset", true, 24, -1, "2025-01-15T12:00:00+12:00", "2025-01-15T23:59:59Z", false},
        {"no hour, last 59 minutes ahead truncates to 0", true, 0, -1, "2025-01-15T12:59:00Z", "2025-01-15T12:00:00Z", true},
        {"no hour, last 2 hours ahead", true, 0, -1, "2025-01-15T14:00:00Z", "2025-01-15T12:00:00Z", false},
        {"no hour, interval above i64 never wraps", true, (u64_max >> 1) + 1, -1, "1970-01-01T00:00:00Z",
         "2025-01-15T12:00:00Z", false},
        {"no hour, largest interval", true, u64_max, -1, "1970-01-01T00:00:00Z", "2025-01-15T12:00:00Z", false},
        {"hour, never backed up, before h", true, 168, 3, std::nullopt, "2025-01-15T00:30:00+01:00", true},
        {"worked example at 02:59", true, 24, 3, "2025-01-14T03:05:00+01:00", "2025-01-15T02:59:00+01:00", false},
        {"worked example at 03:00", true, 24, 3, "2025-01-14T03:05:00+01:00", "2025-01-15T03:00:00+01:00", true},
        {"hour, last exactly at the slot", true, 24, 3, "2025-01-15T03:00:00+01:00", "2025-01-15T09:00:00+01:00", false},
        {"weekly, six days after a backup at the slot", true, 168, 3, "2025-01-08T03:00:00+01:00",
         "2025-01-14T03:00:00+01:00", true},
        {"weekly, six days after a backup minutes later", true, 168, 3, "2025-01-08T03:04:00+01:00",
         "2025-01-14T03:10:00+01:00", false},
        {"weekly, seven days after a backup minutes later", true, 168, 3, "2025-01-08T03:04:00+01:00",
         "2025-01-15T03:00:00+01:00", true},
        {"hour, largest interval", true, u64_max, 3, "1970-01-01T00:00:00Z", "2025-01-15T12:00:00Z", false},
        {"hour, interval just past the 64-bit nanosecond range", true, 2'562'048, 3, "1970-01-01T00:00:00Z",
         "2025-01-15T12:00:00Z", false},
        {"gap hour, after the gap", true, 24, 2, std::nullopt, "2025-03-30T12:00:00+02:00", false},
        {"gap hour, before the gap", true, 24, 2, std::nullopt, "2025-03-30T00:30:00+01:00", false},
        {"gap hour, next day", true, 24, 2, std::nullopt, "2025-03-31T12:00:00+02:00", true},
        {"overlap hour", true, 24, 2, std::nullopt, "2025-10-26T22:00:00+01:00", false},
        {"hour after the overlap exists", true, 24, 3, std::nullopt, "2025-10-26T03:30:00+01:00", true},
        {"hour after the gap exists", true, 24, 3, std::nullopt, "2025-03-30T03:30:00+02:00", true},
        // The slot before today's is exactly 24 h earlier: 04:00 local on the day before the change.
        {"slot minus 24 h across the change, last after it", true, 24, 5, "2025-03-29T04:30:00+01:00",
         "2025-03-30T04:00:00+02:00", false},
        {"slot minus 24 h across the change, last before it", true, 24, 5, "2025-03-29T03:59:00+01:00",
         "2025-03-30T04:00:00+02:00", true},
    };
    test_support::FixedClock clock(at("2025-01-01T00:00:00Z"));
    for (const auto& c : cases) {
        ASSERT_TRUE(source->set_auto_backup_config(c.enabled, c.interval, "/backups", c.hour));
        if (c.last) {
            ASSERT_TRUE(source->db.set_setting(backup::KEY_LAST, *c.last));
        } else {
            ASSERT_TRUE(source->db.delete_setting(backup::KEY_LAST));
        }
        // is_auto_backup_due takes no time argument, so the clock has to be set to the case's
        // instant before the call.
        clock.set(at(c.now));
        EXPECT_EQ(source->is_auto_backup_due(), c.due) << c.name;
    }
}

TEST_F(AutoBackupSchedule, LocalHourKinds) {
    using Kind = backup::LocalResolution::Kind;
    struct Case {
        std::string zone;
        std::string now;
        int hour;
        Kind kind;
        std::string instant;
    };
    // Only the exact hour counts, not the hour that follows it. On Lord Howe 01:00 is unique
    // although 01:30 repeats, and it maps to 14:00 UTC of the day before because the summer offset
    // of +11:00 still applies. The São Paulo row uses the date of Madrid's spring change and finds
    // 02:00 intact, so the answer depends on the zone and not on the date alone.
    const Case cases[] = {
        {"Europe/Madrid", "2025-03-30T10:00:00Z", 2, Kind::Nonexistent, ""},
        {"Europe/Madrid", "2025-10-26T10:00:00Z", 2, Kind::Ambiguous, ""},
        {"Europe/Madrid", "2025-10-26T10:00:00Z", 1, Kind::Unique, "2025-10-25T23:00:00Z"},
        // Late in the UTC day the local date is already the next one.
        {"Europe/Madrid", "2025-01-15T23:30:00Z", 0, Kind::Unique, "2025-01-15T23:00:00Z"},
        // Half-hour daylight saving: 02:00-02:30 is skipped, 01:30-02:00 repeated.
        {"Australia/Lord_Howe", "2025-10-05T06:00:00Z", 2, Kind::Nonexistent, ""},
        {"Australia/Lord_Howe", "2025-04-06T06:00:00Z", 1, Kind::Unique, "2025-04-05T14:00:00Z"},
        {"America/Sao_Paulo", "2025-03-30T12:00:00Z", 2, Kind::Unique, "2025-03-30T05:00:00Z"},
        {"UTC", "2025-03-30T12:00:00Z", 2, Kind::Unique, "2025-03-30T02:00:00Z"},
    };
    for (const auto& c : cases) {
        ::setenv("TZ", c.zone.c_str(), 1);
        ::tzset();
        const auto r = backup::local_hour_of_day(at(c.now), c.hour);
        EXPECT_EQ(r.kind, c.kind) << c.zone << " " << c.now;
        // The instant is compared for unique hours only; the other rows leave theirs empty, so it
        // must not be parsed.
        if (c.kind == Kind::Unique) {
            EXPECT_EQ(r.instant, at(c.instant)) << c.zone << " " << c.now;
        }
    }
}

}  // namespace
