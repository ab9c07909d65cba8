#include "app/commands_profile.h"

#include "app/commands_local.h"
#include "cloud/lifecycle.h"
#include "common/text.h"

#include <utility>

namespace commands {

namespace {

namespace profile = cloud::profile;

template <class T>
TextResult<T> as_text(cloud::CloudResult<T> result) {
    if (!result) return std::unexpected(result.error().text());
    if constexpr (std::is_void_v<T>) return {};
    else return std::move(*result);
}

// The new avatar URL (or none) stored on this device once the backend took it; a failed
// write is ignored, the backend holds the truth.
void store_avatar(VaultState& state, std::string_view url, std::string_view event_name) {
    auto vault = state.lock();
    (void)vault->db.set_setting(AVATAR_URL_KEY, url);
    maybe_emit(*vault, "feature_used", feature(event_name));
}

}  // namespace

TextResult<profile::Profile> cloud_fetch_profile(VaultState& state) {
    auto session = profile_client(state);
    if (!session) return std::unexpected(std::move(session.error()));
    return as_text(profile::fetch_profile(session->client, session->access_token, session->user_id));
}

TextResult<void> cloud_set_display_name(std::string name, VaultState& state) {
    const std::string trimmed(text::trim_white_space(name));
    auto session = profile_client(state);
    if (!session) return std::unexpected(std::move(session.error()));
    if (auto saved = profile::save_display_name(session->client, session->access_token, session->user_id, trimmed);
        !saved)
        return std::unexpected(saved.error().text());
    auto vault = state.lock();
    if (auto stored = vault->db.set_setting(DISPLAY_NAME_KEY, trimmed); !stored)
        return std::unexpected(stored.error().message);
    maybe_emit(*vault, "feature_used", feature("display_name_set"));
    return {};
}

TextResult<std::string> cloud_upload_avatar(std::vector<std::uint8_t> image_bytes, std::string file_name,
                                            std::string mime_type, VaultState& state) {
    if (auto checked = profile::check_avatar(image_bytes.size(), mime_type); !checked)
        return std::unexpected(std::move(checked.error()));
    auto session = profile_client(state);
    if (!session) return std::unexpected(std::move(session.error()));
    auto url = profile::upload_avatar(image_bytes, file_name, mime_type, session->access_token);
    if (!url) return std::unexpected(url.error().text());
    if (auto saved = profile::save_avatar_url(session->client, session->access_token, session->user_id, *url); !saved)
        return std::unexpected(saved.error().text());
    store_avatar(state, *url, "avatar_uploaded");
    return std::move(*url);
}

TextResult<void> cloud_remove_avatar(VaultState& state) {
    auto session = profile_client(state);
    if (!session) return std::unexpected(std::move(session.error()));
    if (auto saved = profile::save_avatar_url(session->client, session->access_token, session->user_id, ""); !saved)
        return std::unexpected(saved.error().text());
    store_avatar(state, "", "avatar_removed");
    return {};
}

TextResult<std::string> cloud_discord_start(VaultState& state) {
    auto token = ensure_fresh_session(state);
    if (!token) return std::unexpected(std::move(token.error()));
    return as_text(cloud::discord::start_link(*token));
}

TextResult<cloud::discord::DiscordStatus> cloud_discord_status(VaultState& state) {
    auto token = ensure_fresh_session(state);
    if (!token) return std::unexpected(std::move(token.error()));
    cloud::client::SupabaseClient client;
    return as_text(cloud::discord::read_status(client, *token));
}

TextResult<void> cloud_discord_unlink(VaultState& state) {
    auto token = ensure_fresh_session(state);
    if (!token) return std::unexpected(std::move(token.error()));
    std::string user_id;
    {
        auto vault = state.lock();
        if (!vault->session) return std::unexpected(std::string(cloud::ERR_NO_SESSION));
        user_id = vault->session->user_id;
    }
    cloud::client::SupabaseClient client;
    return as_text(cloud::discord::unlink(client, *token, user_id));
}

}  // namespace commands
