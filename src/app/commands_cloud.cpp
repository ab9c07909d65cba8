/*
 * Runs the account commands: sign-in, session restore, registration, sign-out, password reset,
 * email change and master-password change. A password gives two separate values: a sign-in
 * password, derived with the address and sent to the backend, and an encryption key, derived with
 * the account's key salt and kept in the vault. Sign-ins and registrations meet in finish_sign_in,
 * which opens the account's database, installs key and session and leads to the first
 * synchronisation; a restored session has a tail of its own. Commands release the vault guard
 * before sending a request, so they copy what they need and test the vault's state again
 * afterwards.
 */
#include "app/commands_cloud.h"

#include "app/commands_local.h"
#include "app/lockout.h"
#include "cloud/account_files.h"
#include "cloud/lifecycle.h"
#include "common/diagnostics.h"
#include "common/http.h"
#include "common/text.h"

#include <fmt/format.h>

#include <filesystem>
#include <utility>

namespace commands {

namespace {

using cloud::CloudError;
using cloud::client::SupabaseClient;
namespace auth = cloud::auth;

void warn(std::string_view line) { diag::write("warn", DIAG_TARGET, line); }

std::string text_of(const CloudError& error) { return error.text(); }

// The first verified factor's id; a failed list counts as empty.
PendingFactor first_verified_factor(SupabaseClient& client, std::string_view access_token) {
    auto factors = auth::list_mfa_factors(client, access_token);
    if (!factors) return std::nullopt;
    for (const auth::MfaFactor& factor : *factors) {
        // A factor whose enrolment was begun but not completed has another status and is passed
        // over, so it never holds up a sign-in.
        if (factor.status == "verified") return factor.id;
    }
    return std::nullopt;
}

// Replaces the whole status: the middle field is emptied, and an earlier error disappears unless a
// new one is given.
void set_sync_status(vault::Vault& vault, vault::SyncState state, std::optional<std::string> error = std::nullopt) {
    vault.sync_status = vault::SyncStatus{state, std::nullopt, std::move(error)};
}

// POSTs a JSON body to an authentication path without a bearer token.
cloud::CloudResult<cloud::client::HttpResponse> post_anonymous(SupabaseClient& client, std::string_view path,
                                                             const json::SortedValue& body) {
    return client.send("POST", client.auth_url(path), client.headers(), json::write(body));
}

// For a body already written out that holds a password. It owns the text and wipes it whatever the
// answer was, so callers should move their string in; a copy left with them would not be wiped.
cloud::CloudResult<cloud::client::HttpResponse> post_anonymous_text(SupabaseClient& client, std::string_view path,
                                                                  std::string body) {
    auto response = client.send("POST", client.auth_url(path), client.headers(), body);
    cloud::wipe_text(body);
    return response;
}

// The mail requests: a 5xx answer is a failure, and so is 429, which holds back a mail for any
// address alike; the other 4xx answers count as sent, so that none tells whether an address
// has an account.
TextResult<void> request_mail(SupabaseClient& client, std::string_view path, const json::SortedValue& body,
                              std::string_view context) {
    auto response = post_anonymous(client, path, body);
    if (!response) return std::unexpected(text_of(response.error()));
    // A 503 or a 429 becomes an error here, while a 422 falls through to success.
    if ((response->status >= 500 && response->status <= 599) || response->status == 429)
        return std::unexpected(cloud::client::friendly_cloud_error(*response, context).text());
    return {};
}

// "/verify" with a code; the answer must be a whole session answer.
TextResult<auth::TokenResponse> verify_code(SupabaseClient& client, std::string_view email, std::string_view code,
                                            std::string_view type) {
    // The code is trimmed, so blanks picked up when pasting it do not make it fail.
    auto response = post_anonymous(
        client, "/verify", json::SortedValue{{"email", email}, {"token", text::trim_white_space(code)}, {"type", type}});
    if (!response) return std::unexpected(text_of(response.error()));
    if (!response->ok()) return std::unexpected(cloud::client::friendly_cloud_error(*response, CTX_VERIFY_CODE).text());
    auto token = auth::parse_token_response(response->body);
    // The body holds the session's tokens, so it is wiped right after parsing, before the result
    // is tested, and therefore on the failure path too.
    cloud::wipe_text(response->body);
    if (!token)
        return std::unexpected(
            CloudError::server(fmt::format(fmt::runtime(ERR_UNEXPECTED_REPLY_FORMAT), token.error())).text());
    return std::move(*token);
}

// An account that already has a key salt other than this registration's keeps it: writing
// ours would make its stored data unreadable under its password.
TextResult<void> guard_key_salt(SupabaseClient& client, std::string seen_salt, std::string_view access_token,
                                std::string_view user_id, std::string_view ours) {
    // The profile is asked only when the caller saw no salt and the user is known. With ours "B",
    // a seen "A" is refused at once, an empty one followed by "A" from the profile is refused too,
    // and empty in both places passes.
    if (seen_salt.empty() && !user_id.empty()) {
        auto fetched = auth::fetch_enc_salt(client, user_id, access_token);
        // A failed lookup stops the registration; taking it for "no salt" could let an existing
        // salt be overwritten.
        if (!fetched) return std::unexpected(text_of(fetched.error()));
        seen_salt = std::move(*fetched);
    }
    if (!seen_salt.empty() && seen_salt != ours) return std::unexpected(std::string(ERR_ALREADY_REGISTERED));
    return {};
}

// The sign-in tail of a registration, once its key salt is known to be its own.
TextResult<void> finish_registration(VaultState& state, app::App& app, SupabaseClient& client, auth::LoginResult login,
                                     std::string_view feature) {
    // The empty log type writes no access-log line, and the false skips the factor question, so
    // finish_sign_in goes straight to the first synchronisation.
    auto finished = finish_sign_in(state, app, client, std::move(login.key), std::move(login.session),
                                   SignInTail{"", feature, false});
    if (!finished) return std::unexpected(std::move(finished.error()));
    return {};
}

// A usable access token and the held session's account, copied under the mutex.
struct HeldAccount {
    std::string access_token;
    std::string email;
    std::string user_id;
    std::string enc_salt;
};

TextResult<HeldAccount> fresh_account(VaultState& state) {
    // Runs before the guard is taken, since it works on the shared state itself. The session can
    // be gone by the time the guard is held, hence the second test below.
    auto access_token = ensure_fresh_session(state);
    if (!access_token) return std::unexpected(std::move(access_token.error()));
    auto vault = state.lock();
    if (!vault->session) return std::unexpected(std::string(cloud::ERR_NO_SESSION));
    // Copies and not references, so that callers can go on using them during requests, with the
    // guard released.
    return HeldAccount{std::move(*access_token), vault->session->email, vault->session->user_id,
                       vault->session->enc_salt};
}

}  // namespace

// The address is also an input of derive_auth_password, so an address typed with capitals at
// sign-up and without them at sign-in still leads to the same sign-in password.
std::string normalize_email(std::string_view email) { return text::lower_unicode(text::trim_white_space(email)); }

// Makes 16 random bytes, written as Base64 text. Each call gives a new salt, and with it a
// different key for the same password, so a registration must use one result throughout.
std::string new_key_salt() {
    std::array<std::uint8_t, 16> salt{};
    crypto::random_bytes(salt);
    return crypto::base64_encode(salt);
}

// The salt travels with the account because a sign-in on another device needs it to derive the
// same key; cloud_login looks for it in this metadata first.
json::SortedValue registration_metadata(std::string_view display_name, std::string_view enc_salt) {
    return json::SortedValue{{"app", "tessarine"}, {"display_name", display_name}, {"enc_salt", enc_salt}};
}

// Tests a password by asking the backend for a session with it; the answer's contents are not
// used, only its status. The derived password and the body are each wiped once they have served.
bool login_password_accepted(SupabaseClient& client, std::string_view email, std::string_view password) {
    std::string login_password = auth::derive_auth_password(password, email);
    std::string body = json::write(json::SortedValue{{"email", email}, {"password", login_password}});
    cloud::wipe_text(login_password);
    auto grant = client.send("POST", client.auth_url("/token?grant_type=password"), client.headers(), body);
    cloud::wipe_text(body);
    return grant && grant->ok();
}

// The end of a sign-in whose key waits aside: a verified factor keeps it there for the
// factor's check; otherwise it is installed and the first run fills the vault.
TextResult<PendingFactor> factor_or_first_sync(VaultState& state, SupabaseClient& client, std::string_view access_token,
                                               std::string_view user_id) {
    if (auto factor = first_verified_factor(client, access_token)) return factor;
    // The guard was released during the factor request, so the key may no longer be waiting. In
    // that case the sign-in ends as locked and no synchronisation starts.
    if (!state.lock()->install_awaiting_key()) return std::unexpected(std::string(vault::ERR_LOCKED));
    do_sync(client, state, access_token, user_id);
    // An empty factor tells the caller that the sign-in is complete; an id means that a code is
    // still to be asked for.
    return PendingFactor{};
}

TextResult<PendingFactor> finish_sign_in(VaultState& state, app::App& app, SupabaseClient& client,
                                         crypto::SecretKey key, cloud::CloudSession session, const SignInTail& tail) {
    // Copied before the session is moved into the vault, because the requests at the end run after
    // the guard is released.
    const std::string access_token = session.access_token;
    const std::string user_id = session.user_id;
    {
        auto vault = state.lock();
        // The switch comes before the activation and the settings, so that they go into this
        // account's database and not into the one open before. If it fails, the vault is left
        // locked.
        if (auto switched = switch_to_user_db(*vault, app.data_dir(), user_id); !switched) {
            vault->lock();
            return std::unexpected(std::move(switched.error()));
        }
        // The session is moved away in the next statement, while the access log still needs its
        // email.
        const std::string email = session.email;
        if (auto active = vault->activate_cloud_mode(std::move(key), std::move(session)); !active)
            return std::unexpected(active.error().text());
        set_sync_status(*vault, vault::SyncState::Idle);
        // Receives nothing but the vault, so the session has to be in place by now.
        store_cloud_session_settings(*vault);
        if (!tail.log_type.empty()) vault->log_access(tail.log_type, email);
        // Registrations pass an empty type and leave no line here.
        if (tail.ask_factor) {
            // With a factor question the event goes out now, before the factor is checked; without
            // one it waits until the first synchronisation has returned.
            maybe_emit(*vault, "feature_used", feature(tail.feature));
            // Out of use until no factor stands in the way: the page shows no main window yet.
            vault->set_key_aside_for_factor();
        }
    }
    // Both paths start requests, so they must stay outside the block that holds the guard.
    if (tail.ask_factor) return factor_or_first_sync(state, client, access_token, user_id);
    do_sync(client, state, access_token, user_id);
    auto vault = state.lock();
    maybe_emit(*vault, "feature_used", feature(tail.feature));
    return PendingFactor{};
}

TextResult<PendingFactor> cloud_login(std::string email, std::string password, VaultState& state, app::App& app) {
    SupabaseClient client;
    const std::string address = normalize_email(email);
    auto token = auth::password_grant(client, address, password);
    if (!token) return std::unexpected(text_of(token.error()));

    // The salt is looked for in the user's metadata, then in the profile. With neither there is no
    // way to derive the key, and the sign-in stops before the vault has been touched.
    std::string salt = auth::metadata_enc_salt(token->user.user_metadata);
    if (salt.empty()) {
        auto fetched = auth::fetch_enc_salt(client, token->user.id, token->access_token);
        if (!fetched) return std::unexpected(text_of(fetched.error()));
        salt = std::move(*fetched);
    }
    if (salt.empty()) return std::unexpected(std::string(ERR_NO_ENC_KEY));
    auto key = auth::derive_enc_key(password, salt);
    if (!key) return std::unexpected(text_of(key.error()));

    // The session takes the email the backend returned and not the one typed in.
    cloud::CloudSession session(token->access_token, token->refresh_token, token->user.id, token->user.email, salt);
    return finish_sign_in(state, app, client, std::move(*key), std::move(session),
                          SignInTail{LOG_CLOUD_LOGIN, "cloud_login", true});
}

TextResult<PendingFactor> vault_restore_session(std::string password, VaultState& state) {
    // Outlives the blocks below: the attempt is begun before the password is tried, then marked
    // failed or successful under a later guard.
    std::optional<lockout::PendingAttempt> attempt;
    cloud::CloudSession stored;
    {
        auto vault = state.lock();
        auto begun = lockout::begin(*vault);
        if (!begun) return std::unexpected(std::move(begun.error()));
        attempt.emplace(state, *begun);
        // No email means there is nothing to resume, whereas an email without salt or token is
        // reported as an incomplete session. The user id may be empty without stopping the
        // restore.
        stored.email = vault->db.get_setting(CLOUD_EMAIL_KEY).value_or("");
        if (stored.email.empty()) return std::unexpected(std::string(ERR_NO_STORED_SESSION));
        stored.enc_salt = vault->db.get_setting(CLOUD_ENC_SALT_KEY).value_or("");
        // Only the token's presence can be tested here, as opening it needs the key derived
        // further down.
        const bool has_token = !vault->db.get_setting(CLOUD_REFRESH_TOKEN_KEY).value_or("").empty();
        if (stored.enc_salt.empty() || !has_token) return std::unexpected(std::string(ERR_STORED_SESSION_INCOMPLETE));
        stored.user_id = vault->db.get_setting(CLOUD_USER_ID_KEY).value_or("");
    }
    auto key = auth::derive_enc_key(password, stored.enc_salt);
    if (!key) return std::unexpected(text_of(key.error()));

    // The vault on this device judges the password first. Only if it is not initialized, or the
    // derived key does not open it, is the backend asked.
    bool verified = false;
    {
        auto vault = state.lock();
        if (vault->is_initialized()) {
            // The old password of a cloud change still pending opens the vault with the new key.
            if (auto opening = vault->opening_key(key->bytes())) {
                *key = std::move(*opening);
                verified = true;
            }
        }
    }
    SupabaseClient client;
    if (!verified) {
        if (!login_password_accepted(client, stored.email, password)) {
            auto vault = state.lock();
            vault->log_access(LOG_RESTORE_FAIL, ERR_RESTORE_WRONG_PASSWORD);
            attempt->fail(*vault);
            return std::unexpected(std::string(ERR_RESTORE_WRONG_PASSWORD));
        }
    }

    // The common end for a token that cannot be opened and for one the backend refused: the stored
    // session settings are cleared and the user has to sign in again. It takes the guard itself,
    // so it is called only where none is held.
    const auto expire = [&](std::string_view reason) -> TextResult<PendingFactor> {
        warn(fmt::format("vault_restore_session: refresh_token rechazado ({})", reason));
        auto vault = state.lock();
        clear_cloud_session_settings(vault->db);
        vault->log_access(LOG_SESSION_EXPIRED, "");
        return std::unexpected(std::string(cloud::ERR_SESSION_EXPIRED));
    };
    // The stored token is sealed under the vault key; one that does not open is as dead as a
    // refused one.
    {
        auto vault = state.lock();
        // Has to come after the check above, which may have replaced the derived key with the one
        // that really opens the vault.
        if (auto opened = read_refresh_token(vault->db, key->bytes())) stored.refresh_token = std::move(*opened);
    }
    if (stored.refresh_token.empty()) return expire("no se pudo abrir");

    bool offline = false;
    cloud::CloudSession session;
    auto renewed = auth::refresh_session(client, stored);
    if (renewed) {
        // The backend can replace the refresh token on use, after which the old one may be
        // refused. The new one is therefore stored at once, before any later step can fail; an
        // unchanged token is not written again.
        if (renewed->refresh_token != stored.refresh_token) {
            auto vault = state.lock();
            (void)store_refresh_token(vault->db, key->bytes(), renewed->refresh_token);
        }
        session = std::move(*renewed);
    } else if (!auth::refresh_failure_ends_session(renewed.error())) {
        // No connection, a time-out or a service that is down: the local data still opens.
        warn(fmt::format("vault_restore_session: refresh sin red ({}) — modo offline", renewed.error().message));
        // This copy has email, user id, salt and refresh token, but no access token was ever set
        // in it.
        session = stored;
        offline = true;
    } else {
        return expire(renewed.error().text());
    }

    // Copied before the move into the vault, as in finish_sign_in.
    const std::string access_token = session.access_token;
    const std::string user_id = session.user_id;
    {
        auto vault = state.lock();
        // The key is moved away here, so every step that seals or opens the token has to come
        // earlier.
        if (auto active = vault->activate_cloud_mode(std::move(*key), std::move(session)); !active)
            return std::unexpected(active.error().text());
        // The attempt counts as successful only once the vault has accepted the key.
        attempt->succeed(*vault);
        set_sync_status(*vault, vault::SyncState::Idle,
                        offline ? std::optional<std::string>(SYNC_OFFLINE_NOTICE) : std::nullopt);
        if (!offline) vault->set_key_aside_for_factor();
    }
    // Without an access token neither the factor list nor a synchronisation can be requested, so
    // the restore ends here with the notice in the sync status.
    if (offline) return PendingFactor{};
    return factor_or_first_sync(state, client, access_token, user_id);
}

TextResult<void> cloud_send_signup_otp(std::string email) {
    SupabaseClient client;
    // With create_user set, an address without an account gets one, which the code sent to it then
    // lets cloud_complete_registration finish.
    return request_mail(client, "/otp", json::SortedValue{{"create_user", true}, {"email", normalize_email(email)}},
                        CTX_SIGNUP_CODE);
}

TextResult<void> cloud_complete_registration(std::string email, std::string otp, std::string password,
                                             std::string display_name, VaultState& state, app::App& app) {
    SupabaseClient client;
    const std::string address = normalize_email(email);
    // The code comes first because its answer carries the access token that the following requests
    // need.
    auto verified = verify_code(client, address, otp, "email");
    if (!verified) return std::unexpected(std::move(verified.error()));
    const std::string salt = new_key_salt();
    // Must run before the update below, which replaces both the password and the salt in the
    // metadata.
    if (auto guarded = guard_key_salt(client, auth::metadata_enc_salt(verified->user.user_metadata),
                                      verified->access_token, verified->user.id, salt);
        !guarded)
        return guarded;

    std::string login_password = auth::derive_auth_password(password, address);
    std::string body =
        json::write(json::SortedValue{{"data", registration_metadata(display_name, salt)}, {"password", login_password}});
    cloud::wipe_text(login_password);
    auto updated = client.send("PUT", client.auth_url("/user"), client.headers(verified->access_token), body);
    cloud::wipe_text(body);
    if (!updated) return std::unexpected(text_of(updated.error()));
    if (!updated->ok()) return std::unexpected(cloud::client::friendly_cloud_error(*updated, CTX_COMPLETE_SIGNUP).text());

    // The verified session came from a code and holds no key; signing in with the new password
    // gives the session and the key together.
    auto login = auth::auth_password_login(client, address, password, salt);
    if (!login) return std::unexpected(text_of(login.error()));
    // The metadata may have changed between the write and the login.
    if (auto guarded = guard_key_salt(client, login->metadata_salt, login->session.access_token,
                                      login->session.user_id, salt);
        !guarded)
        return guarded;
    (void)auth::create_user_profile(client, login->session.access_token, verified->user.id, salt, display_name);
    return finish_registration(state, app, client, std::move(*login), "cloud_register_otp");
}

TextResult<void> cloud_register(std::string email, std::string password, std::string display_name,
                                VaultState& state, app::App& app) {
    // The backend answers a sign-up in one of two shapes. With an access token the user is already
    // signed in and described under "user"; without one the answer is the user itself, with its id
    // at the top level, and a password sign-in follows.
    SupabaseClient client;
    const std::string address = normalize_email(email);
    const std::string salt = new_key_salt();
    std::string login_password = auth::derive_auth_password(password, address);
    std::string body = json::write(json::SortedValue{
        {"data", registration_metadata(display_name, salt)}, {"email", address}, {"password", login_password}});
    cloud::wipe_text(login_password);
    // The body is moved in so that the callee wipes the only copy.
    auto response = post_anonymous_text(client, "/signup", std::move(body));
    if (!response) return std::unexpected(text_of(response.error()));
    if (!response->ok()) return std::unexpected(cloud::client::friendly_cloud_error(*response, CTX_SIGNUP).text());
    auto answer = json::parse_strict(response->body);
    cloud::wipe_text(response->body);
    if (!answer)
        return std::unexpected(
            CloudError::server(fmt::format(fmt::runtime(ERR_SIGNUP_DECODE_FORMAT), answer.error())).text());

    // Null, a value that is not an object, a missing member and one that is not text all give an
    // empty string, so the calls below need no tests of their own.
    const auto text_at = [](const json::Value* object, const char* key) {
        const json::Value* v = object != nullptr && object->is_object() ? json::member(*object, key) : nullptr;
        return v != nullptr && v->is_string() ? v->get<std::string>() : std::string();
    };
    const json::Value* user = answer->is_object() ? json::member(*answer, "user") : nullptr;
    const json::Value* access = answer->is_object() ? json::member(*answer, "access_token") : nullptr;
    std::optional<auth::LoginResult> login;
    std::string user_id;
    std::string seen_salt;
    if (access != nullptr && access->is_string()) {
        // Signed in at once.
        user_id = text_at(user, "id");
        std::string mail = text_at(user, "email");
        // A reply without an email falls back to the address that was registered.
        if (mail.empty()) mail = address;
        const json::Value* metadata = user != nullptr && user->is_object() ? json::member(*user, "user_metadata") : nullptr;
        // Kept apart from the salt made above: this is what the account already had or took over,
        // and the comparison further down needs both.
        seen_salt = metadata != nullptr ? auth::metadata_enc_salt(*metadata) : "";
        auto key = auth::derive_enc_key(password, salt);
        if (!key) return std::unexpected(text_of(key.error()));
        login = auth::LoginResult{cloud::CloudSession(access->get<std::string>(), text_at(answer.operator->(), "refresh_token"),
                                                      user_id, std::move(mail), salt),
                                  std::move(*key), ""};
    } else {
        // Waiting for the address to be confirmed: sign in with the password now.
        user_id = text_at(answer.operator->(), "id");
        auto signed_in = auth::auth_password_login(client, address, password, salt);
        if (!signed_in) return std::unexpected(text_of(signed_in.error()));
        seen_salt = signed_in->metadata_salt;
        login = std::move(*signed_in);
    }
    // Both shapes meet here. The id from the answer is preferred, with the session's as a
    // substitute, so that the profile can still be asked about its salt.
    if (auto guarded = guard_key_salt(client, seen_salt, login->session.access_token,
                                      user_id.empty() ? login->session.user_id : user_id, salt);
        !guarded)
        return guarded;
    // The profile row is written only when the answer named the user, and its outcome is ignored:
    // the salt already went into the metadata, where a sign-in looks first.
    if (!user_id.empty())
        (void)auth::create_user_profile(client, login->session.access_token, user_id, salt, display_name);
    return finish_registration(state, app, client, std::move(*login), "cloud_register");
}

void cloud_logout(VaultState& state, app::App& app) {
    std::optional<std::string> access_token;
    {
        auto vault = state.lock();
        // Copied out so that the request below runs without the guard; with no session held, the
        // request is skipped.
        if (vault->session) access_token = vault->session->access_token;
    }
    if (access_token) {
        SupabaseClient client;
        (void)client.send("POST", client.auth_url("/logout"), client.headers(*access_token));
    }
    auto vault = state.lock();
    // Written before the switch below, while the vault still belongs to the account that is
    // signing out.
    vault->log_access(LOG_CLOUD_LOGOUT, "");
    maybe_emit(*vault, "feature_used", feature("cloud_logout"));
    // Removed while the account's file is still open, so a failed switch cannot leave the
    // signed-out account resumable.
    (void)vault->db.delete_setting(CLOUD_REFRESH_TOKEN_KEY);
    vault->session.reset();
    set_sync_status(*vault, vault::SyncState::Idle);
    // If the switch fails, the account's database stays open, so the vault is at least locked.
    if (!switch_to_bootstrap(*vault, app.data_dir())) vault->lock();
}

TextResult<void> cloud_forgot_password(std::string email) {
    SupabaseClient client;
    return request_mail(client, "/otp", json::SortedValue{{"email", normalize_email(email)}, {"type", "recovery"}},
                        CTX_RECOVERY_MAIL);
}

TextResult<void> cloud_reset_password(std::string email, std::string otp, std::string new_password,
                                      VaultState& state, app::App& app) {
    // The entries are encrypted under a key that comes from the forgotten password and that the
    // new one cannot produce. That is why the reset deletes the remote entries and this device's
    // copy as well as changing the password.
    SupabaseClient client;
    auto verified = verify_code(client, normalize_email(email), otp, "recovery");
    if (!verified) return std::unexpected(std::move(verified.error()));
    // Comes before every deletion: if the backend refuses the new password, the remote entries and
    // the local vault stay as they were.
    if (auto updated = auth::update_auth_password(client, verified->access_token, verified->user.email, new_password);
        !updated)
        return std::unexpected(text_of(updated.error()));
    (void)client.send("DELETE",
                      client.rest_url(fmt::format("/vault_entries?user_id=eq.{}",
                                                  http::encode_component(verified->user.id))),
                      client.headers(verified->access_token));

    // Only the data of the account whose password changed is wiped.
    auto account_file = account_db_path(app.data_dir(), verified->user.id);
    auto vault = state.lock();
    std::optional<std::string> wipe_error;
    // Three cases: the account's file is the open one and is reset in place; it exists but is not
    // open, so it is opened aside and reset; or it does not exist here and nothing is wiped. A
    // different account that is open keeps its data.
    if (account_file && vault->db.path() == *account_file) {
        if (auto wiped = vault->reset(); !wiped) wipe_error = wiped.error().text();
        clear_cloud_session_settings(vault->db);
    } else if (account_file && std::filesystem::exists(*account_file)) {
        auto other = vault::Vault::open(*account_file);
        if (!other) wipe_error = vault::VaultError::database(other.error()).text();
        else if (auto wiped = other->reset(); !wiped) wipe_error = wiped.error().text();
        else clear_cloud_session_settings(other->db);
    }
    // By now the password has changed on the backend, so the caller gets an error that speaks of
    // the wipe alone.
    if (wipe_error) {
        vault->lock();
        return std::unexpected(fmt::format(fmt::runtime(ERR_RESET_WIPE_FORMAT), *wipe_error));
    }
    maybe_emit(*vault, "feature_used", feature("cloud_password_reset"));
    return {};
}

TextResult<void> cloud_change_email(std::string new_email, std::string current_password, VaultState& state) {
    auto held = fresh_account(state);
    if (!held) return std::unexpected(std::move(held.error()));
    // These refer into held, which lives until the end of the function.
    const std::string& session_email = held->email;
    const std::string& enc_salt = held->enc_salt;
    const std::string address = normalize_email(new_email);
    // A minimal test that asks only for an "@"; the backend decides on the rest.
    if (address.find('@') == std::string::npos) return std::unexpected(std::string(ERR_INVALID_EMAIL));
    // The new address is already trimmed and lower-cased, so the current one is lower-cased as
    // well and a change of capitals alone is refused.
    if (address == text::lower_unicode(session_email)) return std::unexpected(std::string(ERR_SAME_EMAIL));
    // The current password is a guess like any unlock: it meets the lockout and counts when wrong.
    std::optional<lockout::PendingAttempt> attempt;
    {
        auto vault = state.lock();
        auto begun = lockout::begin(*vault);
        if (!begun) return std::unexpected(std::move(begun.error()));
        attempt.emplace(state, *begun);
    }
    // Derived between two blocks, so the guard is not held meanwhile.
    auto key = auth::derive_enc_key(current_password, enc_salt);
    if (!key) return std::unexpected(text_of(key.error()));
    {
        auto vault = state.lock();
        if (!vault->verify_key_only(key->bytes())) {
            attempt->fail(*vault);
            return std::unexpected(std::string(ERR_WRONG_CURRENT_PASSWORD));
        }
        attempt->succeed(*vault);
    }

    SupabaseClient client;
    // The sign-in password depends on the address, so a new address needs a new one, sent in the
    // same request. The encryption key depends only on password and salt, so the entries need no
    // new encryption.
    std::string login_password = auth::derive_auth_password(current_password, address);
    std::string body = json::write(json::SortedValue{{"email", address}, {"password", login_password}});
    cloud::wipe_text(login_password);
    auto response = client.send("PUT", client.auth_url("/user"), client.headers(held->access_token), body);
    cloud::wipe_text(body);
    if (!response) return std::unexpected(text_of(response.error()));
    if (!response->ok()) return std::unexpected(cloud::client::friendly_cloud_error(*response, CTX_CHANGE_EMAIL).text());

    // Only the log and the event record the request; the held session and its email are left
    // unchanged.
    auto vault = state.lock();
    vault->log_access(LOG_EMAIL_CHANGE, address);
    maybe_emit(*vault, "feature_used", feature("email_change_requested"));
    return {};
}

// Sets the codes of one profile row to null and leaves its other columns alone. The user id is
// encoded because it becomes part of the query.
cloud::CloudResult<void> clear_remote_recovery_codes(SupabaseClient& client, std::string_view access_token,
                                                     std::string_view user_id) {
    auto response = client.send(
        "PATCH", client.rest_url(fmt::format("/user_profiles?id=eq.{}", http::encode_component(user_id))),
        client.headers(access_token), json::write(json::SortedValue{{"recovery_codes_json", nullptr}}));
    if (!response) return std::unexpected(response.error());
    if (!response->ok()) return std::unexpected(cloud::client::friendly_cloud_error(*response, CTX_CLEAR_RECOVERY));
    return {};
}

TextResult<void> finish_pending_password_change(SupabaseClient& client, VaultState& state,
                                                std::string_view access_token) {
    std::optional<vault::PendingPasswordChange> pending;
    std::string email;
    {
        // The pending change and the email are copied in one block, then the guard is released for
        // the requests.
        auto vault = state.lock();
        auto read = vault->pending_password_change();
        if (!read) return std::unexpected(read.error().text());
        pending = std::move(*read);
        if (vault->session) email = vault->session->email;
    }
    if (!pending) return {};
    auto updated = auth::put_sign_in_password(client, access_token, pending->sign_in_password);
    // An answer lost after the backend took the password makes it refuse the same one again;
    // a sign-in with it then shows the change is done.
    if (!updated && updated.error().kind != CloudError::Kind::Network && !email.empty()) {
        // Only the fact that this sign-in succeeds matters: its tokens are wiped unused, and
        // emplace turns the failed update into a success.
        if (auto signed_in = auth::sign_in_password_grant(client, email, pending->sign_in_password)) {
            cloud::wipe_text(signed_in->access_token);
            cloud::wipe_text(signed_in->refresh_token);
            updated.emplace();
        }
    }
    // Wiped before the result is tested, so the failure path does not leave it behind either.
    cloud::wipe_text(pending->sign_in_password);
    // Returning here keeps the change recorded, so a later call finds it and tries again.
    if (!updated) return std::unexpected(updated.error().text());

    std::optional<std::string> held_user;
    {
        auto vault = state.lock();
        if (auto dropped = vault->drop_pending_password_change(pending->record); !dropped)
            return std::unexpected(dropped.error().text());
        // Reached only after the backend took the password and the record was dropped; until then
        // the old recovery data stays.
        invalidate_recovery_wrap(*vault);
        if (vault->session) held_user = vault->session->user_id;
    }
    // Clearing the remote codes does not decide the answer: without a session or a fresh token it
    // is left out, and its own failure is ignored.
    if (held_user) {
        if (auto fresh = ensure_fresh_session(state)) {
            SupabaseClient recovery_client;
            (void)clear_remote_recovery_codes(recovery_client, *fresh, *held_user);
        }
    }
    return {};
}

TextResult<void> change_password_cloud(std::string_view old_password, std::string_view new_password,
                                       VaultState& state) {
    // Tested before any request, so a vault in lockout answers without contacting the backend. The
    // guard ends with this statement.
    if (auto refused = lockout::refusal(*state.lock(), clock_util::now())) return std::unexpected(std::move(*refused));
    auto held = fresh_account(state);
    if (!held) return std::unexpected(std::move(held.error()));
    const std::string& email = held->email;
    const std::string& user_id = held->user_id;
    SupabaseClient client;
    // An earlier change has to be finished first; otherwise this one would be made while the
    // backend still lacks the password before it.
    if (auto earlier = finish_pending_password_change(client, state, held->access_token); !earlier)
        return std::unexpected(fmt::format(fmt::runtime(ERR_PASSWORD_CHANGE_PENDING_FORMAT), earlier.error()));
    {
        // Waits for a run under way: holding the old key, it would upload the new cipher texts
        // encrypted again under it. Released before the synchronisation below.
        std::lock_guard serial(cloud::sync::SYNC_LOCK);
        // Goes to the vault together with the re-encryption, to be kept as the pending change that
        // finish_pending_password_change later delivers.
        std::string sign_in = auth::derive_auth_password(new_password, email);
        // SYNC_LOCK is taken first and the vault guard second. Code that needs both has to keep
        // this order, or two threads could wait for each other.
        auto vault = state.lock();
        auto changed = change_with_lockout(*vault, [&](vault::Vault& v) {
            return v.change_master_password_cloud(old_password, new_password, sign_in);
        });
        cloud::wipe_text(sign_in);
        if (!changed) return changed;
    }

    // The change stays recorded until the backend took it: a refusal, a lost answer or a kill
    // from here on leaves it to the next synchronisation, and either password opens the vault.
    if (auto finished = finish_pending_password_change(client, state, held->access_token); !finished)
        return std::unexpected(fmt::format(fmt::runtime(ERR_REENCRYPTED_FORMAT), finished.error()) +
                               std::string(PASSWORD_CHANGE_PENDING_NOTE));
    // Runs only once the backend has the new password, and after the block above has released
    // SYNC_LOCK, for which do_sync waits.
    do_sync(client, state, held->access_token, user_id);
    auto vault = state.lock();
    maybe_emit(*vault, "feature_used", feature("master_password_changed"));
    return {};
}

}  // namespace commands
