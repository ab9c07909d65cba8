#include "extension/browser_ext.h"

#include "common/diagnostics.h"
#include "common/http.h"
#include "test_support.h"

#include <asio/connect.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read.hpp>
#include <asio/read_until.hpp>
#include <asio/write.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/time.h>
#include <httplib.h>

#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

using browser_ext::Headers;
using test_support::key_of;
using test_support::TempDir;

namespace {

constexpr std::string_view TOKEN = "0123456789abcdef0123456789abcdef0123456789abcdef";

TEST(BrowserExtAuth, TokenHeaders) {
    struct Case {
        std::string_view name;
        Headers headers;
        std::optional<std::string> stored;
        bool expected;
    };
    const std::string token(TOKEN);
    const Case cases[] = {
        {"no header", {}, token, false},
        {"x-velmo-token", {{"x-velmo-token", token}}, token, true},
        {"header name in any case", {{"X-Velmo-TOKEN", token}}, token, true},
        {"prefix twice", {{"x-velmo-token", "Bearer Bearer " + token}}, token, true},
        {"lower-case prefix stays", {{"x-velmo-token", "bearer " + token}}, token, false},
        {"blank before the prefix stops removal", {{"x-velmo-token", " Bearer " + token}}, token, false},
        {"blanks and tabs around", {{"x-velmo-token", " \t" + token + "\t "}}, token, true},
        {"byte above 0x7E", {{"x-velmo-token", token + "\xc3\xa9"}}, token, false},
        {"control byte", {{"x-velmo-token", token + "\x01"}}, token, false},
        {"other letter case", {{"x-velmo-token", "0123456789ABCDEF0123456789abcdef0123456789abcdef"}}, token, false},
        {"prefix of the token", {{"x-velmo-token", token.substr(0, 47)}}, token, false},
        {"authorization with Bearer", {{"Authorization", "Bearer " + token}}, token, true},
        {"authorization bare", {{"authorization", token}}, token, true},
        {"wrong x-velmo-token settles it", {{"x-velmo-token", "nope"}, {"authorization", token}}, token, false},
        {"unreadable x-velmo-token settles it", {{"x-velmo-token", "\xff"}, {"authorization", token}}, token, false},
        {"first value counts", {{"x-velmo-token", "nope"}, {"x-velmo-token", token}}, token, false},
        {"first value right", {{"x-velmo-token", token}, {"x-velmo-token", "nope"}}, token, true},
        {"no setting, empty header", {{"x-velmo-token", ""}}, std::nullopt, false},
        {"no setting, some token", {{"x-velmo-token", token}}, std::nullopt, false},
        {"empty setting refuses an empty header", {{"x-velmo-token", ""}}, std::string(), false},
        {"empty setting refuses a blank Bearer", {{"authorization", "Bearer "}}, std::string(), false},
    };
    for (const Case& c : cases) {
        TempDir dir;
        auto db = database::Database::open(dir.file("vault.db")).value();
        if (c.stored) {
            ASSERT_TRUE(db.set_setting(browser_ext::TOKEN_SETTING, *c.stored));
        }
        EXPECT_EQ(browser_ext::auth_ok(c.headers, db), c.expected) << c.name;
    }
}

TEST(BrowserExtDomain, ExtractDomain) {
    struct Case {
        std::string_view url;
        std::string_view expected;
    };
    const Case cases[] = {
        {"Example.COM:8443/login", "example.com"},
        {"ftp://Example.COM:8443/login", "example.com"},
        {"https://www.www.example.com/a", "example.com"},
        {"https://WWW.Example.com", "www.example.com"},
        {"https://user:secret@example.com/", "example.com"},
        {"https://user@example.com/", "example.com"},
        {"https://bank.com:x@evil.example/", "evil.example"},
        {"https://a@b@evil.example:1/", "evil.example"},
        {"https://evil.example?@bank.com", "evil.example"},
        {"https://evil.example#@bank.com", "evil.example"},
        {"https://evil.example\\@bank.com", "evil.example"},
        {"https://evil.example?x.bank.com", "evil.example"},
        {"https://evil.example#x.bank.com", "evil.example"},
        {"https://evil.example%23.bank.com", ""},
        {"https://example.com/@user", "example.com"},
        {"example.com?x=1", "example.com"},
        {"", ""},
        {"://", ""},
        {"javascript:alert('bank.com')", ""},
        {"https://ÉCOLE.fr", "xn--cole-9oa.fr"},
        {"https://İSTANBUL.example", "xn--istanbul-o0e.example"},
        {"https://www.bank.com./", "bank.com"},
        {"https://0x7f.1:8080/", "127.0.0.1"},
        {"https://[::1]:8080/", "[::1]"},
        {"a://b://c/", "b"},
        {"example.com ", "example.com"},
    };
    for (const Case& c : cases) EXPECT_EQ(browser_ext::extract_domain(c.url), c.expected) << c.url;
}

TEST(BrowserExtDomain, DomainMatches) {
    struct Case {
        std::string_view entry_url;
        std::string_view domain;
        bool expected;
    };
    const Case cases[] = {
        {"https://example.com/login", "example.com", true},
        {"https://example.com/login", "login.example.com", true},
        {"https://example.com/login", "myexample.com", false},
        {"https://login.example.com", "example.com", false},
        {"https://login.example.com", "shop.example.com", false},
        {"https://www.Example.com:443/", "a.b.example.com", true},
        {":///nowhere", "", false},
        {":///nowhere", "example.", false},
        {":///nowhere", "example.com", false},
        {"https://example.com", "", false},
        {"https://bücher.example", "xn--bcher-kva.example", true},
        {"https://bücher.example", "login.xn--bcher-kva.example", true},
    };
    for (const Case& c : cases)
        EXPECT_EQ(browser_ext::domain_matches(c.entry_url, c.domain), c.expected) << c.entry_url << " / " << c.domain;
}

TEST(BrowserExtQuery, SearchQueryDecoding) {
    struct Case {
        std::string_view query;
        std::optional<std::string> url;
        std::string_view error = "";
    };
    const Case cases[] = {
        {"", std::nullopt},
        {"other=1", std::nullopt},
        {"url=", ""},
        {"url", ""},
        {"url=a+b%20c%2Fd", "a b c/d"},
        {"x=1&url=https%3A%2F%2Fexample.com", "https://example.com"},
        {"u%72l=x", "x"},
        {"&&url=a&", "a"},
        {"url=%FF", "\xef\xbf\xbd"},
        {"url=%zz%4", "%zz%4"},
        {"url=a=b", "a=b"},
        {"url=1&url=2", std::nullopt, "duplicate field `url`"},
        {"url&url", std::nullopt, "duplicate field `url`"},
    };
    for (const Case& c : cases) {
        auto parsed = browser_ext::parse_search_query(c.query);
        if (!c.error.empty()) {
            ASSERT_FALSE(parsed) << c.query;
            EXPECT_EQ(parsed.error(), c.error);
            continue;
        }
        ASSERT_TRUE(parsed) << c.query;
        EXPECT_EQ(parsed->url, c.url) << c.query;
    }
}

// A vault with the token stored, its bridge on a free port and a client for it.
struct Bridge {
    TempDir dir;
    vault::SharedVault state;
    std::unique_ptr<browser_ext::Server> server;
    std::unique_ptr<httplib::Client> client;

    explicit Bridge(bool unlocked = true, std::optional<std::string> token = std::string(TOKEN),
                    browser_ext::Limits limits = {}) {
        auto vault = vault::Vault::open(dir.file("vault.db")).value();
        if (unlocked) vault.install_key(key_of(0x42));
        if (token) {
            EXPECT_TRUE(vault.db.set_setting(browser_ext::TOKEN_SETTING, *token));
        }
        state = std::make_shared<vault::VaultState>(std::move(vault));
        server = browser_ext::start_server(state, 0, limits).value();
        client = std::make_unique<httplib::Client>("127.0.0.1", server->port());
    }

    std::int64_t add(std::string title, std::string url, std::string type = "password", std::string totp = "") {
        vault::EntryInput input{std::move(title), "user-" + url, "pw-" + url, url, "", "General", std::move(type),
                                std::move(totp), "[]", ""};
        return state->lock()->add_entry(input).value();
    }

    static httplib::Headers auth() { return {{"x-velmo-token", std::string(TOKEN)}}; }

    httplib::Result post(const std::string& path, const std::string& body, const std::string& type = "application/json",
                         httplib::Headers headers = auth()) {
        return client->Post(path.c_str(), headers, body, type.c_str());
    }
};

// Sends raw bytes and reads until the server closes the connection.
std::string raw_exchange(std::uint16_t port, std::string_view request) {
    asio::io_context io;
    asio::ip::tcp::socket socket(io);
    socket.connect({asio::ip::make_address_v4("127.0.0.1"), port});
    asio::write(socket, asio::buffer(request));
    std::string reply;
    std::error_code ec;
    asio::read(socket, asio::dynamic_buffer(reply), ec);
    return reply;
}

std::vector<std::int64_t> ids_of(const std::string& body) {
    std::vector<std::int64_t> ids;
    const json::Value hits = json::parse_strict(body).value();
    for (const auto& hit : hits) ids.push_back(hit["id"].get<std::int64_t>());
    return ids;
}

TEST(BrowserExtServer, StatusAndRouterDefaults) {
    struct Case {
        std::string_view method;
        std::string_view path;
        int status;
        std::string_view allow = "";
    };
    const Case cases[] = {
        {"GET", "/api/status?x=1", 200},
        {"GET", "/api/status/", 404},
        {"GET", "/API/status", 404},
        {"GET", "/api/%73tatus", 404},
        {"GET", "/", 404},
        {"POST", "/nowhere", 404},
        {"POST", "/api/status", 405, "GET,HEAD"},
        {"DELETE", "/api/search", 405, "GET,HEAD"},
        {"GET", "/api/fill", 405, "POST"},
        {"PUT", "/api/save", 405, "POST"},
    };
    Bridge bridge;
    for (const Case& c : cases) {
        httplib::Request request;
        request.method = c.method;
        request.path = c.path;
        auto res = bridge.client->send(request);
        ASSERT_TRUE(res) << c.path;
        EXPECT_EQ(res->status, c.status) << c.method << " " << c.path;
        EXPECT_EQ(res->get_header_value("allow"), c.allow) << c.path;
        EXPECT_EQ(res->get_header_value("access-control-allow-origin"), "*") << c.path;
        EXPECT_EQ(res->get_header_value("access-control-expose-headers"), "*") << c.path;
        EXPECT_EQ(res->get_header_value("vary"),
                  "origin, access-control-request-method, access-control-request-headers");
        if (c.status != 200) {
            EXPECT_EQ(res->body, "") << c.path;
            EXPECT_FALSE(res->has_header("content-type")) << c.path;
        }
    }
    auto status = bridge.client->Get("/api/status");
    EXPECT_EQ(status->body, R"({"locked":false,"app":"Tessarine","version":"1.0.5"})");
    EXPECT_EQ(status->get_header_value("content-type"), "application/json");

    auto head = bridge.client->Head("/api/status");
    EXPECT_EQ(head->status, 200);
    EXPECT_EQ(head->body, "");
    EXPECT_EQ(head->get_header_value("content-length"), std::to_string(status->body.size()));
}

TEST(BrowserExtServer, OptionsAnsweredByCorsLayer) {
    Bridge bridge(false, std::nullopt);
    for (const char* path : {"/api/fill", "/api/status", "/anything/else"}) {
        auto res = bridge.client->Options(path);
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, 200) << path;
        EXPECT_EQ(res->body, "");
        EXPECT_EQ(res->get_header_value("access-control-allow-origin"), "*");
        EXPECT_EQ(res->get_header_value("access-control-allow-methods"), "*");
        EXPECT_EQ(res->get_header_value("access-control-allow-headers"), "*");
        EXPECT_FALSE(res->has_header("access-control-expose-headers"));
        EXPECT_FALSE(res->has_header("access-control-allow-credentials"));
        EXPECT_FALSE(res->has_header("access-control-max-age"));
        EXPECT_FALSE(res->has_header("allow"));
    }
}

TEST(BrowserExtServer, TokenAndLockStatuses) {
    struct Case {
        std::string_view name;
        bool unlocked;
        std::optional<std::string> stored;
        httplib::Headers headers;
        int search_status;
        bool locked_reply;
    };
    const std::string token(TOKEN);
    const Case cases[] = {
        {"locked, wrong token", false, token, {{"x-velmo-token", "nope"}}, 401, true},
        {"locked, no token", false, token, {}, 401, true},
        {"locked, right token", false, token, {{"x-velmo-token", token}}, 403, true},
        {"unlocked, right token", true, token, {{"authorization", "Bearer " + token}}, 200, false},
        {"unlocked, no setting", true, std::nullopt, {{"x-velmo-token", ""}}, 401, false},
        {"unlocked, empty setting", true, std::string(), {{"x-velmo-token", ""}}, 401, false},
    };
    for (const Case& c : cases) {
        Bridge bridge(c.unlocked, c.stored);
        auto search = bridge.client->Get("/api/search", c.headers);
        ASSERT_TRUE(search) << c.name;
        EXPECT_EQ(search->status, c.search_status) << c.name;
        if (c.search_status != 200) {
            EXPECT_EQ(search->body, "") << c.name;
        }
        EXPECT_EQ(search->get_header_value("access-control-allow-origin"), "*") << c.name;
        auto fill = bridge.post("/api/fill", R"({"id":1})", "application/json", c.headers);
        EXPECT_EQ(fill->status, c.search_status == 200 ? 404 : c.search_status) << c.name;
        auto status = bridge.client->Get("/api/status");
        EXPECT_EQ(json::parse_strict(status->body).value()["locked"], c.locked_reply) << c.name;
    }
}

TEST(BrowserExtServer, RequestRejections) {
    struct Case {
        std::string_view path;
        std::string_view content_type;
        std::string_view body;
        int status;
        std::string_view text;  // a prefix when it ends with "…"
    };
    const Case cases[] = {
        {"/api/fill", "", R"({"id":1})", 415, "Expected request with `Content-Type: application/json`"},
        {"/api/save", "text/plain", R"({"id":1})", 415, "Expected request with `Content-Type: application/json`"},
        {"/api/fill", "application/jsonx", R"({"id":1})", 415, "Expected request with `Content-Type: application/json`"},
        {"/api/fill", "application/json", "", 400, "Failed to parse the request body as JSON: …"},
        {"/api/fill", "application/json", R"({"id":1} x)", 400, "Failed to parse the request body as JSON: …"},
        {"/api/fill", "application/json", R"({"id":)", 400, "Failed to parse the request body as JSON: …"},
        {"/api/fill", "application/json; charset=utf-8", R"({"id":"5"})", 422,
         "Failed to deserialize the JSON body into the target type: id: invalid type: string \"5\", expected i64"},
        {"/api/fill", "application/json", R"({"id":1.0})", 422,
         "Failed to deserialize the JSON body into the target type: id: invalid type: floating point `1.0`, expected i64"},
        {"/api/fill", "application/vnd.api+json", "{}", 422,
         "Failed to deserialize the JSON body into the target type: missing field `id`"},
        {"/api/fill", "application/json", R"({"id":1,"id":2})", 422,
         "Failed to deserialize the JSON body into the target type: duplicate field `id`"},
        {"/api/fill", "application/json", "5", 422,
         "Failed to deserialize the JSON body into the target type: invalid type: integer `5`, expected struct FillReq"},
        {"/api/fill", "application/json", "[]", 422,
         "Failed to deserialize the JSON body into the target type: invalid length 0, expected struct FillReq with 1 element"},
        {"/api/save", "application/json", R"({"url":"u"})", 422,
         "Failed to deserialize the JSON body into the target type: missing field `title`"},
        {"/api/save", "application/json", R"({"title":"t","username":null,"password":"p","url":"u"})", 422,
         "Failed to deserialize the JSON body into the target type: username: invalid type: null, expected a string"},
        {"/api/save", "application/json", R"(["t","u","p"])", 422,
         "Failed to deserialize the JSON body into the target type: invalid length 3, expected struct SaveReq with 4 elements"},
    };
    Bridge bridge(false, std::nullopt);  // no token, locked: rejections come first
    for (const Case& c : cases) {
        auto res = bridge.post(std::string(c.path), std::string(c.body), std::string(c.content_type), {});
        ASSERT_TRUE(res) << c.body;
        EXPECT_EQ(res->status, c.status) << c.body;
        EXPECT_EQ(res->get_header_value("content-type"), "text/plain; charset=utf-8") << c.body;
        EXPECT_EQ(res->get_header_value("access-control-allow-origin"), "*") << c.body;
        if (c.text.ends_with("…")) {
            const std::string_view prefix = c.text.substr(0, c.text.size() - std::string_view("…").size());
            EXPECT_TRUE(res->body.starts_with(prefix)) << res->body;
            EXPECT_NE(res->body.find("line 1 column"), std::string::npos) << res->body;
        } else {
            EXPECT_EQ(res->body, c.text);
        }
    }
    auto search = bridge.client->Get("/api/search?url=a&url=b");
    EXPECT_EQ(search->status, 400);
    EXPECT_EQ(search->body, "Failed to deserialize query string: duplicate field `url`");
    // A JSON content type in capitals passes on to the token test.
    EXPECT_EQ(bridge.post("/api/fill", R"({"id":1})", "Application/JSON", {})->status, 401);
}

TEST(BrowserExtServer, BodyLimit) {
    Bridge bridge(true);
    const std::string json = R"({"id":1})";
    auto padded = [&](std::size_t size) { return json + std::string(size - json.size(), ' '); };

    auto at_limit = bridge.post("/api/fill", padded(browser_ext::BODY_LIMIT));
    EXPECT_EQ(at_limit->status, 404);  // read, parsed and looked up

    auto over = bridge.post("/api/fill", padded(browser_ext::BODY_LIMIT + 1));
    ASSERT_TRUE(over);
    EXPECT_EQ(over->status, 413);
    EXPECT_EQ(over->body, "Failed to buffer the request body: length limit exceeded");

    // The limit holds for chunked bodies too, counted over the chunks.
    const std::string chunk(1 << 20, ' ');
    std::string request = "POST /api/fill HTTP/1.1\r\nhost: x\r\ncontent-type: application/json\r\n"
                          "transfer-encoding: chunked\r\n\r\n";
    for (int i = 0; i < 3; ++i) request += fmt::format("{:x}\r\n{}\r\n", chunk.size(), chunk);
    request += "0\r\n\r\n";
    const std::string reply = raw_exchange(bridge.server->port(), request);
    EXPECT_TRUE(reply.starts_with("HTTP/1.1 413 Payload Too Large\r\n")) << reply.substr(0, 40);
    EXPECT_TRUE(reply.ends_with("\r\n\r\nFailed to buffer the request body: length limit exceeded"));
}

TEST(BrowserExtServer, RawFraming) {
    struct Case {
        std::string_view name;
        std::string_view request;
        std::string_view reply_start;
        std::string_view also = "";  // found somewhere in the reply
    };
    const Case cases[] = {
        {"chunked body with extension and trailer",
         "POST /api/fill HTTP/1.1\r\ncontent-type: application/json\r\nx-velmo-token: nope\r\n"
         "transfer-encoding: chunked\r\nconnection: close\r\n\r\n3;x=y\r\n{\"i\r\n5\r\nd\":1}\r\n0\r\nt: 1\r\n\r\n",
         "HTTP/1.1 401 Unauthorized\r\n"},
        {"bad chunk size", "POST /api/fill HTTP/1.1\r\ncontent-type: application/json\r\ntransfer-encoding: chunked\r\n\r\nzz\r\n",
         "HTTP/1.1 400 Bad Request\r\n", "Failed to buffer the request body: invalid chunk size line"},
        {"two requests on one connection",
         "GET /api/status HTTP/1.1\r\n\r\nGET /none HTTP/1.1\r\nconnection: close\r\n\r\n",
         "HTTP/1.1 200 OK\r\n", "HTTP/1.1 404 Not Found\r\n"},
        {"bare line feeds", "GET /api/status HTTP/1.0\n\n", "HTTP/1.1 200 OK\r\n", "\"version\":\"1.0.5\"}"},
        {"malformed request line", "GARBAGE\r\n\r\n", "HTTP/1.1 400 Bad Request\r\n"},
        {"header folding", "GET /api/status HTTP/1.1\r\na: b\r\n c\r\n\r\n", "HTTP/1.1 400 Bad Request\r\n"},
        {"length and chunked together",
         "POST /api/fill HTTP/1.1\r\ncontent-length: 3\r\ntransfer-encoding: chunked\r\n\r\n", "HTTP/1.1 400 Bad Request\r\n"},
        {"unknown version", "GET /api/status HTTP/2.0\r\n\r\n", "HTTP/1.1 505 HTTP Version Not Supported\r\n"},
        {"HEAD search without token", "HEAD /api/search HTTP/1.1\r\nconnection: close\r\n\r\n",
         "HTTP/1.1 401 Unauthorized\r\n", "content-length: 0\r\nconnection: close\r\n\r\n"},
    };
    Bridge bridge(true);
    for (const Case& c : cases) {
        const std::string reply = raw_exchange(bridge.server->port(), c.request);
        EXPECT_TRUE(reply.starts_with(c.reply_start)) << c.name << ": " << reply;
        EXPECT_NE(reply.find(c.also), std::string::npos) << c.name << ": " << reply;
    }
    const std::string big_head = "GET /api/status HTTP/1.1\r\nx: " + std::string(70'000, 'a') + "\r\n\r\n";
    EXPECT_TRUE(raw_exchange(bridge.server->port(), big_head).starts_with("HTTP/1.1 431 "));

    // A client that waits for "100 Continue" gets it before it sends the body.
    asio::io_context io;
    asio::ip::tcp::socket socket(io);
    socket.connect({asio::ip::make_address_v4("127.0.0.1"), bridge.server->port()});
    asio::write(socket, asio::buffer(fmt::format("POST /api/fill HTTP/1.1\r\ncontent-type: application/json\r\n"
                                                 "x-velmo-token: {}\r\nexpect: 100-continue\r\ncontent-length: 8\r\n"
                                                 "connection: close\r\n\r\n",
                                                 TOKEN)));
    std::string interim;
    asio::read_until(socket, asio::dynamic_buffer(interim), "\r\n\r\n");
    EXPECT_EQ(interim, "HTTP/1.1 100 Continue\r\n\r\n");
    asio::write(socket, asio::buffer(std::string_view(R"({"id":7})")));
    std::string reply;
    std::error_code ec;
    asio::read(socket, asio::dynamic_buffer(reply), ec);
    EXPECT_TRUE(reply.starts_with("HTTP/1.1 404 Not Found\r\n")) << reply;
}

// A client socket whose reads give up after `wait`, so a server that never closes fails the
// test instead of hanging it.
struct SlowClient {
    SlowClient(std::uint16_t port, std::chrono::seconds wait) : socket(io) {
        socket.connect({asio::ip::make_address_v4("127.0.0.1"), port});
        const timeval limit{static_cast<time_t>(wait.count()), 0};
        setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    }
    // Everything the server sends until it closes; `closed` is false when the wait ran out.
    std::string read_to_end(bool& closed) {
        std::string reply;
        std::error_code ec;
        asio::read(socket, asio::dynamic_buffer(reply), ec);
        closed = ec == asio::error::eof || ec == asio::error::connection_reset;
        return reply;
    }
    asio::io_context io;
    asio::ip::tcp::socket socket;
};

TEST(BrowserExtServer, StalledClientsAreCutOffWithoutHoldingOthers) {
    using namespace std::chrono_literals;
    Bridge bridge(true, std::string(TOKEN), browser_ext::Limits{300ms, 300ms, 4});
    const auto port = bridge.server->port();

    struct Case {
        const char* name;
        std::string sent;
    };
    const Case cases[] = {
        {"nothing sent", ""},
        {"head cut off", "GET /api/status HTTP/1.1\r\nhost: 127.0.0.1\r\n"},
        {"body cut off", fmt::format("POST /api/fill HTTP/1.1\r\ncontent-type: application/json\r\n"
                                     "x-velmo-token: {}\r\ncontent-length: 20\r\n\r\n{{\"id\"",
                                     TOKEN)},
        {"chunked body cut off", fmt::format("POST /api/fill HTTP/1.1\r\ncontent-type: application/json\r\n"
                                             "x-velmo-token: {}\r\ntransfer-encoding: chunked\r\n\r\n5\r\n{{\"i",
                                             TOKEN)},
        {"idle after a kept-alive answer", "GET /api/status HTTP/1.1\r\nhost: 127.0.0.1\r\n\r\n"},
    };
    for (const Case& c : cases) {
        SlowClient slow(port, 10s);
        if (!c.sent.empty()) asio::write(slow.socket, asio::buffer(c.sent));
        // A well-behaved client is served while the slow one stalls.
        const auto answer = bridge.client->Get("/api/status");
        ASSERT_TRUE(answer) << c.name;
        EXPECT_EQ(answer->status, 200) << c.name;

        const auto started = std::chrono::steady_clock::now();
        bool closed = false;
        const std::string reply = slow.read_to_end(closed);
        EXPECT_TRUE(closed) << c.name;
        EXPECT_LT(std::chrono::steady_clock::now() - started, 5s) << c.name;
        if (std::string_view(c.name).starts_with("idle")) EXPECT_TRUE(reply.starts_with("HTTP/1.1 200 OK\r\n")) << reply;
        else EXPECT_EQ(reply.find("200 OK"), std::string::npos) << c.name << ": " << reply;
    }

}

TEST(BrowserExtServer, ConnectionsBeyondTheCapAreClosed) {
    using namespace std::chrono_literals;
    Bridge bridge(true, std::string(TOKEN), browser_ext::Limits{300ms, 300ms, 4});
    const auto port = bridge.server->port();
    // The held ones time out and free their places.
    std::vector<std::unique_ptr<SlowClient>> held;
    for (int i = 0; i < 4; ++i) held.push_back(std::make_unique<SlowClient>(port, 10s));
    SlowClient extra(port, 10s);
    bool closed = false;
    EXPECT_EQ(extra.read_to_end(closed), "");
    EXPECT_TRUE(closed);
    for (auto& client : held) {
        client->read_to_end(closed);
        EXPECT_TRUE(closed);
    }
    const auto after = bridge.client->Get("/api/status");
    ASSERT_TRUE(after);
    EXPECT_EQ(after->status, 200);
}

TEST(BrowserExtRoutes, Search) {
    Bridge bridge;
    const auto parent = bridge.add("Parent", "https://example.com/login");
    const auto login = bridge.add("Login", "https://login.example.com");
    const auto shop = bridge.add("Shop", "https://shop.example.com");
    const auto no_url = bridge.add("Note", "", "note");
    const auto empty_host = bridge.add("Odd", ":///path");
    const auto trashed = bridge.add("Gone", "https://example.com");
    ASSERT_TRUE(bridge.state->lock()->db.delete_entry(trashed));

    struct Case {
        std::string_view query;
        std::vector<std::int64_t> expected;
    };
    const Case cases[] = {
        {"", {parent, login, shop, no_url, empty_host}},
        {"?url=https%3A%2F%2Flogin.example.com%2Fx", {parent, login}},
        {"?url=https://WWW.login.example.com:8443/a?b", {parent, login}},
        {"?url=", {}},
        {"?url", {}},
        {"?url=nothing.example", {}},
    };
    for (const Case& c : cases) {
        auto res = bridge.client->Get(fmt::format("/api/search{}", c.query), Bridge::auth());
        ASSERT_EQ(res->status, 200) << c.query;
        EXPECT_EQ(res->get_header_value("content-type"), "application/json");
        EXPECT_EQ(ids_of(res->body), c.expected) << c.query;
    }
    auto one = bridge.client->Get("/api/search?url=login.example.com", Bridge::auth());
    EXPECT_EQ(json::parse_strict(one->body).value()[1].dump(),
              fmt::format(R"({{"id":{},"title":"Login","username":"user-https://login.example.com",)"
                          R"("url":"https://login.example.com","has_totp":false}})",
                          login));
    EXPECT_TRUE(bridge.state->lock()->db.get_access_log(10).value().empty());
}

// What the extension sends is the page's address; whatever a hostile page hides in it, only
// the host the browser shows may reach another site's logins, by search or by fill.
TEST(BrowserExtRoutes, LookalikePagesGetNoOtherSitesLogins) {
    Bridge bridge;
    const auto bank = bridge.add("Bank", "https://bank.com/login");
    const auto evil = bridge.add("Evil", "https://evil.example");
    const auto tricky = bridge.add("Tricky", "https://evil.example?x.bank.com");

    struct Case {
        std::string_view page;
        std::vector<std::int64_t> expected;
    };
    const Case cases[] = {
        {"https://evil.example?x.bank.com", {evil, tricky}},
        {"https://evil.example#x.bank.com", {evil, tricky}},
        {"https://evil.example\\@bank.com/", {evil, tricky}},
        {"https:evil.example?bank.com", {evil, tricky}},
        {"https://bank.com:443@evil.example/", {evil, tricky}},
        {"https://bank.com.evil.example/", {evil, tricky}},
        {"https://evil.example%23.bank.com/", {}},
        {"https://evil.example%2F.bank.com/", {}},
        {"https://b\xd0\xb0nk.com/", {}},
        {"https://xn--bnk-6cd.com/", {}},
        {"javascript:alert(1)//bank.com", {}},
        {"data:text/html,bank.com", {}},
        {"https://bank.com/", {bank}},
        {"https://bank.com./", {bank}},
        {"https://WWW.BANK.COM/login", {bank}},
        {"https://login.bank.com:8443/?next=evil.example", {bank}},
    };
    const auto encode = [](std::string_view text) {
        std::string out;
        for (unsigned char c : text) out += fmt::format("%{:02X}", c);
        return out;
    };
    for (const Case& c : cases) {
        auto res = bridge.client->Get(fmt::format("/api/search?url={}", encode(c.page)), Bridge::auth());
        ASSERT_EQ(res->status, 200) << c.page;
        const std::vector<std::int64_t> hits = ids_of(res->body);
        EXPECT_EQ(hits, c.expected) << c.page;
        for (std::int64_t id : hits) {
            auto fill = bridge.post("/api/fill", fmt::format(R"({{"id":{}}})", id));
            ASSERT_EQ(fill->status, 200) << c.page;
            const bool bank_expected = std::ranges::find(c.expected, bank) != c.expected.end();
            EXPECT_EQ(fill->body.find("pw-https://bank.com/login") != std::string::npos, bank_expected && id == bank)
                << c.page;
        }
    }
}

TEST(BrowserExtRoutes, ConcurrentSearchesKeepTheirOwnToken) {
    Bridge bridge;
    const auto site = bridge.add("Site", "https://site.example");
    bridge.add("Other", "https://other.example");
    std::vector<std::thread> clients;
    std::vector<std::vector<int>> statuses(16);
    std::vector<std::vector<std::string>> bodies(16);
    for (int c = 0; c < 16; ++c) {
        clients.emplace_back([&, c] {
            httplib::Client client("127.0.0.1", bridge.server->port());
            const httplib::Headers headers{{"x-velmo-token", c % 2 == 0 ? std::string(TOKEN) : "wrong"}};
            for (int i = 0; i < 8; ++i) {
                auto res = client.Get("/api/search?url=www.site.example", headers);
                statuses[c].push_back(res ? res->status : -1);
                bodies[c].push_back(res ? res->body : "");
            }
        });
    }
    for (auto& client : clients) client.join();
    const Headers headers{{"x-velmo-token", std::string(TOKEN)}};
    const std::string expected = browser_ext::handle_search(bridge.state, headers, {"site.example"}).body;
    EXPECT_EQ(ids_of(expected), std::vector<std::int64_t>{site});
    for (int c = 0; c < 16; ++c) {
        for (std::size_t i = 0; i < statuses[c].size(); ++i) {
            EXPECT_EQ(statuses[c][i], c % 2 == 0 ? 200 : 401) << c;
            EXPECT_EQ(bodies[c][i], c % 2 == 0 ? expected : "") << c;
        }
    }
}

TEST(BrowserExtRoutes, Fill) {
    Bridge bridge;
    const auto plain = bridge.add("Plain", "https://plain.example");
    const auto with_code = bridge.add("Code", "https://code.example", "password", "JBSWY3DPEHPK3PXP");
    const auto bad_code = bridge.add("Bad", "https://bad.example", "password", "1!!1");
    const auto trashed = bridge.add("Gone", "https://gone.example");
    ASSERT_TRUE(bridge.state->lock()->db.delete_entry(trashed));

    auto res = bridge.post("/api/fill", fmt::format(R"({{"id":{}}})", plain));
    ASSERT_EQ(res->status, 200);
    EXPECT_EQ(res->body, R"({"username":"user-https://plain.example","password":"pw-https://plain.example","totp":null})");

    res = bridge.post("/api/fill", fmt::format("[{}]", with_code));
    ASSERT_EQ(res->status, 200);
    const auto code = json::parse_strict(res->body).value()["totp"].get<std::string>();
    EXPECT_TRUE(std::regex_match(code, std::regex("[0-9]{6}"))) << code;

    res = bridge.post("/api/fill", fmt::format(R"({{"id":{},"extra":true}})", bad_code));
    ASSERT_EQ(res->status, 200);
    EXPECT_EQ(json::parse_strict(res->body).value()["totp"], nullptr);

    EXPECT_EQ(bridge.post("/api/fill", fmt::format(R"({{"id":{}}})", trashed))->status, 404);
    EXPECT_EQ(bridge.post("/api/fill", R"({"id":999})")->status, 404);

    auto vault = bridge.state->lock();
    const auto log = vault->db.get_access_log(10).value();
    ASSERT_EQ(log.size(), 3u);
    EXPECT_EQ(log[0].event_type, "ext_fill");
    EXPECT_EQ(log[0].detail, "https://bad.example");  // newest first
    const auto used = vault->get_recent_entries(-1).value();
    EXPECT_EQ(used.size(), 3u);
}

TEST(BrowserExtRoutes, Save) {
    Bridge bridge;
    const std::string body = R"({"title":"","username":"","password":"","url":"https://Site.example:8443/login?a=1"})";
    auto first = bridge.post("/api/save", body);
    auto second = bridge.post("/api/save", body);
    ASSERT_EQ(first->status, 200);
    ASSERT_EQ(second->status, 200);
    const auto first_id = json::parse_strict(first->body).value()["id"].get<std::int64_t>();
    const auto second_id = json::parse_strict(second->body).value()["id"].get<std::int64_t>();
    EXPECT_NE(first_id, second_id);
    EXPECT_EQ(first->body, fmt::format(R"({{"id":{}}})", first_id));

    auto vault = bridge.state->lock();
    const auto entries = vault->get_all_active_entries_decrypted().value();
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].title, "");
    EXPECT_EQ(entries[0].category, "General");
    EXPECT_EQ(entries[0].entry_type, "password");
    EXPECT_EQ(entries[0].url, "https://Site.example:8443/login?a=1");
    EXPECT_FALSE(entries[0].is_favorite);
    EXPECT_FALSE(entries[0].last_used_at.has_value());
    const auto log = vault->db.get_access_log(10).value();
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[0].event_type, "ext_save");
    EXPECT_EQ(log[0].detail, "https://Site.example:8443/login?a=1");
}

TEST(BrowserExtRoutes, NewTokenTakesEffectAtOnce) {
    Bridge bridge;
    EXPECT_EQ(bridge.client->Get("/api/search", Bridge::auth())->status, 200);
    ASSERT_TRUE(bridge.state->lock()->db.set_setting(browser_ext::TOKEN_SETTING, std::string(48, 'a')));
    EXPECT_EQ(bridge.client->Get("/api/search", Bridge::auth())->status, 401);
    EXPECT_EQ(bridge.client->Get("/api/search", {{"x-velmo-token", std::string(48, 'a')}})->status, 200);
}

TEST(BrowserExtServer, PortTakenLeavesOneWarning) {
    Bridge first;
    std::vector<std::string> lines;
    diag::set_sink([&](std::string_view level, std::string_view target, std::string_view text) {
        lines.push_back(fmt::format("{} {} {}", level, target, text));
    });
    EXPECT_FALSE(browser_ext::start_server(first.state, first.server->port()));
    browser_ext::serve_browser_ext(first.state, first.server->port());
    diag::set_sink(nullptr);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(lines[0].starts_with("warn tessarine_lib::browser_ext Browser ext server error: ")) << lines[0];
    EXPECT_EQ(first.client->Get("/api/status")->status, 200);
}

}  // namespace
