/*
 * Checks start-up (data directory choice, its creation, vault file choice and registration), the
 * fill-once cell, and the task runtime. The start-up tests build real files in temporary
 * directories, and a small bootstrap database holding a user id steers which vault file is opened.
 * The runtime tests pass results out of worker threads through promises and atomics, so each one
 * has to release its held work before its locals go away. The application handle is shared by the
 * whole process and stays filled once a registration has succeeded.
 */
#include "app/app.h"
#include "cloud/account_files.h"
#include "cloud/lifecycle.h"

#include "test_support.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>

namespace {

using test_support::TempDir;

// Sets an environment variable for one scope and puts the old value back.
class ScopedEnv {
public:
    // The old value is copied into a string before the change, because setenv or unsetenv may
    // invalidate the pointer getenv returned. A null value unsets the variable for the scope.
    ScopedEnv(const char* name, const char* value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old;
        if (value) ::setenv(name, value, 1);
        else ::unsetenv(name);
    }
    ~ScopedEnv() {
        if (old_) ::setenv(name_, old_->c_str(), 1);
        else ::unsetenv(name_);
    }

private:
    // Only the pointer is kept, so the name must outlive the object; the tests here pass string
    // literals.
    const char* name_;
    // Empty means the variable was not set before. The destructor then unsets it, which is
    // different from leaving it set to "".
    std::optional<std::string> old_;
};

TEST(StartUp, DataDirectoryComesFromXdgDataHomeOrHome) {
    struct Case {
        const char* xdg;
        const char* home;
        std::string expected;  // "" means an error
    };
    // A relative XDG_DATA_HOME counts the same as an empty or absent one: "relative/dir" with
    // HOME=/home/u falls back to /home/u/.local/share. With neither variable there is nothing to
    // build on, and the result is an error.
    const Case cases[] = {
        {"/data/x", "/home/u", "/data/x/com.tessarine.app"},
        {"relative/dir", "/home/u", "/home/u/.local/share/com.tessarine.app"},
        {"", "/home/u", "/home/u/.local/share/com.tessarine.app"},
        {nullptr, "/home/u", "/home/u/.local/share/com.tessarine.app"},
        {nullptr, nullptr, ""},
    };
    for (const auto& c : cases) {
        ScopedEnv xdg("XDG_DATA_HOME", c.xdg);
        ScopedEnv home("HOME", c.home);
        const auto dir = app::resolve_data_dir();
        if (c.expected.empty()) {
            ASSERT_FALSE(dir.has_value());
            EXPECT_EQ(dir.error(), commands::ERR_NO_HOME);
        } else {
            ASSERT_TRUE(dir.has_value());
            EXPECT_EQ(dir->string(), c.expected);
        }
    }
}

TEST(StartUp, DataDirectoryIsCreatedPrivate) {
    TempDir tmp;
    const auto dir = tmp.path() / "a" / "b" / "com.tessarine.app";
    ASSERT_TRUE(app::create_data_dir(dir).has_value());
    struct stat info{};
    ASSERT_EQ(::stat(dir.c_str(), &info), 0);
    // The mask drops the file type bits that st_mode also carries, leaving only the permissions to
    // compare.
    EXPECT_EQ(info.st_mode & 0777, 0700u);
    EXPECT_TRUE(app::create_data_dir(dir).has_value()) << "an existing directory is fine";
}

TEST(StartUp, VaultFileFollowsTheBootstrapAccountWhenItIsSafe) {
    struct Case {
        const char* user_id;  // nullptr: setting absent
        const char* expected_file;
    };
    const Case cases[] = {
        {nullptr, "vault.db"},
        {"", "vault.db"},
        {"3f2a-Bc_9", "vault-3f2a-Bc_9.db"},
        {"../outside", "vault.db"},
        {"a/b", "vault.db"},
        {"a.b", "vault.db"},
        {"ñ", "vault.db"},
        {" id", "vault.db"},
    };
    for (const auto& c : cases) {
        TempDir dir;
        // The database closes at the end of this block, before choose_vault_path looks into the
        // same file. With no user id the block is skipped, so the file the last check finds was
        // made by choose_vault_path itself.
        if (c.user_id) {
            auto db = database::Database::open(dir.file("vault.db"));
            ASSERT_TRUE(db.has_value());
            ASSERT_TRUE(db->set_setting(commands::CLOUD_USER_ID_KEY, c.user_id).has_value());
        }
        // An id with a dot, slash, space or non-ASCII letter falls back to vault.db, so
        // "../outside" cannot lead out of the directory.
        EXPECT_EQ(app::choose_vault_path(dir.path()), dir.path() / c.expected_file) << (c.user_id ? c.user_id : "");
        EXPECT_TRUE(std::filesystem::exists(dir.path() / "vault.db")) << "the bootstrap file is always created";
    }
}

TEST(StartUp, RegistersAnAccountVaultThatStartsLockedAndIdle) {
    TempDir dir;
    {
        auto db = database::Database::open(dir.file("vault.db"));
        ASSERT_TRUE(db->set_setting(commands::CLOUD_USER_ID_KEY, "user-1").has_value());
    }
    auto shared = std::make_shared<app::App>(std::make_shared<app::Runtime>(1, 1), nullptr, dir.path());
    ASSERT_TRUE(app::register_shared_state(shared).has_value());
    ASSERT_TRUE(shared->vault_state());
    ASSERT_TRUE(shared->oauth());
    EXPECT_FALSE(shared->oauth()->done.load());
    {
        auto vault = shared->vault_state()->lock();
        EXPECT_FALSE(vault->is_unlocked());
        EXPECT_FALSE(vault->session.has_value());
        EXPECT_EQ(vault->sync_status.state, vault::SyncState::Idle);
        EXPECT_EQ(vault->failed_unlock_attempts, 0u);
    }
    EXPECT_TRUE(std::filesystem::exists(dir.path() / "vault-user-1.db"));
    EXPECT_TRUE(app::APP_HANDLE.get().has_value());
    shared->runtime().shutdown();
}

TEST(StartUp, UnopenableVaultFileStopsStartUp) {
    TempDir dir;
    // A directory standing where the database file belongs makes the open fail without depending
    // on file permissions.
    std::filesystem::create_directory(dir.path() / "vault.db");
    auto shared = std::make_shared<app::App>(std::make_shared<app::Runtime>(1, 1), nullptr, dir.path());
    const auto registered = app::register_shared_state(shared);
    ASSERT_FALSE(registered.has_value());
    EXPECT_TRUE(registered.error().starts_with(std::string(app::ERR_OPEN_DATABASE) + ": ")) << registered.error();
    // A failed registration leaves no vault behind in the application.
    EXPECT_FALSE(shared->vault_state());
}

TEST(SetOnce, KeepsTheFirstValue) {
    events::SetOnce<int> cell;
    EXPECT_FALSE(cell.get().has_value());
    EXPECT_TRUE(cell.fill(1));
    EXPECT_FALSE(cell.fill(2));
    EXPECT_EQ(cell.get(), 1);
}

// Waits (bounded) until `done` holds.
template <class F>
bool eventually(F done) {
    // At most 500 waits of 10 ms, about five seconds. The condition is asked once more at the end,
    // so a timeout returns its final state.
    for (int i = 0; i < 500 && !done(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return done();
}

TEST(Runtime, RunsTasksBlockingJobsAndTimersUntilShutdown) {
    app::Runtime runtime(2, 1);
    std::atomic<int> tasks{0}, passes{0};
    for (int i = 0; i < 5; ++i) runtime.spawn([&] { ++tasks; });
    runtime.every(std::chrono::milliseconds(1), std::chrono::milliseconds(5), [&] { ++passes; });

    // run_blocking is called from inside a task, and the promise brings its answer back to the
    // test thread.
    std::promise<std::expected<int, std::string>> derived;
    runtime.spawn([&] { derived.set_value(runtime.run_blocking([] { return 42; })); });
    EXPECT_EQ(derived.get_future().get(), 42);

    // An exception thrown in the job does not reach the caller; it turns into the fixed error, and
    // the text "x" is lost.
    std::promise<std::expected<int, std::string>> thrown;
    runtime.spawn([&] { thrown.set_value(runtime.run_blocking([]() -> int { throw std::runtime_error("x"); })); });
    EXPECT_EQ(thrown.get_future().get(), std::unexpected(std::string(app::ERR_BLOCKING_JOB)));

    EXPECT_TRUE(eventually([&] { return tasks == 5 && passes >= 3; }));
    runtime.shutdown();
    // Read after shutdown has returned. The 30 ms wait that follows spans six periods of 5 ms,
    // enough for a surviving timer to show itself.
    const int after = passes;
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_EQ(passes, after) << "no pass after shutdown";
    runtime.spawn([&] { ++tasks; });
    EXPECT_EQ(runtime.run_blocking([] { return 1; }), std::unexpected(std::string(app::ERR_BLOCKING_JOB)));
    EXPECT_EQ(tasks, 5);
}

// Work the main thread waits to see start runs while every worker is held, and is dropped
// unrun once the runtime has shut down.
TEST(Runtime, WaitedTasksRunBesideHeldWorkers) {
    app::Runtime runtime(1, 1);
    std::promise<void> release;
    auto held = release.get_future().share();
    runtime.spawn([held] { held.wait(); });
    std::promise<void> ran;
    runtime.spawn_waited([&] { ran.set_value(); });
    EXPECT_EQ(ran.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
    release.set_value();
    runtime.shutdown();
    // Shared ownership makes the drop visible: once the local pointer is reset, only the task
    // could keep the promise alive. Destroying the task unrun breaks the promise, so get() throws
    // instead of waiting forever.
    auto dropped = std::make_shared<std::promise<void>>();
    auto unrun = dropped->get_future();
    runtime.spawn_waited([dropped] { dropped->set_value(); });
    dropped.reset();
    EXPECT_THROW(unrun.get(), std::future_error);
}

TEST(Runtime, WaiterLeavesAJobBehindAtShutdown) {
    auto runtime = std::make_shared<app::Runtime>(1, 1);
    std::atomic<bool> release{false};
    std::promise<std::expected<void, std::string>> outcome;
    runtime->spawn([&] {
        outcome.set_value(runtime->run_blocking([&] {
            while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }));
    });
    // Gives the job time to start, so that shutdown meets a running job and not a queued one.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // Shutdown runs on its own thread so that this one can read the outcome while the job still
    // loops. Setting release comes after that read, which proves the waiter did not get its answer
    // from a finished job, and before the join, so the job can end.
    std::thread stopper([&] { runtime->shutdown(); });
    EXPECT_EQ(outcome.get_future().get(), std::unexpected(std::string(app::ERR_BLOCKING_JOB)));
    release = true;
    stopper.join();
}

}  // namespace
