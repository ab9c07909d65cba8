#include "app/commands.h"

#include <mutex>
#include <utility>

namespace commands {

namespace {

std::mutex observer_mutex;
std::function<void(std::string_view)> sync_observer;

void notify_sync_observer(std::string_view user_id) {
    std::function<void(std::string_view)> observer;
    {
        std::lock_guard lock(observer_mutex);
        observer = sync_observer;
    }
    if (observer) observer(user_id);
}

}  // namespace

void set_sync_observer_for_testing(std::function<void(std::string_view user_id)> observer) {
    std::lock_guard lock(observer_mutex);
    sync_observer = std::move(observer);
}

// The synchronisation engine is not built yet: account commands call this where their
// first synchronisation belongs, and it leaves the sync status as they set it.
void do_sync(cloud::client::SupabaseClient&, VaultState&, std::string_view, std::string_view user_id) {
    notify_sync_observer(user_id);
}

}  // namespace commands
