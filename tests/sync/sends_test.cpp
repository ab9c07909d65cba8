#include "backend_fixture.h"
#include "cloud/auth.h"
#include "sync/sends.h"
#include "test_support.h"
#include "vault/crypto.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <regex>
#include <string>

namespace sends = cloud::sends;
using cloud::client::SupabaseClient;
using test_support::LocalBackend;

namespace {

constexpr const char* TABLE = "/rest/v1/password_sends";

// With automatic confirmation the sign-up reply already holds a session, which sign_up reads
// without a confirmation step.
backend::Config autoconfirm() {
    backend::Config c = LocalBackend::quiet();
    c.autoconfirm = true;
    return c;
}

// The two values have to belong together: the table refuses a row whose creator is not the owner
// of the token.
struct Account {
    std::string user_id;
    std::string access_token;
};

// A confirmed account on the stand-in with a live token; no key derivation needed.
Account sign_up(const std::string& email) {
    SupabaseClient client;
    const std::string body = json::write(json::SortedValue{{"email", email}, {"password", "stand-in password"}});
    auto r = client.send("POST", client.auth_url("/signup"), client.headers(), body);
    // ASSERT can't be used in a function that returns a value, so the check is followed by an
    // early return. The empty account then makes the calling test fail at its next step.
    EXPECT_TRUE(r.has_value() && r->status == 200);
    if (!r || r->status != 200) return {};
    const json::Value session = json::Value::parse(r->body);
    return {session["user"]["id"].get<std::string>(), session["access_token"].get<std::string>()};
}

// The key sits in the URL's fragment, which browsers don't send to the server, so the service sees
// only the id.
struct Link {
    std::string id;
    std::string key;
};

// Splits "P?id=s1#key=abc" into the page P, the id s1 and the key abc, and checks that the page is
// the configured share page. A URL of another form fails the test and gives an empty Link.
Link take_apart(const std::string& url) {
    static const std::regex form(R"(^(.*)\?id=([^#]*)#key=(.*)$)");
    std::smatch m;
    EXPECT_TRUE(std::regex_match(url, m, form)) << url;
    if (m.empty()) return {};
    EXPECT_EQ(m[1].str(), sends::share_page_url());
    return {m[2].str(), m[3].str()};
}

// What the share page does: open_send with the anonymous key, then the link's key.
std::expected<std::string, std::string> open_link(const std::string& url) {
    const Link link = take_apart(url);
    SupabaseClient client;
    // Only the id is sent; decryption happens here with the key from the link.
    auto r = client.send("POST", client.rest_url("/rpc/open_send"), client.headers(),
                         json::write(json::Value{{"p_id", link.id}}));
    if (!r) return std::unexpected(r.error().text());
    // The bare status number serves as the error text, so tests can compare with "404" or "410".
    if (r->status != 200) return std::unexpected(std::to_string(r->status));
    const json::Value row = json::Value::parse(r->body);
    auto key = cloud::auth::base64url_decode(link.key);
    // The length has to be checked before the view is made, because the view takes KEY_LEN bytes
    // whatever the decoded size.
    if (!key || key->size() != crypto::KEY_LEN) return std::unexpected(std::string("bad key"));
    return crypto::decrypt(row["data_enc"].get<std::string>(), crypto::KeyView(key->data(), crypto::KEY_LEN));
}

TEST(PasswordSendRow, ConvertsEveryMember) {
    struct Case {
        const char* name;
        std::string row;
        sends::PasswordSend expected;
    };
    // Conversion never fails: a member that is missing or of the wrong type takes its default,
    // which is an empty text, 1 for max_views and 0 for view_count. Only JSON integers within
    // signed 64 bits count, so 2.0 and 1e1 fall back although they are whole numbers, and so does
    // 9223372036854775808, one above the maximum. Negative values pass unchanged.
    const Case cases[] = {
        {"complete",
         R"({"id":"s1","name":"Wifi","expires_at":"E","max_views":3,"view_count":2,"created_at":"C","data_enc":"x"})",
         {"s1", "Wifi", "E", 3, 2, "C"}},
        {"missing counts and name", R"({"id":"s2"})", {"s2", "", "", 1, 0, ""}},
        {"texts of other types", R"({"id":5,"name":null,"expires_at":[],"created_at":{}})", {"", "", "", 1, 0, ""}},
        {"fractions and exponents", R"({"max_views":2.0,"view_count":1e1})", {"", "", "", 1, 0, ""}},
        {"beyond 64 bits", R"({"max_views":9223372036854775808,"view_count":18446744073709551615})",
         {"", "", "", 1, 0, ""}},
        {"negative kept", R"({"max_views":-4,"view_count":-1})", {"", "", "", -4, -1, ""}},
        {"counts as text", R"({"max_views":"3","view_count":"2"})", {"", "", "", 1, 0, ""}},
        {"not an object", R"([1,2])", {"", "", "", 1, 0, ""}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(sends::password_send_from_json(json::Value::parse(c.row)), c.expected) << c.name;
    }
    // Pins the member names and their order on the way out. Encrypted data is not part of a
    // PasswordSend, so it isn't written either.
    EXPECT_EQ(json::write(sends::to_json(sends::PasswordSend{"i", "n", "e", 2, 1, "c"})),
              R"({"id":"i","name":"n","expires_at":"e","max_views":2,"view_count":1,"created_at":"c"})");
}

TEST(CreateSend, WritesTheRowAndALinkThatOpensIt) {
    LocalBackend backend(autoconfirm());
    const Account ana = sign_up("ana@example.com");
    SupabaseClient client;
    // The quotes in the password test JSON escaping inside the encrypted text; the limit of 3
    // views is used up further down.
    auto created = sends::create_send(client, ana.access_token, ana.user_id, "Wifi de casa", "p4ss \"w\"", "", 24, 3);
    ASSERT_TRUE(created.has_value()) << created.error().text();

    const json::Value posts = backend.requests(TABLE);
    ASSERT_EQ(posts.size(), 1u);
    EXPECT_EQ(posts[0]["headers"].value("Prefer", ""), "return=representation");
    EXPECT_EQ(posts[0]["headers"].value("authorization", ""), "Bearer " + ana.access_token);
    // Kept as raw text beside the parsed form, because the searches below need the exact
    // characters sent.
    const std::string body = posts[0]["body"].get<std::string>();
    const json::Value sent = json::Value::parse(body);
    std::vector<std::string> keys;
    for (const auto& [key, value] : sent.items()) keys.push_back(key);
    // The complete list of members, so a plain password, a note or the key sent along by mistake
    // would fail here.
    EXPECT_EQ(keys, (std::vector<std::string>{"creator_id", "data_enc", "expires_at", "max_views", "name"}));
    // With the comma the match demands the integer 3; neither 3.0 nor 30 would pass.
    EXPECT_NE(body.find(R"("max_views":3,)"), std::string::npos) << body;
    EXPECT_EQ(sent["creator_id"], ana.user_id);
    EXPECT_EQ(sent["name"], "Wifi de casa");
    // Searches for the part before the quote, which looks the same with and without JSON escaping.
    EXPECT_EQ(body.find("p4ss"), std::string::npos);

    const Link link = take_apart(created->url);
    EXPECT_EQ(link.id, created->id);
    // A key of 32 bytes is 256 bits, and at 6 bits a character that takes 43 characters of
    // unpadded base64url.
    EXPECT_TRUE(std::regex_match(link.key, std::regex("^[A-Za-z0-9_-]{43}$"))) << link.key;
    // The encrypted text is a JSON object with password and note, and the note is present even
    // when empty.
    EXPECT_EQ(open_link(created->url), R"({"password":"p4ss \"w\"","note":""})");

    // The same input again has to give a new key, a new link and new encrypted data, so equal
    // passwords can't be recognised from the stored rows.
    auto again = sends::create_send(client, ana.access_token, ana.user_id, "Wifi de casa", "p4ss \"w\"", "", 24, 3);
    ASSERT_TRUE(again.has_value());
    EXPECT_NE(take_apart(again->url).key, link.key);
    EXPECT_NE(again->url, created->url);
    const json::Value second = json::Value::parse(backend.requests(TABLE)[1]["body"].get<std::string>());
    EXPECT_NE(second["data_enc"], sent["data_enc"]);

    // The share page's procedure counts views up to the limit.
    EXPECT_TRUE(open_link(again->url).has_value());
    EXPECT_TRUE(open_link(again->url).has_value());
    EXPECT_TRUE(open_link(again->url).has_value());
    // The fourth opening exceeds the limit of 3. This link is used because the first one has
    // already spent a view on the check above.
    EXPECT_EQ(open_link(again->url), std::unexpected("410"));
    // A well-formed id without a row answers differently from a used-up send: 404 instead of 410.
    EXPECT_EQ(open_link(sends::share_page_url() + "?id=00000000-0000-4000-8000-000000000000#key=" + link.key),
              std::unexpected("404"));
}

// Links name the service in use: a run-time address wins, and the stand-in's built-in address
// follows the backend the app talks to; a release build's own address stays.
TEST(ServiceLinks, FollowTheRunTimeConfiguration) {
    namespace client = cloud::client;
    constexpr std::string_view STAND_IN = "http://127.0.0.1:54321";
    constexpr std::string_view RELEASE = "https://tessarine.example";
    struct Case {
        const char* backend;  // nullptr: unset
        const char* setting;
        std::string_view built;
        std::string_view path;
        std::string_view expected;
    };
    const Case cases[] = {
        {nullptr, nullptr, STAND_IN, "/share", "http://127.0.0.1:54321/share"},
        {"http://127.0.0.1:40001", nullptr, STAND_IN, "/share", "http://127.0.0.1:40001/share"},
        {"http://127.0.0.1:40001/", nullptr, STAND_IN, "/share", "http://127.0.0.1:40001/share"},
        {"http://127.0.0.1:40001", "http://127.0.0.1:40002/s", STAND_IN, "/share", "http://127.0.0.1:40002/s"},
        {"http://127.0.0.1:40001", nullptr, RELEASE, "/share", "https://tessarine.example"},
        {"http://127.0.0.1:40001", "http://127.0.0.1:40002/s", RELEASE, "/share", "http://127.0.0.1:40002/s"},
        {"http://127.0.0.1:40001", nullptr, STAND_IN, "", "http://127.0.0.1:40001"},
    };
    for (const Case& c : cases) {
        // Both variables are set or cleared for each case, since a value left by the previous row
        // would otherwise carry over.
        for (auto [name, value] : {std::pair{client::ENV_SUPABASE_URL, c.backend},
                                   std::pair{client::ENV_SHARE_PAGE_URL, c.setting}}) {
            if (value != nullptr) setenv(std::string(name).c_str(), value, 1);
            else unsetenv(std::string(name).c_str());
        }
        const std::string built = std::string(c.built) + (c.built == STAND_IN ? std::string(c.path) : "");
        EXPECT_EQ(client::service_page_url(client::ENV_SHARE_PAGE_URL, built, c.path), c.expected) << built;
        // share_page_url takes no arguments and uses its own built-in address and path, so only
        // the rows with the same pair can be compared with it.
        if (c.built == STAND_IN && c.path == "/share") EXPECT_EQ(sends::share_page_url(), c.expected);
    }
    // The environment belongs to the whole process, so it is cleared for the tests that follow.
    // The loop uses EXPECT only, so a failed case doesn't skip this.
    unsetenv(std::string(client::ENV_SUPABASE_URL).c_str());
    unsetenv(std::string(client::ENV_SHARE_PAGE_URL).c_str());
}

TEST(CreateSend, ExpiryAndViewLimits) {
    LocalBackend backend(autoconfirm());
    const Account ana = sign_up("ana@example.com");
    const auto now = std::chrono::floor<std::chrono::seconds>(clock_util::now());
    // Stays in force until the end of the test, so the expiry can be compared as exact text
    // instead of within a tolerance.
    test_support::FixedClock clock(now);
    SupabaseClient client;
    struct Case {
        std::int64_t hours;
        std::int64_t views;
        std::optional<std::chrono::hours> after;  // none: refused before any request
        std::int64_t sent_views;
    };
    // Values below 1 are raised to 1 for hours and views alike: -5 hours and -1 views become one
    // hour and one view. Too many hours are not lowered to the maximum but refused, and INT64_MAX
    // checks that a huge value is caught before it goes into date arithmetic.
    const Case cases[] = {
        {0, 0, std::chrono::hours(1), 1},
        {-5, -1, std::chrono::hours(1), 1},
        {1, 1, std::chrono::hours(1), 1},
        {2, 2, std::chrono::hours(2), 2},
        {168, 10, std::chrono::hours(168), 10},
        {sends::MAX_EXPIRY_HOURS, 5, std::chrono::hours(sends::MAX_EXPIRY_HOURS), 5},
        {sends::MAX_EXPIRY_HOURS + 1, 1, std::nullopt, 0},
        {INT64_MAX, 1, std::nullopt, 0},
    };
    for (const Case& c : cases) {
        // The number of requests so far is also the index of the next one, so
        // requests(TABLE)[before] below is the row this case sent.
        const std::size_t before = backend.requests(TABLE).size();
        auto created = sends::create_send(client, ana.access_token, ana.user_id, "n", "p", "", c.hours, c.views);
        if (!c.after) {
            ASSERT_FALSE(created.has_value()) << c.hours;
            EXPECT_EQ(created.error().text(), "Caducidad del send fuera de rango");
            // An unchanged count shows that the refusal came before anything was sent.
            EXPECT_EQ(backend.requests(TABLE).size(), before);
            continue;
        }
        ASSERT_TRUE(created.has_value()) << c.hours << ": " << created.error().text();
        const json::Value sent = json::Value::parse(backend.requests(TABLE)[before]["body"].get<std::string>());
        const std::string expected = clock_util::timestamp_text(now + *c.after);
        EXPECT_EQ(sent["expires_at"], expected) << c.hours;
        EXPECT_EQ(sent["max_views"], c.sent_views) << c.hours;
        // The caller gets the same expiry text that was sent in the row.
        EXPECT_EQ(created->expires_at, expected) << c.hours;
    }
}

TEST(CreateSend, UnusableReplies) {
    LocalBackend backend(autoconfirm());
    const Account ana = sign_up("ana@example.com");
    const auto now = std::chrono::floor<std::chrono::seconds>(clock_util::now());
    test_support::FixedClock clock(now);
    SupabaseClient client;
    struct Case {
        const char* name;
        int status;
        std::string body;
        std::expected<std::string, std::string> expected;  // the expiry answered, or the error text
    };
    // The expected fallback when the reply has no expiry: the locally computed time, 24 hours
    // ahead as passed to create_send below.
    const std::string local = clock_util::timestamp_text(now + std::chrono::hours(24));
    // A 201 is not enough: the reply has to be an array whose last row has a text id. In "the last
    // row counts" the first row's numeric id does no harm, and the expiry comes from s2. The
    // service's expiry is preferred over the local one when the row has it.
    const Case cases[] = {
        {"empty array", 201, "[]", std::unexpected("Error del servidor: Sin respuesta al crear send")},
        {"numeric id", 201, R"([{"id":7,"expires_at":"X"}])", std::unexpected("Error del servidor: Send sin id")},
        {"not an array", 201, R"({"id":"s"})",
         std::unexpected("Error del servidor: invalid type: map, expected a sequence")},
        {"no expiry in the row", 201, R"([{"id":"s1"}])", local},
        {"the last row counts", 201, R"([{"id":1},{"id":"s2","expires_at":"2030-01-01T00:00:00+00:00"}])",
         "2030-01-01T00:00:00+00:00"},
        {"refused insert", 403, R"({"code":"42501","message":"new row violates row-level security policy for table \"password_sends\""})",
         std::unexpected("La contraseña es demasiado débil. Usa al menos 8 caracteres.")},
        {"server error without body", 500, "",
         std::unexpected("Error del servidor (500) en crear send. Inténtalo de nuevo.")},
    };
    for (const Case& c : cases) {
        backend.script(json::Value{{"method", "POST"}, {"path", TABLE}, {"status", c.status}, {"body", c.body}});
        auto created = sends::create_send(client, ana.access_token, ana.user_id, "n", "p", "", 24, 1);
        // The expected value holds either the expiry or the error text, and that decides which
        // branch the result has to match.
        if (c.expected) {
            ASSERT_TRUE(created.has_value()) << c.name << ": " << created.error().text();
            EXPECT_EQ(created->expires_at, *c.expected) << c.name;
        } else {
            ASSERT_FALSE(created.has_value()) << c.name;
            EXPECT_EQ(created.error().text(), c.expected.error()) << c.name;
        }
    }
}

TEST(Sends, EachAccountSeesAndDeletesOnlyItsOwn) {
    LocalBackend backend(autoconfirm());
    const Account ana = sign_up("ana@example.com");
    const Account bea = sign_up("bea@example.com");
    SupabaseClient client;

    // The table's rules: the creator must be the caller, and a send allows at least one view.
    auto forged = sends::create_send(client, bea.access_token, ana.user_id, "n", "p", "", 1, 1);
    ASSERT_FALSE(forged.has_value());
    EXPECT_EQ(forged.error().http_status, 403);
    // Posted directly because create_send raises 0 views to 1, so the table's own limit could not
    // be reached through it.
    auto zero = client.send("POST", client.rest_url(sends::TABLE_PATH), client.headers(ana.access_token),
                            json::write(json::Value{{"creator_id", ana.user_id}, {"data_enc", "x"}, {"max_views", 0}}));
    ASSERT_TRUE(zero.has_value());
    EXPECT_EQ(zero->status, 400);
    EXPECT_EQ(json::Value::parse(zero->body)["code"], "23514");

    // The order of creation matters, since the list below is expected newest first. value() throws
    // if a creation fails, which ends the test there.
    const auto first = sends::create_send(client, ana.access_token, ana.user_id, "first", "p", "", 1, 1).value();
    const auto second = sends::create_send(client, ana.access_token, ana.user_id, "second", "p", "n", 1, 2).value();
    auto listed = sends::list_sends(client, ana.access_token).value();
    ASSERT_EQ(listed.size(), 2u);
    EXPECT_EQ(listed[0].id, second.id);  // newest first
    EXPECT_EQ(listed[0].name, "second");
    EXPECT_EQ(listed[0].max_views, 2);
    EXPECT_EQ(listed[0].view_count, 0);
    EXPECT_EQ(listed[1].id, first.id);

    // For an account without sends the list is empty and not an error, and it shows nothing of the
    // other account's rows.
    EXPECT_TRUE(sends::list_sends(client, bea.access_token).value().empty());
    // Another account's send matches nothing, so nothing was deleted: a refusal.
    EXPECT_EQ(sends::delete_send(client, bea.access_token, first.id).error().text(),
              "Error del servidor (403) en borrar send. Inténtalo de nuevo.");
    // Confirms with the owner's token that the refused deletion left both rows in place.
    EXPECT_EQ(sends::list_sends(client, ana.access_token).value().size(), 2u);

    ASSERT_TRUE(sends::delete_send(client, ana.access_token, first.id).has_value());
    listed = sends::list_sends(client, ana.access_token).value();
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0].id, second.id);
    // The query part narrows the filter to requests that name a single row, leaving out inserts
    // and lists; the last of them is the owner's deletion. One operand has to be a std::string
    // because TABLE is a plain pointer.
    const json::Value deletes = backend.requests(TABLE + std::string("?id=eq."));
    ASSERT_FALSE(deletes.empty());
    EXPECT_EQ(deletes.back()["method"], "DELETE");
}

TEST(Sends, ListAndDeleteFailures) {
    LocalBackend backend(autoconfirm());
    const Account ana = sign_up("ana@example.com");
    // Its kept-alive connection would hold the stand-in's shutdown below.
    auto client = std::make_unique<SupabaseClient>();
    ASSERT_TRUE(sends::create_send(*client, ana.access_token, ana.user_id, "kept", "p", "", 1, 1).has_value());
    // Two error statuses, then three replies with status 200 whose bodies are no list: null, a
    // single object and JSON that breaks off. None of them may pass as an empty list, which would
    // look like having no sends.
    for (const auto& [status, body] : std::vector<std::pair<int, std::string>>{
             {401, R"({"message":"JWT expired"})"}, {500, ""}, {200, "null"}, {200, R"({"id":"s"})"}, {200, "[1,"}}) {
        backend.script(json::Value{{"method", "GET"}, {"path", TABLE}, {"status", status}, {"body", body}});
        auto listed = sends::list_sends(*client, ana.access_token);
        EXPECT_FALSE(listed.has_value()) << status << body;
    }
    backend.script(json::Value{{"method", "GET"}, {"path", TABLE}, {"status", 500}, {"body", ""}});
    auto failed = sends::list_sends(*client, ana.access_token);
    ASSERT_FALSE(failed.has_value());
    // With no message in the reply, the error text has to name the operation that failed.
    EXPECT_NE(failed.error().text().find("listar sends"), std::string::npos) << failed.error().text();

    backend.script(json::Value{{"method", "DELETE"}, {"path", TABLE}, {"status", 403},
                               {"body", R"({"code":"42501","message":"permission denied for table password_sends"})"}});
    // An id with a blank and a slash, to see how it is put into the query.
    auto refused = sends::delete_send(*client, ana.access_token, "a b/c");
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().text(), "La contraseña es demasiado débil. Usa al menos 8 caracteres.");
    // The id is percent-encoded, blank as %20 and slash as %2F, so it stays one filter value and
    // can't change the rest of the URL.
    EXPECT_EQ(backend.requests(TABLE).back()["path"], std::string(TABLE) + "?id=eq.a%20b%2Fc");

    client.reset();
    backend.stop();
    // A new client is enough here: the token is only text, and the request fails before anything
    // could check it.
    SupabaseClient offline_client;
    auto offline = sends::list_sends(offline_client, ana.access_token);
    ASSERT_FALSE(offline.has_value());
    // Here the connection error does carry a Spanish prefix, followed by the detail, unlike the
    // breach lookup's plain client text.
    EXPECT_TRUE(offline.error().text().starts_with("Sin conexión: ")) << offline.error().text();
}

}  // namespace
