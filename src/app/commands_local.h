#pragma once

#include "app/background.h"

#include "app/app.h"
#include "app/commands.h"
#include "common/json.h"
#include "vault/totp.h"
#include "vault/vault.h"

#include <concepts>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

// Bodies of the local commands that go beyond one vault call: unlock with its lockout, the
// master-password change, one-time codes and the health check, imports, exports and
// backups, the browser-extension token and the pasteboard.
namespace commands {

inline constexpr std::string_view RECOVERY_CODES_KEY = "recovery_codes_json";
inline constexpr std::string_view AVATAR_URL_KEY = "avatar_url";
inline constexpr std::string_view DISPLAY_NAME_KEY = "display_name";

// The props of a "feature_used" event.
inline json::SortedValue feature(std::string_view name) { return json::SortedValue{{"name", name}}; }
template <std::integral Count>
json::SortedValue feature(std::string_view name, Count count) {
    return json::SortedValue{{"name", name}, {"count", count}};
}

inline constexpr std::string_view ERR_SETTING_READ_FORMAT = "El ajuste '{}' no se puede leer desde la aplicación";
inline constexpr std::string_view ERR_SETTING_WRITE_FORMAT = "El ajuste '{}' no se puede modificar desde la aplicación";

// The page may not read stored credentials nor overwrite key material or account identity.
TextResult<void> check_setting_read(std::string_view key);
TextResult<void> check_setting_write(std::string_view key);

inline constexpr std::string_view LOG_UNLOCK_OK = "unlock_ok";
inline constexpr std::string_view LOG_UNLOCK_FAIL = "unlock_fail";
inline constexpr std::string_view UNLOCK_FAIL_DETAIL = "Contraseña incorrecta";

// True when the password opened the vault, false when it did not or no salt is stored. The
// key derivation runs on the runtime's blocking pool with the Vault mutex released.
TextResult<bool> vault_unlock(std::string password, VaultState& state, app::App& app);

TextResult<void> vault_change_password(std::string old_password, std::string new_password, VaultState& state);
// The path taken while a cloud session is held: it also changes the account password on the
// backend, so the cloud account work provides it.
TextResult<void> change_password_cloud(std::string_view old_password, std::string_view new_password,
                                       VaultState& state);
// Runs a master-password change under the lockout: refused while it runs, a wrong old
// password counted. Caller holds the mutex.
TextResult<void> change_with_lockout(vault::Vault& vault,
                                     const std::function<vault::VaultResult<void>(vault::Vault&)>& change);
// Recovery codes wrap the old master password; every change drops them. Caller holds the mutex.
void invalidate_recovery_wrap(vault::Vault& vault);

VaultResult<totp::TotpResponse> get_totp_code(std::int64_t id, VaultState& state);
VaultResult<vault::HealthReport> vault_health(std::optional<std::int64_t> max_age_days, VaultState& state);

// Imports and exports. Each import adds its entries one at a time and answers how many were
// added; a locked vault answers VaultError::Locked.
VaultResult<std::string> export_entries_csv(VaultState& state);
VaultResult<std::uint32_t> import_entries_csv(std::string content, VaultState& state);
TextResult<std::uint32_t> import_bitwarden(std::string content, VaultState& state);
VaultResult<std::string> export_encrypted_backup(std::string backup_password, VaultState& state);
VaultResult<std::uint64_t> import_encrypted_backup(std::string content, std::string backup_password,
                                                   VaultState& state);

inline constexpr std::string_view ERR_NO_BACKUP_DIR = "Configura un directorio de backup antes de continuar";
inline constexpr std::string_view ERR_BACKUP_DIR_UNUSABLE = "No se puede escribir en el directorio de backup: ";
using background::ERR_BACKUP_WRITE_PREFIX;

// Writes an automatic backup now, whatever the schedule says; answers the file's path.
TextResult<std::string> auto_backup_now(VaultState& state);

struct AutoBackupConfigResponse {
    bool enabled = false;
    std::uint64_t interval_hours = 0;
    std::string dir;
    std::optional<std::string> last_backup;
    std::int32_t preferred_hour = -1;
};
json::Value to_json(const AutoBackupConfigResponse& config);

AutoBackupConfigResponse get_auto_backup_config(VaultState& state);
VaultResult<void> set_auto_backup_config(bool enabled, std::uint64_t interval_hours, std::string dir,
                                         std::int32_t preferred_hour, VaultState& state);

inline constexpr std::string_view LOG_TOKEN_RESET = "ext_token_reset";
inline constexpr std::string_view ERR_TOKEN_STORE_PREFIX = "No se pudo guardar el nuevo token: ";

// 48 lower-case hexadecimal digits of 24 secure random bytes.
std::string generate_extension_token();
std::string get_extension_token(VaultState& state);
// Fails when the new token cannot be stored, since the old one would stay in force.
TextResult<std::string> reset_extension_token(VaultState& state);

}  // namespace commands

namespace totp {
json::Value to_json(const TotpResponse& response);
}

namespace vault {
json::Value to_json(const HealthReport& report);
}
