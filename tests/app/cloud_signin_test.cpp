/*
 * Drives the cloud account commands end to end: sign-in, restoring a locked session, registration
 * by mailed code, logout, password reset, e-mail change and master password change. A test seeds
 * accounts in a LocalBackend, mostly calls the commands by name through a CommandHost, and then
 * checks the answer, the in-memory vault state, the settings in the database files and the
 * requests the backend recorded. Failures are produced by scripting a backend answer, dropping a
 * connection or stopping the backend. The request log is shared by seeding, sign-in and the step
 * under test, so tests clear it before the step whose requests they index or count. Vault state is
 * reached through a lock guard, which has to be released before the next command runs.
 */
#include "app/commands_cloud.h"
#include "backend_fixture.h"
#include "cloud/account_files.h"
#include "cloud/auth.h"
#include "cloud/lifecycle.h"
#include "cloud/telemetry.h"
#include "app/commands_local.h"
#include "command_host.h"
#include "test_support.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <thread>

using test_support::CommandHost;
using test_support::LocalBackend;
namespace auth = cloud::auth;

namespace {

constexpr const char* SALT = "c2FsdHNhbHRzYWx0c2FsdA==";  // 16 bytes
const json::Value NO_ARGS = json::Value::object();

// Counts the first synchronisations the account commands start.
class SyncRuns {
public:
    // The callback captures this, so the object has to stay alive for as long as the observer is
    // registered. Create it before the command whose synchronisations are to be counted.
    SyncRuns() {
        commands::set_sync_observer_for_testing([this](std::string_view) { ++count_; });
    }
    // Unregisters the observer, since the callback would otherwise keep pointing at a destroyed
    // counter when a later test signs in.
    ~SyncRuns() { commands::set_sync_observer_for_testing(nullptr); }
    [[nodiscard]] int count() const { return count_; }

private:
    // Atomic so that the observer may count on a different thread from the one that reads count().
    std::atomic<int> count_{0};
};

// The salt of the encryption key can sit in two places on the backend, the user metadata and the
// profile row. An unset member leaves that place without a salt, which is how the tests build
// accounts with one, both or neither.
struct Seed {
    std::string email;
    std::string password;
    std::optional<std::string> metadata_salt;
    std::optional<std::string> profile_salt;
};

// By default the salt is in the metadata alone. Passing nullopt as the third argument gives an
// account with no salt, and nullopt followed by SALT gives one whose salt is in the profile alone.
Seed account(std::string email, std::string password, std::optional<std::string> metadata_salt = SALT,
             std::optional<std::string> profile_salt = std::nullopt) {
    return {std::move(email), std::move(password), std::move(metadata_salt), std::move(profile_salt)};
}

// An account as the backend holds it after a registration; answers its id.
std::string seed(LocalBackend& backend, const Seed& s) {
    // The backend holds a password derived from the typed one and the address, not the typed one
    // itself. The address given here must therefore be in the trimmed lower-case form the commands
    // use, or the derived values would differ and the sign-in would be refused.
    json::Value body = {{"email", s.email}, {"password", auth::derive_auth_password(s.password, s.email)}};
    body["user_metadata"] = json::Value::object();
    if (s.metadata_salt) body["user_metadata"]["enc_salt"] = *s.metadata_salt;
    if (s.profile_salt) body["profile"] = {{"enc_salt", *s.profile_salt}};
    const json::Value account = backend.control("POST", "/accounts", json::write(body));
    // An answer that is not an object, or has no id, gives an empty string rather than an error.
    return account.is_object() ? account.value("id", "") : "";
}

// Takes the state lock for this one read. Tests that already hold the guard read vault->db
// directly instead of calling this.
std::optional<std::string> setting(vault::VaultState& state, std::string_view key) {
    return state.lock()->db.get_setting(key);
}

// Opens the file on a connection of its own, so it can look at a database the vault is not using
// at the moment. A file that does not open and a key that is not set both answer nullopt.
std::optional<std::string> file_setting(const std::string& path, std::string_view key) {
    auto db = database::Database::open(path);
    return db ? db->get_setting(key) : std::nullopt;
}

// Looks through at most 50 log rows for one whose type and detail both match exactly, wherever it
// stands among them.
bool logged(vault::VaultState& state, std::string_view type, std::string_view detail) {
    const auto rows = state.lock()->db.get_access_log(50).value();
    return std::ranges::any_of(rows, [&](const database::AccessLogEntry& row) {
        return row.event_type == type && row.detail == detail;
    });
}

// Splits requests to one path by method, for paths that serve both reads and writes: /auth/v1/user
// answers the factor list on GET and takes account changes on PUT.
std::size_t count_requests(LocalBackend& backend, const std::string& prefix, const std::string& method) {
    std::size_t n = 0;
    for (const json::Value& r : backend.requests(prefix)) n += r["method"] == method ? 1 : 0;
    return n;
}

// Usage events are posted off the command's thread; waits until `name` shows up `count` times.
std::size_t feature_events(LocalBackend& backend, const std::string& name, std::size_t count) {
    // The deadline uses the steady clock, so a test that fixes the application's clock does not
    // freeze the wait.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    for (;;) {
        std::size_t n = 0;
        for (const json::Value& r : backend.requests("/worker/telemetry")) {
            // The recorded body is JSON text inside the JSON record of the request, hence the
            // second parse. Bodies that do not parse are passed over.
            const auto record = json::parse_strict(r["body"].get<std::string>());
            if (record && (*record)["props"].value("name", "") == name) ++n;
        }
        // Returns the number seen, not whether it was reached: after five seconds without enough
        // events the caller's comparison fails and shows the real count, and surplus events show
        // up as a larger number.
        if (n >= count || std::chrono::steady_clock::now() > until) return n;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

// Builds arguments whose values are all strings. Calls that need a nested object or pass on a JSON
// value as it came build theirs by hand.
json::Value args(std::initializer_list<std::pair<const char*, std::string>> members) {
    json::Value out = json::Value::object();
    for (const auto& [key, value] : members) out[key] = value;
    return out;
}

std::string account_file(CommandHost& host, const std::string& id) {
    return commands::account_db_path(host.dir().path(), id).value();
}

// A null body is left out of the script altogether, so the backend receives no body member instead
// of one set to null.
void script(LocalBackend& backend, const char* method, const char* path, int status, json::Value body = nullptr) {
    json::Value s = {{"method", method}, {"path", path}, {"status", status}};
    if (!body.is_null()) s["body"] = body;
    backend.script(s);
}

// The cases share one backend but each gets a fresh CommandHost, so no local file or setting
// carries over. Every account has its own address, which keeps the seeded accounts apart.
TEST(CloudLogin, OutcomesByAccountAndAnswer) {
    LocalBackend backend;
    struct Case {
        const char* name;
        Seed account;
        std::string typed_email;
        std::string typed_password;
        json::Value user_script;  // a scripted answer of GET /auth/v1/user (the factor list)
        json::Value token_script;  // a scripted answer of the password grant
        std::optional<std::string> error_prefix;  // else success
        // What a successful call returns: null when the login is complete, or the id of the factor
        // that still has to be passed.
        json::Value answer;
        // Initial synchronisations expected: one for a completed login, none after an error or
        // while a factor is pending.
        int syncs;
    };
    // The unverified factor comes first on purpose: code that simply took the first entry would
    // answer f-un, while the expected answer is f-ok.
    const json::Value two_factors = {
        {"id", "x"},
        {"factors",
         json::Value::array({{{"id", "f-un"}, {"status", "unverified"}}, {{"id", "f-ok"}, {"status", "verified"}}})}};
    const Case cases[] = {
        {"trimmed lower-case address, trailing-space password", account("ana@example.com", "pass word "),
         "  Ana@Example.COM\t", "pass word ", nullptr, nullptr, std::nullopt, nullptr, 1},
        {"wrong password", account("bob@example.com", "right"), "bob@example.com", "wrong", nullptr, nullptr,
         "Email o contraseña incorrectos.", nullptr, 0},
        {"answer without refresh_token", account("cid@example.com", "pw"), "cid@example.com", "pw", nullptr,
         json::Value{{"access_token", "a"}, {"user", {{"id", "u"}, {"email", "cid@example.com"}, {"user_metadata", json::Value::object()}}}},
         "Error del servidor: ", nullptr, 0},
        {"salt from the profile", account("dan@example.com", "pw", std::nullopt, SALT), "dan@example.com", "pw", nullptr,
         nullptr, std::nullopt, nullptr, 1},
        {"no salt anywhere", account("eve@example.com", "pw", std::nullopt), "eve@example.com", "pw", nullptr, nullptr,
         std::string(commands::ERR_NO_ENC_KEY), nullptr, 0},
        {"salt that is not Base64", account("fay@example.com", "pw", "@@not base64@@"), "fay@example.com", "pw", nullptr,
         nullptr, "Error de cifrado: ", nullptr, 0},
        {"verified factor after an unverified one", account("gus@example.com", "pw"), "gus@example.com", "pw",
         json::Value{{"status", 200}, {"body", two_factors}}, nullptr, std::nullopt, "f-ok", 0},
        {"factor list fails", account("hal@example.com", "pw"), "hal@example.com", "pw", json::Value{{"status", 500}},
         nullptr, std::nullopt, nullptr, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string id = seed(backend, c.account);
        CommandHost host;
        SyncRuns syncs;
        // Clears the log after seeding and before the call, so that entry 0 of the token requests
        // further down belongs to this case.
        backend.control("DELETE", "/requests");
        if (!c.user_script.is_null()) {
            script(backend, "GET", "/auth/v1/user", c.user_script["status"].get<int>(),
                   c.user_script.contains("body") ? c.user_script["body"] : json::Value(nullptr));
        }
        if (!c.token_script.is_null()) script(backend, "POST", "/auth/v1/token", 200, c.token_script);

        const auto answer = host.call("cloud_login", args({{"email", c.typed_email}, {"password", c.typed_password}}));
        // Drops a scripted answer the command may not have used, which would otherwise be served
        // to the next case.
        backend.control("DELETE", "/script");
        EXPECT_EQ(syncs.count(), c.syncs);
        const json::Value sent = json::Value::parse(backend.requests("/auth/v1/token")[0]["body"].get<std::string>());
        EXPECT_EQ(sent["email"], c.account.email);
        // Errors are compared by their beginning, which leaves room for a detail after texts such
        // as "Error de cifrado: ".
        if (c.error_prefix) {
            ASSERT_FALSE(answer.has_value());
            EXPECT_TRUE(answer.error().starts_with(*c.error_prefix)) << answer.error();
            // A failed login leaves nothing behind: no account file, no stored user id and no key
            // in memory. This also holds where the backend accepted the password and the failure
            // came later, as with the missing or malformed salt.
            EXPECT_FALSE(std::filesystem::exists(account_file(host, id)));
            EXPECT_FALSE(setting(host.state(), commands::CLOUD_USER_ID_KEY).has_value());
            EXPECT_FALSE(host.state().lock()->is_unlocked());
            continue;
        }
        ASSERT_TRUE(answer.has_value()) << answer.error();
        EXPECT_EQ(*answer, c.answer);
        // The guard lives until the end of the iteration, so the checks below read vault->db
        // directly.
        auto vault = host.state().lock();
        // A factor still to pass keeps the key out of use: nothing reads the vault before it.
        const bool awaits_factor = !c.answer.is_null();
        EXPECT_EQ(vault->is_unlocked(), !awaits_factor);
        EXPECT_EQ(vault->key_awaiting_factor.has_value(), awaits_factor);
        // Signing in moves the vault to a database file of its own per account, named through the
        // account id.
        EXPECT_EQ(vault->db.path(), account_file(host, id));
        EXPECT_EQ(vault->db.get_setting(commands::CLOUD_EMAIL_KEY), c.account.email);
        EXPECT_EQ(vault->db.get_setting(commands::CLOUD_ENC_SALT_KEY), SALT);
        EXPECT_EQ(vault->db.get_setting(commands::CLOUD_USER_ID_KEY), id);
        // The key is in one of two places depending on whether a factor is pending. The token
        // check below has to hold for either, because the refresh token is already stored sealed
        // at that point.
        const crypto::SecretKey& key = awaits_factor ? *vault->key_awaiting_factor : *vault->key;
        EXPECT_EQ(commands::read_refresh_token(vault->db, key.bytes()), vault->session->refresh_token);
        // The initial synchronisation ran against the stand-in when the login was complete; no
        // run is under way while a factor waits.
        EXPECT_EQ(vault->sync_status.state, c.syncs > 0 ? vault::SyncState::Ok : vault::SyncState::Idle);
        // The id is written to vault.db as well as to the account's file. A logout goes back to
        // vault.db, and the logout tests expect the id to be gone from it.
        EXPECT_EQ(file_setting(host.dir().file("vault.db"), commands::CLOUD_USER_ID_KEY), id);
        const auto rows = vault->db.get_access_log(5).value();
        ASSERT_FALSE(rows.empty());
        EXPECT_EQ(rows.front().event_type, "cloud_login");
        EXPECT_EQ(rows.front().detail, c.account.email);
    }
}

// An account signed in once on this host, then locked: the state a restore starts from.
class Restore : public ::testing::Test {
protected:
    // The login leaves a sealed refresh token and the account settings in the database; lock()
    // then takes the key out of memory. Both halves are needed, since a restore works from the
    // stored token and asks for the password again.
    void SetUp() override {
        id_ = seed(backend_, account(email_, password_));
        ASSERT_TRUE(host_.call("cloud_login", args({{"email", email_}, {"password", password_}})).has_value());
        host_.state().lock()->lock();
    }

    std::expected<json::Value, std::string> restore(const std::string& password) {
        return host_.call("vault_restore_session", args({{"password", password}}));
    }
    // Locks for the single read, so it must not be called while a guard from host_.state() is
    // still held.
    std::uint32_t failures() { return host_.state().lock()->failed_unlock_attempts; }

    // Declared before host_, so it is constructed first and destroyed last: the backend is there
    // for as long as the host may talk to it.
    LocalBackend backend_;
    CommandHost host_;
    std::string email_ = "ana@example.com";
    std::string password_ = "correct horse";
    std::string id_;
};

// The third wrong password starts a lockout, during which even the right password is refused
// without being tried or counted.
TEST_F(Restore, WrongPasswordsMeetTheLockoutByCount) {
    // Time stands still unless advanced here, so the seconds in the messages do not depend on how
    // long key derivation takes.
    test_support::FixedClock clock(clock_util::now());
    for (int i = 0; i < 3; ++i) EXPECT_EQ(restore("wrong").error(), "Contraseña incorrecta");
    EXPECT_TRUE(logged(host_.state(), "restore_session_fail", "Contraseña incorrecta"));
    clock.advance(std::chrono::milliseconds(500));
    // Three failures lock for 5 s. Half a second later 4.5 s remain, and the message shows them
    // rounded down as 4s.
    EXPECT_EQ(restore(password_).error(), "Demasiados intentos fallidos. Espera 4s antes de intentarlo de nuevo.");
    EXPECT_EQ(failures(), 3u);

    struct Case {
        std::uint32_t before;
        int seconds;
    };
    // The count is set just below the attempt of interest. From 4 the next failure is the fifth
    // and locks for 30 s, from 8 the ninth still gives 30 s, and from 9 the tenth gives 300 s.
    for (const Case c : {Case{4, 30}, Case{8, 30}, Case{9, 300}}) {
        // 301 s outlasts the longest lockout in the table, 300 s, so the next attempt is judged on
        // its password and not refused by the lockout of the previous case.
        clock.advance(std::chrono::seconds(301));
        host_.state().lock()->failed_unlock_attempts = c.before;
        // The first call is checked, fails and raises the count; the second, at the same instant,
        // meets the lockout that this set and reports its full length.
        EXPECT_EQ(restore("wrong").error(), "Contraseña incorrecta");
        EXPECT_EQ(restore("wrong").error(),
                  fmt::format("Demasiados intentos fallidos. Espera {}s antes de intentarlo de nuevo.", c.seconds));
    }
}

// Two attempts at the same time must add up to 2. If each read the count, checked the password and
// wrote back its own sum, one failure could be lost and parallel guessing would escape the
// lockout. Two also stays below the three that lock, so neither thread is refused.
TEST_F(Restore, ParallelWrongAttemptsBothCount) {
    std::thread other([&] { EXPECT_EQ(restore("wrong one").error(), "Contraseña incorrecta"); });
    EXPECT_EQ(restore("wrong two").error(), "Contraseña incorrecta");
    other.join();
    EXPECT_EQ(failures(), 2u);
}

// Unlock and restore share one failure count. vault_unlock reports a wrong password as false and
// not as an error, and three of those are enough to refuse a restore with the right password.
TEST_F(Restore, LockoutSetByUnlockRefusesRestore) {
    for (int i = 0; i < 3; ++i) EXPECT_EQ(host_.call("vault_unlock", args({{"password", "wrong"}})), json::Value(false));
    const auto refused = restore(password_);
    ASSERT_FALSE(refused.has_value());
    // The clock runs freely in this test, so the number of seconds is left out of the comparison.
    EXPECT_TRUE(refused.error().starts_with("Demasiados intentos fallidos. Espera ")) << refused.error();
    EXPECT_FALSE(host_.state().lock()->is_unlocked());
}

TEST_F(Restore, RightPasswordSyncsAndClearsTheCount) {
    SyncRuns syncs;
    // Two is the highest count that does not lock yet, so the restore is let through and there is
    // something to clear.
    host_.state().lock()->failed_unlock_attempts = 2;
    // The sealed text is kept for comparison, because a restore renews the token and must store
    // the new one: keeping the old one would leave the next restore with a token already used.
    const std::string before = *setting(host_.state(), commands::CLOUD_REFRESH_TOKEN_KEY);
    ASSERT_EQ(restore(password_), json::Value(nullptr));
    EXPECT_EQ(syncs.count(), 1);
    EXPECT_EQ(failures(), 0u);
    auto vault = host_.state().lock();
    EXPECT_TRUE(vault->is_unlocked());
    ASSERT_TRUE(vault->session.has_value());
    // The renewed token replaced the stored one, sealed under the key.
    EXPECT_NE(*vault->db.get_setting(commands::CLOUD_REFRESH_TOKEN_KEY), before);
    EXPECT_EQ(commands::stored_refresh_token(*vault), vault->session->refresh_token);
}

// An unreachable or failing service is not a refusal. The password is checked against the local
// data, the vault opens, and the stored session stays as it was for a later attempt.
TEST_F(Restore, OfflineOrServiceDownOpensTheLocalData) {
    struct Case {
        const char* name;
        bool stop_backend;
    };
    // The case that stops the backend has to come last, since both use the fixture's single
    // backend and it is not started again.
    for (const Case c : {Case{"service answers 503", false}, Case{"no connection", true}}) {
        SCOPED_TRACE(c.name);
        const std::string sealed = *setting(host_.state(), commands::CLOUD_REFRESH_TOKEN_KEY);
        if (c.stop_backend) backend_.stop();
        else script(backend_, "POST", "/auth/v1/token", 503, json::Value{{"message", "down"}});
        ASSERT_EQ(restore(password_), json::Value(nullptr));
        auto vault = host_.state().lock();
        EXPECT_TRUE(vault->is_unlocked());
        // Not reported as a failed synchronisation: the state stays Idle and the offline notice
        // travels in the error text.
        EXPECT_EQ(vault->sync_status.state, vault::SyncState::Idle);
        EXPECT_EQ(vault->sync_status.error, std::string(commands::SYNC_OFFLINE_NOTICE));
        EXPECT_EQ(vault->db.get_setting(commands::CLOUD_REFRESH_TOKEN_KEY), sealed);
        EXPECT_EQ(vault->db.get_setting(commands::CLOUD_EMAIL_KEY), email_);
        // Locks the vault again so that the next case also starts from a locked one. The guard
        // itself is released at the end of the iteration, before setting() asks for it.
        vault->lock();
    }
}

// The local verifier is overwritten with one made from an unrelated key, so the local check
// rejects the right password. The backend's acceptance then decides, and the attempt must not
// remain counted as a failure.
TEST_F(Restore, StaleVerifierButBackendAcceptsResetsTheCount) {
    {
        // The inner scope releases the guard before restore() runs, because the command works on
        // the same state.
        auto vault = host_.state().lock();
        vault->failed_unlock_attempts = 2;
        ASSERT_TRUE(vault->db.set_setting("verifier", crypto::make_verifier(test_support::key_of(7).bytes()).value()));
    }
    ASSERT_EQ(restore(password_), json::Value(nullptr));
    EXPECT_EQ(failures(), 0u);
    EXPECT_TRUE(host_.state().lock()->is_unlocked());
}

// A refresh token the backend refuses ends the stored session. The first attempt reports the
// expiry and removes the session, so the second finds nothing to restore. Neither counts as a
// failed unlock, since the password was right.
TEST_F(Restore, RefusedRefreshExpiresTheStoredSession) {
    backend_.control("POST", "/accounts/" + id_ + "/revoke");
    const auto expired = restore(password_);
    ASSERT_FALSE(expired.has_value());
    EXPECT_NE(expired.error().find("caducad"), std::string::npos);
    EXPECT_TRUE(logged(host_.state(), "cloud_session_expired", ""));
    EXPECT_FALSE(host_.state().lock()->is_unlocked());
    EXPECT_EQ(restore(password_).error(), "No hay sesión guardada");
    EXPECT_EQ(failures(), 0u);
}

// The value put in place of the token was not sealed under the vault's key. The password is right,
// yet there is no token to renew, so the outcome is the same as for a refused one: an expiry
// message and the account settings removed.
TEST_F(Restore, SealedTokenThatDoesNotOpenCountsAsRefused) {
    ASSERT_TRUE(host_.state().lock()->db.set_setting(commands::CLOUD_REFRESH_TOKEN_KEY, "bm90IHNlYWxlZA=="));
    const auto expired = restore(password_);
    ASSERT_FALSE(expired.has_value());
    EXPECT_NE(expired.error().find("caducad"), std::string::npos);
    EXPECT_FALSE(setting(host_.state(), commands::CLOUD_EMAIL_KEY).has_value());
}

// A 4xx counts as sent so that it does not tell whether an address has an account; a 429
// holds back any address alike and is shown, as is a 5xx.
TEST(MailRequests, AnythingButA5xxOrA429CountsAsSent) {
    LocalBackend backend;
    struct Command {
        const char* name;
        // Both commands have the same signature and are called directly, without a CommandHost, as
        // these requests involve no vault.
        commands::TextResult<void> (*request)(std::string);
        // The wording that fills the placeholder in the message for a 5xx answer, so the two
        // commands can share one table of cases.
        const char* context;
        const char* body;
    };
    const Command mail_commands[] = {
        {"signup code", commands::cloud_send_signup_otp, "envío del código de verificación",
         R"({"create_user":true,"email":"new@example.com"})"},
        {"password reset", commands::cloud_forgot_password, "envío de email de recuperación",
         R"({"email":"new@example.com","type":"recovery"})"},
    };
    // The error is a template and nullopt stands for "counts as sent". For a password reset, 503
    // with the template "Error en {}: x" becomes "Error en envío de email de recuperación: x".
    struct Case {
        int status;
        json::Value body;
        std::optional<std::string> error;
    };
    const Case cases[] = {
        {400, json::Value{{"msg", "x"}}, std::nullopt},
        {404, json::Value{{"msg", "User not found"}}, std::nullopt},
        {422, json::Value{{"error_code", "otp_disabled"}, {"msg", "Signups not allowed for otp"}}, std::nullopt},
        {429, json::Value{{"error_code", "over_email_send_rate_limit"}, {"msg", "x"}},
         "Demasiados intentos. Espera unos minutos."},
        {429, nullptr, "Demasiados intentos. Espera unos minutos."},
        {503, json::Value{{"msg", "x"}}, "Error en {}: x"},
    };
    for (const Command& command : mail_commands) {
        for (const Case& c : cases) {
            backend.control("DELETE", "/requests");
            // Both commands post to the same path and differ in the body: create_user for a signup
            // code, type recovery for a reset.
            script(backend, "POST", "/auth/v1/otp", c.status, c.body);
            const auto answer = command.request(" New@Example.com ");
            // fmt::runtime is needed because the template is known only at run time. Templates
            // without a placeholder ignore the extra argument.
            const std::optional<std::string> expected =
                c.error ? std::optional(fmt::format(fmt::runtime(*c.error), command.context)) : std::nullopt;
            // Turns the result into an optional error, so that success and failure are covered by
            // one comparison.
            EXPECT_EQ(answer.has_value() ? std::nullopt : std::optional(answer.error()), expected)
                << command.name << " " << c.status;
            const json::Value sent = json::Value::parse(backend.requests("/auth/v1/otp")[0]["body"].get<std::string>());
            EXPECT_EQ(sent, json::Value::parse(command.body)) << command.name;
        }
    }
}

TEST(Registration, NewcomerWithTheMailedCodeEndsSignedIn) {
    LocalBackend backend;
    CommandHost host;
    SyncRuns syncs;
    ASSERT_EQ(host.call("cloud_send_signup_otp", args({{"email", "Neo@Example.com"}})), json::Value(nullptr));
    const std::string code = backend.otp("neo@example.com");
    ASSERT_FALSE(code.empty());
    // The address and the code are given with spaces around them and must be trimmed. The display
    // name "Neo " keeps its trailing space, as the metadata check below confirms.
    ASSERT_EQ(host.call("cloud_complete_registration",
                        args({{"email", " neo@example.com"}, {"otp", " " + code + " "}, {"password", "s3cret pw"},
                              {"displayName", "Neo "}})),
              json::Value(nullptr));
    EXPECT_EQ(syncs.count(), 1);
    const std::string salt = *setting(host.state(), commands::CLOUD_ENC_SALT_KEY);
    // 16 bytes in padded Base64 take six groups of four characters, 24 in all, the same length as
    // SALT.
    EXPECT_EQ(salt.size(), 24u);
    const std::string id = *setting(host.state(), commands::CLOUD_USER_ID_KEY);
    const json::Value account = backend.control("GET", "/accounts/" + id);
    // The new salt must be stored in the metadata and in the profile, both equal to the local
    // copy. Without it no other device could derive the same encryption key from the password.
    EXPECT_EQ(account["user_metadata"]["enc_salt"], salt);
    EXPECT_EQ(account["user_metadata"]["display_name"], "Neo ");
    EXPECT_EQ(account["profile"]["enc_salt"], salt);
    EXPECT_TRUE(host.state().lock()->is_unlocked());
    EXPECT_EQ(feature_events(backend, "cloud_register_otp", 1), 1u);

    // The same password signs in from another device.
    CommandHost other;
    // This host has no local data for the account, so the salt it needs can come only from the
    // backend.
    EXPECT_EQ(other.call("cloud_login", args({{"email", "neo@example.com"}, {"password", "s3cret pw"}})),
              json::Value(nullptr));
}

// Registering again with a valid mailed code must not replace the password or salt of an existing
// account: a new salt would give a new key, and the entries encrypted under the old one could no
// longer be read. The refusal has to come before anything is written.
TEST(Registration, ExistingAccountIsNeverReKeyed) {
    LocalBackend backend;
    const std::string email = "old@example.com";
    const std::string id = seed(backend, account(email, "old password", SALT, SALT));
    CommandHost host;
    ASSERT_TRUE(host.call("cloud_login", args({{"email", email}, {"password", "old password"}})).has_value());
    vault::EntryInput entry;
    entry.title = "bank";
    entry.password = "1234";
    ASSERT_TRUE(host.state().lock()->add_entry(entry).has_value());
    // Signs out first, so that the registration attempts start without a session, as they would
    // for a newcomer.
    ASSERT_EQ(host.call("cloud_logout"), json::Value(nullptr));

    struct Case {
        const char* name;
        bool salt_in_metadata;
    };
    for (const Case c : {Case{"salt in the metadata", true}, Case{"salt only in the profile", false}}) {
        SCOPED_TRACE(c.name);
        // A null removes the salt from the metadata, leaving the profile as the only sign that the
        // account is already set up. Looking in the metadata alone would take it for a new one.
        backend.control("PATCH", "/accounts/" + id + "/metadata",
                        c.salt_in_metadata ? std::string(R"({"enc_salt":")") + SALT + "\"}" : R"({"enc_salt":null})");
        backend.control("DELETE", "/requests");
        // A real code is requested in each case, so the refusal below is due to the existing salt
        // and not to a bad code.
        ASSERT_EQ(host.call("cloud_send_signup_otp", args({{"email", email}})), json::Value(nullptr));
        const auto refused = host.call("cloud_complete_registration",
                                       args({{"email", email}, {"otp", backend.otp(email)}, {"password", "new password"},
                                             {"displayName", "Intruder"}}));
        EXPECT_EQ(refused.error(), commands::ERR_ALREADY_REGISTERED);
        // The answer alone would not prove that nothing changed, so the writes are counted too: no
        // account update and no profile insert may have been sent.
        EXPECT_EQ(count_requests(backend, "/auth/v1/user", "PUT"), 0u);
        EXPECT_EQ(count_requests(backend, "/rest/v1/user_profiles", "POST"), 0u);
        const json::Value account = backend.control("GET", "/accounts/" + id);
        EXPECT_EQ(account["profile"]["enc_salt"], SALT);
        EXPECT_EQ(account["profile"]["display_name"], nullptr);
        EXPECT_FALSE(host.state().lock()->is_unlocked());
    }
    // The last case removed the salt from the metadata; it is put back before the old password is
    // tried.
    backend.control("PATCH", "/accounts/" + id + "/metadata", std::string(R"({"enc_salt":")") + SALT + "\"}");
    ASSERT_EQ(host.call("cloud_login", args({{"email", email}, {"password", "old password"}})), json::Value(nullptr));
    const auto entries = host.state().lock()->get_entries(std::nullopt, std::nullopt);
    ASSERT_TRUE(entries.has_value());
    ASSERT_EQ(entries->size(), 1u);
    // Reading the secret back shows that the old key still decrypts the entry, which its mere
    // presence in the list would not.
    EXPECT_EQ(host.state().lock()->get_password(entries->front().id), "1234");
}

// Logout is a local act: the vault locks, the session is dropped and vault.db is opened again
// whether the service confirms, refuses the token or cannot be reached.
TEST(Logout, EndsLocallyWhateverTheServiceSays) {
    struct Case {
        const char* name;
        bool signed_in;
        int logout_status;  // 0: the backend is gone
    };
    for (const Case c : {Case{"no session", false, 204}, Case{"expired token", true, 401}, Case{"offline", true, 0}}) {
        SCOPED_TRACE(c.name);
        // A new backend for each case, because the offline case stops it.
        LocalBackend local;
        const std::string local_id = seed(local, account("ana@example.com", "pw"));
        CommandHost host;
        if (c.signed_in) {
            ASSERT_TRUE(host.call("cloud_login", args({{"email", "ana@example.com"}, {"password", "pw"}})).has_value());
        }
        local.control("DELETE", "/requests");
        if (c.logout_status == 0) local.stop();
        else script(local, "POST", "/auth/v1/logout", c.logout_status, json::Value{{"msg", "x"}});
        EXPECT_EQ(host.call("cloud_logout"), json::Value(nullptr));
        // Without a session there is no token to revoke, so the command must not call the service
        // at all.
        if (!c.signed_in) {
            EXPECT_TRUE(local.requests("/auth/v1/logout").empty());
        }
        auto vault = host.state().lock();
        EXPECT_FALSE(vault->is_unlocked());
        EXPECT_FALSE(vault->session.has_value());
        EXPECT_EQ(vault->db.path(), host.dir().file("vault.db"));
        EXPECT_FALSE(vault->db.get_setting(commands::CLOUD_USER_ID_KEY).has_value());
        EXPECT_EQ(vault->sync_status, vault::SyncStatus{});
        // Without a sign-in there is no account file to examine.
        if (!c.signed_in) continue;
        const std::string file = account_file(host, local_id);
        // The account's file loses the refresh token, so the session cannot be resumed from it,
        // but keeps the address, the salt and the id.
        EXPECT_FALSE(file_setting(file, commands::CLOUD_REFRESH_TOKEN_KEY).has_value());
        for (auto key : {commands::CLOUD_EMAIL_KEY, commands::CLOUD_ENC_SALT_KEY, commands::CLOUD_USER_ID_KEY})
            EXPECT_TRUE(file_setting(file, key).has_value()) << key;
    }
}

TEST(Logout, FailedSwitchStillLocksAndForgetsTheToken) {
    LocalBackend backend;
    const std::string id = seed(backend, account("ana@example.com", "pw"));
    CommandHost host;
    ASSERT_TRUE(host.call("cloud_login", args({{"email", "ana@example.com"}, {"password", "pw"}})).has_value());
    const std::filesystem::path bootstrap = host.dir().file("vault.db");
    // The vault is on the account's file by now, so vault.db can be replaced. SQLite's -wal and
    // -shm companions go with it, and the directory created at that path makes the reopening fail.
    for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(bootstrap.string() + suffix);
    std::filesystem::create_directory(bootstrap);
    EXPECT_EQ(host.call("cloud_logout"), json::Value(nullptr));
    auto vault = host.state().lock();
    EXPECT_FALSE(vault->is_unlocked());
    EXPECT_FALSE(vault->session.has_value());
    // With no other database to switch to, the vault stays on the account's file. The protection
    // must not depend on the switch: the key, the session and the stored token are gone all the
    // same.
    EXPECT_EQ(vault->db.path(), account_file(host, id));
    EXPECT_FALSE(vault->db.get_setting(commands::CLOUD_REFRESH_TOKEN_KEY).has_value());
    EXPECT_TRUE(vault->db.get_setting(commands::CLOUD_EMAIL_KEY).has_value());
}

// Resets the password of one account while another account's vault is open on the same host. The
// wipe has to follow the address that was reset, not whichever vault happens to be open.
TEST(PasswordReset, WipesOnlyThatAccountsData) {
    LocalBackend backend;
    const std::string ana = seed(backend, account("ana@example.com", "pw"));
    const std::string bob = seed(backend, account("bob@example.com", "pw"));
    CommandHost host;
    vault::EntryInput entry;
    entry.title = "kept";

    // Bob's file exists from an earlier sign-in; Ana's vault is the one open.
    ASSERT_TRUE(host.call("cloud_login", args({{"email", "bob@example.com"}, {"password", "pw"}})).has_value());
    ASSERT_TRUE(host.state().lock()->add_entry(entry).has_value());
    ASSERT_TRUE(host.call("cloud_login", args({{"email", "ana@example.com"}, {"password", "pw"}})).has_value());
    ASSERT_TRUE(host.state().lock()->add_entry(entry).has_value());

    ASSERT_EQ(host.call("cloud_forgot_password", args({{"email", " BOB@example.com "}})), json::Value(nullptr));
    ASSERT_EQ(host.call("cloud_reset_password",
                        args({{"email", "bob@example.com"}, {"otp", backend.otp("bob@example.com")},
                              {"newPassword", "new pw"}})),
              json::Value(nullptr));
    {
        auto vault = host.state().lock();
        // The open vault belongs to the other account, so it stays unlocked with its entry in
        // place.
        EXPECT_TRUE(vault->is_unlocked());
        EXPECT_EQ(vault->get_entries(std::nullopt, std::nullopt)->size(), 1u);
    }
    // The other file is opened directly, since no vault is using it. Without an address or a
    // verifier it no longer holds a usable account.
    auto bob_file = database::Database::open(account_file(host, bob)).value();
    EXPECT_FALSE(bob_file.get_setting(commands::CLOUD_EMAIL_KEY).has_value());
    EXPECT_FALSE(bob_file.get_setting("verifier").has_value());
    (void)ana;
}

TEST(PasswordReset, UnreachableDeleteStillWipesTheOpenAccount) {
    LocalBackend backend;
    const std::string id = seed(backend, account("ana@example.com", "pw"));
    CommandHost host;
    ASSERT_TRUE(host.call("cloud_login", args({{"email", "ana@example.com"}, {"password", "pw"}})).has_value());
    vault::EntryInput entry;
    entry.title = "gone";
    ASSERT_TRUE(host.state().lock()->add_entry(entry).has_value());
    // Read before the reset, so that the id found afterwards can be shown to be a different one.
    const std::string install_before = *cloud::telemetry::ensure_install_id(host.state().lock()->db);

    ASSERT_EQ(host.call("cloud_forgot_password", args({{"email", "ana@example.com"}})), json::Value(nullptr));
    // Drops the connection when the remote entries are to be deleted. The reset must still report
    // success and clear the local copy, which is unreadable under the new password anyway.
    backend.script(json::Value{{"method", "DELETE"}, {"path", "/rest/v1/vault_entries"}, {"drop", true}});
    ASSERT_EQ(host.call("cloud_reset_password",
                        args({{"email", "ana@example.com"}, {"otp", backend.otp("ana@example.com")},
                              {"newPassword", "new pw"}})),
              json::Value(nullptr));
    auto vault = host.state().lock();
    // The vault stays on the same file; its contents are what is wiped, including the verifier, so
    // it counts as not initialised.
    EXPECT_EQ(vault->db.path(), account_file(host, id));
    EXPECT_FALSE(vault->is_unlocked());
    EXPECT_FALSE(vault->session.has_value());
    EXPECT_FALSE(vault->is_initialized());
    EXPECT_TRUE(vault->db.get_entries(std::nullopt)->empty());
    const auto install_after = vault->db.get_setting(cloud::telemetry::INSTALL_ID_KEY);
    // An install id is present again but differs from the earlier one, so the wipe does not carry
    // the old identity over.
    ASSERT_TRUE(install_after.has_value());
    EXPECT_NE(*install_after, install_before);
}

TEST(EmailChange, ChecksInOrderThenSendsTheNewAddress) {
    LocalBackend backend;
    seed(backend, account("ana@example.com", "pw"));
    CommandHost host;
    struct Case {
        std::string address;
        std::string password;
        std::string error;
    };
    // The address is empty as well, yet the missing session is what is reported: that check comes
    // first.
    EXPECT_EQ(host.call("cloud_change_email", args({{"newEmail", ""}, {"currentPassword", "pw"}})).error(),
              "No hay sesión cloud activa");
    ASSERT_TRUE(host.call("cloud_login", args({{"email", "ana@example.com"}, {"password", "pw"}})).has_value());
    // Each case passes the checks before the one it tests. The second differs from the current
    // address just by spaces and case, which shows that the comparison is made after normalising.
    for (const Case& c : {Case{"", "pw", "Email inválido"}, Case{" ANA@example.com ", "pw", "El nuevo email es igual al actual"},
                          Case{"new@example.com", "wrong", "Contraseña actual incorrecta"}}) {
        EXPECT_EQ(host.call("cloud_change_email", args({{"newEmail", c.address}, {"currentPassword", c.password}})).error(),
                  c.error);
    }
    // The sign-in also uses /auth/v1/user, to read the factors, so the log is cleared for the
    // count of one below to mean the update alone.
    backend.control("DELETE", "/requests");
    ASSERT_EQ(host.call("cloud_change_email", args({{"newEmail", " New@Example.com "}, {"currentPassword", "pw"}})),
              json::Value(nullptr));
    const auto puts = backend.requests("/auth/v1/user");
    ASSERT_EQ(puts.size(), 1u);
    // The derived password depends on the address, so a new address needs a new derived password
    // in the same request. Sending the address alone would lock the user out once the change was
    // confirmed.
    EXPECT_EQ(json::Value::parse(puts[0]["body"].get<std::string>()),
              json::Value::parse(json::write(json::SortedValue{
                  {"email", "new@example.com"}, {"password", auth::derive_auth_password("pw", "new@example.com")}})));
    EXPECT_TRUE(logged(host.state(), "email_change_requested", "new@example.com"));
    // The change is only requested at this point, so the local settings keep the old address.
    EXPECT_EQ(setting(host.state(), commands::CLOUD_EMAIL_KEY), "ana@example.com");

    // The service confirms the change with the code mailed to the new address.
    cloud::client::SupabaseClient client;
    auto confirmed = client.send(
        "POST", client.auth_url("/verify"), client.headers(),
        json::write(json::Value{{"email", "new@example.com"}, {"token", backend.otp("new@example.com")}, {"type", "email_change"}}));
    ASSERT_TRUE(confirmed.has_value());
    ASSERT_EQ(confirmed->status, 200);
    CommandHost other;
    // Signing in on another host with the new address and the unchanged master password shows that
    // the derived password sent earlier was the right one.
    EXPECT_EQ(other.call("cloud_login", args({{"email", "new@example.com"}, {"password", "pw"}})), json::Value(nullptr));
}

// Every command that tests the master password meets the unlock's lockout and counts there.
TEST(PasswordChecks, EmailChangeAndNewRecoveryCodesMeetTheLockout) {
    struct Case {
        const char* command;
        json::Value wrong;
        json::Value right;
        const char* wrong_error;
    };
    // Each command comes with a wrong and a right set of arguments, identical except for the
    // password, so that the outcome depends on it and on the lockout alone.
    const Case cases[] = {
        {"cloud_change_email", args({{"newEmail", "new@example.com"}, {"currentPassword", "nope"}}),
         args({{"newEmail", "new@example.com"}, {"currentPassword", "pw"}}), "Contraseña actual incorrecta"},
        {"recovery_generate", args({{"masterPassword", "nope"}}), args({{"masterPassword", "pw"}}),
         "Contraseña maestra incorrecta"},
    };
    for (const Case& c : cases) {
        LocalBackend backend;
        seed(backend, account("ana@example.com", "pw"));
        // With the clock fixed, the whole lockout of 5 s is still ahead after the third failure
        // and the message can be compared in full.
        test_support::FixedClock clock(clock_util::now());
        CommandHost host;
        auto signed_in = host.call("cloud_login", args({{"email", "ana@example.com"}, {"password", "pw"}}));
        ASSERT_TRUE(signed_in.has_value()) << signed_in.error();
        const auto failures = [&] { return host.state().lock()->failed_unlock_attempts; };
        const auto refused = std::unexpected(std::string("Demasiados intentos fallidos. Espera 5s antes de intentarlo de nuevo."));
        for (int i = 0; i < 3; ++i)
            EXPECT_EQ(host.call(c.command, c.wrong), std::unexpected(std::string(c.wrong_error))) << c.command;
        EXPECT_EQ(failures(), 3u) << c.command;
        // The right password is refused too, and so is vault_change_password below. The count must
        // stay at 3 afterwards, or retries during a lockout would push it towards the longer ones.
        EXPECT_EQ(host.call(c.command, c.right), refused) << c.command;
        EXPECT_EQ(host.call("vault_change_password", args({{"oldPassword", "pw"}, {"newPassword", "other pw"}})), refused)
            << c.command;
        EXPECT_EQ(failures(), 3u) << c.command;
        // Exactly 5 s later the lockout is over, so the end of the interval no longer belongs to
        // it.
        clock.advance(std::chrono::seconds(5));
        auto answer = host.call(c.command, c.right);
        EXPECT_TRUE(answer.has_value()) << c.command << ": " << answer.error();
        EXPECT_EQ(failures(), 0u) << c.command;
        // Success has to clear the end time of the lockout as well as the count.
        EXPECT_EQ(host.state().lock()->lockout_until, std::nullopt) << c.command;
    }
}

// Starts from a signed-in, unlocked vault with recovery codes stored locally, so the tests can see
// whether a password change removes them or leaves them in place.
class CloudPasswordChange : public ::testing::Test {
protected:
    void SetUp() override {
        seed(backend_, account(email_, "old pw"));
        ASSERT_TRUE(host_.call("cloud_login", args({{"email", email_}, {"password", "old pw"}})).has_value());
        ASSERT_TRUE(host_.state().lock()->db.set_setting(commands::RECOVERY_CODES_KEY, "[]"));
        // The sign-in itself requests /auth/v1/user; without this the check that no such request
        // was sent would fail.
        backend_.control("DELETE", "/requests");
    }
    std::expected<json::Value, std::string> change(const std::string& old_pw, const std::string& new_pw) {
        return host_.call("vault_change_password", args({{"oldPassword", old_pw}, {"newPassword", new_pw}}));
    }
    // Tries the password from a separate host, so the result reflects what the backend accepts and
    // the fixture's vault is left untouched.
    bool login_works(const std::string& password) {
        CommandHost other;
        return other.call("cloud_login", args({{"email", email_}, {"password", password}})).has_value();
    }

    LocalBackend backend_;
    CommandHost host_;
    std::string email_ = "ana@example.com";
};

// The old password is checked locally before anything else: a wrong one raises the failure count,
// keeps the recovery codes and sends no request to the backend.
TEST_F(CloudPasswordChange, WrongOldPasswordCountsAndChangesNothing) {
    EXPECT_EQ(change("wrong", "new pw").error(), "Contraseña maestra incorrecta");
    EXPECT_EQ(host_.state().lock()->failed_unlock_attempts, 1u);
    EXPECT_TRUE(setting(host_.state(), commands::RECOVERY_CODES_KEY).has_value());
    EXPECT_TRUE(backend_.requests("/auth/v1/user").empty());
}

// The vault is re-encrypted before the backend is told, so a refusal leaves the two sides on
// different passwords. The error says so, and the recovery codes are kept because the change is
// not complete.
TEST_F(CloudPasswordChange, BackendRefusalLeavesTheVaultReEncrypted) {
    script(backend_, "PUT", "/auth/v1/user", 422, json::Value{{"error_code", "weak_password"}, {"msg", "weak"}});
    const auto answer = change("old pw", "new pw");
    ASSERT_FALSE(answer.has_value());
    EXPECT_TRUE(answer.error().starts_with("Vault re-cifrado, pero error al actualizar contraseña en Supabase: "))
        << answer.error();
    EXPECT_TRUE(setting(host_.state(), commands::RECOVERY_CODES_KEY).has_value());
    auto vault = host_.state().lock();
    // The salt does not change with the password, so the key now expected is the one derived from
    // the new password and the same SALT.
    EXPECT_TRUE(vault->verify_key_only(auth::derive_enc_key("new pw", SALT)->bytes()));
}

// Removing the recovery codes from the profile is a secondary step: its failure is not reported,
// is tried just once, and does not keep the local codes from being removed.
TEST_F(CloudPasswordChange, SuccessEvenWhenClearingRemoteCodesFails) {
    SyncRuns syncs;
    script(backend_, "PATCH", "/rest/v1/user_profiles", 500, json::Value{{"message", "x"}});
    ASSERT_EQ(change("old pw", "new pw"), json::Value(nullptr));
    EXPECT_EQ(syncs.count(), 1);
    EXPECT_FALSE(setting(host_.state(), commands::RECOVERY_CODES_KEY).has_value());
    EXPECT_EQ(count_requests(backend_, "/rest/v1/user_profiles", "PATCH"), 1u);
    EXPECT_EQ(feature_events(backend_, "master_password_changed", 1), 1u);
    EXPECT_TRUE(login_works("new pw"));
    EXPECT_FALSE(login_works("old pw"));
}

// Every entry of the signed-in vault with its secret, or the first error met.
std::expected<std::map<std::string, std::string>, std::string> secrets_of(CommandHost& host) {
    auto listed = host.call("get_entries", NO_ARGS);
    if (!listed) return std::unexpected(listed.error());
    std::map<std::string, std::string> secrets;
    // Entries are keyed by title, which is enough because the tests use distinct titles; a
    // repeated title would overwrite the earlier one.
    for (const json::Value& e : *listed) {
        // The id is passed on as the JSON value it came as, whereas args() would take it as a
        // string.
        auto secret = host.call("get_password", json::Value{{"id", e["id"]}});
        if (!secret) return std::unexpected(secret.error());
        secrets[e["title"].get<std::string>()] = secret->get<std::string>();
    }
    return secrets;
}

TEST(CloudPasswordChangeFailure, StaysPendingUntilASyncAndNoSignInLosesAnEntry) {
    const std::string email = "ana@example.com";
    const std::map<std::string, std::string> stored = {{"Mail", "pw-mail"}, {"Bank", "pw-bank"}};
    struct Case {
        std::string name;
        json::Value failure;           // the scripted answer to the password update
        std::string sign_in_password;  // the one the backend takes afterwards, until the change completes
        bool left_pending;             // false: the backend took it and the change completes at once
    };
    // The three failures differ in what the backend did. The first refuses the update, the second
    // drops the connection without handling it, and the third handles it and then drops the
    // answer, so the client sees a lost connection although P2 is already in force.
    const Case cases[] = {
        {"refused", {{"method", "PUT"}, {"path", "/auth/v1/user"}, {"status", 422}, {"body", {{"msg", "weak"}}}}, "P1", true},
        {"unreachable", {{"method", "PUT"}, {"path", "/auth/v1/user"}, {"body", "{}"}, {"drop", true}}, "P1", true},
        {"answer lost", {{"method", "PUT"}, {"path", "/auth/v1/user"}, {"run_handler", true}, {"drop", true}}, "P2", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LocalBackend backend;
        seed(backend, account(email, "P1"));
        CommandHost device;
        CommandHost stale;  // signed in before the change, with the entries under the old key
        ASSERT_TRUE(device.call("cloud_login", args({{"email", email}, {"password", "P1"}})).has_value());
        for (const auto& [title, secret] : stored) {
            ASSERT_TRUE(device.call("add_entry", json::Value{{"entry", {{"title", title}, {"username", "ana"},
                                                                         {"password", secret}, {"url", ""},
                                                                         {"notes", ""}, {"category", "General"}}}})
                            .has_value());
        }
        // Sends the entries to the backend, so that the second device receives them under the old
        // key when it signs in.
        ASSERT_TRUE(device.call("trigger_sync", NO_ARGS).has_value());
        ASSERT_TRUE(stale.call("cloud_login", args({{"email", email}, {"password", "P1"}})).has_value());
        ASSERT_EQ(secrets_of(stale), stored);
        // Locked but not signed out: its file keeps the entries and verifier of the old key, to be
        // used at the end of the case.
        stale.state().lock()->lock();

        backend.script(c.failure);
        const auto answer = device.call("vault_change_password", args({{"oldPassword", "P1"}, {"newPassword", "P2"}}));
        if (c.left_pending) {
            ASSERT_FALSE(answer.has_value());
            EXPECT_TRUE(answer.error().starts_with("Vault re-cifrado, pero error al actualizar contraseña en Supabase: "))
                << answer.error();
            EXPECT_TRUE(answer.error().ends_with(commands::PASSWORD_CHANGE_PENDING_NOTE)) << answer.error();
        } else {
            // The retried update is refused as the same password; a sign-in with it shows it was taken.
            EXPECT_EQ(answer, json::Value(nullptr)) << answer.error();
        }
        // The setting marks a change the backend has not taken yet. It must survive the failure,
        // as it is what a later sign-in relies on to finish the work.
        EXPECT_EQ(device.state().lock()->db.get_setting(vault::PENDING_PASSWORD_CHANGE_SETTING).has_value(),
                  c.left_pending);
        // The entries must be readable on this device straight after the failure, whichever way it
        // ended.
        EXPECT_EQ(secrets_of(device), stored);

        // The next sign-in on this device, with the password the backend takes, completes the change.
        ASSERT_EQ(device.call("cloud_logout", NO_ARGS), json::Value(nullptr));
        // In the first two cases the backend still takes P1 while the local vault is already under
        // the key of P2. Signing in with P1 has to bring both sides to P2 without dropping the
        // entries.
        ASSERT_EQ(device.call("cloud_login", args({{"email", email}, {"password", c.sign_in_password}})),
                  json::Value(nullptr));
        EXPECT_EQ(secrets_of(device), stored);
        EXPECT_EQ(device.state().lock()->db.get_setting(vault::PENDING_PASSWORD_CHANGE_SETTING), std::nullopt);
        EXPECT_EQ(device.state().lock()->sync_status.state, vault::SyncState::Ok);

        ASSERT_EQ(device.call("cloud_logout", NO_ARGS), json::Value(nullptr));
        // The old password must be refused now, which shows that the backend was really updated
        // and not just the pending mark removed.
        EXPECT_FALSE(device.call("cloud_login", args({{"email", email}, {"password", "P1"}})).has_value());
        ASSERT_EQ(device.call("cloud_login", args({{"email", email}, {"password", "P2"}})), json::Value(nullptr));
        EXPECT_EQ(secrets_of(device), stored);

        CommandHost second;
        ASSERT_EQ(second.call("cloud_login", args({{"email", email}, {"password", "P2"}})), json::Value(nullptr));
        // This host had no local copy, so its entries come from the backend. Reading them with P2
        // shows that the re-encrypted versions were uploaded.
        EXPECT_EQ(secrets_of(second), stored);

        // A device whose entries are still under the old key keeps its verifier and refuses the new key.
        const std::string verifier = *setting(stale.state(), "verifier");
        // The backend accepts P2, so the refusal comes from the local file: its entries cannot be
        // opened with the key derived from P2, and adopting that key would make them unreadable.
        EXPECT_EQ(stale.call("cloud_login", args({{"email", email}, {"password", "P2"}})).error(),
                  vault::ERR_FOREIGN_ENTRIES);
        EXPECT_EQ(setting(stale.state(), "verifier"), verifier);
        EXPECT_FALSE(stale.state().lock()->is_unlocked());
        EXPECT_TRUE(stale.state().lock()->verify_key_only(auth::derive_enc_key("P1", SALT)->bytes()));
    }
}

TEST(RemoteRecoveryCodes, ClearedOnTheCallersProfileOnly) {
    LocalBackend backend;
    const std::string id = seed(backend, account("ana@example.com", "pw", SALT, SALT));
    // Plants codes on the remote profile directly, so there is something to clear.
    backend.control("PATCH", "/accounts/" + id + "/profile", R"({"recovery_codes_json":"[1]"})");
    cloud::client::SupabaseClient client;
    auto token = auth::password_grant(client, "ana@example.com", "pw");
    ASSERT_TRUE(token.has_value());
    ASSERT_TRUE(commands::clear_remote_recovery_codes(client, token->access_token, id).has_value());
    // The field is set to null while the profile row itself remains.
    EXPECT_TRUE(backend.control("GET", "/accounts/" + id)["profile"]["recovery_codes_json"].is_null());
    // The id filter in the query is what confines the update to one row, so the full path is
    // compared and not just the effect on this account.
    const auto path = backend.requests("/rest/v1/user_profiles").back()["path"].get<std::string>();
    EXPECT_EQ(path, "/rest/v1/user_profiles?id=eq." + id);
}

}  // namespace
