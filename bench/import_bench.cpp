/*
 * Times the import command on a CSV of 10,000 records going into an empty vault. The CSV is built
 * once, while each iteration gets its own vault in a new temporary directory, so no round meets
 * the rows of the one before. Creating and removing that vault happens with the timer paused.
 */
#include "app/commands_local.h"
#include "vault/backup.h"

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <unistd.h>

namespace {

constexpr int IMPORT_ROWS = 10'000;

// A CSV as the export writes it: some notes span lines, some fields need quotes.
std::string import_csv() {
    std::string csv(backup::CSV_HEADER);
    for (int i = 0; i < IMPORT_ROWS; ++i) {
        // A third of the records, 3,334 of them, hold quotes and a line break, so the file has
        // more lines than records.
        const std::string notes = i % 3 == 0 ? fmt::format("Pregunta: \"ciudad\", respuesta {}\nPIN en la caja", i) : "";
        csv += backup::csv_line({fmt::format("Cuenta {} de servicio {}", i, i % 97), fmt::format("usuario.{}@correo.example", i),
                                 fmt::format("Xk9#mP2$vL{}qR7!", i),
                                 fmt::format("https://login.servicio{}.example.com/accounts/signin", i % 500), notes,
                                 i % 4 == 0 ? "Trabajo" : "General", "password", i % 2 == 0 ? "trabajo, correo" : "personal"});
    }
    return csv;
}

struct ImportVault {
    std::filesystem::path dir;
    std::unique_ptr<vault::VaultState> state;

    ImportVault() {
        std::string pattern = (std::filesystem::temp_directory_path() / "tessarine-import-XXXXXX").string();
        // mkdtemp writes the chosen name over the X characters, so it needs a modifiable buffer.
        dir = ::mkdtemp(pattern.data());
        state = std::make_unique<vault::VaultState>(vault::Vault::open((dir / "vault.db").string()).value());
        std::array<std::uint8_t, crypto::KEY_LEN> key{};
        key.fill(7);
        state->lock()->install_key(crypto::SecretKey(key));
    }
    ~ImportVault() {
        // The vault is released before the files under it are removed.
        state.reset();
        std::filesystem::remove_all(dir);
    }
};

void BM_ImportCsvCommand(benchmark::State& bench) {
    // Usage events go to a worker that is never there; keep them on the loopback.
    ::setenv("TESSARINE_WORKER_URL", "http://127.0.0.1:9/worker", 1);
    const std::string csv = import_csv();
    for (auto _ : bench) {
        bench.PauseTiming();
        auto target = std::make_unique<ImportVault>();
        bench.ResumeTiming();
        auto added = commands::import_entries_csv(csv, *target->state);
        // An exact count is required, since an import that skipped rows would otherwise pass for a
        // fast one.
        if (!added || *added != IMPORT_ROWS) bench.SkipWithError("import lost rows");
        bench.PauseTiming();
        // Destroyed by hand while the timer is paused; left to the end of the loop body, the
        // cleanup would be timed.
        target.reset();
        bench.ResumeTiming();
    }
}
BENCHMARK(BM_ImportCsvCommand)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
