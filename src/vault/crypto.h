#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

struct evp_cipher_ctx_st;

namespace crypto {

inline constexpr std::size_t KEY_LEN = 32;
inline constexpr std::size_t NONCE_LEN = 12;
inline constexpr std::size_t TAG_LEN = 16;
inline constexpr std::size_t SALT_LEN = 16;
inline constexpr std::uint32_t KDF_ITERATIONS = 600'000;

// Fixed text encrypted under the vault key as the `verifier` setting. Vaults are only
// readable by builds that share it, so it must never change.
inline constexpr std::string_view CHECK_TEXT = "tessarine-ok!";
static_assert(CHECK_TEXT.size() == 13);

inline constexpr std::string_view ERR_TOO_SHORT = "Ciphertext demasiado corto";
inline constexpr std::string_view ERR_DECRYPT =
    "Descifrado fallido — contraseña incorrecta o datos corruptos";
inline constexpr std::string_view ERR_TOO_LONG = "Texto demasiado largo para cifrar";
inline constexpr std::string_view ERR_SALT_PREFIX = "Error decodificando salt: ";

// A 32-byte key that overwrites itself with zeros when dropped, moved from or replaced.
// Copies are explicit (`clone`) so that every live copy of key material is visible.
class SecretKey {
public:
    SecretKey() = default;
    explicit SecretKey(std::span<const std::uint8_t, KEY_LEN> bytes);
    ~SecretKey();
    SecretKey(SecretKey&& other) noexcept;
    SecretKey& operator=(SecretKey&& other) noexcept;
    SecretKey(const SecretKey&) = delete;
    SecretKey& operator=(const SecretKey&) = delete;

    [[nodiscard]] SecretKey clone() const { return SecretKey(bytes_); }
    void wipe() noexcept;
    [[nodiscard]] bool is_zero() const noexcept;

    [[nodiscard]] std::span<const std::uint8_t, KEY_LEN> bytes() const { return bytes_; }
    [[nodiscard]] std::span<std::uint8_t, KEY_LEN> mutable_bytes() { return bytes_; }
    friend bool operator==(const SecretKey& a, const SecretKey& b) { return a.bytes_ == b.bytes_; }

private:
    std::array<std::uint8_t, KEY_LEN> bytes_{};
};

using KeyView = std::span<const std::uint8_t, KEY_LEN>;

// Standard alphabet, "=" padding.
std::string base64_encode(std::span<const std::uint8_t> bytes);
// Strict: padding required and canonical, unused low bits of the last symbol zero.
std::expected<std::vector<std::uint8_t>, std::string> base64_decode(std::string_view text);
// The same into `out`, whose buffer is reused; `out` holds nothing meaningful after a failure.
std::expected<void, std::string> base64_decode_into(std::string_view text, std::vector<std::uint8_t>& out);

// Checks that the bytes are UTF-8; on failure returns the error text callers show.
std::expected<void, std::string> validate_utf8(std::string_view bytes);

// Field cipher: AES-256-GCM, random 12-byte nonce, no associated data, Base64 of
// nonce ‖ cipher text ‖ tag. The empty text stays empty both ways.
std::expected<std::string, std::string> encrypt(std::string_view plaintext, KeyView key);
std::expected<std::string, std::string> decrypt(std::string_view stored, KeyView key);
// A stored text counts as cipher text when it opens under the key, or when it decodes to
// something the size of a cipher text and only fails its tag: that is data sealed under
// another key, and wrapping it again would bury it under two keys.
bool is_cipher_text(std::string_view stored, KeyView key);
// Texts longer than OpenSSL's int lengths go through the cipher in pieces; tests make the
// pieces small to cover that path without gigabytes (nullopt restores the real size).
void set_update_piece_for_testing(std::optional<std::size_t> bytes);

// `decrypt` for many fields under one key: the key schedule is set up once instead of per
// field, which dominates the cost of decrypting a long entry list. One thread at a time.
class FieldDecryptor {
public:
    explicit FieldDecryptor(KeyView key);
    ~FieldDecryptor();
    FieldDecryptor(const FieldDecryptor&) = delete;
    FieldDecryptor& operator=(const FieldDecryptor&) = delete;
    std::expected<std::string, std::string> decrypt(std::string_view stored);
    // Replaces `field` with its plain text, reusing its buffer; false (and `field`
    // untouched) when it does not decrypt.
    bool decrypt_in_place(std::string& field);

private:
    evp_cipher_ctx_st* ctx_;
    std::string plain_;  // scratch reused across fields
};

// PBKDF2-HMAC-SHA256 with a 32-byte output.
SecretKey pbkdf2_sha256(std::string_view password, std::span<const std::uint8_t> salt,
                        std::uint32_t iterations);
// The vault key of a cloud account: 600,000 iterations over the decoded Base64 salt (any
// length, empty included); the error is the Base64 reader's text.
std::expected<SecretKey, std::string> derive_enc_key(std::string_view password, std::string_view salt_b64);
// The vault-key derivation (600,000 iterations) from a Base64 salt text; the blocking
// job the unlock command runs off the command thread.
std::expected<SecretKey, std::string> derive_key_from_password(std::string password,
                                                               std::string salt_b64);

// SHA-256 of the parts taken one after the other, written straight into `out` so that a
// digest used as a key needs no intermediate copy.
void sha256(std::initializer_list<std::span<const std::uint8_t>> parts, std::span<std::uint8_t, 32> out);

// Bytes from the process's cryptographically secure generator.
void random_bytes(std::span<std::uint8_t> out);
std::string random_salt_b64();

// True when `verifier` decrypts under `key` to exactly CHECK_TEXT. Never fails.
bool verifier_matches(std::string_view verifier, KeyView key);
std::expected<std::string, std::string> make_verifier(KeyView key);

}  // namespace crypto
