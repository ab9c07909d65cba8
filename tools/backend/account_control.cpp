/*
 * Serves HTTP routes under /__control/accounts that create accounts in the shared State and then
 * read or change them by id. A request body is first parsed into a JSON object, and bad input is
 * turned into an error Reply before any state is touched. Creation runs through seed_account,
 * which takes the lock itself; the routes for an existing account share one wrapper that locks,
 * looks up the user, runs a small handler, saves and sends. The helpers that read users and
 * profile rows take no lock, so they rely on state.mutex being held already.
 */
#include "internal.h"

#include "cloud/telemetry.h"
#include "vault/totp.h"

#include <fmt/format.h>

namespace backend {

namespace {

// Capture group 1 is the account id. It cannot contain a slash, so a suffix such as /profile never
// becomes part of the id.
constexpr std::string_view ACCOUNT_ROUTE = R"(/__control/accounts/([^/]+))";

std::expected<json::Value, Reply> object_body(const httplib::Request& req) {
    // An empty body counts as {}, so GET and the POST actions can be called without one. Valid
    // JSON that is not an object, such as [1], gets the same 400 as a syntax error.
    auto parsed = json::parse_strict(req.body.empty() ? std::string_view("{}") : std::string_view(req.body));
    if (!parsed || !parsed->is_object()) {
        return std::unexpected(auth_error(400, "bad_json", "Could not parse request body as JSON"));
    }
    return std::move(*parsed);
}

// A member that must be of one JSON type when present.
template <class Check>
const json::Value* optional_member(const json::Value& body, const char* key, Check is_type) {
    // Absent and wrongly typed members both give nullptr, so a caller that must reject a wrong
    // type has to run wrong_type first.
    const json::Value* v = json::member(body, key);
    return v != nullptr && is_type(*v) ? v : nullptr;
}

// An empty result means the member is absent or well typed; a Reply is the refusal to send back.
std::optional<Reply> wrong_type(const json::Value& body, const char* key, bool (*is_type)(const json::Value&)) {
    const json::Value* v = json::member(body, key);
    if (v == nullptr || is_type(*v)) return std::nullopt;
    return auth_error(400, "validation_failed", fmt::format("{} has the wrong type", key));
}

bool is_text(const json::Value& v) { return v.is_string(); }
bool is_flag(const json::Value& v) { return v.is_boolean(); }
bool is_object(const json::Value& v) { return v.is_object(); }

json::Value profile_of(State& state, const std::string& user_id) {
    // Linear scan for the row whose id equals the user id. Without a match the result is JSON
    // null, so the account still has a "profile" member.
    for (const json::Value& row : state.rows["user_profiles"]) {
        const json::Value* id = json::member(row, "id");
        if (id != nullptr && *id == user_id) return row;
    }
    return nullptr;
}

// Builds the public view of an account: factors show only id and status, leaving out their secret,
// and "confirmed" is derived from whether confirmed_at is set.
json::Value account_json(State& state, const User& user) {
    json::Value factors = json::Value::array();
    for (const Factor& f : user.factors) factors.push_back({{"id", f.id}, {"status", f.status}});
    return {{"id", user.id},
            {"email", user.email},
            {"confirmed", !user.confirmed_at.empty()},
            {"user_metadata", user.user_metadata},
            {"profile", profile_of(state, user.id)},
            {"factors", factors}};
}

// email (required), password (the login password a client sends), confirmed (default
// true), user_metadata, profile (columns of user_profiles), totp_secret (Base32) with
// factor_status (default "verified").
Reply seed_account(State& state, const json::Value& body) {
    // The first entry spells out std::pair so that the list's element type can be deduced; the
    // others convert to it. The first member with a wrong type decides the reply.
    for (auto [key, check] : {std::pair{"email", &is_text}, {"password", &is_text}, {"confirmed", &is_flag},
                              {"user_metadata", &is_object}, {"profile", &is_object}, {"totp_secret", &is_text},
                              {"factor_status", &is_text}}) {
        if (auto refused = wrong_type(body, key, check)) return *refused;
    }
    const json::Value* email_value = optional_member(body, "email", is_text);
    // A missing email becomes an empty string, which has no @ and is refused below. That check is
    // what makes the member required.
    const std::string email = email_value != nullptr ? normalized_email(email_value->get<std::string>()) : "";
    if (email.find('@') == std::string::npos) {
        return auth_error(400, "validation_failed", "Unable to validate email address: invalid format");
    }
    std::string secret;
    if (const json::Value* s = optional_member(body, "totp_secret", is_text)) {
        secret = s->get<std::string>();
        if (!totp::base32_decode(secret)) return auth_error(400, "validation_failed", "totp_secret is not Base32");
    }
    // The duplicate check and the insertion share one lock, so two requests with the same email
    // cannot both create a user.
    std::lock_guard lock(state.mutex);
    if (state.user_by_email(email) != nullptr) {
        return auth_error(422, "email_exists", "A user with this email address has already been registered");
    }
    User& user = create_user(state, email);
    if (const json::Value* p = optional_member(body, "password", is_text)) user.password_hash = hash_password(p->get<std::string>());
    const json::Value* confirmed = optional_member(body, "confirmed", is_flag);
    // Only an explicit false skips the confirmation time; leaving the member out confirms the
    // account.
    if (confirmed == nullptr || confirmed->get<bool>()) user.confirmed_at = now_text();
    if (const json::Value* m = optional_member(body, "user_metadata", is_object)) user.user_metadata = *m;
    // factor_status has no effect without a secret, because no factor is added then.
    if (!secret.empty()) {
        const json::Value* status = optional_member(body, "factor_status", is_text);
        user.factors.push_back({cloud::telemetry::random_uuid_v4(), "Autenticador", "totp",
                                status != nullptr ? status->get<std::string>() : "verified", secret, now_text(),
                                now_text()});
    }
    if (const json::Value* profile = optional_member(body, "profile", is_object)) {
        json::Value row = *profile;
        // The new user's id overrides any id in the supplied profile, so the row always belongs to
        // this account.
        row["id"] = user.id;
        if (auto stored = upsert_row(state, "user_profiles", row, Caller{user.id, user.email, nullptr}); !stored) {
            // A refused profile row undoes the creation, so the same email can be seeded again.
            // The user reference is dangling after the erase and must not be used.
            state.users.erase(user.id);
            return stored.error();
        }
    }
    state.save();
    return json_reply(201, account_json(state, user));
}

using AccountHandler = std::function<Reply(State&, User&, const json::Value& body)>;

// Registers one route for an existing account. The handler runs with state.mutex held and a valid
// User, and leaves saving and sending to the wrapper. The state is captured by reference, so it
// must outlive the server.
void add_account_route(httplib::Server& server, State& state, const char* method, const std::string& suffix,
                       AccountHandler handler) {
    httplib::Server::Handler wrapped = [&state, handler = std::move(handler)](const httplib::Request& req,
                                                                             httplib::Response& res) {
        auto body = object_body(req);
        if (!body) return send(res, body.error());
        std::lock_guard lock(state.mutex);
        const auto it = state.users.find(req.matches[1]);
        if (it == state.users.end()) return send(res, auth_error(404, "user_not_found", "User not found"));
        Reply reply = handler(state, it->second, *body);
        state.save();
        send(res, reply);
    };
    // With suffix "/metadata", a request for /__control/accounts/u1/metadata matches and yields
    // "u1" as matches[1].
    const std::string pattern = std::string(ACCOUNT_ROUTE) + suffix;
    if (std::string_view(method) == "GET") server.Get(pattern, wrapped);
    if (std::string_view(method) == "PATCH") server.Patch(pattern, wrapped);
    if (std::string_view(method) == "POST") server.Post(pattern, wrapped);
}

}  // namespace

void add_account_control_routes(httplib::Server& server, State& state) {
    // Creation bypasses add_account_route because there is no user to look up yet and seed_account
    // locks the mutex itself.
    server.Post("/__control/accounts", [&state](const httplib::Request& req, httplib::Response& res) {
        auto body = object_body(req);
        send(res, body ? seed_account(state, *body) : body.error());
    });
    add_account_route(server, state, "GET", "", [](State& s, User& user, const json::Value&) {
        return json_reply(200, account_json(s, user));
    });
    // Members given replace the stored ones; a null member is removed.
    add_account_route(server, state, "PATCH", "/metadata", [](State& s, User& user, const json::Value& body) {
        // The merge is one level deep: stored {"a":1,"b":2} patched with {"a":null,"c":3} becomes
        // {"b":2,"c":3}, while a nested object is replaced whole.
        for (const auto& [key, value] : body.items()) {
            if (value.is_null()) user.user_metadata.erase(key);
            else user.user_metadata[key] = value;
        }
        user.updated_at = now_text();
        return json_reply(200, account_json(s, user));
    });
    add_account_route(server, state, "PATCH", "/profile", [](State& s, User& user, const json::Value& body) {
        json::Value row = body;
        // The id comes from the path, so an id in the body cannot redirect the write to another
        // account's row.
        row["id"] = user.id;
        auto stored = upsert_row(s, "user_profiles", row, Caller{user.id, user.email, nullptr});
        return stored ? json_reply(200, account_json(s, user)) : stored.error();
    });
    // Every refresh token of the account stops working; its access tokens run until expiry.
    add_account_route(server, state, "POST", "/revoke", [](State& s, User& user, const json::Value&) {
        // Tokens are marked rather than erased, and the sessions stay in place, unlike in the
        // sign-out route.
        for (auto& [token, record] : s.refresh_tokens) {
            if (record.user_id == user.id) record.revoked = true;
        }
        return Reply{204, ""};
    });
    // What a sign-out on another device does: every session of the account ends, with its refresh
    // tokens; access tokens still pass the data tables until they expire, not the auth service.
    add_account_route(server, state, "POST", "/sign-out", [](State& s, User& user, const json::Value&) {
        // Sessions must go first, since the next step finds tokens by their missing session. It
        // does not compare owners, so a token of any account whose session is gone is dropped too.
        std::erase_if(s.sessions, [&](const auto& session) { return session.second.user_id == user.id; });
        std::erase_if(s.refresh_tokens, [&](const auto& token) { return !s.sessions.contains(token.second.session_id); });
        return Reply{204, ""};
    });
}

}  // namespace backend
