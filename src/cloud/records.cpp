/*
 * Turns the cloud account's result records into JSON objects, with one to_json overload per type.
 * The optional Discord texts go out as explicit nulls, so the keys stay the same whatever the link
 * state.
 */
#include "cloud/records.h"

namespace cloud {

namespace {

// An empty text stays an empty text; only a missing one becomes null.
json::Value text_or_null(const std::optional<std::string>& text) {
    return text ? json::Value(*text) : json::Value(nullptr);
}

}  // namespace

json::Value to_json(const ProviderSignInOutcome& outcome) {
    return {{"has_vault", outcome.has_vault}, {"email", outcome.email}};
}

json::Value to_json(const Profile& profile) {
    return {{"display_name", profile.display_name}, {"avatar_url", profile.avatar_url}};
}

json::Value to_json(const DiscordLinkStatus& status) {
    return {{"linked", status.linked},
            {"discord_user_id", text_or_null(status.discord_user_id)},
            {"discord_username", text_or_null(status.discord_username)}};
}

}  // namespace cloud

namespace cloud::auth {

json::Value to_json(const MfaFactor& factor) {
    return {{"id", factor.id},
            {"friendly_name", factor.friendly_name},
            {"factor_type", factor.factor_type},
            {"status", factor.status}};
}

}  // namespace cloud::auth
