/*
 * Reports events to the worker under an install id kept in the database, without letting a network
 * failure reach the caller. report does the database work on the calling thread, packs the results
 * into a closure and hands it to `spawn`; the closure runs send_telemetry, which builds and posts
 * the record. Database access has to stay in report, since the post may run after the caller's
 * lock is released.
 */
#include "cloud/telemetry.h"

#include "cloud/client.h"
#include "vault/crypto.h"

#include <fmt/format.h>

#include <array>
#include <thread>

namespace cloud::telemetry {

std::string random_uuid_v4() {
    std::array<std::uint8_t, 16> b{};
    crypto::random_bytes(b);
    // Fixes the version and variant bits and keeps the rest random: 0xFF becomes 0x4F in byte 6
    // and 0xBF in byte 8.
    b[6] = static_cast<std::uint8_t>((b[6] & 0x0F) | 0x40);
    b[8] = static_cast<std::uint8_t>((b[8] & 0x3F) | 0x80);
    return fmt::format("{:02x}{:02x}{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}{:02x}{:02x}{:02x}{:02x}",
                       b[0], b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14],
                       b[15]);
}

std::optional<std::string> ensure_install_id(database::Database& db) {
    std::optional<std::string> id = db.get_setting(INSTALL_ID_KEY);
    // A stored empty text counts as no id and is replaced.
    if (id && !id->empty()) return id;
    std::string fresh = random_uuid_v4();
    if (!db.set_setting(INSTALL_ID_KEY, fresh)) return std::nullopt;
    return fresh;
}

std::string read_locale(database::Database& db) {
    return db.get_setting(LOCALE_KEY).value_or(std::string(DEFAULT_LOCALE));
}

std::string build_record(std::string_view install_id, std::string_view locale, std::string_view event_type,
                         const json::SortedValue& props) {
    const json::SortedValue record = {{"app_version", APP_VERSION}, {"event_type", event_type},
                                   {"install_id", install_id},   {"locale", locale},
                                   {"os", OS_NAME},              {"props", props.is_null() ? json::SortedValue::object() : props}};
    return json::write(record);
}

void send_telemetry(const std::string& install_id, const std::string& locale, const std::string& event_type,
                    const json::SortedValue& props) {
    const std::string url = client::worker_base_url() + std::string(TELEMETRY_PATH);
    client::HttpClient http{std::chrono::milliseconds(POST_TIMEOUT)};
    (void)http.send("POST", url, {{"content-type", "application/json"}},
                    build_record(install_id, locale, event_type, props));
}

bool report(database::Database& db, std::string_view event_type, json::SortedValue props,
            const std::function<void(Post)>& spawn) {
    std::optional<std::string> install_id = ensure_install_id(db);
    if (!install_id) return false;
    // The closure owns all it captures; event_type is only a view, whose buffer may be gone when
    // the post runs.
    spawn([id = std::move(*install_id), locale = read_locale(db), type = std::string(event_type),
           props = std::move(props)] { send_telemetry(id, locale, type, props); });
    return true;
}

// Nothing joins the thread, so a post still running when the process exits is cut off.
void spawn_detached(Post post) { std::thread(std::move(post)).detach(); }

}  // namespace cloud::telemetry
