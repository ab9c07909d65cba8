/*
 * Asks a breach service how often passwords have turned up in leaks, sending only the first part
 * of each SHA-1 hash. The service answers with the suffixes that share this prefix, and the match
 * against the full hash happens here. The single check scans the body for its suffix; the check of
 * many groups entries by hash and prefix, so each prefix costs one request, and looks its hashes
 * up in a parsed map. Both use the same fetch, which rejects a body without one well-formed line,
 * so an unrelated page is not read as "no hits".
 */
#include "sync/pwned.h"

#include "build_settings.h"
#include "common/http.h"
#include "common/text.h"

#include <fmt/format.h>
#include <openssl/evp.h>

#include <array>
#include <cstdlib>
#include <map>
#include <set>

namespace cloud::pwned {

namespace {

constexpr std::string_view HEX_DIGITS = "0123456789ABCDEF";

char ascii_upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Each line of the body without its LF (and a CR right before it); a last line without LF counts.
template <class F>
void for_each_line(std::string_view body, F&& visit) {
    while (!body.empty()) {
        const std::size_t end = body.find('\n');
        std::string_view line = body.substr(0, end);
        if (end != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
        visit(line);
        if (end == std::string_view::npos) break;
        body.remove_prefix(end + 1);
    }
}

// Both views point into the response body and are valid only as long as it is.
struct RangeLine {
    std::string_view suffix;
    std::string_view count;
};

// The trimmed halves around the first ":"; nothing for a blank line or one without ":".
std::optional<RangeLine> split_line(std::string_view line) {
    line = text::trim_white_space(line);
    if (line.empty()) return std::nullopt;
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    return RangeLine{text::trim_white_space(line.substr(0, colon)), text::trim_white_space(line.substr(colon + 1))};
}

// Ignores ASCII case: sha1_hex writes capitals, while a body may hold either.
bool same_suffix(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (ascii_upper(a[i]) != ascii_upper(b[i])) return false;
    }
    return true;
}

// Padding asks the service to mix in made-up lines with count 0, so that the response size tells
// less about the prefix.
http::Headers range_headers(bool with_user_agent) {
    http::Headers headers{{"Add-Padding", "true"}};
    if (with_user_agent) headers.emplace_back("User-Agent", std::string(USER_AGENT));
    return headers;
}

// One range request: the body as text, or the error text the commands answer.
std::expected<std::string, std::string> fetch_range(http::Client& client, std::string_view prefix,
                                                    bool with_user_agent) {
    auto response = client.send("GET", range_url(prefix), range_headers(with_user_agent));
    if (!response) return std::unexpected(std::move(response.error().message));
    if (!response->ok()) return std::unexpected(status_error(response->status));
    std::string body = text::utf8_lossy(response->body);
    if (!holds_range_line(body)) return std::unexpected(std::string(ERR_INVALID_RANGE));
    return body;
}

}  // namespace

// Two capital digits per byte, high half first: 0x3F gives "3F". SHA-1's 20 bytes make 40
// characters. parse_range_body capitalizes its keys too, so suffixes can be looked up directly.
std::string sha1_hex(std::string_view password) {
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int length = 0;
    EVP_Digest(password.data(), password.size(), digest.data(), &length, EVP_sha1(), nullptr);
    std::string out;
    out.reserve(length * 2);
    for (unsigned int i = 0; i < length; ++i) {
        out += HEX_DIGITS[digest[i] >> 4];
        out += HEX_DIGITS[digest[i] & 15];
    }
    return out;
}

std::optional<std::uint32_t> parse_count(std::string_view text) {
    if (text.starts_with('+')) text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    std::uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
        // Tested after every digit, so the 64-bit value cannot overflow however long the text is:
        // 4294967295 passes, 4294967296 does not.
        if (value > UINT32_MAX) return std::nullopt;
    }
    return static_cast<std::uint32_t>(value);
}

RangeMap parse_range_body(std::string_view body) {
    RangeMap map;
    for_each_line(body, [&](std::string_view raw) {
        const auto line = split_line(raw);
        if (!line) return;
        const auto count = parse_count(line->count);
        // Zero counts are padding and would otherwise be reported as hits.
        if (!count || *count == 0) return;
        std::string key(line->suffix);
        for (char& c : key) c = ascii_upper(c);
        map.insert_or_assign(std::move(key), *count);
    });
    return map;
}

bool holds_range_line(std::string_view body) {
    bool found = false;
    for_each_line(body, [&](std::string_view raw) {
        // for_each_line has no early exit, so the lines after a match are skipped here.
        if (found) return;
        const auto line = split_line(raw);
        if (!line || line->suffix.size() != SUFFIX_LEN) return;
        for (char c : line->suffix) {
            if (!is_hex(c)) return;
        }
        // A count of zero is enough, so a body made only of padding passes as a valid answer
        // without hits.
        found = parse_count(line->count).has_value();
    });
    return found;
}

std::string service_url() {
    // A non-empty environment value replaces the built-in address; an empty one counts as unset.
    const char* value = std::getenv(std::string(ENV_PWNED_URL).c_str());
    if (value != nullptr && *value != '\0') return value;
    return TESSARINE_PWNED_BASE_URL;
}

std::string range_url(std::string_view prefix) { return fmt::format("{}/range/{}", service_url(), prefix); }

std::string status_error(long status) {
    const std::string_view phrase = http::reason_phrase(status);
    return fmt::format("HIBP HTTP {} {}", status, phrase.empty() ? "<unknown status code>" : phrase);
}

json::Value to_json(const BreachHit& hit) {
    json::Value out = json::Value::object();
    out["id"] = hit.id;
    out["hit_count"] = hit.hit_count;
    return out;
}

// Zero means not listed, or listed with a zero or unreadable count; only a failed fetch is an
// error. An empty password is hashed and looked up like any other, unlike in check_passwords.
std::expected<std::uint32_t, std::string> check_password(std::string_view password) {
    const std::string hash = sha1_hex(password);
    const std::string_view suffix = std::string_view(hash).substr(PREFIX_LEN);
    http::Client client(CHECK_TIMEOUT);
    auto body = fetch_range(client, std::string_view(hash).substr(0, PREFIX_LEN), false);
    if (!body) return std::unexpected(std::move(body.error()));
    std::optional<std::uint32_t> count;
    for_each_line(*body, [&](std::string_view raw) {
        if (count) return;
        std::string_view line = raw;
        const std::size_t colon = line.find(':');
        if (colon == std::string_view::npos) return;
        if (!same_suffix(text::trim_white_space(line.substr(0, colon)), suffix)) return;
        count = parse_count(text::trim_white_space(line.substr(colon + 1))).value_or(0);
    });
    return count.value_or(0);
}

// Hits come out in hash order, not in the order of `entries`, and passwords without a hit are
// absent. One failed request discards the hits already gathered.
std::expected<std::vector<BreachHit>, std::string> check_passwords(
    const std::vector<std::pair<std::int64_t, std::string>>& entries) {
    // Equal passwords share a key: if entries 1 and 3 hold the same text and 2 another, there are
    // two keys, one of them with ids 1 and 3.
    std::map<std::string, std::vector<std::int64_t>> ids_by_hash;
    for (const auto& [id, password] : entries) {
        if (!password.empty()) ids_by_hash[sha1_hex(password)].push_back(id);
    }
    std::map<std::string, std::set<std::string>> hashes_by_prefix;
    for (const auto& [hash, ids] : ids_by_hash) hashes_by_prefix[hash.substr(0, PREFIX_LEN)].insert(hash);

    std::vector<BreachHit> hits;
    if (hashes_by_prefix.empty()) return hits;
    http::Client client(VAULT_CHECK_TIMEOUT);
    for (const auto& [prefix, hashes] : hashes_by_prefix) {
        auto body = fetch_range(client, prefix, true);
        if (!body) return std::unexpected(std::move(body.error()));
        const RangeMap range = parse_range_body(*body);
        for (const std::string& hash : hashes) {
            const auto found = range.find(hash.substr(PREFIX_LEN));
            if (found == range.end()) continue;
            for (std::int64_t id : ids_by_hash[hash]) hits.push_back({id, found->second});
        }
    }
    return hits;
}

}  // namespace cloud::pwned
