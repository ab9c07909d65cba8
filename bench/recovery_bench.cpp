#include "app/app.h"
#include "app/commands_recovery.h"
#include "vault/crypto.h"
#include "vault/vault.h"

#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <sched.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <vector>

namespace {

constexpr const char* MASTER = "correct horse battery";

double raw_derivations(int count) {
    const auto started = std::chrono::steady_clock::now();
    const auto salt = crypto::base64_decode("AAECAwQFBgcICQoLDA0ODw==").value();
    for (int i = 0; i < count; ++i) {
        unsigned char out[32];
        PKCS5_PBKDF2_HMAC(MASTER, 21, salt.data(), static_cast<int>(salt.size()), crypto::KDF_ITERATIONS,
                          EVP_sha256(), sizeof out, out);
        benchmark::DoNotOptimize(out);
    }
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
}

// The command's derivations run on a pool thread and the raw ones on this one; on a virtual
// machine two CPUs can differ by half in speed, so both are kept on one CPU while measured.
class OnOneCpu {
public:
    OnOneCpu() {
        if (sched_getaffinity(0, sizeof before_, &before_) != 0) return;
        cpu_set_t one;
        CPU_ZERO(&one);
        for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
            if (CPU_ISSET(cpu, &before_)) {
                CPU_SET(cpu, &one);
                pinned_ = sched_setaffinity(0, sizeof one, &one) == 0;
                break;
            }
        }
    }
    ~OnOneCpu() {
        if (pinned_) sched_setaffinity(0, sizeof before_, &before_);
    }
    OnOneCpu(const OnOneCpu&) = delete;
    OnOneCpu& operator=(const OnOneCpu&) = delete;

private:
    cpu_set_t before_{};
    bool pinned_ = false;
};

// The median of each round's command time over its raw derivations: one slow round on a shared
// machine moves a sum, not a median.
class Ratios {
public:
    void add(double command_s, double raw_s) { ratios_.push_back(command_s / raw_s); }
    double median() {
        std::sort(ratios_.begin(), ratios_.end());
        return ratios_.empty() ? 0 : ratios_[ratios_.size() / 2];
    }

private:
    std::vector<double> ratios_;
};

// A local vault set up in a scratch directory, behind an application with its runtime.
struct Scratch {
    std::filesystem::path dir = std::filesystem::temp_directory_path() /
                                ("tessarine-bench-" + std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()));
    std::shared_ptr<app::Runtime> runtime = std::make_shared<app::Runtime>(2, 2);
    std::shared_ptr<app::App> app;
    std::shared_ptr<vault::VaultState> state;
    Scratch() {
        std::filesystem::create_directories(dir);
        app = std::make_shared<app::App>(runtime, nullptr, dir);
        state = std::make_shared<vault::VaultState>(vault::Vault::open((dir / "vault.db").string()).value());
        (void)state->lock()->setup(MASTER);
    }
    ~Scratch() {
        runtime->shutdown();
        state.reset();
        std::filesystem::remove_all(dir);
    }
};

// Both timed in the same run, so the ratio holds under machine load: the command's cost
// over nine raw derivations (one password check, eight wraps).
void BM_RecoveryGenerateOverNineDerivations(benchmark::State& bench) {
    OnOneCpu pinned;  // before the scratch runtime starts its threads, which inherit it
    Scratch scratch;
    Ratios ratios;
    for (auto _ : bench) {
        const auto started = std::chrono::steady_clock::now();
        auto codes = commands::recovery_generate(MASTER, *scratch.state, *scratch.app);
        const double command_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        if (!codes) bench.SkipWithError(codes.error().c_str());
        ratios.add(command_s, raw_derivations(9));
    }
    bench.counters["generate_over_raw"] = ratios.median();
}
BENCHMARK(BM_RecoveryGenerateOverNineDerivations)->Unit(benchmark::kMillisecond)->Iterations(9);

void BM_WrongCodeOverEightDerivations(benchmark::State& bench) {
    OnOneCpu pinned;  // before the scratch runtime starts its threads, which inherit it
    Scratch scratch;
    (void)commands::recovery_generate(MASTER, *scratch.state, *scratch.app);
    Ratios ratios;
    for (auto _ : bench) {
        const auto started = std::chrono::steady_clock::now();
        auto refused = commands::recovery_unlock("AAAA-AAAA-AAAA-AAAA-AAAA-AAAA", *scratch.state, *scratch.app);
        const double command_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        if (refused) bench.SkipWithError("a wrong code opened a wrap");
        ratios.add(command_s, raw_derivations(8));
    }
    bench.counters["wrong_code_over_raw"] = ratios.median();
}
BENCHMARK(BM_WrongCodeOverEightDerivations)->Unit(benchmark::kMillisecond)->Iterations(9);

}  // namespace
