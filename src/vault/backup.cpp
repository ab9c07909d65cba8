/*
 * Turns lists of entries into encrypted, dot-framed backup texts and back, and decides when an
 * automatic backup is due. Writing runs write_payload, then one of the two seal_with functions,
 * which derive a key and leave encryption and framing to seal. Reading runs open_backup, which
 * picks the key by the version in the frame, and then read_payload. The schedule half reads
 * tolerant settings into a config that is_due weighs against the last backup and the current time.
 * Nothing here touches files or settings storage; callers pass texts and instants in.
 */
#include "vault/backup.h"

#include "common/json.h"
#include "vault/database.h"
#include "vault/vault.h"

#include <fmt/format.h>

#include <charconv>
#include <ctime>
#include <set>

namespace backup {

namespace {

// The span borrows the text's memory, so it must not outlive the string behind `text`.
std::span<const std::uint8_t> bytes_of(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// A member of the wrong type counts as missing: a numeric password such as 5 yields the fallback,
// not "5" and not an error. An empty JSON string is still a string and is kept.
std::string string_member(const json::Value& element, std::string_view name, std::string_view fallback) {
    const json::Value* value = json::member(element, name);
    if (value && value->is_string()) return value->get<std::string>();
    return std::string(fallback);
}

// The names here must match those in write_payload; a field added on one side only would be
// silently lost on a round trip. Members with other names are ignored.
vault::EntryInput entry_from_element(const json::Value& element) {
    vault::EntryInput in;
    in.title = string_member(element, "title", DEFAULT_TITLE);
    in.username = string_member(element, "username", "");
    in.password = string_member(element, "password", "");
    in.url = string_member(element, "url", "");
    in.notes = string_member(element, "notes", "");
    in.category = string_member(element, "category", vault::DEFAULT_CATEGORY);
    in.entry_type = string_member(element, "entry_type", vault::default_entry_type());
    in.totp_secret = string_member(element, "totp_secret", "");
    in.custom_fields = string_member(element, "custom_fields", vault::default_custom_fields());
    in.tags = string_member(element, "tags", "");
    return in;
}

std::time_t to_time_t(std::chrono::sys_seconds t) { return static_cast<std::time_t>(t.time_since_epoch().count()); }

// Seconds east of UTC with daylight saving included, so 7200 for a zone two hours ahead. Absent
// when the C library cannot express the instant as local time.
std::optional<long> utc_offset_at(std::chrono::sys_seconds t) {
    const std::time_t raw = to_time_t(t);
    std::tm local{};
    if (!::localtime_r(&raw, &local)) return std::nullopt;
    return local.tm_gmtoff;
}

// Whole nanoseconds between two instants; 128 bits so that no interval overflows.
__int128 nanoseconds_between(clock_util::TimePoint later, clock_util::TimePoint earlier) {
    return static_cast<__int128>(later.time_since_epoch().count()) - earlier.time_since_epoch().count();
}

// Held in 128 bits so that multiplying it by any 64-bit hour count in is_due cannot overflow.
constexpr __int128 NS_PER_HOUR = 3'600'000'000'000;

}  // namespace

std::string write_payload(const std::vector<vault::EntryInput>& entries) {
    // A name-ordered object gives the members in byte order of their names by construction.
    json::SortedValue array = json::SortedValue::array();
    for (const vault::EntryInput& e : entries) {
        // All ten members are written even when empty, so reading the text back never swaps in a
        // default: an empty title returns empty rather than as DEFAULT_TITLE.
        json::SortedValue object = json::SortedValue::object();
        object["title"] = e.title;
        object["username"] = e.username;
        object["password"] = e.password;
        object["url"] = e.url;
        object["notes"] = e.notes;
        object["category"] = e.category;
        object["entry_type"] = e.entry_type;
        object["totp_secret"] = e.totp_secret;
        object["custom_fields"] = e.custom_fields;
        object["tags"] = e.tags;
        array.push_back(std::move(object));
    }
    return json::write(array);
}

// Only text that is not JSON, or whose top level is not an array, is refused. An empty array gives
// an empty list, and elements cannot fail because each bad member falls back on its own.
std::expected<std::vector<vault::EntryInput>, std::string> read_payload(std::string_view plain) {
    auto value = json::parse_strict(plain);
    if (!value) return std::unexpected(fmt::format("{}{}", ERR_JSON_PREFIX, value.error()));
    if (!value->is_array())
        return std::unexpected(fmt::format("{}{}", ERR_JSON_PREFIX, json::invalid_type(*value, "a sequence")));
    std::vector<vault::EntryInput> entries;
    entries.reserve(value->size());
    for (const json::Value& element : *value) entries.push_back(entry_from_element(element));
    return entries;
}

// The iteration count is not stored in the frame, so changing KDF_ITERATIONS would leave existing
// password backups unopenable.
crypto::SecretKey password_key(std::string_view password, std::span<const std::uint8_t> salt) {
    return crypto::pbkdf2_sha256(password, salt, crypto::KDF_ITERATIONS);
}

crypto::SecretKey auto_key(crypto::KeyView vault_key) {
    crypto::SecretKey key;
    crypto::sha256({vault_key, bytes_of(AUTO_KEY_LABEL)}, key.mutable_bytes());
    return key;
}

// The "." separators are unambiguous because neither Base64 part can contain one; unframe relies
// on this.
std::expected<std::string, std::string> seal(std::string_view version, std::span<const std::uint8_t> salt,
                                             std::string_view payload, crypto::KeyView key) {
    auto cipher = crypto::encrypt(payload, key);
    if (!cipher) return std::unexpected(cipher.error());
    return fmt::format("{}.{}.{}.{}", MAGIC, version, crypto::base64_encode(salt), *cipher);
}

std::expected<std::string, std::string> seal_with_password(std::string_view payload, std::string_view password) {
    std::array<std::uint8_t, crypto::SALT_LEN> salt;
    crypto::random_bytes(salt);
    // The salt travels in the frame, which lets open_with_password derive the same key again from
    // the password alone.
    const crypto::SecretKey key = password_key(password, salt);
    return seal(VERSION_PASSWORD, salt, payload, key.bytes());
}

std::expected<std::string, std::string> seal_with_vault_key(std::string_view payload, crypto::KeyView vault_key) {
    std::array<std::uint8_t, crypto::SALT_LEN> salt;
    // Present so that both versions share the four-part form that unframe expects.
    crypto::random_bytes(salt);
    const crypto::SecretKey key = auto_key(vault_key);
    return seal(VERSION_AUTO, salt, payload, key.bytes());
}

// `cipher` in the result is a view into `content`, which must stay alive while the Framed is used;
// the salt is an owned copy. "TSBK.1.c2FsdA==.AAAA" splits into magic, version "1", the salt bytes
// of "salt" and the cipher text "AAAA". Fewer than three dots is a format error.
std::expected<Framed, std::string> unframe(std::string_view content, std::string_view version) {
    // The fourth part keeps any further "." and so fails to decrypt rather than to parse.
    std::array<std::string_view, 4> parts;
    std::size_t start = 0;
    for (std::size_t i = 0; i < 3; ++i) {
        const std::size_t dot = content.find('.', start);
        if (dot == std::string_view::npos) return std::unexpected(std::string(ERR_FORMAT));
        parts[i] = content.substr(start, dot - start);
        start = dot + 1;
    }
    parts[3] = content.substr(start);
    if (parts[0] != MAGIC || parts[1] != version) return std::unexpected(std::string(ERR_FORMAT));

    auto salt = crypto::base64_decode(parts[2]);
    if (!salt) return std::unexpected(fmt::format("{}{}", ERR_CORRUPT_PREFIX, salt.error()));
    return Framed{std::move(*salt), parts[3]};
}

std::expected<std::string, std::string> open_with_password(std::string_view content, std::string_view password) {
    auto framed = unframe(content, VERSION_PASSWORD);
    if (!framed) return std::unexpected(std::move(framed.error()));
    const crypto::SecretKey key = password_key(password, framed->salt);
    auto plain = crypto::decrypt(framed->cipher, key.bytes());
    // A failed tag check cannot tell a wrong password from damaged data, so the cipher's own error
    // is replaced by one text that names both.
    if (!plain) return std::unexpected(std::string(ERR_PASSWORD));
    return std::move(*plain);
}

std::expected<std::string, std::string> open_with_vault_key(std::string_view content, crypto::KeyView vault_key) {
    auto framed = unframe(content, VERSION_AUTO);
    if (!framed) return std::unexpected(std::move(framed.error()));
    const crypto::SecretKey key = auto_key(vault_key);
    auto plain = crypto::decrypt(framed->cipher, key.bytes());
    if (!plain) return std::unexpected(std::string(ERR_AUTO_KEY));
    return std::move(*plain);
}

std::expected<std::string, std::string> open_backup(std::string_view content, std::string_view password,
                                                    crypto::KeyView vault_key) {
    // The closing "." belongs to the prefix: without it a version such as "20" would also be taken
    // for version 2. Unknown versions go to the password path, where unframe refuses them before
    // any key is derived.
    const std::string auto_prefix = fmt::format("{}.{}.", MAGIC, VERSION_AUTO);
    if (content.starts_with(auto_prefix)) return open_with_vault_key(content, vault_key);
    return open_with_password(content, password);
}

AutoBackupConfig config_from_settings(const std::optional<std::string>& enabled,
                                      const std::optional<std::string>& interval_hours,
                                      const std::optional<std::string>& dir, const std::optional<std::string>& hour) {
    AutoBackupConfig config;
    // Only the exact text "true" enables it; "True", "1" and an absent setting all leave it off.
    config.enabled = enabled == "true";
    // Unreadable text gives the default of 168 hours, the same as a missing setting, but "0" is
    // readable and stays 0.
    if (interval_hours) config.interval_hours = parse_interval_hours(*interval_hours).value_or(DEFAULT_INTERVAL_HOURS);
    if (dir) config.dir = *dir;
    if (hour) config.preferred_hour = parse_preferred_hour(*hour);
    return config;
}

// "+24" gives 24, while "+", "++5", "-1" and "24h" give nothing: one plus is removed here, and the
// check on `end` refuses whatever follows the digits. A number beyond 64 bits fails through `ec`.
std::optional<std::uint64_t> parse_interval_hours(std::string_view text) {
    if (text.starts_with('+')) text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    // Unsigned from_chars takes digits only: no sign, no blank.
    std::uint64_t value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

std::int32_t parse_preferred_hour(std::string_view text) {
    const auto value = database::parse_i64(text);
    if (!value || *value < 0 || *value > 23) return NO_PREFERRED_HOUR;
    return static_cast<std::int32_t>(*value);
}

std::string hour_setting_text(std::int32_t hour) {
    return std::to_string(hour >= 0 && hour <= 23 ? hour : NO_PREFERRED_HOUR);
}

// Finds the instant by trial: each candidate UTC offset is subtracted from the wall time and kept
// only if it is really in force at the resulting instant. Take a zone that moves from +1 h to +2 h
// at 01:00 UTC, and hour 2 on that day: the candidates 01:00 and 00:00 UTC have offsets +2 h and
// +1 h, neither matches, and the time does not exist. On the way back at 01:00 UTC both match and
// it is ambiguous.
LocalResolution local_hour_of_day(clock_util::TimePoint now, int hour) {
    using namespace std::chrono;
    ::tzset();
    const auto today = utc_offset_at(floor<seconds>(now));
    // The default result is Nonexistent, which is_due treats as not due.
    if (!today) return {};
    // The local date of now, and h:00 on it written as if local time were UTC.
    const sys_seconds local_now = floor<seconds>(now) + seconds{*today};
    const sys_seconds wall = floor<days>(local_now) + hours{hour};

    // Every offset in force near that wall time (no real zone differs from UTC by 15 h, and
    // none keeps an offset for under 30 minutes); each one that maps back onto the wall time
    // gives one instant, so two mean an overlap and none a gap.
    std::set<long> offsets;
    for (minutes probe = -15h; probe <= 15h; probe += 30min) {
        if (auto offset = utc_offset_at(wall + probe)) offsets.insert(*offset);
    }
    std::vector<sys_seconds> instants;
    for (long offset : offsets) {
        const sys_seconds candidate = wall - seconds{offset};
        if (utc_offset_at(candidate) == offset) instants.push_back(candidate);
    }
    if (instants.empty()) return {LocalResolution::Kind::Nonexistent, {}};
    if (instants.size() > 1) return {LocalResolution::Kind::Ambiguous, {}};
    return {LocalResolution::Kind::Unique, instants.front()};
}

bool is_due(const AutoBackupConfig& config, std::optional<clock_util::TimePoint> last, clock_util::TimePoint now) {
    if (!config.enabled) return false;
    const __int128 interval_hours = config.interval_hours;

    // Without a valid preferred hour only the elapsed time counts. For an interval of 168, 167
    // hours 59 minutes counts as 167 and is not yet due.
    if (config.preferred_hour < 0 || config.preferred_hour > 23) {
        if (!last) return true;
        // Division truncates toward zero, as whole hours elapsed must.
        return nanoseconds_between(now, *last) / NS_PER_HOUR >= interval_hours;
    }

    const LocalResolution today = local_hour_of_day(now, config.preferred_hour);
    // On a local date where the hour is skipped or occurs twice there is no single slot, so
    // nothing is due on that date.
    if (today.kind != LocalResolution::Kind::Unique) return false;
    // The latest slot not after now. With hour 3 and a local time of 01:00, it is the instant 24
    // hours before today's 03:00.
    const clock_util::TimePoint slot =
        today.instant <= now ? today.instant : today.instant - std::chrono::hours{24};
    if (!last) return true;
    // The first test allows one backup per slot. The 24 hours of slack keep a late backup from
    // pushing the next one back a day: with interval 168 and hour 3, a backup made Monday at 03:05
    // is 167 h 55 min before next Monday's slot, yet due there. At Sunday's slot it is 143 h 55
    // min old, which with the slack is still under 168.
    return *last < slot && nanoseconds_between(slot, *last) + 24 * NS_PER_HOUR >= interval_hours * NS_PER_HOUR;
}

std::string csv_field(std::string_view value) {
    if (value.find_first_of(",\"\n\r") == std::string_view::npos) return std::string(value);
    std::string quoted = "\"";
    for (char c : value) {
        // An inner quote is doubled, so a"b becomes "a""b".
        if (c == '"') quoted += '"';
        quoted += c;
    }
    quoted += '"';
    return quoted;
}

// The caller must pass the fields in the order of CSV_HEADER; nothing here checks it.
std::string csv_line(const std::array<std::string_view, 8>& fields) {
    std::string line;
    for (std::size_t i = 0; i < fields.size(); ++i) {
        if (i > 0) line += ',';
        line += csv_field(fields[i]);
    }
    line += '\n';
    return line;
}

}  // namespace backup
