/*
 * Serves ranges of breached SHA-1 hashes from an in-memory map of hash to count. seed_pwned fills
 * the map from embedded text, the control route adds single hashes, and the range route returns
 * those that share a five-character prefix. Both routes take state.mutex around the map.
 */
#include "internal.h"

#include "sync/pwned.h"

#include <fmt/format.h>

#include <algorithm>
#include <random>
#include <string_view>

namespace embedded {
extern const std::string_view pwned_fixture;
}

namespace backend {

namespace {

constexpr std::size_t HASH_LEN = 40;
constexpr std::size_t PREFIX_LEN = 5;
constexpr std::size_t PADDED_MIN = 800;
constexpr std::size_t PADDED_MAX = 1000;

bool all_hex(std::string_view text) {
    return std::ranges::all_of(text, [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; });
}

std::string upper(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return out;
}

// The range body of `prefix`: "SUFFIX:COUNT" lines ending in CR LF, sorted by suffix as the
// public service sends them; padding mixes in random suffixes with count 0.
std::string range_body(const State& state, const std::string& prefix, bool padding) {
    std::map<std::string, std::uint32_t> lines;
    // The map is ordered, so hashes with a common prefix lie together: the scan starts at the
    // first key not below the prefix and stops at the first that does not begin with it.
    for (auto it = state.pwned.lower_bound(prefix); it != state.pwned.end() && it->first.starts_with(prefix); ++it) {
        lines[it->first.substr(PREFIX_LEN)] = it->second;
    }
    if (padding) {
        static thread_local std::mt19937_64 random{std::random_device{}()};
        const std::size_t target = std::uniform_int_distribution<std::size_t>(PADDED_MIN, PADDED_MAX)(random);
        std::uniform_int_distribution<int> digit(0, 15);
        // Counts the map's size rather than the rounds, because a random suffix may repeat.
        // try_emplace leaves a real count in place when a padding suffix collides with it.
        while (lines.size() < target) {
            std::string suffix(cloud::pwned::SUFFIX_LEN, '0');
            for (char& c : suffix) c = "0123456789ABCDEF"[digit(random)];
            lines.try_emplace(std::move(suffix), 0);
        }
    }
    std::string body;
    for (const auto& [suffix, count] : lines) body += fmt::format("{}:{}\r\n", suffix, count);
    return body;
}

}  // namespace

// Replaces the map's contents. Lines whose hash or count cannot be read are skipped, and of two
// lines for one hash the later wins.
void seed_pwned(State& state) {
    state.pwned.clear();
    std::string_view rest = embedded::pwned_fixture;
    while (!rest.empty()) {
        const std::size_t end = rest.find('\n');
        std::string_view line = rest.substr(0, end);
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
        line = line.substr(0, line.find('#'));
        const std::size_t colon = line.find(':');
        if (colon != HASH_LEN || !all_hex(line.substr(0, colon))) continue;
        // With ":42 " after the 40-character hash, the colon is at 40 and the space at 43, so the
        // length is 43 - 40 - 1 = 2. Without a space the length overshoots and substr stops at the
        // line's end.
        const auto count = cloud::pwned::parse_count(line.substr(colon + 1, line.find(' ', colon) - colon - 1));
        if (count) state.pwned[upper(line.substr(0, colon))] = *count;
    }
}

void add_pwned_routes(httplib::Server& server, State& state) {
    add_route(server, state, "GET", R"(/pwned/range/([^/]*))", [&state](const httplib::Request& req, httplib::Response& res) {
        const std::string prefix = req.matches[1];
        if (prefix.size() != PREFIX_LEN || !all_hex(prefix)) {
            res.status = 400;
            res.set_content("The hash prefix was not in a valid format", "text/plain");
            return;
        }
        const bool padding = req.get_header_value("Add-Padding") == "true";
        std::lock_guard lock(state.mutex);
        res.set_content(range_body(state, upper(prefix), padding), "text/plain");
    });
    // Adds one breached hash: {"password": …} or {"sha1": …}, with its "count".
    server.Post("/__control/pwned", [&state](const httplib::Request& req, httplib::Response& res) {
        auto doc = json::parse_strict(req.body);
        const json::Value* password = doc ? json::member(*doc, "password") : nullptr;
        const json::Value* sha1 = doc ? json::member(*doc, "sha1") : nullptr;
        const json::Value* count = doc ? json::member(*doc, "count") : nullptr;
        std::string hash;
        // A password takes precedence over a sha1 sent beside it.
        if (password != nullptr && password->is_string()) hash = cloud::pwned::sha1_hex(password->get<std::string>());
        else if (sha1 != nullptr && sha1->is_string()) hash = upper(sha1->get<std::string>());
        // A missing count becomes an error value, so the test below covers missing and unreadable
        // alike. It also checks the limit before the cast, which would turn 4294967296 into 0.
        const auto n = count != nullptr ? json::to_u64(*count) : std::unexpected(std::string());
        if (hash.size() != HASH_LEN || !all_hex(hash) || !n || *n > UINT32_MAX) {
            return send(res, json_reply(400, json::Value{{"message", "needs password or sha1, and a 32-bit count"}}));
        }
        std::lock_guard lock(state.mutex);
        state.pwned[hash] = static_cast<std::uint32_t>(*n);
        res.status = 204;
    });
}

}  // namespace backend
