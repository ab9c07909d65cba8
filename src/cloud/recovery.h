#pragma once

#include "cloud/client.h"

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

// Recovery codes: the code format, its normalisation, the wraps of the master password that
// each code opens, their stored JSON form, and the remote copy on the profile.
namespace cloud::recovery {

// Upper-case letters without I, L and O, then the digits 2 to 9.
inline constexpr std::string_view ALPHABET = "ABCDEFGHJKMNPQRSTUVWXYZ23456789";
inline constexpr std::size_t CODE_SYMBOLS = 24;
inline constexpr std::size_t CODE_GROUP = 4;
inline constexpr std::size_t CODES_PER_SET = 8;

inline constexpr std::string_view ERR_SALT_SIZE = "salt size mismatch";
inline constexpr std::string_view ERR_WRONG_CODE = "Código de recuperación incorrecto";
inline constexpr std::string_view RECOVERY_FETCH_PATH = "/recovery-fetch";

// Six groups of four alphabet symbols joined by "-": 29 characters.
std::string generate_code();
// ASCII letters (upper-cased) and digits only; everything else, accented letters
// included, is dropped rather than transliterated.
std::string normalize_code(std::string_view code);
// The 16 salt bytes of a stored entry.
std::expected<std::vector<std::uint8_t>, std::string> decode_salt(std::string_view salt_b64);

// One wrap: the master password under the key of one code, and that key's salt (Base64).
struct RecoveryEntry {
    std::string wrap;
    std::string salt;
    friend bool operator==(const RecoveryEntry&, const RecoveryEntry&) = default;
};

// Removes the entry equal to `used` (the first one); false when the list has none.
bool remove_entry(std::vector<RecoveryEntry>& entries, const RecoveryEntry& used);

// Compact JSON, `wrap` before `salt` in every object.
std::string write_entries(const std::vector<RecoveryEntry>& entries);
// The whole value or nothing: an array of objects whose `wrap` and `salt` are texts (other
// members ignored).
std::expected<std::vector<RecoveryEntry>, std::string> read_entries(std::string_view text);

struct RecoverySet {
    std::vector<std::string> codes;
    std::vector<RecoveryEntry> entries;  // the n-th code opens the n-th entry
};
// Eight codes and their wraps of `master_password`; no partial set on failure. Blocking:
// eight key derivations.
std::expected<RecoverySet, std::string> generate_recovery_wraps(std::string_view master_password);

struct RecoveryMatch {
    std::size_t position = 0;
    std::string password;
};
// The first entry (in list order) that the code opens; entries with an unusable salt are
// skipped. Blocking: one key derivation per entry tried.
std::expected<RecoveryMatch, std::string> unwrap_with_recovery_code(const std::vector<RecoveryEntry>& entries,
                                                                    std::string_view code);

// The profile's copy of the set (`recovery_codes_json` of the caller's row), as a JSON text.
CloudResult<void> upload_recovery_codes(client::SupabaseClient& client, std::string_view access_token,
                                        std::string_view user_id, const std::vector<RecoveryEntry>& entries);

// The wraps the worker holds for an account, by address alone; unusable elements skipped.
CloudResult<std::vector<RecoveryEntry>> fetch_remote_wraps(std::string_view email);

}  // namespace cloud::recovery
