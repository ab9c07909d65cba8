#include "app/app.h"
#include "app/commands_recovery.h"
#include "vault/crypto.h"
#include "vault/vault.h"

#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <chrono>
#include <filesystem>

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
    Scratch scratch;
    double command_s = 0;
    double raw_s = 0;
    for (auto _ : bench) {
        const auto started = std::chrono::steady_clock::now();
        auto codes = commands::recovery_generate(MASTER, *scratch.state, *scratch.app);
        command_s += std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        if (!codes) bench.SkipWithError(codes.error().c_str());
        raw_s += raw_derivations(9);
    }
    bench.counters["generate_over_raw"] = command_s / raw_s;
}
BENCHMARK(BM_RecoveryGenerateOverNineDerivations)->Unit(benchmark::kMillisecond)->Iterations(2);

void BM_WrongCodeOverEightDerivations(benchmark::State& bench) {
    Scratch scratch;
    (void)commands::recovery_generate(MASTER, *scratch.state, *scratch.app);
    double command_s = 0;
    double raw_s = 0;
    for (auto _ : bench) {
        const auto started = std::chrono::steady_clock::now();
        auto refused = commands::recovery_unlock("AAAA-AAAA-AAAA-AAAA-AAAA-AAAA", *scratch.state, *scratch.app);
        command_s += std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        if (refused) bench.SkipWithError("a wrong code opened a wrap");
        raw_s += raw_derivations(8);
    }
    bench.counters["wrong_code_over_raw"] = command_s / raw_s;
}
BENCHMARK(BM_WrongCodeOverEightDerivations)->Unit(benchmark::kMillisecond)->Iterations(2);

}  // namespace
