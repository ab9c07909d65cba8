/*
 * Checks command dispatch from the argument reader up to whole commands run against an app on a
 * temporary directory. The ArgBinding and AnswerEncoding tests call read_arg and the encoders
 * directly. The fixture tests build a Request whose Responder fulfils a promise, send it through
 * dispatch and compare the JSON text that comes back. Since replies are mostly compared as whole
 * text, key order, escapes and the wording of errors are pinned too. Commands that need shared
 * state are refused until it is registered on the app, so the fixture registers it before each
 * test and shuts the runtime down afterwards.
 */
#include "app/dispatch.h"

#include "app/commands.h"
#include "app/entry_stream.h"
#include "test_support.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <map>
#include <mutex>
#include <set>

namespace {

using dispatch::ArgKind;
using test_support::TempDir;

// What a call answered: resolved JSON text, or the rejection value's JSON text.
struct Reply {
    // False for a rejection and also for the placeholder that call returns on a timeout. A test
    // that compares only text relies on the text to tell a result from an error.
    bool resolved = false;
    std::string text;
};

// Both callbacks hold the promise by reference, so it must outlive the request and its responder.
// A promise takes one value and throws on a second, so these tests also lean on the responder
// answering at most once.
dispatch::Request request(std::string command, dispatch::Payload payload, std::promise<Reply>& promise) {
    dispatch::Request r;
    r.command = std::move(command);
    r.payload = std::move(payload);
    // A rejection is written out as JSON, so an error that is a string arrives with its quotes and
    // escapes. That is why expected errors go through json_string.
    r.responder = dispatch::Responder([&promise](std::string text) { promise.set_value({true, std::move(text)}); },
                                      [&promise](json::Value error) { promise.set_value({false, json::write(error)}); });
    return r;
}

// Googletest builds a new fixture object for each test, so a vault set up in one test is not there
// in the next.
class DispatchTest : public ::testing::Test {
protected:
    void SetUp() override {
        app = std::make_shared<app::App>(std::make_shared<app::Runtime>(4, 1), nullptr, dir.path());
        // A fatal failure in SetUp keeps the test body from running. Without this step commands
        // such as vault_is_locked would answer "state not managed" instead of doing their work.
        ASSERT_TRUE(app::register_shared_state(app).has_value());
    }
    // Runs before the fixture's members are destroyed, so the app and its directory still exist
    // while the runtime stops.
    void TearDown() override { app->runtime().shutdown(); }

    // Turns the callback style into a blocking call, so tests treat synchronous and asynchronous
    // commands alike.
    Reply call(std::string command, dispatch::Payload payload = json::Value::object()) {
        std::promise<Reply> promise;
        auto answer = promise.get_future();
        dispatch::dispatch_or_reject(*app, request(std::move(command), std::move(payload), promise));
        // A command that never answers fails its comparison instead of hanging the run. The
        // placeholder is not valid JSON, so it cannot be mistaken for a real reply.
        if (answer.wait_for(std::chrono::seconds(30)) != std::future_status::ready) return {false, "<no answer>"};
        return answer.get();
    }
    // The payload must be well-formed JSON, as the parse result is unwrapped without a check of
    // its own.
    Reply call_json(std::string command, std::string_view payload) {
        return call(std::move(command), json::parse_strict(payload).value());
    }

    // Declared before app so that it is destroyed after it: members go in reverse order, and the
    // app was given this path.
    TempDir dir;
    std::shared_ptr<app::App> app;
};

// Gives the form in which a string reply arrives: s3cret becomes "s3cret" with the quotes
// included.
std::string json_string(std::string_view text) { return json::write(json::Value(std::string(text))); }

// Builds the frame shared by argument refusals. Key and command are named here and often again
// inside the detail, as the missing-key text shows.
std::string invalid(std::string_view key, std::string_view command, std::string_view detail) {
    return fmt::format("invalid args `{}` for command `{}`: {}", key, command, detail);
}

// Every argument kind against the JSON values the page might send. `expected` is "" for
// accepted, "*" for refused with the reader's own text, else the exact detail.
TEST(ArgBinding, EachKindAcceptsItsValuesAndRefusesTheRest) {
    struct Case {
        ArgKind kind;
        const char* value;  // nullptr: key absent
        const char* expected;
    };
    // Has to outlive the table below, whose rows keep raw pointers into this string.
    const std::string missing = "command cmd_name missing required key k";
    // A wrong JSON kind is reported as "invalid type" and an integer out of range as "invalid
    // value"; 5.0 counts as a wrong kind although it is whole. Limits are tried on both sides:
    // Int32 takes 2147483647 and refuses 2147483648. JSON null reads like an absent key, which
    // optional kinds accept and required ones report as missing. Structs may also come as an array
    // in field order, unknown keys such as x are ignored, and of several missing fields the first
    // in order is named: without upper and digits, the error names upper.
    const Case cases[] = {
        {ArgKind::Text, R"("abc")", ""},
        {ArgKind::Text, R"("")", ""},
        {ArgKind::Text, "5", "invalid type: integer `5`, expected a string"},
        {ArgKind::Text, "null", missing.c_str()},
        {ArgKind::Text, nullptr, missing.c_str()},
        {ArgKind::OptionalText, "null", ""},
        {ArgKind::OptionalText, nullptr, ""},
        {ArgKind::OptionalText, "true", "invalid type: boolean `true`, expected a string"},
        {ArgKind::Integer, "5", ""},
        {ArgKind::Integer, "-9223372036854775808", ""},
        {ArgKind::Integer, "9223372036854775807", ""},
        {ArgKind::Integer, "9223372036854775808", "invalid value: integer `9223372036854775808`, expected i64"},
        {ArgKind::Integer, "5.0", "invalid type: floating point `5.0`, expected i64"},
        {ArgKind::Integer, R"("5")", R"(invalid type: string "5", expected i64)"},
        {ArgKind::Integer, nullptr, missing.c_str()},
        {ArgKind::OptionalInteger, "null", ""},
        {ArgKind::OptionalInteger, "-3", ""},
        {ArgKind::OptionalInteger, "2.5", "invalid type: floating point `2.5`, expected i64"},
        {ArgKind::Int32, "-1", ""},
        {ArgKind::Int32, "2147483647", ""},
        {ArgKind::Int32, "2147483648", "invalid value: integer `2147483648`, expected i32"},
        {ArgKind::Int32, "-2147483649", "invalid value: integer `-2147483649`, expected i32"},
        {ArgKind::Int32, "null", missing.c_str()},
        {ArgKind::OptionalU32, "4294967295", ""},
        {ArgKind::OptionalU32, "null", ""},
        {ArgKind::OptionalU32, "4294967296", "invalid value: integer `4294967296`, expected u32"},
        {ArgKind::OptionalU32, "-1", "invalid value: integer `-1`, expected u32"},
        {ArgKind::OptionalU32, "1.5", "invalid type: floating point `1.5`, expected u32"},
        {ArgKind::U64, "18446744073709551615", ""},
        {ArgKind::U64, "-1", "invalid value: integer `-1`, expected u64"},
        {ArgKind::U64, "18446744073709551616", "*"},
        {ArgKind::OptionalU64, nullptr, ""},
        {ArgKind::OptionalU64, "-1", "invalid value: integer `-1`, expected u64"},
        {ArgKind::Flag, "false", ""},
        {ArgKind::Flag, "1", "invalid type: integer `1`, expected a boolean"},
        {ArgKind::Flag, nullptr, missing.c_str()},
        {ArgKind::ByteList, "[0,255]", ""},
        {ArgKind::ByteList, "[]", ""},
        {ArgKind::ByteList, "[256]", "invalid value: integer `256`, expected u8"},
        {ArgKind::ByteList, "[1,-1]", "invalid value: integer `-1`, expected u8"},
        {ArgKind::ByteList, R"("abc")", R"(invalid type: string "abc", expected a sequence)"},
        {ArgKind::EntryInput, R"({"title":"t","username":"u","password":"p","url":"","notes":"","category":"c"})", ""},
        {ArgKind::EntryInput, R"({"username":"u"})", "missing field `title`"},
        {ArgKind::GeneratorOptions, R"({"symbols":false,"length":16,"upper":true,"lower":true,"digits":true,"x":1})",
         ""},
        {ArgKind::GeneratorOptions, "[16,true,true,true,false]", ""},
        {ArgKind::GeneratorOptions, R"({"length":16,"upper":true,"lower":true,"digits":true})",
         "missing field `symbols`"},
        {ArgKind::GeneratorOptions, R"({"lower":true,"digits":true,"symbols":true})", "missing field `length`"},
        {ArgKind::GeneratorOptions, R"({"length":8,"lower":true,"symbols":true})", "missing field `upper`"},
        {ArgKind::GeneratorOptions, "[16,true]", "invalid length 2, expected struct GeneratorOptions with 5 elements"},
        {ArgKind::GeneratorOptions, R"({"length":-1,"upper":true,"lower":true,"digits":true,"symbols":true})",
         "invalid value: integer `-1`, expected u64"},
        {ArgKind::GeneratorOptions, R"("x")", R"(invalid type: string "x", expected struct GeneratorOptions)"},
        {ArgKind::TeamEntryInput,
         R"({"title":"t","username":"u","password":"p","url":"","notes":"","totp_secret":""})", ""},
        {ArgKind::TeamEntryInput, R"(["t","u","p","","",""])", ""},
        {ArgKind::TeamEntryInput, R"({"title":"t","username":"u","password":"p","url":"","notes":""})",
         "missing field `totp_secret`"},
    };
    for (const auto& c : cases) {
        json::Value payload = json::Value::object();
        // Leaves the key out altogether for a null pointer, which keeps the absent case apart from
        // the rows that send JSON null.
        if (c.value != nullptr) payload["k"] = json::parse_strict(c.value).value();
        const auto read = dispatch::read_arg(payload, "cmd_name", {"k", c.kind});
        const std::string expected = c.expected;
        SCOPED_TRACE(fmt::format("kind {} value {}", static_cast<int>(c.kind), c.value ? c.value : "<absent>"));
        if (expected.empty()) {
            // The streamed message is evaluated only if the check fails, so error() is not asked
            // of a result that holds a value.
            EXPECT_TRUE(read.has_value()) << read.error();
        } else if (expected == "*") {
            // Used for 18446744073709551616, one above the largest u64. Only the prefix naming key
            // and command is pinned there, and the rest of the wording is free to change.
            ASSERT_FALSE(read.has_value());
            EXPECT_TRUE(read.error().starts_with("invalid args `k` for command `cmd_name`: ")) << read.error();
        } else {
            ASSERT_FALSE(read.has_value());
            EXPECT_EQ(read.error(), invalid("k", "cmd_name", expected));
        }
    }
}

TEST(ArgBinding, PayloadThatIsNotAnObjectOrIsRawBytes) {
    struct Case {
        dispatch::Payload payload;
        ArgKind kind;
        const char* expected;  // "" accepted as absent
    };
    const std::string bytes_text = "command cmd_name expected a value for key k but the IPC call used a bytes payload";
    const std::string missing = "command cmd_name missing required key k";
    // JSON that is not an object has no keys, so optional kinds read as absent and required ones
    // as missing. A bytes payload is stricter: it is refused for optional kinds as well, and even
    // when it holds no bytes.
    const Case cases[] = {
        {json::Value::array({1, 2}), ArgKind::OptionalInteger, ""},
        {json::Value("text"), ArgKind::OptionalText, ""},
        {json::Value::array({1, 2}), ArgKind::Integer, missing.c_str()},
        {json::Value(nullptr), ArgKind::Flag, missing.c_str()},
        {dispatch::Bytes{1, 2}, ArgKind::Text, bytes_text.c_str()},
        {dispatch::Bytes{}, ArgKind::OptionalText, bytes_text.c_str()},
        {dispatch::Bytes{}, ArgKind::OptionalU64, bytes_text.c_str()},
    };
    for (const auto& c : cases) {
        const auto read = dispatch::read_arg(c.payload, "cmd_name", {"k", c.kind});
        // Compared as a string, because comparing the raw pointer would test addresses rather than
        // contents.
        if (std::string(c.expected).empty()) {
            ASSERT_TRUE(read.has_value());
            // The result is a variant over the argument types, and the check passes only if it
            // holds an optional without a value. The if constexpr keeps !v from being compiled for
            // alternatives that have no such operator, such as strings.
            EXPECT_TRUE(std::visit([](const auto& v) {
                if constexpr (dispatch::encode::is_optional<std::remove_cvref_t<decltype(v)>>::value) return !v;
                else return false;
            }, *read));
        } else {
            ASSERT_FALSE(read.has_value());
            EXPECT_EQ(read.error(), invalid("k", "cmd_name", c.expected));
        }
    }
}

TEST(AnswerEncoding, CompactJsonWithStandardEscapesAndRecordKeyOrder) {
    database::AccessLogEntry log{7, "unlock_ok", "", "2024-01-02 03:04:05"};
    database::PasswordHistoryEntry history{3, 9, "2024-01-02T03:04:05+00:00"};
    // Fills both optional fields; the default SyncStatus in the table covers the same record with
    // both empty.
    vault::SyncStatus status{vault::SyncState::Error, std::string("2024-01-02T03:04:05+00:00"), std::string("x")};
    struct Case {
        json::Value value;
        std::string expected;
    };
    const Case cases[] = {
        {json::Value(nullptr), "null"},
        {json::Value(false), "false"},
        {json::Value(std::int64_t{-42}), "-42"},
        {json::Value(std::uint64_t{18446744073709551615ULL}), "18446744073709551615"},
        {json::Value("line\nbreak \"quoted\" back\\slash"), R"("line\nbreak \"quoted\" back\\slash")"},
        {json::Value("\b\t\f\r\x01\x1f"), R"("\b\t\f\r\u0001\u001f")"},
        {json::Value("Vacía / ok"), "\"Vacía / ok\""},
        {dispatch::encode::value(std::optional<std::string>()), "null"},
        {dispatch::encode::value(std::vector<std::string>{"a", "b"}), R"(["a","b"])"},
        {dispatch::encode::value(log), R"({"id":7,"event_type":"unlock_ok","detail":"","created_at":"2024-01-02 03:04:05"})"},
        {dispatch::encode::value(history), R"({"id":3,"entry_id":9,"changed_at":"2024-01-02T03:04:05+00:00"})"},
        {dispatch::encode::value(status), R"({"state":"Error","last_sync":"2024-01-02T03:04:05+00:00","error":"x"})"},
        {dispatch::encode::value(vault::SyncStatus{}), R"({"state":"Idle","last_sync":null,"error":null})"},
        {dispatch::encode::value(commands::RecoveryStatus{true, 8}), R"({"active":true,"remaining":8})"},
        {dispatch::encode::value(generator::PasswordStrength{3, "Fuerte", "#22c55e"}),
         R"({"score":3,"label":"Fuerte","color":"#22c55e"})"},
    };
    for (const auto& c : cases) EXPECT_EQ(dispatch::answer_text(c.value), c.expected);
}

// Adding or removing a command, or moving it between modes, needs the same change in these lists
// and in the counts below them.
TEST(CommandTable, HoldsExactlyTheCommandSetWithItsModes) {
    const std::set<std::string> sync = {
        "vault_is_initialized", "vault_is_locked", "vault_setup", "vault_lock", "vault_reset", "get_entries",
        "get_categories", "get_all_tags", "add_entry", "update_entry", "delete_entry", "get_password",
        "get_totp_code", "mark_entry_used", "get_recent_entries", "move_entry_category", "rename_category",
        "delete_category", "find_duplicates_by_url", "find_entries_by_url", "generate_password",
        "password_strength", "generate_passphrase", "get_sync_status", "vault_get_stored_session_info",
        "vault_health", "recovery_status", "toggle_favorite", "vault_get_setting", "vault_set_setting",
        "export_entries_csv", "import_entries_csv", "export_encrypted_backup", "import_encrypted_backup",
        "get_trash", "restore_entry", "purge_entry", "empty_trash", "get_password_history", "get_history_password",
        "set_content_protection", "set_quickaccess_shortcut", "get_access_log", "get_auto_backup_config",
        "set_auto_backup_config", "auto_backup_now", "get_extension_token", "reset_extension_token",
        "clear_clipboard", "is_msix_package", "import_bitwarden", "clear_access_log", "vault_get_avatar",
        "get_web_base", "cloud_oauth_cancel"};
    const std::set<std::string> async = {
        "vault_unlock", "cloud_login", "cloud_register", "cloud_send_signup_otp", "cloud_complete_registration",
        "cloud_logout", "cloud_forgot_password", "cloud_reset_password", "trigger_sync", "vault_restore_session",
        "vault_check_pwned", "recovery_generate", "recovery_unlock", "recovery_unlock_remote", "recovery_clear",
        "check_hibp", "vault_change_password", "cloud_mfa_list_factors", "cloud_mfa_verify_enroll",
        "cloud_mfa_challenge", "cloud_mfa_unenroll", "cloud_mfa_enroll", "cloud_mfa_verify", "cloud_discord_start",
        "cloud_discord_status", "cloud_discord_unlink", "cloud_oauth_start", "cloud_oauth_await",
        "cloud_oauth_unlock", "team_create_category", "team_list_categories", "team_delete_category",
        "team_rename_category", "team_invite", "team_list_members", "team_list_invitations", "team_remove_member",
        "team_revoke_invitation", "team_leave", "team_list_entries", "team_add_entry", "team_update_entry",
        "team_delete_entry", "team_move_local_entry", "team_set_member_role", "team_list_audit_log",
        "cloud_fetch_profile", "cloud_set_display_name", "cloud_upload_avatar", "cloud_remove_avatar",
        "cloud_change_email", "cloud_send_create", "cloud_send_list", "cloud_send_delete"};
    // Guards the lists themselves: a name typed twice collapses silently in a set, and only the
    // count would show it.
    ASSERT_EQ(sync.size(), 55u);
    ASSERT_EQ(async.size(), 54u);

    std::set<std::string> seen_sync, seen_async;
    for (const auto& command : dispatch::command_table()) {
        auto& bucket = command.mode == dispatch::Mode::Sync ? seen_sync : seen_async;
        // Catches a name repeated within one mode. A name present in both modes lands in both
        // buckets and fails one of the set comparisons at the end.
        EXPECT_TRUE(bucket.insert(std::string(command.name)).second) << "repeated " << command.name;
        // Compares addresses, so the lookup must return the table's own element and not a copy,
        // and the table must not move between calls.
        EXPECT_EQ(dispatch::find_command(command.name), &command);
    }
    EXPECT_EQ(seen_sync, sync);
    EXPECT_EQ(seen_async, async);
}

TEST_F(DispatchTest, MatchesOnlyTheWholeExactName) {
    // The exact name gets as far as the command, which answers that the vault is locked. That sets
    // it apart from the "not found" replies below.
    EXPECT_TRUE(call("get_entries").text == json_string("El vault está bloqueado"));
    // Tries another letter case, a trailing space and a shortened name, so neither trimming nor
    // prefix matching may creep in. The reply repeats the name just as it was sent.
    for (const char* name : {"Get_entries", "get_entries ", "get_entrie", "", "plugin:app|version"}) {
        const auto reply = call(name);
        EXPECT_FALSE(reply.resolved);
        EXPECT_EQ(reply.text, json_string(fmt::format("Command {} not found", name)));
    }
}

TEST_F(DispatchTest, RefusesBadArgumentsBeforeTheBodyRuns) {
    struct Case {
        const char* command;
        const char* payload;
        std::string expected;
    };
    // Each refusal names the argument at fault. In the last row categoryId is fine, so reading
    // goes on to limit, whose 4294967296 is one above the u32 maximum. Keys are spelled in camel
    // case, such as wordCount and entryId, and the error repeats that spelling.
    const Case cases[] = {
        {"vault_setup", "{}", invalid("password", "vault_setup", "command vault_setup missing required key password")},
        {"get_password", R"({"id":"5"})", invalid("id", "get_password", R"(invalid type: string "5", expected i64)")},
        {"get_password", R"({"id":5.0})", invalid("id", "get_password", "invalid type: floating point `5.0`, expected i64")},
        {"update_entry", "{}", invalid("id", "update_entry", "command update_entry missing required key id")},
        {"generate_passphrase", R"({"wordCount":-1})",
         invalid("wordCount", "generate_passphrase", "invalid value: integer `-1`, expected u64")},
        {"generate_passphrase", R"({"wordCount":2.5})",
         invalid("wordCount", "generate_passphrase", "invalid type: floating point `2.5`, expected u64")},
        {"team_move_local_entry", R"({"entryId":"x","categoryId":"c","encKey":"k"})",
         invalid("entryId", "team_move_local_entry", R"(invalid type: string "x", expected i64)")},
        {"team_list_audit_log", R"({"categoryId":"c","limit":4294967296})",
         invalid("limit", "team_list_audit_log", "invalid value: integer `4294967296`, expected u32")},
    };
    for (const auto& c : cases) {
        const auto reply = call_json(c.command, c.payload);
        EXPECT_FALSE(reply.resolved) << c.command;
        EXPECT_EQ(reply.text, json_string(c.expected)) << c.command;
    }
    // Reads the state back through a second command, since a refusal alone would not show that the
    // body had stayed idle.
    EXPECT_EQ(call("vault_is_initialized").text, "false") << "a refused vault_setup must not have run";
}

TEST_F(DispatchTest, RawBytesPayloadOnlyHurtsCommandsWithArguments) {
    // These two commands take no arguments, so nothing looks into the payload and its form does
    // not matter.
    EXPECT_EQ(call("is_msix_package", dispatch::Bytes{1, 2, 3}).text, "false");
    EXPECT_EQ(call("vault_is_locked", dispatch::Bytes{}).text, "true");
    // The defaults test calls this command with an empty object, so wordCount may be left out; a
    // bytes payload is refused all the same.
    const auto reply = call("generate_passphrase", dispatch::Bytes{});
    EXPECT_EQ(reply.text,
              json_string(invalid("wordCount", "generate_passphrase",
                             "command generate_passphrase expected a value for key wordCount but the IPC call used "
                             "a bytes payload")));
}

TEST_F(DispatchTest, AsynchronousCommandIsTakenAtOnceAndAnsweredFromItsTask) {
    std::promise<Reply> promise;
    auto answer = promise.get_future();
    // Sends limit but leaves out categoryId, so the command is known and its arguments are not
    // complete.
    auto r = request("team_list_audit_log", json::parse_strict(R"({"limit":3})").value(), promise);
    // True means that the command was taken, not that it succeeded: the missing categoryId still
    // comes back through the responder.
    EXPECT_TRUE(dispatch::dispatch_command(*app, r));
    ASSERT_EQ(answer.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(answer.get().text,
              json_string(invalid("categoryId", "team_list_audit_log",
                             "command team_list_audit_log missing required key categoryId")));
    // Here both arguments are readable, so the error comes from the command's body, which finds no
    // pending OAuth login.
    EXPECT_EQ(call("cloud_oauth_unlock", json::Value{{"vaultPassword", "x"}, {"displayName", ""}}).text,
              json_string("No hay sesión OAuth pendiente. Por favor, vuelve a iniciar sesión."));
}

// The steps depend on their order: the vault starts locked, vault_setup creates it and leaves it
// open, the entry commands use it, and vault_lock closes it again.
TEST_F(DispatchTest, LocalCommandsRoundTripThroughTheVault) {
    EXPECT_EQ(call("vault_is_locked").text, "true");
    // The argument is valid, so this is the locked vault refusing and not the argument reader.
    EXPECT_EQ(call("delete_entry", json::Value{{"id", 1}}).text, json_string("El vault está bloqueado"));
    EXPECT_EQ(call_json("vault_setup", R"({"password":"correct horse"})").text, "null");
    EXPECT_EQ(call("vault_is_initialized").text, "true");
    // The reply text is the new entry's id as a JSON number, which lets the later calls paste it
    // straight into their payloads.
    const auto id = call_json(
        "add_entry",
        R"({"entry":{"title":"Línea\n\"dos\"","username":"u","password":"s3cret","url":"https://a.example","notes":"","category":"Vacía"}})");
    ASSERT_TRUE(id.resolved) << id.text;
    // Doubled braces are how fmt writes a single one: with id 1 the payload is
    // {"id":1,"extra":true}. The unknown key must not disturb the call.
    EXPECT_EQ(call_json("get_password", fmt::format(R"({{"id":{},"extra":true}})", id.text)).text, json_string("s3cret"));
    EXPECT_EQ(call_json("mark_entry_used", fmt::format(R"({{"id":{}}})", id.text)).text, "null");
    // Three ways of giving no limit: an empty object, an explicit null and a payload that is not
    // an object. All must list the entry.
    for (const dispatch::Payload& payload :
         {dispatch::Payload(json::Value::object()), dispatch::Payload(json::parse_strict(R"({"limit":null})").value()),
          dispatch::Payload(json::Value::array({1}))}) {
        const auto recent = call("get_recent_entries", payload);
        ASSERT_TRUE(recent.resolved) << recent.text;
        // The raw string looks for the escaped form, a backslash followed by n, because that is
        // how the line break stands in the reply.
        EXPECT_NE(recent.text.find(R"("title":"Línea\n\"dos\"")"), std::string::npos) << recent.text;
        EXPECT_NE(recent.text.find(R"("category":"Vacía")"), std::string::npos);
    }
    // The only category listed is the one the added entry carries.
    EXPECT_EQ(call("get_categories").text, R"(["Vacía"])");
    EXPECT_EQ(call_json("vault_get_setting", R"({"key":"never_set"})").text, "null");
    EXPECT_EQ(call_json("get_password_history", fmt::format(R"({{"id":{}}})", id.text)).text, "[]");
    EXPECT_EQ(call("find_duplicates_by_url").text, "[]");
    EXPECT_EQ(call("vault_lock").text, "null");
    EXPECT_EQ(call("vault_is_locked").text, "true");
}

// A streamed list is the command's own list, and a call the command refuses is refused the same
// way. The listing holds the vault until it has ended, so whatever takes the vault after it sees
// the vault after it, as it would had the list been answered in place.
TEST_F(DispatchTest, StreamedEntriesAreTheCommandsListInItsPlace) {
    // Outcome of one streamed call. If running is false only refused is filled; otherwise pieces
    // and order together hold the list.
    struct Streamed {
        bool running = false;
        Reply refused;
        std::map<std::size_t, std::string> pieces;
        std::string order;
        bool ended_before_next = false;
    };
    // Runs get_entries through the streaming path and waits for the end, so the caller can compare
    // the outcome with the plain command.
    const auto stream = [&](std::string_view payload) {
        Streamed out;
        std::mutex mutex;
        std::promise<Reply> refusal;
        std::promise<void> ended;
        std::atomic<bool> ended_flag{false};
        auto r = request("get_entries", json::parse_strict(payload).value(), refusal);
        out.running = app::stream_entries(*app, r.payload, r.responder,
                                          app::EntryStream{[&](std::size_t index, std::string piece) {
                                                               // The lock allows pieces to be delivered from
                                                               // several threads at once, and the index as key
                                                               // sorts them whatever order they arrive in.
                                                               std::lock_guard lock(mutex);
                                                               out.pieces.emplace(index, std::move(piece));
                                                           },
                                                           [&](std::size_t, std::string order) {
                                                               // Order and flag are set before the promise, so
                                                               // whoever wakes from the wait below finds both in
                                                               // place.
                                                               out.order = std::move(order);
                                                               ended_flag = true;
                                                               ended.set_value();
                                                           },
                                                           [&](json::Value) { ended.set_value(); }});
        // A refusal comes through the request's responder and not the stream's callbacks, so
        // waiting on ended here would never return.
        if (!out.running) {
            out.refused = refusal.get_future().get();
            return out;
        }
        // The comma expression takes the vault first and reads the flag while the guard is still
        // held, as the temporary lives to the end of the full expression. The lock is granted only
        // after the listing lets go, so a false flag means the vault was released too early.
        // Waiting on ended first would make the check pass regardless.
        out.ended_before_next = (app->vault_state()->lock(), ended_flag.load());
        // The flag goes up just before the promise is set, so the callback may still be using
        // these locals. They have to stay alive until then.
        ended.get_future().wait();
        return out;
    };
    // Before setup the first payload meets the locked vault and the second fails on its argument,
    // so both kinds of refusal are compared.
    for (const auto* payload : {"{}", R"({"search":5})"}) {
        const auto locked = stream(payload);
        EXPECT_FALSE(locked.running);
        EXPECT_EQ(locked.refused.text, call_json("get_entries", payload).text) << payload;
    }
    EXPECT_EQ(call_json("vault_setup", R"({"password":"correct horse"})").text, "null");
    std::string rows = "title,username,password,url,notes,category";
    // The multiplier puts the titles out of order and repeats them: i = 1 and i = 101 both give
    // "Entrada 7 b", while i = 201 gives "Entrada 7 A". Listing order therefore has to agree for
    // equal titles and for mixed letter case as well. Odd rows fall in Uno, even ones in Dos.
    for (int i = 0; i < 700; ++i)
        rows += fmt::format("\nEntrada {} {},u{},p{},https://s{}.example,,{}", (i * 7) % 700, i % 3 ? "b" : "A", i, i, i,
                            i % 2 ? "Uno" : "Dos");
    ASSERT_TRUE(call("import_entries_csv", json::Value{{"content", rows}}).resolved);
    // Covers the full list, category and search combined, and a search for nada, which occurs in
    // none of the rows, so an empty stream must match too.
    for (const auto* payload : {"{}", R"({"category":"Uno","search":"entrada 1"})", R"({"search":"nada"})"}) {
        const auto listed = stream(payload);
        ASSERT_TRUE(listed.running) << payload;
        EXPECT_TRUE(listed.ended_before_next) << payload;
        EXPECT_EQ(test_support::streamed_list(listed.pieces, listed.order), call_json("get_entries", payload).text)
            << payload;
    }
}

// No vault is set up in this test, so these commands and the settings they read must work without
// one.
TEST_F(DispatchTest, StatusReadsRightAfterStart) {
    EXPECT_EQ(call("get_sync_status").text, R"({"state":"Idle","last_sync":null,"error":null})");
    EXPECT_EQ(call("recovery_status").text, R"({"active":false,"remaining":0})");
    EXPECT_EQ(call("vault_get_stored_session_info").text, "null");
    EXPECT_EQ(call_json("vault_set_setting", R"({"key":"avatar_url","value":""})").text, "null");
    EXPECT_EQ(call("vault_get_avatar").text, "null");
    // Writes the setting straight into the database. The guard is a temporary that ends with the
    // check, so the vault is free again before recovery_status needs it. The two equal elements
    // count separately, hence remaining is 2.
    ASSERT_TRUE(app->vault_state()->lock()
                    ->db.set_setting("recovery_codes_json", R"([{"wrap":"w","salt":"s"},{"wrap":"w","salt":"s"}])")
                    .has_value());
    EXPECT_EQ(call("recovery_status").text, R"({"active":true,"remaining":2})");
}

TEST_F(DispatchTest, GeneratorCommandsApplyTheirDefaults) {
    const auto words = call("generate_passphrase");
    ASSERT_TRUE(words.resolved);
    // Three hyphens join four words, so this pins both the default word count and the default
    // separator.
    EXPECT_EQ(std::count(words.text.begin(), words.text.end(), '-'), 3) << words.text;
    const auto joined = call_json("generate_passphrase", R"({"separator":"","wordCount":3})");
    EXPECT_EQ(joined.text.find('-'), std::string::npos) << joined.text;
    // Options in array form: length first, then the switches, with symbols last and off.
    const auto password = call_json("generate_password", R"({"opts":[16,true,true,true,false]})");
    // Sixteen characters and the two JSON quotes make 18. With symbols off, no quote or backslash
    // can appear that would be escaped and lengthen the text.
    EXPECT_EQ(password.text.size(), 18u) << password.text;
    EXPECT_TRUE(call_json("password_strength", R"({"password":"abc"})").text.starts_with(R"({"score":)"));
}

TEST(Dispatch, SharedStateNotYetRegisteredIsRefused) {
    TempDir dir;
    // Built without register_shared_state, unlike the fixture's app.
    auto bare = std::make_shared<app::App>(std::make_shared<app::Runtime>(1, 1), nullptr, dir.path());
    std::promise<Reply> locked, generated;
    auto locked_answer = locked.get_future();
    auto generated_answer = generated.get_future();
    dispatch::dispatch_or_reject(*bare, request("vault_is_locked", json::Value::object(), locked));
    dispatch::dispatch_or_reject(*bare, request("password_strength", json::Value{{"password", "x"}}, generated));
    EXPECT_EQ(locked_answer.get().text,
              json_string("state not managed for parameter `state` of command `vault_is_locked`"));
    // password_strength needs no shared state, so it works even on the bare app.
    EXPECT_TRUE(generated_answer.get().resolved);
    // A streamed list is refused the same way, not read from a vault that is not there.
    std::promise<Reply> listed;
    auto list_request = request("get_entries", json::Value::object(), listed);
    // The stream has no callbacks set, so the refusal has to go through the responder alone.
    EXPECT_FALSE(app::stream_entries(*bare, list_request.payload, list_request.responder, {}));
    EXPECT_EQ(listed.get_future().get().text,
              json_string("state not managed for parameter `state` of command `get_entries`"));
    // There is no fixture to do this here, so the runtime is stopped by hand.
    bare->runtime().shutdown();
}

TEST(Responder, AnswersOnceWhateverHappensAfter) {
    int resolved = 0, rejected = 0;
    dispatch::Responder responder([&](std::string) { ++resolved; }, [&](json::Value) { ++rejected; });
    // Copies share one answered state: once the original resolves, a reject through the copy is
    // dropped, and the copy reports itself answered.
    const auto copy = responder;
    responder.resolve("1");
    copy.reject(json::Value("late"));
    responder.resolve("2");
    EXPECT_EQ(resolved, 1);
    EXPECT_EQ(rejected, 0);
    EXPECT_TRUE(copy.answered());
}

}  // namespace
