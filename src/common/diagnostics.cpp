/*
 * Passes diagnostic lines to one process-wide sink; the same mutex covers replacing and calling
 * it, so a sink must not call write or set_sink.
 */
#include "common/diagnostics.h"

#include <mutex>

namespace diag {

namespace {

std::mutex& sink_mutex() {
    static std::mutex m;
    return m;
}

Sink& sink() {
    static Sink s;
    return s;
}

}  // namespace

void set_sink(Sink s) {
    std::lock_guard lock(sink_mutex());
    sink() = std::move(s);
}

void write(std::string_view level, std::string_view target, std::string_view text) {
    std::lock_guard lock(sink_mutex());
    if (sink()) sink()(level, target, text);
}

}  // namespace diag
