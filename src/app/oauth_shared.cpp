/*
 * Passes the outcome of a login callback between threads: deliver stores a code or an error,
 * raises the done flag and wakes the threads in wait_done. The slots have separate mutexes, which
 * are never held together.
 */
#include "app/app.h"

#include <utility>

namespace app {

void OAuthShared::reset() {
    {
        std::lock_guard lock(verifier_mutex);
        verifier.reset();
    }
    {
        std::lock_guard lock(code_mutex);
        code.reset();
    }
    {
        std::lock_guard lock(error_mutex);
        error.reset();
    }
    {
        std::lock_guard lock(pending_mutex);
        pending.reset();
    }
    done.exchange(false);
}

void OAuthShared::deliver(const cloud::oauth::CallbackResult& result) {
    // The result is stored before the flag is raised, so a waiter that sees `done` finds it in
    // place.
    if (result.code) {
        std::lock_guard lock(code_mutex);
        code = result.code;
    } else {
        std::lock_guard lock(error_mutex);
        error = result.error;
    }
    done.exchange(true);
    // Taken between the flag and the wake-up, so a waiter that saw `done` false is already waiting.
    { std::lock_guard lock(wake_mutex); }
    wake.notify_all();
}

bool OAuthShared::wait_done(std::chrono::milliseconds limit) {
    if (done.load()) return true;
    std::unique_lock lock(wake_mutex);
    // The predicate absorbs spurious wake-ups; false means the limit passed with the flag still
    // down.
    return wake.wait_for(lock, limit, [this] { return done.load(); });
}

std::optional<cloud::oauth::PendingOAuthLogin> OAuthShared::take_pending() {
    std::lock_guard lock(pending_mutex);
    std::optional<cloud::oauth::PendingOAuthLogin> taken;
    if (pending) taken.emplace(std::move(*pending));
    // Moving out of an optional leaves it engaged, so it is emptied explicitly.
    pending.reset();
    return taken;
}

void OAuthShared::put_pending(cloud::oauth::PendingOAuthLogin login) {
    std::lock_guard lock(pending_mutex);
    pending.reset();
    pending.emplace(std::move(login));
}

}  // namespace app
