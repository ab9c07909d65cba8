#include "backend_fixture.h"
#include "cloud/auth.h"
#include "test_support.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

using cloud::CloudError;
using cloud::CloudSession;
using cloud::client::SupabaseClient;
using test_support::LocalBackend;
namespace auth = cloud::auth;

namespace {

std::string hex(std::span<const std::uint8_t> bytes) {
    std::string out;
    for (std::uint8_t b : bytes) out += fmt::format("{:02x}", b);
    return out;
}

// Builds a token whose header is an empty object and whose signature is a dummy. That is enough
// for jwt_needs_refresh, whose results here turn on the payload alone.
std::string token_with_payload(const std::string& payload) {
    const std::string header = auth::base64url_encode(std::span(reinterpret_cast<const std::uint8_t*>("{}"), 2));
    return header + "." +
           auth::base64url_encode({reinterpret_cast<const std::uint8_t*>(payload.data()), payload.size()}) + ".sig";
}

// The address is lower-cased but not trimmed: a leading space gives another password. Changing
// either rule would lock existing accounts out. The result is 32 bytes in base64, hence 44
// characters with one "=" at the end.
TEST(DeriveAuthPassword, SaltsWithTheLowerCasedAddress) {
    const std::string mixed = auth::derive_auth_password("correct horse", "User@Example.com");
    EXPECT_EQ(mixed, "jYrPy3SIBOFOTz3g5JiE1fJZeXMcTl6k0WHJsKvklRw=");
    EXPECT_EQ(auth::derive_auth_password("correct horse", "user@example.com"), mixed);
    EXPECT_NE(auth::derive_auth_password("correct horse", " user@example.com"), mixed);
    EXPECT_EQ(mixed.size(), 44u);
    EXPECT_EQ(mixed.back(), '=');
}

TEST(DeriveEncKey, Vectors) {
    struct Case {
        std::string salt;
        std::string key_hex;
    };
    // Fixed vectors: a different key for the same password and salt would leave data encrypted
    // under the old key unreadable. An empty salt is accepted.
    const Case cases[] = {
        {"", "bd76535889d770a38127d028004892a3c2e3160101cb769047d51021ce6fb9dd"},
        {"AARBQzMONluMUJxQMD0THd==", "96a5904c2e08c8da42305dbcc5d7cf18ead2636d49f59526b606f26696281473"},
    };
    for (const Case& c : cases) {
        auto key = auth::derive_enc_key("correct horse", c.salt);
        ASSERT_TRUE(key.has_value()) << c.salt;
        EXPECT_EQ(hex(key->bytes()), c.key_hex);
    }
    // The salt from the table without its "==": padding is required, and leaving it out is an
    // error, not a different key.
    auto unpadded = auth::derive_enc_key("correct horse", "AARBQzMONluMUJxQMD0THd");
    ASSERT_FALSE(unpadded.has_value());
    EXPECT_EQ(unpadded.error().kind, CloudError::Kind::Crypto);
    EXPECT_TRUE(unpadded.error().text().starts_with("Error de cifrado: "));
}

TEST(JwtNeedsRefresh, Table) {
    test_support::FixedClock clock(test_support::at("2026-01-01T00:00:00Z"));
    // The same instant as the fixed clock, in Unix seconds.
    const std::int64_t now = 1767225600;
    struct Case {
        std::string token;
        bool expected;
    };
    // A token is due when it expires less than 30 seconds from now: now + 29 is, now + 30 is not.
    // Tokens that can't be read, or whose exp is not a 64-bit integer, are left alone; only the
    // empty token counts as due. The lowest 64-bit value must still work, so the code can't
    // subtract the margin from exp without overflowing.
    const Case cases[] = {
        {"", true},
        {"abc", false},
        {"a.b", false},
        {"a.b.c.d", false},
        {token_with_payload(fmt::format(R"({{"exp":{}}})", now + 29)), true},
        {token_with_payload(fmt::format(R"({{"exp":{}}})", now + 30)), false},
        {token_with_payload(fmt::format(R"({{"exp":{}}})", now - 86400)), true},
        {token_with_payload(R"({"exp":1.5e9})"), false},
        {token_with_payload(R"({"exp":"1500000000"})"), false},
        {token_with_payload(R"({"exp":99999999999999999999})"), false},
        {token_with_payload(R"({"exp":-9223372036854775808})"), true},
        {token_with_payload(R"({"sub":"x"})"), false},
        {token_with_payload(R"([1])"), false},
        {token_with_payload("not json"), false},
        // Expired once decoded, but "=" padding makes the part invalid.
        {"h." + auth::base64url_encode(std::span(reinterpret_cast<const std::uint8_t*>(R"({"exp":10})"), 10)) + "==.s", false},
        {token_with_payload(R"({"exp":10})"), true},
    };
    for (const Case& c : cases) EXPECT_EQ(auth::jwt_needs_refresh(c.token), c.expected) << c.token;
}

TEST(TokenResponse, StrictReading) {
    struct Case {
        std::string body;
        bool readable;
    };
    // Unknown fields are ignored, but the named ones must be present with the right type.
    // user_metadata may be null yet not absent, and a repeated key makes the whole body
    // unreadable.
    const Case cases[] = {
        {R"({"access_token":"a","refresh_token":"r","user":{"id":"u","email":"e@x","user_metadata":{}},"extra":1})", true},
        {R"({"access_token":"a","refresh_token":"r","user":{"id":"u","email":"e@x","user_metadata":null}})", true},
        {R"({"access_token":"a","user":{"id":"u","email":"e@x","user_metadata":{}}})", false},
        {R"({"access_token":"a","refresh_token":"r","user":{"id":"u","email":null,"user_metadata":{}}})", false},
        {R"({"access_token":"a","refresh_token":"r","user":{"id":"u","email":"e@x"}})", false},
        {R"({"access_token":1,"refresh_token":"r","user":{"id":"u","email":"e@x","user_metadata":{}}})", false},
        {R"({"access_token":"a","access_token":"b","refresh_token":"r","user":{"id":"u","email":"e","user_metadata":{}}})", false},
        {R"([])", false},
        {"", false},
    };
    for (const Case& c : cases) EXPECT_EQ(auth::parse_token_response(c.body).has_value(), c.readable) << c.body;
    auto ok = auth::parse_token_response(
        R"({"access_token":"a","refresh_token":"r","user":{"id":"u","email":"e@x","user_metadata":{"enc_salt":"s"}}})");
    ASSERT_TRUE(ok.has_value());
    EXPECT_EQ(ok->user.user_metadata["enc_salt"], "s");
}

TEST(Base64Url, RoundTripAndStrictness) {
    // These bytes split into the six-bit values 62, 63, 60 and 1. The first two are where
    // base64url differs from plain base64, with "-" and "_" for "+" and "/".
    const std::vector<std::uint8_t> bytes = {0xfb, 0xff, 0x01};
    EXPECT_EQ(auth::base64url_encode(bytes), "-_8B");
    EXPECT_EQ(auth::base64url_decode("-_8B").value(), bytes);
    // Neither padding nor the plain base64 alphabet is tolerated.
    EXPECT_FALSE(auth::base64url_decode("-_8=").has_value());
    EXPECT_FALSE(auth::base64url_decode("+/8B").has_value());
}

backend::Config autoconfirm() {
    // With autoconfirm an account can log in straight after sign-up, without a code from an email.
    backend::Config c = LocalBackend::quiet();
    c.autoconfirm = true;
    return c;
}

// A confirmed account on the stand-in, signed up with the derived login password.
void sign_up(const std::string& email, const std::string& password) {
    // Sends the password as login will derive it, or the later logins would fail. An ASSERT here
    // leaves only this helper, so the calling test carries on after a failure.
    SupabaseClient client;
    const std::string body = json::write(json::SortedValue{
        {"data", json::SortedValue::object()}, {"email", email}, {"password", auth::derive_auth_password(password, email)}});
    auto r = client.send("POST", client.auth_url("/signup"), client.headers(), body);
    ASSERT_TRUE(r.has_value());
    ASSERT_EQ(r->status, 200) << r->body;
}

// The steps build on each other: the login supplies the session that the profile and refresh calls
// use, and the refresh supplies the token for the password change.
TEST(AuthCalls, LoginRefreshAndProfile) {
    LocalBackend backend(autoconfirm());
    sign_up("ana@example.com", "master password");
    SupabaseClient client;

    auto wrong = auth::auth_password_login(client, "ana@example.com", "other password", "");
    ASSERT_FALSE(wrong.has_value());
    EXPECT_EQ(wrong.error().text(), "Email o contraseña incorrectos.");

    // The password is right and the salt lacks its padding, so the failure comes from deriving the
    // key, not from the server.
    auto bad_salt = auth::auth_password_login(client, "ana@example.com", "master password", "AARBQzMONluMUJxQMD0THd");
    ASSERT_FALSE(bad_salt.has_value());
    EXPECT_EQ(bad_salt.error().kind, CloudError::Kind::Crypto);

    auto login = auth::auth_password_login(client, "ana@example.com", "master password", "AARBQzMONluMUJxQMD0THd==");
    ASSERT_TRUE(login.has_value()) << login.error().text();
    const CloudSession& session = login->session;
    EXPECT_EQ(session.email, "ana@example.com");
    EXPECT_EQ(session.enc_salt, "AARBQzMONluMUJxQMD0THd==");
    EXPECT_FALSE(session.user_id.empty());
    EXPECT_EQ(hex(login->key.bytes()), hex(auth::derive_enc_key("master password", session.enc_salt)->bytes()));
    // Three logins, three requests: the unreadable salt did not stop its own from being sent. The
    // last body holds the derived password, so the master password itself stays out of it.
    const json::Value sent = backend.requests("/auth/v1/token?grant_type=password");
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_EQ(sent[2]["body"], json::write(json::SortedValue{
                                   {"email", "ana@example.com"},
                                   {"password", auth::derive_auth_password("master password", "ana@example.com")}}));

    // Before a profile exists the salt reads as empty, not as an error.
    EXPECT_EQ(auth::fetch_enc_salt(client, session.user_id, session.access_token).value(), "");
    ASSERT_TRUE(auth::create_user_profile(client, session.access_token, session.user_id, "c2FsdA==", "Ana").has_value());
    // Repeating the call must succeed, so a sign-up that was interrupted can create its profile
    // again.
    ASSERT_TRUE(auth::create_user_profile(client, session.access_token, session.user_id, "c2FsdA==", "Ana").has_value());
    EXPECT_EQ(auth::fetch_enc_salt(client, session.user_id, session.access_token).value(), "c2FsdA==");
    EXPECT_EQ(auth::fetch_enc_salt(client, session.user_id, "not-a-token").value(), "");  // 401: empty, no error

    // A refresh replaces the refresh token but carries over the salt and the user id. The old
    // token is then spent, so callers must store the new session.
    auto refreshed = auth::refresh_session(client, session);
    ASSERT_TRUE(refreshed.has_value()) << refreshed.error().text();
    EXPECT_NE(refreshed->refresh_token, session.refresh_token);
    EXPECT_EQ(refreshed->enc_salt, session.enc_salt);
    EXPECT_EQ(refreshed->user_id, session.user_id);
    auto reused = auth::refresh_session(client, session);
    ASSERT_FALSE(reused.has_value());
    EXPECT_EQ(reused.error().kind, CloudError::Kind::Other);

    // The address is needed as well as the new password, because it salts the derived one.
    ASSERT_TRUE(auth::update_auth_password(client, refreshed->access_token, "ana@example.com", "new master").has_value());
    EXPECT_TRUE(auth::auth_password_login(client, "ana@example.com", "new master", "").has_value());
}

TEST(AuthCalls, AnswersReadLeniently) {
    LocalBackend backend;
    SupabaseClient client;
    // The number 7 is not an object, so it becomes a factor made of defaults. A missing name turns
    // into "Autenticador", while an empty one is kept as it is.
    backend.script({{"method", "GET"}, {"path", "/auth/v1/user"},
                    {"body", R"({"factors":[{"id":"f1","status":"verified"},7,{"id":"f2","friendly_name":"","factor_type":"phone"}]})"}});
    auto factors = auth::list_mfa_factors(client, "t");
    ASSERT_TRUE(factors.has_value());
    const std::vector<auth::MfaFactor> expected = {{"f1", "Autenticador", "totp", "verified"},
                                                   {"", "Autenticador", "totp", ""},
                                                   {"f2", "", "phone", ""}};
    EXPECT_EQ(*factors, expected);
    // Lenient about each factor, never about the list: a refusal is an error with its status.
    backend.script({{"method", "GET"}, {"path", "/auth/v1/user"}, {"status", 401}, {"body", "{}"}});
    auto refused = auth::list_mfa_factors(client, "t");
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().http_status, 401);

    // No row, a null salt and an object in place of the list all read as an empty salt.
    for (const char* rows : {"[]", R"([{"enc_salt":null}])", R"({"enc_salt":"x"})"}) {
        backend.script({{"method", "GET"}, {"path", "/rest/v1/user_profiles"}, {"body", rows}});
        EXPECT_EQ(auth::fetch_enc_salt(client, "u/1", "t").value(), "") << rows;
    }
    const json::Value seen = backend.requests("/rest/v1/user_profiles");
    // The slash in the id is encoded as %2F, so an id can't change the query.
    EXPECT_EQ(seen[0]["path"], "/rest/v1/user_profiles?id=eq.u%2F1&select=enc_salt&limit=1");

    // A 409 means that the profile is already there, which counts as success.
    backend.script({{"method", "POST"}, {"path", "/rest/v1/user_profiles"}, {"status", 409}, {"body", "{}"}});
    EXPECT_TRUE(auth::create_user_profile(client, "t", "u", "s", "n").has_value());

    // The status is fine but refresh_token is missing, so the strict parser refuses the body and
    // the error is of kind Server.
    backend.script({{"method", "POST"}, {"path", "/auth/v1/token"},
                    {"body", R"({"access_token":"a","user":{"id":"u","email":"e","user_metadata":{}}})"}});
    auto unreadable = auth::refresh_session(client, CloudSession("a", "r", "u", "e", "s"));
    ASSERT_FALSE(unreadable.has_value());
    EXPECT_EQ(unreadable.error().kind, CloudError::Kind::Server);

    backend.script({{"method", "POST"}, {"path", "/auth/v1/token"}, {"status", 503}, {"body", ""}});
    auto unavailable = auth::refresh_session(client, CloudSession("a", "r", "u", "e", "s"));
    ASSERT_FALSE(unavailable.has_value());
    EXPECT_EQ(unavailable.error().text(), "Error del servidor (503) en refresco de sesión. Inténtalo de nuevo.");
}

TEST(RefreshFailure, OnlyARefusalEndsTheSession) {
    using cloud::client::HttpResponse;
    struct Case {
        CloudError error;
        bool ends;
    };
    // A refusal ends the session; a lost connection, a 5xx answer or an unreadable body does not,
    // since the refresh token may still be good. The kind alone can't decide this:
    // CloudError::other appears with both results. Note that a 429 counts as a refusal.
    const Case cases[] = {
        {CloudError::network("Connection refused"), false},
        {cloud::client::friendly_cloud_error(HttpResponse{503, "", true}, auth::CTX_REFRESH), false},
        {cloud::client::friendly_cloud_error(HttpResponse{500, "{\"msg\":\"boom\"}", false}, auth::CTX_REFRESH), false},
        {cloud::client::friendly_cloud_error(HttpResponse{400, R"({"error_code":"refresh_token_not_found"})", true},
                                             auth::CTX_REFRESH),
         true},
        {cloud::client::friendly_cloud_error(HttpResponse{429, "", true}, auth::CTX_REFRESH), true},
        {CloudError::server("error decoding response body: missing field `user`"), false},
        {CloudError::from(http::Error::server("Empty reply from server")), false},
        {CloudError::from(http::Error::server("Recv failure: Connection reset by peer")), false},
        {CloudError::other("Sesión sin refresh_token"), true},
        {CloudError::other("No se pudo leer la respuesta"), false},
    };
    for (const Case& c : cases) EXPECT_EQ(auth::refresh_failure_ends_session(c.error), c.ends) << c.error.text();
}

TEST(CloudSession, WipesTokensWhenMovedFrom) {
    CloudSession a("access", "refresh", "u", "e", "s");
    CloudSession b(std::move(a));
    // Reading the moved-from object is intended: a move must leave no copy of the tokens behind.
    EXPECT_TRUE(a.access_token.empty());
    EXPECT_TRUE(a.refresh_token.empty());
    EXPECT_EQ(b.access_token, "access");
    b = CloudSession("x", "y", "u2", "e2", "s2");
    EXPECT_EQ(b.refresh_token, "y");
    // wipe() clears the tokens but keeps the user id, so the session can still be told apart.
    b.wipe();
    EXPECT_TRUE(b.access_token.empty());
    EXPECT_EQ(b.user_id, "u2");
}

}  // namespace
