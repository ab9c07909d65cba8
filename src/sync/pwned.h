#pragma once

#include "common/json.h"

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

// The breach check against the public range service: only the first five characters of a
// password's SHA-1 leave the device; the service's suffixes are compared here.
namespace cloud::pwned {

inline constexpr std::string_view ENV_PWNED_URL = "TESSARINE_PWNED_URL";
inline constexpr std::string_view USER_AGENT = "Tessarine";
inline constexpr std::string_view ERR_INVALID_RANGE = "Respuesta HIBP no válida";
inline constexpr std::chrono::seconds CHECK_TIMEOUT{6};
inline constexpr std::chrono::seconds VAULT_CHECK_TIMEOUT{30};
inline constexpr std::size_t PREFIX_LEN = 5;
inline constexpr std::size_t SUFFIX_LEN = 35;

// Upper-case suffix → breach count; padding lines (count 0) are left out.
using RangeMap = std::unordered_map<std::string, std::uint32_t>;

// SHA-1 of the UTF-8 bytes, 40 upper-case hexadecimal characters.
std::string sha1_hex(std::string_view password);

// Never fails: lines it cannot read are skipped, a repeated suffix keeps the later count.
RangeMap parse_range_body(std::string_view body);

// An unsigned 32-bit decimal with at most one leading "+"; nothing for anything else.
std::optional<std::uint32_t> parse_count(std::string_view text);

// The service's address before "/range/": the environment's override, else the build's.
std::string service_url();
std::string range_url(std::string_view prefix);

// "HIBP HTTP 429 Too Many Requests"; a code without a standard phrase is followed by
// "<unknown status code>".
std::string status_error(long status);

// A 2xx body must hold at least one real range line, or a captive portal's page or an
// empty answer would read as "not breached".
bool holds_range_line(std::string_view body);

struct BreachHit {
    std::int64_t id = 0;
    std::uint32_t hit_count = 0;
    friend bool operator==(const BreachHit&, const BreachHit&) = default;
};
json::Value to_json(const BreachHit& hit);

// One password, as the entry editor checks it: the breach count, 0 when not listed.
std::expected<std::uint32_t, std::string> check_password(std::string_view password);

// Every (entry id, password) pair: one request per distinct prefix, a shared password
// looked up once. The first failure ends the whole check.
std::expected<std::vector<BreachHit>, std::string> check_passwords(
    const std::vector<std::pair<std::int64_t, std::string>>& entries);

}  // namespace cloud::pwned
