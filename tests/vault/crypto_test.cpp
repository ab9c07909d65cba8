/*
 * Checks the base64 and UTF-8 codecs, the field cipher, key derivation and the password verifier
 * against literal results. A sealed text is stored as base64 over a 12-byte nonce, the cipher
 * bytes and a 16-byte tag, and the cipher cases rely on that layout for their lengths and offsets.
 * Functions that can fail answer a value or an error text, and the tests compare the wording
 * exactly. Keys come from key_of, a helper that builds one from a single number, so two numbers
 * give two different keys.
 */
#include "test_support.h"
#include "vault/crypto.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

namespace {

std::vector<std::uint8_t> bytes_of(std::string_view s) { return {s.begin(), s.end()}; }

// Reads two digits at a time, so "530f" gives 0x53, 0x0f. The bound i + 1 < size drops an odd last
// digit instead of reading past the end.
std::vector<std::uint8_t> hex(std::string_view h) {
    std::vector<std::uint8_t> out;
    for (std::size_t i = 0; i + 1 < h.size(); i += 2) out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
    return out;
}

std::string to_hex(std::span<const std::uint8_t> b) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (auto c : b) {
        // High half first: 0x5a gives index 5, then index 10, and so "5a".
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

using test_support::key_of;

TEST(Base64, Rfc4648VectorsRoundTrip) {
    struct Case { std::string_view plain, encoded; };
    const Case cases[] = {{"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},        {"foo", "Zm9v"},
                          {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"}};
    // Both directions are compared, since an encoder and a decoder sharing the same mistake would
    // still round-trip. The ASSERT stops the test before a failed decode is dereferenced.
    for (const auto& c : cases) {
        EXPECT_EQ(crypto::base64_encode(bytes_of(c.plain)), c.encoded);
        auto decoded = crypto::base64_decode(c.encoded);
        ASSERT_TRUE(decoded) << c.encoded;
        EXPECT_EQ(*decoded, bytes_of(c.plain));
    }
}

TEST(Base64, EachFaultHasItsText) {
    struct Case { std::string_view input, error; };
    // The cases also fix which fault wins. "Zm 9v" has five characters, yet the bad symbol is
    // reported and not the length. Lengths 5 and 9 leave one character over after groups of four,
    // which can't hold a byte. In "Zh==" the h has value 33, binary 100001, and its low four bits
    // belong to no byte, so they must be zero; in "Zm9=" it is the low two bits of 9. Symbols are
    // named by their decimal character code.
    const Case cases[] = {
        {"Zm9", "Invalid padding"},
        {"Zg", "Invalid padding"},
        {"Zg=", "Invalid padding"},
        {"Zm9vY", "Invalid input length: 5"},
        {"Zm9vYmFyZ", "Invalid input length: 9"},
        {"Zh==", "Invalid last symbol 104, offset 1."},
        {"Zm9=", "Invalid last symbol 57, offset 2."},
        {"Zm 9v", "Invalid symbol 32, offset 2."},
        {"Zm9v\n", "Invalid symbol 10, offset 4."},
        {"Z===", "Invalid symbol 61, offset 1."},
        {"====", "Invalid symbol 61, offset 0."},
        {"Zg==Zm9v", "Invalid symbol 61, offset 2."},
        {"Zm=v", "Invalid symbol 61, offset 2."},
        {"Zm9v-_==", "Invalid symbol 45, offset 4."},
        {"hola mundo", "Invalid symbol 32, offset 4."},
    };
    for (const auto& c : cases) {
        auto r = crypto::base64_decode(c.input);
        ASSERT_FALSE(r) << c.input;
        EXPECT_EQ(r.error(), c.error) << c.input;
    }
}

TEST(Utf8, ErrorTextsNameLengthAndIndex) {
    struct Case { std::string input; std::string error; };
    // "Incomplete" is for input that ends inside a sequence that was good so far; "invalid" is for
    // a byte that can't continue it. The length counts the good bytes before the break: E2 82
    // followed by x gives 2, while ED A0 gives 1 because A0 is already refused after ED.
    const Case cases[] = {
        {"ok ñ ✓ 😀", ""},
        {"a\x80", "invalid utf-8 sequence of 1 bytes from index 1"},
        {"ab\xC3", "incomplete utf-8 byte sequence from index 2"},
        {"\xE2\x82", "incomplete utf-8 byte sequence from index 0"},
        {"\xE2\x82x", "invalid utf-8 sequence of 2 bytes from index 0"},
        {"\xF0\x9F\x98x", "invalid utf-8 sequence of 3 bytes from index 0"},
        {"\xED\xA0\x80", "invalid utf-8 sequence of 1 bytes from index 0"},  // surrogate
        {"\xC0\xAF", "invalid utf-8 sequence of 1 bytes from index 0"},      // overlong
        {"\xF5\x80\x80\x80", "invalid utf-8 sequence of 1 bytes from index 0"},
    };
    for (const auto& c : cases) {
        auto r = crypto::validate_utf8(c.input);
        // Success is turned into the empty text, so valid input is written in the table as an
        // empty error.
        EXPECT_EQ(r ? "" : r.error(), c.error);
    }
}

// NIST GCM test cases 13 and 14 (256-bit zero key, zero IV), fed through the stored form.
TEST(FieldCipher, DecryptsNistVectors) {
    const auto key = key_of(0);
    struct Case { std::string_view cipher_and_tag_hex; std::string plain; };
    // The first case is a tag alone, 16 bytes with no cipher text. The second is 16 cipher bytes
    // and then the tag. Its plain text needs the counted constructor, as a literal would end at
    // the first zero byte.
    const Case cases[] = {
        {"530f8afbc74536b9a963b4f1c4cb738b", ""},
        {"cea7403d4d606b6e074ec5d3baf39d18d0d1c8a799996bf0265b98b5d48ab919", std::string(16, '\0')},
    };
    for (const auto& c : cases) {
        // 24 digits make the 12 nonce bytes, which must come before the cipher text and tag in the
        // stored form.
        auto raw = hex("000000000000000000000000");
        auto body = hex(c.cipher_and_tag_hex);
        raw.insert(raw.end(), body.begin(), body.end());
        auto plain = crypto::decrypt(crypto::base64_encode(raw), key.bytes());
        ASSERT_TRUE(plain) << plain.error();
        EXPECT_EQ(*plain, c.plain);
    }
}

TEST(FieldCipher, RoundTripsWithFreshNonceAndExpectedLength) {
    const auto key = key_of(7);
    // The empty text is stored as the empty text, without nonce or tag. It therefore opens under
    // any key, as the next line shows with another one.
    EXPECT_EQ(crypto::encrypt("", key.bytes()).value(), "");
    EXPECT_EQ(crypto::decrypt("", key_of(9).bytes()).value(), "");
    struct Case { std::string plain; std::size_t stored_len; };
    // The length is 12 + n + 16 bytes, rounded up to groups of three, four characters per group.
    // "x" gives 29 bytes, 10 groups, 40 characters. The last text has 15 bytes, because ñ takes
    // two and ✓ three: 43 bytes, 15 groups, 60.
    const Case cases[] = {{"x", 40}, {"tessarine-ok!", 56}, {"contraseña ✓", 60}};
    for (const auto& c : cases) {
        auto a = crypto::encrypt(c.plain, key.bytes()).value();
        auto b = crypto::encrypt(c.plain, key.bytes()).value();
        // A repeated nonce would make the two results equal, since key and text are the same.
        EXPECT_NE(a, b);
        EXPECT_EQ(a.size(), c.stored_len);
        EXPECT_EQ(crypto::decrypt(a, key.bytes()).value(), c.plain);
        EXPECT_EQ(crypto::decrypt(b, key.bytes()).value(), c.plain);
    }
}

// Texts past OpenSSL's int lengths go through the cipher in pieces. With pieces of a few
// bytes, a text sealed in pieces opens in one go and the other way round.
TEST(FieldCipher, TextsInPiecesMatchTextsInOneGo) {
    const auto key = key_of(3);
    std::string plain;
    for (int i = 0; i < 1000; ++i) plain += static_cast<char>('a' + i % 26);
    // These characters take 2, 3 and 4 bytes, for 1009 in total. A piece of 1003 ends after the
    // first byte of €, so a UTF-8 check done piece by piece would fail here.
    plain += "ñ€𝄞";
    // The piece size outlives the test body, so it is reset in a destructor, which also runs when
    // value() throws.
    struct Restore {
        ~Restore() { crypto::set_update_piece_for_testing(std::nullopt); }
    } restore;
    for (const std::size_t piece : {1, 7, 64, 1003}) {
        crypto::set_update_piece_for_testing(piece);
        const auto in_pieces = crypto::encrypt(plain, key.bytes()).value();
        EXPECT_EQ(crypto::decrypt(in_pieces, key.bytes()).value(), plain) << piece;
        crypto::set_update_piece_for_testing(std::nullopt);
        EXPECT_EQ(crypto::decrypt(in_pieces, key.bytes()).value(), plain) << piece;
        const auto whole = crypto::encrypt(plain, key.bytes()).value();
        crypto::set_update_piece_for_testing(piece);
        EXPECT_EQ(crypto::decrypt(whole, key.bytes()).value(), plain) << piece;
    }
}

TEST(FieldCipher, RefusesTamperedShortOrForeignText) {
    const auto key = key_of(1);
    const std::string good = crypto::encrypt("secret", key.bytes()).value();
    auto flipped = crypto::base64_decode(good).value();
    // Bytes 0 to 11 are the nonce and "secret" fills 12 to 17, so this flips one bit of the cipher
    // text and leaves the tag alone.
    flipped[14] ^= 1;
    const std::string decrypt_failed(crypto::ERR_DECRYPT);
    struct Case { std::string stored; std::string error; };
    // Too short means fewer than the 12 nonce bytes: "hola" decodes to 3 and "password" to 6. From
    // 12 bytes on the answer is the decryption error, even at 27, one byte less than nonce and tag
    // need. A base64 fault is passed on in its own words.
    const Case cases[] = {
        {crypto::encrypt("secret", key_of(2).bytes()).value(), decrypt_failed},
        {crypto::base64_encode(flipped), decrypt_failed},
        {"hola", std::string(crypto::ERR_TOO_SHORT)},
        {"password", std::string(crypto::ERR_TOO_SHORT)},
        {crypto::base64_encode(std::vector<std::uint8_t>(11)), std::string(crypto::ERR_TOO_SHORT)},
        {crypto::base64_encode(std::vector<std::uint8_t>(12)), decrypt_failed},
        {crypto::base64_encode(std::vector<std::uint8_t>(27)), decrypt_failed},
        {"mi clave", "Invalid symbol 32, offset 2."},
    };
    for (const auto& c : cases) {
        auto r = crypto::decrypt(c.stored, key.bytes());
        ASSERT_FALSE(r) << c.stored;
        EXPECT_EQ(r.error(), c.error) << c.stored;
    }
}

TEST(FieldCipher, KeyedDecryptorAnswersLikeDecrypt) {
    const auto key = key_of(4);
    // Good and failing inputs alternate on purpose of reuse: "tres" comes after three failures and
    // must still open, so a failure may leave nothing behind in the decryptor. The last input has
    // a correct tag but a plain text that is not UTF-8.
    const std::string inputs[] = {"",
                                  crypto::encrypt("uno", key.bytes()).value(),
                                  crypto::encrypt("dos ✓", key.bytes()).value(),
                                  crypto::encrypt("ajena", key_of(5).bytes()).value(),
                                  "hola",
                                  "mi clave",
                                  crypto::encrypt("tres", key.bytes()).value(),
                                  crypto::encrypt(std::string("\xff", 1), key.bytes()).value()};
    crypto::FieldDecryptor decryptor(key.bytes());
    for (const auto& stored : inputs) {
        const auto expected = crypto::decrypt(stored, key.bytes());
        const auto got = decryptor.decrypt(stored);
        ASSERT_EQ(got.has_value(), expected.has_value()) << stored;
        EXPECT_EQ(got ? *got : got.error(), expected ? *expected : expected.error()) << stored;
        // In place: the plain text on success, the stored text untouched otherwise.
        std::string field = stored;
        EXPECT_EQ(decryptor.decrypt_in_place(field), expected.has_value()) << stored;
        EXPECT_EQ(field, expected ? *expected : stored);
    }
}

TEST(FieldCipher, PlaintextThatIsNotUtf8IsRefused) {
    const auto key = key_of(3);
    const std::string bad("\xff", 1);
    // Sealing accepts any bytes; the UTF-8 check happens on opening, after the tag has matched.
    auto stored = crypto::encrypt(bad, key.bytes()).value();
    auto r = crypto::decrypt(stored, key.bytes());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "invalid utf-8 sequence of 1 bytes from index 0");
}

// RFC 7914, section 11: the first 32 bytes of the 64-byte outputs.
TEST(KeyDerivation, Rfc7914Vectors) {
    struct Case { std::string_view password, salt; std::uint32_t iterations; std::string_view key_hex; };
    const Case cases[] = {
        {"passwd", "salt", 1, "55a1fa4ae808556f7f2768adb58865222bdc39ffaea92a38ec66276b6d81d7a5"},
        {"Password", "NaCl", 80000, "4ddc1f9a8753e5b38e315758593ec76038f07aaabca1c6f932638d0b67bc52f2"},
    };
    for (const auto& c : cases) {
        // The salt goes in as raw bytes here, while derive_key_from_password takes it as base64
        // text.
        auto key = crypto::pbkdf2_sha256(c.password, bytes_of(c.salt), c.iterations);
        EXPECT_EQ(to_hex(key.bytes()), c.key_hex);
    }
}

TEST(KeyDerivation, BlockingJobChecksSaltAndIsDeterministic) {
    auto bad = crypto::derive_key_from_password("pw", "c2FsdA");
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error(), "Error decodificando salt: Invalid padding");

    const std::string salt = "AAECAwQFBgcICQoLDA0ODw==";
    auto a = crypto::derive_key_from_password("correct horse", salt).value();
    auto b = crypto::derive_key_from_password("correct horse", salt).value();
    // The trailing space must give another key: passwords are not trimmed.
    auto c = crypto::derive_key_from_password("correct horse ", salt).value();
    EXPECT_EQ(a, b);
    EXPECT_FALSE(a == c);
    EXPECT_EQ(a, crypto::pbkdf2_sha256("correct horse", crypto::base64_decode(salt).value(), crypto::KDF_ITERATIONS));
}

// The verifier below was made once by an earlier build from the password and salt shown.
// If the check text, the iteration count or the cipher layout ever changes, existing vaults
// stop opening: this catches it.
TEST(Verifier, GoldenVerifierStillMatches) {
    // The first line is the salt, the second the verifier. getline removes only the line feed, so
    // the fixture must not have carriage returns.
    std::ifstream in(std::string(TESSARINE_FIXTURES) + "/golden_verifier.txt");
    ASSERT_TRUE(in.good());
    std::string salt, verifier;
    std::getline(in, salt);
    std::getline(in, verifier);
    auto key = crypto::derive_key_from_password("correct horse battery staple", salt).value();
    EXPECT_TRUE(crypto::verifier_matches(verifier, key.bytes()));
    auto other = crypto::derive_key_from_password("correct horse battery stapl", salt).value();
    EXPECT_FALSE(crypto::verifier_matches(verifier, other.bytes()));
}

TEST(Verifier, OnlyTheExactCheckTextMatches) {
    const auto key = key_of(5);
    struct Case { std::string stored; bool matches; };
    // The empty text decrypts without error, so it has to fail on the comparison. The two near
    // misses also open under this key and differ only in their ending, which rules out a prefix
    // match. Unreadable base64 answers false, not an error.
    const Case cases[] = {
        {crypto::make_verifier(key.bytes()).value(), true},
        {"", false},
        {"not base64!", false},
        {crypto::encrypt("tessarine-ok", key.bytes()).value(), false},
        {crypto::encrypt("tessarine-ok!!", key.bytes()).value(), false},
        {crypto::make_verifier(key_of(6).bytes()).value(), false},
    };
    for (const auto& c : cases) EXPECT_EQ(crypto::verifier_matches(c.stored, key.bytes()), c.matches) << c.stored;
}

TEST(SecretKey, WipesOnMoveAndOnRequest) {
    auto a = key_of(0xAB);
    EXPECT_FALSE(a.is_zero());
    crypto::SecretKey b = std::move(a);
    EXPECT_TRUE(a.is_zero());  // NOLINT(bugprone-use-after-move): the wipe is the point
    EXPECT_FALSE(b.is_zero());
    // The clone owns its own bytes: wiping b afterwards must not reach c.
    auto c = b.clone();
    b.wipe();
    EXPECT_TRUE(b.is_zero());
    EXPECT_FALSE(c.is_zero());
    c = key_of(0x11);
    EXPECT_EQ(c.bytes()[0], 0x11);
}

TEST(Random, SaltsAreFreshAndWellFormed) {
    const auto a = crypto::random_salt_b64();
    const auto b = crypto::random_salt_b64();
    // 16 bytes make six groups of three, the last one padded, so 24 characters.
    EXPECT_EQ(a.size(), 24u);
    EXPECT_NE(a, b);
    EXPECT_EQ(crypto::base64_decode(a).value().size(), 16u);
}

}  // namespace
