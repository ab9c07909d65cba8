#include "backend_fixture.h"
#include "cloud/auth.h"
#include "test_support.h"

#include <gtest/gtest.h>

using cloud::client::SupabaseClient;
using test_support::LocalBackend;

namespace {

long post_status(LocalBackend& backend, const std::string& path, const std::string& body) {
    cloud::client::HttpClient http{std::chrono::seconds(5)};
    auto r = http.send("POST", backend.url("/__control" + path), {{"content-type", "application/json"}}, body);
    return r ? r->status : -1;
}

long password_grant(const std::string& email, const std::string& password, std::string* refresh = nullptr) {
    SupabaseClient client;
    auto r = client.send("POST", client.auth_url("/token?grant_type=password"), client.headers(),
                         json::write(json::Value{{"email", email}, {"password", password}}));
    if (!r) return -1;
    if (refresh != nullptr && r->ok()) *refresh = json::parse_strict(r->body)->value("refresh_token", "");
    return r->status;
}

TEST(StandInAccounts, SeedsAConfirmedAccountWithProfileAndFactorInOneCall) {
    LocalBackend backend;
    const json::Value account = backend.control(
        "POST", "/accounts",
        R"({"email":" Ana@Example.COM ","password":"login-pw","user_metadata":{"enc_salt":"c2FsdA=="},
            "profile":{"display_name":"Ana","enc_salt":"c2FsdA=="},"totp_secret":"JBSWY3DPEHPK3PXP"})");
    ASSERT_TRUE(account.is_object());
    EXPECT_EQ(account["email"], "ana@example.com");
    EXPECT_EQ(account["user_metadata"]["enc_salt"], "c2FsdA==");
    EXPECT_EQ(account["profile"]["display_name"], "Ana");
    EXPECT_TRUE(account["profile"]["recovery_codes_json"].is_null());
    EXPECT_EQ(account["factors"][0]["status"], "verified");

    std::string refresh;
    EXPECT_EQ(password_grant("ana@example.com", "login-pw", &refresh), 200);
    EXPECT_EQ(password_grant("ana@example.com", "other", nullptr), 400);

    const std::string id = account["id"].get<std::string>();
    backend.control("PATCH", "/accounts/" + id + "/metadata", R"({"enc_salt":null,"app":"x"})");
    backend.control("PATCH", "/accounts/" + id + "/profile", R"({"enc_salt":"bmV3"})");
    const json::Value read = backend.control("GET", "/accounts/" + id);
    EXPECT_FALSE(read["user_metadata"].contains("enc_salt"));
    EXPECT_EQ(read["user_metadata"]["app"], "x");
    EXPECT_EQ(read["profile"]["enc_salt"], "bmV3");
    EXPECT_EQ(read["profile"]["display_name"], "Ana");

    backend.control("POST", "/accounts/" + id + "/revoke");
    SupabaseClient client;
    auto renewed = client.send("POST", client.auth_url("/token?grant_type=refresh_token"), client.headers(),
                               json::write(json::Value{{"refresh_token", refresh}}));
    ASSERT_TRUE(renewed.has_value());
    EXPECT_EQ(renewed->status, 400);
}

TEST(StandInAccounts, ASignOutElsewhereEndsEverySessionForTheAuthService) {
    LocalBackend backend;
    const json::Value account = backend.control("POST", "/accounts", R"({"email":"ana@example.com","password":"pw"})");
    SupabaseClient client;
    auto grant = client.send("POST", client.auth_url("/token?grant_type=password"), client.headers(),
                             R"({"email":"ana@example.com","password":"pw"})");
    ASSERT_TRUE(grant && grant->ok());
    const json::Value session = json::Value::parse(grant->body);
    const auto user_status = [&] {
        auto r = client.send("GET", client.auth_url("/user"), client.headers(session["access_token"].get<std::string>()));
        return r ? r->status : -1;
    };
    EXPECT_EQ(user_status(), 200);

    backend.control("POST", "/accounts/" + account["id"].get<std::string>() + "/sign-out");
    EXPECT_EQ(user_status(), 403);
    auto renewed = client.send("POST", client.auth_url("/token?grant_type=refresh_token"), client.headers(),
                               json::write(json::Value{{"refresh_token", session["refresh_token"]}}));
    ASSERT_TRUE(renewed.has_value());
    EXPECT_EQ(renewed->status, 400);
}

TEST(StandInAccounts, UnconfirmedAccountCannotSignInWithItsPassword) {
    LocalBackend backend;
    backend.control("POST", "/accounts", R"({"email":"u@x.io","password":"login-pw","confirmed":false})");
    EXPECT_EQ(password_grant("u@x.io", "login-pw"), 400);
}

TEST(StandInAccounts, BadInputGetsTheServiceErrorShapes) {
    LocalBackend backend;
    struct Case {
        const char* path;
        const char* body;
        long status;
    };
    const Case cases[] = {
        {"/accounts", "not json", 400},
        {"/accounts", "[]", 400},
        {"/accounts", R"({"email":"no-at"})", 400},
        {"/accounts", R"({"email":5})", 400},
        {"/accounts", R"({"email":"a@b.c","confirmed":"yes"})", 400},
        {"/accounts", R"({"email":"a@b.c","totp_secret":"!!"})", 400},
        {"/accounts", R"({"email":"a@b.c","profile":{"no_such_column":1}})", 400},
        {"/accounts/nobody/revoke", "", 404},
    };
    for (const Case& c : cases) EXPECT_EQ(post_status(backend, c.path, c.body), c.status) << c.path << " " << c.body;
    // The refused profile left no half-made account behind.
    EXPECT_EQ(post_status(backend, "/accounts", R"({"email":"a@b.c"})"), 201);
    EXPECT_EQ(post_status(backend, "/accounts", R"({"email":"A@b.c"})"), 422);
}

}  // namespace
