/*
 * Times cloud login and session restore against a backend running in the same process. Two
 * benchmarks divide a command's time by that of the bare PBKDF2 derivations it needs, and two time
 * the whole answer with 10,000 entries already synchronised, either directly or through a proxy
 * that adds 50 ms per round trip. A shared fixture sets up the backend, account and application,
 * and a derived one adds the login, the entries and the first upload. The vault is locked again
 * after each command, so every round starts from the same state.
 */
#include "app/app.h"
#include "app/commands.h"
#include "app/commands_cloud.h"
#include "backend.h"
#include "bench_entries.h"
#include "cloud/auth.h"
#include "delay_proxy.h"
#include "vault/crypto.h"

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <openssl/evp.h>

#include <chrono>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <unistd.h>

namespace {

constexpr const char* EMAIL = "bench@example.com";
constexpr const char* PASSWORD = "correct horse battery";
constexpr const char* SALT_B64 = "AAECAwQFBgcICQoLDA0ODw==";

void raw_pbkdf2(std::string_view salt, unsigned iterations) {
    unsigned char out[32];
    PKCS5_PBKDF2_HMAC(PASSWORD, static_cast<int>(std::strlen(PASSWORD)),
                      reinterpret_cast<const unsigned char*>(salt.data()), static_cast<int>(salt.size()),
                      static_cast<int>(iterations), EVP_sha256(), sizeof out, out);
    benchmark::DoNotOptimize(out);
}

// The derivations a password login must run: the login password, then the vault key.
void raw_login_derivations() {
    raw_pbkdf2(std::string(EMAIL) + std::string(cloud::auth::LOGIN_SALT_SUFFIX), cloud::auth::AUTH_PASSWORD_ITERATIONS);
    // Any salt of this length serves here, because the time depends on the iteration count and not
    // on the salt's content.
    raw_pbkdf2("0123456789abcdef", crypto::KDF_ITERATIONS);
}

// The in-process stand-in with one account (no second factor), and an application whose
// data directory is a fresh temporary one.
struct SignInBench {
    SignInBench() : server(config()) {
        // The server starts before its address is read, and the environment is set before the
        // application is made, so whatever that reads at startup already points to the local
        // backend.
        const int port = server.start().value();
        setenv("TESSARINE_SUPABASE_URL", server.base_url().c_str(), 1);
        setenv("TESSARINE_WORKER_URL", (server.base_url() + "/worker").c_str(), 1);
        cloud::client::HttpClient http{std::chrono::seconds(5)};
        // The account is registered with the derived login password, not the one the user types,
        // so both must come from the same PASSWORD and EMAIL.
        const json::Value account = {{"email", EMAIL},
                                     {"password", cloud::auth::derive_auth_password(PASSWORD, EMAIL)},
                                     {"user_metadata", {{"enc_salt", SALT_B64}}}};
        (void)http.send("POST", server.base_url() + "/__control/accounts", {{"content-type", "application/json"}},
                        json::write(account));
        (void)port;
        // An array rather than a pointer to a literal, since mkdtemp fills in the name in place.
        char pattern[] = "/tmp/tessarine-bench-XXXXXX";
        dir = mkdtemp(pattern);
        runtime = std::make_shared<app::Runtime>(2, 1);
        application = std::make_shared<app::App>(runtime, nullptr, dir);
        state = std::make_shared<vault::VaultState>(vault::Vault::open((dir / "vault.db").string()).value());
        application->manage(state);
    }
    ~SignInBench() {
        // The runtime stops first, so that its work does not run on against a stopped server or a
        // removed directory.
        runtime->shutdown();
        server.stop();
        std::filesystem::remove_all(dir);
    }
    static backend::Config config() {
        backend::Config c;
        c.port = 0;
        c.log = false;
        return c;
    }

    // Declared first, so it is constructed before the other members and destroyed after them.
    backend::Server server;
    std::filesystem::path dir;
    std::shared_ptr<app::Runtime> runtime;
    std::shared_ptr<app::App> application;
    vault::SharedVault state;
};

// Runs the command and the raw derivations in turn within each iteration, so a change in machine
// load touches both. The counter divides the totals: 0.66 s over 0.60 s gives 1.1.
template <class Command, class Raw>
void time_against_raw(benchmark::State& bench_state, Command command, Raw raw) {
    using clock = std::chrono::steady_clock;
    double command_s = 0, raw_s = 0;
    for (auto _ : bench_state) {
        const auto t0 = clock::now();
        command();
        const auto t1 = clock::now();
        raw();
        const auto t2 = clock::now();
        command_s += std::chrono::duration<double>(t1 - t0).count();
        raw_s += std::chrono::duration<double>(t2 - t1).count();
    }
    bench_state.counters["command_over_raw"] = command_s / raw_s;
}

void BM_CloudLoginOverRawDerivations(benchmark::State& bench_state) {
    SignInBench b;
    time_against_raw(
        bench_state,
        [&] {
            auto answer = commands::cloud_login(EMAIL, PASSWORD, *b.state, *b.application);
            if (!answer) bench_state.SkipWithError(answer.error().c_str());
            // The first lock() gains access to the shared vault and the second locks the vault
            // itself. This runs inside the timed command, so its cost is counted.
            b.state->lock()->lock();
        },
        raw_login_derivations);
}
BENCHMARK(BM_CloudLoginOverRawDerivations)->Unit(benchmark::kMillisecond)->Iterations(5);

// Logs in once, untimed, to leave a session to restore. The baseline is a single derivation, where
// the login benchmark uses two.
void BM_RestoreSessionOverRawDerivation(benchmark::State& bench_state) {
    SignInBench b;
    if (!commands::cloud_login(EMAIL, PASSWORD, *b.state, *b.application)) bench_state.SkipWithError("login failed");
    b.state->lock()->lock();
    time_against_raw(
        bench_state,
        [&] {
            auto answer = commands::vault_restore_session(PASSWORD, *b.state);
            if (!answer) bench_state.SkipWithError(answer.error().c_str());
            b.state->lock()->lock();
        },
        [] { raw_pbkdf2("0123456789abcdef", crypto::KDF_ITERATIONS); });
}
BENCHMARK(BM_RestoreSessionOverRawDerivation)->Unit(benchmark::kMillisecond)->Iterations(5);

// The sign-in commands answer after their own synchronisation. With 10,000 entries already in
// the cloud and nothing to send, each answer at the argument's added round trip (ms) is timed
// whole, derivations included. Target at 50 ms: under 1.5 s.
struct SyncedSignIn : SignInBench {
    std::unique_ptr<bench::DelayProxy> proxy;

    SyncedSignIn() {
        proxy = std::make_unique<bench::DelayProxy>(server.port(), std::chrono::milliseconds(50));
        // Setup talks to the server directly, as the proxy's address is not in use until
        // use_round_trip selects it. A failure throws because no benchmark state is at hand here
        // to report it to.
        if (!commands::cloud_login(EMAIL, PASSWORD, *state, *application)) throw std::runtime_error("login failed");
        {
            // The inner block releases the vault before trigger_sync is called, so the sync can
            // take it.
            auto vault = state->lock();
            vault->db.execute_batch("BEGIN").value();
            for (int i = 0; i < 10'000; ++i) vault->add_entry(bench::realistic_entry(i)).value();
            vault->db.execute_batch("COMMIT").value();
        }
        const auto first = commands::trigger_sync(*state);
        // Insisting on all 10,000 uploads here is what leaves the timed sign-ins with nothing to
        // send.
        if (!first || first->uploaded != 10'000) throw std::runtime_error("first sync failed");
        state->lock()->lock();
    }
    // The argument only chooses between the direct address and the proxy. The proxy's delay is
    // fixed at 50 ms when it is built, so any value other than 0 gives 50 ms. The worker address
    // stays direct in both cases.
    void use_round_trip(std::int64_t ms) {
        const std::string base = ms == 0 ? server.base_url() : fmt::format("http://127.0.0.1:{}", proxy->port());
        setenv("TESSARINE_SUPABASE_URL", base.c_str(), 1);
    }
};

template <class Command>
void time_synced_sign_in(benchmark::State& bench_state, Command command) {
    SyncedSignIn b;
    b.use_round_trip(bench_state.range(0));
    for (auto _ : bench_state) {
        const auto start = std::chrono::steady_clock::now();
        auto answer = command(b);
        // The time is reported by hand, which UseManualTime on the registrations requires, so the
        // checks and the relocking below are left out.
        bench_state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
        if (!answer) bench_state.SkipWithError(answer.error().c_str());
        // The command's answer does not by itself show how the sync went, so the recorded status
        // is checked as well.
        const auto status = b.state->lock()->sync_status;
        if (status.state != vault::SyncState::Ok) bench_state.SkipWithError("the sign-in's sync did not finish well");
        b.state->lock()->lock();
    }
}

void BM_CloudLoginNothingToSend10k(benchmark::State& bench_state) {
    time_synced_sign_in(bench_state, [](SyncedSignIn& b) { return commands::cloud_login(EMAIL, PASSWORD, *b.state, *b.application); });
}
// A single iteration per argument, each on a newly built fixture, so the figure is one sample and
// not an average.
BENCHMARK(BM_CloudLoginNothingToSend10k)->Arg(0)->Arg(50)->Unit(benchmark::kMillisecond)->Iterations(1)->UseManualTime();

void BM_RestoreSessionNothingToSend10k(benchmark::State& bench_state) {
    time_synced_sign_in(bench_state, [](SyncedSignIn& b) { return commands::vault_restore_session(PASSWORD, *b.state); });
}
BENCHMARK(BM_RestoreSessionNothingToSend10k)->Arg(0)->Arg(50)->Unit(benchmark::kMillisecond)->Iterations(1)->UseManualTime();

}  // namespace
