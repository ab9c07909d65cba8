#pragma once

#include "app/app.h"
#include "app/commands.h"
#include "cloud/recovery.h"
#include "vault/database.h"

#include <string>
#include <string_view>
#include <vector>

// Recovery codes: the set stored in the open vault database, its making and its use.
namespace commands {

using cloud::recovery::RecoveryEntry;

inline constexpr std::string_view LOG_RECOVERY_GENERATED = "recovery_codes_generated";
inline constexpr std::string_view LOG_RECOVERY_USED = "recovery_code_used";
inline constexpr std::string_view LOG_RECOVERY_CLEARED = "recovery_codes_cleared";

inline constexpr std::string_view ERR_NO_ENC_SALT = "Falta cloud_enc_salt — vuelve a iniciar sesión";
inline constexpr std::string_view ERR_NO_SALT = "Vault sin salt — corrupto";
inline constexpr std::string_view ERR_VAULT_CHANGED =
    "El vault o la cuenta abiertos cambiaron mientras se generaban los códigos. Inténtalo de nuevo.";
inline constexpr std::string_view ERR_NO_LOCAL_CODES = "No hay códigos de recuperación configurados en este dispositivo";
inline constexpr std::string_view ERR_NO_EMAIL = "Falta el email";
inline constexpr std::string_view ERR_NO_REMOTE_CODES = "No hay códigos de recuperación para este email";

// Absent, empty or unreadable counts as no set; the stored value is left as it is.
std::vector<RecoveryEntry> load_recovery_entries(database::Database& db);
// An empty list deletes the key; the error is the database's own text.
TextResult<void> save_recovery_entries(database::Database& db, const std::vector<RecoveryEntry>& entries);

// The eight codes of a new set, after the master password was proved right.
TextResult<std::vector<std::string>> recovery_generate(std::string master_password, VaultState& state,
                                                       app::App& app);
// The master password that the code opens. The entry used is spent here and, for an account,
// on its profile's copy; a use that cannot spend both answers an error.
TextResult<std::string> recovery_unlock(std::string code, VaultState& state, app::App& app);
// The master password from the account's wraps at the worker; the entry used is spent there and
// in this device's copy of the account's set, as a local use spends it.
TextResult<std::string> recovery_unlock_remote(std::string email, std::string code, VaultState& state,
                                               app::App& app);
// The profile's copy first, then this device's.
TextResult<void> recovery_clear(VaultState& state);

}  // namespace commands
