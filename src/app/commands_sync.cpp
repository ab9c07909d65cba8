/*
 * Runs vault syncs in three forms: one with a token the caller supplies and a periodic one, which
 * both log their outcome, and one asked for by hand, which returns its counts. Each holds
 * SYNC_LOCK for its whole run, so two never overlap, and takes the vault mutex in short holds
 * inside it. Key, path and user id are copied out first, then the run works on its own database
 * connection. The outcome goes into sync_status, which leaves Syncing on success and on failure
 * alike.
 */
#include "app/commands.h"

#include "cloud/lifecycle.h"
#include "common/diagnostics.h"
#include "common/events.h"
#include "sync/sync.h"

#include <fmt/format.h>

#include <mutex>
#include <utility>

namespace commands {

namespace {

using cloud::sync::SyncStats;
using vault::SyncState;
using vault::SyncStatus;

constexpr std::string_view ERR_NOT_CONNECTED = "No estás conectado a una cuenta cloud";

// Guards sync_observer, both when it is set and when it is copied for a call.
std::mutex observer_mutex;
std::function<void(std::string_view)> sync_observer;

void notify_sync_observer(std::string_view user_id) {
    // The function is copied under the lock and called after its release, so an observer that
    // installs another one does not deadlock on this non-recursive mutex.
    std::function<void(std::string_view)> observer;
    {
        std::lock_guard lock(observer_mutex);
        observer = sync_observer;
    }
    if (observer) observer(user_id);
}

// What a run copies out of the Vault under its mutex.
struct RunInputs {
    // A clone, so the run still has its key if the vault is locked meanwhile.
    crypto::SecretKey key;
    std::string path;
    std::string user_id;
};

// A run that never started or stopped: whether its connection could not be opened (the text
// is then the database error's own) and the text.
struct RunFailure {
    bool connection = false;
    std::string text;
};

std::expected<SyncStats, RunFailure> run_on_own_connection(cloud::client::SupabaseClient& client,
                                                           std::string_view access_token, const RunInputs& inputs) {
    // A separate connection to the same file lets the run go on without the vault mutex. It is
    // moved into run_sync, while the key bytes are borrowed from inputs, which must outlive the
    // call.
    auto db = database::Database::open(inputs.path);
    if (!db) return std::unexpected(RunFailure{true, db.error().text()});
    auto stats = cloud::sync::run_sync(client, access_token, inputs.user_id, std::move(*db), inputs.key.bytes());
    if (!stats) return std::unexpected(RunFailure{false, stats.error().text()});
    return *stats;
}

// The key and path, and the session's user id when `session_user` is set; nothing when the
// vault is locked or the session is gone.
enum class Missing { None, Key, Session };
// The session is checked before the lock, so a locked vault without a session reports Session.
// With session_user false the user id stays empty and the caller fills it in.
std::expected<RunInputs, Missing> copy_inputs(VaultState& state, bool session_user) {
    auto vault = state.lock();
    if (session_user && !vault->session) return std::unexpected(Missing::Session);
    if (!vault->is_unlocked()) return std::unexpected(Missing::Key);
    RunInputs inputs{vault->key->clone(), vault->db.path(), {}};
    if (session_user) inputs.user_id = vault->session->user_id;
    return inputs;
}

void write_status(VaultState& state, SyncStatus status) { state.lock()->sync_status = std::move(status); }

// last_sync stays in place, so that set_error can still keep it if this run fails.
void set_syncing(VaultState& state) {
    auto vault = state.lock();
    vault->sync_status.state = SyncState::Syncing;
    vault->sync_status.error.reset();
}

// Error with `text`; last_sync kept or cleared.
void set_error(VaultState& state, std::string text, bool keep_last_sync) {
    auto vault = state.lock();
    std::optional<std::string> last = keep_last_sync ? vault->sync_status.last_sync : std::nullopt;
    vault->sync_status = SyncStatus{SyncState::Error, std::move(last), std::move(text)};
}

SyncStatus ok_status() { return SyncStatus{SyncState::Ok, clock_util::now_text(), std::nullopt}; }

// A run that wrote rows into this vault tells the pages, which read their lists again.
void announce_local_changes(const SyncStats& stats) {
    // A run that only uploaded changed no list: with uploaded 5, downloaded 0 and deleted 0
    // nothing is emitted.
    if (stats.downloaded > 0 || stats.deleted > 0) events::emit_to_process(EVENT_VAULT_SYNCED);
}

std::string connection_error(std::string_view db_text) {
    return std::string(vault::DATABASE_PREFIX) + std::string(db_text);
}

// How a caller without an answer reports its run: log lines and whether last_sync survives a failure.
struct Report {
    // The three lines are runtime format strings, so their placeholder is not checked at compile
    // time: "do_sync: {}" with the text "disk full" logs "do_sync: disk full".
    std::string_view connection_line;
    std::string_view ok_line;
    std::string_view error_line;
    bool keep_last_sync;
};

// A failed connection is logged as an error and its status text gets the database prefix; another
// failure is a warning with its text unchanged. Success stamps a new last_sync before the pages
// are told.
void record(VaultState& state, std::expected<SyncStats, RunFailure> stats, const Report& report) {
    if (!stats && stats.error().connection) {
        diag::write("error", DIAG_TARGET, fmt::format(fmt::runtime(report.connection_line), stats.error().text));
        return set_error(state, connection_error(stats.error().text), report.keep_last_sync);
    }
    if (!stats) {
        diag::write("warn", DIAG_TARGET, fmt::format(fmt::runtime(report.error_line), stats.error().text));
        return set_error(state, std::move(stats.error().text), report.keep_last_sync);
    }
    diag::write("info", DIAG_TARGET, fmt::format(fmt::runtime(report.ok_line), cloud::sync::debug_text(*stats)));
    write_status(state, ok_status());
    announce_local_changes(*stats);
}

// Nothing runs while a master-password change waits for the backend; the status says why.
bool held_by_pending_change(cloud::client::SupabaseClient& client, VaultState& state, std::string_view access_token,
                            bool keep_last_sync, std::string* text = nullptr) {
    // Success here lets the run go ahead. On failure the status is moved from Syncing to Error
    // below, so callers can return at once.
    auto finished = finish_pending_password_change(client, state, access_token);
    if (finished) return false;
    std::string why = fmt::format(fmt::runtime(ERR_PASSWORD_CHANGE_PENDING_FORMAT), finished.error());
    diag::write("warn", DIAG_TARGET, why);
    if (text != nullptr) *text = why;
    set_error(state, std::move(why), keep_last_sync);
    return true;
}

// A failed initial sync clears last_sync; a failed periodic one keeps the time of the last good
// run.
constexpr Report INITIAL{"do_sync: {}", "Sync inicial OK: {}", "Sync inicial error: {}", false};
constexpr Report PERIODIC{"background_sync: {}", "Sync periódico OK: {}", "Sync periódico error: {}", true};

}  // namespace

void set_sync_observer_for_testing(std::function<void(std::string_view user_id)> observer) {
    std::lock_guard lock(observer_mutex);
    sync_observer = std::move(observer);
}

void do_sync(cloud::client::SupabaseClient& client, VaultState& state, std::string_view access_token,
             std::string_view user_id) {
    // Called before the lock is taken, so the observer hears of the request even when the vault
    // turns out to be locked.
    notify_sync_observer(user_id);
    std::lock_guard serial(cloud::sync::SYNC_LOCK);
    // A locked vault has nothing to run.
    auto inputs = copy_inputs(state, false);
    if (!inputs) return;
    // copy_inputs was told not to require a session, so the id comes from the caller, as the token
    // does.
    inputs->user_id = user_id;
    set_syncing(state);
    if (held_by_pending_change(client, state, access_token, INITIAL.keep_last_sync)) return;
    record(state, run_on_own_connection(client, access_token, *inputs), INITIAL);
}

TextResult<SyncStats> trigger_sync(VaultState& state) {
    // Waits for a run under way to finish, where background_sync would skip its pass.
    std::lock_guard serial(cloud::sync::SYNC_LOCK);
    if (!state.lock()->is_unlocked()) return std::unexpected(std::string(vault::ERR_LOCKED));
    auto token = ensure_fresh_session(state);
    if (!token) return std::unexpected(std::move(token.error()));
    // The vault mutex was free during the refresh, so a lock or sign-out may have come in between;
    // this checks both again.
    auto inputs = copy_inputs(state, true);
    if (!inputs) {
        return std::unexpected(std::string(inputs.error() == Missing::Session ? ERR_NOT_CONNECTED : vault::ERR_LOCKED));
    }
    cloud::client::SupabaseClient client;
    if (auto ended = session_ended_elsewhere(client, state, *token)) return std::unexpected(std::move(*ended));
    // Set after the early exits above, which would otherwise leave the status at Syncing.
    set_syncing(state);
    if (std::string held; held_by_pending_change(client, state, *token, true, &held)) {
        auto vault = state.lock();
        maybe_emit(*vault, "sync_failed", json::SortedValue::object());
        return std::unexpected(std::move(held));
    }
    auto stats = run_on_own_connection(client, *token, *inputs);
    if (!stats && stats.error().connection) {
        // The status gets the prefixed text and the caller the bare one; no sync_failed event is
        // sent on this path.
        set_error(state, connection_error(stats.error().text), true);
        return std::unexpected(std::move(stats.error().text));
    }
    // One hold covers the final status and its event.
    auto vault = state.lock();
    if (!stats) {
        // The text is copied into the status because the return below moves it out.
        vault->sync_status = SyncStatus{SyncState::Error, vault->sync_status.last_sync, stats.error().text};
        maybe_emit(*vault, "sync_failed", json::SortedValue::object());
        return std::unexpected(std::move(stats.error().text));
    }
    vault->sync_status = ok_status();
    announce_local_changes(*stats);
    maybe_emit(*vault, "sync_complete",
               json::SortedValue{{"deleted", stats->deleted}, {"downloaded", stats->downloaded},
                                 {"uploaded", stats->uploaded}});
    return *stats;
}

void background_sync(app::App& app) {
    const auto shared = app.vault_state();
    if (!shared) return;
    VaultState& state = *shared;
    // A run already under way (a manual one, or a password change) makes this pass redundant.
    std::unique_lock serial(cloud::sync::SYNC_LOCK, std::try_to_lock);
    if (!serial.owns_lock()) return;
    {
        // An early exit that spares the refresh when there is nothing to sync; the braces release
        // the vault mutex before the refresh begins.
        auto vault = state.lock();
        if (!vault->is_unlocked() || !vault->session) return;
    }
    auto token = ensure_fresh_session(state);
    if (!token) {
        diag::write("warn", DIAG_TARGET, fmt::format("background_sync: sin token válido: {}", token.error()));
        return;
    }
    auto inputs = copy_inputs(state, true);
    if (!inputs) return;
    cloud::client::SupabaseClient client;
    if (auto ended = session_ended_elsewhere(client, state, *token)) {
        diag::write("warn", DIAG_TARGET, fmt::format("background_sync: {}", *ended));
        return;
    }
    set_syncing(state);
    if (held_by_pending_change(client, state, *token, PERIODIC.keep_last_sync)) return;
    record(state, run_on_own_connection(client, *token, *inputs), PERIODIC);
}

}  // namespace commands
