/*
 * Talks to the authentication and profile endpoints: sign-in, token refresh, second factors,
 * password change and the stored encryption salt. The typed password yields two values, a login
 * password salted with the email, which is what gets sent, and an encryption key derived from
 * `enc_salt`, which stays local. Both grants go through `token_grant` and end in a
 * `TokenResponse`, from which a `CloudSession` is built. No state is kept here; sessions and
 * tokens come in as arguments and go back as results.
 */
#include "cloud/auth.h"

#include "common/clock.h"
#include "common/diagnostics.h"
#include "common/json.h"
#include "common/text.h"

#include <fmt/format.h>

#include <chrono>

namespace cloud::auth {

namespace {

// Only absence is reported here; a member that is present goes to `json::to_string`, whose error
// is passed on unchanged.
std::expected<std::string, std::string> required_text(const json::Value& object, const char* member) {
    const json::Value* value = json::member(object, member);
    if (value == nullptr) return std::unexpected(fmt::format("missing field `{}`", member));
    return json::to_string(*value);
}

// The fallback replaces a missing, null or non-string member, but not an empty string, which is
// returned as it is.
std::string text_or(const json::Value& object, const char* member, std::string_view fallback) {
    const json::Value* value = json::member(object, member);
    return value != nullptr && value->is_string() ? value->get<std::string>() : std::string(fallback);
}
CloudError decoding_failure(const std::string& reason) {
    return CloudError::server(fmt::format("error decoding response body: {}", reason));
}

}  // namespace

// Stops at the first missing or mistyped member, so the error names one field. Unknown members are
// ignored. `user_metadata` must be present but may have any JSON type; `metadata_enc_salt` copes
// with one that is not an object.
std::expected<TokenResponse, std::string> parse_token_response(std::string_view body) {
    auto parsed = json::parse_strict(body);
    if (!parsed) return std::unexpected(parsed.error());
    if (!parsed->is_object()) return std::unexpected(json::invalid_type(*parsed, "struct TokenResponse"));
    TokenResponse out;
    auto access = required_text(*parsed, "access_token");
    if (!access) return std::unexpected(access.error());
    auto refresh = required_text(*parsed, "refresh_token");
    if (!refresh) return std::unexpected(refresh.error());
    const json::Value* user = json::member(*parsed, "user");
    if (user == nullptr) return std::unexpected("missing field `user`");
    if (!user->is_object()) return std::unexpected(json::invalid_type(*user, "struct UserPayload"));
    auto id = required_text(*user, "id");
    if (!id) return std::unexpected(id.error());
    auto email = required_text(*user, "email");
    if (!email) return std::unexpected(email.error());
    const json::Value* metadata = json::member(*user, "user_metadata");
    if (metadata == nullptr) return std::unexpected("missing field `user_metadata`");
    out.access_token = std::move(*access);
    out.refresh_token = std::move(*refresh);
    out.user = UserPayload{std::move(*id), std::move(*email), *metadata};
    wipe_text(*access);
    wipe_text(*refresh);
    return out;
}

std::string derive_auth_password(std::string_view password, std::string_view email) {
    const std::string salt = text::lower_unicode(email) + std::string(LOGIN_SALT_SUFFIX);
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(salt.data());
    const crypto::SecretKey derived = crypto::pbkdf2_sha256(password, {bytes, salt.size()}, AUTH_PASSWORD_ITERATIONS);
    return crypto::base64_encode(derived.bytes());
}

// Uses the account's `enc_salt` and not the email, so the key differs from the login password sent
// to the server. Only the error type is converted here.
CloudResult<crypto::SecretKey> derive_enc_key(std::string_view password, std::string_view enc_salt) {
    auto key = crypto::derive_enc_key(password, enc_salt);
    if (!key) return std::unexpected(CloudError::crypto(std::move(key.error())));
    return std::move(*key);
}

namespace {

// POSTs a grant to the token endpoint and reads the session answer; the body holds a secret
// and is wiped once sent.
CloudResult<TokenResponse> token_grant(client::SupabaseClient& client, std::string_view grant, std::string body,
                                       std::string_view context) {
    auto response = client.send("POST", client.auth_url(fmt::format("/token?grant_type={}", grant)), client.headers(), body);
    // Done before the result is examined, so the failure paths below also leave no copy of the
    // secret in `body`.
    wipe_text(body);
    if (!response) return std::unexpected(response.error());
    if (!response->ok()) return std::unexpected(client::friendly_cloud_error(*response, context));
    auto token = parse_token_response(response->body);
    // The answer's text contains both tokens; it is wiped whether or not parsing succeeded, since
    // `token` already holds its own strings.
    wipe_text(response->body);
    if (!token) return std::unexpected(decoding_failure(token.error()));
    return std::move(*token);
}

}  // namespace

// Takes the password as typed and derives the login password from it. A caller that already has
// the derived text must use `sign_in_password_grant`, or it would be derived twice and refused.
CloudResult<TokenResponse> password_grant(client::SupabaseClient& client, std::string_view email,
                                          std::string_view password) {
    std::string login_password = derive_auth_password(password, email);
    auto token = sign_in_password_grant(client, email, login_password);
    wipe_text(login_password);
    return token;
}

// Sends `sign_in_password` exactly as given, so it must already be the derived form for accounts
// whose password was set through `update_auth_password`.
CloudResult<TokenResponse> sign_in_password_grant(client::SupabaseClient& client, std::string_view email,
                                                  std::string_view sign_in_password) {
    std::string body = json::write(json::SortedValue{{"email", email}, {"password", sign_in_password}});
    return token_grant(client, "password", std::move(body), CTX_LOGIN);
}

// Signs in first, so a wrong password is reported by the server before the key derivation is paid
// for. If the derivation then fails, the tokens just received are dropped and no session is
// returned.
CloudResult<LoginResult> auth_password_login(client::SupabaseClient& client, std::string_view email,
                                             std::string_view password, std::string_view enc_salt) {
    auto token = password_grant(client, email, password);
    if (!token) return std::unexpected(token.error());
    auto key = derive_enc_key(password, enc_salt);
    if (!key) return std::unexpected(key.error());
    // The session carries the salt that was passed in, the one the key was derived with. The salt
    // found in the user's metadata is returned beside it and is not compared here, so the two can
    // differ.
    return LoginResult{CloudSession(token->access_token, token->refresh_token, token->user.id, token->user.email,
                                    std::string(enc_salt)),
                       std::move(*key), metadata_enc_salt(token->user.user_metadata)};
}

std::string metadata_enc_salt(const json::Value& user_metadata) {
    return user_metadata.is_object() ? text_or(user_metadata, "enc_salt", "") : std::string();
}

namespace {

// The single request behind both salt readers, which differ only in how they treat a bad answer.
// The id is percent-encoded so that characters such as '&' stay part of the filter value and do
// not start a new query parameter.
CloudResult<client::HttpResponse> read_profile_salt(client::SupabaseClient& client, std::string_view user_id,
                                                    std::string_view access_token) {
    const std::string path =
        fmt::format("/user_profiles?id=eq.{}&select=enc_salt&limit=1", http::encode_component(user_id));
    return client.send("GET", client.rest_url(path), client.headers(access_token));
}

// The salt of a readable answer ("" for no row or no salt); nothing when the body is not the
// row list the read asks for.
std::optional<std::string> salt_of_rows(const client::HttpResponse& response) {
    const auto rows = json::parse_strict(response.body);
    if (!rows || !rows->is_array()) return std::nullopt;
    if (rows->empty()) return std::string();
    if (!rows->front().is_object()) return std::nullopt;
    return text_or(rows->front(), "enc_salt", "");
}

}  // namespace

// The lenient reader: only a request that fails outright is an error. A refused status or an
// unreadable body also gives "", so an empty result does not prove that the account has no salt.
CloudResult<std::string> fetch_enc_salt(client::SupabaseClient& client, std::string_view user_id,
                                        std::string_view access_token) {
    auto response = read_profile_salt(client, user_id, access_token);
    if (!response) return std::unexpected(response.error());
    if (!response->ok()) return std::string();
    return salt_of_rows(*response).value_or(std::string());
}

// The strict reader: a refused status and an unreadable body are errors. An empty result therefore
// means that the answer was read and held no row or no salt text, which a caller must know before
// storing a new salt over an existing one.
CloudResult<std::string> fetch_enc_salt_for_write(client::SupabaseClient& client, std::string_view user_id,
                                                  std::string_view access_token, std::string_view context) {
    auto response = read_profile_salt(client, user_id, access_token);
    if (!response) return std::unexpected(response.error());
    if (!response->ok()) return std::unexpected(client::friendly_cloud_error(*response, context));
    auto salt = salt_of_rows(*response);
    if (!salt) return std::unexpected(CloudError::server(std::string(ERR_UNREADABLE_PROFILE)));
    return std::move(*salt);
}

// Builds a new session and leaves the old one untouched, so a failure changes nothing. Both tokens
// are taken from the answer, and the caller should keep the new refresh token too. The salt is
// carried over because `TokenResponse` has no field for it.
CloudResult<CloudSession> refresh_session(client::SupabaseClient& client, const CloudSession& session) {
    auto token = token_grant(client, "refresh_token",
                             json::write(json::SortedValue{{"refresh_token", session.refresh_token}}), CTX_REFRESH);
    if (!token) return std::unexpected(token.error());
    return CloudSession(token->access_token, token->refresh_token, token->user.id, token->user.email,
                        session.enc_salt);
}

// Separates a refusal from a passing failure. A status of 400 to 499 ends the session; a 503 does
// not, and neither does an error without a status, unless it says that there was no refresh token
// to send.
bool refresh_failure_ends_session(const CloudError& error) {
    if (error.kind != CloudError::Kind::Other) return false;
    if (error.http_status == 0) return error.message == ERR_NO_REFRESH_TOKEN;
    return error.http_status >= 400 && error.http_status <= 499;
}

CloudResult<std::vector<MfaFactor>> list_mfa_factors(client::SupabaseClient& client, std::string_view access_token) {
    auto response = client.send("GET", client.auth_url("/user"), client.headers(access_token));
    if (!response) return std::unexpected(response.error());
    if (!response->ok()) return std::unexpected(client::friendly_cloud_error(*response, CTX_READ_FACTORS));
    std::vector<MfaFactor> factors;
    const auto user = json::parse_strict(response->body);
    if (!user || !user->is_object()) return std::unexpected(CloudError::server(std::string(ERR_UNREADABLE_FACTORS)));
    // A user without factors has no member at all.
    const json::Value* list = json::member(*user, "factors");
    // Returns the empty list as a success, unlike a `factors` member of the wrong type, which is
    // an error.
    if (list == nullptr) return factors;
    if (!list->is_array()) return std::unexpected(CloudError::server(std::string(ERR_UNREADABLE_FACTORS)));
    // Stands in for a list element that is not an object, so it still appears as a factor with
    // default texts and the count matches the server's. It is static because `item` is a reference
    // to it or to the element, without a copy.
    static const json::Value no_members = json::Value::object();
    for (const json::Value& element : *list) {
        const json::Value& item = element.is_object() ? element : no_members;
        factors.push_back({text_or(item, "id", ""), text_or(item, "friendly_name", DEFAULT_FACTOR_NAME),
                           text_or(item, "factor_type", DEFAULT_FACTOR_TYPE), text_or(item, "status", "")});
    }
    return factors;
}

// The status alone is the answer; the returned user is not parsed.
CloudResult<void> check_session(client::SupabaseClient& client, std::string_view access_token) {
    auto response = client.send("GET", client.auth_url("/user"), client.headers(access_token));
    if (!response) return std::unexpected(response.error());
    if (!response->ok()) return std::unexpected(client::friendly_cloud_error(*response, CTX_CHECK_SESSION));
    return {};
}

CloudResult<void> create_user_profile(client::SupabaseClient& client, std::string_view access_token,
                                      std::string_view user_id, std::string_view enc_salt,
                                      std::string_view display_name) {
    const std::string body =
        json::write(json::SortedValue{{"display_name", display_name}, {"enc_salt", enc_salt}, {"id", user_id}});
    auto headers = client.headers(access_token);
    // With "merge-duplicates" PostgREST updates the row that already has this key and raises no
    // conflict, so the call can be repeated. "return=minimal" asks for no row in the answer.
    headers.emplace_back("Prefer", "return=minimal,resolution=merge-duplicates");
    auto response = client.send("POST", client.rest_url("/user_profiles"), headers, body);
    if (!response) return std::unexpected(response.error());
    // A refused write is logged as a warning and still counts as success; only a request that
    // fails outright is returned as an error. Success therefore does not tell the caller that the
    // row exists.
    if (!response->ok()) {
        // A body that was cut short is logged as empty, not as a fragment.
        const std::string text = response->body_complete ? response->body : std::string();
        diag::write("warn", "tessarine_lib::cloud::auth",
                           fmt::format("create_user_profile {}: {}", http::status_line(response->status), text));
    }
    return {};
}

// `email` must be the address used to sign in, since it salts the derivation: with another one,
// the stored password would not match what `password_grant` computes later.
CloudResult<void> update_auth_password(client::SupabaseClient& client, std::string_view access_token,
                                       std::string_view email, std::string_view new_password) {
    std::string login_password = derive_auth_password(new_password, email);
    auto updated = put_sign_in_password(client, access_token, login_password);
    wipe_text(login_password);
    return updated;
}

CloudResult<void> put_sign_in_password(client::SupabaseClient& client, std::string_view access_token,
                                       std::string_view sign_in_password) {
    std::string body = json::write(json::SortedValue{{"password", sign_in_password}});
    auto response = client.send("PUT", client.auth_url("/user"), client.headers(access_token), body);
    // Wiped ahead of both error returns, as in `token_grant`.
    wipe_text(body);
    if (!response) return std::unexpected(response.error());
    if (!response->ok()) return std::unexpected(client::friendly_cloud_error(*response, CTX_UPDATE_PASSWORD));
    return {};
}

// The URL form of Base64, without padding. The bytes FB FF encode to "+/8=" and come out as "-_8".
std::string base64url_encode(std::span<const std::uint8_t> bytes) {
    std::string text = crypto::base64_encode(bytes);
    while (!text.empty() && text.back() == '=') text.pop_back();
    for (char& c : text) {
        if (c == '+') c = '-';
        if (c == '/') c = '_';
    }
    return text;
}

// The inverse: "-_8" becomes "+/8=" and decodes to two bytes. Symbols of the standard alphabet and
// padding are refused, so text in ordinary Base64 that contains them is an error and is not
// quietly accepted.
std::expected<std::vector<std::uint8_t>, std::string> base64url_decode(std::string_view text) {
    std::string standard(text);
    for (char& c : standard) {
        if (c == '+' || c == '/' || c == '=') return std::unexpected("invalid base64url symbol");
        if (c == '-') c = '+';
        if (c == '_') c = '/';
    }
    while (standard.size() % 4 != 0) standard += '=';
    return crypto::base64_decode(standard);
}

// Reads the expiry from the token without checking its signature, so the result is only a hint on
// when to refresh. An empty token needs a refresh; one that cannot be read, or has no usable
// `exp`, does not, and is left for the server to accept or refuse.
bool jwt_needs_refresh(std::string_view token) {
    if (token.empty()) return true;
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    // Empty pieces are kept, so the count is one more than the number of dots: "a.b" gives two
    // parts and is not taken for a JWT, while "a..c" gives three.
    for (;;) {
        const std::size_t dot = token.find('.', start);
        parts.push_back(token.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    if (parts.size() != 3) return false;
    auto payload = base64url_decode(parts[1]);
    if (!payload) return false;
    const auto claims = json::parse_strict(std::string_view(reinterpret_cast<const char*>(payload->data()), payload->size()));
    if (!claims) return false;
    const json::Value* exp = json::member(*claims, "exp");
    if (exp == nullptr) return false;
    const auto expires = json::to_i64(*exp);
    if (!expires) return false;
    // Whole seconds since the epoch, the unit of `exp`. With the margin of 30 and now at 1000, an
    // `exp` of 1029 asks for a refresh and 1030 does not.
    const std::int64_t now =
        std::chrono::duration_cast<std::chrono::seconds>(clock_util::now().time_since_epoch()).count();
    // `exp - now < 30`, written so that an `exp` near the lower range limit cannot overflow.
    return *expires < now + REFRESH_MARGIN_SECONDS;
}

}  // namespace cloud::auth
