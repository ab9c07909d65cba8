#include "app/commands_sends.h"

#include "cloud/lifecycle.h"

namespace commands {

namespace {

constexpr std::string_view EVENT_FEATURE_USED = "feature_used";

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
    auto token = ensure_fresh_session(state);
    if (!token) return std::unexpected(std::move(token.error()));
    auto creator_id = state.lock()->db.get_setting(CLOUD_USER_ID_KEY);
    if (!creator_id || creator_id->empty()) return std::unexpected(std::string(cloud::ERR_NO_SESSION));

    cloud::client::SupabaseClient client;
    auto created = cloud::sends::create_send(client, *token, *creator_id, name, password, note, expires_in_h, max_views);
    if (!created) return std::unexpected(created.error().text());
    emit_feature(state, "send_create");
    return std::move(*created);
}

TextResult<std::vector<cloud::sends::PasswordSend>> cloud_send_list(VaultState& state) {
    auto token = ensure_fresh_session(state);
    if (!token) return std::unexpected(std::move(token.error()));
    cloud::client::SupabaseClient client;
    auto sends = cloud::sends::list_sends(client, *token);
    if (!sends) return std::unexpected(sends.error().text());
    return std::move(*sends);
}

TextResult<void> cloud_send_delete(std::string send_id, VaultState& state) {
    auto token = ensure_fresh_session(state);
    if (!token) return std::unexpected(std::move(token.error()));
    cloud::client::SupabaseClient client;
    if (auto deleted = cloud::sends::delete_send(client, *token, send_id); !deleted)
        return std::unexpected(deleted.error().text());
    emit_feature(state, "send_delete");
    return {};
}

}  // namespace commands
