#pragma once

#include "cloud/client.h"
#include "cloud/records.h"
#include "common/json.h"

#include <optional>
#include <string>
#include <string_view>

// The Discord link: started by the worker in the system browser, recorded by it in
// `discord_links`; the application only starts, reads and removes it.
namespace cloud::discord {

inline constexpr std::string_view START_PATH = "/discord-oauth-start";
inline constexpr std::string_view ERR_NO_URL = "Respuesta sin URL";
inline constexpr std::string_view ERR_UNKNOWN = "Error desconocido";

using DiscordStatus = cloud::DiscordLinkStatus;

// The address of the authorization page, from the worker.
CloudResult<std::string> start_link(std::string_view access_token);
// The first row the backend shows this session; a body that is no list of rows is "not linked".
CloudResult<DiscordStatus> read_status(client::SupabaseClient& client, std::string_view access_token);
CloudResult<void> unlink(client::SupabaseClient& client, std::string_view access_token, std::string_view user_id);

}  // namespace cloud::discord
