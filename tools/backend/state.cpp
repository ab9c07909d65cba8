/*
 * Keeps the backend's state in memory, mirrors part of it to a JSON file, and turns request
 * headers into a caller or an error reply. Code that changes the state calls save(), which marks
 * it dirty and hands over to flush() at most once a second; load() reads the same document back.
 * None of the State methods here lock the mutex, so callers hold it around a change and its
 * save(). The free functions below build replies in two error shapes and decide who is calling
 * before a handler touches any data.
 */
#include "internal.h"

#include "cloud/client.h"

#include <fmt/format.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace backend {

// With no configured jwt_secret a fresh random one is made, so tokens signed by an earlier run
// stop verifying after a restart. The tables registered here are the ones load() later accepts
// rows for.
State::State(Config cfg) : config(std::move(cfg)) {
    if (config.anon_key.empty()) config.anon_key = std::string(cloud::client::DEFAULT_ANON_KEY);
    if (config.jwt_secret.empty()) config.jwt_secret = random_token(32);
    register_tables(*this);
    seed_pwned(*this);
}

// Scans all users and compares exactly, so the caller normalizes the address first, as
// answer_invitation does. The pointer leads into the users map and is good only while that entry
// stays there.
User* State::user_by_email(std::string_view email) {
    for (auto& [id, user] : users) {
        if (user.email == email) return &user;
    }
    return nullptr;
}

void State::log(std::string_view text) const {
    if (config.log) fmt::print(stderr, "tessarine-backend: {}\n", text);
}

namespace {

// The key names are the ones load() reads back; a key renamed here alone would come back as an
// empty string.
json::Value factor_to_json(const Factor& f) {
    return {{"id", f.id},         {"friendly_name", f.friendly_name}, {"factor_type", f.factor_type},
            {"status", f.status}, {"secret", f.secret_b32},           {"created_at", f.created_at},
            {"updated_at", f.updated_at}};
}

// A missing key and a value that is not a string both give an empty string, so load() can read an
// incomplete record without failing.
std::string text_of(const json::Value& object, const char* key) {
    const json::Value* v = json::member(object, key);
    return v != nullptr && v->is_string() ? v->get<std::string>() : std::string();
}

}  // namespace

// A call inside the one-second window leaves the change in memory with dirty set, and a later
// save() or flush() writes it. With calls at 0.0, 0.4 and 1.2 seconds, the first and third write,
// and the third also carries the change from 0.4.
void State::save() {
    if (config.data_file.empty()) return;
    dirty = true;
    // One write a second at most: a write per request made every row cost a copy of the file.
    if (std::chrono::steady_clock::now() - last_write < std::chrono::seconds(1)) return;
    flush();
}

// Ignores the one-second limit that save() applies, so it can be called directly to push out
// pending changes. With nothing dirty it does no work.
void State::flush() {
    if (config.data_file.empty() || !dirty) return;
    dirty = false;
    last_write = std::chrono::steady_clock::now();
    // Only users, refresh tokens, sessions and table rows go into the document. One-time codes,
    // flows, challenges and the test controls live in memory and are gone after a restart.
    json::Value doc = json::Value::object();
    json::Value user_list = json::Value::array();
    for (const auto& [id, u] : users) {
        json::Value factors = json::Value::array();
        for (const Factor& f : u.factors) factors.push_back(factor_to_json(f));
        user_list.push_back({{"id", u.id},
                             {"email", u.email},
                             {"password_hash", u.password_hash},
                             {"created_at", u.created_at},
                             {"updated_at", u.updated_at},
                             {"confirmed_at", u.confirmed_at},
                             {"last_sign_in_at", u.last_sign_in_at},
                             {"new_email", u.new_email},
                             {"provider", u.provider},
                             {"user_metadata", u.user_metadata},
                             {"factors", factors}});
    }
    doc["users"] = user_list;
    json::Value tokens = json::Value::object();
    for (const auto& [token, t] : refresh_tokens) {
        tokens[token] = {{"user_id", t.user_id}, {"session_id", t.session_id}, {"revoked", t.revoked}};
    }
    doc["refresh_tokens"] = tokens;
    json::Value session_map = json::Value::object();
    for (const auto& [sid, session] : sessions) session_map[sid] = {{"user_id", session.user_id}, {"aal", session.aal}};
    doc["sessions"] = session_map;
    json::Value table_rows = json::Value::object();
    for (const auto& [name, list] : rows) table_rows[name] = list;
    doc["rows"] = table_rows;

    // The document goes to a temporary file that is then renamed over the real one. If writing
    // stops early, the previous data file is still whole.
    const std::string tmp = config.data_file + ".tmp";
    {
        // The inner block closes the stream, and so flushes its buffer, before the file is
        // renamed.
        std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
        out << json::write(doc);
        if (!out) {
            log(fmt::format("no se pudo escribir {}", tmp));
            return;
        }
    }
    std::error_code ec;
    // The file holds password hashes, tokens and second-factor keys: owner only.
    std::filesystem::permissions(tmp, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write, ec);
    std::filesystem::rename(tmp, config.data_file, ec);
    if (ec) log(fmt::format("no se pudo escribir {}: {}", config.data_file, ec.message()));
}

// Adds to what is already in memory and clears nothing first; an entry with the same key is
// replaced. A missing file is normal on a first run and leaves the state as the constructor built
// it.
void State::load() {
    if (config.data_file.empty() || !std::filesystem::exists(config.data_file)) return;
    std::ifstream in(config.data_file, std::ios::binary);
    std::stringstream buffer;
    buffer << in.rdbuf();
    auto doc = json::parse_strict(buffer.str());
    if (!doc || !doc->is_object()) {
        log(fmt::format("{} ilegible; se empieza vacío", config.data_file));
        return;
    }
    if (const json::Value* list = json::member(*doc, "users"); list != nullptr && list->is_array()) {
        for (const json::Value& u : *list) {
            User user;
            user.id = text_of(u, "id");
            user.email = text_of(u, "email");
            user.password_hash = text_of(u, "password_hash");
            user.created_at = text_of(u, "created_at");
            user.updated_at = text_of(u, "updated_at");
            user.confirmed_at = text_of(u, "confirmed_at");
            user.last_sign_in_at = text_of(u, "last_sign_in_at");
            user.new_email = text_of(u, "new_email");
            user.provider = text_of(u, "provider");
            if (const json::Value* m = json::member(u, "user_metadata"); m != nullptr && m->is_object()) {
                user.user_metadata = *m;
            }
            if (const json::Value* fs = json::member(u, "factors"); fs != nullptr && fs->is_array()) {
                for (const json::Value& f : *fs) {
                    // Filled by position, so this order has to follow the order of the fields in
                    // Factor.
                    user.factors.push_back({text_of(f, "id"), text_of(f, "friendly_name"), text_of(f, "factor_type"),
                                            text_of(f, "status"), text_of(f, "secret"), text_of(f, "created_at"),
                                            text_of(f, "updated_at")});
                }
            }
            // A user without an id has no key to be stored under and is dropped. std::move is only
            // a cast here, so user.id is still intact when it is used as the key; of two users
            // with one id, the later wins.
            if (!user.id.empty()) users[user.id] = std::move(user);
        }
    }
    if (const json::Value* tokens = json::member(*doc, "refresh_tokens"); tokens != nullptr && tokens->is_object()) {
        for (const auto& [token, t] : tokens->items()) {
            const json::Value* revoked = json::member(t, "revoked");
            refresh_tokens[token] = {text_of(t, "user_id"), text_of(t, "session_id"),
                                     revoked != nullptr && revoked->is_boolean() && revoked->get<bool>()};
        }
    }
    if (const json::Value* s = json::member(*doc, "sessions"); s != nullptr && s->is_object()) {
        for (const auto& [sid, session] : s->items()) sessions[sid] = {text_of(session, "user_id"), text_of(session, "aal")};
    }
    if (const json::Value* t = json::member(*doc, "rows"); t != nullptr && t->is_object()) {
        for (const auto& [name, list] : t->items()) {
            // Rows of a table that is not registered are skipped, and the next flush() then writes
            // the file without them. An accepted list replaces the table's current rows as a
            // whole.
            if (tables.contains(name) && list.is_array()) rows[name] = std::vector<json::Value>(list.begin(), list.end());
        }
    }
}

// Empties the data but keeps the configuration, the registered tables and the procedures, so the
// server goes on running. Each table keeps its entry in rows and loses just its contents.
void State::reset() {
    users.clear();
    refresh_tokens.clear();
    sessions.clear();
    otps.clear();
    flows.clear();
    challenges.clear();
    for (auto& [name, list] : rows) list.clear();
    row_index.clear();
    max_rows = DEFAULT_MAX_ROWS;
    scripts.clear();
    releases = holds_queued;  // nothing stays held past a reset
    requests.clear();
    seed_pwned(*this);
    media.clear();
    discord_flows.clear();
    team_invite_mails.clear();
    save();
}

// Error shape of the auth endpoints: the number in "code" repeats the HTTP status, and the text
// code sits in "error_code". In rest_error "code" is itself the text code.
Reply auth_error(int status, std::string_view error_code, std::string_view msg) {
    return json_reply(status, json::Value{{"code", status}, {"error_code", error_code}, {"msg", msg}});
}

Reply rest_error(int status, std::string_view code, std::string_view message, json::Value details, json::Value hint) {
    return json_reply(status, json::Value{{"code", code}, {"details", details}, {"hint", hint}, {"message", message}});
}

Reply json_reply(int status, const json::Value& body) { return {status, json::write(body)}; }

void send(httplib::Response& res, const Reply& reply) {
    res.status = reply.status;
    // An empty body, as in the 204 reply of log_team_action, goes out without a JSON content type.
    if (!reply.body.empty()) res.set_content(reply.body, "application/json");
}

// An empty optional means the key matched and the request may go on; otherwise the value is the
// reply to send.
std::optional<Reply> check_apikey(const State& state, const httplib::Request& req) {
    if (!req.has_header("apikey")) {
        return json_reply(401, json::Value{{"message", "No API key found in request"}, {"hint", "No `apikey` request header or url param was found."}});
    }
    if (req.get_header_value("apikey") != state.config.anon_key) {
        return json_reply(401, json::Value{{"message", "Invalid API key"}, {"hint", "Double check your Supabase `anon` or `service_role` API key."}});
    }
    return std::nullopt;
}

// Gives an anonymous Caller when there is no Authorization header or when it carries the anon key,
// a Caller with claims for a verified token, and otherwise the error reply to send. auth_service
// picks the error shape and adds the check for a live session.
std::expected<Caller, Reply> read_caller(State& state, const httplib::Request& req, bool auth_service) {
    if (!req.has_header("Authorization")) return Caller{};
    const std::string header = req.get_header_value("Authorization");
    constexpr std::string_view bearer = "Bearer ";
    // The scheme is matched without regard to case, so "bearer abc" passes too. The casts are
    // needed because std::tolower is undefined for negative char values.
    if (header.size() < bearer.size() || !std::equal(bearer.begin(), bearer.end(), header.begin(), [](char a, char b) {
            return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
        })) {
        if (auth_service) return std::unexpected(auth_error(401, "no_authorization", "This endpoint requires a Bearer token"));
        return std::unexpected(rest_error(401, "PGRST301", "Missing bearer token"));
    }
    const std::string token = header.substr(bearer.size());
    // Compared before verify_jwt, so the anon key is accepted without having to verify against
    // jwt_secret.
    if (token == state.config.anon_key) return Caller{};
    auto claims = verify_jwt(token, state.config.jwt_secret, unix_now());
    if (!claims) {
        if (auth_service) {
            return std::unexpected(auth_error(403, "bad_jwt", fmt::format("invalid JWT: unable to parse or verify signature, {}", claims.error())));
        }
        // Depends on the exact wording of the error from verify_jwt. If that text changed, expired
        // tokens would be reported as PGRST301 instead of PGRST303.
        const bool expired = claims.error() == "token is expired";
        return std::unexpected(rest_error(401, expired ? "PGRST303" : "PGRST301", expired ? "JWT expired" : "JWT invalid"));
    }
    Caller caller;
    caller.user_id = text_of(*claims, "sub");
    caller.email = text_of(*claims, "email");
    // The claims are moved only after sub and email were read from them; session_id below is
    // therefore read from caller.claims.
    caller.claims = std::move(*claims);
    if (auth_service) {
        const std::string sid = text_of(caller.claims, "session_id");
        std::lock_guard lock(state.mutex);
        // A correctly signed, unexpired token is still refused once its session or its user has
        // been removed, for example by reset().
        if (!state.sessions.contains(sid) || !state.users.contains(caller.user_id)) {
            return std::unexpected(auth_error(403, "session_not_found", "Session from session_id claim in JWT does not exist"));
        }
    }
    return caller;
}

}  // namespace backend
