#include "sync_fixture.h"

#include "app/commands.h"
#include "cloud/auth.h"
#include "command_host.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

using namespace test_support;

namespace {

// An unlocked vault on a command host, signed in to an account of the stand-in.
struct SignedIn {
    // Declared before account on purpose: members are initialised in this order, and sign_up
    // already needs a running backend. For the same reason it is destroyed last.
    LocalBackend backend{autoconfirmed()};
    CommandHost host;
    Account account = sign_up("ana@example.com");

    // Installs the key directly instead of going through a master password. Tests that open cloud
    // texts or play a second device use the same key_of(2), so the two have to change together.
    SignedIn() {
        auto vault = host.state().lock();
        vault->install_key(key_of(2));
        vault->session = cloud::CloudSession(account.access_token, account.refresh_token, account.user_id,
                                             "ana@example.com", "");
    }
    // A failed ASSERT returns from this helper alone; the calling test carries on, marked as
    // failed, and may show follow-up failures.
    void add(const std::string& title) {
        vault::EntryInput e;
        e.title = title;
        e.category = "General";
        e.entry_type = "password";
        ASSERT_TRUE(host.state().lock()->add_entry(e).has_value());
    }
    // Returns a copy taken under the state lock, so a status or time a test has saved stays as it
    // was while later runs change the vault.
    vault::SyncStatus status() { return host.state().lock()->sync_status; }
    // The usage events the worker received, waiting for `count` of them. Two threads post them, so
    // they may arrive in either order.
    json::Value events(std::size_t count) {
        json::Value got;
        // At most 1000 polls 10 ms apart, so about ten seconds. When they run out the events
        // received so far are returned, which is why callers check the size themselves.
        for (int i = 0; i < 1000; ++i) {
            got = backend.requests("/worker/telemetry");
            // With a count of 0 the first poll already satisfies this, so events(0) is a snapshot
            // and does not wait for anything.
            if (got.size() >= count) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        json::Value out = json::Value::array();
        for (const auto& r : got) {
            // The body arrives as text inside the recorded request and has to be parsed on its
            // own. Only the type and the props are kept, so other fields of a record cannot upset
            // a comparison.
            const json::Value record = json::Value::parse(r["body"].get<std::string>());
            out.push_back({{"event_type", record["event_type"]}, {"props", record["props"]}});
        }
        return out;
    }
    // Puts a directory where the vault file lies: the run's own connection cannot be opened,
    // while the vault's open connection keeps working.
    void block_database_file() {
        const std::string path = host.state().lock()->db.path();
        // The rename has to come first, because the directory cannot be created while the file
        // still has this name.
        std::filesystem::rename(path, path + ".moved");
        std::filesystem::create_directory(path);
    }
};

// A text that does not open under the fixture's key becomes "?", so it shows up as a wrong title
// in a comparison instead of throwing.
std::string open_cloud_title(const cloud::sync::CloudEntry& row) {
    return crypto::decrypt(row.title_enc, key_of(2).bytes()).value_or("?");
}

// The answer before the first run: time and error are present as null, not left out.
const json::Value NOT_YET = json::Value::parse(R"({"state":"Idle","last_sync":null,"error":null})");

// One vault goes through refusals, a success, a pass with a failed entry, a failed listing and a
// file that cannot be opened. The order matters, since the failures at the end must keep the time
// that the passes before them recorded.
TEST(TriggerSync, AnswersAndStatus) {
    SignedIn s;
    EXPECT_EQ(s.host.call("get_sync_status").value(), NOT_YET);

    // Two different locks: the first call takes the guard on the shared state, the second locks
    // the vault itself, which is what makes trigger_sync refuse.
    s.host.state().lock()->lock();
    EXPECT_EQ(s.host.call("trigger_sync").error(), "El vault está bloqueado");
    // A refused call is not a failed run, so the status stays Idle with no error text.
    EXPECT_EQ(s.host.call("get_sync_status").value(), NOT_YET);

    // Unlocked again but without a session, so the next refusal can come from the session alone.
    s.host.state().lock()->install_key(key_of(2));
    s.host.state().lock()->session.reset();
    EXPECT_EQ(s.host.call("trigger_sync").error(), "No hay sesión cloud activa");
    EXPECT_EQ(s.host.call("get_sync_status").value(), NOT_YET);
    EXPECT_EQ(s.events(0).size(), 0u);

    s.host.state().lock()->session =
        cloud::CloudSession(s.account.access_token, s.account.refresh_token, s.account.user_id, "ana@example.com", "");
    s.add("first");
    auto done = s.host.call("trigger_sync");
    ASSERT_TRUE(done.has_value()) << done.error();
    // Compared as written text, which pins the names and their order in the reply along with the
    // numbers.
    EXPECT_EQ(json::write(*done), R"({"uploaded":1,"downloaded":0,"deleted":0,"errors":0})");
    const auto ok = s.status();
    EXPECT_EQ(ok.state, vault::SyncState::Ok);
    ASSERT_TRUE(ok.last_sync.has_value());
    EXPECT_FALSE(ok.error.has_value());
    auto events = s.events(1);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(json::write(events[0]), R"({"event_type":"sync_complete","props":{"deleted":0,"downloaded":0,"uploaded":1}})");

    // A failed entry leaves the pass Ok with errors above zero.
    s.add("second");
    // "first" is linked by now, so "second" is the only entry to send and its refused insert gives
    // exactly one error. The listing before it works, so the pass as a whole still counts as done.
    s.backend.script({{"method", "POST"}, {"path", "/rest/v1/vault_entries"}, {"status", 500}, {"body", "{}"}});
    done = s.host.call("trigger_sync");
    ASSERT_TRUE(done.has_value());
    EXPECT_EQ((*done)["errors"], 1);
    EXPECT_EQ(s.status().state, vault::SyncState::Ok);

    // A failed pass: Error with its text, the last success kept, "sync_failed" sent.
    const auto before = s.status().last_sync;
    s.backend.script({{"method", "GET"}, {"path", "/rest/v1/vault_entries"}, {"status", 500}, {"body", "{}"}});
    const std::string failure =
        "Error del servidor: No se pudieron obtener entradas cloud (HTTP 500 Internal Server Error)";
    EXPECT_EQ(s.host.call("trigger_sync").error(), failure);
    // The status must carry the very text that the command returned.
    EXPECT_EQ(s.status(), (vault::SyncStatus{vault::SyncState::Error, before, failure}));
    // Three runs have reported by now: two completed passes and the failed one. The refused calls
    // at the start sent nothing.
    events = s.events(3);
    ASSERT_EQ(events.size(), 3u);
    std::vector<std::string> sent;
    for (const auto& event : events) sent.push_back(json::write(event));
    EXPECT_EQ(std::ranges::count(sent, R"({"event_type":"sync_failed","props":{}})"), 1) << testing::PrintToString(sent);

    // The run's connection cannot be opened: never left at Syncing.
    s.block_database_file();
    auto blocked = s.host.call("trigger_sync");
    ASSERT_FALSE(blocked.has_value());
    const auto status = s.status();
    EXPECT_EQ(status.state, vault::SyncState::Error);
    EXPECT_EQ(status.last_sync, before);
    // The command answers with the bare database error while the status puts the prefix of its
    // kind in front, so the two texts differ by exactly that prefix.
    EXPECT_EQ(status.error, "Error de base de datos: " + blocked.error());
}

// An entry that reached the cloud and was then purged here never comes back: not on the next
// runs of this device, and not on a second device, also when the purge happened offline.
TEST(TriggerSync, PurgedEntriesStayGone) {
    // The first two kinds move the entry to the trash with delete_entry before they remove it;
    // PurgeActive removes it while it is still live.
    enum class Purge { EmptyTrash, PurgeTrashed, PurgeActive };
    struct Case {
        std::string name;
        Purge purge;
        std::vector<json::Value> outages;  // scripts that fail the run after the purge
    };
    // The connection drops on the listing, so the run ends before it can pass the deletion on. The
    // purge has to be remembered for a later run.
    const json::Value offline = {{"method", "GET"}, {"path", "/rest/v1/vault_entries"}, {"drop", true}};
    // Here the listing succeeds and only the PATCH that would mark the cloud row as deleted is
    // refused, so the purged id must outlive a run that got halfway.
    const json::Value delete_refused = {
        {"method", "PATCH"}, {"path", "/rest/v1/vault_entries"}, {"status", 500}, {"body", "{}"}};
    const Case cases[] = {
        {"empty the trash", Purge::EmptyTrash, {}},
        {"purge from the trash", Purge::PurgeTrashed, {}},
        {"purge an active entry", Purge::PurgeActive, {}},
        {"empty the trash offline", Purge::EmptyTrash, {offline}},
        {"purge offline", Purge::PurgeActive, {offline}},
        {"cloud deletion fails once", Purge::PurgeActive, {delete_refused}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SignedIn s;
        s.add("kept");
        s.add("purged");
        ASSERT_TRUE(s.host.call("trigger_sync").has_value());
        const auto titles = [&s] {
            std::vector<std::pair<std::string, std::int64_t>> out;
            const auto active = s.host.state().lock()->get_all_active_entries_decrypted();
            for (const auto& e : active.value()) out.emplace_back(e.title, e.id);
            return out;
        };
        // 0 means that the title was not found; the assertion below then ends the test before a
        // command is called with a wrong id.
        std::int64_t id = 0;
        for (const auto& [title, entry_id] : titles())
            if (title == "purged") id = entry_id;
        ASSERT_NE(id, 0);
        if (c.purge != Purge::PurgeActive) {
            ASSERT_TRUE(s.host.call("delete_entry", {{"id", id}}).has_value());
        }
        // empty_trash names no entry, so it works on whatever the trash holds, here just the one
        // entry; purge_entry needs the id.
        const char* purge = c.purge == Purge::EmptyTrash ? "empty_trash" : "purge_entry";
        ASSERT_TRUE(s.host.call(purge, c.purge == Purge::EmptyTrash ? json::Value::object() : json::Value{{"id", id}})
                        .has_value());

        // Each script spoils one run. The result of that run is not looked at; what counts is the
        // state after the two undisturbed runs that follow.
        for (const json::Value& outage : c.outages) {
            s.backend.script(outage);
            s.host.call("trigger_sync");
        }
        // The first run passes the deletion on; the second shows that the entry does not return
        // once that is done.
        for (int run = 0; run < 2; ++run) ASSERT_TRUE(s.host.call("trigger_sync").has_value());

        std::vector<std::string> live;
        // A purged entry may leave a row marked as deleted, so only live rows are compared. "kept"
        // is the control: its presence shows that the purge took nothing else with it.
        for (const auto& row : cloud_rows(s.account))
            if (!row.is_deleted) live.push_back(open_cloud_title(row));
        EXPECT_EQ(live, std::vector<std::string>{"kept"});
        const auto here = titles();
        ASSERT_EQ(here.size(), 1u);
        EXPECT_EQ(here[0].first, "kept");
        EXPECT_TRUE(s.host.state().lock()->get_trash().value().empty());

        // The second device starts from an empty file, so whatever it holds came from the cloud.
        // get_all_for_sync also returns trashed entries, so a size of 1 rules out a trashed copy
        // of the purged one.
        TempDir other;
        ASSERT_TRUE(run_sync_on(other.file("vault.db"), s.account, key_of(2).bytes()).has_value());
        auto second = database::Database::open(other.file("vault.db")).value().get_all_for_sync().value();
        ASSERT_EQ(second.size(), 1u);
        EXPECT_EQ(crypto::decrypt(second[0].title, key_of(2).bytes()).value(), "kept");
    }
}

TEST(DoSync, StatusOfTheInitialSynchronisation) {
    SignedIn s;
    cloud::client::SupabaseClient client;
    s.add("first");
    // Set by hand because do_sync is called directly here; the run has to move the status on from
    // Syncing.
    s.host.state().lock()->sync_status = {vault::SyncState::Syncing, std::nullopt, std::nullopt};
    commands::do_sync(client, s.host.state(), s.account.access_token, s.account.user_id);
    EXPECT_EQ(s.status().state, vault::SyncState::Ok);
    EXPECT_TRUE(s.status().last_sync.has_value());

    s.backend.script({{"method", "GET"}, {"path", "/rest/v1/vault_entries"}, {"status", 503}, {"body", "{}"}});
    commands::do_sync(client, s.host.state(), s.account.access_token, s.account.user_id);
    // last_sync is empty although the run before succeeded: a failure in do_sync drops the earlier
    // time, where a failed trigger_sync keeps it.
    EXPECT_EQ(s.status(), (vault::SyncStatus{vault::SyncState::Error, std::nullopt,
                                             "Error del servidor: No se pudieron obtener entradas cloud (HTTP 503 "
                                             "Service Unavailable)"}));

    // A locked vault runs nothing and says nothing new.
    s.host.state().lock()->lock();
    // Differs from the Error that the last run left, so finding it unchanged shows that do_sync
    // wrote no status for a locked vault.
    s.host.state().lock()->sync_status = {vault::SyncState::Idle, std::nullopt, std::nullopt};
    commands::do_sync(client, s.host.state(), s.account.access_token, s.account.user_id);
    EXPECT_EQ(s.status(), vault::SyncStatus{});

    s.host.state().lock()->install_key(key_of(2));
    // Gives the vault an earlier success, so that the empty last_sync checked below is a change
    // made by the failed run and not a leftover.
    s.host.state().lock()->sync_status = {vault::SyncState::Ok, "2025-01-01T00:00:00+00:00", std::nullopt};
    s.block_database_file();
    commands::do_sync(client, s.host.state(), s.account.access_token, s.account.user_id);
    EXPECT_EQ(s.status().state, vault::SyncState::Error);
    EXPECT_FALSE(s.status().last_sync.has_value());
    EXPECT_TRUE(s.status().error->starts_with("Error de base de datos: "));
}

TEST(BackgroundSync, RecordsItsPassAndSkipsWhileARunIsUnderWay) {
    SignedIn s;
    s.add("first");
    {
        // Taking the lock on this very thread plays the run under way. background_sync has to give
        // up at once; if it waited for the lock, the test would hang here.
        std::lock_guard held(cloud::sync::SYNC_LOCK);
        commands::background_sync(s.host.app());
        EXPECT_EQ(s.status(), vault::SyncStatus{});
    }
    // With the lock free the same call does a full pass and sends the entry that the skipped call
    // left.
    commands::background_sync(s.host.app());
    EXPECT_EQ(s.status().state, vault::SyncState::Ok);
    EXPECT_EQ(cloud_rows(s.account).size(), 1u);

    s.backend.script({{"method", "GET"}, {"path", "/rest/v1/vault_entries"}, {"status", 500}, {"body", "{}"}});
    const auto last = s.status().last_sync;
    commands::background_sync(s.host.app());
    EXPECT_EQ(s.status().state, vault::SyncState::Error);
    EXPECT_EQ(s.status().last_sync, last);
    // No usage events from the background.
    EXPECT_EQ(s.events(0).size(), 0u);
}

// The events the core sends to the pages, from a process sink filled once for this binary.
class EventLog final : public events::EventEmitter {
public:
    // Keeps the name and drops the payload. The mutex lets a run on another thread emit while a
    // test takes the log.
    void emit(std::string_view event, const json::Value&) override {
        std::lock_guard lock(mutex_);
        seen_.emplace_back(event);
    }
    // Hands over the events since the last take and empties the log in one step under the lock, so
    // an assertion covers only the runs since the one before.
    std::vector<std::string> take() {
        std::lock_guard lock(mutex_);
        return std::exchange(seen_, {});
    }

private:
    std::mutex mutex_;
    std::vector<std::string> seen_;
};

EventLog& process_events() {
    // The emitter is installed on the first call and stays for the life of the process. Earlier
    // runs are not recorded, so a test has to call this before the run it watches.
    static const std::shared_ptr<EventLog> log = [] {
        auto made = std::make_shared<EventLog>();
        events::PROCESS_EMITTER.fill(made);
        return made;
    }();
    return *log;
}

TEST(BackgroundSync, TellsThePagesWhenItWroteRowsIntoTheVault) {
    SignedIn first;
    EventLog& seen = process_events();
    first.add("from the first device");
    commands::background_sync(first.host.app());
    EXPECT_EQ(seen.take(), std::vector<std::string>{}) << "an upload changes nothing the page shows";

    // The same account on a second device: its run brings the row down, and says so once.
    CommandHost second;
    {
        auto vault = second.state().lock();
        vault->install_key(key_of(2));
        // The second host gets the same key and session and can therefore read rows the first one
        // sealed. The two hosts have separate states, so taking the first one's lock while holding
        // the second's does not block.
        vault->session = first.host.state().lock()->session;
    }
    commands::background_sync(second.app());
    EXPECT_EQ(seen.take(), std::vector<std::string>{"vault-synced"});
    // This pass finds both sides equal and writes nothing, so it must stay silent.
    commands::background_sync(second.app());
    EXPECT_EQ(seen.take(), std::vector<std::string>{});
}

// Waits until the stand-in has seen `count` listings.
void await_listings(LocalBackend& backend, std::size_t count) {
    // 500 polls 5 ms apart, roughly two and a half seconds plus the requests. Running out records
    // a failure but returns normally, so the caller still gets to join its threads.
    for (int i = 0; i < 500; ++i) {
        std::size_t seen = 0;
        for (const auto& r : backend.requests("/rest/v1/vault_entries"))
            if (r["method"] == "GET") ++seen;
        if (seen >= count) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ADD_FAILURE() << "no listing";
}

TEST(SyncSerialisation, AManualRunWaitsForTheBackgroundRun) {
    SignedIn s;
    s.add("first");
    s.add("second");
    clear_requests(s.backend);
    // run_handler lets the real handler answer, only 300 ms late, so the manual call arrives in
    // the middle of the background run.
    s.backend.script({{"method", "GET"}, {"path", "/rest/v1/vault_entries"}, {"delay_ms", 300},
                      {"run_handler", true}});
    std::thread background([&] { commands::background_sync(s.host.app()); });
    // Without this wait the manual run could take the lock first, and the background run would
    // then skip its pass instead of queueing.
    await_listings(s.backend, 1);
    auto manual = s.host.call("trigger_sync");
    // Joined before the first ASSERT, because returning from the test with a joinable thread would
    // terminate the process.
    background.join();
    ASSERT_TRUE(manual.has_value());
    // The manual run lists after the background run has linked both entries, so nothing is left
    // for it to upload.
    EXPECT_EQ((*manual)["uploaded"], 0);
    const auto requests = entry_requests(s.backend);
    // The background run sends both new entries in one insert; the manual run finds nothing to send.
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_TRUE(requests[0].starts_with("GET"));
    EXPECT_TRUE(requests[1].starts_with("POST"));
    EXPECT_TRUE(requests[2].starts_with("GET"));
    EXPECT_EQ(cloud_rows(s.account).size(), 2u);
}

// Three entries, each with a one-time-code secret.
void add_entries_with_secrets(CommandHost& host) {
    for (const char* title : {"one", "two", "three"}) {
        vault::EntryInput e;
        e.title = title;
        e.category = "General";
        e.entry_type = "password";
        e.totp_secret = "JBFHX9CSUMMI2IFV";
        ASSERT_TRUE(host.state().lock()->add_entry(e).has_value());
    }
}

// Every local and cloud text of the three entries decrypts under the vault's key of now.
void expect_everything_under_the_vault_key(CommandHost& host, const Account& account) {
    // The guard is held to the end, so the key cannot be swapped between the local and the cloud
    // checks.
    auto vault = host.state().lock();
    const crypto::SecretKey key = vault->key->clone();
    const auto local = vault->db.get_all_for_sync().value();
    ASSERT_EQ(local.size(), 3u);
    for (const auto& e : local) {
        EXPECT_TRUE(crypto::decrypt(e.title, key.bytes()).has_value());
        EXPECT_EQ(crypto::decrypt(e.totp_secret, key.bytes()).value_or(""), "JBFHX9CSUMMI2IFV");
    }
    const auto cloud = cloud_rows(account);
    ASSERT_EQ(cloud.size(), 3u);
    for (const auto& row : cloud) {
        EXPECT_TRUE(cloud::sync::decrypt_cloud_fields(row, key.bytes()).has_value());
        EXPECT_EQ(crypto::decrypt(row.totp_secret_enc, key.bytes()).value_or(""), "JBFHX9CSUMMI2IFV");
    }
}

TEST(SyncSerialisation, APasswordChangeWaitsForTheRunAndEverythingEndsUnderTheNewKey) {
    LocalBackend backend(autoconfirmed());
    CommandHost host;
    const Account account = sign_up("ana@example.com");
    ASSERT_TRUE(host.call("vault_setup", {{"password", "old master password"}}).has_value());
    add_entries_with_secrets(host);
    cloud::client::SupabaseClient client;
    // The late reply keeps the run inside its pass, working with the old key, when the password
    // change begins.
    backend.script({{"method", "GET"}, {"path", "/rest/v1/vault_entries"}, {"delay_ms", 300}, {"run_handler", true}});
    std::thread first([&] { commands::do_sync(client, host.state(), account.access_token, account.user_id); });
    await_listings(backend, 1);
    auto changed = host.call("vault_change_password",
                             {{"oldPassword", "old master password"}, {"newPassword", "new master password"}});
    first.join();
    ASSERT_TRUE(changed.has_value()) << changed.error();
    cloud::client::SupabaseClient again;
    // The first run uploaded texts under the old key. This one has to send them again under the
    // new key before the cloud half of the last check can hold.
    commands::do_sync(again, host.state(), account.access_token, account.user_id);
    EXPECT_EQ(host.state().lock()->sync_status.state, vault::SyncState::Ok);

    expect_everything_under_the_vault_key(host, account);
}


// Waits until a thread queues behind the run holding the synchronisation lock.
bool await_queued_behind_run() {
    // The limit only matters when nothing ever queues. It is reported as false and not asserted
    // here, so that the caller can release the held reply and join its threads first.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (cloud::sync::SYNC_LOCK.waiting() == 0) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::yield();
    }
    return true;
}

TEST(SyncSerialisation, ACloudPasswordChangeWaitsForTheRunAndEverythingEndsUnderTheNewKey) {
    LocalBackend backend;
    CommandHost host;
    const std::string email = "ana@example.com";
    // Seeded with the password derived from the master password and the email, so that
    // cloud_login, which is given the master password, matches it.
    const json::Value seeded = {
        {"email", email},
        {"password", cloud::auth::derive_auth_password("old master password", email)},
        {"user_metadata", {{"enc_salt", "c2FsdHNhbHRzYWx0c2FsdA=="}}}};
    backend.control("POST", "/accounts", json::write(seeded));
    const json::Value login = {{"email", email}, {"password", "old master password"}};
    ASSERT_TRUE(host.call("cloud_login", login).has_value());
    add_entries_with_secrets(host);
    std::string access_token, user_id;
    crypto::SecretKey old_key;
    {
        // Copied out before the threads start: the change replaces the key, and the old one is
        // needed later to tell old texts from new ones.
        auto vault = host.state().lock();
        access_token = vault->session->access_token;
        user_id = vault->session->user_id;
        old_key = vault->key->clone();
    }
    clear_requests(backend);
    // The held reply stays back until /release is posted, so the run remains in its pass for as
    // long as the checks need, with no delay to tune.
    backend.script({{"method", "GET"}, {"path", "/rest/v1/vault_entries"}, {"run_handler", true}, {"hold", true}});

    cloud::client::SupabaseClient client;
    std::thread run([&] { commands::do_sync(client, host.state(), access_token, user_id); });
    await_listings(backend, 1);
    // Written by the change thread and read only after it has been joined, so it needs no lock of
    // its own.
    std::expected<json::Value, std::string> changed;
    std::thread change([&] {
        changed = host.call("vault_change_password",
                            {{"oldPassword", "old master password"}, {"newPassword", "new master password"}});
    });
    // The checks below mean something only once the change is queued; before that, untouched texts
    // could just show that its thread had not started.
    const bool queued = await_queued_behind_run();
    // While the run holds the old key, nothing is re-encrypted and the login is unchanged.
    {
        const auto local = host.state().lock()->db.get_all_for_sync().value();
        ASSERT_EQ(local.size(), 3u);
        for (const auto& e : local) EXPECT_TRUE(crypto::decrypt(e.title, old_key.bytes()).has_value());
    }
    EXPECT_TRUE(backend.requests("/auth/v1/user").empty());
    // Has to come before the joins: the run cannot finish without its listing, and the change
    // cannot get the lock until the run is done.
    backend.control("POST", "/release");
    run.join();
    change.join();
    ASSERT_TRUE(queued);
    ASSERT_TRUE(changed.has_value()) << changed.error();

    // The run's insert comes before the new login; the change's own run then sends the new texts.
    std::vector<std::string> order;
    for (const auto& r : backend.requests("/")) {
        const std::string line = r["method"].get<std::string>() + " " + r["path"].get<std::string>();
        if (line.starts_with("PUT /auth/v1/user") || line.find("/rest/v1/vault_entries") != std::string::npos)
            order.push_back(line.substr(0, line.find('?')));
    }
    // One insert carries the three new entries, the new login follows, and the change's own pass
    // lists again and sends one PATCH for each of the three.
    const std::vector<std::string> expected = {
        "GET /rest/v1/vault_entries",   "POST /rest/v1/vault_entries",  "PUT /auth/v1/user",
        "GET /rest/v1/vault_entries",
        "PATCH /rest/v1/vault_entries", "PATCH /rest/v1/vault_entries", "PATCH /rest/v1/vault_entries"};
    EXPECT_EQ(order, expected);
    EXPECT_EQ(host.state().lock()->sync_status.state, vault::SyncState::Ok);
    const auto reencrypted = host.state().lock()->db.get_all_for_sync().value();
    // Without this the last check would also pass if the password change had left the key as it
    // was.
    for (const auto& e : reencrypted) EXPECT_FALSE(crypto::decrypt(e.title, old_key.bytes()).has_value());

    expect_everything_under_the_vault_key(host, Account{access_token, "", user_id});
}

}  // namespace
