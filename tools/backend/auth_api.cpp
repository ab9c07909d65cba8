/*
 * Serves account sign-up, sign-in, session and second-factor requests over HTTP from the in-memory
 * State. Most routes are wrapped by add, which checks the API key and the caller and parses the
 * JSON body before a handler runs; the browser sign-in page skips that wrapper. Handlers take the
 * state mutex themselves, look up or change users, codes and factors, and answer with a Reply. The
 * sign-in paths all end in issue_session, which ties an access token and a refresh token to one
 * session id. Sign-in by browser takes two requests: the page stores a flow under a code, then the
 * token route redeems it.
 */
#include "internal.h"

#include "cloud/telemetry.h"
#include "vault/crypto.h"
#include "vault/totp.h"

#include <fmt/format.h>

#include <algorithm>

namespace backend {

std::string normalized_email(std::string_view email) {
    std::size_t a = 0, b = email.size();
    while (a < b && std::isspace(static_cast<unsigned char>(email[a]))) ++a;
    while (b > a && std::isspace(static_cast<unsigned char>(email[b - 1]))) --b;
    std::string out(email.substr(a, b - a));
    // The lambda takes unsigned char for the same reason. Lower-casing goes byte by byte.
    std::ranges::transform(out, out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

// The returned reference points into a std::map, so it stays valid while other users are added,
// until this user is erased. No check for a duplicate address is made here; callers look the
// address up first, under the same lock.
User& create_user(State& state, const std::string& email) {
    const std::string id = cloud::telemetry::random_uuid_v4();
    User& user = state.users[id];
    user.id = id;
    user.email = email;
    // One now_text call fills both fields, so a fresh user has equal creation and update times.
    user.created_at = user.updated_at = now_text();
    return user;
}

namespace {

// Lifetimes are in seconds and are added to unix_now() to give an absolute expiry.
constexpr std::int64_t OTP_LIFETIME = 3600;
constexpr std::int64_t FLOW_LIFETIME = 600;
constexpr std::int64_t CHALLENGE_LIFETIME = 300;
// Compared with std::string_view::size(), so it counts bytes, not characters: a three-letter
// password of two-byte letters passes.
constexpr std::size_t MIN_PASSWORD = 6;

using Handler = std::function<Reply(State&, const httplib::Request&, const Caller&, const json::Value& body)>;

// A missing member and one of the wrong type both read as "", so handlers need just one emptiness
// or validity test and never throw on a mistyped field.
std::string text_member(const json::Value& object, const char* key) {
    const json::Value* v = json::member(object, key);
    return v != nullptr && v->is_string() ? v->get<std::string>() : std::string();
}

// Times not yet set are stored as empty strings; clients get null for them instead.
json::Value nullable(const std::string& text) { return text.empty() ? json::Value(nullptr) : json::Value(text); }

// Leaves secret_b32 out, so user answers that list factors don't reveal the shared secret. The
// enroll answer is what hands it over.
json::Value factor_json(const Factor& f) {
    return {{"id", f.id},
            {"status", f.status},
            {"friendly_name", f.friendly_name},
            {"factor_type", f.factor_type},
            {"created_at", f.created_at},
            {"updated_at", f.updated_at}};
}

// The public view of a user; password_hash is left out on purpose of its being embedded in session
// answers too. A field added to User stays private until it is listed here.
json::Value user_json(const User& u) {
    json::Value out = {{"id", u.id},
                       {"aud", "authenticated"},
                       {"role", "authenticated"},
                       {"email", u.email},
                       {"email_confirmed_at", nullable(u.confirmed_at)},
                       {"phone", ""},
                       {"confirmed_at", nullable(u.confirmed_at)},
                       {"last_sign_in_at", nullable(u.last_sign_in_at)},
                       {"app_metadata", {{"provider", u.provider}, {"providers", json::Value::array({u.provider})}}},
                       {"user_metadata", u.user_metadata},
                       {"identities", json::Value::array()},
                       {"created_at", u.created_at},
                       {"updated_at", u.updated_at}};
    // Present just while an address change waits for its code; verify clears new_email and the key
    // disappears.
    if (!u.new_email.empty()) out["new_email"] = u.new_email;
    // A user without factors gets no "factors" key at all, rather than an empty array.
    if (!u.factors.empty()) {
        json::Value factors = json::Value::array();
        for (const Factor& f : u.factors) factors.push_back(factor_json(f));
        out["factors"] = factors;
    }
    return out;
}

// A new access token for the session (a new session when `session_id` is empty) and a new
// refresh token in it. The caller holds the mutex.
json::Value issue_session(State& state, User& user, std::string session_id, std::string_view aal,
                          std::string_view method) {
    // Read once, so that "iat", "exp", the amr timestamp and "expires_at" agree. With a token_ttl
    // of 3600 and now at 1000000, both "exp" and "expires_at" are 1003600.
    const std::int64_t now = unix_now();
    if (session_id.empty()) session_id = cloud::telemetry::random_uuid_v4();
    // Overwrites the entry of a continued session, so the caller must pass the level the session
    // should have from now on. Passing "aal1" on a refresh would lose a passed second factor.
    state.sessions[session_id] = {user.id, std::string(aal)};
    user.last_sign_in_at = now_text();
    const json::Value claims = {{"aal", aal},
                                {"amr", json::Value::array({{{"method", method}, {"timestamp", now}}})},
                                {"aud", "authenticated"},
                                {"email", user.email},
                                {"exp", now + state.config.token_ttl},
                                {"iat", now},
                                {"role", "authenticated"},
                                {"session_id", session_id},
                                {"sub", user.id}};
    const std::string refresh = random_token(16);
    // The token remembers its session, which lets refresh_grant continue it and logout drop the
    // token along with it.
    state.refresh_tokens[refresh] = {user.id, session_id, false};
    return {{"access_token", sign_jwt(claims, state.config.jwt_secret)},
            {"token_type", "bearer"},
            {"expires_in", state.config.token_ttl},
            {"expires_at", now + state.config.token_ttl},
            {"refresh_token", refresh},
            {"user", user_json(user)}};
}

// Codes are keyed by address alone, so a new code replaces any earlier one for that address,
// whatever its type: asking for recovery after sign-up makes the sign-up code useless. For an
// address change, the key is the new address. The caller holds the mutex.
void issue_otp(State& state, const std::string& email, std::string_view type) {
    Otp otp{random_digits(6), std::string(type), unix_now() + OTP_LIFETIME};
    // Logged before the move below, which would leave otp.code in an unspecified state.
    state.log(fmt::format("código {} para {}: {}", type, email, otp.code));
    state.otps[email] = std::move(otp);
}

// Answers nothing when the password is long enough, otherwise the finished error reply for the
// handler to return. Five bytes are refused, six pass.
std::optional<Reply> weak_password(std::string_view password) {
    if (password.size() >= MIN_PASSWORD) return std::nullopt;
    return json_reply(422, json::Value{{"code", 422},
                                       {"error_code", "weak_password"},
                                       {"msg", fmt::format("Password should be at least {} characters.", MIN_PASSWORD)},
                                       {"weak_password", {{"reasons", json::Value::array({"length"})}}}});
}

// A shallow merge: each top-level key in "data" replaces the stored one, and others stay.
// {"a":1,"b":2} merged with {"b":3} gives {"a":1,"b":3}. A null value is stored as null and does
// not remove the key. Anything but an object is ignored.
void merge_metadata(User& user, const json::Value& body) {
    const json::Value* data = json::member(body, "data");
    if (data == nullptr || !data->is_object()) return;
    for (const auto& [key, value] : data->items()) user.user_metadata[key] = value;
}

Reply signup(State& state, const httplib::Request&, const Caller&, const json::Value& body) {
    const std::string email = normalized_email(text_member(body, "email"));
    const std::string password = text_member(body, "password");
    if (email.find('@') == std::string::npos) {
        return auth_error(400, "validation_failed", "Unable to validate email address: invalid format");
    }
    if (auto weak = weak_password(password)) return *weak;
    std::lock_guard lock(state.mutex);
    User* user = state.user_by_email(email);
    // Just a confirmed account blocks the sign-up. An unconfirmed one is reused below: it keeps
    // its id, takes the new password and gets a new code, so an abandoned sign-up can be repeated.
    if (user != nullptr && !user->confirmed_at.empty()) {
        return auth_error(422, "user_already_exists", "User already registered");
    }
    if (user == nullptr) user = &create_user(state, email);
    user->password_hash = hash_password(password);
    merge_metadata(*user, body);
    user->updated_at = now_text();
    Reply reply;
    // With autoconfirm the answer is a full session; without it the answer is the bare user, and
    // the client must send the code to verify to get a session.
    if (state.config.autoconfirm) {
        user->confirmed_at = now_text();
        reply = json_reply(200, issue_session(state, *user, "", "aal1", "password"));
    } else {
        issue_otp(state, email, "signup");
        reply = json_reply(200, user_json(*user));
    }
    state.save();
    return reply;
}

Reply otp(State& state, const httplib::Request&, const Caller&, const json::Value& body) {
    const std::string email = normalized_email(text_member(body, "email"));
    if (email.find('@') == std::string::npos) {
        return auth_error(400, "validation_failed", "Unable to validate email address: invalid format");
    }
    const json::Value* create = json::member(body, "create_user");
    // An absent "create_user" means yes. If it is present, just a JSON true allows creation; a
    // string such as "true" counts as no.
    const bool may_create = create == nullptr || (create->is_boolean() && create->get<bool>());
    const std::string type = text_member(body, "type");
    std::lock_guard lock(state.mutex);
    User* user = state.user_by_email(email);
    if (user == nullptr) {
        // Recovery presupposes an account, so it never creates one, even when "create_user" allows
        // it.
        if (!may_create || type == "recovery") return auth_error(422, "otp_disabled", "Signups not allowed for otp");
        user = &create_user(state, email);
    }
    issue_otp(state, email, type.empty() ? "email" : type);
    state.save();
    return json_reply(200, json::Value::object());
}

// The answer is the same empty object whether or not the address is known, so a client cannot tell
// from it if an account exists.
Reply recover(State& state, const httplib::Request&, const Caller&, const json::Value& body) {
    const std::string email = normalized_email(text_member(body, "email"));
    std::lock_guard lock(state.mutex);
    if (state.user_by_email(email) != nullptr) issue_otp(state, email, "recovery");
    return json_reply(200, json::Value::object());
}

Reply verify(State& state, const httplib::Request&, const Caller&, const json::Value& body) {
    const std::string email = normalized_email(text_member(body, "email"));
    const std::string token = text_member(body, "token");
    const std::string type = text_member(body, "type");
    static const std::vector<std::string> types = {"email", "signup", "magiclink", "recovery", "invite", "email_change"};
    // The type is checked before the lock and before any lookup, so an unknown type is a 400 and
    // leaves a stored code untouched.
    if (std::ranges::find(types, type) == types.end()) {
        return auth_error(400, "validation_failed", "Verify requires a valid type");
    }
    std::lock_guard lock(state.mutex);
    User* user = state.user_by_email(email);
    // The code for an address change was issued under the new address, which is still in new_email
    // and not in email. The plain lookup result is therefore dropped and the user is searched by
    // pending address.
    if (type == "email_change") {
        user = nullptr;
        for (auto& [id, u] : state.users) {
            if (u.new_email == email) user = &u;
        }
    }
    const auto it = state.otps.find(email);
    // The order of the tests matters: user and iterator are checked before they are used. A code
    // issued at 1000 expires at 4600 and is last accepted at 4599. Types must agree just on
    // whether this is an address change, so a code issued as "signup" also passes as "email", but
    // neither can complete a change.
    const bool valid = user != nullptr && it != state.otps.end() && it->second.expires_at > unix_now() &&
                       it->second.code == token && (type == "email_change") == (it->second.type == "email_change");
    if (!valid) return auth_error(403, "otp_expired", "Token has expired or is invalid");
    // Erasing the entry makes the code single-use. A failed attempt returns before this and leaves
    // it in place.
    state.otps.erase(it);
    if (type == "email_change") {
        user->email = user->new_email;
        user->new_email.clear();
    }
    // An accepted code confirms the account; an earlier confirmation time is kept.
    if (user->confirmed_at.empty()) user->confirmed_at = now_text();
    user->updated_at = now_text();
    Reply reply = json_reply(200, issue_session(state, *user, "", "aal1", "otp"));
    state.save();
    return reply;
}

Reply password_grant(State& state, const json::Value& body) {
    const std::string email = normalized_email(text_member(body, "email"));
    const std::string password = text_member(body, "password");
    std::lock_guard lock(state.mutex);
    User* user = state.user_by_email(email);
    // Accounts made by a one-time code or the sign-in page have no password hash, so they are
    // refused before any comparison. An unknown address, a missing password and a wrong one share
    // one answer.
    if (user == nullptr || user->password_hash.empty() || !password_matches(password, user->password_hash)) {
        return auth_error(400, "invalid_credentials", "Invalid login credentials");
    }
    // Comes after the password check, so just someone with the right password learns that the
    // account is unconfirmed.
    if (user->confirmed_at.empty()) return auth_error(400, "email_not_confirmed", "Email not confirmed");
    Reply reply = json_reply(200, issue_session(state, *user, "", "aal1", "password"));
    state.save();
    return reply;
}

// Each refresh token works once: it is marked revoked and a new one is issued into the same
// session, so the session id survives any number of refreshes.
Reply refresh_grant(State& state, const json::Value& body) {
    const std::string token = text_member(body, "refresh_token");
    std::lock_guard lock(state.mutex);
    const auto it = state.refresh_tokens.find(token);
    if (token.empty() || it == state.refresh_tokens.end()) {
        return auth_error(400, "refresh_token_not_found", "Invalid Refresh Token: Refresh Token Not Found");
    }
    // Revoked tokens stay in the map, which is how a second use is told apart from an unknown
    // token.
    if (it->second.revoked) {
        return auth_error(400, "refresh_token_already_used", "Invalid Refresh Token: Already Used");
    }
    const auto user = state.users.find(it->second.user_id);
    if (user == state.users.end() || !state.sessions.contains(it->second.session_id)) {
        return auth_error(400, "session_not_found", "Invalid Refresh Token: Session Expired");
    }
    it->second.revoked = true;
    // A refresh keeps the session's assurance level: a passed second factor stays passed.
    const std::string sid = it->second.session_id;
    // This copy is needed. issue_session takes the level as a string_view and reads it again for
    // the claims after replacing the session entry, so a view into that entry would no longer be
    // valid.
    const std::string aal = state.sessions.at(sid).aal;
    Reply reply = json_reply(200, issue_session(state, user->second, sid, aal, "token_refresh"));
    state.save();
    return reply;
}

// Second half of the browser sign-in: the code from the redirect is exchanged for a session, given
// the verifier whose S256 hash was sent as the challenge at the start.
Reply pkce_grant(State& state, const json::Value& body) {
    const std::string code = text_member(body, "auth_code");
    const std::string verifier = text_member(body, "code_verifier");
    std::lock_guard lock(state.mutex);
    const auto it = state.flows.find(code);
    if (it == state.flows.end() || it->second.expires_at <= unix_now()) {
        return auth_error(404, "flow_state_not_found", "invalid flow state, no valid flow state found");
    }
    // A mismatch returns before the erase, so the flow remains usable with the right verifier
    // until it expires.
    if (s256_challenge(verifier) != it->second.challenge) {
        return auth_error(400, "bad_code_verifier", "code challenge does not match previously saved code verifier");
    }
    // Looked up before the erase, since the user id is read from the flow entry. The flow is then
    // removed even if the user is gone, so a code that passed the verifier check is spent.
    const auto user = state.users.find(it->second.user_id);
    state.flows.erase(it);
    if (user == state.users.end()) return auth_error(404, "user_not_found", "User not found");
    Reply reply = json_reply(200, issue_session(state, user->second, "", "aal1", "oauth"));
    state.save();
    return reply;
}

// The grant comes from a request parameter, not from the JSON body. No lock is taken here because
// each grant function takes the mutex itself, and std::mutex must not be locked twice by one
// thread.
Reply token(State& state, const httplib::Request& req, const Caller&, const json::Value& body) {
    const std::string grant = req.get_param_value("grant_type");
    if (grant == "password") return password_grant(state, body);
    if (grant == "refresh_token") return refresh_grant(state, body);
    if (grant == "pkce") return pkce_grant(state, body);
    return auth_error(400, "unsupported_grant_type", "unsupported_grant_type");
}

// Registered with needs_user, so caller.user_id is non-empty by the time this runs; the same holds
// for the other handlers that look up users by it.
Reply get_user(State& state, const httplib::Request&, const Caller& caller, const json::Value&) {
    std::lock_guard lock(state.mutex);
    return json_reply(200, user_json(state.users.at(caller.user_id)));
}

// Each field is optional and handled by itself: an absent or non-string password or email leaves
// that part of the account as it was.
Reply put_user(State& state, const httplib::Request&, const Caller& caller, const json::Value& body) {
    std::lock_guard lock(state.mutex);
    User& user = state.users.at(caller.user_id);
    if (const json::Value* p = json::member(body, "password"); p != nullptr && p->is_string()) {
        if (auto weak = weak_password(p->get<std::string>())) return *weak;
        if (password_matches(p->get<std::string>(), user.password_hash)) {
            return auth_error(422, "same_password", "New password should be different from the old password.");
        }
        user.password_hash = hash_password(p->get<std::string>());
    }
    if (const json::Value* e = json::member(body, "email"); e != nullptr && e->is_string()) {
        const std::string email = normalized_email(e->get<std::string>());
        if (email != user.email) {
            if (state.user_by_email(email) != nullptr) {
                return auth_error(422, "email_exists", "A user with this email address has already been registered");
            }
            // The old address stays in force for sign-in until verify receives the code and moves
            // new_email into email.
            user.new_email = email;
            issue_otp(state, email, "email_change");
        }
    }
    merge_metadata(user, body);
    user.updated_at = now_text();
    state.save();
    return json_reply(200, user_json(user));
}

// For a user with sessions s1 (the caller's) and s2, "local" ends s1, "others" ends s2, and
// "global" ends both. A missing scope, or one with another value, acts as "global".
Reply logout(State& state, const httplib::Request& req, const Caller& caller, const json::Value&) {
    const std::string scope = req.has_param("scope") ? req.get_param_value("scope") : "global";
    // Relies on the "session_id" claim that issue_session puts into its access tokens.
    const std::string sid = json::member(caller.claims, "session_id")->get<std::string>();
    std::lock_guard lock(state.mutex);
    std::erase_if(state.sessions, [&](const auto& s) {
        if (scope == "local") return s.first == sid;
        if (scope == "others") return s.second.user_id == caller.user_id && s.first != sid;
        return s.second.user_id == caller.user_id;
    });
    // Must follow the session removal, since it keeps just tokens whose session still exists.
    // Reversing the two would leave refresh tokens behind for ended sessions.
    std::erase_if(state.refresh_tokens, [&](const auto& t) { return !state.sessions.contains(t.second.session_id); });
    state.save();
    return {204, ""};
}

// The factor id as the service reads it: one segment of the path as sent, percent-decoded,
// so an encoded "/" stays inside the id instead of reaching another route. Empty when the
// path as sent does not have exactly that shape.
std::string factor_id_of(const httplib::Request& req, std::string_view suffix) {
    constexpr std::string_view prefix = "/auth/v1/factors/";
    std::string_view path(req.target);
    // Without a "?", find gives npos and substr keeps the whole path.
    path = path.substr(0, path.find('?'));
    if (!path.starts_with(prefix) || !path.ends_with(suffix)) return "";
    // For "/auth/v1/factors/ab%2Fc/challenge?x=1" and suffix "/challenge" the segment is "ab%2Fc",
    // which decodes to "ab/c". A literal "/" in the segment is refused below, before decoding
    // could hide the difference.
    const std::string_view segment = path.substr(prefix.size(), path.size() - prefix.size() - suffix.size());
    if (segment.empty() || segment.find('/') != std::string_view::npos) return "";
    // The false keeps "+" as a plus sign; turning it into a space is a rule for form data, not for
    // paths.
    return httplib::detail::decode_url(std::string(segment), false);
}

// The pointer goes into the user's vector, so it is valid just until a factor is added or removed.
Factor* find_factor(User& user, const std::string& id) {
    for (Factor& f : user.factors) {
        if (f.id == id) return &f;
    }
    return nullptr;
}

// Starts a factor as "unverified" with a fresh secret. It becomes "verified" once a code made from
// that secret passes challenge and verify_factor.
Reply enroll(State& state, const httplib::Request&, const Caller& caller, const json::Value& body) {
    const std::string type = text_member(body, "factor_type");
    std::string name = text_member(body, "friendly_name");
    std::string issuer = text_member(body, "issuer");
    if (type == "phone") return auth_error(422, "mfa_phone_enroll_not_enabled", "MFA enroll is disabled for Phone");
    if (type != "totp") return auth_error(400, "validation_failed", "factor_type needs to be totp or phone");
    std::lock_guard lock(state.mutex);
    User& user = state.users.at(caller.user_id);
    for (const Factor& f : user.factors) {
        // Unnamed factors don't conflict, so a user may have several of them.
        if (!name.empty() && f.friendly_name == name) {
            return auth_error(422, "mfa_factor_name_conflict",
                              fmt::format("Factor already exists with the friendly name \"{}\" for this user", name));
        }
    }
    // 20 bytes are 160 bits, which is exactly 32 base32 characters with no padding.
    std::vector<std::uint8_t> secret(20);
    crypto::random_bytes(secret);
    Factor factor{cloud::telemetry::random_uuid_v4(), name, "totp", "unverified", base32_encode(secret), now_text(),
                  now_text()};
    if (issuer.empty()) issuer = "Tessarine";
    const std::string uri = fmt::format("otpauth://totp/{}:{}?secret={}&issuer={}", issuer, user.email,
                                        factor.secret_b32, issuer);
    user.factors.push_back(factor);
    state.save();
    return json_reply(200, json::Value{{"id", factor.id},
                                       {"type", "totp"},
                                       {"friendly_name", factor.friendly_name},
                                       {"totp", {{"qr_code", ""}, {"secret", factor.secret_b32}, {"uri", uri}}}});
}

Reply challenge(State& state, const httplib::Request& req, const Caller& caller, const json::Value&) {
    const std::string factor_id = factor_id_of(req, "/challenge");
    std::lock_guard lock(state.mutex);
    User& user = state.users.at(caller.user_id);
    // A malformed path gives an empty id, which matches no enrolled factor and so ends here as a
    // 404. The factor's status is not asked, because an unverified one needs a challenge to finish
    // its enrolment.
    if (find_factor(user, factor_id) == nullptr) return auth_error(404, "mfa_factor_not_found", "Factor not found");
    const std::string id = cloud::telemetry::random_uuid_v4();
    const std::int64_t expires = unix_now() + CHALLENGE_LIFETIME;
    state.challenges[id] = {factor_id, user.id, expires};
    return json_reply(200, json::Value{{"id", id}, {"type", "totp"}, {"expires_at", expires}});
}

Reply verify_factor(State& state, const httplib::Request& req, const Caller& caller, const json::Value& body) {
    const std::string factor_id = factor_id_of(req, "/verify");
    const std::string challenge_id = text_member(body, "challenge_id");
    const std::string code = text_member(body, "code");
    std::lock_guard lock(state.mutex);
    User& user = state.users.at(caller.user_id);
    Factor* factor = find_factor(user, factor_id);
    if (factor == nullptr) return auth_error(404, "mfa_factor_not_found", "Factor not found");
    const auto it = state.challenges.find(challenge_id);
    // The challenge must belong to both this factor and this user, so one opened for another
    // factor cannot be answered here.
    if (it == state.challenges.end() || it->second.factor_id != factor_id || it->second.user_id != user.id) {
        return auth_error(404, "mfa_challenge_not_found", "MFA challenge not found");
    }
    if (it->second.expires_at <= unix_now()) {
        state.challenges.erase(it);
        return auth_error(422, "mfa_challenge_expired", "MFA challenge has expired, verify against another challenge");
    }
    const auto secret = totp::base32_decode(factor->secret_b32);
    const std::int64_t now = unix_now();
    bool ok = false;
    // Tolerates clock drift between phone and server: at 1000 the codes for 970, 1000 and 1030 are
    // tried. A secret that fails to decode leaves ok false, so it is answered like a wrong code.
    for (std::int64_t step : {-30, 0, 30}) {
        ok = ok || (secret && totp::code_at(*secret, static_cast<std::uint64_t>(now + step)).code == code);
    }
    // The challenge is kept after a wrong code, so the client can retry with the same id until it
    // expires.
    if (!ok) return auth_error(422, "mfa_verification_failed", "Invalid TOTP code entered");
    state.challenges.erase(it);
    factor->status = "verified";
    factor->updated_at = now_text();
    const std::string sid = json::member(caller.claims, "session_id")->get<std::string>();
    // Passing the caller's own session id raises that session to "aal2" instead of opening a
    // second one. Later refreshes then carry the level on.
    Reply reply = json_reply(200, issue_session(state, user, sid, "aal2", "totp"));
    state.save();
    return reply;
}

Reply unenroll(State& state, const httplib::Request& req, const Caller& caller, const json::Value&) {
    // With an empty suffix the whole rest of the path must be the id, so extra segments matched by
    // the route's wide pattern give an empty id and a 404.
    const std::string factor_id = factor_id_of(req, "");
    std::lock_guard lock(state.mutex);
    User& user = state.users.at(caller.user_id);
    Factor* factor = find_factor(user, factor_id);
    if (factor == nullptr) return auth_error(404, "mfa_factor_not_found", "Factor not found");
    const json::Value* aal = json::member(caller.claims, "aal");
    // The level is read from the presented token, not from the stored session: a token issued
    // before the second factor passed is still refused. An unverified factor can be removed at any
    // level, which lets a user drop an unfinished enrolment.
    if (factor->status == "verified" && (aal == nullptr || *aal != "aal2")) {
        return auth_error(403, "insufficient_aal", "AAL2 required to unenroll verified factor");
    }
    // Ends the life of the factor pointer above, so the answer uses the local factor_id.
    std::erase_if(user.factors, [&](const Factor& f) { return f.id == factor_id; });
    state.save();
    return json_reply(200, json::Value{{"id", factor_id}});
}

// The redirect allow-list: plain http to localhost or 127.0.0.1, any port and path. The host is
// read up to the first "/", "?" or "#", so "http://localhost:1@elsewhere.test/" is refused.
bool loopback_redirect(std::string_view url) {
    constexpr std::string_view scheme = "http://";
    if (!url.starts_with(scheme)) return false;
    const std::string_view rest = url.substr(scheme.size());
    const std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
    const std::string_view host = authority.substr(0, authority.find(':'));
    if (host != "localhost" && host != "127.0.0.1") return false;
    // Equal sizes mean there was no colon, so there is no port to check. "localhost:" does have
    // one, and its empty port is refused.
    if (host.size() == authority.size()) return true;
    const std::string_view port = authority.substr(host.size() + 1);
    return !port.empty() && port.find_first_not_of("0123456789") == std::string_view::npos;
}

// Stores nothing: redirect and challenge travel through the form as hidden fields and come back
// with the submit. They are placed inside HTML attributes, so they must go through html_escape
// first.
void authorize_page(State&, const httplib::Request& req, httplib::Response& res) {
    const std::string redirect = req.get_param_value("redirect_to");
    const std::string challenge = req.get_param_value("code_challenge");
    if (!loopback_redirect(redirect) || challenge.empty() || req.get_param_value("code_challenge_method") != "S256") {
        send(res, auth_error(400, "validation_failed", "redirect_to must be a loopback address and PKCE S256 is required"));
        return;
    }
    const std::string provider = html_escape(req.get_param_value("provider"));
    res.set_content(fmt::format(R"(<!doctype html><html><head><meta charset="utf-8"><title>Sign in</title></head>
<body><h1>Sign in with {0}</h1><form method="post" action="/auth/v1/authorize">
<input type="hidden" name="redirect_to" value="{1}"><input type="hidden" name="code_challenge" value="{2}">
<label>E-mail <input type="email" name="email" required autofocus></label>
<button type="submit" name="action" value="allow">Continue</button>
<button type="submit" name="action" value="deny" formnovalidate>Cancel</button></form></body></html>)",
                                provider, html_escape(redirect), html_escape(challenge)),
                    "text/html; charset=utf-8");
}

void authorize_submit(State& state, const httplib::Request& req, httplib::Response& res) {
    const std::string redirect = req.get_param_value("redirect_to");
    const std::string challenge = req.get_param_value("code_challenge");
    const std::string email = normalized_email(req.get_param_value("email"));
    // Checked again because the values now come from the posted form, which need not match what
    // the page was given.
    if (!loopback_redirect(redirect) || challenge.empty()) {
        send(res, auth_error(400, "validation_failed", "redirect_to must be a loopback address"));
        return;
    }
    const char joiner = redirect.find('?') == std::string::npos ? '?' : '&';
    if (req.get_param_value("action") == "deny" || email.find('@') == std::string::npos) {
        // Cancelling and an address without "@" end the same way. Status 303 makes the browser
        // follow with a GET instead of repeating the POST.
        res.set_redirect(fmt::format("{}{}error=access_denied&error_description={}", redirect, joiner,
                                     httplib::detail::encode_query_param("The user denied the sign-in")),
                         303);
        return;
    }
    std::lock_guard lock(state.mutex);
    User* user = state.user_by_email(email);
    if (user == nullptr) {
        user = &create_user(state, email);
        // Set just for an account created here; an existing one with the same address is signed in
        // and keeps its provider.
        user->provider = "google";
    }
    if (user->confirmed_at.empty()) user->confirmed_at = now_text();
    const std::string code = cloud::telemetry::random_uuid_v4();
    // Binds the code to the challenge, so the code alone is not enough in pkce_grant. It can be
    // redeemed for 600 seconds.
    state.flows[code] = {user->id, challenge, unix_now() + FLOW_LIFETIME};
    state.save();
    res.set_redirect(fmt::format("{}{}code={}", redirect, joiner, code), 303);
}

// Wraps a handler in the common checks. The handler is captured by value because the wrapper
// outlives this call; state is captured by reference and must outlive the server's routes.
void add(httplib::Server& server, State& state, std::string_view method, const std::string& pattern, bool needs_user,
         Handler handler) {
    httplib::Server::Handler wrapped = [&state, needs_user, handler](const httplib::Request& req, httplib::Response& res) {
        if (auto refused = check_apikey(state, req)) return send(res, *refused);
        auto caller = read_caller(state, req, true);
        if (!caller) return send(res, caller.error());
        // A caller without a user token is not an error to read_caller, so routes that need a user
        // must refuse it here.
        if (needs_user && caller->anonymous()) {
            return send(res, auth_error(401, "no_authorization", "This endpoint requires a Bearer token"));
        }
        // An empty body becomes an empty object, so handlers can look up members without checking
        // for one. Any other body must parse to an object; an array or a bare number gets the 400.
        json::Value body = json::Value::object();
        if (!req.body.empty()) {
            auto parsed = json::parse_strict(req.body);
            if (!parsed || !parsed->is_object()) {
                return send(res, auth_error(400, "bad_json", "Could not parse request body as JSON"));
            }
            body = std::move(*parsed);
        }
        // Called without the mutex held, which is why handlers lock for themselves.
        send(res, handler(state, req, *caller, body));
    };
    add_route(server, state, method, "/auth/v1" + pattern, wrapped);
}

}  // namespace

// The flag tells whether a signed-in user is required: the routes that obtain a session leave it
// false, those acting on an existing account set it. The state must outlive the server, as the
// handlers keep a reference to it.
void add_auth_routes(httplib::Server& server, State& state) {
    add(server, state, "POST", "/signup", false, signup);
    add(server, state, "POST", "/otp", false, otp);
    add(server, state, "POST", "/recover", false, recover);
    add(server, state, "POST", "/verify", false, verify);
    add(server, state, "POST", "/token", false, token);
    add(server, state, "GET", "/user", true, get_user);
    add(server, state, "PUT", "/user", true, put_user);
    add(server, state, "POST", "/logout", true, logout);
    add(server, state, "POST", "/factors", true, enroll);
    // Matched on the decoded path; the handlers read the id from the path as sent.
    add(server, state, "POST", R"(/factors/(.+)/challenge)", true, challenge);
    add(server, state, "POST", R"(/factors/(.+)/verify)", true, verify_factor);
    add(server, state, "DELETE", R"(/factors/(.+))", true, unenroll);
    // The provider's sign-in page: reached by a browser, so no API key.
    add_route(server, state, "GET", "/auth/v1/authorize", [&state](const httplib::Request& req, httplib::Response& res) {
        authorize_page(state, req, res);
    });
    add_route(server, state, "POST", "/auth/v1/authorize", [&state](const httplib::Request& req, httplib::Response& res) {
        authorize_submit(state, req, res);
    });
}

}  // namespace backend
