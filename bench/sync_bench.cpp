#include "backend.h"
#include "bench_entries.h"
#include "delay_proxy.h"
#include "sync/sync.h"
#include "vault/vault.h"

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <unistd.h>

// Each benchmark takes the added round trip in milliseconds: 0 is loopback, 50 goes through the
// delaying relay as a hosted backend would answer. One round an iteration, timed by hand so
// that its set-up (a fresh account, a copy of the vault file) is left out; run with
// --benchmark_repetitions=5 for medians. Targets at 50 ms, 10,000 entries: initial upload
// 10 s, nothing to transfer 1 s, initial download 5 s; at 0 ms no worse than before.
namespace {

constexpr int ENTRY_COUNT = 10'000;
constexpr auto ROUND_TRIP = std::chrono::milliseconds(50);

// The stand-in backend in process (no data file), the relay in front of it, and a vault file
// of 10,000 entries under one key that no run touches: each round works on a copy.
struct SyncBench {
    std::filesystem::path dir;
    std::unique_ptr<backend::Server> server;
    std::unique_ptr<bench::DelayProxy> proxy;
    std::string access_token, user_id;
    crypto::SecretKey key;
    std::string filled;
    bool synced = false;  // the account holds the rows of synced.db
    int copies = 0;

    SyncBench() {
        dir = std::filesystem::temp_directory_path() / fmt::format("tessarine-sync-bench-{}", ::getpid());
        std::filesystem::create_directories(dir);
        backend::Config config;
        config.port = 0;
        config.log = false;
        config.autoconfirm = true;
        server = std::make_unique<backend::Server>(config);
        server->start().value();
        proxy = std::make_unique<bench::DelayProxy>(server->port(), ROUND_TRIP);
        std::array<std::uint8_t, 32> raw;
        crypto::random_bytes(raw);
        key = crypto::SecretKey(raw);
        filled = (dir / "filled.db").string();
        auto vault = vault::Vault::open(filled).value();
        vault.install_key(key.clone());
        vault.db.execute_batch("BEGIN").value();
        for (int i = 0; i < ENTRY_COUNT; ++i) vault.add_entry(bench::realistic_entry(i)).value();
        vault.db.execute_batch("COMMIT").value();
    }
    ~SyncBench() {
        proxy.reset();
        server->stop();
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }

    // An empty backend and one signed-up account on it.
    void fresh_account() {
        use_round_trip(0);
        cloud::client::SupabaseClient client;
        (void)client.send("POST", server->base_url() + "/__control/reset", {}, std::nullopt).value();
        auto reply = client.send("POST", client.auth_url("/signup"), client.headers(),
                                 R"({"email":"bench@example.com","password":"bench password"})")
                         .value();
        const json::Value session = json::Value::parse(reply.body);
        access_token = session["access_token"].get<std::string>();
        user_id = session["user"]["id"].get<std::string>();
        synced = false;
    }

    // Every client built afterwards talks to the backend directly or through the relay.
    void use_round_trip(std::int64_t ms) {
        const std::string url = ms == 0 ? server->base_url() : fmt::format("http://127.0.0.1:{}", proxy->port());
        setenv("TESSARINE_SUPABASE_URL", url.c_str(), 1);
    }

    std::string copy_of(const std::string& path) {
        const std::string copy = (dir / fmt::format("copy-{}.db", copies++)).string();
        std::filesystem::copy_file(path, copy);
        return copy;
    }

    std::string empty_vault() {
        const std::string path = (dir / fmt::format("empty-{}.db", copies++)).string();
        database::Database::open(path).value();
        return path;
    }

    // The account holding the 10,000 rows and a vault file linked to each of them.
    std::string synced_vault() {
        const std::string path = (dir / "synced.db").string();
        if (synced) return path;
        fresh_account();
        std::filesystem::remove(path);
        std::filesystem::copy_file(filled, path);
        run(path);
        synced = true;
        return path;
    }

    cloud::sync::SyncStats run(const std::string& path) {
        cloud::client::SupabaseClient client;
        return cloud::sync::run_sync(client, access_token, user_id, database::Database::open(path).value(), key.bytes())
            .value();
    }

    // One timed run on `path` at the benchmark's round trip.
    cloud::sync::SyncStats timed_run(benchmark::State& state, const std::string& path) {
        use_round_trip(state.range(0));
        const auto start = std::chrono::steady_clock::now();
        const auto stats = run(path);
        state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
        return stats;
    }
};

SyncBench& bench_state() {
    static SyncBench b;
    return b;
}

void BM_SyncInitialUpload10k(benchmark::State& state) {
    SyncBench& b = bench_state();
    for (auto _ : state) {
        b.fresh_account();
        const auto stats = b.timed_run(state, b.copy_of(b.filled));
        state.counters["uploaded"] = stats.uploaded;
        state.counters["errors"] = stats.errors;
    }
}
BENCHMARK(BM_SyncInitialUpload10k)->Arg(0)->Arg(50)->Unit(benchmark::kMillisecond)->Iterations(1)->UseManualTime();

void BM_SyncNothingToTransfer10k(benchmark::State& state) {
    SyncBench& b = bench_state();
    const std::string path = b.synced_vault();
    for (auto _ : state) {
        const auto stats = b.timed_run(state, path);
        state.counters["sent"] = stats.uploaded + stats.downloaded + stats.deleted;
        state.counters["errors"] = stats.errors;
    }
}
BENCHMARK(BM_SyncNothingToTransfer10k)->Arg(0)->Arg(50)->Unit(benchmark::kMillisecond)->Iterations(1)->UseManualTime();

void BM_SyncInitialDownload10k(benchmark::State& state) {
    SyncBench& b = bench_state();
    b.synced_vault();
    for (auto _ : state) {
        const auto stats = b.timed_run(state, b.empty_vault());
        state.counters["downloaded"] = stats.downloaded;
        state.counters["errors"] = stats.errors;
    }
}
BENCHMARK(BM_SyncInitialDownload10k)->Arg(0)->Arg(50)->Unit(benchmark::kMillisecond)->Iterations(1)->UseManualTime();

}  // namespace
