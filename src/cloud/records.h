#pragma once

#include "cloud/auth.h"
#include "common/json.h"

#include <optional>
#include <string>

// The cloud account's result records as the page receives them, keys in field order.
namespace cloud {

// What a provider sign-in found: whether the account already has a vault (a key salt).
struct ProviderSignInOutcome {
    bool has_vault = false;
    std::string email;
};

// Missing values are empty texts, never null.
struct Profile {
    std::string display_name;
    std::string avatar_url;
};

struct DiscordLinkStatus {
    bool linked = false;
    std::optional<std::string> discord_user_id;
    std::optional<std::string> discord_username;
};

json::Value to_json(const ProviderSignInOutcome& outcome);
json::Value to_json(const Profile& profile);
json::Value to_json(const DiscordLinkStatus& status);

}  // namespace cloud

namespace cloud::auth {
json::Value to_json(const MfaFactor& factor);
}
