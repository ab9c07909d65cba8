#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>

namespace headless {

// Answers of named commands held back until a test lets them go, so that a page meets a slow
// or failing command exactly where the test wants it, with no timing guessed.
class AnswerHolds {
public:
    // The next answer of `command` waits for a release.
    void hold(const std::string& command) {
        std::lock_guard lock(mutex_);
        ++slots_[command].armed;
    }

    // Lets the oldest held answer of `command` go (or the next one to be held); with an error,
    // that error is answered instead.
    void release(const std::string& command, std::optional<std::string> error) {
        {
            std::lock_guard lock(mutex_);
            slots_[command].releases.push_back(std::move(error));
        }
        changed_.notify_all();
    }

    // Called with a command's answer in hand: returns at once unless a hold is armed, else
    // when released (or the host stops), with the error to answer instead, if any.
    std::optional<std::string> wait(const std::string& command, const std::atomic<bool>& stopping) {
        std::unique_lock lock(mutex_);
        auto found = slots_.find(command);
        if (found == slots_.end() || found->second.armed == 0) return std::nullopt;
        Slot& slot = found->second;
        --slot.armed;
        while (slot.releases.empty() && !stopping) changed_.wait_for(lock, std::chrono::milliseconds(100));
        if (slot.releases.empty()) return std::nullopt;
        auto error = std::move(slot.releases.front());
        slot.releases.pop_front();
        return error;
    }

private:
    struct Slot {
        int armed = 0;
        std::deque<std::optional<std::string>> releases;
    };
    std::mutex mutex_;
    std::condition_variable changed_;
    std::map<std::string, Slot> slots_;
};

}  // namespace headless
