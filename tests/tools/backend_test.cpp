#include "backend_fixture.h"
#include "cloud/auth.h"
#include "internal.h"
#include "test_support.h"
#include "vault/totp.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <set>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

using cloud::client::HttpResponse;
using cloud::client::SupabaseClient;
using test_support::autoconfirmed;
using test_support::LocalBackend;
namespace auth = cloud::auth;

namespace {

struct Answer {
    long status = 0;
    json::Value body;
};

Answer call(const std::string& method, const std::string& url, const std::optional<std::string>& token,
            const json::Value& body = nullptr, const std::vector<std::pair<std::string, std::string>>& extra = {}) {
    SupabaseClient client;
    auto headers = token ? client.headers(*token) : client.headers();
    headers.insert(headers.end(), extra.begin(), extra.end());
    auto r = body.is_null() ? client.send(method, url, headers) : client.send(method, url, headers, json::write(body));
    if (!r) {
        ADD_FAILURE() << r.error().text();
        return {};
    }
    auto parsed = r->body.empty() ? json::Value(nullptr) : json::parse_strict(r->body).value_or(json::Value(r->body));
    return {r->status, parsed};
}

std::string auth_url(const std::string& path) { return SupabaseClient().auth_url(path); }
std::string rest_url(const std::string& path) { return SupabaseClient().rest_url(path); }

TEST(StandInPrimitives, Vectors) {
    // RFC 7636 appendix B.
    EXPECT_EQ(backend::s256_challenge("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"),
              "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
    const std::string seed = "12345678901234567890";
    const std::span<const std::uint8_t> key(reinterpret_cast<const std::uint8_t*>(seed.data()), seed.size());
    EXPECT_EQ(backend::base32_encode(key), "GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ");

    const json::Value claims = {{"sub", "u"}, {"exp", 2000}};
    const std::string token = backend::sign_jwt(claims, "secret");
    EXPECT_TRUE(backend::verify_jwt(token, "secret", 1999).has_value());
    EXPECT_EQ(backend::verify_jwt(token, "secret", 2000).error(), "token is expired");
    EXPECT_EQ(backend::verify_jwt(token, "other", 1999).error(), "signature is invalid");
    EXPECT_TRUE(backend::password_matches("pw", backend::hash_password("pw")));
    EXPECT_FALSE(backend::password_matches("pW", backend::hash_password("pw")));
}

TEST(StandIn, SignUpVerifyLoginRefreshAndRowsByUser) {
    LocalBackend backend;
    const std::string login = auth::derive_auth_password("master", "bea@example.com");
    Answer signed_up = call("POST", auth_url("/signup"), std::nullopt,
                            {{"data", json::Value::object()}, {"email", "bea@example.com"}, {"password", login}});
    ASSERT_EQ(signed_up.status, 200);
    EXPECT_FALSE(signed_up.body.contains("access_token"));
    const std::string user_id = signed_up.body["id"];

    Answer early = call("POST", auth_url("/token?grant_type=password"), std::nullopt,
                        {{"email", "bea@example.com"}, {"password", login}});
    EXPECT_EQ(early.status, 400);
    EXPECT_EQ(early.body["error_code"], "email_not_confirmed");

    const std::string code = backend.otp("bea@example.com");
    ASSERT_EQ(code.size(), 6u);
    EXPECT_EQ(call("POST", auth_url("/verify"), std::nullopt,
                   {{"email", "bea@example.com"}, {"token", "000000x"}, {"type", "email"}}).status, 403);
    Answer verified = call("POST", auth_url("/verify"), std::nullopt,
                           {{"email", "bea@example.com"}, {"token", code}, {"type", "email"}});
    ASSERT_EQ(verified.status, 200);
    ASSERT_TRUE(auth::parse_token_response(json::write(verified.body)).has_value());

    SupabaseClient client;
    auto session = auth::auth_password_login(client, "bea@example.com", "master", "");
    ASSERT_TRUE(session.has_value()) << session.error().text();
    EXPECT_EQ(session->session.user_id, user_id);
    EXPECT_FALSE(auth::jwt_needs_refresh(session->session.access_token));

    auto rotated = auth::refresh_session(client, session->session);
    ASSERT_TRUE(rotated.has_value());
    auto replay = auth::refresh_session(client, session->session);
    ASSERT_FALSE(replay.has_value());
    Answer replay_answer = call("POST", auth_url("/token?grant_type=refresh_token"), std::nullopt,
                                {{"refresh_token", session->session.refresh_token}});
    EXPECT_EQ(replay_answer.body["error_code"], "refresh_token_already_used");

    // A second account, and rows that only their owners see.
    call("POST", auth_url("/signup"), std::nullopt,
         {{"email", "cid@example.com"}, {"password", auth::derive_auth_password("other", "cid@example.com")}});
    call("POST", auth_url("/verify"), std::nullopt,
         {{"email", "cid@example.com"}, {"token", backend.otp("cid@example.com")}, {"type", "signup"}});
    auto other = auth::auth_password_login(client, "cid@example.com", "other", "");
    ASSERT_TRUE(other.has_value());

    const std::string bea = rotated->access_token;
    const std::string cid = other->session.access_token;
    const std::vector<std::pair<std::string, std::string>> represent = {{"Prefer", "return=representation"}};
    Answer inserted = call("POST", rest_url("/vault_entries"), bea,
                           {{"category", "General"}, {"client_updated_at", "2026-01-02T03:04:05.120Z"},
                            {"is_deleted", false}, {"title_enc", "t1"}, {"user_id", user_id}},
                           represent);
    ASSERT_EQ(inserted.status, 201) << json::write(inserted.body);
    ASSERT_EQ(inserted.body.size(), 1u);
    const std::string row_id = inserted.body[0]["id"];
    EXPECT_EQ(inserted.body[0]["client_updated_at"], "2026-01-02T03:04:05.12+00:00");
    EXPECT_EQ(inserted.body[0]["tags_enc"], "");

    Answer foreign = call("POST", rest_url("/vault_entries"), cid, {{"title_enc", "x"}, {"user_id", user_id}});
    EXPECT_EQ(foreign.status, 403);
    EXPECT_EQ(foreign.body["code"], "42501");

    EXPECT_EQ(call("GET", rest_url("/vault_entries?select=*"), bea).body.size(), 1u);
    EXPECT_EQ(call("GET", rest_url("/vault_entries?select=*"), cid).body.size(), 0u);
    EXPECT_EQ(call("GET", rest_url("/vault_entries?select=*"), std::nullopt).body.size(), 0u);
    EXPECT_EQ(call("PATCH", rest_url("/vault_entries?id=eq." + row_id), cid, {{"title_enc", "stolen"}}).status, 204);
    Answer mine = call("GET", rest_url("/vault_entries?id=eq." + row_id + "&select=title_enc,is_deleted"), bea);
    EXPECT_EQ(json::write(mine.body), R"([{"title_enc":"t1","is_deleted":false}])");
    EXPECT_EQ(call("DELETE", rest_url("/vault_entries?user_id=eq." + user_id), cid).status, 204);
    EXPECT_EQ(call("GET", rest_url("/vault_entries"), bea).body.size(), 1u);

    Answer expired_token = call("GET", rest_url("/vault_entries"), bea + "x");
    EXPECT_EQ(expired_token.status, 401);
}

TEST(StandIn, PostgrestSubset) {
    backend::Config config = LocalBackend::quiet();
    config.autoconfirm = true;
    LocalBackend backend(config);
    Answer s = call("POST", auth_url("/signup"), std::nullopt, {{"email", "dan@example.com"}, {"password", "secret-1"}});
    ASSERT_EQ(s.status, 200);
    const std::string token = s.body["access_token"];
    const std::string uid = s.body["user"]["id"];

    const std::vector<std::pair<std::string, std::string>> represent = {{"Prefer", "return=representation"}};
    for (const char* title : {"b", "a", "c"}) {
        Answer a = call("POST", rest_url("/vault_entries"), token, {{"title_enc", title}, {"user_id", uid}});
        ASSERT_EQ(a.status, 201) << json::write(a.body);
    }
    Answer ordered = call("GET", rest_url("/vault_entries?select=title_enc&order=title_enc.desc&limit=2"), token);
    EXPECT_EQ(json::write(ordered.body), R"([{"title_enc":"c"},{"title_enc":"b"}])");
    Answer in_list = call("GET", rest_url("/vault_entries?select=title_enc&title_enc=in.(a,c)&order=title_enc"), token);
    EXPECT_EQ(json::write(in_list.body), R"([{"title_enc":"a"},{"title_enc":"c"}])");
    Answer patched = call("PATCH", rest_url("/vault_entries?title_enc=eq.a"), token, {{"is_deleted", true}}, represent);
    ASSERT_EQ(patched.status, 200);
    EXPECT_EQ(patched.body[0]["is_deleted"], true);
    EXPECT_EQ(call("GET", rest_url("/vault_entries?is_deleted=is.true"), token).body.size(), 1u);

    struct Case {
        std::string method, path;
        json::Value body;
        long status;
        std::string code;
    };
    const Case errors[] = {
        {"GET", "/nope", nullptr, 404, "PGRST205"},
        {"GET", "/vault_entries?colour=eq.red", nullptr, 400, "42703"},
        {"GET", "/vault_entries?title_enc=like.x", nullptr, 400, "PGRST100"},
        {"POST", "/vault_entries", {{"colour", "red"}}, 400, "PGRST204"},
        {"POST", "/vault_entries", {{"title_enc", nullptr}}, 400, "23502"},
        {"POST", "/vault_entries", {{"client_updated_at", "yesterday"}}, 400, "22007"},
        {"POST", "/vault_entries", {{"is_deleted", "no"}}, 400, "22P02"},
        {"POST", "/rpc/missing", json::Value::object(), 404, "PGRST202"},
    };
    for (const Case& c : errors) {
        Answer a = call(c.method, rest_url(c.path), token, c.body);
        EXPECT_EQ(a.status, c.status) << c.path;
        EXPECT_EQ(a.body["code"], c.code) << c.path;
        EXPECT_TRUE(a.body.contains("message") && a.body.contains("details") && a.body.contains("hint"));
    }

    // Upsert: the profile row is written once and merged afterwards.
    const std::vector<std::pair<std::string, std::string>> upsert = {
        {"Prefer", "return=minimal,resolution=merge-duplicates"}};
    EXPECT_EQ(call("POST", rest_url("/user_profiles"), token, {{"display_name", "D"}, {"enc_salt", "s1"}, {"id", uid}}, upsert).status, 201);
    EXPECT_EQ(call("POST", rest_url("/user_profiles"), token, {{"enc_salt", "s2"}, {"id", uid}}, upsert).status, 201);
    Answer duplicate = call("POST", rest_url("/user_profiles"), token, {{"id", uid}});
    EXPECT_EQ(duplicate.status, 409);
    EXPECT_EQ(duplicate.body["code"], "23505");
    Answer profile = call("GET", rest_url("/user_profiles?id=eq." + uid + "&select=display_name,enc_salt"), token);
    EXPECT_EQ(json::write(profile.body), R"([{"display_name":"D","enc_salt":"s2"}])");
    SupabaseClient client;
    for (const cloud::client::Headers& headers : {cloud::client::Headers{}, cloud::client::Headers{{"apikey", "wrong"}}}) {
        auto refused = client.send("GET", client.rest_url("/user_profiles"), headers);
        ASSERT_TRUE(refused.has_value());
        EXPECT_EQ(refused->status, 401);
    }
}

// A listing is written row by row; every text must come out exactly as the writer puts it.
TEST(StandIn, ListingsWriteEveryTextAsTheWriterDoes) {
    LocalBackend backend(autoconfirmed());
    Answer s = call("POST", auth_url("/signup"), std::nullopt, {{"email", "eve@example.com"}, {"password", "secret-1"}});
    ASSERT_EQ(s.status, 200);
    const std::string token = s.body["access_token"];
    const std::string texts[] = {
        "plain base64+/=",    "quote \" inside",  "back\\slash",      "line\nbreak\ttab", std::string("nul\0byte", 8),
        "\x01\x1f controls", "del \x7f",         "contraseña ✓ 😀", "</script>",         "",
    };
    for (const std::string& text : texts) {
        Answer a = call("POST", rest_url("/vault_entries"), token, {{"title_enc", text}, {"notes_enc", text}});
        ASSERT_EQ(a.status, 201) << text;
    }
    SupabaseClient client;
    auto listing = client.send("GET", client.rest_url("/vault_entries?select=*"), client.headers(token));
    ASSERT_TRUE(listing.has_value());
    auto rows = json::parse_strict(listing->body);
    ASSERT_TRUE(rows.has_value()) << rows.error();
    EXPECT_EQ(listing->body, json::write(*rows));
    ASSERT_EQ(rows->size(), std::size(texts));
    for (std::size_t i = 0; i < rows->size(); ++i) {
        EXPECT_EQ((*rows)[i]["title_enc"], texts[i]);
        EXPECT_EQ((*rows)[i]["notes_enc"], texts[i]);
        EXPECT_EQ((*rows)[i]["is_deleted"], false);
        EXPECT_TRUE((*rows)[i]["client_updated_at"].is_null());
    }
    Answer projected = call("GET", rest_url("/vault_entries?select=title_enc&title_enc=eq.del%20%7F"), token);
    EXPECT_EQ(json::write(projected.body), "[{\"title_enc\":\"del \x7f\"}]");
}

struct Member {
    std::string token, user_id;
};
Member sign_up(const std::string& email) {
    Answer s = call("POST", auth_url("/signup"), std::nullopt, {{"email", email}, {"password", "secret-1"}});
    return {s.body["access_token"].get<std::string>(), s.body["user"]["id"].get<std::string>()};
}

// Writes find their row through the primary-key index; the index must follow inserts,
// deletions, key changes and refused batches, and the row rules still decide.
TEST(StandIn, KeyedWritesFollowEveryChangeOfTheTable) {
    LocalBackend backend(autoconfirmed());
    const Member ida = sign_up("ida@example.com"), jon = sign_up("jon@example.com");
    const std::string token[2] = {ida.token, jon.token}, uid[2] = {ida.user_id, jon.user_id};
    const std::vector<std::pair<std::string, std::string>> merge = {{"Prefer", "resolution=merge-duplicates"}};
    const auto row = [&](const std::string& id, const std::string& title) {
        return json::Value{{"id", id}, {"title_enc", title}, {"user_id", uid[0]}};
    };
    const auto title_of = [&](const std::string& id) -> json::Value {
        Answer a = call("GET", rest_url("/vault_entries?id=eq." + id + "&select=title_enc"), token[0]);
        return a.body.empty() ? json::Value(nullptr) : a.body[0]["title_enc"];
    };
    ASSERT_EQ(call("POST", rest_url("/vault_entries"), token[0],
                   json::Value::array({row("r1", "one"), row("r2", "two"), row("r3", "three")})).status, 201);

    struct Case {
        std::string name;
        std::string method, path;
        json::Value body;
        int who;
        bool merging;
        long status;
        std::vector<std::pair<std::string, json::Value>> titles;  // id: title afterwards (null: no row)
    };
    const Case cases[] = {
        {"a batch with one duplicate writes nothing", "POST", "/vault_entries",
         json::Value::array({row("r4", "four"), row("r1", "again")}), 0, false, 409, {{"r4", nullptr}, {"r1", "one"}}},
        {"one batch names a new id twice", "POST", "/vault_entries",
         json::Value::array({row("r5", "first"), row("r5", "second")}), 0, true, 201, {{"r5", "second"}}},
        {"another user's upsert onto a row is refused", "POST", "/vault_entries",
         json::Value{{"id", "r1"}, {"title_enc", "stolen"}, {"user_id", uid[1]}}, 1, true, 403, {{"r1", "one"}}},
        {"deletion moves the rows behind it", "DELETE", "/vault_entries?id=eq.r2", nullptr, 0, false, 204,
         {{"r2", nullptr}, {"r3", "three"}, {"r5", "second"}}},
        {"a deleted id can be inserted again", "POST", "/vault_entries", row("r2", "two again"), 0, false, 201,
         {{"r2", "two again"}}},
        {"an update after the deletion finds its row", "PATCH", "/vault_entries?id=eq.r3", json::Value{{"title_enc", "3"}},
         0, false, 204, {{"r3", "3"}, {"r2", "two again"}}},
        {"a changed key is found under its new name", "PATCH", "/vault_entries?id=eq.r3", json::Value{{"id", "r7"}}, 0,
         false, 204, {{"r3", nullptr}, {"r7", "3"}}},
        {"the old key is free again", "POST", "/vault_entries", row("r3", "new three"), 0, false, 201,
         {{"r3", "new three"}, {"r7", "3"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Answer a = call(c.method, rest_url(c.path), token[c.who], c.body,
                        c.merging ? merge : std::vector<std::pair<std::string, std::string>>{});
        EXPECT_EQ(a.status, c.status) << json::write(a.body);
        for (const auto& [id, title] : c.titles) EXPECT_EQ(title_of(id), title) << id;
    }
    EXPECT_EQ(call("GET", rest_url("/vault_entries?select=id"), token[0]).body.size(), 5u);
}

// A bulk insert answers its rows in the order sent; one statement is refused as a whole for
// one row the row rules refuse or for objects that disagree on their keys.
TEST(StandIn, BulkInsertsAnswerInOrderAndAreRefusedWhole) {
    LocalBackend backend(autoconfirmed());
    const Member ida = sign_up("ida@example.com"), jon = sign_up("jon@example.com");
    const std::vector<std::pair<std::string, std::string>> represent = {{"Prefer", "return=representation"}};
    const auto row = [](const std::string& id, const std::string& user_id) {
        return json::Value{{"id", id}, {"title_enc", "t-" + id}, {"user_id", user_id}};
    };
    struct Case {
        std::string name;
        json::Value body;
        long status;
        std::vector<std::string> answered;  // ids of the answer, in order
    };
    const Case cases[] = {
        {"rows in the order sent", json::Value::array({row("c3", ida.user_id), row("a1", ida.user_id), row("b2", ida.user_id)}),
         201, {"c3", "a1", "b2"}},
        {"one row of another user", json::Value::array({row("d4", ida.user_id), row("e5", jon.user_id)}), 403, {}},
        {"objects with other keys",
         json::Value::array({row("f6", ida.user_id), json::Value{{"id", "g7"}, {"user_id", ida.user_id}}}), 400, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Answer a = call("POST", rest_url("/vault_entries"), ida.token, c.body, represent);
        EXPECT_EQ(a.status, c.status) << json::write(a.body);
        std::vector<std::string> answered;
        if (a.status == 201)
            for (const json::Value& r : a.body) answered.push_back(r["id"].get<std::string>());
        EXPECT_EQ(answered, c.answered);
    }
    EXPECT_EQ(call("GET", rest_url("/vault_entries?select=id"), ida.token).body.size(), 3u);
    EXPECT_EQ(call("GET", rest_url("/vault_entries?select=id"), jon.token).body.size(), 0u);
}

// timestamptz as PostgreSQL in UTC reads it: a date and time without an offset is UTC.
TEST(StandIn, TimestampsWithoutOffsetReadAsUtc) {
    LocalBackend backend(autoconfirmed());
    const auto [token, user_id] = sign_up("kim@example.com");
    const std::vector<std::pair<std::string, std::string>> represent = {{"Prefer", "return=representation"}};
    Answer stored = call("POST", rest_url("/vault_entries"), token,
                         {{"client_updated_at", "2024-05-01 10:00:00"}, {"user_id", user_id}}, represent);
    ASSERT_EQ(stored.status, 201) << json::write(stored.body);
    EXPECT_EQ(stored.body[0]["client_updated_at"], "2024-05-01T10:00:00+00:00");
    struct Case {
        std::string filter;
        std::size_t found;
    };
    const Case cases[] = {
        {"client_updated_at=gt.2024-05-01%2009:59:59", 1},
        {"client_updated_at=gt.2024-05-01%2010:00:00", 0},
        {"client_updated_at=eq.2024-05-01T12:00:00%2B02:00", 1},
        {"client_updated_at=gt.2024-05-01T11:00:00%2B02:00", 1},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(call("GET", rest_url("/vault_entries?select=id&" + c.filter), token).body.size(), c.found) << c.filter;
    }
}

// A run sends all its requests over one connection, past cpp-httplib's default of five.
TEST(StandIn, OneClientKeepsOneConnection) {
    LocalBackend backend(autoconfirmed());
    const std::string token = sign_up("lea@example.com").token;
    SupabaseClient client;
    for (int i = 0; i < 12; ++i) {
        auto r = client.send("GET", client.rest_url("/vault_entries?select=id"), client.headers(token));
        ASSERT_TRUE(r && r->ok());
    }
    std::set<int> ports;
    for (const auto& r : backend.requests("/rest/v1/vault_entries")) ports.insert(r["remote_port"].get<int>());
    EXPECT_EQ(ports.size(), 1u);
}

TEST(StandIn, SecondFactorsAndProviderSignIn) {
    backend::Config config = LocalBackend::quiet();
    config.autoconfirm = true;
    LocalBackend backend(config);
    Answer s = call("POST", auth_url("/signup"), std::nullopt, {{"email", "eva@example.com"}, {"password", "secret-1"}});
    const std::string token = s.body["access_token"];

    Answer enrolled = call("POST", auth_url("/factors"), token,
                           {{"factor_type", "totp"}, {"friendly_name", "Tessarine 2FA"}, {"issuer", "Tessarine"}});
    ASSERT_EQ(enrolled.status, 200);
    const std::string factor = enrolled.body["id"];
    Answer again = call("POST", auth_url("/factors"), token,
                        {{"factor_type", "totp"}, {"friendly_name", "Tessarine 2FA"}, {"issuer", "Tessarine"}});
    EXPECT_EQ(cloud::client::friendly_cloud_error(HttpResponse{again.status, json::write(again.body), true}, "activar 2FA").text(),
              "Ya hay un autenticador 2FA pendiente de verificación en tu cuenta. Elimínalo primero desde el panel de 2FA "
              "e inténtalo de nuevo.");

    Answer challenge = call("POST", auth_url("/factors/" + factor + "/challenge"), token);
    const std::string challenge_id = challenge.body["id"];
    Answer wrong = call("POST", auth_url("/factors/" + factor + "/verify"), token,
                        {{"challenge_id", challenge_id}, {"code", "000000"}});
    EXPECT_EQ(wrong.status, 422);
    const auto secret = totp::base32_decode(enrolled.body["totp"]["secret"].get<std::string>());
    Answer verified = call("POST", auth_url("/factors/" + factor + "/verify"), token,
                           {{"challenge_id", challenge_id}, {"code", totp::code_at(*secret, static_cast<std::uint64_t>(backend::unix_now())).code}});
    ASSERT_EQ(verified.status, 200) << json::write(verified.body);
    SupabaseClient client;
    auto factors = auth::list_mfa_factors(client, verified.body["access_token"].get<std::string>());
    ASSERT_EQ(factors->size(), 1u);
    EXPECT_EQ((*factors)[0], (auth::MfaFactor{factor, "Tessarine 2FA", "totp", "verified"}));
    EXPECT_EQ(call("DELETE", auth_url("/factors/" + factor), token).status, 403);  // aal1 token
    EXPECT_EQ(call("DELETE", auth_url("/factors/" + factor), verified.body["access_token"].get<std::string>()).status, 200);

    // Provider sign-in: the page's form signs in a chosen address and redirects with a code.
    const std::string verifier = "dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk";
    cloud::client::HttpClient http{std::chrono::seconds(5)};
    auto page = http.send("GET", auth_url("/authorize?provider=google&redirect_to=http%3A%2F%2Flocalhost%3A4567%2Fcallback"
                                          "&code_challenge=" + backend::s256_challenge(verifier) + "&code_challenge_method=S256"), {});
    ASSERT_TRUE(page.has_value());
    EXPECT_EQ(page->status, 200);
    EXPECT_NE(page->body.find("<form"), std::string::npos);
    auto redirect = http.send("POST", auth_url("/authorize"), {{"content-type", "application/x-www-form-urlencoded"}},
                              "redirect_to=http%3A%2F%2Flocalhost%3A4567%2Fcallback&code_challenge=" +
                                  backend::s256_challenge(verifier) + "&email=fay%40example.com&action=allow");
    ASSERT_TRUE(redirect.has_value());
    EXPECT_EQ(redirect->status, 303);
    const json::Value posted = backend.requests("/auth/v1/authorize");
    ASSERT_EQ(posted.size(), 2u);
    auto bad_redirect = http.send("GET", auth_url("/authorize?provider=google&redirect_to=http%3A%2F%2Fevil.test%2F"
                                                  "&code_challenge=x&code_challenge_method=S256"), {});
    EXPECT_EQ(bad_redirect->status, 400);
}

// The provider page's allow-list, its two redirects, and the code exchange that only the
// challenge's own verifier passes, once.
TEST(StandIn, ProviderPageRedirectsAndPkceExchange) {
    backend::Config config = LocalBackend::quiet();
    config.autoconfirm = true;
    LocalBackend backend(config);
    const std::string verifier = "dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk";
    const std::string challenge = backend::s256_challenge(verifier);
    httplib::Client browser(backend.url(""));
    browser.set_follow_location(false);
    const auto submit = [&](const std::string& redirect, const std::string& email, const std::string& action) {
        return browser.Post("/auth/v1/authorize", httplib::Params{{"redirect_to", redirect},
                                                                  {"code_challenge", challenge},
                                                                  {"email", email},
                                                                  {"action", action}});
    };

    struct Redirect {
        std::string redirect_to;
        int status;
    };
    const Redirect redirects[] = {
        {"http://localhost:4567/callback", 303},
        {"http://127.0.0.1:4567/callback", 303},
        {"http://localhost/callback", 303},
        {"http://localhost:4567@elsewhere.test/callback", 400},
        {"http://localhost@elsewhere.test/callback", 400},
        {"http://localhost.elsewhere.test/callback", 400},
        {"https://localhost:4567/callback", 400},
        {"http://elsewhere.test/?to=http://localhost:1/", 400},
        {"", 400},
    };
    for (const Redirect& r : redirects) {
        auto page = browser.Get("/auth/v1/authorize?provider=google&redirect_to=" +
                                httplib::detail::encode_query_param(r.redirect_to) + "&code_challenge=" + challenge +
                                "&code_challenge_method=S256");
        ASSERT_TRUE(page);
        EXPECT_EQ(page->status, r.status == 303 ? 200 : 400) << r.redirect_to;
        auto posted = submit(r.redirect_to, "ivo@example.com", "allow");
        ASSERT_TRUE(posted);
        EXPECT_EQ(posted->status, r.status) << r.redirect_to;
        if (r.status == 400) {
            EXPECT_EQ(json::Value::parse(posted->body)["error_code"], "validation_failed");
        }
    }

    auto denied = submit("http://localhost:4567/callback", "ivo@example.com", "deny");
    ASSERT_TRUE(denied);
    // As the client library reads it: header values come percent-decoded.
    EXPECT_EQ(denied->get_header_value("Location"),
              "http://localhost:4567/callback?error=access_denied&error_description=The user denied the sign-in");

    auto allowed = submit("http://localhost:4567/callback", "Ivo@Example.com", "allow");
    ASSERT_TRUE(allowed);
    const std::string location = allowed->get_header_value("Location");
    const std::string prefix = "http://localhost:4567/callback?code=";
    ASSERT_TRUE(location.starts_with(prefix)) << location;
    const std::string code = location.substr(prefix.size());
    struct Exchange {
        std::string verifier;
        long status;
        std::string error_code;
    };
    const Exchange exchanges[] = {
        {"a-different-verifier-of-the-right-length-xxxxx", 400, "bad_code_verifier"},
        {verifier, 200, ""},
        {verifier, 404, "flow_state_not_found"},  // a code is exchanged once
    };
    for (const Exchange& e : exchanges) {
        Answer answer = call("POST", auth_url("/token?grant_type=pkce"), std::nullopt,
                             {{"auth_code", code}, {"code_verifier", e.verifier}});
        EXPECT_EQ(answer.status, e.status) << e.verifier;
        if (e.status == 200) {
            EXPECT_EQ(answer.body["user"]["email"], "ivo@example.com");
            EXPECT_FALSE(answer.body["user"]["confirmed_at"].get<std::string>().empty());
        } else {
            EXPECT_EQ(answer.body["error_code"], e.error_code) << e.verifier;
        }
    }
}

TEST(StandIn, PersistsItsStateInTheDataFile) {
    test_support::TempDir dir;
    backend::Config config = LocalBackend::quiet();
    config.autoconfirm = true;
    config.data_file = dir.file("state.json");
    config.jwt_secret = "fixed-for-this-test";
    std::string token;
    {
        LocalBackend backend(config);
        Answer s = call("POST", auth_url("/signup"), std::nullopt, {{"email", "gus@example.com"}, {"password", "secret-1"}});
        token = s.body["access_token"];
        call("POST", rest_url("/vault_entries"), token, {{"title_enc", "kept"}, {"user_id", s.body["user"]["id"]}});
    }
    LocalBackend backend(config);
    EXPECT_EQ(call("POST", auth_url("/token?grant_type=password"), std::nullopt,
                   {{"email", "gus@example.com"}, {"password", "secret-1"}}).status, 200);
    EXPECT_EQ(json::write(call("GET", rest_url("/vault_entries?select=title_enc"), token).body), R"([{"title_enc":"kept"}])");
    backend.control("POST", "/reset");
    EXPECT_EQ(call("POST", auth_url("/token?grant_type=password"), std::nullopt,
                   {{"email", "gus@example.com"}, {"password", "secret-1"}}).status, 400);
}

TEST(StandIn, TokensExpireOnTheWallClock) {
    test_support::FixedClock clock(test_support::at("2026-03-01T10:00:00Z"));
    backend::Config config = LocalBackend::quiet();
    config.autoconfirm = true;
    config.token_ttl = 60;
    LocalBackend backend(config);
    Answer s = call("POST", auth_url("/signup"), std::nullopt, {{"email", "hal@example.com"}, {"password", "secret-1"}});
    const std::string token = s.body["access_token"];
    EXPECT_FALSE(auth::jwt_needs_refresh(token));
    clock.advance(std::chrono::seconds(31));
    EXPECT_TRUE(auth::jwt_needs_refresh(token));
    EXPECT_EQ(call("GET", rest_url("/vault_entries"), token).status, 200);
    clock.advance(std::chrono::seconds(30));
    Answer expired = call("GET", rest_url("/vault_entries"), token);
    EXPECT_EQ(expired.status, 401);
    EXPECT_EQ(expired.body["message"], "JWT expired");
    EXPECT_EQ(call("GET", auth_url("/user"), token).status, 403);
}

}  // namespace

#ifdef TESSARINE_BACKEND_EXE
namespace {

TEST(StandInExecutable, AnnouncesItsPortAndStopsOnSignal) {
    test_support::TempDir dir;
    int out[2];
    ASSERT_EQ(pipe(out), 0);
    const std::string data = dir.file("state.json");
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        dup2(out[1], STDOUT_FILENO);
        close(out[0]);
        execl(TESSARINE_BACKEND_EXE, TESSARINE_BACKEND_EXE, "--port", "0", "--quiet", "--data", data.c_str(), nullptr);
        _exit(127);
    }
    close(out[1]);
    std::string line;
    char c = 0;
    while (read(out[0], &c, 1) == 1 && c != '\n') line += c;
    close(out[0]);
    const std::string prefix = "tessarine-backend ready on http://127.0.0.1:";
    ASSERT_TRUE(line.starts_with(prefix)) << line;
    const int port = std::stoi(line.substr(prefix.size()));
    EXPECT_GT(port, 0);

    cloud::client::HttpClient http{std::chrono::seconds(5)};
    auto health = http.send("GET", line.substr(line.find("http://")) + "/__control/health", {});
    ASSERT_TRUE(health.has_value());
    EXPECT_EQ(health->status, 200);

    kill(child, SIGTERM);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_TRUE(std::filesystem::exists(data));
}

}  // namespace
#endif
