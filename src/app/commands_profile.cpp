/*
 * Reads and changes the account's profile row, avatar and Discord link, and keeps this device's
 * copy of the name and avatar URL in step. Commands that work with the user id go through
 * checked_profile_client, while Discord's start and status need only checked_client. Changes go to
 * the backend first and to the local settings afterwards, so a refused change leaves the local
 * copy as it was.
 */
#include "app/commands_profile.h"

#include "app/commands_local.h"
#include "cloud/lifecycle.h"
#include "common/text.h"

#include <utility>

namespace commands {

namespace {

namespace profile = cloud::profile;

// A refused token may mean the session is gone: then the answer is the expiry.
template <class T>
TextResult<T> as_text(VaultState& state, cloud::CloudResult<T> result) {
    if (!result) return std::unexpected(text_after_refusal(state, result.error()));
    // A void result has no value to move out, so the other branch must not be compiled for it.
    if constexpr (std::is_void_v<T>) return {};
    else return std::move(*result);
}

// The profile row's client, once the authentication service still holds the session.
std::expected<ProfileClient, std::string> checked_profile_client(VaultState& state) {
    auto session = profile_client(state);
    if (!session) return session;
    // An access token can outlive the session it came from, so holding one is not enough. A text
    // here means the session has ended; nothing means it still stands.
    if (auto ended = session_ended_elsewhere(session->client, state, session->access_token))
        return std::unexpected(std::move(*ended));
    return session;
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
    auto session = checked_profile_client(state);
    if (!session) return std::unexpected(std::move(session.error()));
    return as_text(state, profile::fetch_profile(session->client, session->access_token, session->user_id));
}

TextResult<void> cloud_set_display_name(std::string name, VaultState& state) {
    // Trimmed once, so the backend and this device store the same text: "  Ana " becomes "Ana" in
    // both. A name of blanks alone becomes empty and is sent that way.
    const std::string trimmed(text::trim_white_space(name));
    auto session = checked_profile_client(state);
    if (!session) return std::unexpected(std::move(session.error()));
    if (auto saved = profile::save_display_name(session->client, session->access_token, session->user_id, trimmed);
        !saved)
        return as_text(state, std::move(saved));
    auto vault = state.lock();
    // Unlike the avatar's, a failed local write is reported. The backend has taken the name by
    // then, so this error does not mean the account kept the old one.
    if (auto stored = vault->db.set_setting(DISPLAY_NAME_KEY, trimmed); !stored)
        return std::unexpected(stored.error().message);
    maybe_emit(*vault, "feature_used", feature("display_name_set"));
    return {};
}

TextResult<std::string> cloud_upload_avatar(std::vector<std::uint8_t> image_bytes, std::string file_name,
                                            std::string mime_type, VaultState& state) {
    // Checked before any request, so an image that is refused for its size or type costs no
    // network call.
    if (auto checked = profile::check_avatar(image_bytes.size(), mime_type); !checked)
        return std::unexpected(std::move(checked.error()));
    auto session = checked_profile_client(state);
    if (!session) return std::unexpected(std::move(session.error()));
    auto url = profile::upload_avatar(image_bytes, file_name, mime_type, session->access_token);
    if (!url) return as_text(state, std::move(url));
    // The row is saved after the upload, so it never points at an image that failed to arrive.
    // as_text would answer a TextResult<void> here, so the error is wrapped directly for the
    // string result.
    if (auto saved = profile::save_avatar_url(session->client, session->access_token, session->user_id, *url); !saved)
        return std::unexpected(text_after_refusal(state, saved.error()));
    store_avatar(state, *url, "avatar_uploaded");
    return std::move(*url);
}

TextResult<void> cloud_remove_avatar(VaultState& state) {
    auto session = checked_profile_client(state);
    if (!session) return std::unexpected(std::move(session.error()));
    // Removal is a save of the empty URL, first on the row and then on this device.
    if (auto saved = profile::save_avatar_url(session->client, session->access_token, session->user_id, ""); !saved)
        return as_text(state, std::move(saved));
    store_avatar(state, "", "avatar_removed");
    return {};
}

TextResult<std::string> cloud_discord_start(VaultState& state) {
    auto session = checked_client(state);
    if (!session) return std::unexpected(std::move(session.error()));
    return as_text(state, cloud::discord::start_link(session->access_token));
}

TextResult<cloud::discord::DiscordStatus> cloud_discord_status(VaultState& state) {
    auto session = checked_client(state);
    if (!session) return std::unexpected(std::move(session.error()));
    return as_text(state, cloud::discord::read_status(session->client, session->access_token));
}

TextResult<void> cloud_discord_unlink(VaultState& state) {
    auto session = checked_profile_client(state);
    if (!session) return std::unexpected(std::move(session.error()));
    // These commands keep nothing about the link on the device, so no local copy needs updating.
    return as_text(state, cloud::discord::unlink(session->client, session->access_token, session->user_id));
}

}  // namespace commands
