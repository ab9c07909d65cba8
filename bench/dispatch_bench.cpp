/*
 * Measures what a list of 10,000 entries costs on its way from the dispatcher to finished text,
 * and then what cutting that text into pieces adds. The benchmarks share one application, built on
 * first use outside the timed loops, so a benchmark that changed the vault would alter the results
 * of those run after it. A variant that builds a JSON tree and a filtered search give figures to
 * compare with the plain listing.
 */
#include "app/app.h"
#include "app/dispatch.h"
#include "bench_entries.h"
#include "common/answer_frames.h"
#include "vault/vault.h"

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <unistd.h>

namespace {

constexpr int ENTRY_COUNT = 10'000;

// An application with an unlocked vault of 10,000 entries behind the dispatcher, as the
// page's bridge and the test host call it.
struct BenchApp {
    std::filesystem::path dir;
    std::shared_ptr<app::Runtime> runtime = std::make_shared<app::Runtime>(2, 1);
    std::shared_ptr<app::App> app;

    BenchApp() {
        // The process id keeps two runs at the same time from sharing a database.
        dir = std::filesystem::temp_directory_path() / fmt::format("tessarine-dispatch-bench-{}", ::getpid());
        std::filesystem::create_directories(dir);
        app = std::make_shared<app::App>(runtime, nullptr, dir);
        auto state = std::make_shared<vault::VaultState>(vault::Vault::open((dir / "vault.db").string()).value());
        // The object returned by lock() lives until the end of the statement, so the vault stays
        // held for the whole fill.
        bench::fill_vault(*state->lock(), ENTRY_COUNT);
        app->manage(state);
    }
    ~BenchApp() {
        // The runtime stops before the application is released, and the directory goes last. The
        // error_code overload reports a failed removal instead of throwing from a destructor.
        runtime->shutdown();
        app.reset();
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }

    // Command name and payload text in, the result text out.
    std::string call(const std::string& command, std::string_view payload) {
        std::string result;
        // Both callbacks write to a local by reference, so only commands that answer before
        // dispatch_or_reject returns may be called this way. An error also comes back as text,
        // which the caller cannot tell from a normal result by type.
        dispatch::Request request{command, json::parse_strict(payload).value(), nullptr,
                                  dispatch::Responder([&result](std::string text) { result = std::move(text); },
                                                      [&result](json::Value error) { result = json::write(error); })};
        dispatch::dispatch_or_reject(*app, std::move(request));
        return result;
    }
};

BenchApp& bench_app() {
    // Built by the first benchmark that asks and kept until the process exits, so the fill is paid
    // for once.
    static BenchApp b;
    return b;
}

void BM_DispatchGetEntries10k(benchmark::State& state) {
    auto& b = bench_app();
    std::size_t bytes = 0;
    for (auto _ : state) {
        auto text = b.call("get_entries", "{}");
        bytes = text.size();
        benchmark::DoNotOptimize(text);
    }
    state.counters["result_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_DispatchGetEntries10k)->Unit(benchmark::kMillisecond);

// What the shells add to a large list before it leaves: cutting it into pieces.
void BM_FrameGetEntries10k(benchmark::State& state) {
    // Fetched once before the loop, leaving only the framing in the measured time.
    const std::string text = bench_app().call("get_entries", "{}");
    std::size_t pieces = 0;
    for (auto _ : state) {
        // The argument is in KiB: 64 asks for pieces of 65,536 bytes.
        auto framed = answer_frames::frame(text, static_cast<std::size_t>(state.range(0)) * 1024);
        // Pieces are separated by line breaks, so three breaks mean four pieces. An empty result
        // counts as one piece, the text left whole.
        pieces = framed ? static_cast<std::size_t>(std::count(framed->begin(), framed->end(), '\n')) + 1 : 1;
        benchmark::DoNotOptimize(framed);
    }
    state.counters["pieces"] = static_cast<double>(pieces);
}
BENCHMARK(BM_FrameGetEntries10k)->Arg(64)->Arg(256)->Unit(benchmark::kMillisecond);

// What the desktop adds instead: only where to cut, as its pieces are served from the text itself.
void BM_CutGetEntries10k(benchmark::State& state) {
    const std::string text = bench_app().call("get_entries", "{}");
    std::size_t pieces = 0;
    for (auto _ : state) {
        auto cuts = answer_frames::cut(text, static_cast<std::size_t>(state.range(0)) * 1024);
        // Each recorded comma is a place to cut, so three commas give four pieces.
        pieces = cuts ? cuts->commas.size() + 1 : 1;
        benchmark::DoNotOptimize(cuts);
    }
    state.counters["pieces"] = static_cast<double>(pieces);
}
BENCHMARK(BM_CutGetEntries10k)->Arg(256)->Unit(benchmark::kMillisecond);

// The former encoding for comparison: an ordered tree of every entry's 19 members, then
// written out.
void BM_GetEntries10kThroughTree(benchmark::State& state) {
    auto& b = bench_app();
    // An absent value is written as null, so every object has the same members.
    auto optional = [](const std::optional<std::string>& v) { return v ? json::Value(*v) : json::Value(nullptr); };
    for (auto _ : state) {
        // Read anew in each iteration, so the cost of the vault query is part of this figure too.
        // The lock is released at the end of the statement, before the tree is built.
        auto entries = b.app->vault_state()->lock()->get_entries(std::nullopt, std::nullopt).value();
        json::Value out = json::Value::array();
        for (const auto& e : entries) {
            json::Value o = json::Value::object();
            o["id"] = e.id;
            o["title"] = e.title;
            o["username"] = e.username;
            o["password_enc"] = e.password_enc;
            o["url"] = e.url;
            o["notes"] = e.notes;
            o["category"] = e.category;
            o["created_at"] = e.created_at;
            o["updated_at"] = e.updated_at;
            o["cloud_id"] = optional(e.cloud_id);
            o["client_updated_at"] = e.client_updated_at;
            o["is_deleted"] = e.is_deleted;
            o["synced_at"] = optional(e.synced_at);
            o["is_favorite"] = e.is_favorite;
            o["entry_type"] = e.entry_type;
            o["has_totp"] = e.has_totp;
            o["custom_fields"] = e.custom_fields;
            o["tags"] = e.tags;
            o["last_used_at"] = optional(e.last_used_at);
            out.push_back(std::move(o));
        }
        auto text = json::write(out);
        benchmark::DoNotOptimize(text);
    }
}
BENCHMARK(BM_GetEntries10kThroughTree)->Unit(benchmark::kMillisecond);

void BM_DispatchSearch10k(benchmark::State& state) {
    auto& b = bench_app();
    for (auto _ : state) {
        // In the generated URLs this text occurs for service numbers 1, 10 to 19 and 100 to 199.
        // That is 111 of 500 numbers, or 2,220 of the 10,000 entries.
        auto text = b.call("get_entries", R"({"search":"servicio1"})");
        benchmark::DoNotOptimize(text);
    }
}
BENCHMARK(BM_DispatchSearch10k)->Unit(benchmark::kMillisecond);

}  // namespace
