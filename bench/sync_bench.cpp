#include "backend.h"
#include "bench_entries.h"
#include "sync/sync.h"
#include "vault/vault.h"

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <unistd.h>

namespace {

constexpr int ENTRY_COUNT = 10'000;

// The stand-in backend in process (no data file), one signed-up account, and a vault file of
// 10,000 entries under one key.
struct SyncBench {
    std::filesystem::path dir;
    std::unique_ptr<backend::Server> server;
    std::string access_token, user_id;
    crypto::SecretKey key;

    SyncBench() {
        dir = std::filesystem::temp_directory_path() / fmt::format("tessarine-sync-bench-{}", ::getpid());
        std::filesystem::create_directories(dir);
        backend::Config config;
        config.port = 0;
        config.log = false;
        config.autoconfirm = true;
        server = std::make_unique<backend::Server>(config);
        server->start().value();
        setenv("TESSARINE_SUPABASE_URL", server->base_url().c_str(), 1);
        cloud::client::SupabaseClient client;
        auto reply = client.send("POST", client.auth_url("/signup"), client.headers(),
                                 R"({"email":"bench@example.com","password":"bench password"})")
                         .value();
        const json::Value session = json::Value::parse(reply.body);
        access_token = session["access_token"].get<std::string>();
        user_id = session["user"]["id"].get<std::string>();
        std::array<std::uint8_t, 32> raw;
        crypto::random_bytes(raw);
        key = crypto::SecretKey(raw);
    }
    ~SyncBench() {
        server->stop();
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }

    std::string filled_vault(const std::string& name) {
        const std::string path = (dir / name).string();
        auto vault = vault::Vault::open(path).value();
        vault.install_key(key.clone());
        vault.db.execute_batch("BEGIN").value();
        for (int i = 0; i < ENTRY_COUNT; ++i) vault.add_entry(bench::realistic_entry(i)).value();
        vault.db.execute_batch("COMMIT").value();
        return path;
    }

    cloud::sync::SyncStats run(const std::string& path) {
        cloud::client::SupabaseClient client;
        return cloud::sync::run_sync(client, access_token, user_id, database::Database::open(path).value(), key.bytes())
            .value();
    }
};

SyncBench& bench_state() {
    static SyncBench b;
    return b;
}

// Target: 10,000 entries uploaded in 5 s at most; then a run with nothing to send in 0.5 s;
// then 10,000 rows downloaded into an empty vault (reported alongside, 5 s at most).
void BM_SyncInitialUpload10k(benchmark::State& state) {
    SyncBench& b = bench_state();
    const std::string path = b.filled_vault("upload.db");
    for (auto _ : state) {
        const auto stats = b.run(path);
        state.counters["uploaded"] = stats.uploaded;
    }
}
BENCHMARK(BM_SyncInitialUpload10k)->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_SyncNothingToTransfer10k(benchmark::State& state) {
    SyncBench& b = bench_state();
    const std::string path = (b.dir / "upload.db").string();
    for (auto _ : state) {
        const auto stats = b.run(path);
        state.counters["sent"] = stats.uploaded + stats.downloaded + stats.deleted;
    }
}
BENCHMARK(BM_SyncNothingToTransfer10k)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_SyncInitialDownload10k(benchmark::State& state) {
    SyncBench& b = bench_state();
    int round = 0;
    for (auto _ : state) {
        state.PauseTiming();
        const std::string path = (b.dir / fmt::format("download-{}.db", round++)).string();
        database::Database::open(path).value();
        state.ResumeTiming();
        const auto stats = b.run(path);
        state.counters["downloaded"] = stats.downloaded;
    }
}
BENCHMARK(BM_SyncInitialDownload10k)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
