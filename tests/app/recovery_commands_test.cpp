/*
 * Exercises the recovery codes: each code opens an entry that holds the encrypted master password,
 * and is spent on use. The set of entries lives as one JSON string in the device's settings and,
 * for a signed-in account, as a second copy in the backend's profile. The tests drive the commands
 * through CommandHost, then read the copies and the access log, with the rule that both copies
 * change together or not at all. Several tests script a backend refusal or change the vault from a
 * second thread while a command is still deriving keys.
 */
#include "account_fixture.h"
#include "app/commands_recovery.h"
#include "backend_fixture.h"
#include "cloud/account_files.h"
#include "cloud/auth.h"
#include "cloud/recovery.h"
#include "command_host.h"
#include "vault/crypto.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <thread>

namespace {

using test_support::CommandHost;
using test_support::LocalBackend;

constexpr const char* MASTER = "maestra correcta ✓";
constexpr const char* ENC_SALT = "AAECAwQFBgcICQoLDA0ODw==";

// The cloud vault key of MASTER, derived once for the whole binary.
const crypto::SecretKey& cloud_key() {
    // A function-local static, so the slow derivation runs on first use and later calls share the
    // result.
    static const crypto::SecretKey key = crypto::derive_enc_key(MASTER, ENC_SALT).value();
    return key;
}

std::string stored_set(CommandHost& host) {
    return host.state().lock()->db.get_setting("recovery_codes_json").value_or("<none>");
}

std::vector<std::string> codes_of(const json::Value& answer) { return answer.get<std::vector<std::string>>(); }

std::string latest_log_detail(CommandHost& host, std::string_view type) {
    const auto rows = host.state().lock()->db.get_access_log(500).value();
    for (const auto& row : rows) {
        if (row.event_type == type) return row.detail;
    }
    return "<none>";
}

// Rewrites a code the way a person might type it, to show that the command accepts spaces for
// dashes and lower case. The cast to unsigned char is needed because tolower is undefined for
// negative char values.
std::string with_spaces_in_lower_case(std::string code) {
    for (char& c : code) c = c == '-' ? ' ' : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return code;
}

// A vault of a signed-in account on the stand-in, unlocked with the key of MASTER.
void sign_in(CommandHost& host, const test_support::Account& account, std::string access_token) {
    // The access token is a separate parameter so that a test can pass an empty one and force a
    // refresh. The same salt goes into the settings and the session.
    auto vault = host.state().lock();
    ASSERT_TRUE(vault->db.set_setting("cloud_enc_salt", ENC_SALT).has_value());
    // The vault gets a clone, so the shared static key stays usable for the next host.
    vault->install_key(cloud_key().clone());
    vault->session = cloud::CloudSession(std::move(access_token), account.refresh_token, account.user_id,
                                         account.email, ENC_SALT);
}

// An entry that `code` opens to the master password, made as the generation makes them.
cloud::recovery::RecoveryEntry wrap_of_master(const std::string& code) {
    // The salt is fresh for each entry and is stored beside the wrap, because a use has to derive
    // the same key again from the same normalized code, salt and iteration count.
    const std::string salt = crypto::random_salt_b64();
    const crypto::SecretKey key =
        crypto::pbkdf2_sha256(cloud::recovery::normalize_code(code), crypto::base64_decode(salt).value(),
                              crypto::KDF_ITERATIONS);
    return {crypto::encrypt(MASTER, key.bytes()).value(), salt};
}

// An account of MASTER on the stand-in, signed in on `host` as the page signs in; its id.
std::string sign_in_account(LocalBackend& backend, CommandHost& host, const std::string& email) {
    // The backend is given the derived auth password, not MASTER itself, so that the login below,
    // which starts from MASTER, matches it.
    const json::Value account = backend.control(
        "POST", "/accounts",
        json::write(json::Value{{"email", email},
                                {"password", cloud::auth::derive_auth_password(MASTER, email)},
                                {"user_metadata", {{"enc_salt", ENC_SALT}}},
                                {"profile", json::Value::object()}}));
    auto signed_in = host.call("cloud_login", {{"email", email}, {"password", MASTER}});
    EXPECT_TRUE(signed_in.has_value()) << signed_in.error();
    // Drops what the login itself sent, so that the request counts in the tests start from zero.
    backend.control("DELETE", "/requests");
    return account.is_object() ? account.value("id", "") : "";
}

// The profile's copy as the backend holds it.
std::string remote_set(LocalBackend& backend, const std::string& user_id) {
    const json::Value stored = backend.control("GET", "/accounts/" + user_id)["profile"]["recovery_codes_json"];
    return stored.is_string() ? stored.get<std::string>() : "<null>";
}

// Plants a set in the profile without going through the recovery commands, in the same text form
// that the device stores.
void put_remote_set(LocalBackend& backend, const std::string& user_id,
                    const std::vector<cloud::recovery::RecoveryEntry>& entries) {
    backend.control("PATCH", "/accounts/" + user_id + "/profile",
                    json::write(json::Value{{"recovery_codes_json", cloud::recovery::write_entries(entries)}}));
}

// An unreadable value counts as 0 entries, just like an empty set.
std::size_t entries_in(const std::string& stored) {
    auto entries = cloud::recovery::read_entries(stored);
    return entries ? entries->size() : 0;
}

// Uses up a whole set on a vault without an account. A wrong master password must store nothing,
// each use on the locked vault must take one entry away, and the last one must leave an absent
// key, not an empty list.
TEST(RecoveryCommands, LocalSetWalksDownToNone) {
    LocalBackend backend;
    CommandHost host;
    EXPECT_EQ(host.call("recovery_generate", {{"masterPassword", MASTER}}).error(), "El vault está bloqueado");
    ASSERT_TRUE(host.call("vault_setup", {{"password", MASTER}}).has_value());

    EXPECT_EQ(host.call("recovery_generate", {{"masterPassword", "otra"}}).error(), "Contraseña maestra incorrecta");
    EXPECT_EQ(stored_set(host), "<none>");

    auto answer = host.call("recovery_generate", {{"masterPassword", MASTER}});
    ASSERT_TRUE(answer.has_value()) << answer.error();
    const std::vector<std::string> codes = codes_of(*answer);
    ASSERT_EQ(codes.size(), 8u);
    const auto entries = cloud::recovery::read_entries(stored_set(host)).value();
    ASSERT_EQ(entries.size(), 8u);
    // Reading the set and writing it again gives the same text, so the stored form is exactly what
    // write_entries produces.
    EXPECT_EQ(stored_set(host), cloud::recovery::write_entries(entries));
    EXPECT_EQ(latest_log_detail(host, "recovery_codes_generated"), "8 códigos");
    EXPECT_EQ(host.call("recovery_status")->dump(), R"({"active":true,"remaining":8})");
    // Without a session nothing leaves the device.
    EXPECT_TRUE(backend.requests("/rest/v1").empty());

    host.call("vault_lock");
    for (std::size_t used = 0; used < codes.size(); ++used) {
        auto password = host.call("recovery_unlock", {{"code", with_spaces_in_lower_case(codes[used])}});
        ASSERT_TRUE(password.has_value()) << password.error();
        EXPECT_EQ(*password, MASTER);
        // With 8 codes the first use (used = 0) leaves 8 - 0 - 1 = 7 and the last (used = 7)
        // leaves 0. The log and the status must agree on that number.
        const std::size_t left = codes.size() - used - 1;
        EXPECT_EQ(latest_log_detail(host, "recovery_code_used"), std::to_string(left) + " restantes");
        EXPECT_EQ((*host.call("recovery_status"))["remaining"], left);
    }
    EXPECT_EQ(stored_set(host), "<none>");
    // With the set gone, the answer is that no codes exist, not that the code is wrong.
    EXPECT_EQ(host.call("recovery_unlock", {{"code", codes[0]}}).error(),
              "No hay códigos de recuperación configurados en este dispositivo");
}

TEST(RecoveryCommands, StatusReadsOnlyWholeSets) {
    CommandHost host;
    struct Case {
        std::string stored;
        std::string status;
    };
    // A value counts as a set when it is an array whose entries carry both wrap and salt. An array
    // of empty objects, an entry without salt, a bare object and an empty text all report inactive
    // with 0 remaining.
    const Case cases[] = {
        {R"([{"wrap":"w","salt":"s"},{"wrap":"w","salt":"s"}])", R"({"active":true,"remaining":2})"},
        {R"([{},{}])", R"({"active":false,"remaining":0})"},
        {R"([{"wrap":"w"}])", R"({"active":false,"remaining":0})"},
        {R"({"wrap":"w","salt":"s"})", R"({"active":false,"remaining":0})"},
        {"", R"({"active":false,"remaining":0})"},
    };
    for (const Case& c : cases) {
        ASSERT_TRUE(host.state().lock()->db.set_setting("recovery_codes_json", c.stored).has_value());
        EXPECT_EQ(host.call("recovery_status")->dump(), c.status) << c.stored;
        const bool readable = c.status.find("true") != std::string::npos;
        // A readable set answers "incorrect code" even though its wraps are no real ciphertext: an
        // entry that fails to open is a failed try, not an error of its own.
        EXPECT_EQ(host.call("recovery_unlock", {{"code", "AAAA"}}).error(),
                  readable ? "Código de recuperación incorrecto"
                           : "No hay códigos de recuperación configurados en este dispositivo")
            << c.stored;
        // An unreadable value is left as it was.
        EXPECT_EQ(stored_set(host), c.stored.empty() ? "" : c.stored);
    }
}

// Follows one set through its uses and compares the two copies after each. The count runs 8, 7, 6,
// 5: one use on the unlock screen, one through the account, and one through the account while
// signed out.
TEST(RecoveryCommands, EachCodeIsSpentInBothCopies) {
    LocalBackend backend;
    CommandHost host;
    const std::string id = sign_in_account(backend, host, "ana@example.com");
    // The path follows from the account id and is kept for later, because after the logout another
    // database is open.
    const std::string account_file = commands::account_db_path(host.dir().path(), id).value();

    auto answer = host.call("recovery_generate", {{"masterPassword", MASTER}});
    ASSERT_TRUE(answer.has_value()) << answer.error();
    const std::vector<std::string> codes = codes_of(*answer);
    const json::Value uploads = backend.requests("/rest/v1/user_profiles?id=eq.");
    // One request carries the whole set, and its field holds the very string stored on the device.
    ASSERT_EQ(uploads.size(), 1u);
    EXPECT_EQ(uploads[0]["method"], "PATCH");
    EXPECT_EQ(json::Value::parse(uploads[0]["body"].get<std::string>())["recovery_codes_json"], stored_set(host));
    EXPECT_EQ(remote_set(backend, id), stored_set(host));

    // A spent code must fail through both commands with the same text as a wrong one.
    const auto refused_both_ways = [&](const std::string& code) {
        const auto wrong_code = std::unexpected(std::string("Código de recuperación incorrecto"));
        EXPECT_EQ(host.call("recovery_unlock", {{"code", code}}), wrong_code);
        EXPECT_EQ(host.call("recovery_unlock_remote", {{"email", "ana@example.com"}, {"code", code}}), wrong_code);
    };

    // A use on the unlock screen spends the code on the profile too.
    ASSERT_TRUE(host.call("vault_lock").has_value());
    ASSERT_EQ(*host.call("recovery_unlock", {{"code", codes[0]}}), MASTER);
    EXPECT_EQ(entries_in(stored_set(host)), 7u);
    EXPECT_EQ(remote_set(backend, id), stored_set(host));
    refused_both_ways(codes[0]);

    // A use through the account spends it in this device's copy too; the code never leaves.
    auto remote = host.call("recovery_unlock_remote", {{"email", "  ANA@Example.com "}, {"code", codes[1]}});
    ASSERT_TRUE(remote.has_value()) << remote.error();
    EXPECT_EQ(*remote, MASTER);
    // The address was given with spaces and capitals; the body shows it trimmed and in lower case,
    // as the one field sent.
    EXPECT_EQ(backend.requests("/worker/recovery-fetch").back()["body"], R"({"email":"ana@example.com"})");
    EXPECT_EQ(entries_in(stored_set(host)), 6u);
    EXPECT_EQ(remote_set(backend, id), stored_set(host));
    refused_both_ways(codes[1]);

    // Signed out, the account's file still loses the entry a use through the account spends.
    ASSERT_TRUE(host.call("cloud_logout").has_value());
    ASSERT_NE(host.state().lock()->db.path(), account_file);
    ASSERT_EQ(*host.call("recovery_unlock_remote", {{"email", "ana@example.com"}, {"code", codes[2]}}), MASTER);
    // Opens the account's file beside the database that the host now has open, since the host's
    // settings no longer show this set.
    const std::string on_disk =
        database::Database::open(account_file)->get_setting("recovery_codes_json").value_or("<none>");
    EXPECT_EQ(entries_in(on_disk), 5u);
    EXPECT_EQ(remote_set(backend, id), on_disk);

    // A space and a tab trim to nothing, which is refused as a missing email although the code is
    // still good.
    EXPECT_EQ(host.call("recovery_unlock_remote", {{"email", " \t"}, {"code", codes[3]}}).error(), "Falta el email");
    // An address without an account gets the same text as an account whose codes were cleared, as
    // the last check of this test shows.
    EXPECT_EQ(host.call("recovery_unlock_remote", {{"email", "nadie@example.com"}, {"code", codes[3]}}).error(),
              "No hay códigos de recuperación para este email");

    // Signs in again so that recovery_clear has a session with which to empty the profile's copy
    // too.
    ASSERT_TRUE(host.call("cloud_login", {{"email", "ana@example.com"}, {"password", MASTER}}).has_value());
    ASSERT_TRUE(host.call("recovery_clear").has_value());
    EXPECT_EQ(stored_set(host), "<none>");
    EXPECT_EQ(remote_set(backend, id), "<null>");
    EXPECT_EQ(latest_log_detail(host, "recovery_codes_cleared"), "");
    EXPECT_EQ(host.call("recovery_unlock_remote", {{"email", "ana@example.com"}, {"code", codes[3]}}).error(),
              "No hay códigos de recuperación para este email");
}

TEST(RecoveryCommands, TheLastUseClearsBothCopies) {
    // Both routes must end the same way: with the single entry spent, the device's key is removed
    // and the profile's field is null, rather than each holding an empty list.
    for (const bool through_account : {false, true}) {
        LocalBackend backend;
        CommandHost host;
        const std::string id = sign_in_account(backend, host, "ana@example.com");
        const std::string code = cloud::recovery::generate_code();
        const std::vector<cloud::recovery::RecoveryEntry> set = {wrap_of_master(code)};
        // Both copies are planted with the same list, which spares the test a full generation with
        // its eight codes.
        ASSERT_TRUE(commands::save_recovery_entries(host.state().lock()->db, set).has_value());
        put_remote_set(backend, id, set);

        ASSERT_TRUE(host.call("vault_lock").has_value());
        auto answer = through_account
                          ? host.call("recovery_unlock_remote", {{"email", "ana@example.com"}, {"code", code}})
                          : host.call("recovery_unlock", {{"code", code}});
        ASSERT_TRUE(answer.has_value()) << answer.error();
        EXPECT_EQ(*answer, MASTER);
        EXPECT_EQ(stored_set(host), "<none>") << through_account;
        EXPECT_EQ(remote_set(backend, id), "<null>") << through_account;
    }
}

// A use that cannot spend the profile's copy answers no password and leaves the code usable in
// both places.
TEST(RecoveryCommands, AUseThatCannotReachTheProfileChangesNothing) {
    LocalBackend backend;
    CommandHost host;
    const std::string id = sign_in_account(backend, host, "ana@example.com");
    const std::string code = cloud::recovery::generate_code();
    // The second entry keeps this from being a last use, so the profile write under test carries a
    // shorter list instead of clearing the field.
    const std::vector<cloud::recovery::RecoveryEntry> set = {wrap_of_master(code),
                                                             wrap_of_master(cloud::recovery::generate_code())};
    ASSERT_TRUE(commands::save_recovery_entries(host.state().lock()->db, set).has_value());
    put_remote_set(backend, id, set);
    ASSERT_TRUE(host.call("vault_lock").has_value());
    const std::string whole = stored_set(host);

    struct Case {
        std::string_view name;
        bool through_account;
        json::Value script;
        std::string error;
    };
    // Breaks the last step, the write to the profile, when the code has already opened its entry.
    const json::Value refused_patch = {{"method", "PATCH"}, {"path", "/rest/v1/user_profiles"}, {"status", 500}, {"body", "{}"}};
    // Breaks the sign-in that comes before the write, as if the account no longer took the
    // password found in the entry.
    const json::Value refused_grant = {{"method", "POST"},
                                       {"path", "/auth/v1/token"},
                                       {"status", 400},
                                       {"body", {{"error_code", "invalid_credentials"}, {"msg", "Invalid login credentials"}}}};
    // The names say where the chain breaks. The first three cases use the unlock on the device,
    // which also depends on the worker, the sign-in and the profile write; the last two go through
    // the account.
    const Case cases[] = {
        {"profile refuses", false, refused_patch,
         "Error del servidor (500) en subir códigos de recuperación. Inténtalo de nuevo."},
        {"sign-in refused", false, refused_grant, "Email o contraseña incorrectos."},
        {"worker down", false, {{"method", "POST"}, {"path", "/worker/recovery-fetch"}, {"status", 503}},
         "Error del servidor: worker HTTP 503 Service Unavailable"},
        {"profile refuses, through the account", true, refused_patch,
         "Error del servidor (500) en subir códigos de recuperación. Inténtalo de nuevo."},
        {"sign-in refused, through the account", true, refused_grant, "Email o contraseña incorrectos."},
    };
    for (const Case& c : cases) {
        // A scripted answer is used up by the request it meets, so a case does not spill into the
        // next and the final call below finds no refusal.
        backend.script(c.script);
        auto answer = c.through_account
                          ? host.call("recovery_unlock_remote", {{"email", "ana@example.com"}, {"code", code}})
                          : host.call("recovery_unlock", {{"code", code}});
        ASSERT_FALSE(answer.has_value()) << c.name;
        EXPECT_EQ(answer.error(), c.error) << c.name;
        EXPECT_EQ(stored_set(host), whole) << c.name;
        EXPECT_EQ(remote_set(backend, id), whole) << c.name;
        EXPECT_EQ(latest_log_detail(host, "recovery_code_used"), "<none>") << c.name;
    }
    // After five failed tries the same code still opens its entry, so no case has spent it.
    EXPECT_EQ(*host.call("recovery_unlock", {{"code", code}}), MASTER);
}

// With an empty access token the command has to refresh first, and the refused refresh stops it.
// Its new set must then be dropped whole: the old one stays, no event is logged and no profile
// request goes out.
TEST(RecoveryCommands, FailedRefreshKeepsTheEarlierSet) {
    LocalBackend backend(test_support::autoconfirm_backend());
    const auto ana = test_support::open_account("ana@example.com");
    CommandHost host;
    // An access token that must be refreshed, with a refresh token the stand-in refuses.
    sign_in(host, ana, "");
    host.state().lock()->session->refresh_token = "revoked";
    const std::string earlier = R"([{"wrap":"earlier","salt":"AAECAwQFBgcICQoLDA0ODw=="}])";
    ASSERT_TRUE(host.state().lock()->db.set_setting("recovery_codes_json", earlier).has_value());

    auto answer = host.call("recovery_generate", {{"masterPassword", MASTER}});
    ASSERT_FALSE(answer.has_value());
    EXPECT_EQ(answer.error(), "Tu sesión cloud ha caducado. Inicia sesión de nuevo.");
    EXPECT_EQ(stored_set(host), earlier);
    EXPECT_EQ(latest_log_detail(host, "recovery_codes_generated"), "<none>");

    // Clearing without a token keeps the set on this device too, so it can be removed again.
    sign_in(host, ana, "");
    // The second sign_in brought back the account's good refresh token, so it has to be spoiled
    // again.
    host.state().lock()->session->refresh_token = "revoked";
    EXPECT_EQ(host.call("recovery_clear"), std::unexpected(std::string("Tu sesión cloud ha caducado. Inicia sesión de nuevo.")));
    EXPECT_EQ(stored_set(host), earlier);
    EXPECT_EQ(latest_log_detail(host, "recovery_codes_cleared"), "<none>");
    EXPECT_TRUE(backend.requests("/rest/v1/user_profiles?id=eq.").empty());
}

// Here the session is good and the profile write itself is refused, once for generating and once
// for clearing. The device's copy may change only after the backend has agreed, or the two copies
// would drift apart.
TEST(RecoveryCommands, RefusedRemoteWritesAreErrors) {
    LocalBackend backend;
    CommandHost host;
    const std::string id = sign_in_account(backend, host, "ana@example.com");
    const std::string code = cloud::recovery::generate_code();
    const std::vector<cloud::recovery::RecoveryEntry> earlier = {wrap_of_master(code)};
    ASSERT_TRUE(commands::save_recovery_entries(host.state().lock()->db, earlier).has_value());
    put_remote_set(backend, id, earlier);
    const std::string whole = stored_set(host);
    const json::Value refused = {{"method", "PATCH"}, {"path", "/rest/v1/user_profiles"}, {"status", 500}, {"body", "{}"}};

    backend.script(refused);
    EXPECT_EQ(host.call("recovery_generate", {{"masterPassword", MASTER}}),
              std::unexpected(std::string("Error del servidor (500) en subir códigos de recuperación. Inténtalo de nuevo.")));
    // The command answered no new codes, so the old set has to stay usable in both copies.
    EXPECT_EQ(stored_set(host), whole);
    EXPECT_EQ(remote_set(backend, id), whole);
    // The log event belongs to a finished change; a refused one must leave none.
    EXPECT_EQ(latest_log_detail(host, "recovery_codes_generated"), "<none>");

    backend.script(refused);
    EXPECT_EQ(host.call("recovery_clear"),
              std::unexpected(std::string("Error del servidor (500) en borrar códigos de recuperación. Inténtalo de nuevo.")));
    EXPECT_EQ(stored_set(host), whole);
    EXPECT_EQ(remote_set(backend, id), whole);
    EXPECT_EQ(host.call("recovery_status")->dump(), R"({"active":true,"remaining":1})");

    // Nothing is left half done: the next try goes through.
    ASSERT_TRUE(host.call("recovery_clear").has_value());
    EXPECT_EQ(stored_set(host), "<none>");
    EXPECT_EQ(remote_set(backend, id), "<null>");
}

// Generation leaves the vault state free while it derives the codes' keys. The test uses that gap
// to change the account, which the command must notice before it stores or sends anything.
TEST(RecoveryCommands, AccountSwitchedMidGenerationStoresNothing) {
    LocalBackend backend(test_support::autoconfirm_backend());
    const auto ana = test_support::open_account("ana@example.com");
    CommandHost host;
    sign_in(host, ana, ana.access_token);
    const std::string earlier = R"([{"wrap":"earlier","salt":"AAECAwQFBgcICQoLDA0ODw=="}])";
    ASSERT_TRUE(host.state().lock()->db.set_setting("recovery_codes_json", earlier).has_value());

    // The async policy forces a thread of its own. A deferred call would start at get(), after the
    // change, and the case would be missed.
    auto pending = std::async(std::launch::async,
                              [&host] { return host.call("recovery_generate", {{"masterPassword", MASTER}}); });
    // Well inside the codes' derivations (seconds), so the change lands mid-generation even on
    // a busy machine.
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    host.state().lock()->session->user_id = "another-account";

    // Waits for the command to finish, so the checks below read a settled state.
    auto answer = pending.get();
    ASSERT_FALSE(answer.has_value());
    EXPECT_EQ(answer.error(),
              "El vault o la cuenta abiertos cambiaron mientras se generaban los códigos. Inténtalo de nuevo.");
    EXPECT_EQ(stored_set(host), earlier);
    EXPECT_TRUE(backend.requests("/rest/v1/user_profiles?id=eq.").empty());
}

// A lock or another vault file between the two sections: nothing lands anywhere.
TEST(RecoveryCommands, VaultLockedOrSwitchedMidGenerationStoresNothing) {
    LocalBackend backend(test_support::autoconfirm_backend());
    const auto ana = test_support::open_account("ana@example.com");
    const std::string earlier = R"([{"wrap":"earlier","salt":"AAECAwQFBgcICQoLDA0ODw=="}])";
    struct Case {
        std::string_view name;
        bool switch_file;  // else the vault is locked
        std::string_view error;
    };
    const Case cases[] = {
        {"locked", false, "El vault está bloqueado"},
        {"other file", true,
         "El vault o la cuenta abiertos cambiaron mientras se generaban los códigos. Inténtalo de nuevo."},
    };
    // Each case gets a new host, since it leaves the vault changed. Backend and account are
    // shared, so the request check after the loop covers both cases.
    for (const Case& c : cases) {
        CommandHost host;
        sign_in(host, ana, ana.access_token);
        const std::string first_file = host.state().lock()->db.path();
        ASSERT_TRUE(host.state().lock()->db.set_setting("recovery_codes_json", earlier).has_value());

        auto pending = std::async(std::launch::async,
                                  [&host] { return host.call("recovery_generate", {{"masterPassword", MASTER}}); });
        // Well inside the codes' derivations, so the change lands mid-generation even on a busy
        // machine; a lock at any point after the start is answered the same way.
        std::this_thread::sleep_for(std::chrono::milliseconds(400));
        if (c.switch_file) {
            // The same key and account are put back after the switch, so the file is the one
            // difference that the command has to notice.
            ASSERT_TRUE(host.state().lock()->switch_database(host.dir().file("other.db")).has_value());
            sign_in(host, ana, ana.access_token);
        } else {
            host.state().lock()->lock();
        }

        auto answer = pending.get();
        ASSERT_FALSE(answer.has_value()) << c.name;
        EXPECT_EQ(answer.error(), c.error) << c.name;
        // After a switch the new file is open and must have received nothing; after a lock the
        // first file is still open with its earlier set.
        EXPECT_EQ(stored_set(host), c.switch_file ? "<none>" : earlier) << c.name;
        if (c.switch_file) {
            // Goes back to the first file to check that the generation did not write there either.
            ASSERT_TRUE(host.state().lock()->switch_database(first_file).has_value());
            EXPECT_EQ(stored_set(host), earlier) << c.name;
        }
    }
    EXPECT_TRUE(backend.requests("/rest/v1/user_profiles?id=eq.").empty());
}

// The matching entry stands second, behind one that the code cannot open, so a use has to remove
// the entry that opened and not the first in the list. No session exists, so this concerns the
// device's copy alone.
TEST(RecoveryCommands, UseRemovesTheEntryThatOpened) {
    CommandHost host;
    const std::string code = cloud::recovery::generate_code();
    const cloud::recovery::RecoveryEntry mine = wrap_of_master(code);
    const cloud::recovery::RecoveryEntry other{"b3RoZXI=", "AAECAwQFBgcICQoLDA0ODw=="};
    ASSERT_TRUE(commands::save_recovery_entries(host.state().lock()->db, {other, mine}).has_value());

    ASSERT_EQ(*host.call("recovery_unlock", {{"code", code}}), MASTER);
    EXPECT_EQ(cloud::recovery::read_entries(stored_set(host)).value(), std::vector{other});
    // The second use finds the foreign entry alone. It answers a wrong code rather than no codes,
    // and that entry stays.
    EXPECT_EQ(host.call("recovery_unlock", {{"code", code}}).error(), "Código de recuperación incorrecto");
    EXPECT_EQ(cloud::recovery::read_entries(stored_set(host)).value(), std::vector{other});

    // Saving an empty list removes the key.
    ASSERT_TRUE(commands::save_recovery_entries(host.state().lock()->db, {}).has_value());
    EXPECT_EQ(stored_set(host), "<none>");
}

TEST(RecoveryCommands, AUseRemovesItsOwnEntryFromAListChangedDuringTheTry) {
    const std::string code = cloud::recovery::generate_code();
    const cloud::recovery::RecoveryEntry mine = wrap_of_master(code);
    // Entries that `code` cannot open. Their wraps and salts differ, so each can be told apart
    // when the lists are compared.
    const cloud::recovery::RecoveryEntry a{"YQ==", "AAECAwQFBgcICQoLDA0ODw=="};
    const cloud::recovery::RecoveryEntry b{"Yg==", "DwECAwQFBgcICQoLDA0ODw=="};
    const cloud::recovery::RecoveryEntry c{"Yw==", "DgECAwQFBgcICQoLDA0ODw=="};

    // Another use takes `a` while this one derives (`a` and `b` are tried first): by position this
    // one would now remove `c`. When its own entry is gone meanwhile (spent by a parallel use, or
    // replaced by a new set), nothing else goes and the code is refused: only one use answers.
    const struct {
        // `meanwhile` replaces the list during the try, `left` is what must remain, and `answered`
        // says whether the password comes back. In the first case `mine` moves from index 2 to
        // index 1, and index 2 then holds `c`.
        std::vector<cloud::recovery::RecoveryEntry> meanwhile;
        std::vector<cloud::recovery::RecoveryEntry> left;
        bool answered;
    } cases[] = {
        {{b, mine, c}, {b, c}, true},
        {{a, b, c}, {a, b, c}, false},
    };
    for (const auto& change : cases) {
        CommandHost host;
        ASSERT_TRUE(commands::save_recovery_entries(host.state().lock()->db, {a, b, mine, c}).has_value());
        auto pending = std::async(std::launch::async, [&] { return host.call("recovery_unlock", {{"code", code}}); });
        // Well inside the first of the three derivations, even on a busy machine.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        // Plays the other use by writing the list directly, which needs the state lock to be free
        // while the command derives.
        ASSERT_TRUE(commands::save_recovery_entries(host.state().lock()->db, change.meanwhile).has_value());
        auto answer = pending.get();
        if (change.answered) {
            ASSERT_TRUE(answer.has_value()) << answer.error();
            EXPECT_EQ(answer->get<std::string>(), MASTER);
        } else {
            // The code did open its entry, but that entry is no longer listed when the use is
            // recorded, so the password is withheld.
            EXPECT_EQ(answer, std::unexpected(std::string("Código de recuperación incorrecto")));
        }
        // In the refused case this is the whole replacement list: `a`, `b` and `c` all remain.
        EXPECT_EQ(cloud::recovery::read_entries(stored_set(host)).value(), change.left);
    }
}

}  // namespace
