/*
 * Drives the two-factor commands against a local backend and checks what they send, what they
 * answer and what they leave in the session, the access log and the usage events. A test places a
 * key and a session in the vault, may script a reply for a method and path, calls the command
 * through the host and then reads the recorded requests back. A scripted reply has to be set
 * before the call it answers; requests without one get the backend's own handling. Usage events
 * are posted in the background, so they are polled for rather than read once.
 */
#include "account_fixture.h"
#include "app/commands_mfa.h"
#include "backend_fixture.h"
#include "cloud/lifecycle.h"
#include "command_host.h"
#include "test_support.h"
#include "vault/totp.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <future>
#include <thread>

namespace {

using test_support::CommandHost;
using test_support::LocalBackend;

// Seeded into the backend and used again to compute codes, so both sides must work from the same
// value.
constexpr const char* SECRET = "JBFHX9CSUMMI2IFV";
constexpr const char* BAD_CODE_TEXT =
    "Código 2FA incorrecto. Comprueba que el reloj de tu autenticador esté sincronizado y vuelve a intentarlo.";

// Fills in the vault directly, so no sign-in request is sent and the vault counts as unlocked. The
// hold on the state ends on return, before a test calls a command.
void sign_in(CommandHost& host, const test_support::Account& account) {
    auto vault = host.state().lock();
    vault->install_key(test_support::key_of(7));
    vault->session = cloud::CloudSession(account.access_token, account.refresh_token, account.user_id, account.email,
                                         "c2FsdA==");
}

// An account seeded with a verified authenticator, signed in with its password.
struct FactorAccount {
    test_support::Account account;
    std::string factor_id;
};
// The control call creates the account with its factor already verified, then a password sign-in
// fetches real tokens. That session has not passed the second factor yet, which is what the
// verification test needs. The factor id comes from the control reply, the tokens from the sign-in
// reply.
FactorAccount seeded_with_factor(LocalBackend& backend, const std::string& email) {
    const json::Value seeded = backend.control(
        "POST", "/accounts", json::write(json::Value{{"email", email}, {"password", "login-password-1"}, {"totp_secret", SECRET}}));
    cloud::client::SupabaseClient client;
    auto r = client.send("POST", client.auth_url("/token?grant_type=password"), client.headers(),
                         json::write(json::Value{{"email", email}, {"password", "login-password-1"}}));
    EXPECT_TRUE(r && r->ok());
    const json::Value session = json::Value::parse(r->body);
    return {{session["access_token"], session["refresh_token"], session["user"]["id"], email},
            seeded["factors"][0]["id"]};
}

// Uses the real time of the system, not a fixed clock. The secret must be valid base32, because
// the decoded result is used without a check.
std::string code_now(const std::string& secret) {
    return totp::code_at(*totp::base32_decode(secret), static_cast<std::uint64_t>(std::time(nullptr))).code;
}

// The rows come newest first, so a test that enrols and then removes a factor expects the removal
// in front.
std::vector<std::string> log_types(CommandHost& host) {
    std::vector<std::string> out;
    const auto rows = host.state().lock()->db.get_access_log(50);
    for (const auto& row : rows.value()) out.push_back(row.event_type);
    return out;
}

// The "feature_used" names posted so far, once `count` have arrived (posts run in the background).
std::vector<std::string> features_posted(LocalBackend& backend, std::size_t count) {
    std::vector<std::string> names;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    do {
        // Each round reads the full list of requests again, so names from the round before must go
        // or they would be counted twice.
        names.clear();
        for (const json::Value& post : backend.requests("/worker/telemetry")) {
            // The recorded body is itself a string of JSON and needs a parse of its own.
            const json::Value record = json::Value::parse(post["body"].get<std::string>());
            if (record["event_type"] == "feature_used") names.push_back(record["props"]["name"]);
        }
        // Waits for at least `count` names. If they do not arrive within ten seconds the shorter
        // list is returned, and the caller's comparison fails showing what was there.
        if (names.size() >= count) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    } while (std::chrono::steady_clock::now() < deadline);
    // Each event is posted on a thread of its own, so they may arrive in either order.
    std::ranges::sort(names);
    return names;
}

TEST(MfaCommands, EnrolmentBodyAsSent) {
    LocalBackend backend(test_support::autoconfirm_backend());
    CommandHost host;
    sign_in(host, test_support::open_account("ana@example.com"));
    struct Case {
        json::Value args;
        std::string body;
    };
    // The name "Tessarine Phone 2FA" depends on the exact spelling "phone"; "Phone" gets the
    // general name and is still sent as typed. A missing phone is left out of the body, while an
    // empty one is sent as "".
    const Case cases[] = {
        {{{"factorType", "totp"}}, R"({"factor_type":"totp","friendly_name":"Tessarine 2FA","issuer":"Tessarine"})"},
        {{{"factorType", "phone"}, {"phone", "+34600111222"}},
         R"({"factor_type":"phone","friendly_name":"Tessarine Phone 2FA","issuer":"Tessarine","phone":"+34600111222"})"},
        {{{"factorType", "Phone"}, {"phone", "+34600111222"}},
         R"({"factor_type":"Phone","friendly_name":"Tessarine 2FA","issuer":"Tessarine","phone":"+34600111222"})"},
        {{{"factorType", "totp"}, {"phone", ""}},
         R"({"factor_type":"totp","friendly_name":"Tessarine 2FA","issuer":"Tessarine","phone":""})"},
    };
    for (const Case& c : cases) {
        (void)host.call("cloud_mfa_enroll", c.args);
        // Requests pile up over the cases, so the last one belongs to the current case.
        const json::Value sent = backend.requests("/auth/v1/factors");
        ASSERT_FALSE(sent.empty());
        EXPECT_EQ(sent.back()["body"], c.body) << c.args.dump();
    }
}

TEST(MfaCommands, EnrolmentAnswersAndRefusals) {
    LocalBackend backend(test_support::autoconfirm_backend());
    CommandHost host;
    sign_in(host, test_support::open_account("ana@example.com"));

    // The reply goes to the page as decoded, members in name order.
    backend.script({{"method", "POST"}, {"path", "/auth/v1/factors"},
                    {"body", R"({"type":"totp","id":"f9","totp":{"uri":"otpauth://x","secret":"S"}})"}});
    EXPECT_EQ(host.call("cloud_mfa_enroll", {{"factorType", "totp"}})->dump(),
              R"({"id":"f9","totp":{"secret":"S","uri":"otpauth://x"},"type":"totp"})");

    // The scripted answer above created nothing in the backend, so this is the first real
    // enrolment. It leaves an unverified factor behind, and that is what makes the next call fail.
    auto first = host.call("cloud_mfa_enroll", {{"factorType", "totp"}});
    ASSERT_TRUE(first.has_value()) << first.error();
    EXPECT_TRUE((*first)["totp"]["uri"].get<std::string>().starts_with("otpauth://totp/"));
    EXPECT_EQ(host.call("cloud_mfa_enroll", {{"factorType", "totp"}}).error(),
              "Ya hay un autenticador 2FA pendiente de verificación en tu cuenta. Elimínalo primero desde el panel "
              "de 2FA e inténtalo de nuevo.");
    // For other refusals the backend's own message follows a prefix naming the action.
    EXPECT_EQ(host.call("cloud_mfa_enroll", {{"factorType", "phone"}, {"phone", "+34600111222"}}).error(),
              "Error en activar 2FA: MFA enroll is disabled for Phone");
    backend.script({{"method", "POST"}, {"path", "/auth/v1/factors"}, {"body", "<html>"}});
    // Only the start of the text is checked, leaving the detail after the prefix open.
    EXPECT_TRUE(host.call("cloud_mfa_enroll", {{"factorType", "totp"}}).error().starts_with("Error del servidor: "));
}

TEST(MfaCommands, ListingDefaultsAndRefusals) {
    LocalBackend backend(test_support::autoconfirm_backend());
    CommandHost host;
    // Without a session the command must answer with this error, so the check comes before
    // sign_in.
    EXPECT_EQ(host.call("cloud_mfa_list_factors").error(), "No hay sesión cloud activa");
    sign_in(host, test_support::open_account("ana@example.com"));
    // A list that could not be read says so: an empty one would read "2FA desactivado".
    struct Case {
        int status;
        std::string body;
        std::expected<std::string, std::string> listed;
    };
    // Missing or wrongly typed fields take defaults: the number 5 as a name becomes
    // "Autenticador". The bare 7 is kept as an entry made of defaults, not dropped. A reply with
    // no "factors" member means an empty list, but one whose "factors" is not an array is an
    // error.
    const Case cases[] = {
        {200, R"({"factors":[{"id":"a"},{"id":"b","friendly_name":5,"factor_type":"phone","status":"verified"},7]})",
         R"([{"id":"a","friendly_name":"Autenticador","factor_type":"totp","status":""},)"
         R"({"id":"b","friendly_name":"Autenticador","factor_type":"phone","status":"verified"},)"
         R"({"id":"","friendly_name":"Autenticador","factor_type":"totp","status":""}])"},
        {200, R"({"id":"u"})", "[]"},
        // A refusal whose session a refresh shows to stand is an error, not an expiry.
        {401, R"({"msg":"invalid JWT"})", std::unexpected("Error en lectura de los factores 2FA: invalid JWT")},
        {500, "", std::unexpected("Error del servidor (500) en lectura de los factores 2FA. Inténtalo de nuevo.")},
        {200, "not json", std::unexpected("Error del servidor: Respuesta inesperada del servidor al leer los factores 2FA")},
        {200, R"({"factors":{}})",
         std::unexpected("Error del servidor: Respuesta inesperada del servidor al leer los factores 2FA")},
    };
    for (const Case& c : cases) {
        backend.script({{"method", "GET"}, {"path", "/auth/v1/user"}, {"status", c.status}, {"body", c.body}});
        auto listed = host.call("cloud_mfa_list_factors");
        if (c.listed) {
            ASSERT_TRUE(listed.has_value()) << c.body << ": " << listed.error();
            EXPECT_EQ(listed->dump(), *c.listed) << c.body;
        } else {
            EXPECT_EQ(listed.error(), c.listed.error()) << c.body;
        }
        // None of these replies, not even the 401, may lock the vault.
        EXPECT_TRUE(host.state().lock()->is_unlocked()) << c.body;
    }
    // The session ended elsewhere: the refresh is refused too, and that is the expiry.
    backend.script({{"method", "GET"}, {"path", "/auth/v1/user"}, {"status", 403},
                    {"body", R"({"error_code":"session_not_found","msg":"Session from session_id claim in JWT does not exist"})"}});
    backend.script({{"method", "POST"}, {"path", "/auth/v1/token"}, {"status", 400},
                    {"body", R"({"error_code":"session_not_found","msg":"Invalid Refresh Token: Session Expired"})"}});
    EXPECT_EQ(host.call("cloud_mfa_list_factors").error(), "Tu sesión cloud ha caducado. Inicia sesión de nuevo.");
    // An expired session also locks the vault, unlike the errors in the table.
    EXPECT_FALSE(host.state().lock()->is_unlocked());
}

TEST(MfaCommands, EnrolVerifyAndRemoveAgainstTheStandIn) {
    LocalBackend backend(test_support::autoconfirm_backend());
    CommandHost host;
    sign_in(host, test_support::open_account("ana@example.com"));

    auto enrolled = host.call("cloud_mfa_enroll", {{"factorType", "totp"}});
    ASSERT_TRUE(enrolled.has_value()) << enrolled.error();
    const std::string factor = (*enrolled)["id"];
    const std::string secret = (*enrolled)["totp"]["secret"];
    auto challenge = host.call("cloud_mfa_challenge", {{"factorId", factor}});
    ASSERT_TRUE(challenge.has_value()) << challenge.error();

    const std::string before = host.state().lock()->session->access_token;
    // The trailing letter means this can never equal a six-digit code, whatever the time. The same
    // challenge is used again below, so a wrong code must not spend it.
    EXPECT_EQ(host.call("cloud_mfa_verify_enroll", {{"factorId", factor}, {"challengeId", *challenge}, {"code", "000000x"}})
                  .error(),
              BAD_CODE_TEXT);
    // A failed verification leaves the token and the access log as they were.
    EXPECT_EQ(host.state().lock()->session->access_token, before);
    EXPECT_TRUE(log_types(host).empty());

    ASSERT_TRUE(host.call("cloud_mfa_verify_enroll",
                          {{"factorId", factor}, {"challengeId", *challenge}, {"code", code_now(secret)}})
                    .has_value());
    // A successful verification puts a new access token in the session in place of the one used so
    // far.
    EXPECT_NE(host.state().lock()->session->access_token, before);
    EXPECT_EQ(host.call("cloud_mfa_list_factors")->dump(),
              json::write(json::Value::array(
                  {{{"id", factor}, {"friendly_name", "Tessarine 2FA"}, {"factor_type", "totp"}, {"status", "verified"}}})));

    // Removing a verified factor needs the second-level session the verification gave.
    ASSERT_TRUE(host.call("cloud_mfa_unenroll", {{"factorId", factor}}).has_value());
    EXPECT_EQ(host.call("cloud_mfa_list_factors")->dump(), "[]");
    // The second removal is refused, and the lists below hold a single removal, so a refusal is
    // neither logged nor posted.
    EXPECT_EQ(host.call("cloud_mfa_unenroll", {{"factorId", factor}}).error(), "Error en desactivar 2FA: Factor not found");
    // The same two names stand in opposite orders: the log has the newest first, while the posted
    // names are sorted alphabetically.
    EXPECT_EQ(log_types(host), (std::vector<std::string>{"mfa_unenrolled", "mfa_enrolled"}));
    EXPECT_EQ(features_posted(backend, 2), (std::vector<std::string>{"mfa_enrolled", "mfa_unenrolled"}));
}

TEST(MfaCommands, SignInVerificationReplacesOnlyTheAccessToken) {
    LocalBackend backend(test_support::autoconfirm_backend());
    CommandHost host;
    const FactorAccount ana = seeded_with_factor(backend, "ana@example.com");
    sign_in(host, ana.account);
    {
        auto vault = host.state().lock();
        // Stores the refresh token as a remembered session would have it, so that the setting can
        // be compared before and after the verification.
        ASSERT_TRUE(commands::store_refresh_token(*vault, ana.account.refresh_token).has_value());
    }
    // Read in its stored form, so the later comparison covers the setting itself and not just the
    // token in the session.
    const std::string stored = host.state().lock()->db.get_setting("cloud_refresh_token").value();

    auto challenge = host.call("cloud_mfa_challenge", {{"factorId", ana.factor_id}});
    ASSERT_TRUE(challenge.has_value()) << challenge.error();
    ASSERT_TRUE(host.call("cloud_mfa_verify",
                          {{"factorId", ana.factor_id}, {"challengeId", *challenge}, {"code", code_now(SECRET)}})
                    .has_value());
    {
        auto vault = host.state().lock();
        EXPECT_NE(vault->session->access_token, ana.account.access_token);
        EXPECT_EQ(vault->session->refresh_token, ana.account.refresh_token);
        EXPECT_EQ(vault->db.get_setting("cloud_refresh_token").value(), stored);
    }
    // Verifying at sign-in is logged under a different name from verifying an enrolment, which is
    // logged as "mfa_enrolled".
    EXPECT_EQ(log_types(host), (std::vector<std::string>{"mfa_verified"}));

    // The earlier refresh token still works, and the session it renews keeps the passed factor:
    // a verified factor can be removed with it.
    ASSERT_TRUE(commands::refresh_now(host.state()).has_value());
    EXPECT_TRUE(host.call("cloud_mfa_unenroll", {{"factorId", ana.factor_id}}).has_value());
    // Only the removal sent a usage event.
    EXPECT_EQ(features_posted(backend, 1), (std::vector<std::string>{"mfa_unenrolled"}));
}

TEST(MfaCommands, ChallengeAndVerifyReplyShapes) {
    LocalBackend backend(test_support::autoconfirm_backend());
    CommandHost host;
    sign_in(host, test_support::open_account("ana@example.com"));
    struct Case {
        const char* command;
        const char* path;
        std::string body;
        std::string error;
    };
    const json::Value verify_args = {{"factorId", "f1"}, {"challengeId", "c1"}, {"code", "123456"}};
    // A challenge reply is accepted only if it is an object whose "id" is a string: a missing id,
    // an array and a number all give the same error. For a verification the access token is the
    // required member, and a refresh token alone does not do.
    const Case cases[] = {
        {"cloud_mfa_challenge", "/auth/v1/factors/f1/challenge", R"({"expires_at":1})",
         "Error del servidor: MFA challenge sin ID"},
        {"cloud_mfa_challenge", "/auth/v1/factors/f1/challenge", R"(["id"])", "Error del servidor: MFA challenge sin ID"},
        {"cloud_mfa_challenge", "/auth/v1/factors/f1/challenge", R"({"id":7})", "Error del servidor: MFA challenge sin ID"},
        {"cloud_mfa_verify", "/auth/v1/factors/f1/verify", R"({"refresh_token":"r"})",
         "Error del servidor: MFA verify sin access_token"},
    };
    for (const Case& c : cases) {
        backend.script({{"method", "POST"}, {"path", c.path}, {"body", c.body}});
        // The name is wrapped in a string_view because comparing two const char pointers with ==
        // compares addresses, not text.
        const json::Value args = std::string_view(c.command) == "cloud_mfa_verify" ? verify_args
                                                                                  : json::Value{{"factorId", "f1"}};
        EXPECT_EQ(host.call(c.command, args).error(), c.error) << c.body;
    }
    backend.script({{"method", "POST"}, {"path", "/auth/v1/factors/f1/challenge"}, {"body", R"({"id":"ch-1"})"}});
    // The page gets the id as a bare JSON string, not the object the server sent.
    EXPECT_EQ(host.call("cloud_mfa_challenge", {{"factorId", "f1"}})->dump(), R"("ch-1")");
    // Code and challenge id go out unchanged, not trimmed.
    backend.script({{"method", "POST"}, {"path", "/auth/v1/factors/f1/verify"}, {"body", R"({"access_token":"t2"})"}});
    ASSERT_TRUE(host.call("cloud_mfa_verify", {{"factorId", "f1"}, {"challengeId", " c1"}, {"code", "123 456 "}})
                    .has_value());
    EXPECT_EQ(backend.requests("/auth/v1/factors/f1/verify").back()["body"],
              R"({"challenge_id":" c1","code":"123 456 "})");
    // The reply held no refresh token, and the new access token is still taken over.
    EXPECT_EQ(host.state().lock()->session->access_token, "t2");
}

TEST(MfaCommands, ReplyAfterALockLeavesNoSessionButLogs) {
    LocalBackend backend(test_support::autoconfirm_backend());
    CommandHost host;
    sign_in(host, test_support::open_account("ana@example.com"));
    // The 300ms delay leaves time to lock the vault between the arrival of the request and its
    // reply.
    backend.script({{"method", "POST"}, {"path", "/auth/v1/factors/f1/verify"}, {"delay_ms", 300},
                    {"body", R"({"access_token":"late"})"}});
    // The async policy gives the call a thread of its own. A deferred call would not start until
    // get(), so the wait below would run its full ten seconds without seeing a request.
    auto verified = std::async(std::launch::async, [&] {
        return host.call("cloud_mfa_verify_enroll", {{"factorId", "f1"}, {"challengeId", "c1"}, {"code", "123456"}});
    });
    // Lock once the request is out.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (backend.requests("/auth/v1/factors/f1/verify").empty() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // The inner lock() closes the vault and ends the session while the command is still waiting
    // for its reply.
    host.state().lock()->lock();
    // The server has accepted the factor, so the command succeeds and the event is logged and
    // posted. The late token is dropped, because storing it would bring a session back into a
    // locked vault.
    ASSERT_TRUE(verified.get().has_value());
    EXPECT_FALSE(host.state().lock()->session.has_value());
    EXPECT_EQ(log_types(host), (std::vector<std::string>{"mfa_enrolled"}));
    EXPECT_EQ(features_posted(backend, 1), (std::vector<std::string>{"mfa_enrolled"}));
}

TEST(MfaCommands, FactorIdStaysOneEncodedSegment) {
    LocalBackend backend(test_support::autoconfirm_backend());
    CommandHost host;
    sign_in(host, test_support::open_account("ana@example.com"));
    // Forgets the requests recorded so far, so the list below holds just the three calls that
    // follow.
    backend.control("DELETE", "/requests");
    EXPECT_EQ(host.call("cloud_mfa_challenge", {{"factorId", "../user"}}).error(),
              "Error en crear challenge MFA: Factor not found");
    EXPECT_EQ(host.call("cloud_mfa_verify", {{"factorId", "../../user"}, {"challengeId", "c"}, {"code", "1"}}).error(),
              "Error en verificar código 2FA: Factor not found");
    EXPECT_EQ(host.call("cloud_mfa_unenroll", {{"factorId", "../user"}}).error(),
              "Error en desactivar 2FA: Factor not found");
    std::vector<std::string> targets;
    for (const json::Value& r : backend.requests("/auth/v1/"))
        targets.push_back(r["method"].get<std::string>() + " " + r["path"].get<std::string>());
    // The slash inside an id goes out as %2F, which keeps "../user" a single segment under
    // /factors/. Left as it was, it could lead to the /user route. The dots stay plain here
    // because the segment as a whole is not "." or "..".
    EXPECT_EQ(targets, (std::vector<std::string>{"POST /auth/v1/factors/..%2Fuser/challenge",
                                                 "POST /auth/v1/factors/..%2F..%2Fuser/verify",
                                                 "DELETE /auth/v1/factors/..%2Fuser"}));
}

// The HTTP client reads a literal "." or ".." segment as a step up the path: as ids they are
// spelled out, so "/factors/../verify" never becomes the e-mail code route "/verify".
TEST(MfaCommands, DotIdsStayFactorIds) {
    LocalBackend backend(test_support::autoconfirm_backend());
    CommandHost host;
    sign_in(host, test_support::open_account("ana@example.com"));
    const auto verify_args = [](const char* id) {
        return json::Value{{"factorId", id}, {"challengeId", "c"}, {"code", "1"}};
    };
    struct Case {
        const char* command;
        json::Value args;
        std::string error;
        std::string target;
    };
    // Each command that puts an id in its path is tried with a dot id, since each builds its own
    // route. An id of ".." becomes "%2E%2E" and "." becomes "%2E".
    const Case cases[] = {
        {"cloud_mfa_challenge", {{"factorId", ".."}}, "Error en crear challenge MFA: Factor not found",
         "POST /auth/v1/factors/%2E%2E/challenge"},
        {"cloud_mfa_verify", verify_args(".."), "Error en verificar código 2FA: Factor not found",
         "POST /auth/v1/factors/%2E%2E/verify"},
        {"cloud_mfa_verify_enroll", verify_args("."), "Error en verificar código 2FA: Factor not found",
         "POST /auth/v1/factors/%2E/verify"},
        {"cloud_mfa_unenroll", {{"factorId", ".."}}, "Error en desactivar 2FA: Factor not found",
         "DELETE /auth/v1/factors/%2E%2E"},
        {"cloud_mfa_unenroll", {{"factorId", "."}}, "Error en desactivar 2FA: Factor not found",
         "DELETE /auth/v1/factors/%2E"},
        // Not a dot segment: sent as it is.
        {"cloud_mfa_unenroll", {{"factorId", "..."}}, "Error en desactivar 2FA: Factor not found",
         "DELETE /auth/v1/factors/..."},
    };
    for (const Case& c : cases) {
        // Cleared for each case, so the comparison below also proves that the command sent exactly
        // one request under /auth/v1/.
        backend.control("DELETE", "/requests");
        EXPECT_EQ(host.call(c.command, c.args).error(), c.error) << c.target;
        std::vector<std::string> targets;
        for (const json::Value& r : backend.requests("/auth/v1/"))
            targets.push_back(r["method"].get<std::string>() + " " + r["path"].get<std::string>());
        EXPECT_EQ(targets, std::vector<std::string>{c.target});
    }
}

}  // namespace
