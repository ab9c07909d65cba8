#pragma once

#include "app/app.h"
#include "app/commands.h"
#include "cloud/auth.h"
#include "cloud/client.h"
#include "vault/cloud_session.h"
#include "vault/crypto.h"

#include <functional>
#include <optional>
#include <string>
#include <string_view>

// The cloud account commands: sign-in, restore, registration, logout, password reset,
// e-mail change and the cloud side of the master-password change.
namespace commands {

inline constexpr std::string_view ERR_NO_ENC_KEY = "No se pudo obtener la clave de cifrado. Contacta con soporte.";
inline constexpr std::string_view ERR_ALREADY_REGISTERED = "Este email ya está registrado. Prueba a iniciar sesión.";
inline constexpr std::string_view ERR_NO_STORED_SESSION = "No hay sesión guardada";
inline constexpr std::string_view ERR_STORED_SESSION_INCOMPLETE = "No hay sesión guardada — vuelve a iniciar sesión";
inline constexpr std::string_view ERR_RESTORE_WRONG_PASSWORD = "Contraseña incorrecta";
inline constexpr std::string_view SYNC_OFFLINE_NOTICE = "Sin conexión — los datos locales están disponibles";
inline constexpr std::string_view ERR_INVALID_EMAIL = "Email inválido";
inline constexpr std::string_view ERR_SAME_EMAIL = "El nuevo email es igual al actual";
inline constexpr std::string_view ERR_WRONG_CURRENT_PASSWORD = "Contraseña actual incorrecta";
inline constexpr std::string_view ERR_RESET_WIPE_FORMAT = "Contraseña cambiada, pero no se pudo vaciar el vault local: {}";
inline constexpr std::string_view ERR_REENCRYPTED_FORMAT =
    "Vault re-cifrado, pero error al actualizar contraseña en Supabase: {}";
// Follows ERR_REENCRYPTED_FORMAT: what the user can count on while the change waits.
inline constexpr std::string_view PASSWORD_CHANGE_PENDING_NOTE =
    ". El cambio queda pendiente y se completará en la próxima sincronización; hasta entonces la cuenta sigue "
    "aceptando la contraseña anterior, que también abre este dispositivo.";
inline constexpr std::string_view ERR_UNEXPECTED_REPLY_FORMAT = "Respuesta inesperada de Supabase: {}";
inline constexpr std::string_view ERR_SIGNUP_DECODE_FORMAT = "Error decodificando respuesta de registro: {}";

inline constexpr std::string_view LOG_CLOUD_LOGIN = "cloud_login";
inline constexpr std::string_view LOG_RESTORE_FAIL = "restore_session_fail";
inline constexpr std::string_view LOG_CLOUD_LOGOUT = "cloud_logout";
inline constexpr std::string_view LOG_EMAIL_CHANGE = "email_change_requested";

inline constexpr std::string_view CTX_SIGNUP_CODE = "envío del código de verificación";
inline constexpr std::string_view CTX_VERIFY_CODE = "verificación del código";
inline constexpr std::string_view CTX_COMPLETE_SIGNUP = "completar registro";
inline constexpr std::string_view CTX_SIGNUP = "registro";
inline constexpr std::string_view CTX_RECOVERY_MAIL = "envío de email de recuperación";
inline constexpr std::string_view CTX_CHANGE_EMAIL = "cambiar email";
inline constexpr std::string_view CTX_CLEAR_RECOVERY = "borrar códigos de recuperación";

// The id of a verified second factor still to pass, or nothing.
using PendingFactor = std::optional<std::string>;

// How a sign-in ends once its key and session are known: onto the account's database,
// into cloud mode, the session stored, then a second factor or the first synchronisation.
struct SignInTail {
    std::string_view log_type;  // access-log row with the e-mail as detail; empty for none
    std::string_view feature;   // "feature_used" name
    bool ask_factor = true;     // false: always synchronise, and report the event after it
};
TextResult<PendingFactor> finish_sign_in(VaultState& state, app::App& app, cloud::client::SupabaseClient& client,
                                         crypto::SecretKey key, cloud::CloudSession session, const SignInTail& tail);

// Trimmed of Unicode white space, then Unicode lower case.
std::string normalize_email(std::string_view email);

// A new 16-byte key salt, standard Base64.
std::string new_key_salt();
// The user metadata a new vault writes.
json::SortedValue registration_metadata(std::string_view display_name, std::string_view enc_salt);
// Whether the backend takes the login password derived from `password` for `email` (sent as given).
bool login_password_accepted(cloud::client::SupabaseClient& client, std::string_view email, std::string_view password);

TextResult<PendingFactor> cloud_login(std::string email, std::string password, VaultState& state, app::App& app);
TextResult<PendingFactor> vault_restore_session(std::string password, VaultState& state);

TextResult<void> cloud_send_signup_otp(std::string email);
TextResult<void> cloud_complete_registration(std::string email, std::string otp, std::string password,
                                             std::string display_name, VaultState& state, app::App& app);
TextResult<void> cloud_register(std::string email, std::string password, std::string display_name,
                                VaultState& state, app::App& app);

void cloud_logout(VaultState& state, app::App& app);

TextResult<void> cloud_forgot_password(std::string email);
TextResult<void> cloud_reset_password(std::string email, std::string otp, std::string new_password,
                                      VaultState& state, app::App& app);
TextResult<void> cloud_change_email(std::string new_email, std::string current_password, VaultState& state);

// Sets the profile's remote copy of the recovery codes to null.
cloud::CloudResult<void> clear_remote_recovery_codes(cloud::client::SupabaseClient& client,
                                                     std::string_view access_token, std::string_view user_id);

}  // namespace commands
