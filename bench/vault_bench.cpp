/*
 * Times listing a 10,000-entry vault and, separately, the two parts of that work: reading the rows
 * and decrypting their fields. The benchmarks share one vault, built on the first call to
 * bench_vault and fetched before each timed loop, so filling it is not measured. The two decrypt
 * benchmarks take their texts from decrypted_fields, and the last one times listing and bare
 * decryption in turn to report their ratio.
 */
#include "bench_entries.h"
#include "vault/vault.h"

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <unistd.h>

namespace {

constexpr int ENTRY_COUNT = 10'000;

struct BenchVault {
    std::filesystem::path dir;
    std::unique_ptr<vault::Vault> vault;

    BenchVault() {
        // The process id keeps two runs at the same time out of each other's directory.
        dir = std::filesystem::temp_directory_path() / fmt::format("tessarine-bench-{}", ::getpid());
        std::filesystem::create_directories(dir);
        vault = std::make_unique<vault::Vault>(vault::Vault::open((dir / "vault.db").string()).value());
        bench::fill_vault(*vault, ENTRY_COUNT);
    }
    ~BenchVault() {
        // The vault must be closed before its directory is removed. The error_code overload keeps
        // a failed removal from throwing out of the destructor.
        vault.reset();
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }

    // Every stored text `get_entries` hands to the cipher, in list order.
    [[nodiscard]] std::vector<std::string> decrypted_fields() const {
        std::vector<std::string> out;
        const auto entries = vault->db.get_all_active_entries().value();
        // Empty fields are skipped, so an entry with only a title and a username adds two texts.
        for (const auto& e : entries)
            for (const std::string* f : {&e.title, &e.username, &e.url, &e.notes, &e.custom_fields, &e.tags})
                if (!f->empty()) out.push_back(*f);
        return out;
    }
};

BenchVault& bench_vault() {
    static BenchVault v;
    return v;
}

void BM_GetEntries10k(benchmark::State& state) {
    auto& bv = bench_vault();
    for (auto _ : state) {
        auto entries = bv.vault->get_entries(std::nullopt, std::nullopt);
        benchmark::DoNotOptimize(entries);
    }
}
BENCHMARK(BM_GetEntries10k)->Unit(benchmark::kMillisecond);

void BM_GetEntries10kSearch(benchmark::State& state) {
    auto& bv = bench_vault();
    for (auto _ : state) {
        auto entries = bv.vault->get_entries(std::nullopt, std::string_view("SERVICIO 42"));
        benchmark::DoNotOptimize(entries);
    }
}
BENCHMARK(BM_GetEntries10kSearch)->Unit(benchmark::kMillisecond);

// The store's share of `get_entries`: reading and mapping the rows, nothing decrypted.
void BM_StoreRead10k(benchmark::State& state) {
    auto& bv = bench_vault();
    for (auto _ : state) benchmark::DoNotOptimize(bv.vault->db.get_entries(std::nullopt));
}
BENCHMARK(BM_StoreRead10k)->Unit(benchmark::kMillisecond);

// The same number of field decrypts as one `get_entries` call, one thread, no SQLite.
void BM_BareDecryptLoop(benchmark::State& state) {
    auto& bv = bench_vault();
    // Gathered before the loop, so the database read is not part of the decrypt time.
    const auto fields = bv.decrypted_fields();
    const auto key = bv.vault->key->bytes();
    for (auto _ : state)
        for (const auto& f : fields) benchmark::DoNotOptimize(crypto::decrypt(f, key));
    state.counters["decrypts"] = static_cast<double>(fields.size());
}
BENCHMARK(BM_BareDecryptLoop)->Unit(benchmark::kMillisecond);

// Both timed in one run, so the ratio is not skewed by machine load.
void BM_GetEntriesOverBareDecrypt(benchmark::State& state) {
    using clock = std::chrono::steady_clock;
    auto& bv = bench_vault();
    const auto fields = bv.decrypted_fields();
    const auto key = bv.vault->key->bytes();
    double list_s = 0, bare_s = 0;
    for (auto _ : state) {
        const auto t0 = clock::now();
        benchmark::DoNotOptimize(bv.vault->get_entries(std::nullopt, std::nullopt));
        const auto t1 = clock::now();
        for (const auto& f : fields) benchmark::DoNotOptimize(crypto::decrypt(f, key));
        const auto t2 = clock::now();
        list_s += std::chrono::duration<double>(t1 - t0).count();
        bare_s += std::chrono::duration<double>(t2 - t1).count();
    }
    const auto n = static_cast<double>(state.iterations());
    state.counters["get_entries_ms"] = list_s / n * 1e3;
    state.counters["bare_decrypt_ms"] = bare_s / n * 1e3;
    // Both totals cover the same iterations, so the count cancels out. For example, 2.0 s of
    // listing and 1.6 s of decrypting over 20 iterations give 100 ms, 80 ms and a ratio of 1.25.
    state.counters["ratio"] = list_s / bare_s;
}
// Each iteration runs both halves, so the benchmark's own time is their sum; the counters hold
// them apart.
BENCHMARK(BM_GetEntriesOverBareDecrypt)->Unit(benchmark::kMillisecond)->Iterations(20);

}  // namespace
