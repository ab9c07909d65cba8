/*
 * Signs in through a provider in three calls that share one OAuthShared. Start opens a loopback
 * listener and answers the browser's URL, await blocks until a callback or a cancel is delivered
 * and exchanges the code for tokens, and unlock turns the vault password into the key. The login
 * passes from await to unlock in the pending slot, so unlock needs an earlier await that
 * succeeded. A cancellation counter lets an await notice a cancel that arrives during its
 * exchange.
 */
#include "app/commands_oauth.h"

#include "cloud/auth.h"
#include "cloud/oauth.h"

#include <mutex>
#include <optional>
#include <utility>

namespace commands {

namespace {

namespace auth = cloud::auth;
namespace oauth = cloud::oauth;
using cloud::client::SupabaseClient;

// Answers a copy, so the slot's mutex is held only while copying and not during the requests that
// use the value.
std::optional<std::string> copy_slot(std::mutex& mutex, const std::optional<std::string>& slot) {
    std::lock_guard lock(mutex);
    return slot;
}

// The key of an account without a vault: a new salt, the login password and vault metadata
// written to the backend, then the profile row. Nothing when the account turns out to have
// a salt after all (`salt` then holds it), so that it is never overwritten.
TextResult<std::optional<crypto::SecretKey>> create_vault(SupabaseClient& client, const oauth::PendingOAuthLogin& login,
                                                          std::string_view password, std::string_view display_name,
                                                          std::string& salt) {
    // The empty salt in the pending login dates from the await, and the account may have gained
    // one since. Replacing that one would change the derived key and leave data encrypted under
    // the earlier key unreadable.
    auto seen = auth::fetch_enc_salt_for_write(client, login.user_id, login.access_token, oauth::CTX_SETUP_VAULT);
    if (!seen) return std::unexpected(seen.error().text());
    if (!seen->empty()) {
        salt = std::move(*seen);
        return std::optional<crypto::SecretKey>();
    }
    salt = new_key_salt();
    std::string login_password = auth::derive_auth_password(password, normalize_email(login.email));
    std::string body = json::write(
        json::SortedValue{{"data", registration_metadata(display_name, salt)}, {"password", login_password}});
    cloud::wipe_text(login_password);
    auto updated = client.send("PUT", client.auth_url("/user"), client.headers(login.access_token), body);
    // The body holds a second copy of the derived password. It is wiped before the result is
    // looked at, so the failure returns below are covered too.
    cloud::wipe_text(body);
    if (!updated) return std::unexpected(updated.error().text());
    if (!updated->ok())
        return std::unexpected(cloud::client::friendly_cloud_error(*updated, oauth::CTX_SETUP_VAULT).text());
    (void)auth::create_user_profile(client, login.access_token, login.user_id, salt, display_name);
    // Reached even when the profile row could not be written: the salt already went out with the
    // account's metadata, which a later sign-in consults before the profile.
    auto key = auth::derive_enc_key(password, salt);
    if (!key) return std::unexpected(key.error().text());
    return std::optional<crypto::SecretKey>(std::move(*key));
}

}  // namespace

TextResult<std::string> cloud_oauth_start(std::string provider, app::OAuthShared& shared) {
    // One listener per attempt: a code reaching the previous one can never meet this verifier.
    std::lock_guard attempt(shared.listener_mutex);
    // Stopped before the slots are reset; in the other order a late callback could fill a slot
    // just emptied.
    if (shared.listener) {
        shared.listener->stop();
        shared.listener.reset();
    }
    shared.reset();
    const oauth::PkcePair pkce = oauth::generate_pkce_pair();
    auto listener = oauth::CallbackListener::bind();
    if (!listener) return std::unexpected(std::move(listener.error()));
    {
        // Stored before serve starts, so an await woken by the very first callback finds its
        // verifier.
        std::lock_guard lock(shared.verifier_mutex);
        shared.verifier = pkce.verifier;
    }
    (*listener)->serve([&shared](const oauth::CallbackResult& result) { shared.deliver(result); });
    const std::uint16_t port = (*listener)->port();
    // The listener is owned by the same object its callback refers to. Only the challenge goes
    // into the URL; the verifier stays here until the exchange.
    shared.listener = std::move(*listener);
    return oauth::build_oauth_url(provider, port, pkce.challenge);
}

void cloud_oauth_cancel(app::OAuthShared& shared) {
    {
        std::lock_guard attempt(shared.listener_mutex);
        if (shared.listener) {
            shared.listener->stop();
            shared.listener.reset();
        }
        shared.reset();
        // Meant for an await already past its wait, which no longer reads the error slot and
        // compares this count instead.
        ++shared.cancellations;
    }
    // Delivered after the reset, which would otherwise empty the error slot again.
    shared.deliver({std::nullopt, std::string(ERR_OAUTH_CANCELLED)});
}

TextResult<cloud::ProviderSignInOutcome> cloud_oauth_await(app::OAuthShared& shared) {
    const std::uint64_t cancelled_before = shared.cancellations.load();
    if (!shared.wait_done(oauth::waits().await_limit)) return std::unexpected(std::string(oauth::ERR_TIMEOUT));
    // The error is read before the code, so a cancelled or failed attempt answers its own text and
    // not ERR_NO_CODE.
    if (auto error = copy_slot(shared.error_mutex, shared.error)) return std::unexpected(std::move(*error));
    const auto code = copy_slot(shared.code_mutex, shared.code);
    if (!code) return std::unexpected(std::string(oauth::ERR_NO_CODE));
    const auto verifier = copy_slot(shared.verifier_mutex, shared.verifier);
    if (!verifier) return std::unexpected(std::string(oauth::ERR_INVALID_STATE));

    SupabaseClient client;
    auto login = oauth::exchange_code(client, *code, *verifier);
    if (!login) return std::unexpected(login.error().text());
    // Decided like the password login: the metadata's salt, else the profile's.
    if (login->enc_salt.empty()) {
        auto fetched = auth::fetch_enc_salt(client, login->user_id, login->access_token);
        if (!fetched) return std::unexpected(fetched.error().text());
        login->enc_salt = std::move(*fetched);
    }
    // An await that began at count 2 and finds 3 here was cancelled during its requests: its
    // tokens are wiped and no login becomes pending.
    if (shared.cancellations.load() != cancelled_before) {
        cloud::wipe_text(login->access_token);
        cloud::wipe_text(login->refresh_token);
        return std::unexpected(std::string(ERR_OAUTH_CANCELLED));
    }
    // The first field tells whether the account already has a vault; false means unlock will try
    // to create one. Built before the move below takes the login's contents.
    cloud::ProviderSignInOutcome outcome{!login->enc_salt.empty(), login->email};
    shared.put_pending(std::move(*login));
    return outcome;
}

TextResult<PendingFactor> cloud_oauth_unlock(std::string vault_password, std::string display_name,
                                             app::OAuthShared& shared, VaultState& state, app::App& app) {
    // Taking the login empties the slot, so two unlocks cannot use the same one. Only a wrong
    // vault password puts it back, for another try.
    auto pending = shared.take_pending();
    if (!pending) return std::unexpected(std::string(oauth::ERR_NO_PENDING));
    SupabaseClient client;
    std::string salt = pending->enc_salt;
    std::optional<crypto::SecretKey> key;
    if (salt.empty()) {
        auto created = create_vault(client, *pending, vault_password, display_name, salt);
        if (!created) return std::unexpected(std::move(created.error()));
        key = std::move(*created);
    }
    // Also reached when create_vault found a salt after all: `salt` now holds it, and the password
    // is checked against that existing vault.
    if (!key) {
        auto derived = auth::derive_enc_key(vault_password, salt);
        if (!derived) return std::unexpected(derived.error().text());
        bool verified = false;
        {
            auto vault = state.lock();
            verified = vault->is_initialized() && vault->verify_key_only(derived->bytes());
        }
        // The backend is asked only when this device's vault does not confirm the key. A missing
        // vault, or one made with another key, does not prove the password wrong.
        if (!verified && !login_password_accepted(client, pending->email, vault_password)) {
            shared.put_pending(std::move(*pending));
            return std::unexpected(std::string(oauth::ERR_WRONG_VAULT_PASSWORD));
        }
        key = std::move(*derived);
    }
    cloud::CloudSession session(pending->access_token, pending->refresh_token, pending->user_id, pending->email, salt);
    return finish_sign_in(state, app, client, std::move(*key), std::move(session),
                          SignInTail{LOG_OAUTH_LOGIN, "oauth_login", true});
}

}  // namespace commands
