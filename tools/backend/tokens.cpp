/*
 * Makes and checks the credentials of the backend: HS256-signed JSON tokens, salted password
 * hashes and random codes. Signing and verifying meet in one keyed hash over the encoded header
 * and payload, so both need the same secret. Hashing a password yields a single text that carries
 * its own salt, which the matching check splits and derives from again. No state changes between
 * calls, and the caller passes in the time that expiry is judged against.
 */
#include "internal.h"

#include "cloud/auth.h"
#include "common/clock.h"
#include "vault/crypto.h"

#include <fmt/format.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>

#include <array>
#include <chrono>

namespace backend {

namespace {

constexpr std::uint32_t PASSWORD_ITERATIONS = 2'000;
constexpr std::string_view BASE32 = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";

std::array<std::uint8_t, 32> hmac_sha256(std::string_view key, std::string_view data) {
    std::array<std::uint8_t, 32> out{};
    unsigned int len = 0;
    HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
         data.size(), out.data(), &len);
    return out;
}

// A view, not a copy: the vector must outlive the returned text.
std::string_view as_text(const std::vector<std::uint8_t>& bytes) {
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

}  // namespace

std::string sign_jwt(const json::Value& claims, std::string_view secret) {
    // Built once and reused. 27 is the length of the JSON literal without its terminating NUL.
    static const std::string header = cloud::auth::base64url_encode(
        std::span(reinterpret_cast<const std::uint8_t*>(R"({"alg":"HS256","typ":"JWT"})"), 27));
    const std::string payload = json::write(claims);
    const std::string signing_input =
        header + "." +
        cloud::auth::base64url_encode({reinterpret_cast<const std::uint8_t*>(payload.data()), payload.size()});
    return signing_input + "." + cloud::auth::base64url_encode(hmac_sha256(secret, signing_input));
}

std::expected<json::Value, std::string> verify_jwt(std::string_view token, std::string_view secret,
                                                   std::int64_t now) {
    const std::size_t first = token.find('.');
    // Without a first dot the search is skipped, since npos + 1 would wrap to 0 and start over.
    // Exactly two dots pass the next check.
    const std::size_t second = first == std::string_view::npos ? first : token.find('.', first + 1);
    if (second == std::string_view::npos || token.find('.', second + 1) != std::string_view::npos) {
        return std::unexpected("token is malformed");
    }
    const auto signature = cloud::auth::base64url_decode(token.substr(second + 1));
    const auto expected = hmac_sha256(secret, token.substr(0, second));
    // CRYPTO_memcmp reads the full length from both sides, so sizes are compared first; its
    // running time does not reveal where the bytes differ.
    if (!signature || signature->size() != expected.size() ||
        CRYPTO_memcmp(signature->data(), expected.data(), expected.size()) != 0) {
        return std::unexpected("signature is invalid");
    }
    // With dots at 2 and 5, this takes the two characters from index 3. Claims are parsed only
    // once the signature has matched.
    const auto payload = cloud::auth::base64url_decode(token.substr(first + 1, second - first - 1));
    if (!payload) return std::unexpected("token is malformed");
    auto claims = json::parse_strict(as_text(*payload));
    if (!claims || !claims->is_object()) return std::unexpected("token is malformed");
    const json::Value* exp = json::member(*claims, "exp");
    // An absent exp becomes an error too, so a token without an expiry is refused like one with an
    // unreadable expiry.
    const auto expires = exp == nullptr ? std::expected<std::int64_t, std::string>(std::unexpected("")) : json::to_i64(*exp);
    if (!expires) return std::unexpected("token has no valid exp claim");
    // A token whose exp equals now has already expired.
    if (*expires <= now) return std::unexpected("token is expired");
    return std::move(*claims);
}

std::string hash_password(std::string_view password) {
    std::array<std::uint8_t, 16> salt{};
    crypto::random_bytes(salt);
    const crypto::SecretKey derived = crypto::pbkdf2_sha256(password, salt, PASSWORD_ITERATIONS);
    return crypto::base64_encode(salt) + "$" + crypto::base64_encode(derived.bytes());
}

bool password_matches(std::string_view password, std::string_view stored) {
    // Base64 never contains '$', so the first one ends the salt.
    const std::size_t dollar = stored.find('$');
    if (dollar == std::string_view::npos) return false;
    const auto salt = crypto::base64_decode(stored.substr(0, dollar));
    const auto expected = crypto::base64_decode(stored.substr(dollar + 1));
    if (!salt || !expected || expected->size() != crypto::KEY_LEN) return false;
    const crypto::SecretKey derived = crypto::pbkdf2_sha256(password, *salt, PASSWORD_ITERATIONS);
    return CRYPTO_memcmp(derived.bytes().data(), expected->data(), crypto::KEY_LEN) == 0;
}

std::string base32_encode(std::span<const std::uint8_t> bytes) {
    std::string out;
    std::uint32_t buffer = 0;
    int bits = 0;
    for (std::uint8_t b : bytes) {
        buffer = (buffer << 8) | b;
        bits += 8;
        // Up to 4 bits carry over between bytes. Older bits stay in the buffer, but the mask drops
        // them.
        while (bits >= 5) {
            out += BASE32[(buffer >> (bits - 5)) & 31];
            bits -= 5;
        }
    }
    // Leftover bits are padded with zeros on the right, without '=' signs: 0xFF gives 31, then 28,
    // so "74".
    if (bits > 0) out += BASE32[(buffer << (5 - bits)) & 31];
    return out;
}

std::string s256_challenge(std::string_view verifier) {
    std::array<std::uint8_t, SHA256_DIGEST_LENGTH> digest{};
    SHA256(reinterpret_cast<const unsigned char*>(verifier.data()), verifier.size(), digest.data());
    return cloud::auth::base64url_encode(digest);
}

// The argument counts random bytes; the encoded text is longer.
std::string random_token(std::size_t bytes) {
    std::vector<std::uint8_t> raw(bytes);
    crypto::random_bytes(raw);
    return cloud::auth::base64url_encode(raw);
}

std::string random_digits(int count) {
    std::string out;
    std::vector<std::uint8_t> raw(static_cast<std::size_t>(count) * 2);
    crypto::random_bytes(raw);
    for (int i = 0; i < count; ++i) {
        // Two bytes make each digit: 0x01 and 0x02 give 258, so '8'.
        const unsigned v = (raw[static_cast<std::size_t>(i) * 2] << 8) | raw[static_cast<std::size_t>(i) * 2 + 1];
        out += static_cast<char>('0' + v % 10);
    }
    return out;
}

std::int64_t unix_now() {
    return std::chrono::duration_cast<std::chrono::seconds>(clock_util::now().time_since_epoch()).count();
}

std::string now_text() { return clock_util::now_text(); }

}  // namespace backend
