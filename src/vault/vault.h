#pragma once

#include "common/clock.h"
#include "vault/backup.h"
#include "vault/cloud_session.h"
#include "vault/crypto.h"
#include "vault/database.h"
#include "vault/entry.h"
#include "vault/totp.h"

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vault {

inline constexpr std::string_view ERR_LOCKED = "El vault está bloqueado";
inline constexpr std::string_view ERR_ALREADY_INITIALIZED = "El vault ya está inicializado";
inline constexpr std::string_view ERR_WRONG_PASSWORD = "Contraseña maestra incorrecta";
inline constexpr std::string_view DATABASE_PREFIX = "Error de base de datos: ";
inline constexpr std::string_view CRYPTO_PREFIX = "Error de cifrado: ";

inline constexpr std::string_view ERR_CLOUD_MODE = "Modo cloud: usa change_master_password_cloud.";
inline constexpr std::string_view ERR_NOT_INITIALIZED = "Vault no inicializado";
inline constexpr std::string_view ERR_NO_CLOUD_SESSION = "No hay sesión cloud activa";
inline constexpr std::string_view ERR_TOTP_NOT_BASE32 = "Secreto TOTP inválido (no es base32)";
inline constexpr std::string_view ERR_FOREIGN_ENTRIES =
    "Las entradas de este dispositivo están cifradas con otra contraseña maestra: desbloquéalo con la contraseña "
    "con la que se cifraron. No se ha cambiado nada.";
inline constexpr std::string_view ERR_CHANGE_STILL_PENDING =
    "El cambio anterior de contraseña maestra aún no se ha completado en el servidor: sincroniza e inténtalo de nuevo.";

// Left by a cloud master-password change until the backend holds the new sign-in password:
// "<sign-in password sealed under the new key> <new key and sign-in password sealed under the
// old key>", so that the old password, which the backend still takes, opens the vault too.
inline constexpr std::string_view PENDING_PASSWORD_CHANGE_SETTING = "pending_password_change";

// A cloud master-password change that the backend has not taken yet.
struct PendingPasswordChange {
    std::string record;  // the setting's text, to drop it only while it is still the same
    std::string sign_in_password;
};

// The one entry kind the core gives a meaning to (history, duplicates, breach and health
// checks); every other kind is stored as it comes.
inline constexpr std::string_view PASSWORD_TYPE = "password";

// The category active entries fall back to when theirs is deleted.
inline constexpr std::string_view DEFAULT_CATEGORY = "General";

// The error of every Vault operation; `text()` is what the front end shows.
struct VaultError {
    enum class Kind { Locked, AlreadyInitialized, WrongPassword, Database, Crypto, Other };

    Kind kind = Kind::Other;
    std::string message;  // only for Database, Crypto and Other

    static VaultError locked() { return {Kind::Locked, {}}; }
    static VaultError already_initialized() { return {Kind::AlreadyInitialized, {}}; }
    static VaultError wrong_password() { return {Kind::WrongPassword, {}}; }
    static VaultError database(std::string text) { return {Kind::Database, std::move(text)}; }
    static VaultError database(const database::DbError& e) { return {Kind::Database, e.text()}; }
    static VaultError crypto(std::string text) { return {Kind::Crypto, std::move(text)}; }
    static VaultError other(std::string text) { return {Kind::Other, std::move(text)}; }

    [[nodiscard]] std::string text() const;
    friend bool operator==(const VaultError&, const VaultError&) = default;
};

template <class T>
using VaultResult = std::expected<T, VaultError>;

enum class SyncState : std::uint8_t { Idle = 0, Syncing = 1, Ok = 2, Error = 3 };

// "Idle", "Syncing", "Ok", "Error".
std::string_view sync_state_name(SyncState state);

struct SyncStatus {
    SyncState state = SyncState::Idle;
    std::optional<std::string> last_sync;
    std::optional<std::string> error;
    friend bool operator==(const SyncStatus&, const SyncStatus&) = default;
};

// Receives a listing's pieces as they are written: the piece's place, and its JSON array.
using PieceSink = std::function<void(std::size_t index, std::string piece)>;

// A streamed listing once written: how many pieces, and the list's order as a JSON array of
// positions among the pieces' entries laid end to end.
struct StreamedList {
    std::size_t pieces = 0;
    std::string order;
};

// Result of the password health check; ids in the store's order of the active entries.
struct HealthReport {
    std::uint64_t total = 0;
    std::vector<std::int64_t> weak_ids;
    std::vector<std::int64_t> old_ids;
    std::vector<std::vector<std::int64_t>> reused_groups;
};

// The one in-memory state of the local vault. Locked means no key; cloud mode means a
// session is held. Callers hold the VaultState mutex for every call.
class Vault {
public:
    // Opens the vault file; the vault starts locked, unthrottled and without a session.
    static database::Result<Vault> open(const std::string& path);

    database::Database db;
    std::optional<cloud::CloudSession> session;
    SyncStatus sync_status;
    std::optional<clock_util::TimePoint> lockout_until;
    std::uint32_t failed_unlock_attempts = 0;
    // Replacing or dropping it wipes the old bytes (SecretKey does so itself).
    std::optional<crypto::SecretKey> key;
    // The key of a sign-in still waiting for its second factor: out of use, so the vault reads
    // as locked until the factor passes.
    std::optional<crypto::SecretKey> key_awaiting_factor;

    [[nodiscard]] bool is_unlocked() const { return key.has_value(); }
    // The key, or VaultError::Locked.
    [[nodiscard]] VaultResult<crypto::KeyView> require_key() const;
    // Installs a key (the vault is unlocked); the previous one is wiped.
    void install_key(crypto::SecretKey new_key);
    // Wipes and drops the key (an awaiting one too) and drops the session: the vault is locked.
    void lock();
    // Moves the installed key aside until `install_awaiting_key`; the session stays.
    void set_key_aside_for_factor();
    // Installs the key set aside; false when there is none (a lock dropped it meanwhile).
    bool install_awaiting_key();

    // Master key and initialisation.
    [[nodiscard]] bool is_initialized();
    VaultResult<void> setup(std::string_view password);
    [[nodiscard]] bool verify_key_only(crypto::KeyView candidate);
    // The key that opens this vault given `candidate`: the candidate itself, or the new key of
    // a pending cloud password change when the candidate is the key it replaced.
    [[nodiscard]] std::optional<crypto::SecretKey> opening_key(crypto::KeyView candidate);
    // The pending cloud password change, opened with the installed key; nothing when none is.
    VaultResult<std::optional<PendingPasswordChange>> pending_password_change();
    // Dropped once the backend took it; a record replaced meanwhile stays.
    VaultResult<void> drop_pending_password_change(std::string_view record);
    VaultResult<void> reset();
    VaultResult<void> switch_database(const std::string& path);
    // Takes ownership of the key and session; on any failure the vault ends locked, the given
    // key wiped, so a half-done activation never leaves a key behind a sign-in screen.
    VaultResult<void> activate_cloud_mode(crypto::SecretKey cloud_key, cloud::CloudSession cloud_session);
    VaultResult<void> migrate_field_encryption();

    // Master-password change: everything re-encrypted in one transaction.
    VaultResult<void> change_master_password(std::string_view old_password, std::string_view new_password);
    // Leaves `new_sign_in_password` pending (see PENDING_PASSWORD_CHANGE_SETTING) in the same
    // transaction, for the caller to hand to the backend.
    VaultResult<void> change_master_password_cloud(std::string_view old_password, std::string_view new_password,
                                                   std::string_view new_sign_in_password);

    // Entries.
    VaultResult<std::int64_t> add_entry(const EntryInput& entry);
    VaultResult<void> update_entry(std::int64_t id, const EntryInput& entry);
    VaultResult<std::vector<Entry>> get_entries(std::optional<std::string_view> category,
                                                std::optional<std::string_view> query);
    // The same list as the JSON array the page receives, written without a copy of the entries.
    VaultResult<json::Text> get_entries_json(std::optional<std::string_view> category,
                                             std::optional<std::string_view> query);
    // The same list written in pieces as it is read: each piece is a JSON array of entries, handed
    // to `piece` with its place among the pieces from whichever thread wrote it, in any order.
    // Laid end to end in that place's order, the pieces hold the list's entries; the answer gives
    // how many pieces there were and the list's order over them.
    VaultResult<StreamedList> stream_entries_json(std::optional<std::string_view> category,
                                                  std::optional<std::string_view> query, const PieceSink& piece);
    VaultResult<std::vector<Entry>> get_recent_entries(std::int64_t limit);
    VaultResult<std::vector<Entry>> get_trash();
    VaultResult<std::int64_t> empty_trash();
    VaultResult<std::vector<Entry>> get_all_active_entries_decrypted();
    VaultResult<std::string> get_password(std::int64_t id);
    VaultResult<std::string> get_totp_secret_decrypted(std::int64_t id);
    VaultResult<std::vector<std::string>> get_categories();
    VaultResult<std::int64_t> rename_category(std::string_view old_name, std::string_view new_name);
    VaultResult<std::int64_t> delete_category(std::string_view name);
    VaultResult<std::vector<std::string>> get_all_tags();
    VaultResult<std::vector<database::PasswordHistoryEntry>> get_password_history(std::int64_t entry_id);
    VaultResult<std::string> get_history_password(std::int64_t history_id, std::int64_t entry_id);
    VaultResult<std::vector<Entry>> find_entries_by_url(std::string_view url);
    VaultResult<std::vector<std::vector<Entry>>> find_duplicates_by_url();
    VaultResult<std::vector<std::pair<std::int64_t, std::string>>> collect_passwords_for_pwned_check();
    // Records also while locked; a failed write is ignored.
    void log_access(std::string_view event_type, std::string_view detail);

    // Encrypted backups, the automatic-backup schedule and the CSV export (vault_backup.cpp).
    VaultResult<std::string> export_encrypted_backup(std::string_view backup_password);
    VaultResult<std::uint64_t> import_encrypted_backup(std::string_view content, std::string_view backup_password);
    VaultResult<std::string> export_auto_backup();
    backup::AutoBackupConfig get_auto_backup_config();
    // Every write is tried; the first failure is reported.
    VaultResult<void> set_auto_backup_config(bool enabled, std::uint64_t interval_hours, std::string_view dir,
                                             std::int32_t preferred_hour);
    bool is_auto_backup_due();
    VaultResult<std::string> export_entries_csv();

    // One-time codes and the password health check (vault_health.cpp); both only read.
    VaultResult<totp::TotpResponse> get_totp_code(std::int64_t id);
    VaultResult<HealthReport> health_check(std::int64_t max_age_days);

private:
    explicit Vault(database::Database database) : db(std::move(database)) {}
    VaultResult<void> activate_cloud_key(crypto::SecretKey cloud_key, cloud::CloudSession cloud_session);
    // Runs the re-encryption between BEGIN IMMEDIATE and COMMIT, then installs the new key.
    VaultResult<void> commit_reencryption(const crypto::SecretKey& old_key, const crypto::SecretKey& new_key,
                                          std::optional<std::string_view> new_salt_b64, std::string_view new_verifier,
                                          std::optional<std::string_view> pending_change = std::nullopt);
    // A verifier for `candidate` is written only over texts it opens: rewriting it over texts
    // sealed under another key would leave no password that opens them.
    VaultResult<void> refuse_foreign_texts(crypto::KeyView candidate);
};

// Rewrites every encrypted text of the vault (entries, trash, password history) from the
// old key to the new one, then `salt` (when given) and `verifier`. The caller holds the
// transaction.
VaultResult<void> reencrypt_all(database::Database& db, crypto::KeyView old_key, crypto::KeyView new_key,
                                std::optional<std::string_view> new_salt_b64, std::string_view new_verifier);

// Rolls back (its own failure ignored) and reports the pending error.
VaultError rollback_with_error(database::Database& db, const database::DbError& pending);

// The shared handle: one mutex around the one Vault for the life of the process. The
// Vault is reachable only through a Guard, so no access skips the mutex.
class VaultState {
public:
    class Guard {
    public:
        Vault& operator*() const { return *vault_; }
        Vault* operator->() const { return vault_; }

    private:
        friend class VaultState;
        Guard(std::mutex& m, Vault& v) : lock_(m), vault_(&v) {}
        std::unique_lock<std::mutex> lock_;
        Vault* vault_;
    };

    explicit VaultState(Vault vault) : vault_(std::move(vault)) {}
    VaultState(const VaultState&) = delete;
    VaultState& operator=(const VaultState&) = delete;

    // Blocks until the mutex is free. Never call with REFRESH_LOCK wanted later, and never
    // hold the guard across a network wait.
    [[nodiscard]] Guard lock() { return Guard(mutex_, vault_); }

private:
    std::mutex mutex_;
    Vault vault_;
};

using SharedVault = std::shared_ptr<VaultState>;

}  // namespace vault
