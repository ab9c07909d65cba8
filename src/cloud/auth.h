#pragma once

#include "cloud/client.h"
#include "vault/cloud_session.h"
#include "vault/crypto.h"

#include "common/json.h"

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace cloud::auth {

// Appended to the lower-cased e-mail to salt the login password. Changing it changes every
// account's login password, so it is fixed for good.
inline constexpr std::string_view LOGIN_SALT_SUFFIX = "tessarine-auth-v1!";
static_assert(LOGIN_SALT_SUFFIX.size() == 18);

inline constexpr std::uint32_t AUTH_PASSWORD_ITERATIONS = 100'000;
inline constexpr std::int64_t REFRESH_MARGIN_SECONDS = 30;

inline constexpr std::string_view CTX_LOGIN = "inicio de sesión";
inline constexpr std::string_view CTX_REFRESH = "refresco de sesión";
inline constexpr std::string_view CTX_UPDATE_PASSWORD = "actualización de contraseña";
inline constexpr std::string_view ERR_UNREADABLE_PROFILE = "Respuesta inesperada del servidor al leer el perfil";
inline constexpr std::string_view CTX_READ_FACTORS = "lectura de los factores 2FA";
inline constexpr std::string_view CTX_CHECK_SESSION = "comprobación de la sesión";
inline constexpr std::string_view ERR_UNREADABLE_FACTORS = "Respuesta inesperada del servidor al leer los factores 2FA";
inline constexpr std::string_view DEFAULT_FACTOR_NAME = "Autenticador";
inline constexpr std::string_view DEFAULT_FACTOR_TYPE = "totp";

struct UserPayload {
    std::string id;
    std::string email;
    json::Value user_metadata;
};

// A session answer of the authentication service; every member is required.
struct TokenResponse {
    std::string access_token;
    std::string refresh_token;
    UserPayload user;
    TokenResponse() = default;
    TokenResponse(const TokenResponse&) = default;
    TokenResponse(TokenResponse&&) = default;
    TokenResponse& operator=(const TokenResponse&) = default;
    TokenResponse& operator=(TokenResponse&&) = default;
    ~TokenResponse() {
        wipe_text(access_token);
        wipe_text(refresh_token);
    }
};

// Strict reading: a missing or mistyped member (a null e-mail included) or a repeated key
// makes the whole answer unreadable; the error is the reader's description.
std::expected<TokenResponse, std::string> parse_token_response(std::string_view body);

struct MfaFactor {
    std::string id;
    std::string friendly_name;
    std::string factor_type;
    std::string status;
    friend bool operator==(const MfaFactor&, const MfaFactor&) = default;
};

struct LoginResult {
    CloudSession session;
    crypto::SecretKey key;
    // The key salt the answer's user metadata names (empty when it names none).
    std::string metadata_salt;
};

// `user_metadata.enc_salt` when it is a non-empty text, else empty.
std::string metadata_enc_salt(const json::Value& user_metadata);

// Standard Base64 (44 characters) of PBKDF2-HMAC-SHA256(password, lower(email) ‖ suffix).
std::string derive_auth_password(std::string_view password, std::string_view email);
// 600,000 iterations over the decoded salt (any length, empty included).
CloudResult<crypto::SecretKey> derive_enc_key(std::string_view password, std::string_view enc_salt);

// The password grant with the login password derived from `password` and `email`.
CloudResult<TokenResponse> password_grant(client::SupabaseClient& client, std::string_view email,
                                          std::string_view password);
// The same grant with a sign-in password already derived (`derive_auth_password`).
CloudResult<TokenResponse> sign_in_password_grant(client::SupabaseClient& client, std::string_view email,
                                                  std::string_view sign_in_password);
CloudResult<LoginResult> auth_password_login(client::SupabaseClient& client, std::string_view email,
                                             std::string_view password, std::string_view enc_salt);
CloudResult<std::string> fetch_enc_salt(client::SupabaseClient& client, std::string_view user_id,
                                        std::string_view access_token);
// The same read for a caller about to write a new salt: "" only when the backend says the account
// has none; a refused or unreadable answer is an error, so an existing salt is never taken for none.
CloudResult<std::string> fetch_enc_salt_for_write(client::SupabaseClient& client, std::string_view user_id,
                                                  std::string_view access_token, std::string_view context);
CloudResult<CloudSession> refresh_session(client::SupabaseClient& client, const CloudSession& session);
// Whether a failed refresh means the refresh token is dead: only the backend's 4xx refusal, or a
// session that has no refresh token at all. Transport failures (no connection, a reset, an empty or
// cut-off answer) and 5xx answers say nothing about the token and keep the session.
bool refresh_failure_ends_session(const CloudError& error);

// A list that could not be read is an error, never an empty list: "no factor" must mean none.
CloudResult<std::vector<MfaFactor>> list_mfa_factors(client::SupabaseClient& client, std::string_view access_token);
// Whether the authentication service still takes the token (its session may have been ended
// by a sign-out elsewhere while the token itself has not expired); a refusal keeps its status.
CloudResult<void> check_session(client::SupabaseClient& client, std::string_view access_token);
CloudResult<void> create_user_profile(client::SupabaseClient& client, std::string_view access_token,
                                      std::string_view user_id, std::string_view enc_salt,
                                      std::string_view display_name);
// Sets a sign-in password already derived (`derive_auth_password`) on the account.
CloudResult<void> put_sign_in_password(client::SupabaseClient& client, std::string_view access_token,
                                       std::string_view sign_in_password);
CloudResult<void> update_auth_password(client::SupabaseClient& client, std::string_view access_token,
                                       std::string_view email, std::string_view new_password);

// URL-safe Base64 without padding (JSON Web Token parts, PKCE); decoding refuses "=".
std::string base64url_encode(std::span<const std::uint8_t> bytes);
std::expected<std::vector<std::uint8_t>, std::string> base64url_decode(std::string_view text);

// True for an empty token and for a JSON Web Token whose integer `exp` is less than 30 s
// away (or past); false for anything that cannot be read as such a token.
bool jwt_needs_refresh(std::string_view token);

}  // namespace cloud::auth
