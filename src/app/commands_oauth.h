#pragma once

#include "app/app.h"
#include "app/commands.h"
#include "app/commands_cloud.h"
#include "cloud/records.h"

#include <string>
#include <string_view>

// Provider sign-in: start with a loopback listener, wait for the browser's return and
// exchange its code, then open or create the account's vault with the vault password.
namespace commands {

inline constexpr std::string_view LOG_OAUTH_LOGIN = "oauth_login";
inline constexpr std::string_view ERR_OAUTH_CANCELLED = "Inicio de sesión cancelado";

TextResult<std::string> cloud_oauth_start(std::string provider, app::OAuthShared& oauth);
TextResult<cloud::ProviderSignInOutcome> cloud_oauth_await(app::OAuthShared& oauth);
// Ends the attempt at once: the listener stops, the slots empty, a waiting await answers
// ERR_OAUTH_CANCELLED, and a login its exchange brings back later is dropped.
void cloud_oauth_cancel(app::OAuthShared& oauth);
TextResult<PendingFactor> cloud_oauth_unlock(std::string vault_password, std::string display_name,
                                             app::OAuthShared& oauth, VaultState& state, app::App& app);

}  // namespace commands
