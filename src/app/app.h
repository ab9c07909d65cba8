#pragma once

#include "cloud/oauth.h"
#include "common/events.h"
#include "common/json.h"
#include "vault/vault.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <utility>

namespace app {

inline constexpr std::string_view BUNDLE_ID = "com.tessarine.app";

inline constexpr std::string_view EVENT_TRAY_LOCK = "tray-lock";

inline constexpr std::string_view ERR_PATH_NOT_UTF8 = "Ruta del vault contiene caracteres no válidos";
inline constexpr std::string_view ERR_OPEN_DATABASE = "No se pudo abrir la base de datos";
inline constexpr std::string_view ERR_BLOCKING_JOB = "La tarea en segundo plano no pudo completarse";

// The window a command came from; only content protection acts on it.
class Window {
public:
    virtual ~Window() = default;
    [[nodiscard]] virtual std::string label() const = 0;
    virtual std::expected<void, std::string> set_content_protection(bool enabled) = 0;
};

// Hands a provider sign-in from the loopback callback to the waiting login task. Each slot
// has its own mutex, taken alone and never across a wait or a request.
struct OAuthShared {
    std::mutex verifier_mutex;
    std::optional<std::string> verifier;
    std::mutex code_mutex;
    std::optional<std::string> code;
    std::mutex error_mutex;
    std::optional<std::string> error;
    std::mutex pending_mutex;
    std::optional<cloud::oauth::PendingOAuthLogin> pending;
    std::mutex wake_mutex;
    std::condition_variable wake;
    std::atomic<bool> done{false};
    // Counts cancellations: an await that sees it change while it exchanged a code drops the login.
    std::atomic<std::uint64_t> cancellations{0};
    // The current attempt's listener; declared last so that it stops before the slots go.
    std::mutex listener_mutex;
    std::unique_ptr<cloud::oauth::CallbackListener> listener;

    // Empties verifier, code, error and pending, in that order, then clears `done`.
    void reset();
    // Stores what a callback brought, then sets `done` and wakes every waiter.
    void deliver(const cloud::oauth::CallbackResult& result);
    // True once a callback arrived; waits at most `limit` for one.
    bool wait_done(std::chrono::milliseconds limit);
    std::optional<cloud::oauth::PendingOAuthLogin> take_pending();
    void put_pending(cloud::oauth::PendingOAuthLogin login);
};

// The asynchronous runtime: a pool of workers for asynchronous commands and background
// passes, a separate pool for blocking key derivations, and steady timers. Work that waits
// on the network parks a worker, so the pool is sized generously rather than per core.
class Runtime {
public:
    static constexpr std::size_t DEFAULT_WORKERS = 16;
    static constexpr std::size_t DEFAULT_BLOCKING = 4;
    static constexpr std::chrono::milliseconds BLOCKING_POLL{50};

    explicit Runtime(std::size_t workers = DEFAULT_WORKERS, std::size_t blocking = DEFAULT_BLOCKING);
    ~Runtime();
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    // Detached task on a worker; after shutdown it is dropped unrun.
    void spawn(std::function<void()> task);
    // Detached task on a thread of its own, for short work the main thread waits to see start,
    // which workers held by slow requests would hold up; after shutdown it is dropped unrun.
    void spawn_waited(std::function<void()> task);

    // Fire-and-forget work (usage events) on its own small pool, so a slow peer never holds a
    // command worker. Dropped, answering false, when its queue is full or after shutdown.
    static constexpr std::size_t FIRE_AND_FORGET_THREADS = 2;
    static constexpr std::size_t FIRE_AND_FORGET_QUEUE = 32;
    bool post_fire_and_forget(std::function<void()> task);

    // Runs `job` on the blocking pool and waits for it; ERR_BLOCKING_JOB when the job could
    // not complete (it threw, or the runtime shut down first). Call from a worker, never
    // from a blocking-pool thread.
    template <class F>
    auto run_blocking(F job) -> std::expected<std::invoke_result_t<F>, std::string>;

    // `pass` runs on a worker after `first`, then every `period`, until shutdown. A pass
    // that overruns delays the next one rather than overlapping it.
    void every(std::chrono::steady_clock::duration first, std::chrono::steady_clock::duration period,
               std::function<void()> pass);

    // Stops the timers, drops queued work and waits for running tasks to return.
    void shutdown();
    [[nodiscard]] bool stopping() const { return stopping_.load(); }

private:
    struct Impl;
    struct Timer;
    void post_blocking(std::function<void()> job);
    void arm(const std::shared_ptr<Timer>& timer, std::chrono::steady_clock::duration delay);

    std::atomic<bool> stopping_{false};
    std::unique_ptr<Impl> impl_;
};

template <class F>
auto Runtime::run_blocking(F job) -> std::expected<std::invoke_result_t<F>, std::string> {
    using R = std::invoke_result_t<F>;
    if (stopping_) return std::unexpected(std::string(ERR_BLOCKING_JOB));
    auto promise = std::make_shared<std::promise<R>>();
    auto future = promise->get_future();
    post_blocking([promise, job = std::make_shared<F>(std::move(job))] {
        try {
            if constexpr (std::is_void_v<R>) {
                (*job)();
                promise->set_value();
            } else {
                promise->set_value((*job)());
            }
        } catch (...) {
            promise->set_exception(std::current_exception());
        }
    });
    promise.reset();
    // The job owns everything it touches, so a waiter may leave it behind at shutdown.
    while (future.wait_for(BLOCKING_POLL) == std::future_status::timeout) {
        if (stopping_) return std::unexpected(std::string(ERR_BLOCKING_JOB));
    }
    try {
        if constexpr (std::is_void_v<R>) {
            future.get();
            return {};
        } else {
            return future.get();
        }
    } catch (...) {
        return std::unexpected(std::string(ERR_BLOCKING_JOB));
    }
}

// The shared application state: the runtime, the event sink, the data directory and the
// shared records, each registered once by start-up and looked up by the commands.
// What commands need of the desktop shell; the shell registers it, the test host has none.
class Desktop {
public:
    virtual ~Desktop() = default;
    virtual void clear_clipboard() = 0;
    virtual std::expected<void, std::string> set_quickaccess_shortcut(std::string_view shortcut) = 0;
};

class App {
public:
    App(std::shared_ptr<Runtime> runtime, std::shared_ptr<events::EventEmitter> events, std::filesystem::path data_dir);

    [[nodiscard]] Runtime& runtime() const { return *runtime_; }
    [[nodiscard]] const std::filesystem::path& data_dir() const { return data_dir_; }
    [[nodiscard]] const std::shared_ptr<events::EventEmitter>& events() const { return events_; }
    // To every window; the payload null when the event has none.
    void emit(std::string_view event, const json::Value& payload = nullptr) const;

    // A second registration of the same kind keeps the first.
    void manage(vault::SharedVault state);
    void manage(std::shared_ptr<OAuthShared> oauth);
    // Null until registered.
    [[nodiscard]] vault::SharedVault vault_state() const;
    [[nodiscard]] std::shared_ptr<OAuthShared> oauth() const;

    // Set once by the desktop shell before commands run; null in the test host.
    void set_desktop(std::shared_ptr<Desktop> desktop);
    [[nodiscard]] std::shared_ptr<Desktop> desktop() const;

private:
    std::shared_ptr<Runtime> runtime_;
    std::shared_ptr<events::EventEmitter> events_;
    std::filesystem::path data_dir_;
    mutable std::mutex registry_mutex_;
    vault::SharedVault vault_;
    std::shared_ptr<OAuthShared> oauth_;
    std::shared_ptr<Desktop> desktop_;
};

// The application handle for code that has none at hand (the end of a cloud session).
inline events::SetOnce<std::shared_ptr<App>> APP_HANDLE;

// `$XDG_DATA_HOME/com.tessarine.app`, else `$HOME/.local/share/com.tessarine.app`; a
// relative XDG_DATA_HOME is ignored, as the XDG rules ask.
std::expected<std::filesystem::path, std::string> resolve_data_dir();

// Creates the directory with its missing parents; the directory itself is private (0700).
std::expected<void, std::string> create_data_dir(const std::filesystem::path& dir);

// The vault file to open: "vault-{id}.db" when the bootstrap database names a usable
// account, else the bootstrap file itself. A bootstrap file that cannot be opened is ignored.
std::filesystem::path choose_vault_path(const std::filesystem::path& data_dir);

// The start-up shared by the desktop shell and the test host: data directory, vault file,
// shared records and the application handle. The shell adds its tray, shortcut and windows.
std::expected<std::shared_ptr<App>, std::string> start_core(std::shared_ptr<Runtime> runtime,
                                                            std::shared_ptr<events::EventEmitter> events);

// Registers the opened vault and an empty OAuthShared on `app`, and fills APP_HANDLE.
std::expected<void, std::string> register_shared_state(const std::shared_ptr<App>& app);

}  // namespace app
