/*
 * Runs the password-send commands against the cloud for the account of the open vault. Past its
 * argument check, if it has one, a command gets a client and token from checked_client, makes its
 * request, and turns a failure into text through text_after_refusal. The vault mutex is taken here
 * for short reads and for the usage event, not across the request. Creating and deleting report an
 * event after success; listing reports none.
 */
#include "app/commands_sends.h"

#include "cloud/lifecycle.h"

namespace commands {

namespace {

constexpr std::string_view EVENT_FEATURE_USED = "feature_used";

// Takes the vault lock itself, so callers hold no guard of their own when they call it.
void emit_feature(VaultState& state, std::string_view feature) {
    auto vault = state.lock();
    maybe_emit(*vault, EVENT_FEATURE_USED, json::SortedValue{{"name", feature}});
}

}  // namespace

TextResult<cloud::sends::SendCreated> cloud_send_create(std::string name, std::string password, std::string note,
                                                        std::int64_t expires_in_h, std::int64_t max_views,
                                                        VaultState& state) {
    // Refused before the session refresh too, so that nothing at all is sent.
    if (auto bounded = cloud::sends::check_expiry_hours(expires_in_h); !bounded)
        return std::unexpected(bounded.error().text());
    auto session = checked_client(state);
    if (!session) return std::unexpected(std::move(session.error()));
    // The guard lives for this statement alone. A missing id and an empty one both answer as no
    // session, before the send is created.
    auto creator_id = state.lock()->db.get_setting(CLOUD_USER_ID_KEY);
    if (!creator_id || creator_id->empty()) return std::unexpected(std::string(cloud::ERR_NO_SESSION));

    auto created = cloud::sends::create_send(session->client, session->access_token, *creator_id, name, password, note,
                                             expires_in_h, max_views);
    if (!created) return std::unexpected(text_after_refusal(state, created.error()));
    emit_feature(state, "send_create");
    return std::move(*created);
}

TextResult<std::vector<cloud::sends::PasswordSend>> cloud_send_list(VaultState& state) {
    auto session = checked_client(state);
    if (!session) return std::unexpected(std::move(session.error()));
    auto sends = cloud::sends::list_sends(session->client, session->access_token);
    if (!sends) return std::unexpected(text_after_refusal(state, sends.error()));
    return std::move(*sends);
}

TextResult<void> cloud_send_delete(std::string send_id, VaultState& state) {
    auto session = checked_client(state);
    if (!session) return std::unexpected(std::move(session.error()));
    if (auto deleted = cloud::sends::delete_send(session->client, session->access_token, send_id); !deleted)
        return std::unexpected(text_after_refusal(state, deleted.error()));
    emit_feature(state, "send_delete");
    return {};
}

}  // namespace commands
