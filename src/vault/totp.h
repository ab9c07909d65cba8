#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

// Time-based one-time codes: HOTP over HMAC-SHA-1, six digits, 30-second steps from the
// Unix epoch. Nothing is configurable per entry; the entry stores only the Base32 key.
namespace totp {

inline constexpr std::uint64_t STEP_SECONDS = 30;
inline constexpr std::uint32_t CODE_MODULUS = 1'000'000;

struct TotpResponse {
    std::string code;  // exactly six decimal digits
    std::uint32_t seconds_remaining = 0;  // 1 to 30
    friend bool operator==(const TotpResponse&, const TotpResponse&) = default;
};

// The key as typed or pasted, made ready for decoding: every White_Space character
// dropped wherever it stands, the rest upper-cased with full Unicode case mapping.
std::string clean_secret(std::string_view typed);

// Lenient RFC 4648 Base32: either case, "=" reads as zero anywhere, up to six trailing "="
// are left out of the length, and the bits past the last whole byte are dropped whatever
// their value. Absent when a character is outside the alphabet.
std::optional<std::vector<std::uint8_t>> base32_decode(std::string_view text);

// The key a typed secret stands for, cleaned and decoded as the code generator reads it.
std::optional<std::vector<std::uint8_t>> decode_secret(std::string_view typed);

// RFC 4226 with dynamic truncation, reduced to six digits.
std::uint32_t hotp(std::span<const std::uint8_t> key, std::uint64_t counter);

// RFC 6238 for the whole seconds since the epoch.
TotpResponse code_at(std::span<const std::uint8_t> key, std::uint64_t unix_seconds);

}  // namespace totp
