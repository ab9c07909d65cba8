/*
 * Runs the local commands through a CommandHost and checks their answers together with what they
 * leave in the settings, the entries and the access log. Each test builds its own host, which
 * starts locked; tests that need a key install a fixed one, and several first call a command
 * without it to pin the refusal. Where a command would hide or refuse something, the test goes to
 * the database through host.state().lock(). Usage events are read back from a LocalBackend by
 * polling, and the last test captures raw answer text from the dispatcher.
 */
#include "app/commands_local.h"
#include "app/importer.h"
#include "backend_fixture.h"
#include "command_host.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <thread>

namespace {

using namespace std::chrono_literals;
using test_support::CommandHost;

// Compared in full with the error of import, export, backup, health and one-time code commands, so
// a change of wording or accent in the application must be repeated here.
const std::string LOCKED = "El vault está bloqueado";

// Puts a fixed key straight into the vault, so no master password is set up or checked. The guard
// returned by lock() is a temporary that ends with the statement, leaving the vault free for the
// next command.
void unlock_with_test_key(CommandHost& host) { host.state().lock()->install_key(test_support::key_of(3)); }

// Gives the event names in the order the log returns them, newest first, which is why the backup
// test looks at the front. value() throws if the query fails, so an unreadable log cannot pass for
// an empty one.
std::vector<std::string> log_types(CommandHost& host) {
    const auto rows = host.state().lock()->db.get_access_log(500).value();
    std::vector<std::string> types;
    for (const auto& row : rows) types.push_back(row.event_type);
    return types;
}

// Covers three groups of keys: open, readable but not writable, and neither. The key anything_else
// shows that a name the guard does not know is open both ways, so a new sensitive setting has to
// be added to the guard explicitly. No key is installed, so these commands work on a locked vault.
TEST(SettingGuard, Table) {
    CommandHost host;
    struct Case {
        std::string key;
        bool readable;
        bool writable;
    };
    const Case cases[] = {
        {"display_name", true, true},         {"avatar_url", true, true},          {"auto_lock_minutes", true, true},
        {"tutorial_seen", true, true},        {"ui_locale", true, true},           {"anything_else", true, true},
        {"cloud_user_id", true, false},       {"cloud_email", true, false},        {"cloud_enc_salt", true, false},
        {"extension_token", true, false},     {"telemetry_install_id", true, false}, {"schema_version", true, false},
        {"salt", false, false},               {"verifier", false, false},          {"cloud_refresh_token", false, false},
        {"recovery_codes_json", false, false},
    };
    for (const Case& c : cases) {
        // Written through the database, past the guard, so that protected keys also hold a known
        // value which a refused write could have damaged.
        ASSERT_TRUE(host.state().lock()->db.set_setting(c.key, "stored"));
        auto read = host.call("vault_get_setting", {{"key", c.key}});
        if (c.readable) {
            EXPECT_EQ(read, json::Value("stored")) << c.key;
        } else {
            // The refusal quotes the key, so the message differs from case to case; reading and
            // modifying also have separate wordings.
            EXPECT_EQ(read, std::unexpected("El ajuste '" + c.key + "' no se puede leer desde la aplicación")) << c.key;
        }
        auto write = host.call("vault_set_setting", {{"key", c.key}, {"value", "page"}});
        if (c.writable) {
            EXPECT_EQ(write, json::Value(nullptr)) << c.key;
            EXPECT_EQ(host.state().lock()->db.get_setting(c.key), "page") << c.key;
        } else {
            EXPECT_EQ(write, std::unexpected("El ajuste '" + c.key + "' no se puede modificar desde la aplicación"))
                << c.key;
            // Read from the database because the command refuses some of these keys. Finding
            // "stored" and not "page" proves that the refusal came before the write.
            EXPECT_EQ(host.state().lock()->db.get_setting(c.key), "stored") << c.key;
        }
    }
    // A key without a row is answered with null and is not treated as an error.
    EXPECT_EQ(host.call("vault_get_setting", {{"key", "never_set"}}), json::Value(nullptr));
}

// Exports from one vault and imports into another, using fields that break a naive CSV reader:
// commas, doubled quotes, leading and trailing spaces, LF and CRLF inside a field, and non-ASCII
// text. One entry is a note, so the entry type has to travel too.
TEST(ImportExport, CsvRoundTripThroughTheCommands) {
    CommandHost source;
    unlock_with_test_key(source);
    const std::vector<json::Value> inputs = {
        {{"title", "Plain"}, {"username", "u"}, {"password", "p"}, {"url", "https://a"}, {"notes", ""},
         {"category", "Work"}, {"tags", "x y"}},
        {{"title", "Comma, \"quoted\""}, {"username", " spaced "}, {"password", "p,\"w\""}, {"url", ""},
         {"notes", "line one\nline two\r\nline three"}, {"category", "Home"}, {"entry_type", "note"}},
        {{"title", "Ñandú €"}, {"username", ""}, {"password", ""}, {"url", ""}, {"notes", "\"\n\""},
         {"category", ""}},
    };
    for (const auto& entry : inputs) ASSERT_TRUE(source.call("add_entry", {{"entry", entry}}).has_value());
    auto csv = source.call("export_entries_csv");
    ASSERT_TRUE(csv.has_value()) << csv.error();

    CommandHost target;
    unlock_with_test_key(target);
    // Counts entries, not lines of text: the second entry's notes alone spread over three lines,
    // and the header is not included.
    EXPECT_EQ(target.call("import_entries_csv", {{"content", *csv}}), json::Value(3));

    // Reduces a vault to the fields that must survive the trip. The ids are used for the password
    // lookup but left out of the rows, since the two vaults need not number their entries alike.
    auto listed = [](CommandHost& host) {
        std::vector<std::vector<std::string>> rows;
        const json::Value entries = host.call("get_entries").value();
        for (const auto& e : entries) {
            // Listed entries carry password_enc and no plain password, so each password is fetched
            // by id.
            const std::string password = host.call("get_password", {{"id", e["id"]}}).value().get<std::string>();
            rows.push_back({e["title"], e["username"], password, e["url"], e["notes"], e["category"],
                            e["entry_type"], e["tags"]});
        }
        return rows;
    };
    // Compares vectors, so the imported entries must also be listed in the same order as the
    // originals.
    EXPECT_EQ(listed(target), listed(source));
}

// The inputs sent before unlocking include well-formed ones, so the lock is what stops them.
TEST(ImportExport, LockedVaultIsRefused) {
    CommandHost host;
    // A header line followed by one entry titled A, which would import if the vault were open.
    const std::string csv = "h\nA,,,,,\n";
    EXPECT_EQ(host.call("import_entries_csv", {{"content", csv}}), std::unexpected(LOCKED));
    EXPECT_EQ(host.call("import_bitwarden", {{"content", R"({"items":[{"type":1}]})"}}), std::unexpected(LOCKED));
    // The document is judged before the vault.
    EXPECT_EQ(host.call("import_bitwarden", {{"content", "[]"}}),
              std::unexpected(std::string(importer::ERR_BITWARDEN_FORMAT)));
    EXPECT_EQ(host.call("export_entries_csv"), std::unexpected(LOCKED));
    EXPECT_EQ(host.call("export_encrypted_backup", {{"backupPassword", "b"}}), std::unexpected(LOCKED));
    unlock_with_test_key(host);
    // With the key installed the list is still empty, so none of the refused imports left an entry
    // behind.
    EXPECT_EQ(host.call("get_entries").value().size(), 0u);
}

TEST(ImportExport, EncryptedBackupAndBitwardenCounts) {
    CommandHost host;
    unlock_with_test_key(host);
    EXPECT_EQ(host.call("import_entries_csv", {{"content", ""}}), json::Value(0));
    // Three items go in and two are counted: types 1 and 2 are imported, while the item of type 3
    // is skipped without failing the rest.
    EXPECT_EQ(host.call("import_bitwarden",
                        {{"content", R"({"items":[{"type":1,"name":"A"},{"type":2,"name":"B"},{"type":3}]})"}}),
              json::Value(2));
    auto backup = host.call("export_encrypted_backup", {{"backupPassword", "backup pw"}});
    ASSERT_TRUE(backup.has_value());
    // A wrong backup password gives its own error, and the final total shows that it adds nothing.
    EXPECT_EQ(host.call("import_encrypted_backup", {{"content", *backup}, {"backupPassword", "nope"}}),
              std::unexpected(std::string(backup::ERR_PASSWORD)));
    EXPECT_EQ(host.call("import_encrypted_backup", {{"content", *backup}, {"backupPassword", "backup pw"}}),
              json::Value(2));
    // Restoring adds to the vault without replacing or merging: the two entries already there plus
    // the same two from the backup make four.
    EXPECT_EQ(host.call("get_entries").value().size(), 4u);
}

// Follows the order in which the command gives up: no folder configured, then a locked vault, then
// a failed write. The steps build on each other, so they cannot be rearranged.
TEST(AutoBackupNow, DirectoryLockAndWriteFailures) {
    CommandHost host;
    // The vault is locked here as well, yet the missing folder is what gets reported, so that
    // check comes first.
    EXPECT_EQ(host.call("auto_backup_now"), std::unexpected(std::string(commands::ERR_NO_BACKUP_DIR)));

    const auto dir = host.dir().path() / "backups";
    std::filesystem::create_directory(dir);
    // The schedule is saved switched off, which does not stop a backup asked for by hand. The
    // preferred hour of 30 is accepted but lies outside the day, and it reads back below as -1.
    ASSERT_EQ(host.call("set_auto_backup_config",
                        {{"enabled", false}, {"intervalHours", 24}, {"dir", dir.string()}, {"preferredHour", 30}}),
              json::Value(nullptr));
    EXPECT_EQ(host.call("auto_backup_now"), std::unexpected(LOCKED));

    unlock_with_test_key(host);
    // Fixes the time before the backup runs, because both the file name and last_backup come from
    // it: 08:09:10 on 7 June 2025 becomes 20250607_080910.
    test_support::FixedClock clock(test_support::at("2025-06-07T08:09:10Z"));
    const auto expected_path = dir / "tessarine_backup_20250607_080910.tsbk2";
    EXPECT_EQ(host.call("auto_backup_now"), json::Value(expected_path.string()));
    EXPECT_TRUE(std::filesystem::exists(expected_path));
    const json::Value config = host.call("get_auto_backup_config").value();
    EXPECT_EQ(json::write(config), R"({"enabled":false,"interval_hours":24,"dir":")" + dir.string() +
                                       R"(","last_backup":"2025-06-07T08:09:10+00:00","preferred_hour":-1})");
    EXPECT_EQ(log_types(host).front(), "auto_backup");

    // Removing the configured folder makes the next write fail while the configuration and the key
    // remain valid.
    std::filesystem::remove_all(dir);
    auto failed = host.call("auto_backup_now");
    ASSERT_FALSE(failed.has_value());
    // rfind with position 0 matches only at the start, so this is a prefix test; the rest of the
    // message is left open.
    EXPECT_EQ(failed.error().rfind(commands::ERR_BACKUP_WRITE_PREFIX, 0), 0u);
    // Asks for one row and gets the newest, the failure, even though the earlier success is also
    // in the log.
    const auto rows = host.state().lock()->db.get_access_log(1).value();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].event_type, "auto_backup_error");
    // The log keeps the same complete message that the caller received, not just its prefix.
    EXPECT_EQ(rows[0].detail, failed.error());
}

// Pins the defaults of a new vault: switched off, an interval of 168 hours, which is one week, no
// last backup and no preferred hour.
TEST(AutoBackupConfig, BeforeAnyBackup) {
    CommandHost host;
    EXPECT_EQ(json::write(host.call("get_auto_backup_config").value()),
              R"({"enabled":false,"interval_hours":168,"dir":"","last_backup":null,"preferred_hour":-1})");
}

// Switched on, the schedule needs a folder it can write to, checked when saved; switched off,
// any folder text is kept as it was given.
TEST(AutoBackupConfig, OnlyAUsableFolderCanBeSwitchedOn) {
    CommandHost host;
    const auto dir = host.dir().path() / "backups";
    std::filesystem::create_directory(dir);
    // A path that exists but is not a folder, so a check for existence alone would wrongly accept
    // it.
    const auto file = host.dir().path() / "plain-file";
    std::ofstream(file) << "x";
    // An error of nullopt means that the save is expected to succeed.
    struct Case {
        bool enabled;
        std::string dir;
        std::optional<std::string> error;
    };
    const Case cases[] = {
        {true, "", std::string(commands::ERR_NO_BACKUP_DIR)},
        {true, (dir / "missing").string(), std::string(commands::ERR_BACKUP_DIR_UNUSABLE) + (dir / "missing").string()},
        {true, file.string(), std::string(commands::ERR_BACKUP_DIR_UNUSABLE) + file.string()},
        {false, "", std::nullopt},
        {false, (dir / "missing").string(), std::nullopt},
        {true, dir.string(), std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.dir);
        // Taken anew for each case, because all of them share one host and an accepted save
        // changes what the next case starts from.
        const std::string before = json::write(host.call("get_auto_backup_config").value());
        auto saved = host.call("set_auto_backup_config",
                               {{"enabled", c.enabled}, {"intervalHours", 24}, {"dir", c.dir}, {"preferredHour", -1}});
        const json::Value after = host.call("get_auto_backup_config").value();
        if (c.error) {
            EXPECT_EQ(saved, std::unexpected(*c.error));
            // A refused save changes nothing at all: the enabled flag, the interval and the hour
            // stay as they were, along with the folder.
            EXPECT_EQ(json::write(after), before);
        } else {
            EXPECT_EQ(saved, json::Value(nullptr));
            EXPECT_EQ(after["enabled"], json::Value(c.enabled));
            EXPECT_EQ(after["dir"], json::Value(c.dir));
        }
    }
    // The usable folder was checked and then switched on, yet it holds no file: the check leaves
    // nothing behind and saving does not itself make a backup.
    EXPECT_TRUE(std::filesystem::is_empty(dir));
}

// The first request creates the token and later ones return the same value until a reset replaces
// it.
TEST(ExtensionToken, MadeOnceResetAndLogged) {
    CommandHost host;  // locked: the token commands need no key
    const std::string first = host.call("get_extension_token").value();
    // 48 lowercase hexadecimal digits, which amount to 24 bytes.
    EXPECT_EQ(first.size(), 48u);
    EXPECT_TRUE(std::all_of(first.begin(), first.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }));
    EXPECT_EQ(host.call("get_extension_token"), json::Value(first));

    const std::string reset = host.call("reset_extension_token").value();
    EXPECT_NE(reset, first);
    // Confirms that the token handed to the caller is the one stored, so both sides agree after a
    // reset.
    EXPECT_EQ(host.state().lock()->db.get_setting("extension_token"), reset);
    // Exactly one event: the reset is logged, while creating and reading the token are not.
    EXPECT_EQ(log_types(host), std::vector<std::string>{"ext_token_reset"});

    ASSERT_TRUE(host.state().lock()->db.set_setting("extension_token", ""));
    EXPECT_EQ(host.call("get_extension_token"), json::Value(""));
}

TEST(ExtensionToken, ResetThatCannotBeStoredIsAnError) {
    CommandHost host;
    // Creates a token first, so that there is an old value for the failed reset to preserve.
    const std::string old = host.call("get_extension_token").value();
    {
        // The trigger aborts inserts into settings, so storing fails while reading still works.
        // The braces release the vault's guard before the reset command needs it.
        auto vault = host.state().lock();
        ASSERT_TRUE(vault->db.execute(
            "CREATE TRIGGER keep_token BEFORE INSERT ON settings BEGIN SELECT RAISE(ABORT, 'read-only'); END"));
    }
    auto reset = host.call("reset_extension_token");
    ASSERT_FALSE(reset.has_value());
    EXPECT_EQ(reset.error().rfind(commands::ERR_TOKEN_STORE_PREFIX, 0), 0u) << reset.error();
    EXPECT_EQ(host.state().lock()->db.get_setting("extension_token"), old);
    // The reset is logged only once the new token is stored, so a failed attempt leaves no event
    // claiming that it happened.
    EXPECT_TRUE(log_types(host).empty());
}

// Usage events are posted to the stand-in worker; a failed command posts nothing.
TEST(UsageEvents, SentOnlyAfterSuccess) {
    // Declared before the host, so it is ready before any command runs and is destroyed after the
    // host.
    test_support::LocalBackend backend;
    CommandHost host;
    // Refused because no key is installed yet; the next call fails on malformed JSON. Neither may
    // show up among the posted events.
    EXPECT_FALSE(host.call("import_entries_csv", {{"content", "h\nA,,,,,\n"}}).has_value());
    EXPECT_FALSE(host.call("import_bitwarden", {{"content", "{"}}).has_value());
    unlock_with_test_key(host);
    ASSERT_EQ(host.call("import_entries_csv", {{"content", "h\nA,,,,,\nB,,,,,\n"}}), json::Value(2));

    json::Value seen;
    // The event arrives some time after the command has answered, so this polls for up to 100
    // rounds of 50 ms, about five seconds, and stops at the first one.
    for (int i = 0; i < 100; ++i) {
        seen = backend.requests("/worker/telemetry");
        if (seen.is_array() && !seen.empty()) break;
        std::this_thread::sleep_for(50ms);
    }
    // Waits a little longer after the first arrival so that a late or duplicate event is also
    // seen; without it the count of one would prove less.
    std::this_thread::sleep_for(300ms);
    seen = backend.requests("/worker/telemetry");
    ASSERT_TRUE(seen.is_array());
    // One event for the whole import, not one for each entry; the two entries appear as the count
    // inside it.
    ASSERT_EQ(seen.size(), 1u);
    const json::Value record = json::Value::parse(seen[0]["body"].get<std::string>());
    EXPECT_EQ(record["event_type"], "feature_used");
    EXPECT_EQ(json::write(record["props"]), R"({"count":2,"name":"import_csv"})");
}

TEST(UsageEvents, HealthCountsEveryReusedEntry) {
    test_support::LocalBackend backend;
    CommandHost host;
    EXPECT_EQ(host.call("vault_health"), std::unexpected(LOCKED));
    unlock_with_test_key(host);
    // Two entries share one password and three share another, which gives two groups and five
    // reused entries, with one entry left alone.
    const std::string passwords[] = {"same-one", "same-one", "same-two", "same-two", "same-two", "alone"};
    for (const auto& password : passwords) {
        ASSERT_TRUE(host.call("add_entry", {{"entry", {{"title", "t"}, {"username", ""}, {"password", password},
                                                        {"url", ""}, {"notes", ""}, {"category", "General"}}}})
                        .has_value());
    }
    const json::Value report = host.call("vault_health", {{"maxAgeDays", nullptr}}).value();
    EXPECT_EQ(report["total"], 6);
    ASSERT_EQ(report["reused_groups"].size(), 2u);

    json::Value health;
    // Searches by event type instead of taking the first request, so other events may arrive
    // before it. It gives up after about five seconds.
    for (int i = 0; i < 100 && health.is_null(); ++i) {
        const json::Value seen = backend.requests("/worker/telemetry");
        for (const auto& request : seen) {
            const json::Value record = json::Value::parse(request["body"].get<std::string>());
            if (record["event_type"] == "health_check_ran") health = record["props"];
        }
        if (health.is_null()) std::this_thread::sleep_for(50ms);
    }
    ASSERT_FALSE(health.is_null());
    EXPECT_EQ(health["total"], 6);
    // Counts every entry whose password is shared, 2 + 3 = 5. Counting groups would give 2, and
    // counting only the surplus copies would give 3.
    EXPECT_EQ(health["reused"], 5);
    EXPECT_EQ(health["old"], 0);
}

TEST(OneTimeCodes, ThroughTheCommand) {
    CommandHost host;
    // This new vault has no entry 1, yet the answer is the lock error, so the lock is tested
    // before the entry is looked up.
    EXPECT_EQ(host.call("get_totp_code", {{"id", 1}}), std::unexpected(LOCKED));
    unlock_with_test_key(host);
    const json::Value id = host.call("add_entry", {{"entry", {{"title", "t"}, {"username", ""}, {"password", ""},
                                                              {"url", ""}, {"notes", ""}, {"category", "General"},
                                                              {"totp_secret", "GEZDGNBVGY3TQOJQ"}}}})
                               .value();
    // This moment is 1234567890 in Unix time, an exact multiple of 30, so a new code period is
    // just starting and the full 30 seconds remain.
    test_support::FixedClock clock(test_support::at("2009-02-13T23:31:30Z"));
    const json::Value code = host.call("get_totp_code", {{"id", id}}).value();
    // The code is written as a JSON string, so leading zeros survive and the length check of six
    // holds for any code.
    EXPECT_EQ(json::write(code).rfind(R"({"code":")", 0), 0u);
    EXPECT_EQ(code["code"].get<std::string>().size(), 6u);
    EXPECT_EQ(code["seconds_remaining"], 30);
}

TEST(OneTimeCodes, SecretTheGeneratorCannotReadIsRefusedOnSave) {
    CommandHost host;
    unlock_with_test_key(host);
    // Builds entries that differ only in their secret, so a refusal can come from nothing else.
    const auto entry_with = [](std::string secret) {
        return json::Value{{"title", "t"}, {"username", ""}, {"password", ""}, {"url", ""}, {"notes", ""},
                           {"category", "General"}, {"totp_secret", std::move(secret)}};
    };
    // A valid entry for the update half of each case to aim at.
    const json::Value id = host.call("add_entry", {{"entry", entry_with("GEZDGNBVGY3TQOJQ")}}).value();
    struct Case {
        std::string secret;
        bool accepted;
    };
    // Base32 uses A to Z and 2 to 7, so the digit 1 is refused. Lower case, spaces between groups
    // and trailing padding are accepted, but padding or spaces with no letters are not a secret.
    const Case cases[] = {
        {"\xF0\x9F\x98\x80 not base32", false}, {"GEZDGNBV1", false}, {"=", false},    {"  ", false},
        {"gezd gnbv gy3t qojq", true},          {"GEZDGNBVGY3TQOJQ====", true}, {"", true},
    };
    for (const Case& c : cases) {
        const std::string refused = "Secreto TOTP inválido (no es base32)";
        auto added = host.call("add_entry", {{"entry", entry_with(c.secret)}});
        EXPECT_EQ(added.has_value(), c.accepted) << c.secret;
        if (!c.accepted) EXPECT_EQ(added, std::unexpected(refused)) << c.secret;
        // Editing must apply the same rule as adding, or a bad secret could enter through an
        // existing entry.
        auto updated = host.call("update_entry", {{"id", id}, {"entry", entry_with(c.secret)}});
        EXPECT_EQ(updated.has_value(), c.accepted) << c.secret;
    }
    // The refused edits left the stored secret as it was.
    EXPECT_TRUE(host.call("get_totp_code", {{"id", id}}).has_value());
}

TEST(DesktopCommands, PasteboardAndPackaging) {
    // Counts the clipboard calls. The shortcut override exists to complete the interface and
    // reports success without doing anything.
    struct FakeDesktop : app::Desktop {
        int cleared = 0;
        void clear_clipboard() override { ++cleared; }
        std::expected<void, std::string> set_quickaccess_shortcut(std::string_view) override { return {}; }
    };
    CommandHost host;
    // Headless there is no pasteboard: the command still answers null.
    EXPECT_EQ(host.call("clear_clipboard", json::Value("raw")), json::Value(nullptr));
    // The test keeps its own shared pointer so that it can read the counter after handing the
    // object to the application.
    auto desktop = std::make_shared<FakeDesktop>();
    host.app().set_desktop(desktop);
    EXPECT_EQ(host.call("clear_clipboard"), json::Value(nullptr));
    // One and not two: the earlier call ran before the desktop was set and never reached it.
    EXPECT_EQ(desktop->cleared, 1);
    EXPECT_EQ(host.call("is_msix_package", {{"any", 1}}), json::Value(false));
}

}  // namespace

namespace {

// The answer text exactly as the page's bridge receives it.
std::string raw_answer(CommandHost& host, const std::string& command, json::Value args = json::Value::object()) {
    // The callbacks below hold a reference to this local, so the helper suits only commands that
    // answer before dispatch_or_reject returns; a later answer would write to a string that no
    // longer exists.
    std::string text;
    // A rejection is turned into text with a "rejected " prefix, which lets callers tell it from a
    // normal answer in the single returned string.
    dispatch::Request request{command, std::move(args), nullptr,
                              dispatch::Responder([&text](std::string answer) { text = std::move(answer); },
                                                  [&text](json::Value error) { text = "rejected " + json::write(error); })};
    dispatch::dispatch_or_reject(host.app(), std::move(request));
    return text;
}

// Parses each list answer and writes it again; the two texts must be identical, so escaping, key
// order and spacing have to agree with the JSON writer, even for awkward bytes.
TEST(ListAnswers, WrittenStraightToTextAsTheTreeWouldWriteThem) {
    CommandHost host;
    unlock_with_test_key(host);
    std::int64_t last_id = 0;
    {
        // One guard covers all the direct writes, and the block ends it before the first command
        // is dispatched.
        auto vault = host.state().lock();
        vault::EntryInput in;
        in.category = "General";
        in.entry_type = "password";
        in.custom_fields = R"([{"name":"PIN","value":"1"}])";
        // The titles cover escaped characters, control bytes and broken UTF-8, where \xc3 is not
        // followed by a continuation byte. The length of 8 takes in the literal's closing NUL
        // after its seven visible bytes, so a zero byte is tested too.
        for (const std::string& title : {std::string("línea\n\"citada\"\t\\ €"), std::string("ctl \x01\x1f\x7f", 8),
                                        std::string("bad \xc3( utf-8"), std::string("plain")}) {
            in.title = title;
            in.password = "pw";
            in.url = "https://same.example";
            // Keeps the id of the last title, "plain", the entry deleted below. All four share one
            // URL, so afterwards three are listed, one is in the trash and the duplicates form one
            // group.
            last_id = vault->add_entry(in).value();
        }
        vault->db.log_access("unlock_ok", "detalle \"x\"").value();
    }
    ASSERT_EQ(raw_answer(host, "delete_entry", json::Value{{"id", last_id}}), "null");
    // A value of 0 for items means that the number is not checked, as for the access log; it does
    // not mean that an empty list is expected.
    struct Case {
        std::string command;
        json::Value args;
        std::size_t items;
    };
    const Case cases[] = {
        {"get_entries", json::Value::object(), 3},
        {"get_trash", json::Value::object(), 1},
        {"find_duplicates_by_url", json::Value::object(), 1},
        {"get_access_log", json::Value::object(), 0},
    };
    for (const auto& c : cases) {
        const std::string text = raw_answer(host, c.command, c.args);
        ASSERT_FALSE(text.starts_with("rejected")) << c.command << ": " << text;
        const json::Value parsed = json::Value::parse(text);
        EXPECT_EQ(text, json::write(parsed)) << c.command;
        if (c.items > 0) {
            EXPECT_EQ(parsed.size(), c.items) << c.command;
        }
    }
    // Fixes the field names and their order as the page receives them. The list has has_totp, a
    // flag, and no field for the secret itself.
    const json::Value listed = json::Value::parse(raw_answer(host, "get_entries"));
    std::vector<std::string> keys;
    for (const auto& [key, value] : listed.front().items()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"id", "title", "username", "password_enc", "url", "notes", "category",
                                              "created_at", "updated_at", "cloud_id", "client_updated_at", "is_deleted",
                                              "synced_at", "is_favorite", "entry_type", "has_totp", "custom_fields",
                                              "tags", "last_used_at"}));
}

}  // namespace
