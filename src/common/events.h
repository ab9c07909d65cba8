#pragma once

#include "common/json.h"

#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>

namespace events {

// Where the core's events go: every open window of the desktop shell, or the test host's
// listeners. A null payload means the event carries none.
class EventEmitter {
public:
    virtual ~EventEmitter() = default;
    virtual void emit(std::string_view event, const json::Value& payload) = 0;
};

// A cell filled at most once and read from any thread; a second fill keeps the first value.
template <class T>
class SetOnce {
public:
    bool fill(T value) {
        std::lock_guard lock(mutex_);
        if (value_) return false;
        value_ = std::move(value);
        return true;
    }
    [[nodiscard]] std::optional<T> get() const {
        std::lock_guard lock(mutex_);
        return value_;
    }

private:
    mutable std::mutex mutex_;
    std::optional<T> value_;
};

// The process's event sink, for code below the application that has no handle at hand (the
// end of a cloud session). Start-up fills it with the application's emitter.
inline SetOnce<std::shared_ptr<EventEmitter>> PROCESS_EMITTER;

// To the process's sink; nothing before start-up filled it.
inline void emit_to_process(std::string_view event, const json::Value& payload = nullptr) {
    if (auto sink = PROCESS_EMITTER.get(); sink && *sink) (*sink)->emit(event, payload);
}

}  // namespace events
