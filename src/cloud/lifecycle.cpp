/*
 * Keeps a signed-in cloud session usable: commands get their token from ensure_fresh_session or a
 * client builder on top of it, and refresh_now renews it when it is close to expiry. The session
 * sits in the Vault behind the state's mutex, which is released while a refresh request runs, so
 * the session is checked again before an answer is applied. REFRESH_LOCK is taken before the Vault
 * mutex, never while holding it. A refused refresh clears the stored settings, locks the vault and
 * emits the expiry event once the mutex is free.
 */
#include "cloud/lifecycle.h"

#include "cloud/auth.h"
#include "common/diagnostics.h"
#include "common/events.h"

#include <fmt/format.h>

#include <mutex>
#include <utility>

namespace commands {

namespace {

using cloud::CloudError;

void warn(std::string_view text) { diag::write("warn", DIAG_TARGET, text); }

bool session_usable(const vault::Vault& vault) { return vault.is_unlocked() && vault.session.has_value(); }

// Whether the session a refresh started from is still the one held: not locked, reset, switched,
// signed out or signed in afresh while the request ran.
bool still_held(const vault::Vault& vault, const cloud::CloudSession& started_from) {
    // The user id alone would also match a new sign-in of the same account, so the refresh token
    // is compared too.
    return session_usable(vault) && vault.session->refresh_token == started_from.refresh_token &&
           vault.session->user_id == started_from.user_id;
}

// The page answers the event with the login screen, so the key goes with the session.
void end_session(vault::Vault& vault) {
    // Runs under the caller's Vault mutex and emits nothing itself; the callers send the event
    // after releasing it.
    clear_cloud_session_settings(vault.db);
    vault.lock();
    vault.sync_status =
        vault::SyncStatus{vault::SyncState::Error, std::nullopt, std::string(cloud::SYNC_SESSION_EXPIRED)};
    vault.log_access(LOG_SESSION_EXPIRED, "");
}

}  // namespace

// Success does not promise a usable token: it is also the answer when the vault is locked, when no
// session is held, and when the reply was dropped. A caller that needs the token reads the session
// again, as ensure_fresh_session does.
cloud::CloudResult<void> refresh_now(vault::VaultState& state) {
    std::string seen_token;
    {
        auto vault = state.lock();
        if (!session_usable(*vault)) return {};
        // Remembered before queuing on the lock. If callers A and B both saw T1 and A stores T2, B
        // then finds T2 instead of T1 and returns without a second request.
        seen_token = vault->session->access_token;
    }

    // Waited for with the Vault mutex released: the holder needs that mutex to finish, so waiting
    // with it held would deadlock.
    std::lock_guard refresh_lock(cloud::REFRESH_LOCK);
    cloud::CloudSession current;
    {
        auto vault = state.lock();
        if (!session_usable(*vault)) return {};
        // An empty held token does not count as renewed, so the request is still made for it.
        const std::string& held = vault->session->access_token;
        // Another caller refreshed while this one queued on the lock.
        if (held != seen_token && !held.empty()) return {};
        // A copy, so the request can run without the Vault mutex and still_held has the starting
        // values to compare with.
        current = *vault->session;
    }

    // Nothing could be sent to renew such a session, so it is ended here. The block above has
    // released the mutex, which invalidate_cloud_session takes again.
    if (current.refresh_token.empty()) {
        invalidate_cloud_session(state);
        return std::unexpected(CloudError::other(std::string(cloud::ERR_NO_REFRESH_TOKEN)));
    }

    cloud::client::SupabaseClient client;
    auto renewed = cloud::auth::refresh_session(client, current);
    if (!renewed) {
        const CloudError& error = renewed.error();
        if (error.kind == CloudError::Kind::Network) {
            warn(fmt::format("refresh_now: sin red ({})", error.message));
        } else if (!cloud::auth::refresh_failure_ends_session(error)) {
            // A service that is down has not refused the token: the next caller tries again.
            warn(fmt::format("refresh_now: servicio no disponible ({})", error.text()));
        } else {
            warn(fmt::format("refresh_now: refresh_token rechazado ({})", error.text()));
            // A refusal of a session that is gone must not end the one held now.
            bool ended = false;
            {
                auto vault = state.lock();
                if (still_held(*vault, current)) {
                    end_session(*vault);
                    ended = true;
                }
            }
            // Sent after the inner block has released the Vault mutex, and only if this call ended
            // the session.
            if (ended) events::emit_to_process(EVENT_SESSION_EXPIRED);
        }
        // All three branches return the error, so callers classify it again to tell a kept session
        // from an ended one.
        return std::unexpected(error);
    }

    auto vault = state.lock();
    // The answer belongs to a session that is gone and is dropped.
    if (!still_held(*vault, current)) return {};
    // A rotated token is sealed into the settings before the move below empties *renewed. A failed
    // write is ignored: the session in memory still takes the new token.
    if (renewed->refresh_token != current.refresh_token)
        (void)store_refresh_token(*vault, renewed->refresh_token);
    vault->session = std::move(*renewed);
    return {};
}

std::expected<std::string, std::string> ensure_fresh_session(vault::VaultState& state) {
    {
        auto vault = state.lock();
        if (!vault->session) return std::unexpected(std::string(cloud::ERR_NO_SESSION));
        if (!cloud::auth::jwt_needs_refresh(vault->session->access_token)) return vault->session->access_token;
    }
    if (auto refreshed = refresh_now(state); !refreshed) {
        const CloudError& error = refreshed.error();
        // Tested first, so being offline gets its own text and is not reported as an expired
        // session.
        if (error.kind == CloudError::Kind::Network) return std::unexpected(std::string(cloud::ERR_REFRESH_OFFLINE));
        // The session is still held, so the page must not be sent back to the login screen.
        if (!cloud::auth::refresh_failure_ends_session(error)) return std::unexpected(error.text());
        return std::unexpected(std::string(cloud::ERR_SESSION_EXPIRED));
    }
    auto vault = state.lock();
    // The vault may have been locked or the session replaced while the request ran, so the token
    // is taken from what is held now.
    if (!vault->session || vault->session->access_token.empty())
        return std::unexpected(std::string(cloud::ERR_SESSION_LOST));
    return vault->session->access_token;
}

bool refused_token(const CloudError& error) {
    return error.kind == CloudError::Kind::Other && (error.http_status == 401 || error.http_status == 403);
}

// Goes through refresh_now, so it must not be called with the Vault mutex held. A refresh that
// fails for lack of a connection or a working service gives nothing, and the caller keeps its
// first answer.
std::optional<std::string> expiry_after_refusal(vault::VaultState& state) {
    auto refreshed = refresh_now(state);
    if (!refreshed && cloud::auth::refresh_failure_ends_session(refreshed.error()))
        return std::string(cloud::ERR_SESSION_EXPIRED);
    return std::nullopt;
}

std::string text_after_refusal(vault::VaultState& state, const CloudError& error) {
    if (refused_token(error)) {
        if (auto expired = expiry_after_refusal(state)) return std::move(*expired);
    }
    return error.text();
}

std::optional<std::string> session_ended_elsewhere(cloud::client::SupabaseClient& client, vault::VaultState& state,
                                                  std::string_view access_token) {
    auto checked = cloud::auth::check_session(client, access_token);
    // Only a 401 or 403 leads on to a refresh; other failures say nothing about the session.
    if (checked || !refused_token(checked.error())) return std::nullopt;
    return expiry_after_refusal(state);
}

std::expected<SessionClient, std::string> checked_client(vault::VaultState& state) {
    auto token = ensure_fresh_session(state);
    if (!token) return std::unexpected(std::move(token.error()));
    SessionClient session{cloud::client::SupabaseClient(), std::move(*token)};
    // This check is what sets the function apart from mfa_client, which hands out the token
    // without asking the service.
    if (auto ended = session_ended_elsewhere(session.client, state, session.access_token))
        return std::unexpected(std::move(*ended));
    return session;
}

std::expected<SessionClient, std::string> mfa_client(vault::VaultState& state) {
    auto token = ensure_fresh_session(state);
    if (!token) return std::unexpected(std::move(token.error()));
    return SessionClient{cloud::client::SupabaseClient(), std::move(*token)};
}

std::expected<SessionClient, std::string> team_client(vault::VaultState& state) { return mfa_client(state); }

std::expected<ProfileClient, std::string> profile_client(vault::VaultState& state) {
    auto token = ensure_fresh_session(state);
    if (!token) return std::unexpected(std::move(token.error()));
    cloud::client::SupabaseClient client;
    auto vault = state.lock();
    // The mutex was free since the token was read, so the session may have ended; without this
    // test user_id would be read from an empty optional.
    if (!vault->session) return std::unexpected(std::string(cloud::ERR_NO_SESSION));
    return ProfileClient{std::move(client), std::move(*token), vault->session->user_id};
}

void clear_cloud_session_settings(database::Database& db) {
    for (std::string_view key : {CLOUD_REFRESH_TOKEN_KEY, CLOUD_ENC_SALT_KEY, CLOUD_EMAIL_KEY, CLOUD_USER_ID_KEY})
        (void)db.delete_setting(key);
}

void invalidate_cloud_session(vault::VaultState& state) {
    // The temporary guard lives until the end of this statement, so the mutex is free again when
    // the event goes out.
    end_session(*state.lock());
    events::emit_to_process(EVENT_SESSION_EXPIRED);
}

database::Result<void> store_refresh_token(vault::Vault& vault, std::string_view refresh_token) {
    auto key = vault.require_key();
    // A missing key is wrapped as a DbError so that callers handle one error type; the stored
    // setting stays as it was.
    if (!key) return std::unexpected(database::DbError{0, key.error().text()});
    return store_refresh_token(vault.db, *key, refresh_token);
}

database::Result<void> store_refresh_token(database::Database& db, crypto::KeyView key, std::string_view refresh_token) {
    auto sealed = crypto::encrypt(refresh_token, key);
    if (!sealed) return std::unexpected(database::DbError{0, sealed.error()});
    return db.set_setting(CLOUD_REFRESH_TOKEN_KEY, *sealed);
}

std::optional<std::string> read_refresh_token(database::Database& db, crypto::KeyView key) {
    const auto stored = db.get_setting(CLOUD_REFRESH_TOKEN_KEY);
    if (!stored || stored->empty()) return std::nullopt;
    auto plain = crypto::decrypt(*stored, key);
    if (!plain || plain->empty()) return std::nullopt;
    return std::move(*plain);
}

std::optional<std::string> stored_refresh_token(vault::Vault& vault) {
    auto key = vault.require_key();
    if (!key) return std::nullopt;
    return read_refresh_token(vault.db, *key);
}

void store_cloud_session_settings(vault::Vault& vault) {
    if (!vault.session) return;
    // A reference into the vault, so the caller holds the Vault mutex until the writes below are
    // done.
    const cloud::CloudSession& session = *vault.session;
    (void)vault.db.set_setting(CLOUD_EMAIL_KEY, session.email);
    (void)vault.db.set_setting(CLOUD_ENC_SALT_KEY, session.enc_salt);
    (void)store_refresh_token(vault, session.refresh_token);
    (void)vault.db.set_setting(CLOUD_USER_ID_KEY, session.user_id);
}


}  // namespace commands
