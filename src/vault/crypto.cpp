/*
 * Encrypts and decrypts single text fields with AES-256-GCM and supplies what that needs: strict
 * Base64, UTF-8 checks, key derivation, hashing and random bytes. A stored text is the Base64 of
 * nonce, cipher text and tag; encrypt builds it, and open_into, which serves both decrypt and
 * FieldDecryptor, takes it apart again. An empty text stays empty in both directions without
 * reaching the cipher. One-shot calls share a per-thread context that is cleared after each use,
 * while a FieldDecryptor owns a context that stays keyed for its lifetime. Malformed input comes
 * back as an error text.
 */
#include "vault/crypto.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <fmt/format.h>
#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <stdexcept>

namespace crypto {

SecretKey::SecretKey(std::span<const std::uint8_t, KEY_LEN> bytes) {
    std::copy(bytes.begin(), bytes.end(), bytes_.begin());
}

SecretKey::~SecretKey() { wipe(); }

// Moving an array only copies it, so the source has to be wiped or two copies of the key would
// remain.
SecretKey::SecretKey(SecretKey&& other) noexcept : bytes_(other.bytes_) { other.wipe(); }

SecretKey& SecretKey::operator=(SecretKey&& other) noexcept {
    // Without this check a self-move would wipe the key it is meant to keep.
    if (this != &other) {
        wipe();
        bytes_ = other.bytes_;
        other.wipe();
    }
    return *this;
}

// OPENSSL_cleanse is used because a plain fill just before destruction may be optimised away.
void SecretKey::wipe() noexcept { OPENSSL_cleanse(bytes_.data(), bytes_.size()); }

// Reads every byte with no early exit, so the running time does not depend on where a set bit
// lies.
bool SecretKey::is_zero() const noexcept {
    std::uint8_t acc = 0;
    for (auto b : bytes_) acc |= b;
    return acc == 0;
}

namespace {

constexpr char ALPHABET[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::uint8_t INVALID = 0xFF;
constexpr char PAD = '=';

// Maps a byte to its 6-bit value. Bytes outside the alphabet, "=" included, map to INVALID, whose
// two top bits no valid value has; the fast loop in base64_decode_into tests just those bits.
constexpr std::array<std::uint8_t, 256> make_decode_table() {
    std::array<std::uint8_t, 256> table{};
    table.fill(INVALID);
    for (std::uint8_t i = 0; i < 64; ++i) table[static_cast<unsigned char>(ALPHABET[i])] = i;
    return table;
}
constexpr auto DECODE = make_decode_table();

// The byte is printed as a number: a newline at offset 4 reads "Invalid symbol 10, offset 4."
std::string invalid_symbol(std::size_t offset, std::uint8_t byte) {
    return fmt::format("Invalid symbol {}, offset {}.", byte, offset);
}

// The last quad (or the 1–3 symbols after the last whole quad) carries the padding
// rules; checks run in the order that decides which error a malformed text reports.
std::expected<void, std::string> decode_suffix(std::string_view in, std::size_t start,
                                               std::vector<std::uint8_t>& out) {
    std::size_t morsel_count = 0;
    std::size_t padding = 0;
    std::size_t first_padding = 0;
    std::uint8_t last_symbol = 0;
    std::array<std::uint8_t, 4> morsels{};

    for (std::size_t i = 0; start + i < in.size(); ++i) {
        const auto b = static_cast<std::uint8_t>(in[start + i]);
        if (b == PAD) {
            // Padding can only follow at least two symbols, since a single symbol carries 6 bits
            // and cannot fill a byte.
            if (i < 2) return std::unexpected(invalid_symbol(start + i, b));
            if (padding == 0) first_padding = i;
            ++padding;
            continue;
        }
        // A symbol after padding is blamed on the first "=", so "QQ=Q" reports symbol 61 at offset
        // 2.
        if (padding > 0) return std::unexpected(invalid_symbol(start + first_padding, PAD));
        last_symbol = b;
        const auto m = DECODE[b];
        if (m == INVALID) return std::unexpected(invalid_symbol(start + i, b));
        morsels[morsel_count++] = m;
    }

    // Reached with a lone symbol after the last whole quad; empty input is exempt and decodes to
    // no bytes.
    if (!in.empty() && morsel_count < 2)
        return std::unexpected(fmt::format("Invalid input length: {}", start + morsel_count));
    // Padding is mandatory: "QQ" leaves a sum of 2 and is refused, while "QQ==" makes 4.
    if ((padding + morsel_count) % 4 != 0) return std::unexpected(std::string("Invalid padding"));

    std::uint32_t bits = 0;
    // Symbols are packed from the top bit down, at shifts 26, 20, 14 and 8.
    for (std::size_t i = 0; i < morsel_count; ++i) bits |= std::uint32_t{morsels[i]} << (26 - 6 * i);
    const std::size_t byte_count = morsel_count * 6 / 8;
    const std::uint32_t mask = byte_count == 0 ? ~0u : (~0u >> (byte_count * 8));
    // Bits beyond the last whole byte must be zero, so that each byte sequence has exactly one
    // accepted text. "QQ==" gives 0x41 with four zero bits left over; "QR==" would give the same
    // byte but leaves 0001 and is refused at offset 1.
    if ((bits & mask) != 0)
        return std::unexpected(fmt::format("Invalid last symbol {}, offset {}.", last_symbol,
                                           start + morsel_count - 1));
    for (std::size_t i = 0; i < byte_count; ++i) out.push_back(static_cast<std::uint8_t>(bits >> (24 - 8 * i)));
    return {};
}

struct CtxDeleter {
    void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};

// One cipher object and one context per thread: fetching and allocating them per field
// dominates the cost of decrypting a list of entries.
EVP_CIPHER_CTX* thread_ctx() {
    thread_local std::unique_ptr<EVP_CIPHER_CTX, CtxDeleter> ctx(EVP_CIPHER_CTX_new());
    return ctx.get();
}

// The per-thread context is reused for every key; its key schedule must not outlive the call,
// or the vault key stays in memory after lock.
void forget_key(EVP_CIPHER_CTX* ctx) { EVP_CIPHER_CTX_reset(ctx); }

// Fetched on first use and shared by all threads for the life of the process; initialisation of a
// local static is thread-safe.
const EVP_CIPHER* aes_gcm() {
    static EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr);
    return cipher;
}

constexpr std::uint64_t MAX_GCM_PLAINTEXT = std::uint64_t{1} << 36;
// OpenSSL takes lengths as int: longer texts go through in pieces no longer than this.
constexpr std::size_t UPDATE_PIECE = std::size_t{1} << 30;
// Must stay between 1 and UPDATE_PIECE: zero would make update_in_pieces loop forever, and a
// larger value could overflow its cast to int. The one setter keeps that range.
std::atomic<std::size_t> update_piece{UPDATE_PIECE};

using UpdateFn = int (*)(EVP_CIPHER_CTX*, unsigned char*, int*, const unsigned char*, int);

// Feeds the cipher step by step; with a piece of 4, ten bytes go as 4, 4 and 2. GCM works as a
// stream, so the split does not change the output. `done` counts input and `written` counts
// output, which the callers use to place the final call.
bool update_in_pieces(UpdateFn update, EVP_CIPHER_CTX* ctx, unsigned char* out, const unsigned char* in,
                      std::size_t size, std::size_t& written) {
    written = 0;
    for (std::size_t done = 0; done < size;) {
        const std::size_t piece = std::min(size - done, update_piece.load(std::memory_order_relaxed));
        int len = 0;
        if (update(ctx, out + written, &len, in + done, static_cast<int>(piece)) != 1 || len < 0) return false;
        written += static_cast<std::size_t>(len);
        done += piece;
    }
    return true;
}

}  // namespace

void set_update_piece_for_testing(std::optional<std::size_t> bytes) {
    // Absent or zero restores the normal size, and larger values are capped at it.
    update_piece = bytes && *bytes > 0 ? std::min(*bytes, UPDATE_PIECE) : UPDATE_PIECE;
}

std::string base64_encode(std::span<const std::uint8_t> bytes) {
    std::string out;
    // Every started group of three bytes takes four characters: 32 bytes give 34 / 3 * 4 = 44.
    out.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        const std::uint32_t v = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
        out += ALPHABET[(v >> 18) & 63];
        out += ALPHABET[(v >> 12) & 63];
        out += ALPHABET[(v >> 6) & 63];
        out += ALPHABET[v & 63];
    }
    // One or two bytes left over are padded with zero bits to whole symbols, which is what
    // decode_suffix demands: 0x41 becomes "QQ==" and 0x41 0x42 becomes "QUI=".
    const std::size_t rest = bytes.size() - i;
    if (rest == 1) {
        const std::uint32_t v = bytes[i] << 16;
        out += ALPHABET[(v >> 18) & 63];
        out += ALPHABET[(v >> 12) & 63];
        out += "==";
    } else if (rest == 2) {
        const std::uint32_t v = (bytes[i] << 16) | (bytes[i + 1] << 8);
        out += ALPHABET[(v >> 18) & 63];
        out += ALPHABET[(v >> 12) & 63];
        out += ALPHABET[(v >> 6) & 63];
        out += PAD;
    }
    return out;
}

std::expected<std::vector<std::uint8_t>, std::string> base64_decode(std::string_view in) {
    std::vector<std::uint8_t> out;
    if (auto r = base64_decode_into(in, out); !r) return std::unexpected(r.error());
    return out;
}

// `out` is emptied first and its capacity reused. After an error it may hold partly decoded bytes,
// so callers must not read it then.
std::expected<void, std::string> base64_decode_into(std::string_view in, std::vector<std::uint8_t>& out) {
    out.clear();
    const std::size_t rem = in.size() % 4;
    // A lone trailing symbol outside the alphabet (a newline, say) is reported as such
    // rather than as a length error.
    if (rem == 1) {
        const auto last = static_cast<std::uint8_t>(in.back());
        if (last != PAD && DECODE[last] == INVALID) return std::unexpected(invalid_symbol(in.size() - 1, last));
    }
    // Whole quads go through the fast loop and the remainder to decode_suffix. Eight characters
    // split 4 + 4, while six split 4 + 2 and then fail there for lack of padding.
    std::size_t body = in.size() - rem;
    if (rem == 0 && body >= 4) body -= 4;  // the last whole quad may hold padding
    out.reserve(in.size() / 4 * 3);
    out.resize(body / 4 * 3);
    std::uint8_t* o = out.data();
    for (std::size_t q = 0; q < body; q += 4) {
        const auto m0 = DECODE[static_cast<std::uint8_t>(in[q])], m1 = DECODE[static_cast<std::uint8_t>(in[q + 1])],
                   m2 = DECODE[static_cast<std::uint8_t>(in[q + 2])], m3 = DECODE[static_cast<std::uint8_t>(in[q + 3])];
        if ((m0 | m1 | m2 | m3) & 0xC0) {  // some symbol is outside the alphabet
            // Looks for the first bad symbol only once the quad is known to hold one. Padding
            // ahead of the last quad ends up here too: "QQ==QUJD" reports symbol 61 at offset 2.
            for (std::size_t j = 0; j < 4; ++j)
                if (const auto b = static_cast<std::uint8_t>(in[q + j]); DECODE[b] == INVALID)
                    return std::unexpected(invalid_symbol(q + j, b));
        }
        const std::uint32_t v = (std::uint32_t{m0} << 18) | (std::uint32_t{m1} << 12) | (std::uint32_t{m2} << 6) | m3;
        *o++ = static_cast<std::uint8_t>(v >> 16);
        *o++ = static_cast<std::uint8_t>(v >> 8);
        *o++ = static_cast<std::uint8_t>(v);
    }
    return decode_suffix(in, body, out);
}

std::expected<void, std::string> validate_utf8(std::string_view s) {
    const auto* v = reinterpret_cast<const std::uint8_t*>(s.data());
    const std::size_t len = s.size();
    std::size_t i = 0;
    while (i < len) {
        // Stored fields are mostly ASCII (Base64 above all): skip it eight bytes at a time.
        while (i + 8 <= len) {
            std::uint64_t word;
            std::memcpy(&word, v + i, sizeof word);
            // The mask picks the top bit of each of the eight bytes; any bit set means a non-ASCII
            // byte, and the checks below take over from the current position.
            if (word & 0x8080808080808080ULL) break;
            i += 8;
        }
        // The skip can end exactly at the end of the text, where reading v[i] would run past it.
        if (i >= len) break;
        const std::size_t start = i;
        const std::uint8_t first = v[i];
        if (first < 0x80) {
            ++i;
            continue;
        }
        auto bad = [&](std::size_t n) {
            return std::unexpected(fmt::format("invalid utf-8 sequence of {} bytes from index {}", n, start));
        };
        auto cut = [&] { return std::unexpected(fmt::format("incomplete utf-8 byte sequence from index {}", start)); };
        auto cont = [](std::uint8_t b) { return (b & 0xC0) == 0x80; };
        // The width follows from the lead byte. 0xC0 and 0xC1 are left out because they could only
        // begin overlong forms, and nothing above 0xF4 begins a valid character.
        std::size_t width = first >= 0xC2 && first <= 0xDF ? 2 : first >= 0xE0 && first <= 0xEF ? 3
                            : first >= 0xF0 && first <= 0xF4 ? 4 : 0;
        if (width == 0) return bad(1);
        if (i + 1 >= len) return cut();
        const std::uint8_t second = v[i + 1];
        bool second_ok = cont(second);
        if (width == 3) {
            // Four lead bytes narrow the range of the second byte: 0xE0 and 0xF0 to exclude
            // overlong forms, 0xED to exclude surrogates, and 0xF4 to stay within U+10FFFF.
            if (first == 0xE0) second_ok = second >= 0xA0 && second <= 0xBF;
            else if (first == 0xED) second_ok = second >= 0x80 && second <= 0x9F;
        } else if (width == 4) {
            if (first == 0xF0) second_ok = second >= 0x90 && second <= 0xBF;
            else if (first == 0xF4) second_ok = second >= 0x80 && second <= 0x8F;
        }
        if (!second_ok) return bad(1);
        for (std::size_t k = 2; k < width; ++k) {
            if (i + k >= len) return cut();
            // The count is the length of the valid part before the offending byte, so a bad third
            // byte reports 2.
            if (!cont(v[i + k])) return bad(k);
        }
        i += width;
    }
    return {};
}

std::expected<std::string, std::string> encrypt(std::string_view plaintext, KeyView key) {
    if (plaintext.empty()) return std::string();
    if (plaintext.size() > MAX_GCM_PLAINTEXT) return std::unexpected(std::string(ERR_TOO_LONG));

    // GCM output is as long as its input, so nonce, cipher text and tag fit exactly and the tag's
    // place is known beforehand.
    std::vector<std::uint8_t> buf(NONCE_LEN + plaintext.size() + TAG_LEN);
    // The nonce must be fresh for every call, since GCM loses its protection when one repeats
    // under the same key. As a result, equal plain texts give different stored texts.
    random_bytes(std::span(buf.data(), NONCE_LEN));
    EVP_CIPHER_CTX* ctx = thread_ctx();
    std::size_t written = 0;
    int len = 0;
    const bool ok =
        EVP_EncryptInit_ex2(ctx, aes_gcm(), key.data(), buf.data(), nullptr) == 1 &&
        update_in_pieces(EVP_EncryptUpdate, ctx, buf.data() + NONCE_LEN,
                         reinterpret_cast<const unsigned char*>(plaintext.data()), plaintext.size(), written) &&
        EVP_EncryptFinal_ex(ctx, buf.data() + NONCE_LEN + written, &len) == 1 &&
        EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, TAG_LEN, buf.data() + NONCE_LEN + plaintext.size()) == 1;
    // Runs on success and failure alike, before either return.
    forget_key(ctx);
    if (!ok) return std::unexpected(std::string("Error interno de cifrado"));
    return base64_encode(buf);
}

namespace {

// Decrypts with a context whose key is already set (or is set here when `key` is given),
// into `plain`, whose buffer is reused; `plain` holds nothing meaningful after a failure.
std::expected<void, std::string> open_into(EVP_CIPHER_CTX* ctx, const std::uint8_t* key, std::string_view stored,
                                           std::string& plain) {
    plain.clear();
    // Mirrors encrypt, which stores an empty text as empty; the key plays no part here.
    if (stored.empty()) return {};
    // Per-thread so that a long list decodes without allocating for each field.
    thread_local std::vector<std::uint8_t> raw;
    if (auto decoded = base64_decode_into(stored, raw); !decoded) return std::unexpected(decoded.error());
    if (raw.size() < NONCE_LEN) return std::unexpected(std::string(ERR_TOO_SHORT));
    // Long enough for a nonce but not for a tag as well, so it is reported as a failed decryption
    // rather than as too short.
    if (raw.size() < NONCE_LEN + TAG_LEN) return std::unexpected(std::string(ERR_DECRYPT));

    const std::size_t n = raw.size() - NONCE_LEN - TAG_LEN;
    // Sized before decrypting because the cipher writes straight into the string's buffer.
    plain.resize(n);
    std::uint8_t* tag = raw.data() + NONCE_LEN + n;
    std::size_t written = 0;
    int len = 0;
    // The tag check inside EVP_DecryptFinal_ex compares in constant time.
    const bool ok =
        EVP_DecryptInit_ex2(ctx, key ? aes_gcm() : nullptr, key, raw.data(), nullptr) == 1 &&
        update_in_pieces(EVP_DecryptUpdate, ctx, reinterpret_cast<unsigned char*>(plain.data()),
                         raw.data() + NONCE_LEN, n, written) &&
        EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, TAG_LEN, tag) == 1 &&
        EVP_DecryptFinal_ex(ctx, reinterpret_cast<unsigned char*>(plain.data()) + written, &len) == 1;
    // A context keyed by its owner is left alone; resetting it would break the next field of a
    // FieldDecryptor.
    if (key) forget_key(ctx);
    if (!ok) return std::unexpected(std::string(ERR_DECRYPT));
    // Checked only after the tag has been accepted, so a text can authenticate and still be
    // refused for not being UTF-8.
    return validate_utf8(plain);
}

std::expected<std::string, std::string> open_with(EVP_CIPHER_CTX* ctx, const std::uint8_t* key,
                                                  std::string_view stored) {
    std::string plain;
    if (auto r = open_into(ctx, key, stored, plain); !r) return std::unexpected(r.error());
    return plain;
}

}  // namespace

std::expected<std::string, std::string> decrypt(std::string_view stored, KeyView key) {
    return open_with(thread_ctx(), key.data(), stored);
}

// Also true for a text sealed under another key, because valid Base64 with room for nonce and tag
// is enough. Empty text counts as well, since decrypt opens it.
bool is_cipher_text(std::string_view stored, KeyView key) {
    if (decrypt(stored, key)) return true;
    auto decoded = base64_decode(stored);
    return decoded && decoded->size() >= NONCE_LEN + TAG_LEN;
}

FieldDecryptor::FieldDecryptor(KeyView key) : ctx_(EVP_CIPHER_CTX_new()) {
    // Sets cipher and key without a nonce, so the key schedule is computed once and each field
    // then supplies just its own nonce. The context changes with every call, so one instance must
    // not be used by two threads at once.
    if (!ctx_ || EVP_DecryptInit_ex2(ctx_, aes_gcm(), key.data(), nullptr, nullptr) != 1)
        throw std::runtime_error("cipher context unavailable");
}

FieldDecryptor::~FieldDecryptor() { EVP_CIPHER_CTX_free(ctx_); }  // also clears the key schedule

std::expected<std::string, std::string> FieldDecryptor::decrypt(std::string_view stored) {
    return open_with(ctx_, nullptr, stored);
}

// On failure the field keeps its stored text, because decryption goes to `plain_` and is copied
// over only on success. That buffer is reused from field to field.
bool FieldDecryptor::decrypt_in_place(std::string& field) {
    if (!open_into(ctx_, nullptr, field, plain_)) return false;
    field.assign(plain_);
    return true;
}

SecretKey pbkdf2_sha256(std::string_view password, std::span<const std::uint8_t> salt,
                        std::uint32_t iterations) {
    SecretKey key;
    static const std::uint8_t empty = 0;
    if (PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()),
                          salt.empty() ? &empty : salt.data(), static_cast<int>(salt.size()),
                          static_cast<int>(iterations), EVP_sha256(), KEY_LEN,
                          key.mutable_bytes().data()) != 1)
        throw std::runtime_error("PBKDF2 failed");  // only on allocation failure inside OpenSSL
    return key;
}

std::expected<SecretKey, std::string> derive_enc_key(std::string_view password, std::string_view salt_b64) {
    auto salt = base64_decode(salt_b64);
    if (!salt) return std::unexpected(std::move(salt.error()));
    return pbkdf2_sha256(password, *salt, KDF_ITERATIONS);
}

std::expected<SecretKey, std::string> derive_key_from_password(std::string password, std::string salt_b64) {
    auto key = derive_enc_key(password, salt_b64);
    // Adds the prefix to the bare Base64 error that derive_enc_key returns; decoding the salt is
    // the one step there that returns an error.
    if (!key) return std::unexpected(std::string(ERR_SALT_PREFIX) + key.error());
    return key;
}

void sha256(std::initializer_list<std::span<const std::uint8_t>> parts, std::span<std::uint8_t, 32> out) {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    bool ok = ctx && EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) == 1;
    // The parts are hashed as one run of bytes with no separators, so "ab" + "c" and "a" + "bc"
    // give the same digest. Callers need parts whose boundaries are fixed, as with the
    // fixed-length key that precedes the label in backup::auto_key.
    for (const auto& part : parts) ok = ok && EVP_DigestUpdate(ctx.get(), part.data(), part.size()) == 1;
    unsigned int len = 0;
    if (!ok || EVP_DigestFinal_ex(ctx.get(), out.data(), &len) != 1 || len != out.size())
        throw std::runtime_error("SHA-256 failed");  // only on allocation failure inside OpenSSL
}

void random_bytes(std::span<std::uint8_t> out) {
    if (out.empty()) return;
    // OpenSSL keeps a DRBG per thread, seeded and reseeded from the OS entropy source.
    if (RAND_bytes(out.data(), static_cast<int>(out.size())) != 1)
        throw std::runtime_error("random source unavailable");
}

std::string random_salt_b64() {
    std::array<std::uint8_t, SALT_LEN> salt;
    random_bytes(salt);
    return base64_encode(salt);
}

bool verifier_matches(std::string_view verifier, KeyView key) {
    auto plain = decrypt(verifier, key);
    // Another key normally fails at the tag check already; the comparison also refuses a different
    // text sealed under the same key.
    return plain && *plain == CHECK_TEXT;
}

// Each call gives a different text because of the fresh nonce, so verifiers are to be tested with
// verifier_matches and not compared as strings.
std::expected<std::string, std::string> make_verifier(KeyView key) { return encrypt(CHECK_TEXT, key); }

}  // namespace crypto
