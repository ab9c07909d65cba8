#pragma once

#include "common/clock.h"
#include "vault/crypto.h"
#include "vault/entry.h"

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Encrypted backup texts ("TSBK.<version>.<salt>.<cipher text>"), the automatic-backup
// settings and schedule, and the CSV export's line format.
namespace backup {

inline constexpr std::string_view MAGIC = "TSBK";
inline constexpr std::string_view VERSION_PASSWORD = "1";
inline constexpr std::string_view VERSION_AUTO = "2";

// Hashed after the vault key to make the key of automatic backups. Automatic backups are
// only readable by builds that share it, so it must never change.
inline constexpr std::string_view AUTO_KEY_LABEL = "tessarine-auto-backup-v2";
static_assert(AUTO_KEY_LABEL.size() == 24);

inline constexpr std::string_view ERR_FORMAT = "Formato de backup inválido";
inline constexpr std::string_view ERR_CORRUPT_PREFIX = "Backup corrupto: ";
inline constexpr std::string_view ERR_PASSWORD = "Contraseña de backup incorrecta o backup corrupto";
inline constexpr std::string_view ERR_JSON_PREFIX = "Backup con JSON inválido: ";
inline constexpr std::string_view ERR_AUTO_KEY =
    "La clave de este vault no abre este backup automático: se hizo en otro vault o antes de cambiar la contraseña "
    "maestra";

inline constexpr std::string_view DEFAULT_TITLE = "Sin título";

// The payload: a compact JSON array with one object of ten string members per entry,
// members in byte order of their names.
std::string write_payload(const std::vector<vault::EntryInput>& entries);
// Any JSON array; members that are missing or not strings take the import defaults.
// Errors carry their whole display text.
std::expected<std::vector<vault::EntryInput>, std::string> read_payload(std::string_view plain);

crypto::SecretKey password_key(std::string_view password, std::span<const std::uint8_t> salt);
// SHA-256 of the vault key followed by AUTO_KEY_LABEL.
crypto::SecretKey auto_key(crypto::KeyView vault_key);

// Encrypts `payload` under `key` and frames it; a cipher failure answers the cipher's text.
std::expected<std::string, std::string> seal(std::string_view version, std::span<const std::uint8_t> salt,
                                             std::string_view payload, crypto::KeyView key);
// A version-1 text under a fresh salt (the 600,000-iteration derivation runs here).
std::expected<std::string, std::string> seal_with_password(std::string_view payload, std::string_view password);
// A version-2 text; its fresh salt takes no part in the key.
std::expected<std::string, std::string> seal_with_vault_key(std::string_view payload, crypto::KeyView vault_key);
// The salt and cipher text of a backup text of `version`, or the display text of why the
// text is not one.
struct Framed {
    std::vector<std::uint8_t> salt;
    std::string_view cipher;
};
std::expected<Framed, std::string> unframe(std::string_view content, std::string_view version);
// The plain payload of a version-1 text, or the display text of why not.
std::expected<std::string, std::string> open_with_password(std::string_view content, std::string_view password);
// The plain payload of a version-2 text under the vault key that wrote it, or why not.
std::expected<std::string, std::string> open_with_vault_key(std::string_view content, crypto::KeyView vault_key);
// Either kind: a version-2 text opens with the vault key (the password is not asked), any
// other text is read as version 1.
std::expected<std::string, std::string> open_backup(std::string_view content, std::string_view password,
                                                    crypto::KeyView vault_key);

// Settings of the automatic backup. `auto_backup_last` is written by whoever writes the file.
inline constexpr std::string_view KEY_ENABLED = "auto_backup_enabled";
inline constexpr std::string_view KEY_INTERVAL_HOURS = "auto_backup_interval_hours";
inline constexpr std::string_view KEY_DIR = "auto_backup_dir";
inline constexpr std::string_view KEY_HOUR = "auto_backup_hour";
inline constexpr std::string_view KEY_LAST = "auto_backup_last";

inline constexpr std::uint64_t DEFAULT_INTERVAL_HOURS = 168;
inline constexpr std::int32_t NO_PREFERRED_HOUR = -1;

struct AutoBackupConfig {
    bool enabled = false;
    std::uint64_t interval_hours = DEFAULT_INTERVAL_HOURS;
    std::string dir;
    std::int32_t preferred_hour = NO_PREFERRED_HOUR;
    friend bool operator==(const AutoBackupConfig&, const AutoBackupConfig&) = default;
};

// Each stored text as read (absent when missing or unreadable), tolerant of bad values.
AutoBackupConfig config_from_settings(const std::optional<std::string>& enabled,
                                      const std::optional<std::string>& interval_hours,
                                      const std::optional<std::string>& dir, const std::optional<std::string>& hour);
// Optional "+", then decimal digits within 64 bits; nothing else.
std::optional<std::uint64_t> parse_interval_hours(std::string_view text);
// 0 to 23 as given; every other or unreadable value is NO_PREFERRED_HOUR.
std::int32_t parse_preferred_hour(std::string_view text);
// The stored form of an hour: itself when 0 to 23, otherwise "-1".
std::string hour_setting_text(std::int32_t hour);

// A local wall-clock time turned into an instant through the process's time zone.
struct LocalResolution {
    enum class Kind { Unique, Ambiguous, Nonexistent };
    Kind kind = Kind::Nonexistent;
    clock_util::TimePoint instant{};  // only for Unique
};
LocalResolution local_hour_of_day(clock_util::TimePoint now, int hour);

// The due rule; the preferred hour is read in the process's local time zone.
bool is_due(const AutoBackupConfig& config, std::optional<clock_util::TimePoint> last, clock_util::TimePoint now);

inline constexpr std::string_view CSV_HEADER = "title,username,password,url,notes,category,type,tags\n";

// Quoted only when it holds a comma, a double quote, a line feed or a carriage return.
std::string csv_field(std::string_view value);
// The eight fields joined with "," and ended by a line feed.
std::string csv_line(const std::array<std::string_view, 8>& fields);

}  // namespace backup
