/*
 * Exercises avatar checks and uploads, profile reads and writes, and Discord linking over real
 * loopback HTTP. Most tests put a scripted reply into LocalBackend, make one call, compare the
 * value or error text, then inspect the requests the backend recorded. RawEndpoint replaces it
 * where the exact bytes on the wire matter or where the peer must stall. MediaEnv points uploads
 * at the chosen endpoint through an environment variable, so it has to stay alive during the
 * upload. Timeouts are process-wide settings here, and the test that shortens them resets them
 * before asserting.
 */
#include "account_fixture.h"
#include "backend_fixture.h"
#include "cloud/discord.h"
#include "cloud/profile.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <thread>

namespace {

namespace profile = cloud::profile;
namespace discord = cloud::discord;
using test_support::LocalBackend;

// A loopback endpoint that keeps each request's raw bytes and answers `reply`, or never
// answers when `reply` is empty (a stalled peer).
class RawEndpoint {
public:
    // The port in addr is left at 0, so the kernel picks a free one and getsockname() reads it
    // back for url(). The thread starts last, in the body, when the socket is listening and the
    // mutex_ and request_ members declared after thread_ already exist.
    explicit RawEndpoint(std::string reply) : reply_(std::move(reply)) {
        listener_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        listen(listener_, 4);
        socklen_t len = sizeof addr;
        getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    // shutdown() wakes an accept() that is still waiting, so a test that never connected can
    // finish. The join must come before the members are destroyed because serve() uses them. In
    // stalled mode it also waits for the client to close its connection.
    ~RawEndpoint() {
        shutdown(listener_, SHUT_RDWR);
        close(listener_);
        thread_.join();
    }
    [[nodiscard]] std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/upload"; }
    // Returns a copy under the lock, since serve() writes the field on another thread. It is empty
    // until a request has been read.
    std::string request() {
        std::lock_guard lock(mutex_);
        return request_;
    }

private:
    // Serves a single connection: reads one request, stores it, then replies or stalls, and
    // closes.
    void serve() {
        const int peer = accept(listener_, nullptr, nullptr);
        if (peer < 0) return;
        std::string data;
        char buffer[65536];
        // npos means the end of the headers has not been seen yet, so the total size is still
        // unknown and reading goes on.
        std::size_t wanted = std::string::npos;
        while (wanted == std::string::npos || data.size() < wanted) {
            const ssize_t n = recv(peer, buffer, sizeof buffer, 0);
            if (n <= 0) break;
            data.append(buffer, static_cast<std::size_t>(n));
            const std::size_t end = data.find("\r\n\r\n");
            if (wanted == std::string::npos && end != std::string::npos) {
                const std::size_t at = data.find("Content-Length: ");
                // Total size is the header end, 4 bytes of blank line and the body length. With
                // headers ending at 100 and a length of 8, reading stops at 112 bytes. The 16
                // skips "Content-Length: " itself. Comparing at with end makes an absent header,
                // or the same text inside the body, count as length 0.
                wanted = end + 4 + (at < end ? std::strtoul(data.c_str() + at + 16, nullptr, 10) : 0);
            }
        }
        {
            // The request is stored before the reply is sent, so a test whose upload has returned
            // can read the whole request without further waiting.
            std::lock_guard lock(mutex_);
            request_ = data;
        }
        if (!reply_.empty()) {
            // MSG_NOSIGNAL turns a write to a closed connection into an error return; otherwise
            // SIGPIPE could end the test process.
            send(peer, reply_.data(), reply_.size(), MSG_NOSIGNAL);
        } else {
            // Stalled: hold the connection until the client gives up.
            while (recv(peer, buffer, sizeof buffer, 0) > 0) {
            }
        }
        close(peer);
    }

    std::string reply_;
    int listener_ = -1;
    int port_ = 0;
    std::thread thread_;
    std::mutex mutex_;
    std::string request_;
};

// Builds a complete HTTP response. The length is counted in bytes, and "Connection: close" matches
// RawEndpoint, which closes after one reply.
std::string json_reply(int status, std::string_view reason, std::string_view body) {
    return "HTTP/1.1 " + std::to_string(status) + " " + std::string(reason) +
           "\r\nContent-Type: application/json\r\nConnection: close\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\n\r\n" + std::string(body);
}

// Sets the media endpoint for one scope. The destructor unsets the variable rather than restoring
// an earlier value, so two instances must not overlap.
struct MediaEnv {
    explicit MediaEnv(const std::string& url) { setenv("TESSARINE_MEDIA_URL", url.c_str(), 1); }
    ~MediaEnv() { unsetenv("TESSARINE_MEDIA_URL"); }
};

// A short payload for tests that look at the request and the reply, not at the picture.
const std::vector<std::uint8_t> PNG_BYTES = {0x89, 'P', 'N', 'G', 0x0d, 0x0a, 0x1a, 0x0a};

TEST(AvatarChecks, SizeThenType) {
    struct Case {
        std::size_t size;
        std::string_view type;
        std::string_view error;  // empty: passes
    };
    // The limit is inclusive: 1'048'576 bytes is 1024 × 1024 and passes. One byte more fails, yet
    // the message still says 1024 KB because the size is divided down to whole kilobytes. The 2 MB
    // text file breaks both rules and reports the size, which shows that size is checked first.
    // The type test is a case-sensitive "image/" prefix, so a missing subtype passes here and is
    // caught by parse_media_type().
    const Case cases[] = {
        {1'048'576, "image/png", ""},
        {1'048'577, "image/png", "Avatar demasiado grande (1024 KB, máximo 1024 KB)"},
        {2'097'152, "text/plain", "Avatar demasiado grande (2048 KB, máximo 1024 KB)"},
        {10, "Image/png", "El tipo de archivo no es una imagen"},
        {10, "", "El tipo de archivo no es una imagen"},
        {10, "image/", ""},
    };
    for (const Case& c : cases) {
        auto checked = profile::check_avatar(c.size, c.type);
        EXPECT_EQ(checked ? std::string() : checked.error(), c.error) << c.size << " " << c.type;
    }
}

TEST(AvatarChecks, MediaTypeGrammar) {
    struct Case {
        std::string_view type;
        bool valid;
    };
    // The type ends up in a part header, so the grammar matters beyond mere tidiness. A trailing
    // semicolon is accepted, but a parameter without "=" is not. Inside quotes a backslash escapes
    // the next character: a="x\"y\\" closes properly, while in a="x\" the last quote is escaped
    // and the string stays open.
    const Case cases[] = {
        {"image/png", true},
        {"image/svg+xml", true},
        {"image/png; charset=utf-8", true},
        {"image/png;name=\"a b\"", true},
        {"image/", false},
        {"image", false},
        {"/png", false},
        {"image/png;", true},
        {"image/png; x", false},
        {"image/png; x=\"open", false},
        {"image/png\r\nX-Injected: 1", false},
        {"image/png; a=\"\r\n\"", false},
        // Escaped CR and LF are still CR and LF in the part header.
        {"image/png; a=\"\\\r\\\nX-Injected: 1\"", false},
        {"image/png; a=\"\\\x7f\"", false},
        {"image/png; a=\"x\\\"y\\\\\"", true},
        {"image/png; a=\"x\\\"", false},
        {"image/p ng", false},
    };
    for (const Case& c : cases) EXPECT_EQ(profile::parse_media_type(c.type).has_value(), c.valid) << c.type;
    EXPECT_EQ(profile::parse_media_type("image/").error(), "falta el subtipo");
}

// A success needs three things together: a good HTTP status, "success" set to true, and a "url".
// When one fails, the server's own "error" text is preferred, and the status line stands in if
// there is none. So a 200 without the flag reads "HTTP 200 OK", and a 400 is refused although its
// body claims success.
TEST(AvatarUpload, RepliesOfTheMediaEndpoint) {
    LocalBackend backend;
    MediaEnv media(backend.url("/media/upload"));
    struct Case {
        int status;
        std::string body;
        std::string expected;
    };
    const Case cases[] = {
        {200, R"({"success":true,"url":"https://m.example/a.png","extra":1})", "https://m.example/a.png"},
        {200, R"({"success":true})", "Error del servidor: La respuesta no incluye URL"},
        {200, R"({"url":"https://m.example/a.png"})", "Error del servidor: Subida de avatar falló: HTTP 200 OK"},
        {200, R"({"success":false,"error":"cuota superada"})", "Error del servidor: Subida de avatar falló: cuota superada"},
        {413, R"({"success":false})", "Error del servidor: Subida de avatar falló: HTTP 413 Payload Too Large"},
        {400, R"({"success":true,"url":"u"})", "Error del servidor: Subida de avatar falló: HTTP 400 Bad Request"},
    };
    for (const Case& c : cases) {
        backend.script({{"method", "POST"}, {"path", "/media/upload"}, {"status", c.status}, {"body", c.body}});
        auto url = profile::upload_avatar(PNG_BYTES, "a.png", "image/png", "token");
        EXPECT_EQ(url ? *url : url.error().text(), c.expected) << c.body;
    }
    // A body that is not JSON gets its own message. What follows the prefix is left unchecked.
    backend.script({{"method", "POST"},
                    {"path", "/media/upload"},
                    {"status", 500},
                    {"body", "<html>oops</html>"},
                    {"headers", {{"Content-Type", "text/html"}}}});
    auto html = profile::upload_avatar(PNG_BYTES, "a.png", "image/png", "token");
    ASSERT_FALSE(html.has_value());
    EXPECT_TRUE(html.error().text().starts_with("Error del servidor: Respuesta inesperada del servidor de media: "))
        << html.error().text();

    // The malformed type is rejected locally, with the parser's error text behind a prefix. No
    // request is made, which the count below confirms.
    auto bad_type = profile::upload_avatar(PNG_BYTES, "a.png", "image/", "token");
    ASSERT_FALSE(bad_type.has_value());
    EXPECT_EQ(bad_type.error().text(), "Error del servidor: MIME inválido: falta el subtipo");

    // Bearer only: no apikey travels to the media endpoint.
    const json::Value sent = backend.requests("/media/upload");
    // Six replies from the table plus the HTML one make 7; the bad type adds none.
    ASSERT_EQ(sent.size(), 7u);
    EXPECT_EQ(sent[0]["headers"]["authorization"], "Bearer token");
    EXPECT_FALSE(sent[0]["headers"].contains("apikey"));
}

// RawEndpoint is used because the check is on the multipart bytes themselves. Quote, CR and LF in
// the name become %22, %0D and %0A, so the name cannot end its quoted string or begin a header
// line of its own.
TEST(AvatarUpload, FileNameIsEscapedIntoOnePart) {
    RawEndpoint endpoint(json_reply(200, "OK", R"({"success":true,"url":"u"})"));
    MediaEnv media(endpoint.url());
    auto url = profile::upload_avatar(PNG_BYTES, "a\"b\r\nX-Evil: 1\r\n.png", "image/png", "token");
    ASSERT_TRUE(url.has_value()) << url.error().text();
    const std::string raw = endpoint.request();
    EXPECT_NE(raw.find("Content-Disposition: form-data; name=\"source\"\r\n\r\navatar\r\n"), std::string::npos) << raw;
    EXPECT_NE(raw.find("Content-Disposition: form-data; name=\"media\"; filename=\"a%22b%0D%0AX-Evil: 1%0D%0A.png\"\r\n"
                       "Content-Type: image/png\r\n\r\n"),
              std::string::npos)
        << raw;
    EXPECT_EQ(raw.find("\r\nX-Evil"), std::string::npos);
    // The text field has to precede the file part in the body.
    EXPECT_LT(raw.find("name=\"source\""), raw.find("name=\"media\""));
}

// The endpoint accepts and reads but never replies, so the client's own time limit has to end the
// call. Its closing the connection then releases the endpoint's thread, which lets the destructor
// join.
TEST(AvatarUpload, StalledEndpointIsNoConnection) {
    RawEndpoint endpoint("");
    MediaEnv media(endpoint.url());
    cloud::client::set_own_client_timeouts(std::chrono::milliseconds(300), std::chrono::milliseconds(300));
    const auto started = std::chrono::steady_clock::now();
    auto url = profile::upload_avatar(PNG_BYTES, "a.png", "image/png", "token");
    const auto waited = std::chrono::steady_clock::now() - started;
    // The reset precedes the first ASSERT, because a failing ASSERT leaves the test at once and
    // would keep the 300 ms limits for later tests.
    cloud::client::set_own_client_timeouts({}, {});
    ASSERT_FALSE(url.has_value());
    EXPECT_TRUE(url.error().text().starts_with("Sin conexión: ")) << url.error().text();
    // The shortened limit, not the real 60 s, ended it.
    EXPECT_LT(waited, std::chrono::seconds(30));
}

// No replies are scripted: the backend handles the upload itself, checks the token and size, and
// serves the stored image at the returned URL.
TEST(AvatarUpload, StandInStoresAndServesTheImage) {
    LocalBackend backend(test_support::autoconfirm_backend());
    MediaEnv media(backend.url("/media/upload"));
    const auto account = test_support::open_account("ana@example.com");

    // Exactly the largest size allowed; the last case below is one byte over.
    std::vector<std::uint8_t> largest(1'048'576, 0x5a);
    auto url = profile::upload_avatar(largest, "big.png", "image/png", account.access_token);
    ASSERT_TRUE(url.has_value()) << url.error().text();
    cloud::client::HttpClient http{std::chrono::seconds(5)};
    auto served = http.send("GET", *url, {});
    ASSERT_TRUE(served.has_value());
    EXPECT_EQ(served->status, 200);
    EXPECT_EQ(served->body.size(), largest.size());

    struct Case {
        std::string token;
        std::size_t size;
        std::string type;
        std::string expected;
    };
    // The oversized upload is refused by the endpoint's answer, so upload_avatar() does not apply
    // the check_avatar() limit itself. An empty expected text means the upload must fail but its
    // wording is not compared.
    const Case cases[] = {
        {"", 8, "image/png", "Error del servidor: Subida de avatar falló: Unauthorized"},
        {"not-a-token", 8, "image/png", "Error del servidor: Subida de avatar falló: Unauthorized"},
        {account.access_token, 8, "image-x/png", ""},
        {account.access_token, 1'048'577, "image/png", "Error del servidor: Subida de avatar falló: file too large"},
    };
    for (const Case& c : cases) {
        auto refused = profile::upload_avatar(std::vector<std::uint8_t>(c.size, 1), "x.png", c.type, c.token);
        ASSERT_FALSE(refused.has_value());
        if (!c.expected.empty()) {
            EXPECT_EQ(refused.error().text(), c.expected);
        }
    }
}

// Walks one account through an empty profile, two saves and a removal, then covers replies that
// must still read as a profile.
TEST(Profile, FetchSaveAndRemove) {
    LocalBackend backend(test_support::autoconfirm_backend());
    const auto ana = test_support::open_account("ana@example.com");
    cloud::client::SupabaseClient client;

    auto fetched = profile::fetch_profile(client, ana.access_token, ana.user_id);
    ASSERT_TRUE(fetched.has_value());
    EXPECT_EQ(json::write(cloud::to_json(*fetched)), R"({"display_name":"","avatar_url":""})");

    ASSERT_TRUE(profile::save_display_name(client, ana.access_token, ana.user_id, "Ana").has_value());
    ASSERT_TRUE(profile::save_avatar_url(client, ana.access_token, ana.user_id, "https://m/a.png").has_value());
    // The two saves were separate calls, so finding both values shows that neither one wiped the
    // other's field.
    fetched = profile::fetch_profile(client, ana.access_token, ana.user_id);
    EXPECT_EQ(fetched->display_name, "Ana");
    EXPECT_EQ(fetched->avatar_url, "https://m/a.png");

    ASSERT_TRUE(profile::save_avatar_url(client, ana.access_token, ana.user_id, "").has_value());
    // The removal was the latest request, so it is the last one recorded. It sends an empty
    // string, not null, and leaves display_name out of the body.
    const json::Value sent = backend.requests("/rest/v1/user_profiles?id=eq.");
    EXPECT_EQ(sent.back()["body"], R"({"avatar_url":""})");

    // No row for this user, a 404 and a null name all read as empty texts.
    EXPECT_EQ(json::write(cloud::to_json(*profile::fetch_profile(client, ana.access_token, "someone-else"))),
              R"({"display_name":"","avatar_url":""})");
    // A scripted reply takes the place of the row the backend holds, which still has a name and
    // would hide the fallback.
    backend.script({{"method", "GET"}, {"path", "/rest/v1/user_profiles"}, {"status", 404}, {"body", "{}"}});
    EXPECT_EQ(json::write(cloud::to_json(*profile::fetch_profile(client, ana.access_token, ana.user_id))),
              R"({"display_name":"","avatar_url":""})");
    backend.script({{"method", "GET"},
                    {"path", "/rest/v1/user_profiles"},
                    {"body", R"([{"display_name":null,"avatar_url":"u"}])"}});
    fetched = profile::fetch_profile(client, ana.access_token, ana.user_id);
    EXPECT_EQ(fetched->display_name, "");
    EXPECT_EQ(fetched->avatar_url, "u");

    // The user id is a filter value: encoded, never spliced in raw.
    (void)profile::save_display_name(client, ana.access_token, "a&id=neq.x", "Ana");
    // Spliced in raw, "a&id=neq.x" would become two filters, the second matching rows of other
    // users. Encoded as %26 and %3D it stays one value that matches nobody.
    EXPECT_EQ(backend.requests("/rest/v1/user_profiles?id=eq.a%26id%3Dneq.x").size(), 1u);
}

TEST(Discord, StartReplies) {
    LocalBackend backend;
    struct Case {
        int status;
        std::string body;
        std::string expected;
    };
    // A "url" or "error" that is not a string is treated as absent, which gives "Respuesta sin
    // URL" or "Error desconocido". A failed status with an unreadable body also falls back to the
    // generic text instead of reporting a parse error.
    const Case cases[] = {
        {200, R"({"url":"https://discord.example/authorize?x=1"})", "https://discord.example/authorize?x=1"},
        {200, R"({"other":"x"})", "Error del servidor: Respuesta sin URL"},
        {200, R"({"url":5})", "Error del servidor: Respuesta sin URL"},
        {401, R"({"error":"token inválido"})", "Error del servidor: token inválido"},
        {401, R"({"error":5})", "Error del servidor: Error desconocido"},
        {500, "<html>fallo</html>", "Error del servidor: Error desconocido"},
    };
    for (const Case& c : cases) {
        backend.script({{"method", "POST"}, {"path", "/worker/discord-oauth-start"}, {"status", c.status}, {"body", c.body}});
        auto url = discord::start_link("token");
        EXPECT_EQ(url ? *url : url.error().text(), c.expected) << c.body;
    }
    // With no error status scripted, an unreadable body is still an error; just the prefix is
    // compared.
    backend.script({{"method", "POST"}, {"path", "/worker/discord-oauth-start"}, {"body", "not json"}});
    EXPECT_TRUE(discord::start_link("token").error().text().starts_with("Error del servidor: "));
    const json::Value sent = backend.requests("/worker/discord-oauth-start");
    EXPECT_EQ(sent[0]["headers"]["authorization"], "Bearer token");
    EXPECT_FALSE(sent[0]["headers"].contains("apikey"));
    // The start request is a POST with an empty body, so the bearer token is what identifies the
    // user.
    EXPECT_EQ(sent[0]["body"], "");
}

TEST(Discord, StatusReadings) {
    LocalBackend backend;
    cloud::client::SupabaseClient client;
    struct Case {
        std::string body;
        std::string expected;
    };
    // The link exists when the first row carries a discord_user_id. The username is optional and
    // becomes null when absent, and a username alone does not count as linked. An object instead
    // of an array, or text that is not JSON, reads as "not linked" rather than as an error.
    const Case cases[] = {
        {"[]", R"({"linked":false,"discord_user_id":null,"discord_username":null})"},
        {R"([{"discord_user_id":"42","discord_username":null}])",
         R"({"linked":true,"discord_user_id":"42","discord_username":null})"},
        {R"([{"discord_user_id":"42"}])", R"({"linked":true,"discord_user_id":"42","discord_username":null})"},
        {R"([{"discord_user_id":"42","discord_username":"ana#1"}])",
         R"({"linked":true,"discord_user_id":"42","discord_username":"ana#1"})"},
        {R"({"discord_user_id":"42"})", R"({"linked":false,"discord_user_id":null,"discord_username":null})"},
        {R"([{"discord_username":"x"}])", R"({"linked":false,"discord_user_id":null,"discord_username":null})"},
        {"oops", R"({"linked":false,"discord_user_id":null,"discord_username":null})"},
    };
    for (const Case& c : cases) {
        backend.script({{"method", "GET"}, {"path", "/rest/v1/discord_links"}, {"body", c.body}});
        auto status = discord::read_status(client, "token");
        ASSERT_TRUE(status.has_value()) << c.body;
        EXPECT_EQ(json::write(cloud::to_json(*status)), c.expected) << c.body;
    }
}

// The result is ignored because the request path is what matters: without encoding, the "&" would
// add a second user_id filter to the unlink request.
TEST(Discord, UnlinkSendsTheUserIdAsOneFilterValue) {
    LocalBackend backend;
    cloud::client::SupabaseClient client;
    (void)discord::unlink(client, "token", "a&user_id=neq.x");
    EXPECT_EQ(backend.requests("/rest/v1/discord_links?user_id=eq.a%26user_id%3Dneq.x").size(), 1u);
}

}  // namespace
