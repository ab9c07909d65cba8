/*
 * Exercises the life of a cloud session against a local scripted backend: token renewal, expiry,
 * account file switching, usage events and what can be read while locked. Most tests hold a
 * signed-in vault, script the next token answer, call a session command, and then compare the
 * vault's memory, its settings, its log and the requests that the backend saw. Events go to a
 * recorder installed in process-wide cells that can be filled only once, so the test that needs
 * them empty comes first. Several helpers take the vault lock themselves, so tests keep their own
 * locks in short scopes.
 */
#include "app/app.h"
#include "app/commands.h"
#include "backend_fixture.h"
#include "cloud/account_files.h"
#include "cloud/lifecycle.h"
#include "cloud/telemetry.h"
#include "command_host.h"
#include "sync/team_fixture.h"
#include "test_support.h"
#include "vault/vault.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using cloud::CloudSession;
using test_support::LocalBackend;
using test_support::TempDir;

namespace {

// Includes the query string, so only renewals are counted among the requests to the token
// endpoint.
constexpr const char* REFRESH_PATH = "/auth/v1/token?grant_type=refresh_token";

// Keeps emitted events for later checks. Every access holds the mutex, since events may be emitted
// from runtime threads while a test reads them.
class Recorder : public events::EventEmitter {
public:
    void emit(std::string_view event, const json::Value& payload) override {
        std::lock_guard lock(mutex_);
        seen_.emplace_back(std::string(event), payload);
    }
    // Returns a copy, so the caller can look through it without holding the mutex.
    std::vector<std::pair<std::string, json::Value>> seen() {
        std::lock_guard lock(mutex_);
        return seen_;
    }
    void clear() {
        std::lock_guard lock(mutex_);
        seen_.clear();
    }

private:
    std::mutex mutex_;
    std::vector<std::pair<std::string, json::Value>> seen_;
};

// The process's application handle, filled on first use with an application whose events
// are recorded. Tests that need the time before it exists run first in this file.
Recorder& handle_events() {
    // The static initialiser runs once even when several threads call in. Its temporary directory
    // is static as well, because the application keeps using that path after the lambda returns.
    // Both process-wide cells get the same recorder, so events sent through either one end up in
    // one list.
    static const auto recorder = [] {
        auto events = std::make_shared<Recorder>();
        static TempDir dir;
        auto runtime = std::make_shared<app::Runtime>(2, 1);
        app::APP_HANDLE.fill(std::make_shared<app::App>(runtime, events, dir.path()));
        events::PROCESS_EMITTER.fill(events);
        return events;
    }();
    return *recorder;
}

// An unlocked account vault holding a session, with its four settings stored.
struct SignedIn {
    // The default session has an empty access token, which makes ensure_fresh_session ask the
    // backend for a new one. Its refresh token "R1" is what renewal tests compare against.
    explicit SignedIn(CloudSession session = CloudSession("", "R1", "u1", "ana@example.com", "c2FsdA=="))
        : state(std::make_shared<vault::VaultState>(vault::Vault::open(dir.file("vault-u1.db")).value())) {
        // The session settings are stored under the same lock that activated the session. The
        // refresh token among them is sealed with the key installed here.
        auto vault = state->lock();
        EXPECT_TRUE(vault->activate_cloud_mode(test_support::key_of(7), std::move(session)).has_value());
        commands::store_cloud_session_settings(*vault);
    }
    // Locks the vault for the length of the call, so it is not for use where the test already
    // holds the lock.
    std::optional<std::string> setting(std::string_view key) { return state->lock()->db.get_setting(key); }
    std::optional<CloudSession> session() { return state->lock()->session; }

    // Declared before the vault so that the directory exists when the file is opened and is
    // removed only after the vault has closed it.
    TempDir dir;
    vault::SharedVault state;
};

// A successful renewal answer for user u1. It carries no encryption salt, so a renewed session can
// have one only by keeping the old.
std::string token_answer(const std::string& access, const std::string& refresh) {
    return json::write(json::Value{{"access_token", access},
                                   {"refresh_token", refresh},
                                   {"token_type", "bearer"},
                                   {"user", {{"id", "u1"}, {"email", "ana@example.com"}, {"user_metadata", json::Value::object()}}}});
}

// Queues an answer for the token endpoint. A delay keeps the request open long enough for a test
// to act while it is in flight.
void script_refresh(LocalBackend& backend, int status, const std::string& body, int delay_ms = 0) {
    backend.script(json::Value{{"method", "POST"}, {"path", "/auth/v1/token"}, {"status", status},
                               {"body", body},     {"delay_ms", delay_ms}});
}

// Gives up silently after ten seconds; the checks that follow in the caller then report the
// missing request.
void wait_for_requests(LocalBackend& backend, const std::string& prefix, std::size_t count) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (backend.requests(prefix).size() < count && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

// Looks through up to 50 log rows for the given event type, whatever its detail.
bool logged(vault::VaultState& state, std::string_view type) {
    const auto rows = state.lock()->db.get_access_log(50).value();
    return std::ranges::any_of(rows, [&](const database::AccessLogEntry& row) { return row.event_type == type; });
}

}  // namespace

// Runs before anything fills the application handle.
TEST(SessionEnd, BeforeTheHandleExistsChangesStateWithoutEvent) {
    // The emitter cannot be emptied again, so the situation can only be tested while nothing in
    // this process has filled it.
    if (events::PROCESS_EMITTER.get()) GTEST_SKIP() << "the handle stays filled for the rest of the process";
    SignedIn s;
    commands::invalidate_cloud_session(*s.state);
    EXPECT_FALSE(s.session().has_value());
    EXPECT_FALSE(s.setting("cloud_email").has_value());
    EXPECT_TRUE(logged(*s.state, "cloud_session_expired"));
    EXPECT_EQ(s.state->lock()->sync_status.state, vault::SyncState::Error);
}

// The data tables still take the token of a session a sign-out on another device ended; every
// command that reaches only them answers the expiry all the same, with the vault shut and
// nothing sent to the tables.
TEST(SessionEnd, ASignOutElsewhereIsAnExpiryForProfileAndSendCommands) {
    LocalBackend backend(test_support::autoconfirmed());
    const json::Value image = json::Value::array({137, 80, 78, 71});
    const json::Value send = {{"name", "n"}, {"password", "p"}, {"note", ""}, {"expiresInH", 1}, {"maxViews", 1}};
    const std::pair<const char*, json::Value> cases[] = {
        {"cloud_fetch_profile", json::Value::object()},
        {"cloud_set_display_name", {{"name", "Ana"}}},
        {"cloud_upload_avatar", {{"imageBytes", image}, {"fileName", "a.png"}, {"mimeType", "image/png"}}},
        {"cloud_remove_avatar", json::Value::object()},
        {"cloud_discord_start", json::Value::object()},
        {"cloud_discord_status", json::Value::object()},
        {"cloud_discord_unlink", json::Value::object()},
        {"cloud_send_create", send},
        {"cloud_send_list", json::Value::object()},
        {"cloud_send_delete", {{"sendId", "00000000-0000-4000-8000-000000000000"}}},
    };
    int n = 0;
    // Every command gets a fresh user, because the expiry shuts the vault and would leave nothing
    // for the next command to test.
    for (const auto& [command, args] : cases) {
        SCOPED_TRACE(command);
        test_support::TeamUser ana("ana" + std::to_string(n++) + "@example.com");
        // The session is ended behind the client's back, so the command starts out believing that
        // it is still signed in.
        backend.control("POST", "/accounts/" + ana.user_id + "/sign-out");
        const auto answer = ana.call(command, args);
        // If a command succeeds against expectation, its answer is printed in place of the error
        // text, which makes the mismatch readable.
        EXPECT_EQ(answer ? json::write(*answer) : answer.error(), "Tu sesión cloud ha caducado. Inicia sesión de nuevo.");
        EXPECT_FALSE(ana.host.state().lock()->is_unlocked());
    }
    // The request lists cover all the commands above, so one stray request from any of them fails
    // the test.
    EXPECT_EQ(backend.requests("/rest/v1"), json::Value::array());
    EXPECT_EQ(backend.requests("/worker/discord"), json::Value::array());
    EXPECT_EQ(backend.requests("/media"), json::Value::array());
}

TEST(RefreshToken, IsStoredSealedAndResealedByPasswordChange) {
    TempDir dir;
    auto opened = vault::Vault::open(dir.file("vault.db"));
    ASSERT_TRUE(opened.has_value());
    vault::Vault& v = *opened;
    ASSERT_TRUE(v.setup("old password").has_value());
    ASSERT_TRUE(commands::store_refresh_token(v, "refresh-secret").has_value());
    // The raw setting differs from the token, while reading it through stored_refresh_token gives
    // the token back.
    EXPECT_NE(v.db.get_setting("cloud_refresh_token"), "refresh-secret");
    EXPECT_EQ(commands::stored_refresh_token(v), "refresh-secret");

    // The password change has to open the stored token and seal it again, otherwise it could not
    // be read afterwards.
    ASSERT_TRUE(v.change_master_password("old password", "new password").has_value());
    EXPECT_EQ(commands::stored_refresh_token(v), "refresh-secret");

    v.lock();
    EXPECT_FALSE(commands::store_refresh_token(v, "other").has_value());  // no key, nothing written
    // Reading needs the key as much as writing does, so a locked vault yields no token.
    EXPECT_FALSE(commands::stored_refresh_token(v).has_value());
}

TEST(Refresh, ConcurrentCallersShareOneRequest) {
    LocalBackend backend;
    SignedIn s;
    // The 300 ms delay holds the first request open while the other callers arrive and join it.
    script_refresh(backend, 200, token_answer("A2", "R2"), 300);

    constexpr int CALLERS = 8;
    // Each thread writes only its own slot, and the slots are read after the joins, so no lock is
    // needed.
    std::vector<std::expected<std::string, std::string>> answers(CALLERS);
    std::vector<std::thread> callers;
    for (int i = 0; i < CALLERS; ++i)
        callers.emplace_back([&, i] { answers[i] = commands::ensure_fresh_session(*s.state); });
    for (auto& t : callers) t.join();

    EXPECT_EQ(backend.requests(REFRESH_PATH).size(), 1u);
    // Even a caller that starts after the answer has arrived sends no second request: "A2" is not
    // a JWT, so it is used as it is.
    for (const auto& answer : answers) EXPECT_EQ(answer, "A2");
    EXPECT_EQ(s.session()->refresh_token, "R2");
    // The salt is carried over from the old session, since the token answer has none.
    EXPECT_EQ(s.session()->enc_salt, "c2FsdA==");
    EXPECT_EQ(commands::stored_refresh_token(*s.state->lock()), "R2");
}

TEST(Refresh, NewRefreshTokenIsStoredOnlyWhenItChanged) {
    struct Case {
        std::string answered_refresh;
        bool written;
    };
    const Case cases[] = {{"R2", true}, {"R1", false}};
    for (const Case& c : cases) {
        LocalBackend backend;
        SignedIn s;
        // A plain marker replaces the sealed token so that any write shows. Comparing decrypted
        // tokens would miss a needless rewrite of the same "R1".
        ASSERT_TRUE(s.state->lock()->db.set_setting("cloud_refresh_token", "marker").has_value());
        script_refresh(backend, 200, token_answer("A2", c.answered_refresh));
        ASSERT_TRUE(commands::refresh_now(*s.state).has_value());
        EXPECT_EQ(s.setting("cloud_refresh_token") != "marker", c.written) << c.answered_refresh;
        if (c.written) {
            EXPECT_EQ(commands::stored_refresh_token(*s.state->lock()), c.answered_refresh);
        }
        // The access token in memory is renewed in both cases, even where nothing new is stored.
        EXPECT_EQ(s.session()->access_token, "A2");
    }
}

TEST(Refresh, AnswerArrivingAfterTheSessionWentIsDropped) {
    struct Case {
        const char* name;
        // Run on the vault while the renewal is waiting for its answer.
        void (*meanwhile)(vault::Vault&);
    };
    const Case cases[] = {
        {"locked", [](vault::Vault& v) { v.lock(); }},
        {"signed in afresh",
         [](vault::Vault& v) { v.session = CloudSession("B1", "RB", "u2", "bea@example.com", "c2FsdA=="); }},
    };
    // A refusal of the old session must not end the one held now, any more than a renewal of it
    // may replace it.
    const int statuses[] = {200, 400};
    for (const Case& c : cases) {
        for (const int status : statuses) {
            LocalBackend backend;
            SignedIn s;
            const auto stored = s.setting("cloud_refresh_token");
            // The 400 ms delay leaves room to change the session after the request has gone out
            // and before the answer comes back.
            script_refresh(backend, status,
                           status == 200 ? token_answer("A2", "R2") : R"({"error":"invalid_grant"})", 400);
            std::thread refresher([&] {
                // The caller's result follows the server's answer even when the vault no longer
                // takes it: a 200 counts as success although nothing is stored.
                EXPECT_EQ(commands::refresh_now(*s.state).has_value(), status == 200) << c.name << " " << status;
            });
            // The request must have reached the backend first. Changing the session any earlier
            // would let the renewal start from the new state and miss the race under test.
            wait_for_requests(backend, REFRESH_PATH, 1);
            c.meanwhile(*s.state->lock());
            // Taken after the change and before the answer lands, so it is the state that the late
            // answer must leave alone.
            const auto before = s.session();
            refresher.join();

            EXPECT_EQ(s.session(), before) << c.name << " " << status;
            EXPECT_EQ(s.setting("cloud_refresh_token"), stored) << c.name << " " << status;
            EXPECT_FALSE(logged(*s.state, "cloud_session_expired")) << c.name << " " << status;
            // A default status shows that the late refusal did not mark syncing as failed either.
            EXPECT_EQ(s.state->lock()->sync_status, vault::SyncStatus{}) << c.name << " " << status;
        }
    }
}

TEST(Refresh, OnlyARefusalEndsTheSession) {
    Recorder& events = handle_events();
    struct Case {
        const char* name;
        // Also selects how the answer is scripted below, so not every value here is the status
        // that the backend sends.
        int status;  // 0: the backend is gone
        std::string expected_error;
        bool ends;
    };
    const Case cases[] = {
        {"400 refusal", 400, std::string(cloud::ERR_SESSION_EXPIRED), true},
        {"401 refusal", 401, std::string(cloud::ERR_SESSION_EXPIRED), true},
        {"503 outage", 503, "Error del servidor (503) en refresco de sesión. Inténtalo de nuevo.", false},
        {"no connection", 0, std::string(cloud::ERR_REFRESH_OFFLINE), false},
        {"cut-off 2xx answer", 200, "", false},
        {"unreadable 2xx answer", 201, "", false},
        {"dropped 502", 502, "", false},
    };
    for (const Case& c : cases) {
        // The recorder is shared by the whole process, so events of the previous case are cleared
        // before this one counts its own.
        events.clear();
        LocalBackend backend;
        SignedIn s;
        if (c.status == 0) {
            backend.stop();
        } else if (c.status == 200 || c.status == 502) {
            // The connection breaks off partway through the body. Neither the 200 nor the 502 is
            // then a refusal, so the session has to survive both.
            backend.script(json::Value{{"method", "POST"}, {"path", "/auth/v1/token"}, {"status", c.status},
                                       {"body", token_answer("A2", "R2")}, {"drop", true}, {"cut_after", 25}});
        } else if (c.status == 201) {
            // 201 is only a label for this case: the backend sends a 200 whose body stops after 25
            // characters and is not valid JSON.
            script_refresh(backend, 200, token_answer("A2", "R2").substr(0, 25));
        } else {
            script_refresh(backend, c.status, c.status == 503 ? "" : R"({"error":"invalid_grant","error_description":"Invalid Refresh Token: Refresh Token Not Found"})");
        }
        const auto settings_before = s.setting("cloud_refresh_token");

        const auto token = commands::ensure_fresh_session(*s.state);
        ASSERT_FALSE(token.has_value()) << c.name;
        // An empty expectation leaves the wording open; the next check still makes sure the
        // message does not speak of an expiry.
        if (!c.expected_error.empty()) {
            EXPECT_EQ(token.error(), c.expected_error) << c.name;
        }
        // Ties the wording to the outcome: the message speaks of an expired session exactly when
        // the session was ended.
        EXPECT_EQ(token.error().find("caducad") != std::string::npos, c.ends) << c.name;

        {
            // The scope ends before logged() is called below, because that takes the vault lock
            // itself.
            auto vault = s.state->lock();
            // An ended session takes the key with it: the page shows the login screen.
            EXPECT_EQ(vault->is_unlocked(), !c.ends) << c.name;
            EXPECT_EQ(vault->session.has_value(), !c.ends) << c.name;
            // The four account settings stand or fall together: a refusal removes all of them,
            // while an outage keeps each one.
            for (std::string_view key : {"cloud_email", "cloud_enc_salt", "cloud_refresh_token", "cloud_user_id"})
                EXPECT_EQ(vault->db.get_setting(key).has_value(), !c.ends) << c.name << " " << key;
            if (c.ends) {
                EXPECT_EQ(vault->sync_status, (vault::SyncStatus{vault::SyncState::Error, std::nullopt,
                                                                  std::string(cloud::SYNC_SESSION_EXPIRED)}));
            } else {
                EXPECT_EQ(vault->sync_status, vault::SyncStatus{}) << c.name;
                // The sealed text is compared byte for byte, so even resealing the same token
                // would be noticed.
                EXPECT_EQ(vault->db.get_setting("cloud_refresh_token"), settings_before) << c.name;
            }
        }
        EXPECT_EQ(logged(*s.state, "cloud_session_expired"), c.ends) << c.name;
        const auto seen = events.seen();
        // Stops the test on a wrong count, because the first element is read below.
        ASSERT_EQ(seen.size(), c.ends ? 1u : 0u) << c.name;
        if (c.ends) {
            EXPECT_EQ(seen[0].first, "cloud-session-expired");
            EXPECT_TRUE(seen[0].second.is_null());
        }
    }
}

TEST(Refresh, SessionStatesWithoutARequest) {
    LocalBackend backend;
    {
        SignedIn s(CloudSession("opaque-token", "R1", "u1", "ana@example.com", ""));
        EXPECT_EQ(commands::ensure_fresh_session(*s.state), "opaque-token");  // not a JWT: sent as it is
        // The client is built from the held session, so its user id and access token are the ones
        // given above.
        auto profile = commands::profile_client(*s.state);
        ASSERT_TRUE(profile.has_value());
        EXPECT_EQ(profile->user_id, "u1");
        EXPECT_EQ(profile->access_token, "opaque-token");
    }
    {
        SignedIn s(CloudSession("", "", "u1", "ana@example.com", ""));
        // With no refresh token there is nothing to send, and the attempt itself ends the session.
        // The calls after it therefore report a missing session and no longer a missing token.
        EXPECT_EQ(commands::refresh_now(*s.state).error().message, cloud::ERR_NO_REFRESH_TOKEN);
        EXPECT_FALSE(s.session().has_value());
        EXPECT_EQ(commands::ensure_fresh_session(*s.state).error(), cloud::ERR_NO_SESSION);
        EXPECT_EQ(commands::team_client(*s.state).error(), cloud::ERR_NO_SESSION);
    }
    // Counts over both blocks, which is why the backend outlives them.
    EXPECT_EQ(backend.requests(REFRESH_PATH).size(), 0u);
}

TEST(AccountFiles, UserIdsThatCanNameAFile) {
    struct Case {
        std::string id;
        bool accepted;
    };
    // An accepted id consists of ASCII letters, digits, hyphens and underscores. The last case
    // gives its length because a plain literal would end at the zero byte and become the
    // acceptable id "a".
    const Case cases[] = {
        {"3f2a9c1e-0b7d-4c55-9a0e-5d1b2c3d4e5f", true},
        {"user_01-AZ", true},
        {"", false},
        {"../vault", false},
        {"a/b", false},
        {"a.b", false},
        {"a b", false},
        {"ñandú", false},
        {std::string("a\0b", 3), false},
    };
    for (const Case& c : cases) {
        TempDir dir;
        // Only the data directory of this application is used, so it needs neither a runtime nor
        // an emitter.
        app::App app(nullptr, nullptr, dir.path());
        auto opened = vault::Vault::open(dir.file("vault.db"));
        ASSERT_TRUE(opened.has_value());
        vault::Vault& v = *opened;
        // Unlocking first makes the effect on the key visible: an accepted switch locks the vault,
        // and a refused one leaves it open.
        v.install_key(test_support::key_of(1));

        const auto switched = commands::switch_to_user_db(v, app.data_dir(), c.id);
        EXPECT_EQ(switched.has_value(), c.accepted) << c.id;
        // Read through a second connection because the account pointer is kept in vault.db, while
        // an accepted switch has moved the vault to another file.
        auto bootstrap = database::Database::open(dir.file("vault.db")).value();
        if (c.accepted) {
            EXPECT_EQ(v.db.path(), dir.file("vault-" + c.id + ".db"));
            EXPECT_EQ(bootstrap.get_setting("cloud_user_id"), c.id);
            EXPECT_FALSE(v.is_unlocked());
        } else {
            EXPECT_EQ(switched.error(), "Ruta de base de datos inválida") << c.id;
            // A refused id changes nothing: same file, no pointer written, key still in place.
            EXPECT_EQ(v.db.path(), dir.file("vault.db"));
            EXPECT_FALSE(bootstrap.get_setting("cloud_user_id").has_value());
            EXPECT_TRUE(v.is_unlocked());
        }
    }
}

TEST(AccountFiles, SignInAgainAndLogOut) {
    TempDir dir;
    app::App app(nullptr, nullptr, dir.path());
    auto opened = vault::Vault::open(dir.file("vault.db"));
    ASSERT_TRUE(opened.has_value());
    vault::Vault& v = *opened;

    ASSERT_TRUE(commands::switch_to_user_db(v, app.data_dir(), "u1").has_value());
    ASSERT_TRUE(v.activate_cloud_mode(test_support::key_of(3), CloudSession("A", "R", "u1", "a@x", "")).has_value());
    commands::store_cloud_session_settings(v);
    // Going to another account and back shows that the first account's file is reopened with its
    // settings and not created anew.
    ASSERT_TRUE(commands::switch_to_user_db(v, app.data_dir(), "u2").has_value());
    ASSERT_TRUE(commands::switch_to_user_db(v, app.data_dir(), "u1").has_value());
    EXPECT_EQ(v.db.get_setting("cloud_email"), "a@x");  // the same file again
    EXPECT_TRUE(std::filesystem::exists(dir.path() / "vault-u2.db"));
    // The next start would open the account that was switched to last, as recorded in the
    // bootstrap file.
    EXPECT_EQ(app::choose_vault_path(dir.path()), dir.path() / "vault-u1.db");

    // Logging out clears the pointer in the bootstrap file and the refresh token in the account
    // file. The account file itself stays, with its email.
    ASSERT_TRUE(commands::switch_to_bootstrap(v, app.data_dir()).has_value());
    EXPECT_EQ(v.db.path(), dir.file("vault.db"));
    EXPECT_FALSE(v.db.get_setting("cloud_user_id").has_value());
    EXPECT_EQ(app::choose_vault_path(dir.path()), dir.path() / "vault.db");
    // Opened directly, because the vault is back on the bootstrap file by now.
    auto account = database::Database::open(dir.file("vault-u1.db")).value();
    EXPECT_FALSE(account.get_setting("cloud_refresh_token").has_value());  // logged out for good
    EXPECT_EQ(account.get_setting("cloud_email"), "a@x");
    EXPECT_EQ(commands::bootstrap_db_path(app.data_dir()), dir.file("vault.db"));
}

TEST(UsageEvents, OneInstallIdPerFileAndTheWorkerFromTheEnvironment) {
    // Fills the process handle, which is dereferenced below and would otherwise be empty when this
    // test runs alone.
    handle_events();
    LocalBackend backend;
    SignedIn s;
    const auto app = *app::APP_HANDLE.get();
    {
        // The lock is dropped before the wait, and setting() below takes it again.
        auto vault = s.state->lock();
        commands::maybe_emit(*vault, "feature_used", {{"name", "trash_empty"}, {"count", 3}});
        commands::maybe_emit(*vault, "entry_delete", json::SortedValue::object());
    }
    wait_for_requests(backend, "/worker/telemetry", 2);
    const json::Value seen = backend.requests("/worker/telemetry");
    ASSERT_EQ(seen.size(), 2u);
    const std::string id = s.setting("telemetry_install_id").value();
    // The two events may arrive in either order. Sorting puts entry_delete first, since the bodies
    // are equal up to the event type.
    std::vector<std::string> bodies = {seen[0]["body"], seen[1]["body"]};
    std::ranges::sort(bodies);
    // Both bodies carry the id read from the settings, so the second event reused the id and did
    // not make a new one.
    EXPECT_EQ(bodies[0], cloud::telemetry::build_record(id, "es", "entry_delete", json::SortedValue::object()));
    // Keys are written in alphabetical order at both levels: count comes before name although name
    // was passed first.
    EXPECT_EQ(bodies[1], R"({"app_version":"1.0.5","event_type":"feature_used","install_id":")" + id +
                             R"(","locale":"es","os":"linux","props":{"count":3,"name":"trash_empty"}})");

    // Changed after the earlier events were sent, so the new address takes effect only if it is
    // looked up again for the next event. Its trailing slash is kept, which gives the double slash
    // in the path expected below.
    setenv("TESSARINE_WORKER_URL", backend.url("/elsewhere/").c_str(), 1);
    // maybe_emit_from_app is given no vault, so the vault has to be registered with the
    // application first.
    app->manage(s.state);
    commands::maybe_emit_from_app(*app, "app_start", json::SortedValue::object());
    wait_for_requests(backend, "/elsewhere//telemetry", 1);
    EXPECT_EQ(backend.requests("/elsewhere//telemetry").size(), 1u);
}

TEST(StoredAccountData, ReadWhileLockedAndEmptyMeansNone) {
    struct Case {
        std::optional<std::string> stored;
        json::Value answer;
    };
    // A missing setting and an empty one both answer null, so callers have a single form of "none"
    // to handle.
    const Case cases[] = {{std::nullopt, nullptr}, {"", nullptr}, {"ana@example.com", "ana@example.com"}};
    for (const Case& c : cases) {
        // A fresh host for each case keeps a stored value from carrying over. The test never
        // unlocks it.
        test_support::CommandHost host;
        // Both settings get the same text, so one expected answer serves both commands.
        for (const char* key : {"cloud_email", "avatar_url"}) {
            if (c.stored) {
                ASSERT_TRUE(host.state().lock()->db.set_setting(key, *c.stored).has_value());
            }
        }
        EXPECT_EQ(host.call("vault_get_stored_session_info").value(), c.answer);
        EXPECT_EQ(host.call("vault_get_avatar").value(), c.answer);
    }
}
