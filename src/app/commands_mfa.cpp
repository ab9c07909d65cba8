/*
 * Manages the signed-in account's second factors on the backend and carries the result into the
 * vault state. The commands take a client and access token from mfa_client, send their request
 * without holding the Vault mutex themselves, and turn a failure into text through
 * text_after_refusal. Both verify commands share mfa_verify_request, which puts the answered token
 * into the held session. The sign-in one then also installs the key that was waiting for the
 * factor and runs the first sync.
 */
#include "app/commands_mfa.h"

#include "app/commands_local.h"
#include "cloud/lifecycle.h"
#include "cloud/mfa.h"

#include <utility>

namespace commands {

namespace mfa = cloud::mfa;

TextResult<std::vector<cloud::auth::MfaFactor>> cloud_mfa_list_factors(VaultState& state) {
    auto session = mfa_client(state);
    if (!session) return std::unexpected(std::move(session.error()));
    auto factors = cloud::auth::list_mfa_factors(session->client, session->access_token);
    if (!factors) return std::unexpected(text_after_refusal(state, factors.error()));
    return std::move(*factors);
}

TextResult<json::SortedValue> cloud_mfa_enroll(std::string factor_type, std::optional<std::string> phone,
                                               VaultState& state) {
    auto session = mfa_client(state);
    if (!session) return std::unexpected(std::move(session.error()));
    auto reply = mfa::enroll(session->client, session->access_token, factor_type, phone);
    if (!reply) return std::unexpected(text_after_refusal(state, reply.error()));
    return std::move(*reply);
}

TextResult<std::string> cloud_mfa_challenge(std::string factor_id, VaultState& state) {
    auto session = mfa_client(state);
    if (!session) return std::unexpected(std::move(session.error()));
    auto id = mfa::challenge(session->client, session->access_token, factor_id);
    if (!id) return std::unexpected(text_after_refusal(state, id.error()));
    return std::move(*id);
}

TextResult<void> mfa_verify_request(VaultState& state, std::string_view factor_id, std::string_view challenge_id,
                                    std::string_view code, std::string_view log_kind,
                                    std::optional<std::string_view> event_name) {
    auto session = mfa_client(state);
    if (!session) return std::unexpected(std::move(session.error()));
    // Without a held session there is nothing to put the new token into, so this stops before the
    // code is sent. The guard is a temporary that ends with the condition, leaving the mutex free
    // during the request.
    if (!state.lock()->session) return std::unexpected(std::string(cloud::ERR_NO_SESSION));
    auto token = mfa::verify(session->client, session->access_token, factor_id, challenge_id, code);
    if (!token) return std::unexpected(text_after_refusal(state, token.error()));

    auto vault = state.lock();
    // A refresh may have rotated the session meanwhile, or a lock ended it: only the access
    // token of the session held now is replaced.
    if (vault->session) {
        // Wiped first, because the move assignment alone could leave the old token's characters in
        // released memory.
        cloud::wipe_text(vault->session->access_token);
        vault->session->access_token = std::move(*token);
    } else {
        // With no session left to own it, the token is dropped, yet the factor was accepted: the
        // call still logs and succeeds.
        cloud::wipe_text(*token);
    }
    vault->log_access(log_kind, "");
    if (event_name) maybe_emit(*vault, "feature_used", feature(*event_name));
    return {};
}

TextResult<void> cloud_mfa_verify_enroll(std::string factor_id, std::string challenge_id, std::string code,
                                         VaultState& state) {
    return mfa_verify_request(state, factor_id, challenge_id, code, LOG_MFA_ENROLLED, "mfa_enrolled");
}

TextResult<void> cloud_mfa_verify(std::string factor_id, std::string challenge_id, std::string code,
                                  VaultState& state) {
    // A refused code returns here, before install_awaiting_key is reached.
    if (auto verified = mfa_verify_request(state, factor_id, challenge_id, code, LOG_MFA_VERIFIED, std::nullopt);
        !verified)
        return verified;
    std::string access_token;
    std::string user_id;
    {
        auto vault = state.lock();
        // The mutex was released after the verification, so the session is looked up again, and
        // without one the key is not installed. When no key was installed there is no sign-in to
        // finish, and the call ends as a success.
        if (!vault->session || !vault->install_awaiting_key()) return {};
        // Copied under the lock, since do_sync runs after it is released.
        access_token = vault->session->access_token;
        user_id = vault->session->user_id;
    }
    // The factor ends a sign-in: its first run fills the vault as a sign-in without one does.
    cloud::client::SupabaseClient client;
    do_sync(client, state, access_token, user_id);
    return {};
}

TextResult<void> cloud_mfa_unenroll(std::string factor_id, VaultState& state) {
    auto session = mfa_client(state);
    if (!session) return std::unexpected(std::move(session.error()));
    if (auto removed = mfa::unenroll(session->client, session->access_token, factor_id); !removed)
        return std::unexpected(text_after_refusal(state, removed.error()));
    // Reached only after the backend removed the factor, so a refusal leaves neither log entry nor
    // event.
    auto vault = state.lock();
    vault->log_access(LOG_MFA_UNENROLLED, "");
    maybe_emit(*vault, "feature_used", feature("mfa_unenrolled"));
    return {};
}

}  // namespace commands
