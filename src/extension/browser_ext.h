#pragma once

#include "common/json.h"
#include "vault/database.h"
#include "vault/vault.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// The loopback HTTP bridge the browser extension talks to.
namespace browser_ext {

inline constexpr std::uint16_t DEFAULT_PORT = 49153;
inline constexpr std::size_t BODY_LIMIT = 2'097'152;
inline constexpr std::string_view LOG_TARGET = "tessarine_lib::browser_ext";
inline constexpr std::string_view TOKEN_SETTING = "extension_token";

inline constexpr std::string_view ERR_BIND = "Browser ext server error: ";
inline constexpr std::string_view ERR_QUERY = "Failed to deserialize query string: ";
inline constexpr std::string_view ERR_CONTENT_TYPE = "Expected request with `Content-Type: application/json`";
inline constexpr std::string_view ERR_BUFFER = "Failed to buffer the request body: ";
inline constexpr std::string_view ERR_LENGTH_LIMIT = "length limit exceeded";
inline constexpr std::string_view ERR_SYNTAX = "Failed to parse the request body as JSON: ";
inline constexpr std::string_view ERR_SHAPE = "Failed to deserialize the JSON body into the target type: ";

// Request header fields in arrival order, names as sent.
using Headers = std::vector<std::pair<std::string, std::string>>;

// ASCII letter case ignored, as header names compare.
bool iequal(std::string_view a, std::string_view b);
// Blanks and tabs dropped at both ends.
std::string_view trim_ows(std::string_view text);

// The first value of `name`, matched in any letter case.
std::optional<std::string_view> first_header(const Headers& headers, std::string_view name);

// True when the request carries the vault's extension token. The caller holds the
// Vault mutex, since the token is read from the vault's database on every call.
bool auth_ok(const Headers& headers, database::Database& db);

// The host of a page or entry URL as a browser reads it (lower case, international names as
// punycode, "www." and a trailing dot dropped); empty when the text names no valid host.
std::string extract_domain(std::string_view url);

// True when an entry stored for `entry_url` belongs to pages of `domain` (itself or a
// subdomain of the entry's host).
bool domain_matches(std::string_view entry_url, std::string_view domain);
// The same test with the entry's host already extracted.
bool host_matches(std::string_view host, std::string_view domain);

struct SearchQuery {
    std::optional<std::string> url;
};

struct FillReq {
    std::int64_t id = 0;
};

struct SaveReq {
    std::string title;
    std::string username;
    std::string password;
    std::string url;
};

// Form-decoding of a query string; only a repeated `url` is refused.
std::expected<SearchQuery, std::string> parse_search_query(std::string_view query);
// The object form (fields by name, others ignored) or the array form (fields in order).
std::expected<FillReq, std::string> fill_req_from_json(const json::Value& value);
std::expected<SaveReq, std::string> save_req_from_json(const json::Value& value);

struct Reply {
    int status = 200;
    std::string body;
    std::string content_type;  // empty: no content-type header
    Headers headers;
};

// What a search reply can carry of one active entry, with the host of its URL.
struct SearchEntry {
    std::int64_t id = 0;
    std::string title;
    std::string username;
    std::string url;
    bool has_totp = false;
    std::string host;
};

// One search request in a batch; `status` is set to 200, 401, 403 or 500.
struct SearchTicket {
    const Headers* headers = nullptr;
    int status = 0;
};

// The frame of the search route for a batch of requests: under one hold of the Vault
// mutex each request gets its token and lock test, and those that pass share one read
// of the entries. Requests that wait together cost one read instead of one each.
std::vector<SearchEntry> read_for_search(const vault::SharedVault& state, std::span<SearchTicket> tickets);
// The reply of one ticket: the entries of the query's domain (all without one).
Reply search_reply(const SearchTicket& ticket, const std::vector<SearchEntry>& entries, const SearchQuery& query);

Reply handle_status(const vault::SharedVault& state);
Reply handle_search(const vault::SharedVault& state, const Headers& headers, const SearchQuery& query);
Reply handle_fill(const vault::SharedVault& state, const Headers& headers, const FillReq& request);
Reply handle_save(const vault::SharedVault& state, const Headers& headers, const SaveReq& request);

// A running bridge: its own I/O threads, stopped and joined when dropped.
class Server {
public:
    virtual ~Server() = default;
    [[nodiscard]] virtual std::uint16_t port() const = 0;
};

// What one local process may hold of the bridge: a request's head and its body must each
// arrive within their time (an idle kept-alive connection waits for a head), and connections
// beyond the cap are closed as they arrive.
struct Limits {
    std::chrono::milliseconds head_timeout{10'000};
    std::chrono::milliseconds body_timeout{30'000};
    std::size_t max_connections = 256;
};

// Binds 127.0.0.1:`port` (0 picks a free port) and serves on background threads; the
// system's error text when the listener cannot be bound.
std::expected<std::unique_ptr<Server>, std::string> start_server(vault::SharedVault state, std::uint16_t port,
                                                                 Limits limits = {});

// The set-up step's entry: serves for the life of the process and returns at once. A
// listener that cannot be bound leaves one warning line and no bridge.
void serve_browser_ext(vault::SharedVault state, std::uint16_t port = DEFAULT_PORT);

}  // namespace browser_ext
