#pragma once

#include "vault/vault.h"

#include <filesystem>
#include <expected>
#include <string>
#include <string_view>

// One vault file per cloud account next to the bootstrap "vault.db", which names the
// account signed in last. The switches run while the caller holds the Vault mutex.
namespace commands {

inline constexpr std::string_view BOOTSTRAP_FILE = "vault.db";
inline constexpr std::string_view ERR_INVALID_DB_PATH = "Ruta de base de datos inválida";
inline constexpr std::string_view ERR_NO_HOME = "no se encontró el directorio personal del usuario";

// True for an id that can name an account database file: letters, digits, '-' and '_'.
bool is_safe_user_id(std::string_view id);

// "vault.db" in the application's data directory (the one start-up resolved).
std::expected<std::string, std::string> bootstrap_db_path(const std::filesystem::path& data_dir);

// "vault-{id}.db" next to it; only ids of letters, digits, '-' and '_' name a file.
std::expected<std::string, std::string> account_db_path(const std::filesystem::path& data_dir, std::string_view user_id);

// Records the account in the bootstrap database (failures ignored), then opens its file:
// the vault is then locked and without a session. A failed switch keeps the old database.
std::expected<void, std::string> switch_to_user_db(vault::Vault& vault, const std::filesystem::path& data_dir, std::string_view user_id);

// Forgets the account in the bootstrap database and goes back to it; the account file
// loses its stored refresh token, since a signed-out account must not be resumable.
std::expected<void, std::string> switch_to_bootstrap(vault::Vault& vault, const std::filesystem::path& data_dir);

}  // namespace commands
