#pragma once

#include "app/commands.h"
#include "sync/pwned.h"

#include <cstdint>
#include <string>
#include <vector>

namespace commands {

// The editor's check of one password: its breach count, 0 when not listed.
TextResult<std::uint32_t> check_hibp(std::string password);
// Every password entry of the unlocked vault; only the entries found are answered.
TextResult<std::vector<cloud::pwned::BreachHit>> vault_check_pwned(VaultState& state);

}  // namespace commands
