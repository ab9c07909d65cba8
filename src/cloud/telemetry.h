#pragma once

#include "common/product.h"
#include "vault/database.h"

#include "common/json.h"

#include <functional>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace cloud::telemetry {

inline constexpr std::string_view APP_VERSION = product::VERSION;
inline constexpr std::string_view OS_NAME = "linux";
inline constexpr std::string_view DEFAULT_LOCALE = "es";
inline constexpr std::string_view INSTALL_ID_KEY = "telemetry_install_id";
inline constexpr std::string_view LOCALE_KEY = "ui_locale";
inline constexpr std::string_view TELEMETRY_PATH = "/telemetry";
inline constexpr std::chrono::seconds POST_TIMEOUT{5};

// 36 lower-case characters, 8-4-4-4-12, version 4, RFC 4122 variant.
std::string random_uuid_v4();

// The installation id of this database file: the stored one, or a new one stored now.
// Nothing when a new id cannot be stored (the event is then dropped).
std::optional<std::string> ensure_install_id(database::Database& db);
// The setting `ui_locale`, "es" when absent.
std::string read_locale(database::Database& db);

// The record posted to the worker, members in name order (props too).
std::string build_record(std::string_view install_id, std::string_view locale, std::string_view event_type,
                         const json::SortedValue& props);

// One blocking POST of the record to the worker's "/telemetry" with a 5 s time-out; every
// outcome is dropped. The runtime runs it as a detached task.
void send_telemetry(const std::string& install_id, const std::string& locale, const std::string& event_type,
                    const json::SortedValue& props);

// Everything of reporting an event that needs only the open database (the caller holds the
// Vault mutex): install id, locale, then `spawn` receives the post to run off this thread.
// Answers false when the event was dropped.
using Post = std::function<void()>;
bool report(database::Database& db, std::string_view event_type, json::SortedValue props,
            const std::function<void(Post)>& spawn);

// Runs a post on a detached thread: for code that has no runtime at hand.
void spawn_detached(Post post);

}  // namespace cloud::telemetry
