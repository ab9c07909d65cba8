/*
 * Declares the account commands for profile, avatar and Discord, which find the cloud session
 * through the VaultState they are given and answer a failure as text.
 */
#pragma once

#include "app/commands.h"
#include "cloud/discord.h"
#include "cloud/profile.h"

#include <cstdint>
#include <string>
#include <vector>

// The account's profile and avatar, and its Discord link.
namespace commands {

TextResult<cloud::profile::Profile> cloud_fetch_profile(VaultState& state);
TextResult<void> cloud_set_display_name(std::string name, VaultState& state);
// Answers the avatar's URL once the image is uploaded and the profile row saved.
TextResult<std::string> cloud_upload_avatar(std::vector<std::uint8_t> image_bytes, std::string file_name,
                                            std::string mime_type, VaultState& state);
TextResult<void> cloud_remove_avatar(VaultState& state);

TextResult<std::string> cloud_discord_start(VaultState& state);
TextResult<cloud::discord::DiscordStatus> cloud_discord_status(VaultState& state);
TextResult<void> cloud_discord_unlink(VaultState& state);

}  // namespace commands
