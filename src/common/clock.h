#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

// The one wall clock of the core. Tests replace it to pin "now".
namespace clock_util {

using TimePoint = std::chrono::sys_time<std::chrono::nanoseconds>;

// Current UTC time at microsecond resolution: every text made from it survives a
// round trip through a timestamptz backend column.
TimePoint now();

// Replaces the wall clock until reset (nullptr restores the system clock).
void set_now_for_testing(std::function<TimePoint()> source);

// RFC 3339 in UTC: whole seconds, a fraction only when not zero (3, 6 or 9 digits),
// offset "+00:00".
std::string timestamp_text(TimePoint t);
inline std::string now_text() { return timestamp_text(now()); }

// RFC 3339 with any offset ("Z", "+hh:mm", "-hh:mm"), fraction of any length.
std::optional<TimePoint> parse_rfc3339(std::string_view text);

}  // namespace clock_util
