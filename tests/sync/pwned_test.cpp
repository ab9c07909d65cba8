/*
 * Tests the breached-password lookup, which sends the first characters of a password's SHA-1 hash
 * and searches the returned suffixes locally. The pure parts, hashing and body parsing, are
 * checked with tables; the rest goes over HTTP to a LocalBackend that each such test starts for
 * itself. There, control adds breached passwords, script sets a reply for one path, and requests
 * returns what the service received. A script has to be in place before the lookup it is meant
 * for.
 */
#include "backend_fixture.h"
#include "sync/pwned.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace pwned = cloud::pwned;
using test_support::LocalBackend;

namespace {

// Two passwords whose hashes share their first five characters.
constexpr const char* SHARED_A = "shared-prefix-0";
constexpr const char* SHARED_B = "shared-prefix-539247";

// Splits the 40 hex digits the way the protocol does: for "password" the prefix is 5BAA6, which is
// sent, and the other 35 digits are the suffix, which is compared locally.
std::string suffix_of(const std::string& password) { return pwned::sha1_hex(password).substr(pwned::PREFIX_LEN); }
std::string prefix_of(const std::string& password) { return pwned::sha1_hex(password).substr(0, pwned::PREFIX_LEN); }

// Builds a scripted reply for exactly the path that looking up this password requests, so a table
// can vary status and body alone.
json::Value script_range(const std::string& password, int status, const std::string& body) {
    return json::Value{{"method", "GET"}, {"path", "/pwned/range/" + prefix_of(password)}, {"status", status}, {"body", body}};
}

// Pins upper-case hex output and hashing of the UTF-8 bytes: the accented and the Japanese inputs
// would give other hashes in another encoding. The empty string has a hash too and is not refused.
TEST(PwnedHash, KnownVectors) {
    struct Case {
        std::string input;
        std::string hash;
    };
    const Case cases[] = {
        {"abc", "A9993E364706816ABA3E25717850C26C9CD0D89D"},
        {"", "DA39A3EE5E6B4B0D3255BFEF95601890AFD80709"},
        {"contraseña", "8C31B65BDECDC9F18B695D7318186FD1FEED690D"},
        {"パスワード🔑", "5D4402AAB960329BB391F22A2F68DDFA3540844F"},
    };
    for (const Case& c : cases) EXPECT_EQ(pwned::sha1_hex(c.input), c.hash) << c.input;
}

TEST(PwnedRange, ParsesBodyLines) {
    struct Case {
        const char* name;
        std::string body;
        pwned::RangeMap expected;
    };
    // 35 is the length of a suffix: 40 hex digits less the 5 of the prefix.
    const std::string A(35, 'A');
    const std::string B(35, 'B');
    const Case cases[] = {
        {"crlf lines", A + ":5\r\n" + B + ":7\r\n", {{A, 5}, {B, 7}}},
        {"lf only, last line without lf", A + ":5\n" + B + ":7", {{A, 5}, {B, 7}}},
        {"count 0 is padding", A + ":0\r\n" + B + ":1", {{B, 1}}},
        {"no colon", A + "\r\n" + B + ":2", {{B, 2}}},
        {"negative count", A + ":-3\r\n", {}},
        {"other characters", A + ":12a\r\n" + B + ":1 2\r\n", {}},
        {"beyond 32 bits", A + ":4294967296\r\n" + B + ":4294967295\r\n", {{B, 4294967295u}}},
        {"one plus only", A + ":+9\r\n" + B + ":++9\r\n", {{A, 9}}},
        {"plus alone", A + ":+\r\n", {}},
        {"blank lines", "\r\n   \r\n\n" + A + ":3\n\n", {{A, 3}}},
        {"white space around both parts", "  " + A + "  :\t 4 \r\n", {{A, 4}}},
        {"unicode white space", "\u3000" + A + ":\u00a06\u2003\r\n", {{A, 6}}},
        {"lower case suffix stored upper", std::string(35, 'a') + ":8", {{A, 8}}},
        {"repeated suffix keeps the later", A + ":1\r\n" + A + ":9\r\n", {{A, 9}}},
        {"a later zero does not erase", A + ":4\r\n" + A + ":0\r\n", {{A, 4}}},
        {"empty body", "", {}},
    };
    for (const Case& c : cases) EXPECT_EQ(pwned::parse_range_body(c.body), c.expected) << c.name;
}

// One well-formed line is enough to tell a range answer from, say, a Wi-Fi sign-in page. Lower
// case, a count of 0 and other text around the line are accepted; 34 digits, a G or a count that
// isn't a number are not.
TEST(PwnedRange, RangeLineAndStatusTexts) {
    const std::string A(35, 'a');
    EXPECT_TRUE(pwned::holds_range_line("<html>\n" + A + ":0\r\n"));
    EXPECT_FALSE(pwned::holds_range_line(""));
    EXPECT_FALSE(pwned::holds_range_line("<html><body>Sign in to the Wi-Fi</body></html>"));
    EXPECT_FALSE(pwned::holds_range_line(std::string(34, 'A') + ":1"));
    EXPECT_FALSE(pwned::holds_range_line(std::string(35, 'G') + ":1"));
    EXPECT_FALSE(pwned::holds_range_line(A + ":x"));

    EXPECT_EQ(pwned::status_error(429), "HIBP HTTP 429 Too Many Requests");
    EXPECT_EQ(pwned::status_error(503), "HIBP HTTP 503 Service Unavailable");
    // A status without a known reason phrase still gives a complete message.
    EXPECT_EQ(pwned::status_error(599), "HIBP HTTP 599 <unknown status code>");
}

TEST(PwnedStandIn, ServesRangesWithPadding) {
    LocalBackend backend;
    cloud::client::HttpClient http{std::chrono::seconds(5)};
    // One digit short, one too many, a letter outside hex, and five encoded blanks that have the
    // right length but are not digits. Lower-case hex is accepted, as the next request shows.
    for (const char* bad : {"5BAA", "5BAA61", "5BAAG", "%20%20%20%20%20"}) {
        auto r = http.send("GET", backend.url(std::string("/pwned/range/") + bad), {});
        ASSERT_TRUE(r.has_value());
        EXPECT_EQ(r->status, 400) << bad;
    }
    auto plain = http.send("GET", backend.url("/pwned/range/5baa6"), {});
    ASSERT_TRUE(plain.has_value());
    EXPECT_EQ(plain->body, "1E4C9B93F3F0682250B6CF8331B7EE68FD8:3861\r\n");

    auto padded = http.send("GET", backend.url("/pwned/range/5BAA6"), {{"Add-Padding", "true"}});
    ASSERT_TRUE(padded.has_value());
    // Counts line ends to get the number of lines; the equal count of carriage returns below then
    // shows that the padding lines end in CRLF as well.
    const std::size_t lines = static_cast<std::size_t>(std::count(padded->body.begin(), padded->body.end(), '\n'));
    EXPECT_GE(lines, 800u);
    EXPECT_LE(lines, 1000u);
    EXPECT_EQ(static_cast<std::size_t>(std::count(padded->body.begin(), padded->body.end(), '\r')), lines);
    // Padding lines carry the count 0, so parsing hundreds of lines leaves the one real entry.
    EXPECT_EQ(pwned::parse_range_body(padded->body), (pwned::RangeMap{{suffix_of("password"), 3861}}));

    // A breached password can be added as plain text or by its hash; the two lookups below show
    // that both end up in the ranges.
    backend.control("POST", "/pwned", R"({"password":"hunter2-e2e","count":42})");
    backend.control("POST", "/pwned", json::write(json::Value{{"sha1", pwned::sha1_hex("other")}, {"count", 7}}));
    EXPECT_EQ(pwned::check_password("hunter2-e2e").value(), 42u);
    EXPECT_EQ(pwned::check_password("other").value(), 7u);
}

TEST(PwnedCheck, OnePasswordAgainstTheStandIn) {
    LocalBackend backend;
    EXPECT_EQ(pwned::check_password("password").value(), 3861u);
    // Only the five-digit prefix shows in the path. Padding is requested so that the size of the
    // reply doesn't hint at the range.
    const json::Value sent = backend.requests("/pwned/range/");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0]["path"], "/pwned/range/5BAA6");
    EXPECT_EQ(sent[0]["headers"].value("Add-Padding", ""), "true");
    // The single check sends no User-Agent, while check_passwords does; the test of many passwords
    // pins the other half.
    EXPECT_FALSE(sent[0]["headers"].contains("User-Agent"));

    // Absent among the padding lines; the empty password is looked up like any other.
    EXPECT_EQ(pwned::check_password("a password nobody has breached yet").value(), 0u);
    EXPECT_EQ(pwned::check_password("").value(), 0u);
    // DA39A begins the hash of the empty string, so one recorded request proves that the empty
    // password was not answered locally.
    EXPECT_EQ(backend.requests("/pwned/range/DA39A").size(), 1u);

    struct Case {
        const char* name;
        int status;
        std::string body;
        std::expected<std::uint32_t, std::string> expected;
    };
    const std::string mine = suffix_of("lower");
    std::string lower = mine;
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // The single check has its own rule for repeats: the first match wins, 5 here, where
    // parse_range_body would keep 9. In "bad count is 0" the second line is well formed, so the
    // reply passes as a range answer and the unreadable count reads as 0. A 200 with no such line
    // is an error, so a portal page is never reported as "not breached".
    const Case cases[] = {
        {"lower-case suffix", 200, std::string(35, '0') + ":0\r\n" + lower + ":17\r\n", 17u},
        {"first match counts", 200, mine + ":5\r\n" + mine + ":9\r\n", 5u},
        {"bad count is 0", 200, mine + ":lots\r\n" + std::string(35, '1') + ":0\r\n", 0u},
        {"404", 404, "", std::unexpected("HIBP HTTP 404 Not Found")},
        {"429", 429, "", std::unexpected("HIBP HTTP 429 Too Many Requests")},
        {"503", 503, "", std::unexpected("HIBP HTTP 503 Service Unavailable")},
        {"empty 200", 200, "", std::unexpected("Respuesta HIBP no válida")},
        {"portal page", 200, "<html>Log in to continue</html>", std::unexpected("Respuesta HIBP no válida")},
    };
    for (const Case& c : cases) {
        // Scripted anew for each case, just before its lookup; all cases share the path because
        // the password stays the same.
        backend.script(script_range("lower", c.status, c.body));
        EXPECT_EQ(pwned::check_password("lower"), c.expected) << c.name;
    }
}

// Failures below HTTP come back with the HTTP client's own text, without the Spanish prefixes that
// other calls put in front.
TEST(PwnedCheck, TransportFailuresAnswerTheClientText) {
    LocalBackend backend;
    backend.script(json::Value{{"method", "GET"},
                               {"path", "/pwned/range/" + prefix_of("cut")},
                               {"status", 200},
                               {"body", std::string(35, 'A') + ":1\r\n" + std::string(35, 'B') + ":2\r\n"},
                               {"drop", true},
                               {"cut_after", 10}});
    // A broken transfer has to be an error: taking the part that arrived as the answer would
    // report the password as not found.
    auto cut = pwned::check_password("cut");
    ASSERT_FALSE(cut.has_value());
    EXPECT_FALSE(cut.error().starts_with("Error del servidor")) << cut.error();
    EXPECT_FALSE(cut.error().empty());

    backend.stop();
    auto refused = pwned::check_password("password");
    ASSERT_FALSE(refused.has_value());
    EXPECT_FALSE(refused.error().starts_with("Sin conexión")) << refused.error();
    // Leaves out the first letter so that both "Connect" and "connect" match.
    EXPECT_NE(refused.error().find("onnect"), std::string::npos) << refused.error();
}

TEST(PwnedCheck, ManyPasswordsOneRequestPerPrefix) {
    LocalBackend backend;
    // Only the second of the two passwords with a shared prefix is breached, so entry 2 must not
    // pick up the count of entry 3.
    backend.control("POST", "/pwned", json::write(json::Value{{"password", SHARED_B}, {"count", 12}}));
    // Six entries but four prefixes: "password" occurs twice and the shared pair has one prefix
    // between them, so four requests are enough.
    const std::vector<std::pair<std::int64_t, std::string>> entries = {
        {1, "password"}, {2, SHARED_A}, {3, SHARED_B}, {4, "password"}, {5, "123456"}, {6, "not breached at all"}};
    auto hits = pwned::check_passwords(entries);
    ASSERT_TRUE(hits.has_value()) << hits.error();
    // Sorted by id because the order of the hits is not part of what is tested. Entries 2 and 6
    // have no breach and are left out rather than listed with 0; the repeated password is reported
    // under both its ids.
    std::ranges::sort(*hits, {}, &pwned::BreachHit::id);
    EXPECT_EQ(*hits, (std::vector<pwned::BreachHit>{{1, 3861}, {3, 12}, {4, 3861}, {5, 4213}}));

    const json::Value sent = backend.requests("/pwned/range/");
    std::vector<std::string> paths;
    for (const json::Value& r : sent) {
        paths.push_back(r["path"].get<std::string>());
        EXPECT_EQ(r["headers"].value("User-Agent", ""), "Tessarine");
        EXPECT_EQ(r["headers"].value("Add-Padding", ""), "true");
    }
    std::ranges::sort(paths);
    std::vector<std::string> expected;
    // One password for each distinct prefix; SHARED_A stands for SHARED_B as well. Comparing the
    // whole sorted list also catches a duplicate request.
    for (const char* p : {"password", SHARED_A, "123456", "not breached at all"})
        expected.push_back("/pwned/range/" + prefix_of(p));
    std::ranges::sort(expected);
    EXPECT_EQ(paths, expected);

    // Nothing of a password or its full hash ever reaches the service.
    const std::string everything = json::write(backend.requests("/"));
    for (const auto& [id, password] : entries) {
        const std::string hash = pwned::sha1_hex(password);
        std::string lower_hash = hash;
        for (char& c : lower_hash) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        EXPECT_EQ(everything.find(password), std::string::npos) << id;
        // Searches for the suffix alone, because the prefix is sent on purpose. The lower-case
        // form is searched separately since find is case-sensitive.
        EXPECT_EQ(everything.find(hash.substr(pwned::PREFIX_LEN)), std::string::npos) << id;
        EXPECT_EQ(everything.find(lower_hash.substr(pwned::PREFIX_LEN)), std::string::npos) << id;
    }
}

}  // namespace
