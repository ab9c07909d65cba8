/*
 * Drives a vault through its states and key changes: setup, lock, reset, switching files, cloud
 * activation, migration of plain rows, and master password changes both local and cloud. The
 * vaults are real database files in temporary directories, and many tests start from one unlocked
 * with a key that is derived once and then cloned. Tests of refused or failed calls often dump the
 * tables as text before the call and require the same dump after it, so that a partial write shows
 * up. The last test checks that the lock around a shared vault keeps threads apart.
 */
#include "vault/vault.h"

#include "test_support.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <thread>

using test_support::key_of;
using test_support::TempDir;
using vault::Vault;
using vault::VaultError;

namespace {

// Tied to FIXED_SALT through old_key(): the fixtures store a verifier for the key made from this
// pair, so the tests can prove the password later.
constexpr std::string_view OLD_PASSWORD = "old correct horse";
constexpr std::string_view NEW_PASSWORD = "new battery staple";
// Base64 of 16 bytes, with two padding characters at the end. The cases with a salt that does not
// decode use the same text without that padding.
constexpr std::string_view FIXED_SALT = "AARBQzMONluMUJxQMD0THd==";

// One derivation for the whole binary: the key of OLD_PASSWORD under FIXED_SALT, which is
// also what the cloud derivation gives for that salt.
const crypto::SecretKey& old_key() {
    // Built on first use and kept for the whole run, so the slow derivation happens once. Code
    // that hands the key over passes clone(), because the shared key is const and later tests
    // still need it.
    static const crypto::SecretKey key =
        crypto::pbkdf2_sha256(OLD_PASSWORD, crypto::base64_decode(FIXED_SALT).value(), crypto::KDF_ITERATIONS);
    return key;
}

// The salt is the one argument the tests vary; it can be read back from the session as enc_salt.
cloud::CloudSession session_with_salt(std::string salt) {
    return cloud::CloudSession("access", "refresh", "user-1", "a@example.com", std::move(salt));
}

// Gives the text form in which fields are stored, so a test can plant a value sealed under a key
// of its choice.
std::string seal(std::string_view plain, const crypto::SecretKey& key) { return crypto::encrypt(plain, key.bytes()).value(); }

// Every column of a table, quoted, row by row: equal dumps mean nothing was written.
std::string dump(database::Database& db, std::string_view table) {
    // The column names are read from the schema, so a column added later is compared too without a
    // change here.
    auto columns = db.query_list<std::string>(fmt::format("PRAGMA table_info({})", table), {},
                                              [](const database::Row& r) { return r.text("name"); })
                       .value();
    // Builds quote(a)||'|'||quote(b) and so on. quote() turns NULL into the word NULL, which keeps
    // the joined text from becoming NULL as a whole and keeps a missing value distinct from an
    // empty one, written as ''.
    std::string expr;
    for (const auto& c : columns) expr += fmt::format("{}quote({})", expr.empty() ? "" : "||'|'||", c);
    // Sorting by the row's own text makes equal contents give equal dumps, whatever order the rows
    // are read in. An empty table gives an empty string.
    auto rows = db.query_list<std::string>(fmt::format("SELECT {} FROM {} ORDER BY 1", expr, table), {},
                                           [](const database::Row& r) { return r.text(0); })
                    .value();
    std::string out;
    for (const auto& r : rows) out += r + "\n";
    return out;
}

// The access log is not part of this, so a refused call that adds a log row still compares as
// unchanged.
std::string dump_all(database::Database& db) {
    return dump(db, "entries") + dump(db, "password_history") + dump(db, "settings");
}

// The call fails with `error` and leaves the file and the held key as they were.
void expect_refused(Vault& v, const std::function<vault::VaultResult<void>()>& call, std::string_view error) {
    const std::string before = dump_all(v.db);
    auto r = call();
    // A fatal failure returns from this helper alone; the calling test carries on after it.
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), error);
    EXPECT_EQ(dump_all(v.db), before);
    // Reads the held key directly, so the vault must already be unlocked under old_key() when the
    // helper is called.
    EXPECT_TRUE(*v.key == old_key());
}

// A local vault initialised for OLD_PASSWORD and unlocked, without deriving again.
struct LocalVault {
    TempDir dir;
    Vault vault = Vault::open(dir.file("vault.db")).value();

    // The installed key alone would unlock the vault, but change_master_password also needs the
    // stored salt and verifier to prove the old password, so all three are put in place.
    LocalVault() {
        vault.db.set_setting("salt", FIXED_SALT).value();
        vault.db.set_setting("verifier", crypto::make_verifier(old_key().bytes()).value()).value();
        // install_key empties the key it is given, hence the clone.
        vault.install_key(old_key().clone());
    }
};

// Username, url, notes, custom fields and tags all have text, so a re-encryption finds something
// to rewrite in each of them.
vault::EntryInput input(std::string title, std::string password = "pw", std::string type = "password") {
    return {std::move(title), "user", std::move(password), "https://example.com", "some notes", "General",
            std::move(type),  "",     "[]",                "work, home"};
}

TEST(VaultState, NewVaultStartsLockedIdleAndUnthrottled) {
    TempDir dir;
    auto v = Vault::open(dir.file("vault.db"));
    ASSERT_TRUE(v) << v.error().text();
    EXPECT_FALSE(v->is_unlocked());
    EXPECT_FALSE(v->session.has_value());
    EXPECT_EQ(v->failed_unlock_attempts, 0u);
    EXPECT_FALSE(v->lockout_until.has_value());
    EXPECT_EQ(v->sync_status, vault::SyncStatus{});
    EXPECT_EQ(vault::sync_state_name(v->sync_status.state), "Idle");
    EXPECT_FALSE(v->is_initialized());
}

// The texts are compared byte for byte. Database and crypto errors put a fixed prefix before the
// detail, while other() passes its text on unchanged; many tests below rely on these exact
// strings.
TEST(VaultState, ErrorTexts) {
    struct Case { VaultError error; std::string_view text; };
    const Case cases[] = {
        {VaultError::locked(), "El vault está bloqueado"},
        {VaultError::already_initialized(), "El vault ya está inicializado"},
        {VaultError::wrong_password(), "Contraseña maestra incorrecta"},
        {VaultError::database("disk I/O error"), "Error de base de datos: disk I/O error"},
        {VaultError::crypto("Invalid padding"), "Error de cifrado: Invalid padding"},
        {VaultError::other("Vault no inicializado"), "Vault no inicializado"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.error.text(), c.text);
}

// Each step moves the vault between not initialised, locked, unlocked local and unlocked
// cloud; throttle fields ride along untouched.
TEST(VaultState, StateMachine) {
    enum class Op { Setup, Lock, Reset, Switch, SwitchBad, ActivateCloud };
    // The three flags are the state expected after the step. An empty error means success;
    // otherwise the actual error must begin with this text, which lets the failed open leave its
    // system detail unstated.
    struct Step { Op op; std::string_view error; bool initialized, unlocked, cloud; };
    struct Case { std::string_view name; std::vector<Step> steps; };
    const Case cases[] = {
        {"setup unlocks, lock locks",
         {{Op::Setup, "", true, true, false}, {Op::Lock, "", true, false, false}}},
        {"second setup refused, key kept",
         {{Op::Setup, "", true, true, false}, {Op::Setup, "El vault ya está inicializado", true, true, false}}},
        {"reset from unlocked cloud",
         {{Op::ActivateCloud, "", true, true, true}, {Op::Reset, "", false, false, false}}},
        {"local to cloud, then another file",
         {{Op::Setup, "", true, true, false},
          {Op::ActivateCloud, "", true, true, true},
          {Op::Switch, "", false, false, false}}},
        {"a file that cannot open changes nothing",
         {{Op::ActivateCloud, "", true, true, true}, {Op::SwitchBad, "Error de base de datos: ", true, true, true}}},
        {"cloud activation from locked", {{Op::Setup, "", true, true, false}, {Op::Lock, "", true, false, false},
                                          {Op::ActivateCloud, "", true, true, true}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        // An ordinary file where a directory would be needed: nothing can be created below it, so
        // opening "plainfile/sub/vault.db" has to fail.
        std::ofstream(dir.file("plainfile")) << "x";
        Vault v = Vault::open(dir.file("vault.db")).value();
        const auto deadline = test_support::at("2030-01-01T00:00:00Z");
        // Set once before the steps and compared after them, so a lock, reset, switch or
        // activation that cleared either field would be noticed.
        v.lockout_until = deadline;
        v.failed_unlock_attempts = 4;
        for (const Step& s : c.steps) {
            // A default result counts as success, which the Lock step relies on because lock()
            // returns nothing.
            vault::VaultResult<void> r;
            switch (s.op) {
                case Op::Setup: r = v.setup(OLD_PASSWORD); break;
                case Op::Lock: v.lock(); break;
                case Op::Reset: r = v.reset(); break;
                case Op::Switch: r = v.switch_database(dir.file("other.db")); break;
                case Op::SwitchBad:
                    r = v.switch_database(dir.file("plainfile/sub/vault.db"));
                    // A failed switch must keep the current database open, as the held key and
                    // session belong to that file.
                    EXPECT_EQ(v.db.path(), dir.file("vault.db"));
                    break;
                case Op::ActivateCloud:
                    // In two of the cases this runs on a file that was never set up, and the vault
                    // must count as initialised afterwards.
                    r = v.activate_cloud_mode(old_key().clone(), session_with_salt(std::string(FIXED_SALT)));
                    break;
            }
            if (s.error.empty()) {
                EXPECT_TRUE(r) << r.error().text();
            } else {
                ASSERT_FALSE(r);
                EXPECT_TRUE(r.error().text().starts_with(s.error)) << r.error().text();
            }
            EXPECT_EQ(v.is_initialized(), s.initialized);
            EXPECT_EQ(v.is_unlocked(), s.unlocked);
            EXPECT_EQ(v.session.has_value(), s.cloud);
        }
        EXPECT_EQ(v.lockout_until, deadline);
        EXPECT_EQ(v.failed_unlock_attempts, 4u);
    }
}

// A salt without a verifier does not count as an initialised vault, so setup goes ahead and
// replaces the salt instead of refusing.
TEST(VaultSetup, KeyMatchesVerifierAndSaltOnlyVaultIsReplaced) {
    TempDir dir;
    Vault v = Vault::open(dir.file("vault.db")).value();
    v.db.set_setting("salt", FIXED_SALT).value();
    ASSERT_TRUE(v.setup(""));  // any password, the empty one included
    const auto salt = v.db.get_setting("salt").value();
    EXPECT_NE(salt, FIXED_SALT);
    // Base64 turns 16 bytes into 24 characters: six groups of four, the last one padded.
    EXPECT_EQ(salt.size(), 24u);
    EXPECT_EQ(v.db.get_setting("verifier").value().size(), 56u);
    EXPECT_TRUE(v.is_initialized());
    EXPECT_TRUE(v.verify_key_only(v.key->bytes()));
    EXPECT_FALSE(v.verify_key_only(key_of(7).bytes()));
    // Deriving again from the stored salt shows that the salt in the file belongs to the held key,
    // and not just that key and verifier agree.
    const auto derived = crypto::derive_key_from_password("", salt).value();
    EXPECT_TRUE(*v.key == derived);
}

TEST(VaultSetup, UnreadableSettingIsAnErrorNotAbsence) {
    TempDir dir;
    Vault v = Vault::open(dir.file("vault.db")).value();
    // A blob where text is expected makes reading the salt fail. Taking that failure for a missing
    // salt would let setup overwrite the settings of an existing vault, so it must stop with a
    // database error and write nothing.
    v.db.execute("INSERT INTO settings(key, value) VALUES('salt', x'00ff')").value();
    v.db.set_setting("verifier", "kept").value();
    const std::string before = dump(v.db, "settings");
    auto r = v.setup(OLD_PASSWORD);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, VaultError::Kind::Database);
    EXPECT_EQ(dump(v.db, "settings"), before);
    EXPECT_FALSE(v.is_unlocked());
}

// verify_key_only answers false, and does not fail, for a verifier that is absent, empty, not
// base64, sealed under another key or holding another text. CHECK_TEXT sealed under the same key
// is what proves a key, and even then the check leaves the vault locked.
TEST(VaultVerify, MissingOrEmptyVerifierProvesNothing) {
    struct Case { std::optional<std::string> verifier; bool expected; };
    const crypto::SecretKey k = key_of(3);
    const Case cases[] = {
        {std::nullopt, false},
        {"", false},
        {seal(crypto::CHECK_TEXT, k), true},
        {seal(crypto::CHECK_TEXT, key_of(4)), false},
        {seal("tessarine-ok?", k), false},
        {"not base64 at all", false},
    };
    for (const auto& c : cases) {
        TempDir dir;
        Vault v = Vault::open(dir.file("vault.db")).value();
        if (c.verifier) v.db.set_setting("verifier", *c.verifier).value();
        EXPECT_EQ(v.verify_key_only(k.bytes()), c.expected) << c.verifier.value_or("<none>");
        EXPECT_FALSE(v.is_unlocked());
    }
}

// Clearing the settings takes salt and verifier with them, which is why the vault no longer counts
// as initialised. The lockout time is a field of the vault object and outlasts the reset.
TEST(VaultReset, EmptiesEntriesAndSettingsButKeepsLogs) {
    LocalVault lv;
    Vault& v = lv.vault;
    const auto id = v.add_entry(input("a")).value();
    // Leaves a history row behind, so that its survival can be seen after the reset.
    ASSERT_TRUE(v.update_entry(id, input("a", "pw2")));
    v.log_access("unlock_ok", "");
    v.lockout_until = test_support::at("2030-01-01T00:00:00Z");
    ASSERT_TRUE(v.reset());
    EXPECT_FALSE(v.is_initialized());
    EXPECT_FALSE(v.is_unlocked());
    EXPECT_EQ(dump(v.db, "entries"), "");
    EXPECT_EQ(dump(v.db, "settings"), "");
    EXPECT_NE(dump(v.db, "password_history"), "");
    EXPECT_EQ(v.db.get_access_log(-1).value().size(), 1u);
    EXPECT_TRUE(v.lockout_until.has_value());
}

// The fixture has no entries, so no text sealed under the old key stands in the way of a verifier
// for the new one. The local salt setting stays as it was, and the session keeps its own salt
// beside it.
TEST(VaultCloud, ActivationKeepsLocalSaltRewritesVerifierAndConsumesTheKey) {
    LocalVault lv;
    Vault& v = lv.vault;
    crypto::SecretKey cloud_key = key_of(9);
    ASSERT_TRUE(v.activate_cloud_mode(std::move(cloud_key), session_with_salt("c2FsdA==")));
    // Handing a key over must wipe the source, so the moved-from object is read here to check that
    // it holds zeros.
    EXPECT_TRUE(cloud_key.is_zero());
    EXPECT_EQ(v.db.get_setting("salt"), FIXED_SALT);
    EXPECT_TRUE(v.verify_key_only(key_of(9).bytes()));
    EXPECT_FALSE(v.verify_key_only(old_key().bytes()));
    EXPECT_TRUE(*v.key == key_of(9));
    EXPECT_EQ(v.session->enc_salt, "c2FsdA==");
}

// The two triggers stop the activation at different writes, the verifier and the rewriting of a
// plain row. Either way the vault, unlocked before the call, must end locked and without a
// session, and the key that was passed in must be gone.
TEST(VaultCloud, FailedActivationLeavesTheVaultLocked) {
    struct Case {
        std::string_view name;
        std::string_view refusal;  // a trigger that makes one write of the activation fail
        std::string_view error;
    };
    const Case cases[] = {
        {"verifier write", "CREATE TRIGGER no_settings BEFORE INSERT ON settings BEGIN SELECT RAISE(ABORT, 'read only'); END",
         "Error de base de datos: read only"},
        {"field-encryption migration",
         "CREATE TRIGGER no_rewrite BEFORE UPDATE ON entries BEGIN SELECT RAISE(ABORT, 'busy'); END",
         "Error de base de datos: busy"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LocalVault lv;
        Vault& v = lv.vault;
        // A row an older version left in plain text, so the activation has something to migrate.
        v.db.execute("INSERT INTO entries (title, username) VALUES ('plain', 'u')").value();
        // RAISE(ABORT) makes the write fail with the trigger's own text, which then follows the
        // database prefix in the expected error.
        v.db.execute(std::string(c.refusal)).value();
        crypto::SecretKey cloud_key = key_of(9);
        auto r = v.activate_cloud_mode(std::move(cloud_key), session_with_salt("c2FsdA=="));
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().text(), c.error);
        EXPECT_TRUE(cloud_key.is_zero());
        EXPECT_FALSE(v.is_unlocked());
        EXPECT_FALSE(v.session.has_value());
    }
}

// Setting the key aside leaves the vault locked while its session stays, and install_awaiting_key
// puts the key back in use. A lock has to discard the waiting key too; otherwise a locked vault
// could be opened again without any password.
TEST(VaultCloud, AKeySetAsideForAFactorIsOutOfUseAndGoesWithALock) {
    LocalVault lv;
    Vault& v = lv.vault;
    v.session = session_with_salt("c2FsdA==");
    v.set_key_aside_for_factor();
    EXPECT_FALSE(v.is_unlocked());
    EXPECT_TRUE(v.session.has_value());
    ASSERT_TRUE(v.install_awaiting_key());
    EXPECT_TRUE(*v.key == old_key());

    v.set_key_aside_for_factor();
    v.lock();
    EXPECT_FALSE(v.install_awaiting_key());
    EXPECT_FALSE(v.is_unlocked());
}

// The second install runs while a key is already held and must replace it, so the vault ends up
// with key_of(2).
TEST(VaultKey, InstalledKeysAreConsumed) {
    TempDir dir;
    Vault v = Vault::open(dir.file("vault.db")).value();
    crypto::SecretKey first = key_of(1);
    v.install_key(std::move(first));
    EXPECT_TRUE(first.is_zero());
    crypto::SecretKey second = key_of(2);
    v.install_key(std::move(second));
    EXPECT_TRUE(second.is_zero());
    EXPECT_TRUE(*v.key == key_of(2));
    v.lock();
    EXPECT_FALSE(v.key.has_value());
}

// The text columns that the migration encrypts, in the order of the changed flags below. The
// password column is not among them.
struct RawRow {
    std::string title, username, url, notes, custom_fields, tags;
};

// Writes past the vault, so the fields land in the table exactly as given, whether plain or
// sealed.
std::int64_t insert_raw(database::Database& db, const RawRow& r) {
    db.execute("INSERT INTO entries (title, username, password_enc, url, notes, custom_fields, tags, created_at, "
               "updated_at, client_updated_at) VALUES (?1, ?2, '', ?3, ?4, ?5, ?6, 't0', 't0', 't0')",
               {r.title, r.username, r.url, r.notes, r.custom_fields, r.tags})
        .value();
    return db.last_insert_rowid();
}

// Dereferences each column, so none of the six may be NULL; insert_raw fills them all.
RawRow read_raw(database::Database& db, std::int64_t id) {
    return db.query_one<RawRow>("SELECT title, username, url, notes, custom_fields, tags FROM entries WHERE id=?1",
                                {id},
                                [](const database::Row& r) -> std::optional<RawRow> {
                                    return RawRow{*r.text(0), *r.text(1), *r.text(2), *r.text(3), *r.text(4),
                                                  *r.text(5)};
                                })
        .value();
}

// A plain field alone does not get a row migrated. A sealed title leaves the plain url beside it
// untouched, even when it was sealed under another key, and so does a row with no title or
// username. Within a row that is migrated, empty fields and fields already sealed are passed over.
TEST(VaultMigration, EncryptsOnlyPlainRows) {
    const crypto::SecretKey& k = old_key();
    const crypto::SecretKey foreign = key_of(0x55);
    const std::string enc_url = seal("https://cipher.example", k);
    struct Case {
        std::string_view name;
        RawRow row;
        // 1 means the field must come back as cipher text that opens to the original, 0 that it
        // must be exactly the same text as before.
        std::array<bool, 6> changed;  // title, username, url, notes, custom_fields, tags
    };
    const Case cases[] = {
        {"plain row: all six fields", {"GitHub", "me", "https://github.com", "n", "[]", "dev"}, {1, 1, 1, 1, 1, 1}},
        {"empty fields stay empty", {"Bank", "", "", "", "[]", ""}, {1, 0, 0, 0, 1, 0}},
        {"encrypted title, plain url: untouched", {seal("t", k), "", "https://plain", "", "", ""}, {0, 0, 0, 0, 0, 0}},
        {"no probe field: untouched", {"", "", "https://plain", "", "", "tag"}, {0, 0, 0, 0, 0, 0}},
        {"probe under another key: untouched", {seal("t", foreign), "me", "https://plain", "", "", ""}, {0, 0, 0, 0, 0, 0}},
        {"plain row with a field already sealed", {"Mixed", "me", enc_url, "", "", ""}, {1, 1, 0, 0, 0, 0}},
    };
    LocalVault lv;
    Vault& v = lv.vault;
    std::vector<std::int64_t> ids;
    for (const auto& c : cases) ids.push_back(insert_raw(v.db, c.row));
    ASSERT_TRUE(v.migrate_field_encryption());
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.name);
        const RawRow after = read_raw(v.db, ids[i]);
        // Pointers to members in the order of the changed flags, so index f picks the same field
        // before and after the migration.
        const std::string RawRow::*fields[] = {&RawRow::title, &RawRow::username, &RawRow::url,
                                                &RawRow::notes, &RawRow::custom_fields, &RawRow::tags};
        for (std::size_t f = 0; f < 6; ++f) {
            const std::string& before_text = c.row.*fields[f];
            const std::string& after_text = after.*fields[f];
            if (!c.changed[f]) {
                EXPECT_EQ(after_text, before_text) << f;
                continue;
            }
            EXPECT_NE(after_text, before_text) << f;
            EXPECT_EQ(crypto::decrypt(after_text, k.bytes()).value(), before_text) << f;
        }
    }
    // Nothing left to migrate: a second run writes nothing.
    const std::string settled = dump(v.db, "entries");
    ASSERT_TRUE(v.migrate_field_encryption());
    EXPECT_EQ(dump(v.db, "entries"), settled);
    // Padded base64 has a length divisible by four, which the six characters of the plain "GitHub"
    // do not.
    EXPECT_EQ(read_raw(v.db, ids[0]).title.size() % 4, 0u);
}

// The trigger refuses the second row alone, so the first can be updated by itself. The equal dumps
// show that such an update is undone along with the failed one.
TEST(VaultMigration, FailedUpdateRollsEverythingBack) {
    LocalVault lv;
    Vault& v = lv.vault;
    insert_raw(v.db, {"first", "", "", "", "", ""});
    const auto second = insert_raw(v.db, {"second", "", "", "", "", ""});
    v.db.execute(fmt::format("CREATE TRIGGER stop BEFORE UPDATE ON entries WHEN old.id={} "
                             "BEGIN SELECT RAISE(ABORT, 'blocked'); END",
                             second))
        .value();
    const std::string before = dump(v.db, "entries");
    auto r = v.migrate_field_encryption();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "Error de base de datos: blocked");
    EXPECT_EQ(dump(v.db, "entries"), before);
    // Encrypting needs the held key, so a locked vault must answer with the locked error.
    v.lock();
    EXPECT_EQ(v.migrate_field_encryption().error(), VaultError::locked());
}

// A vault with an active entry, one in the trash and password history, under OLD_PASSWORD.
struct FilledVault : LocalVault {
    std::int64_t active = 0, trashed = 0;
    FilledVault() {
        vault::EntryInput a = input("Active", "pw-a");
        a.totp_secret = "JBFHX9CSUMMI2IFV";
        active = vault.add_entry(a).value();
        // An update archives the password it replaces: history then holds "pw-a" and "pw-t", while
        // the entries hold "pw-a2" and "pw-t2".
        vault.update_entry(active, input("Active", "pw-a2")).value();
        trashed = vault.add_entry(input("Trashed", "pw-t")).value();
        vault.update_entry(trashed, input("Trashed", "pw-t2")).value();
        vault.db.delete_entry(trashed).value();
        // A history row with empty text, which is not cipher text and which a re-encryption
        // therefore has to pass over.
        vault.db.execute("INSERT INTO password_history (entry_id, password_enc, changed_at) VALUES (?1, '', 't')",
                         {active})
            .value();
    }
};

// The change must also reach what a normal listing leaves out, the trash and the history. A text
// missed there could not be opened any more, because the old key is replaced.
TEST(VaultChangePassword, ReencryptsEntriesTrashAndHistory) {
    FilledVault fv;
    Vault& v = fv.vault;
    const std::string history_before = dump(v.db, "password_history");
    ASSERT_TRUE(v.change_master_password(OLD_PASSWORD, NEW_PASSWORD));

    const std::string salt = v.db.get_setting("salt").value();
    // A new salt is drawn along with the new password, so the key has to be derived from the
    // stored salt before it can be compared with the held one.
    EXPECT_NE(salt, FIXED_SALT);
    const auto new_key = crypto::derive_key_from_password(std::string(NEW_PASSWORD), salt).value();
    EXPECT_TRUE(*v.key == new_key);
    EXPECT_TRUE(v.verify_key_only(new_key.bytes()));
    EXPECT_FALSE(v.verify_key_only(old_key().bytes()));

    EXPECT_EQ(v.get_password(fv.active).value(), "pw-a2");
    EXPECT_EQ(v.get_totp_secret_decrypted(fv.active).value(), "JBFHX9CSUMMI2IFV");
    EXPECT_EQ(v.get_password(fv.trashed).value(), "pw-t2");
    const auto trash = v.get_trash().value();
    ASSERT_EQ(trash.size(), 1u);
    EXPECT_EQ(trash[0].title, "Trashed");
    EXPECT_EQ(trash[0].tags, "work, home");
    for (auto id : {fv.active, fv.trashed}) {
        const auto history = v.get_password_history(id).value();
        ASSERT_FALSE(history.empty());
        for (const auto& h : history) {
            const auto pw = v.db.get_history_password_enc(h.id, id).value();
            // The planted row with empty text has no password to check.
            if (!pw.empty()) {
                // The passwords used by the fixture all begin with "pw-", so the prefix shows that
                // the text opened under the new key.
                EXPECT_EQ(v.get_history_password(h.id, id).value().substr(0, 3), "pw-");
            }
        }
    }
    // The empty history text is left as it was.
    EXPECT_NE(dump(v.db, "password_history").find("''"), std::string::npos);
    EXPECT_NE(dump(v.db, "password_history"), history_before);
}

// The password stays the same but the salt does not, so the key is a different one and every text
// has to be sealed again.
TEST(VaultChangePassword, SamePasswordStillRewritesEveryText) {
    FilledVault fv;
    Vault& v = fv.vault;
    // Joins the encrypted columns of an entry into one string and adds the history texts that are
    // not empty. The comparison by position relies on both runs returning the rows in the same
    // order.
    const auto texts = [&v] {
        return v.db.query_list<std::string>(
                       "SELECT title||username||password_enc||url||notes||custom_fields||tags||totp_secret FROM entries "
                       "UNION ALL SELECT password_enc FROM password_history WHERE password_enc != ''",
                       {}, [](const database::Row& r) { return r.text(0); })
            .value();
    };
    const auto before = texts();
    ASSERT_TRUE(v.change_master_password(OLD_PASSWORD, OLD_PASSWORD));
    const auto after = texts();
    ASSERT_EQ(after.size(), before.size());
    for (std::size_t i = 0; i < before.size(); ++i) EXPECT_NE(after[i], before[i]) << i;
    EXPECT_NE(v.db.get_setting("salt"), FIXED_SALT);
    EXPECT_EQ(v.get_password(fv.active).value(), "pw-a2");
}

// The cases damage an active entry, a trashed one and a history row. One text that does not open
// must stop the whole change, since going on would leave it under a key the vault no longer holds.
TEST(VaultChangePassword, AnyUndecryptableTextRollsEverythingBack) {
    const crypto::SecretKey foreign = key_of(0x77);
    struct Case { std::string_view name; std::function<void(FilledVault&)> corrupt; std::string_view error; };
    const Case cases[] = {
        {"active title under another key",
         [&](FilledVault& f) {
             // Well-formed cipher text under the wrong key: it gets through decoding and fails at
             // decryption, unlike the short value in the next case.
             f.vault.db.execute("UPDATE entries SET title=?1 WHERE id=?2", {seal("x", foreign), f.active}).value();
         },
         "Error de cifrado: Descifrado fallido — contraseña incorrecta o datos corruptos"},
        {"trashed notes truncated",
         [&](FilledVault& f) {
             f.vault.db.execute("UPDATE entries SET notes='QUJD' WHERE id=?1", {f.trashed}).value();
         },
         "Error de cifrado: Ciphertext demasiado corto"},
        {"history row under another key",
         [&](FilledVault& f) {
             // The condition passes over the fixture's empty row, so the text replaced is a
             // password that was really archived.
             f.vault.db.execute("UPDATE password_history SET password_enc=?1 WHERE id=(SELECT MAX(id) FROM "
                                "password_history WHERE password_enc != '')",
                                {seal("x", foreign)})
                 .value();
         },
         "Error de cifrado: Descifrado fallido — contraseña incorrecta o datos corruptos"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FilledVault fv;
        c.corrupt(fv);
        expect_refused(fv.vault, [&] { return fv.vault.change_master_password(OLD_PASSWORD, NEW_PASSWORD); }, c.error);
        // The connection is usable afterwards: no transaction left open.
        EXPECT_TRUE(fv.vault.db.set_setting("probe", "1"));
        // SQLite refuses BEGIN inside an open transaction, so this succeeds just when the failed
        // change has ended its own.
        EXPECT_TRUE(fv.vault.db.execute_batch("BEGIN IMMEDIATE; COMMIT;"));
    }
}

TEST(VaultChangePassword, RefusalsChangeNothing) {
    struct Case {
        std::string_view name;
        std::function<void(Vault&)> prepare;
        std::string_view old_password;
        std::string_view error;
    };
    // A missing verifier gets the same answer as a wrong password, as nothing is left to prove the
    // old one against, whereas a missing salt is reported as not initialised. With a session
    // present the local change is refused even though the password is right.
    const Case cases[] = {
        {"wrong old password", [](Vault&) {}, "wrong", "Contraseña maestra incorrecta"},
        {"no verifier", [](Vault& v) { v.db.delete_setting("verifier").value(); }, OLD_PASSWORD,
         "Contraseña maestra incorrecta"},
        {"no salt", [](Vault& v) { v.db.delete_setting("salt").value(); }, OLD_PASSWORD, "Vault no inicializado"},
        {"salt without padding", [](Vault& v) { v.db.set_setting("salt", "AARBQzMONluMUJxQMD0THd").value(); },
         OLD_PASSWORD, "Error de cifrado: Invalid padding"},
        {"cloud mode", [](Vault& v) { v.session = session_with_salt(std::string(FIXED_SALT)); }, OLD_PASSWORD,
         "Modo cloud: usa change_master_password_cloud."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LocalVault lv;
        Vault& v = lv.vault;
        // Starts above zero so that both a reset and an increment would show: a wrong old password
        // given here does not count as a failed unlock.
        v.failed_unlock_attempts = 2;
        c.prepare(v);
        expect_refused(v, [&] { return v.change_master_password(c.old_password, NEW_PASSWORD); }, c.error);
        EXPECT_EQ(v.failed_unlock_attempts, 2u);
    }
}

TEST(VaultChangePassword, EmptyVaultWritesOnlySaltAndVerifier) {
    LocalVault lv;
    // The change needs no held key. The old password is checked against the stored salt and
    // verifier, and the vault comes out unlocked under the new key.
    lv.vault.lock();
    ASSERT_TRUE(lv.vault.change_master_password(OLD_PASSWORD, OLD_PASSWORD));
    EXPECT_TRUE(lv.vault.is_unlocked());
    EXPECT_NE(lv.vault.db.get_setting("salt"), FIXED_SALT);
    EXPECT_EQ(dump(lv.vault.db, "entries"), "");
}

// The cloud change keeps the salt, so the new key differs through the password alone. It also
// stamps the rows as edited by the client, the trashed one included, which makes two stamps.
TEST(VaultChangePasswordCloud, ReencryptsUnderTheSameSaltAndStampsRows) {
    FilledVault fv;
    Vault& v = fv.vault;
    ASSERT_TRUE(v.activate_cloud_mode(old_key().clone(), session_with_salt(std::string(FIXED_SALT))));
    // The clock is fixed after the vault has been filled and activated, so the expected time can
    // come from the change alone.
    test_support::FixedClock clock(test_support::at("2031-02-03T04:05:06Z"));
    ASSERT_TRUE(v.change_master_password_cloud(OLD_PASSWORD, NEW_PASSWORD, "sign-in"));
    EXPECT_EQ(v.db.get_setting("salt"), FIXED_SALT);
    const auto expected = crypto::derive_enc_key(NEW_PASSWORD, FIXED_SALT).value();
    EXPECT_TRUE(*v.key == expected);
    EXPECT_EQ(v.get_password(fv.trashed).value(), "pw-t2");
    const auto stamps = v.db.query_list<std::string>("SELECT client_updated_at FROM entries", {},
                                                     [](const database::Row& r) { return r.text(0); })
                            .value();
    ASSERT_EQ(stamps.size(), 2u);
    for (const auto& s : stamps) EXPECT_EQ(s, "2031-02-03T04:05:06+00:00");
}

// The salt used here is the session's: the settings still hold a good one in the case where
// decoding fails.
TEST(VaultChangePasswordCloud, Refusals) {
    struct Case { std::string_view name; std::optional<std::string> enc_salt; std::string_view old_password, error; };
    const Case cases[] = {
        {"no session", std::nullopt, OLD_PASSWORD, "No hay sesión cloud activa"},
        {"salt that does not decode", "AARBQzMONluMUJxQMD0THd", OLD_PASSWORD,
         "Error de cifrado: Error de cifrado: Invalid padding"},
        {"wrong old password", std::string(FIXED_SALT), "wrong", "Contraseña maestra incorrecta"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FilledVault fv;
        Vault& v = fv.vault;
        // Assigning the field directly adds a session without touching the key or the verifier,
        // which expect_refused needs to find as they were.
        if (c.enc_salt) v.session = session_with_salt(*c.enc_salt);
        expect_refused(v, [&] { return v.change_master_password_cloud(c.old_password, NEW_PASSWORD, "sign-in"); }, c.error);
    }
}

// The verifier vouches for a key. Writing one for a key that cannot read the stored texts would
// let the vault accept that key and then fail on its own data, so a sealed text that does not open
// must stop the activation, be it in an entry, the trash or the history.
TEST(VaultCloud, ActivationNeverRewritesTheVerifierOverTextsItsKeyDoesNotOpen) {
    struct Case {
        std::string_view name;
        // SQL that trims the filled vault until sealed texts remain in one place, so each place is
        // shown to be checked by itself. Empty means that nothing is trimmed.
        std::string_view keep;  // which sealed rows stay before the activation
    };
    const Case cases[] = {
        {"active entry, trash and history", ""},
        {"only the trashed entry", "DELETE FROM password_history; DELETE FROM entries WHERE is_deleted = 0;"},
        {"only a history row", "UPDATE entries SET password_enc = '', totp_secret = '', title = 'plain', username = '', "
                               "url = '', notes = '', custom_fields = '', tags = '';"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FilledVault fv;
        Vault& v = fv.vault;
        if (!c.keep.empty()) {
            ASSERT_TRUE(v.db.execute_batch(c.keep));
        }
        const std::string before = dump_all(v.db);
        auto refused = v.activate_cloud_mode(key_of(9), session_with_salt("c2FsdA=="));
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().text(), vault::ERR_FOREIGN_ENTRIES);
        EXPECT_EQ(dump_all(v.db), before);
        // The refusal leaves the file as it was but still drops the held key, so the vault has to
        // be opened again.
        EXPECT_FALSE(v.is_unlocked());
        EXPECT_FALSE(v.session.has_value());
        // The password that sealed them still opens the vault.
        v.lock();
        ASSERT_TRUE(v.activate_cloud_mode(old_key().clone(), session_with_salt(std::string(FIXED_SALT))));
        EXPECT_TRUE(v.verify_key_only(old_key().bytes()));
    }
    // Texts left in plain by an older version open under any key: the verifier is rewritten.
    FilledVault plain;
    ASSERT_TRUE(plain.vault.db.execute_batch("DELETE FROM password_history; UPDATE entries SET password_enc = '', "
                                             "totp_secret = '', title = 'plain', username = 'u', url = '', notes = '', "
                                             "custom_fields = '', tags = '';"));
    ASSERT_TRUE(plain.vault.activate_cloud_mode(key_of(9), session_with_salt("c2FsdA==")));
    EXPECT_TRUE(plain.vault.verify_key_only(key_of(9).bytes()));
}

// While the record of a change is pending, opening_key turns the old key as well as the new one
// into the new key, under which the texts are already sealed. Once the record is dropped, the old
// key opens nothing.
TEST(VaultChangePasswordCloud, APendingChangeOpensWithEitherPasswordUntilTheBackendTookIt) {
    FilledVault fv;
    Vault& v = fv.vault;
    ASSERT_TRUE(v.activate_cloud_mode(old_key().clone(), session_with_salt(std::string(FIXED_SALT))));
    ASSERT_TRUE(v.change_master_password_cloud(OLD_PASSWORD, NEW_PASSWORD, "new sign-in"));
    const auto new_key = crypto::derive_enc_key(NEW_PASSWORD, FIXED_SALT).value();
    const auto pending = v.pending_password_change().value();
    ASSERT_TRUE(pending.has_value());
    EXPECT_EQ(pending->sign_in_password, "new sign-in");
    {
        const std::string before = dump_all(v.db);
        // Gives the correct current password, so the pending change is what causes the refusal.
        // The first record has to stay as it was.
        auto again = v.change_master_password_cloud(NEW_PASSWORD, "third", "third sign-in");
        ASSERT_FALSE(again);
        EXPECT_EQ(again.error().text(), vault::ERR_CHANGE_STILL_PENDING);
        EXPECT_EQ(dump_all(v.db), before);
    }

    struct Case {
        std::string_view name;
        // Points at keys that outlive the table; they are cloned where a call consumes them.
        const crypto::SecretKey* candidate;
        bool opens;
    };
    const crypto::SecretKey other = key_of(9);
    const Case cases[] = {{"unrelated key", &other, false}, {"old key", &old_key(), true}, {"new key", &new_key, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Locked before each candidate, so that an opening cannot lean on the key left from the
        // turn before.
        v.lock();
        const auto opening = v.opening_key(c.candidate->bytes());
        ASSERT_EQ(opening.has_value(), c.opens);
        if (!c.opens) continue;
        // The old key is accepted as a way in, but what comes back and gets installed is the new
        // one.
        EXPECT_TRUE(*opening == new_key);
        ASSERT_TRUE(v.activate_cloud_mode(c.candidate->clone(), session_with_salt(std::string(FIXED_SALT))));
        EXPECT_TRUE(*v.key == new_key);
        EXPECT_EQ(v.get_password(fv.active).value(), "pw-a2");
    }

    // The caller names the record it means. One that does not match still succeeds but leaves the
    // pending change in place, so a late answer to an earlier change cannot remove a newer one.
    ASSERT_TRUE(v.drop_pending_password_change("a record replaced meanwhile"));
    EXPECT_TRUE(v.pending_password_change().value().has_value());
    ASSERT_TRUE(v.drop_pending_password_change(pending->record));
    EXPECT_FALSE(v.pending_password_change().value().has_value());
    v.lock();
    // Without the record there is no path from the old key to the new one, and activating with the
    // old key is refused like any key that does not open the entries.
    EXPECT_FALSE(v.opening_key(old_key().bytes()).has_value());
    EXPECT_EQ(v.activate_cloud_mode(old_key().clone(), session_with_salt(std::string(FIXED_SALT))).error().text(),
              vault::ERR_FOREIGN_ENTRIES);
}

TEST(VaultSharedState, GuardGivesExclusiveAccess) {
    TempDir dir;
    // Each thread copies the shared pointer, so the state stays alive for as long as one of them
    // uses it.
    auto state = std::make_shared<vault::VaultState>(Vault::open(dir.file("vault.db")).value());
    std::vector<std::jthread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([state] {
            // The guard is a temporary that lives to the end of the statement, so the read, the
            // addition and the write happen under one lock. Four threads with 250 rounds each give
            // 1000; without the lock, increments could be lost.
            for (int i = 0; i < 250; ++i) ++state->lock()->failed_unlock_attempts;
        });
    // Destroying a std::jthread joins it, so clearing the vector waits for all four threads before
    // the count is read.
    threads.clear();
    EXPECT_EQ(state->lock()->failed_unlock_attempts, 1000u);
}

}  // namespace
