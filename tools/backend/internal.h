#pragma once

#include "backend.h"
#include "common/json.h"

#include <httplib.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace backend {

// The small cryptographic pieces of the service.
std::string sign_jwt(const json::Value& claims, std::string_view secret);
// The claims of a token signed with `secret`, or the reason it is refused.
std::expected<json::Value, std::string> verify_jwt(std::string_view token, std::string_view secret,
                                                   std::int64_t now);
std::string hash_password(std::string_view password);
bool password_matches(std::string_view password, std::string_view stored);
std::string base32_encode(std::span<const std::uint8_t> bytes);
// RFC 7636 S256: base64url(SHA-256(verifier)).
std::string s256_challenge(std::string_view verifier);
std::string random_token(std::size_t bytes);
std::string random_digits(int count);
std::int64_t unix_now();
// Text placed into the stand-in's own HTML pages.
std::string html_escape(std::string_view text);
std::string now_text();

struct Factor {
    std::string id, friendly_name, factor_type, status, secret_b32, created_at, updated_at;
};

struct User {
    std::string id, email, password_hash, created_at, updated_at, confirmed_at, last_sign_in_at, new_email;
    std::string provider = "email";
    json::Value user_metadata = json::Value::object();
    std::vector<Factor> factors;
};

struct Session {
    std::string user_id;
    std::string aal = "aal1";
};

struct RefreshToken {
    std::string user_id, session_id;
    bool revoked = false;
};

struct Otp {
    std::string code, type;
    std::int64_t expires_at = 0;
};

struct FlowState {
    std::string user_id, challenge;
    std::int64_t expires_at = 0;
};

struct Challenge {
    std::string factor_id, user_id;
    std::int64_t expires_at = 0;
};

enum class ColumnType { Text, Bool, Int, Json, Timestamp };
enum class Default { None, Null, Uuid, Now, Caller, Value };

struct Column {
    std::string name;
    ColumnType type = ColumnType::Text;
    bool nullable = true;
    Default fill = Default::Null;
    json::Value value;  // for Default::Value
};

class State;

// Who is calling: the token's user, or nobody for the anonymous role.
struct Caller {
    std::string user_id;
    std::string email;
    json::Value claims;
    [[nodiscard]] bool anonymous() const { return user_id.empty(); }
};

struct Reply {
    int status = 200;
    std::string body;  // JSON text, or empty
};

// A table of the REST interface. Rows keep the column order; the policy decides which
// rows a caller sees and which rows it may write (the row-level security of the service).
struct TableDef {
    std::string name;
    std::string primary_key = "id";
    std::vector<Column> columns;
    std::function<bool(const json::Value& row, const Caller&)> can_read;
    std::function<bool(const json::Value& row, const Caller&)> can_write;
    // Per operation; each defaults to can_write. Update is asked of the row before and after.
    std::function<bool(const json::Value& row, const Caller&)> can_insert;
    std::function<bool(const json::Value& row, const Caller&)> can_update;
    std::function<bool(const json::Value& row, const Caller&)> can_delete;
    // Column sets that no two rows may share, besides the primary key.
    std::vector<std::vector<std::string>> unique;
    // Triggers, run with the state mutex held after the row was written or removed.
    std::function<void(State&, const json::Value& row, const Caller&)> after_insert;
    std::function<void(State&, const json::Value& row)> after_delete;
};

struct RpcContext;
// Runs with the state mutex held; the state is saved after it.
using RpcHandler = std::function<Reply(RpcContext&, const json::Value& args)>;

struct Scripted {
    std::string method, path;
    int status = 200;
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
    int delay_ms = 0;
    bool drop = false;          // close the connection after `cut_after` body bytes
    std::size_t cut_after = 0;
    int times = 1;
    // Plays on the n-th matching request counted from when it was queued (1: the next one).
    int nth = 1;
    int seen = 0;
    // The route's own handler runs first (the write is stored); the delay, cut or drop then
    // applies to its answer.
    bool run_handler = false;
    // Held until the control API's n-th release, n counting the held scripts in queue order.
    std::optional<std::uint64_t> hold_until;
};

struct Recorded {
    std::string method, target, body;
    int remote_port = 0;
    std::vector<std::pair<std::string, std::string>> headers;
};

inline constexpr std::size_t DEFAULT_MAX_ROWS = 1000;

class State {
public:
    explicit State(Config config);

    std::mutex mutex;  // guards everything below
    Config config;
    std::map<std::string, User> users;                 // by id
    std::map<std::string, RefreshToken> refresh_tokens;  // by token
    std::map<std::string, Session> sessions;             // by session id
    std::map<std::string, Otp> otps;                     // by e-mail
    std::map<std::string, FlowState> flows;              // by authorization code
    std::map<std::string, Challenge> challenges;         // by challenge id
    std::map<std::string, TableDef> tables;
    // Check constraints by table: an error reply for a row that breaks one.
    std::map<std::string, std::function<std::optional<Reply>(const TableDef&, const json::Value& row)>> checks;
    std::map<std::string, std::vector<json::Value>> rows;  // by table name
    // Primary key to position in `rows`, per table; rebuilt whenever it no longer matches.
    std::map<std::string, std::unordered_map<std::string, std::size_t>> row_index;
    // Like a hosted service's max-rows, and at its default: no GET answers more rows than this.
    std::optional<std::size_t> max_rows = DEFAULT_MAX_ROWS;
    std::map<std::string, RpcHandler> rpcs;
    std::deque<Scripted> scripts;
    std::map<std::string, std::pair<std::string, std::string>> media;  // name: type, bytes
    std::map<std::string, std::string> discord_flows;                  // state: user id
    std::vector<Recorded> requests;
    std::map<std::string, std::uint32_t> pwned;  // breached SHA-1 (upper case) → count
    std::vector<json::Value> team_invite_mails;  // what the worker was asked to mail

    User* user_by_email(std::string_view email);
    void log(std::string_view text) const;
    // Marks the state changed and writes the data file (when one is set) at most once a
    // second; the server's flusher writes what is left. Caller holds the mutex.
    void save();
    // Writes the data file now when anything changed since the last write.
    void flush();
    bool dirty = false;
    std::chrono::steady_clock::time_point last_write{};
    void load();
    void reset();

    // Notified on stop so that scripted delays end at once, and on each release of held answers.
    std::condition_variable stopping_cv;
    bool stopping = false;
    std::uint64_t holds_queued = 0;
    std::uint64_t releases = 0;
};

struct RpcContext {
    State& state;
    const Caller& caller;
};

// Replies shaped like the two services' errors.
Reply auth_error(int status, std::string_view error_code, std::string_view msg);
Reply rest_error(int status, std::string_view code, std::string_view message, json::Value details = nullptr,
                 json::Value hint = nullptr);
Reply json_reply(int status, const json::Value& body);

void register_tables(State& state);
// The range service's breached hashes: the fixture file's, before any added by tests.
void seed_pwned(State& state);
void add_pwned_routes(httplib::Server& server, State& state);
// Opening send links: the anonymous `open_send` procedure and the static share page.
void add_send_routes(httplib::Server& server, State& state);
// Inserts a row, or merges the given columns into the row with the same primary key; the
// values are checked and converted as a REST write would. The caller holds the mutex.
std::expected<json::Value, Reply> upsert_row(State& state, const std::string& table, const json::Value& values,
                                             const Caller& owner);

// Trimmed and lower-cased, as the service stores addresses.
std::string normalized_email(std::string_view email);
// A new unconfirmed user without password; the caller holds the mutex.
User& create_user(State& state, const std::string& email);
// The control API's account seeding and editing.
void add_account_control_routes(httplib::Server& server, State& state);
// Adds a table; read defaults to the owner of the primary key, every write to read.
void add_table(State& state, TableDef table);
void register_team_tables(State& state);
void add_team_routes(httplib::Server& server, State& state);
// The text PostgreSQL gives a timestamptz: microseconds, trailing zeros dropped, "+00:00".
std::string pg_timestamp(std::chrono::sys_time<std::chrono::nanoseconds> t);
void add_auth_routes(httplib::Server& server, State& state);
void add_rest_routes(httplib::Server& server, State& state);
void register_profile_tables(State& state);
void add_profile_routes(httplib::Server& server, State& state);

// Registers a route of the services: the request is recorded, and a scripted answer for its
// method and path, when one is queued, is played instead of the handler.
void add_route(httplib::Server& server, State& state, std::string_view method, const std::string& pattern,
               httplib::Server::Handler handler);

// Reads the caller from the Authorization header: nothing for no header or the anonymous
// key, an error reply for a token that is not a valid, unexpired one of ours.
std::expected<Caller, Reply> read_caller(State& state, const httplib::Request& req, bool auth_service);
// The `apikey` gate in front of the authentication and REST services.
std::optional<Reply> check_apikey(const State& state, const httplib::Request& req);
void send(httplib::Response& res, const Reply& reply);

}  // namespace backend
