/*
 * Declares the commands that create, list and delete password sends; each works on the shared
 * vault state and answers either its result or an error as display text.
 */
#pragma once

#include "app/commands.h"
#include "sync/sends.h"

#include <cstdint>
#include <string>
#include <vector>

namespace commands {

TextResult<cloud::sends::SendCreated> cloud_send_create(std::string name, std::string password, std::string note,
                                                        std::int64_t expires_in_h, std::int64_t max_views,
                                                        VaultState& state);
TextResult<std::vector<cloud::sends::PasswordSend>> cloud_send_list(VaultState& state);
TextResult<void> cloud_send_delete(std::string send_id, VaultState& state);

}  // namespace commands
