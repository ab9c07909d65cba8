/*
 * Tests the recovery path from end to end: codes are generated and normalised, each one protects
 * the password in its own wrap with its own salt, and a typed code is tried against a list of
 * entries until one opens. Entries also travel as JSON, read strictly from text but leniently from
 * the worker. The fixture wraps were produced by another implementation, so they pin the format
 * itself and not just agreement between this code's two halves.
 */
#include "backend_fixture.h"
#include "cloud/recovery.h"
#include "test_support.h"
#include "vault/crypto.h"

#include <gtest/gtest.h>

#include <set>

namespace {

namespace recovery = cloud::recovery;
using recovery::RecoveryEntry;
using test_support::LocalBackend;

// EXPECT is used because an ASSERT can only stand in a function returning void; a document that
// fails to parse yields null.
json::Value fixture_wraps() {
    const std::string text = test_support::read_file(std::string(TESSARINE_FIXTURES) + "/recovery/wraps.json");
    auto doc = json::parse_strict(text);
    EXPECT_TRUE(doc.has_value());
    return doc ? *doc : json::Value(nullptr);
}

// Six groups of four and five dashes make 29 characters, with dashes at 4, 9, 14, 19 and 24, hence
// the remainder of 4. The characters I, L, O, 0 and 1 are excluded because they are easily
// confused when copied by hand.
TEST(RecoveryCode, ShapeAndAlphabet) {
    std::set<std::string> seen;
    for (int i = 0; i < 200; ++i) {
        const std::string code = recovery::generate_code();
        ASSERT_EQ(code.size(), 29u) << code;
        for (std::size_t at = 0; at < code.size(); ++at) {
            if (at % 5 == 4) {
                EXPECT_EQ(code[at], '-') << code;
            } else {
                EXPECT_NE(recovery::ALPHABET.find(code[at]), std::string_view::npos) << code;
                EXPECT_EQ(std::string_view("ILO01").find(code[at]), std::string_view::npos) << code;
            }
        }
        seen.insert(code);
    }
    // A repeat would shrink the set, so 200 proves that all codes differed.
    EXPECT_EQ(seen.size(), 200u);
}

TEST(RecoveryCode, Normalisation) {
    struct Case {
        std::string_view typed;
        std::string_view normalized;
    };
    // Normalising upper-cases ASCII letters and drops separators, whitespace and non-ASCII
    // characters. Length is not checked: a short input gives a short result, and an empty one
    // stays empty.
    const Case cases[] = {
        {"ABCD-EFGH-JKMN-PQRS-TUVW-XYZ2", "ABCDEFGHJKMNPQRSTUVWXYZ2"},
        {"abcd-efgh-jkmn-pqrs-tuvw-xyz2", "ABCDEFGHJKMNPQRSTUVWXYZ2"},
        {"abcd efgh jkmn pqrs tuvw xyz2", "ABCDEFGHJKMNPQRSTUVWXYZ2"},
        {"ABCDEFGHJKMNPQRSTUVWXYZ2", "ABCDEFGHJKMNPQRSTUVWXYZ2"},
        {" ab.cd_ef/gh\tjk\n", "ABCDEFGHJK"},
        // The accented letter is dropped, not mapped to its base letter.
        {"ÁBCD-ÉFGH", "BCDFGH"},
        {"ñ9", "9"},
        {"", ""},
    };
    for (const Case& c : cases) EXPECT_EQ(recovery::normalize_code(c.typed), c.normalized) << c.typed;
}

TEST(RecoveryCode, DecodeSalt) {
    // 24 base64 characters with two of padding give 18 - 2 = 16 bytes, the required size. The next
    // case has 20 without padding, so 15.
    EXPECT_EQ(recovery::decode_salt("AAECAwQFBgcICQoLDA0ODw==").value().size(), 16u);
    // 15 bytes.
    EXPECT_EQ(recovery::decode_salt("AAECAwQFBgcICQoLDA0O").error(), "salt size mismatch");
    EXPECT_FALSE(recovery::decode_salt("not base64!").has_value());
    // Undecodable text and a wrong length are reported as different errors.
    EXPECT_NE(recovery::decode_salt("not base64!").error(), "salt size mismatch");
}

TEST(RecoveryEntries, CompactFormAndStrictReader) {
    const std::vector<RecoveryEntry> entries = {{"w1", "s1"}, {"w\"2", "s2"}};
    // "wrap" is written before "salt" and quotes are escaped. The reader accepts either key order
    // and ignores extra keys.
    EXPECT_EQ(recovery::write_entries(entries), R"([{"wrap":"w1","salt":"s1"},{"wrap":"w\"2","salt":"s2"}])");
    EXPECT_EQ(recovery::read_entries(recovery::write_entries(entries)).value(), entries);

    struct Case {
        std::string_view text;
        std::size_t count;  // SIZE_MAX: unreadable
    };
    // Marks rows where the whole text must be refused: one faulty element fails the list, in
    // contrast to fetch_remote_wraps(), which skips such elements.
    constexpr std::size_t BAD = SIZE_MAX;
    const Case cases[] = {
        {R"([])", 0},
        {R"([{"salt":"s","wrap":"w","extra":1}])", 1},
        {R"([{"wrap":"w"}])", BAD},
        {R"([{"salt":"s"}])", BAD},
        {R"([{},{}])", BAD},
        {R"([{"wrap":1,"salt":"s"}])", BAD},
        {R"([{"wrap":"w","salt":null}])", BAD},
        {R"({"wrap":"w","salt":"s"})", BAD},
        {R"([{"wrap":"w","salt":"s"}] x)", BAD},
        {R"([["w","s"]])", BAD},
        {R"(not json)", BAD},
    };
    for (const Case& c : cases) {
        auto read = recovery::read_entries(c.text);
        if (c.count == BAD) {
            EXPECT_FALSE(read.has_value()) << c.text;
        } else {
            ASSERT_TRUE(read.has_value()) << c.text << ": " << read.error();
            EXPECT_EQ(read->size(), c.count) << c.text;
        }
    }
}

// Wraps made by Python's cryptography open with their codes, typed loosely too; a bad salt
// before them is skipped.
TEST(RecoveryWraps, IndependentWrapsOpen) {
    const json::Value fixture = fixture_wraps();
    // Two entries with unusable salts go first, one too short and one not base64. They take
    // positions 0 and 1, so the fixture's second entry lands at 3: skipped entries still count in
    // the reported position.
    std::vector<RecoveryEntry> entries = {{"AAAA", "AAECAwQFBgcICQoLDA0O"}, {"AAAA", "%%%"}};
    for (const json::Value& e : fixture["entries"]) entries.push_back({e["wrap"], e["salt"]});

    const std::string second_code = fixture["entries"][1]["code"];
    std::string loose = second_code;
    // Turns dashes into spaces and lower-cases the letters, as a user might type it. The cast to
    // unsigned char is needed because tolower() is undefined for negative values.
    for (char& c : loose) c = c == '-' ? ' ' : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    auto match = recovery::unwrap_with_recovery_code(entries, loose);
    ASSERT_TRUE(match.has_value()) << match.error();
    EXPECT_EQ(match->position, 3u);
    EXPECT_EQ(match->password, fixture["password"].get<std::string>());
}

// Creating a set gives eight codes and eight entries in matching order. The password contains a
// non-ASCII character to check that its UTF-8 bytes survive the round trip.
TEST(RecoveryWraps, SetOpensEntryByEntryAndRefusesOthers) {
    auto set = recovery::generate_recovery_wraps("clave ✓");
    ASSERT_TRUE(set.has_value()) << set.error();
    ASSERT_EQ(set->codes.size(), 8u);
    ASSERT_EQ(set->entries.size(), 8u);
    for (const RecoveryEntry& entry : set->entries) EXPECT_EQ(recovery::decode_salt(entry.salt).value().size(), 16u);

    // The n-th code opens the n-th entry and no other: the last code tried against the list.
    auto last = recovery::unwrap_with_recovery_code(set->entries, set->codes[7]);
    ASSERT_TRUE(last.has_value()) << last.error();
    // Position 7 also shows that entries 0 to 6 were tried and refused this code.
    EXPECT_EQ(last->position, 7u);
    EXPECT_EQ(last->password, "clave ✓");

    EXPECT_EQ(recovery::unwrap_with_recovery_code({set->entries[0]}, set->codes[1]).error(),
              "Código de recuperación incorrecto");
    // An empty list gives the same message as a wrong code.
    EXPECT_EQ(recovery::unwrap_with_recovery_code({}, set->codes[0]).error(), "Código de recuperación incorrecto");
}

TEST(RecoveryFetch, ReadsOnlyUsableWraps) {
    LocalBackend backend;
    struct Case {
        int status;
        std::string body;
        std::string expected;  // "n entries" or the error text
    };
    // A usable wrap has non-empty strings in both fields. In the first reply the empty wrap, the
    // missing salt and the bare number are dropped, leaving 2 of 5. Valid JSON without a "wraps"
    // array means no entries, while an HTTP failure or unreadable body is an error.
    const Case cases[] = {
        {200, R"({"wraps":[{"wrap":"w","salt":"s"},{"wrap":"","salt":"s"},{"wrap":"w"},7,{"wrap":"w2","salt":"s2"}]})",
         "2 entries"},
        {200, R"({"other":1})", "0 entries"},
        {200, R"({"wraps":{}})", "0 entries"},
        {200, R"([1,2])", "0 entries"},
        {404, R"({"error":"x"})", "Error del servidor: worker HTTP 404 Not Found"},
        {200, "<html>", ""},
    };
    for (const Case& c : cases) {
        backend.script({{"method", "POST"}, {"path", "/worker/recovery-fetch"}, {"status", c.status}, {"body", c.body}});
        auto fetched = recovery::fetch_remote_wraps("ana@example.com");
        // The ending of the expected text selects the check: a count, an exact error, or, when
        // empty, just the error prefix.
        if (c.expected.ends_with("entries")) {
            ASSERT_TRUE(fetched.has_value()) << c.body;
            EXPECT_EQ(std::to_string(fetched->size()) + " entries", c.expected) << c.body;
        } else if (!c.expected.empty()) {
            ASSERT_FALSE(fetched.has_value()) << c.body;
            EXPECT_EQ(fetched.error().text(), c.expected);
        } else {
            ASSERT_FALSE(fetched.has_value()) << c.body;
            EXPECT_TRUE(fetched.error().text().starts_with("Error del servidor: ")) << fetched.error().text();
        }
    }
    const json::Value sent = backend.requests("/worker/recovery-fetch");
    ASSERT_FALSE(sent.empty());
    // The request carries the email alone, with no session token or API key.
    EXPECT_EQ(sent[0]["body"], R"({"email":"ana@example.com"})");
    EXPECT_FALSE(sent[0]["headers"].contains("authorization"));
    EXPECT_FALSE(sent[0]["headers"].contains("apikey"));
}

TEST(RecoveryFetch, StalledWorkerEndsWithinTheShortenedLimit) {
    LocalBackend backend;
    // The reply is held back for 5 s, far beyond these 300 ms limits, so the client gives up first
    // and reports a connection error.
    cloud::client::set_own_client_timeouts(std::chrono::milliseconds(300), std::chrono::milliseconds(300));
    backend.script({{"method", "POST"}, {"path", "/worker/recovery-fetch"}, {"delay_ms", 5000}, {"body", "{}"}});
    auto fetched = recovery::fetch_remote_wraps("ana@example.com");
    // Reset before the ASSERT, which could otherwise leave the test with the short limits still in
    // force.
    cloud::client::set_own_client_timeouts({}, {});
    ASSERT_FALSE(fetched.has_value());
    EXPECT_TRUE(fetched.error().text().starts_with("Sin conexión: ")) << fetched.error().text();
    backend.stop();
}

}  // namespace
