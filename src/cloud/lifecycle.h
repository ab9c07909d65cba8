#pragma once

#include "cloud/client.h"
#include "vault/cloud_session.h"
#include "vault/crypto.h"
#include "vault/database.h"
#include "vault/vault.h"

#include <expected>
#include <optional>
#include <string>
#include <string_view>

// The cloud session after sign-in: its refresh, the fresh token every cloud command starts
// from, its end when the backend refuses it, and the settings that keep it across restarts.
namespace commands {

inline constexpr std::string_view CLOUD_EMAIL_KEY = "cloud_email";
inline constexpr std::string_view CLOUD_ENC_SALT_KEY = "cloud_enc_salt";
inline constexpr std::string_view CLOUD_REFRESH_TOKEN_KEY = cloud::REFRESH_TOKEN_SETTING;
inline constexpr std::string_view CLOUD_USER_ID_KEY = "cloud_user_id";

inline constexpr std::string_view LOG_SESSION_EXPIRED = "cloud_session_expired";
inline constexpr std::string_view EVENT_SESSION_EXPIRED = "cloud-session-expired";
inline constexpr std::string_view DIAG_TARGET = "tessarine_lib::commands";

// Renews the held session through REFRESH_LOCK; concurrent callers cost one request. A
// refusal ends the session; no connection, a time-out or a 5xx answer keeps it.
cloud::CloudResult<void> refresh_now(vault::VaultState& state);

// A usable access token, refreshed first when it is empty or within 30 s of expiry.
std::expected<std::string, std::string> ensure_fresh_session(vault::VaultState& state);

// An answer of 401 or 403 to a request that carried the held token: the backend may have ended
// the session (a sign-out on another device) while the token itself has not expired.
bool refused_token(const cloud::CloudError& error);
// After such an answer a refresh tells whether the session still stands. The expiry text when
// the backend refused the refresh too (the session is then ended and the vault locked, as for
// any refused refresh); nothing when the session stands, and the first answer was about
// something else (a row the caller may not touch).
std::optional<std::string> expiry_after_refusal(vault::VaultState& state);
// The text a command answers for `error`: the expiry when it was a refused token whose session
// is gone, else the error's own.
std::string text_after_refusal(vault::VaultState& state, const cloud::CloudError& error);
// The data tables take the token of a session a sign-out elsewhere ended until the token
// expires; the authentication service does not. Asked first by the commands that reach only
// the tables, so such a device learns it at once instead of working on. The expiry text when
// the session is gone; nothing when it stands or the service could not say.
std::optional<std::string> session_ended_elsewhere(cloud::client::SupabaseClient& client, vault::VaultState& state,
                                                  std::string_view access_token);

struct SessionClient {
    cloud::client::SupabaseClient client;
    std::string access_token;
};
struct ProfileClient {
    cloud::client::SupabaseClient client;
    std::string access_token;
    std::string user_id;
};
std::expected<SessionClient, std::string> mfa_client(vault::VaultState& state);
std::expected<SessionClient, std::string> team_client(vault::VaultState& state);
std::expected<ProfileClient, std::string> profile_client(vault::VaultState& state);
// A fresh token whose session the authentication service still holds (see above).
std::expected<SessionClient, std::string> checked_client(vault::VaultState& state);

// Ends a session the backend refused: settings cleared, the vault locked (key and session
// dropped), the sync status set, an access-log row, then "cloud-session-expired" to every
// window once the handle exists.
// Never call while holding the Vault mutex.
void invalidate_cloud_session(vault::VaultState& state);

// Deletes the four account settings of the open database; failures are ignored.
void clear_cloud_session_settings(database::Database& db);

// The refresh token is a live credential, so it is stored sealed under the vault key. The
// caller holds the Vault mutex; without a key nothing is written.
database::Result<void> store_refresh_token(vault::Vault& vault, std::string_view refresh_token);
// The same under a key the vault does not hold yet (a restore before activation).
database::Result<void> store_refresh_token(database::Database& db, crypto::KeyView key, std::string_view refresh_token);
// The stored token opened with the held key; absent when missing, empty or unreadable.
std::optional<std::string> stored_refresh_token(vault::Vault& vault);
std::optional<std::string> read_refresh_token(database::Database& db, crypto::KeyView key);

// The four account settings of the held session, in the order cloud_email, cloud_enc_salt,
// cloud_refresh_token, cloud_user_id; each failed write is ignored. For the sign-in commands.
void store_cloud_session_settings(vault::Vault& vault);

}  // namespace commands
