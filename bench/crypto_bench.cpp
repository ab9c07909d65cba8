/*
 * Times password key derivation and field encryption from the crypto module. Derivation is
 * measured alone, as a bare OpenSSL PBKDF2 call on the same password and salt, and as the ratio of
 * the two taken within the same iterations. Encryption and decryption run on texts of 16, 256 and
 * 4096 characters, with the key and input made before the timed loop so that their setup is not
 * counted.
 */
#include "vault/crypto.h"

#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <chrono>

namespace {

const std::string SALT_B64 = "AAECAwQFBgcICQoLDA0ODw==";

void BM_DeriveKey600k(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(crypto::derive_key_from_password("correct horse", SALT_B64));
}
BENCHMARK(BM_DeriveKey600k)->Unit(benchmark::kMillisecond)->Iterations(5);

void raw_pbkdf2() {
    const auto salt = crypto::base64_decode(SALT_B64).value();
    unsigned char out[32];
    // 13 is the length of "correct horse" without its terminator, so it must change together with
    // the literal.
    PKCS5_PBKDF2_HMAC("correct horse", 13, salt.data(), static_cast<int>(salt.size()), crypto::KDF_ITERATIONS,
                      EVP_sha256(), sizeof out, out);
    benchmark::DoNotOptimize(out);
}

void BM_RawPbkdf2_600k(benchmark::State& state) {
    for (auto _ : state) raw_pbkdf2();
}
BENCHMARK(BM_RawPbkdf2_600k)->Unit(benchmark::kMillisecond)->Iterations(5);

// Both derivations timed in one run so that the ratio is not skewed by machine load.
void BM_DeriveOverRawRatio(benchmark::State& state) {
    using clock = std::chrono::steady_clock;
    double derive_s = 0, raw_s = 0;
    for (auto _ : state) {
        auto t0 = clock::now();
        benchmark::DoNotOptimize(crypto::derive_key_from_password("correct horse", SALT_B64));
        auto t1 = clock::now();
        raw_pbkdf2();
        auto t2 = clock::now();
        derive_s += std::chrono::duration<double>(t1 - t0).count();
        raw_s += std::chrono::duration<double>(t2 - t1).count();
    }
    // The quotient of the summed times, not a mean of ratios: 0.33 s over 0.30 s gives 1.1, the
    // module's overhead being the part above 1.
    state.counters["derive_over_raw"] = derive_s / raw_s;
}
BENCHMARK(BM_DeriveOverRawRatio)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_FieldEncrypt(benchmark::State& state) {
    std::array<std::uint8_t, 32> raw{};
    crypto::SecretKey key(raw);
    const std::string plain(static_cast<std::size_t>(state.range(0)), 'a');
    for (auto _ : state) benchmark::DoNotOptimize(crypto::encrypt(plain, key.bytes()));
}
BENCHMARK(BM_FieldEncrypt)->Arg(16)->Arg(256)->Arg(4096);

void BM_FieldDecrypt(benchmark::State& state) {
    std::array<std::uint8_t, 32> raw{};
    crypto::SecretKey key(raw);
    // Encrypted once outside the loop, so only decryption is timed.
    const std::string stored =
        crypto::encrypt(std::string(static_cast<std::size_t>(state.range(0)), 'a'), key.bytes()).value();
    for (auto _ : state) benchmark::DoNotOptimize(crypto::decrypt(stored, key.bytes()));
}
BENCHMARK(BM_FieldDecrypt)->Arg(16)->Arg(256)->Arg(4096);

}  // namespace
