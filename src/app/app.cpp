/*
 * Runs the process's background work and starts the application core. Runtime spreads tasks over
 * several thread pools, keeps one more thread that waits on timers, and stops and joins them all
 * in shutdown. App holds the vault, OAuth and desktop state behind one mutex and hands it out as
 * shared pointers. start_core ties these together: it creates the data directory, builds the App,
 * opens the vault file chosen through the bootstrap database, registers the shared state and then
 * reports the start.
 */
#include "app/app.h"

#include "app/commands.h"
#include "cloud/account_files.h"
#include "cloud/lifecycle.h"
#include "vault/crypto.h"

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/thread_pool.hpp>
#include <fmt/format.h>
#include <malloc.h>

#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

namespace app {

// One repeating pass. The pending wait or the queued task holds it by shared pointer, so it lives
// as long as something is due to run it.
struct Runtime::Timer {
    Timer(asio::io_context& context, std::chrono::steady_clock::duration every, std::function<void()> run)
        : timer(context), period(every), pass(std::move(run)) {}
    asio::steady_timer timer;
    std::chrono::steady_clock::duration period;
    std::function<void()> pass;
};

// A few threads over a bounded queue: what does not fit is dropped, never waited for.
class FireAndForgetPool {
public:
    FireAndForgetPool(std::size_t threads, std::size_t capacity) : capacity_(capacity) {
        for (std::size_t i = 0; i < threads; ++i) threads_.emplace_back([this] { run(); });
    }
    ~FireAndForgetPool() { stop(); }

    // False means the task was not queued. Capacity counts waiting tasks only: with one thread
    // busy and a capacity of 2, two more tasks wait and the next is refused.
    bool post(std::function<void()> task) {
        {
            std::lock_guard lock(mutex_);
            if (stopping_ || queue_.size() >= capacity_) return false;
            queue_.push_back(std::move(task));
        }
        ready_.notify_one();
        return true;
    }

    // Waiting tasks are discarded, while a running one is finished because join waits for it. A
    // later call finds nothing left to join, so the destructor may follow an explicit stop.
    void stop() {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
            queue_.clear();
        }
        ready_.notify_all();
        for (auto& thread : threads_)
            if (thread.joinable()) thread.join();
    }

private:
    void run() {
        for (;;) {
            std::function<void()> task;
            {
                std::unique_lock lock(mutex_);
                ready_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
                if (stopping_) return;
                task = std::move(queue_.front());
                queue_.pop_front();
            }
            // The lock is released by now, so a task may itself post another. An exception leaving
            // the thread function would end the process.
            try {
                task();
            } catch (...) {
                // Nobody waits for the outcome of fire-and-forget work.
            }
        }
    }

    const std::size_t capacity_;
    std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<std::function<void()>> queue_;
    bool stopping_ = false;
    std::vector<std::thread> threads_;
};

struct Runtime::Impl {
    Impl(std::size_t workers, std::size_t blocking)
        : timer_guard(asio::make_work_guard(timer_context)), worker_pool(workers), blocking_pool(blocking), own_pool(1),
          fire_and_forget(FIRE_AND_FORGET_THREADS, FIRE_AND_FORGET_QUEUE) {
        timer_thread = std::thread([this] { timer_context.run(); });
    }

    // Timers wait on their own thread so a worker is taken only when a pass runs. Declared
    // first so it outlives the pools, whose dropped tasks may still hold a timer.
    asio::io_context timer_context;
    // Keeps run() from returning while no timer is pending; without it the timer thread could end
    // before the first call to every.
    asio::executor_work_guard<asio::io_context::executor_type> timer_guard;
    asio::thread_pool worker_pool;
    asio::thread_pool blocking_pool;
    // Has a single thread, so tasks from spawn_waited run one at a time.
    asio::thread_pool own_pool;
    FireAndForgetPool fire_and_forget;
    std::thread timer_thread;
    std::mutex shutdown_mutex;
    bool shut_down = false;
};

Runtime::Runtime(std::size_t workers, std::size_t blocking) : impl_(std::make_unique<Impl>(workers, blocking)) {}

Runtime::~Runtime() { shutdown(); }

void Runtime::spawn(std::function<void()> task) {
    if (stopping_) return;
    asio::post(impl_->worker_pool, std::move(task));
}

bool Runtime::post_fire_and_forget(std::function<void()> task) {
    if (stopping_) return false;
    return impl_->fire_and_forget.post(std::move(task));
}

void Runtime::post_blocking(std::function<void()> job) { asio::post(impl_->blocking_pool, std::move(job)); }

void Runtime::spawn_waited(std::function<void()> task) {
    if (stopping_) return;
    asio::post(impl_->own_pool, std::move(task));
}

// The period runs from the end of one pass to the start of the next. With a first delay of 5 s, a
// period of 60 s and passes of 10 s, they start at about 5, 75 and 145 s.
void Runtime::every(std::chrono::steady_clock::duration first, std::chrono::steady_clock::duration period,
                    std::function<void()> pass) {
    if (stopping_) return;
    auto timer = std::make_shared<Timer>(impl_->timer_context, period, std::move(pass));
    // Arming happens on the timer thread, so the timer object is not used from two threads at
    // once.
    asio::post(impl_->timer_context, [this, timer, first] { arm(timer, first); });
}

void Runtime::arm(const std::shared_ptr<Timer>& timer, std::chrono::steady_clock::duration delay) {
    if (stopping_) return;
    timer->timer.expires_after(delay);
    timer->timer.async_wait([this, timer](const std::error_code& error) {
        if (error || stopping_) return;
        // Re-armed only after the pass returns, so a pass that overruns delays the next one.
        spawn([this, timer] {
            timer->pass();
            asio::post(impl_->timer_context, [this, timer] { arm(timer, timer->period); });
        });
    });
}

// The mutex is held to the end, so a second caller returns only once everything has stopped. Must
// not be called from a task on these pools, since the join would wait for its own thread.
void Runtime::shutdown() {
    std::lock_guard lock(impl_->shutdown_mutex);
    if (impl_->shut_down) return;
    impl_->shut_down = true;
    stopping_ = true;
    impl_->timer_guard.reset();
    impl_->timer_context.stop();
    if (impl_->timer_thread.joinable()) impl_->timer_thread.join();
    // The timer thread has ended by now, so no timer can hand over another pass. The three pools
    // are told to stop before the first join, so they wind down together.
    impl_->worker_pool.stop();
    impl_->blocking_pool.stop();
    impl_->own_pool.stop();
    impl_->worker_pool.join();
    impl_->blocking_pool.join();
    impl_->own_pool.join();
    impl_->fire_and_forget.stop();
}

namespace {

// Listing a large vault allocates and frees tens of megabytes a call (rows, texts, the page's
// answer). By default the allocator hands blocks of that size back to the kernel on every
// free, and the next call faults each page in again, which cost more than the listing itself.
void keep_freed_memory_for_reuse() {
    static std::once_flag once;
    std::call_once(once, [] {
        constexpr int LARGEST_HEAP_BLOCK = 32 << 20;  // the allocator's own ceiling for this setting
        constexpr int KEPT_FREE_TOP = 128 << 20;
        // Blocks below 32 MiB now come from the heap, which keeps up to 128 MiB free at its top.
        // Setting these also turns off glibc's own adjustment of the thresholds.
        mallopt(M_MMAP_THRESHOLD, LARGEST_HEAP_BLOCK);
        mallopt(M_TRIM_THRESHOLD, KEPT_FREE_TOP);
    });
}

}  // namespace

App::App(std::shared_ptr<Runtime> runtime, std::shared_ptr<events::EventEmitter> events, std::filesystem::path data_dir)
    : runtime_(std::move(runtime)), events_(std::move(events)), data_dir_(std::move(data_dir)) {
    keep_freed_memory_for_reuse();
}

void App::emit(std::string_view event, const json::Value& payload) const {
    if (events_) events_->emit(event, payload);
}

void App::manage(vault::SharedVault state) {
    std::lock_guard lock(registry_mutex_);
    // The first registration wins and later ones are ignored, so callers keep sharing one vault
    // state.
    if (!vault_) vault_ = std::move(state);
}

void App::manage(std::shared_ptr<OAuthShared> oauth) {
    std::lock_guard lock(registry_mutex_);
    if (!oauth_) oauth_ = std::move(oauth);
}

// Null until manage has run. The returned copy keeps the state alive after the lock is released.
vault::SharedVault App::vault_state() const {
    std::lock_guard lock(registry_mutex_);
    return vault_;
}

std::shared_ptr<OAuthShared> App::oauth() const {
    std::lock_guard lock(registry_mutex_);
    return oauth_;
}

void App::set_desktop(std::shared_ptr<Desktop> desktop) {
    std::lock_guard lock(registry_mutex_);
    if (!desktop_) desktop_ = std::move(desktop);
}

std::shared_ptr<Desktop> App::desktop() const {
    std::lock_guard lock(registry_mutex_);
    return desktop_;
}

std::expected<std::filesystem::path, std::string> resolve_data_dir() {
    std::filesystem::path base;
    // A relative XDG_DATA_HOME is ignored, as it would depend on the working directory. With
    // HOME=/home/ana the base is /home/ana/.local/share.
    if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg != nullptr && std::filesystem::path(xdg).is_absolute()) {
        base = xdg;
    } else if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') {
        base = std::filesystem::path(home) / ".local" / "share";
    } else {
        return std::unexpected(std::string(commands::ERR_NO_HOME));
    }
    return base / BUNDLE_ID;
}

std::expected<void, std::string> create_data_dir(const std::filesystem::path& dir) {
    std::error_code error;
    std::filesystem::create_directories(dir, error);
    // Applied to an existing directory too, so wider permissions from before are cut to the
    // owner's.
    if (!error) std::filesystem::permissions(dir, std::filesystem::perms::owner_all, error);
    if (error) return std::unexpected(error.message());
    return {};
}

// An accepted id abc gives vault-abc.db. With no stored id, or a bootstrap database that does not
// open, the bootstrap file itself is the vault.
std::filesystem::path choose_vault_path(const std::filesystem::path& data_dir) {
    const auto bootstrap = data_dir / commands::BOOTSTRAP_FILE;
    std::optional<std::string> user_id;
    if (auto db = database::Database::open(bootstrap.string())) user_id = db->get_setting(commands::CLOUD_USER_ID_KEY);
    // The id becomes part of a file name: anything that could leave the directory or
    // name another file keeps the bootstrap vault instead.
    if (user_id && commands::is_safe_user_id(*user_id)) return data_dir / fmt::format("vault-{}.db", *user_id);
    return bootstrap;
}

std::expected<void, std::string> register_shared_state(const std::shared_ptr<App>& app) {
    const auto bootstrap = app->data_dir() / commands::BOOTSTRAP_FILE;
    if (!crypto::validate_utf8(bootstrap.string())) return std::unexpected(std::string(ERR_PATH_NOT_UTF8));
    auto opened = vault::Vault::open(choose_vault_path(app->data_dir()).string());
    if (!opened) return std::unexpected(fmt::format("{}: {}", ERR_OPEN_DATABASE, opened.error().text()));
    app->manage(std::make_shared<vault::VaultState>(std::move(*opened)));
    app->manage(std::make_shared<OAuthShared>());
    // Filled after both states are registered, so code reaching the app through the handle finds
    // them in place.
    APP_HANDLE.fill(app);
    events::PROCESS_EMITTER.fill(app->events());
    return {};
}

std::expected<std::shared_ptr<App>, std::string> start_core(std::shared_ptr<Runtime> runtime,
                                                            std::shared_ptr<events::EventEmitter> events) {
    auto dir = resolve_data_dir();
    if (!dir) return std::unexpected(dir.error());
    if (auto created = create_data_dir(*dir); !created) return std::unexpected(created.error());
    auto app = std::make_shared<App>(std::move(runtime), std::move(events), std::move(*dir));
    if (auto registered = register_shared_state(app); !registered) return std::unexpected(registered.error());
    // Sent last, so a start that failed earlier is not reported.
    commands::maybe_emit_from_app(*app, "app_start", json::SortedValue::object());
    return app;
}

}  // namespace app
