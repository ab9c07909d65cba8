/*
 * Gives the current time, from the system clock or from a replacement function, and converts time
 * points to and from RFC 3339 text. The replacement sits behind a mutex, so one thread may swap it
 * while another reads the time. The writer and the parser share no state. For the years 1678 to
 * 2261, text written here parses back to the same instant, as the fraction keeps nine digits where
 * they are needed.
 */
#include "common/clock.h"

#include <cctype>
#include <fmt/format.h>
#include <mutex>

namespace clock_util {

namespace {
std::mutex source_mutex;
std::function<TimePoint()> source;  // empty: the system clock
}  // namespace

// The source runs with the lock held, so it must not call this function or set_now_for_testing
// itself: the mutex is not recursive. Its value is returned unrounded.
TimePoint now() {
    {
        std::lock_guard lock(source_mutex);
        if (source) return source();
    }
    using namespace std::chrono;
    return time_point_cast<nanoseconds>(floor<microseconds>(system_clock::now()));
}

void set_now_for_testing(std::function<TimePoint()> s) {
    std::lock_guard lock(source_mutex);
    source = std::move(s);
}

std::string timestamp_text(TimePoint t) {
    using namespace std::chrono;
    // Rounding down, not towards zero, keeps the fraction positive before 1970: half a second
    // before the epoch gives second -1 and 500'000'000 ns, written 1969-12-31T23:59:59.500+00:00.
    const auto secs = floor<seconds>(t);
    const auto nanos = (t - secs).count();
    const auto days = floor<std::chrono::days>(secs);
    const year_month_day ymd{days};
    const hh_mm_ss hms{secs - days};
    std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", static_cast<int>(ymd.year()),
                                  static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                                  hms.hours().count(), hms.minutes().count(), hms.seconds().count());
    if (nanos != 0) {
        if (nanos % 1'000'000 == 0) out += fmt::format(".{:03}", nanos / 1'000'000);
        else if (nanos % 1'000 == 0) out += fmt::format(".{:06}", nanos / 1'000);
        else out += fmt::format(".{:09}", nanos);
    }
    out += "+00:00";
    return out;
}

std::optional<TimePoint> parse_rfc3339(std::string_view s) {
    using namespace std::chrono;
    auto digits = [&](std::size_t pos, std::size_t n) -> std::optional<int> {
        if (pos + n > s.size()) return std::nullopt;
        int v = 0;
        for (std::size_t i = pos; i < pos + n; ++i) {
            if (!std::isdigit(static_cast<unsigned char>(s[i]))) return std::nullopt;
            v = v * 10 + (s[i] - '0');
        }
        return v;
    };
    auto y = digits(0, 4), mo = digits(5, 2), d = digits(8, 2), h = digits(11, 2), mi = digits(14, 2),
         se = digits(17, 2);
    if (!y || !mo || !d || !h || !mi || !se || s.size() < 20 || s[4] != '-' || s[7] != '-' ||
        (s[10] != 'T' && s[10] != 't' && s[10] != ' ') || s[13] != ':' || s[16] != ':')
        return std::nullopt;
    const year_month_day ymd{year{*y}, month{static_cast<unsigned>(*mo)}, day{static_cast<unsigned>(*d)}};
    // Nanosecond time points span the years 1678 to 2261; dates outside would overflow.
    if (!ymd.ok() || *y < 1678 || *y > 2261 || *h > 23 || *mi > 59 || *se > 60) return std::nullopt;
    std::size_t pos = 19;
    std::int64_t frac_ns = 0;
    if (pos < s.size() && s[pos] == '.') {
        ++pos;
        std::size_t n = 0;
        // The first digit counts 100'000'000 ns, the next a tenth of that: ".25" gives 200'000'000
        // + 50'000'000. From the tenth digit on the scale is 0, so longer fractions are cut, not
        // rounded.
        std::int64_t scale = 100'000'000;
        while (pos < s.size() && std::isdigit(static_cast<unsigned char>(s[pos]))) {
            frac_ns += (s[pos] - '0') * scale;
            scale /= 10;
            ++pos;
            ++n;
        }
        if (n == 0) return std::nullopt;
    }
    if (pos >= s.size()) return std::nullopt;
    minutes offset{0};
    if (s[pos] == 'Z' || s[pos] == 'z') {
        ++pos;
    } else if (s[pos] == '+' || s[pos] == '-') {
        auto oh = digits(pos + 1, 2), om = digits(pos + 4, 2);
        if (!oh || !om || s.size() < pos + 6 || s[pos + 3] != ':' || *oh > 23 || *om > 59) return std::nullopt;
        offset = hours{*oh} + minutes{*om};
        if (s[pos] == '-') offset = -offset;
        pos += 6;
    } else {
        return std::nullopt;
    }
    if (pos != s.size()) return std::nullopt;
    // Local time runs ahead of UTC by its offset, hence the subtraction: 12:00+02:00 is 10:00 UTC.
    // Second 60 simply carries over, so 23:59:60 becomes 00:00:00 of the next day.
    const auto local = sys_days{ymd} + hours{*h} + minutes{*mi} + seconds{*se} + nanoseconds{frac_ns};
    return TimePoint{local - offset};
}

}  // namespace clock_util
