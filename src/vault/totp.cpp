/*
 * Turns a typed Base32 secret into key bytes and computes the six-digit code for a moment in time.
 * decode_secret cleans the text and decodes it; the resulting key goes to code_at, which derives a
 * step counter from the clock and passes it to hotp. Nothing is kept between calls, so the same
 * key and time give the same code.
 */
#include "vault/totp.h"

#include <array>
#include <fmt/format.h>

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

namespace totp {

namespace {

// Six is the most padding that an eight-character Base32 group carries, when it holds a single
// byte.
constexpr std::size_t MAX_IGNORED_PADDING = 6;

std::optional<std::uint8_t> base32_value(char c) {
    if (c >= 'A' && c <= 'Z') return static_cast<std::uint8_t>(c - 'A');
    if (c >= 'a' && c <= 'z') return static_cast<std::uint8_t>(c - 'a');
    if (c >= '2' && c <= '7') return static_cast<std::uint8_t>(c - '2' + 26);
    if (c == '=') return 0;
    return std::nullopt;
}

}  // namespace

std::string clean_secret(std::string_view typed) {
    const icu::UnicodeString source =
        icu::UnicodeString::fromUTF8(icu::StringPiece(typed.data(), static_cast<std::int32_t>(typed.size())));
    icu::UnicodeString kept;
    // Steps by code point, so a character stored as a surrogate pair is tested and copied whole.
    for (std::int32_t i = 0; i < source.length(); i = source.moveIndex32(i, 1)) {
        const UChar32 c = source.char32At(i);
        if (!u_hasBinaryProperty(c, UCHAR_WHITE_SPACE)) kept.append(c);
    }
    // The root locale keeps the result independent of the user's language: under Turkish rules "i"
    // would become a dotted capital, which is outside the Base32 alphabet.
    kept.toUpper(icu::Locale::getRoot());
    std::string out;
    kept.toUTF8String(out);
    return out;
}

std::optional<std::vector<std::uint8_t>> base32_decode(std::string_view text) {
    std::size_t trailing_padding = 0;
    while (trailing_padding < MAX_IGNORED_PADDING && trailing_padding < text.size() &&
           text[text.size() - 1 - trailing_padding] == '=')
        ++trailing_padding;
    // "MY======" has six ignored characters, leaving 2 × 5 / 8 = 1 byte: M is 12 and Y is 24, and
    // the top eight of their ten bits are 102. The zeros from the padding produce further bytes,
    // which the size test below discards.
    const std::size_t out_len = (text.size() - trailing_padding) * 5 / 8;

    std::vector<std::uint8_t> out;
    out.reserve(out_len);
    std::uint32_t buffer = 0;
    unsigned bits = 0;
    // Every character is checked, also those whose bits fall past the output.
    for (const char c : text) {
        const auto value = base32_value(c);
        if (!value) return std::nullopt;
        buffer = (buffer << 5) | *value;
        bits += 5;
        if (bits >= 8) {
            bits -= 8;
            if (out.size() < out_len) out.push_back(static_cast<std::uint8_t>(buffer >> bits));
            // Drops the bits already written, so at most seven wait for the next character and the
            // buffer cannot overflow.
            buffer &= (1u << bits) - 1;
        }
    }
    return out;
}

// Cleaning comes first because base32_decode refuses spaces. Blank input decodes to an empty key,
// which is not the same as absent.
std::optional<std::vector<std::uint8_t>> decode_secret(std::string_view typed) {
    return base32_decode(clean_secret(typed));
}

std::uint32_t hotp(std::span<const std::uint8_t> key, std::uint64_t counter) {
    std::array<std::uint8_t, 8> message{};
    // Writes the counter with its highest byte first, as HOTP requires, on a machine of either
    // byte order.
    for (std::size_t i = 0; i < message.size(); ++i)
        message[message.size() - 1 - i] = static_cast<std::uint8_t>(counter >> (8 * i));

    // OpenSSL reads a null key as "no key"; the empty key is a valid HMAC key here.
    static constexpr std::uint8_t no_bytes = 0;
    const std::uint8_t* key_data = key.empty() ? &no_bytes : key.data();
    std::array<std::uint8_t, EVP_MAX_MD_SIZE> digest{};
    unsigned int digest_len = 0;
    HMAC(EVP_sha1(), key_data, static_cast<int>(key.size()), message.data(), message.size(), digest.data(),
         &digest_len);

    // SHA-1 gives 20 bytes and the low half of the last one selects the offset, 0 to 15, so the
    // four bytes read end at index 18 at most. Masking with 0x7F leaves 31 bits, so the sign bit
    // plays no part.
    const std::size_t offset = digest[19] & 0x0F;
    const std::uint32_t value = (std::uint32_t{digest[offset]} & 0x7F) << 24 | std::uint32_t{digest[offset + 1]} << 16 |
                                std::uint32_t{digest[offset + 2]} << 8 | std::uint32_t{digest[offset + 3]};
    return value % CODE_MODULUS;
}

// At second 59 the counter is 1 with 1 second left; at 60 it is 2 with 30 left, so the remainder
// never reads 0. Padding keeps leading zeros: 4217 becomes "004217".
TotpResponse code_at(std::span<const std::uint8_t> key, std::uint64_t unix_seconds) {
    return {fmt::format("{:06}", hotp(key, unix_seconds / STEP_SECONDS)),
            static_cast<std::uint32_t>(STEP_SECONDS - unix_seconds % STEP_SECONDS)};
}

}  // namespace totp
