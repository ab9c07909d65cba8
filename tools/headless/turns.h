#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace headless {

// Commands take turns in the order their requests reached the host, as calls queue on a desktop
// shell's main thread; a plain mutex lets a request that came later overtake one already waiting.
class Turns {
public:
    class Turn {
    public:
        explicit Turn(Turns& turns) : turns_(turns) {}
        Turn(const Turn&) = delete;
        Turn& operator=(const Turn&) = delete;
        ~Turn() { turns_.finish(); }

    private:
        Turns& turns_;
    };

    // Blocks until every turn asked for earlier has finished; the turn lasts as long as the result.
    [[nodiscard]] Turn wait() {
        std::unique_lock lock(mutex_);
        const std::uint64_t mine = next_++;
        changed_.wait(lock, [&] { return serving_ == mine; });
        return Turn(*this);
    }

    // Turns asked for and not yet finished, the running one included.
    [[nodiscard]] std::uint64_t pending() const {
        std::lock_guard lock(mutex_);
        return next_ - serving_;
    }

private:
    void finish() {
        std::lock_guard lock(mutex_);
        ++serving_;
        changed_.notify_all();
    }

    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::uint64_t next_ = 0;
    std::uint64_t serving_ = 0;
};

}  // namespace headless
