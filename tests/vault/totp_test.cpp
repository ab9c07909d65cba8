/*
 * Tests the path from a typed TOTP secret to its six-digit code. The pure steps, Base32 decoding,
 * cleaning and code_at, are checked on tables. The full path runs through Vault::get_totp_code
 * with a secret stored in a real database file and a fixed clock. Further tests cover the failures
 * with their exact texts, a secret sealed under another key, and that asking for a code changes
 * nothing in the store.
 */
#include "vault/totp.h"
#include "vault/vault.h"

#include "test_support.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

using test_support::FixedClock;
using test_support::key_of;
using test_support::TempDir;
using vault::Vault;
using vault::VaultError;

namespace totp {
// GoogleTest finds this by argument-dependent lookup, so it has to live in the namespace of
// TotpResponse. Failures then show the code and the seconds instead of raw bytes.
void PrintTo(const TotpResponse& r, std::ostream* os) { *os << '{' << r.code << ", " << r.seconds_remaining << '}'; }
}  // namespace totp

namespace {

// The RFC 6238 appendix B key, "12345678901234567890", in Base32.
constexpr std::string_view RFC_SECRET = "GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ";
// Codes at T = 1700000000: under the RFC key and under the empty HMAC key.
constexpr std::string_view RFC_CODE_AT_1700000000 = "921300";
// An empty key is still a valid HMAC key, so a secret that decodes to zero bytes gives this code
// and not an error.
constexpr std::string_view EMPTY_KEY_CODE_AT_1700000000 = "501315";

// The core's clock counts nanoseconds in 64 bits and ends in 2262.
constexpr std::int64_t LAST_CLOCK_SECOND =
    std::chrono::duration_cast<std::chrono::seconds>(clock_util::TimePoint::max().time_since_epoch()).count();

// The value is converted to 64-bit nanoseconds and overflows beyond LAST_CLOCK_SECOND, so callers
// must stay within it.
clock_util::TimePoint unix_time(std::int64_t seconds) { return clock_util::TimePoint{std::chrono::seconds{seconds}}; }

// Takes its length from the view, so zero bytes in the middle or at the end are kept.
std::vector<std::uint8_t> bytes_of(std::string_view text) { return {text.begin(), text.end()}; }

struct OpenVault {
    TempDir dir;
    Vault vault = Vault::open(dir.file("vault.db")).value();
    OpenVault() { vault.install_key(key_of(0x42)); }

    // Stores through the vault, so the secret is sealed under the installed key and must be
    // unsealed again to make a code.
    std::int64_t add(std::string totp_secret) {
        return vault.add_entry({"Example", "me", "pw", "", "", "General", "password", std::move(totp_secret), "[]", ""})
            .value();
    }
};

TEST(Base32, DecodesStandardAndLenientForms) {
    struct Case {
        std::string_view input;
        std::optional<std::string_view> expected;  // absent: invalid
    };
    // The output holds characters × 5 / 8 bytes, rounded down, after at most six trailing "=" are
    // taken off the count. "MY=======" keeps 3 characters, or 15 bits, hence one byte;
    // "MZXW6YTB========" keeps 10, or 50 bits, hence six bytes with a zero at the end. Expected
    // texts with zero bytes need an explicit length, because a view made from a literal stops at
    // the first one.
    const Case cases[] = {
        // RFC 4648 section 10.
        {"", ""},
        {"MY======", "f"},
        {"MZXQ====", "fo"},
        {"MZXW6===", "foo"},
        {"MZXW6YQ=", "foob"},
        {"MZXW6YTB", "fooba"},
        {"MZXW6YTBOI======", "foobar"},
        // Lenient forms.
        {"mzxw6ytboi", "foobar"},
        {"MzXw6YtBoI", "foobar"},
        {"MZXW6YTBOI", "foobar"},
        {"MY", "f"},
        {"MZ", "f"},  // the two bits past the byte are dropped although not zero
        {"M", ""},
        {"MY=======", "f"},                                            // seven "=": only six leave the count
        {"MZXW6YTB========", std::string_view("fooba\0", 6)},          // eight "=": two still count as zero bits
        {"MZ=W6YTB", "fAoba"},                                        // "=" inside reads as zero
        {"========", std::string_view("\0", 1)},                      // six "=" leave the count, two stay
        {"AAAAAAAAAAAAAAAA", std::string_view("\0\0\0\0\0\0\0\0\0\0", 10)},
        // Outside the alphabet.
        {"MZXW0YTB", std::nullopt},
        {"MZXW1YTB", std::nullopt},
        {"MZXW8YTB", std::nullopt},
        {"MZXW9YTB", std::nullopt},
        {"MZXW-YTB", std::nullopt},
        {"MZXW YTB", std::nullopt},
        {"MZXW6YTB!", std::nullopt},
        {"MZXW\xC3\x89YTB", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.input);
        const auto decoded = totp::base32_decode(c.input);
        // Fatal, so the dereference below is reached only when both sides hold a value.
        ASSERT_EQ(decoded.has_value(), c.expected.has_value());
        if (c.expected) {
            EXPECT_EQ(*decoded, bytes_of(*c.expected));
        }
    }
}

TEST(Base32, KeyLengthFollowsCharacterCount) {
    struct Case {
        std::size_t characters;
        std::size_t bytes;
    };
    // For 33 characters, 165 bits make 20 whole bytes and the 5 left over are dropped.
    const Case cases[] = {{1, 0}, {2, 1}, {8, 5}, {16, 10}, {32, 20}, {33, 20}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.characters);
        EXPECT_EQ(totp::base32_decode(std::string(c.characters, 'B'))->size(), c.bytes);
    }
}

// Cleaning removes Unicode white space and nothing else. A zero-width space or padding stays in
// and is left for the decoder to judge.
TEST(Totp, CleaningDropsWhiteSpaceAndUpperCases) {
    struct Case {
        std::string_view typed;
        std::string_view expected;
    };
    // A hex escape takes in all the hex digits that follow it. These cases work because G comes
    // next; text starting with A to F would have to go in a separate literal.
    const Case cases[] = {
        {"gezd gnbv", "GEZDGNBV"},
        {"\tGEZD\nGNBV\r\v\f ", "GEZDGNBV"},
        {"GEZD\xC2\xA0GNBV", "GEZDGNBV"},                  // U+00A0
        {"GEZD\xC2\x85GNBV", "GEZDGNBV"},                  // U+0085
        {"GEZD\xE1\x9A\x80GNBV", "GEZDGNBV"},              // U+1680
        {"GEZD\xE2\x80\x80\xE2\x80\x8AGNBV", "GEZDGNBV"},  // U+2000, U+200A
        {"GEZD\xE2\x80\xA8\xE2\x80\xA9GNBV", "GEZDGNBV"},  // U+2028, U+2029
        {"GEZD\xE2\x80\xAF\xE2\x81\x9FGNBV", "GEZDGNBV"},  // U+202F, U+205F
        {"GEZD\xE3\x80\x80GNBV", "GEZDGNBV"},              // U+3000
        {"GEZD\xE2\x80\x8BGNBV", "GEZD\xE2\x80\x8BGNBV"},  // U+200B is not white space
        {"\xC4\xB1", "I"},                                 // dotless i
        {"\xC3\x9F", "SS"},                                // sharp s, full case mapping
        {"mzxw6ytboi======", "MZXW6YTBOI======"},
        {" \t\xC2\xA0", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.typed);
        EXPECT_EQ(totp::clean_secret(c.typed), c.expected);
    }
}

TEST(Totp, MatchesRfc6238Sha1Vectors) {
    struct Case {
        std::int64_t unix_seconds;
        std::string_view code;  // last six digits of the eight-digit vector
        std::uint32_t seconds_remaining;
    };
    // The remaining time is 30 - t mod 30, so it runs from 30 down to 1 and is never 0. Second 59
    // leaves 1, and 1234567890, a multiple of 30, leaves 30.
    const Case cases[] = {
        {59, "287082", 1},          {1111111109, "081804", 1}, {1111111111, "050471", 29},
        {1234567890, "005924", 30}, {2000000000, "279037", 10}, {20000000000, "353130", 10},
    };
    OpenVault v;
    const std::int64_t id = v.add(std::string(RFC_SECRET));
    const auto key = totp::base32_decode(RFC_SECRET).value();
    FixedClock clock(unix_time(0));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.unix_seconds);
        const totp::TotpResponse expected{std::string(c.code), c.seconds_remaining};
        EXPECT_EQ(totp::code_at(key, static_cast<std::uint64_t>(c.unix_seconds)), expected);
        // The year 2603 does not fit the clock, so the last vector is checked through code_at
        // alone. The skip must come before unix_time, whose conversion would overflow.
        if (c.unix_seconds > LAST_CLOCK_SECOND) continue;
        // Rounding up would move second 59 into the next 30-second step and change the code.
        clock.set(unix_time(c.unix_seconds) + std::chrono::milliseconds(999));  // fractions are dropped
        EXPECT_EQ(v.vault.get_totp_code(id), expected);
    }
}

TEST(Totp, KeysOfAnyLength) {
    struct Case {
        std::string_view secret;
        std::string_view code;
    };
    // HMAC-SHA1 pads keys of up to 64 bytes and hashes longer ones first, so the last two cases
    // lie on either side of that limit.
    const Case cases[] = {
        {"", EMPTY_KEY_CODE_AT_1700000000},
        // 64 bytes (one HMAC block) and 80 bytes (hashed first): 1, 2, 3, ….
        {"AEBAGBAFAYDQQCIKBMGA2DQPCAIREEYUCULBOGAZDINRYHI6D4QCCIRDEQSSMJZIFEVCWLBNFYXTAMJSGM2DKNRXHA4TUOZ4HU7D6QA=",
         "217550"},
        {"AEBAGBAFAYDQQCIKBMGA2DQPCAIREEYUCULBOGAZDINRYHI6D4QCCIRDEQSSMJZIFEVCWLBNFYXTAMJSGM2DKNRXHA4TUOZ4HU7D6QCBIJB"
         "UIRKGI5EESSSLJRGU4T2Q",
         "168020"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.secret);
        EXPECT_EQ(totp::code_at(totp::base32_decode(c.secret).value(), 1700000000).code, c.code);
    }
}

TEST(Totp, TypedFormsGiveTheSameCode) {
    struct Case {
        std::string_view stored;
        std::string_view code;
    };
    // White space alone is a stored secret that cleans to nothing, so it gives the empty-key code.
    // A truly empty secret is an error, as the Failures test shows.
    const Case cases[] = {
        {RFC_SECRET, RFC_CODE_AT_1700000000},
        {"gezdgnbvgy3tqojqgezdgnbvgy3tqojq", RFC_CODE_AT_1700000000},
        {"GEZD GNBV GY3T QOJQ GEZD GNBV GY3T QOJQ", RFC_CODE_AT_1700000000},
        {"GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ===", RFC_CODE_AT_1700000000},
        {" gezd\xC2\xA0gnbv gy3t qojq\tgezd gnbv gy3t qojq==\n", RFC_CODE_AT_1700000000},
        {"  \t\n", EMPTY_KEY_CODE_AT_1700000000},  // white space only: the empty key
        {"G", EMPTY_KEY_CODE_AT_1700000000},       // one character: zero bytes
    };
    OpenVault v;
    FixedClock clock(unix_time(1700000000));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.stored);
        const std::int64_t id = v.add(std::string(c.stored));
        // 1700000000 mod 30 is 20, so 10 seconds remain in each case.
        EXPECT_EQ(v.vault.get_totp_code(id), (totp::TotpResponse{std::string(c.code), 10}));
    }
}

// Deleting through db only marks the entry, so its secret can still be read by id.
TEST(Totp, EntryInTheTrashStillGivesItsCode) {
    OpenVault v;
    FixedClock clock(unix_time(1700000000));
    const std::int64_t id = v.add(std::string(RFC_SECRET));
    ASSERT_TRUE(v.vault.db.delete_entry(id));
    EXPECT_EQ(v.vault.get_totp_code(id)->code, RFC_CODE_AT_1700000000);
}

TEST(Totp, Failures) {
    struct Case {
        std::string_view name;
        // An empty text adds an entry without a secret; an absent value adds none and asks for an
        // id that does not exist.
        std::optional<std::string> stored;  // absent: no such row
        bool locked;
        std::int64_t unix_nanos;
        std::string expected_text;
    };
    const std::int64_t t = 1'700'000'000'000'000'000;
    // The first case is both locked and without a row. Expecting the lock's message fixes the
    // order of the two checks.
    const Case cases[] = {
        {"locked before the store is read", std::nullopt, true, t, "El vault está bloqueado"},
        {"no such row", std::nullopt, false, t, "Error de base de datos: Query returned no rows"},
        {"no secret", "", false, t, "Esta entrada no tiene TOTP configurado"},
        {"digit one", "GEZDGNB1", false, t, "Secreto TOTP inválido (no es base32)"},
        {"hyphen", "GEZD-GNBV", false, t, "Secreto TOTP inválido (no es base32)"},
        {"zero-width space", "GEZD\xE2\x80\x8BGNBV", false, t, "Secreto TOTP inválido (no es base32)"},
        {"accented letter", "GEZD\xC3\x89", false, t, "Secreto TOTP inválido (no es base32)"},
        {"clock before 1970", std::string(RFC_SECRET), false, -1, "second time provided was later than self"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        OpenVault v;
        // The last case lies one nanosecond before 1970. Cutting that to whole seconds toward zero
        // would give 0, a valid time, so the sign has to be noticed before any such cut.
        FixedClock clock(clock_util::TimePoint{std::chrono::nanoseconds{c.unix_nanos}});
        const std::int64_t id = c.stored ? v.add(*c.stored) : 99;
        // Locking comes after the insertion, because adding an entry needs the key.
        if (c.locked) v.vault.lock();
        const auto result = v.vault.get_totp_code(id);
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error().text(), c.expected_text);
    }
}

TEST(Totp, SecretUnderAnotherKeyIsACipherError) {
    OpenVault v;
    FixedClock clock(unix_time(1700000000));
    const std::int64_t id = v.add(std::string(RFC_SECRET));
    // Replaces the key without sealing the stored entry again, so the secret no longer decrypts.
    // The result must be the cipher's error and not the message about invalid Base32.
    v.vault.install_key(key_of(0x43));
    const auto result = v.vault.get_totp_code(id);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), VaultError::crypto(std::string(crypto::ERR_DECRYPT)));
}

// Reading a code must not count as use of the entry: neither its timestamps nor the access log may
// change, or sync would see an edit.
TEST(Totp, WritesNothing) {
    OpenVault v;
    FixedClock clock(unix_time(1700000000));
    const std::int64_t id = v.add(std::string(RFC_SECRET));
    const auto before = v.vault.db.get_all_for_sync().value();
    clock.advance(std::chrono::hours(1));  // any stamp written now would differ
    ASSERT_TRUE(v.vault.get_totp_code(id));
    const auto after = v.vault.db.get_all_for_sync().value();
    // Also guards the index 0 below, as the vault held one entry before the call.
    ASSERT_EQ(after.size(), before.size());
    EXPECT_EQ(after[0].updated_at, before[0].updated_at);
    EXPECT_EQ(after[0].last_used_at, before[0].last_used_at);
    EXPECT_TRUE(v.vault.db.get_access_log(500)->empty());
}

}  // namespace
