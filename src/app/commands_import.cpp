/*
 * Moves entries in and out of the vault as CSV, Bitwarden exports or encrypted backups, and runs
 * and configures the automatic backup. Commands that touch the vault take the lock from VaultState
 * and work through the guard it returns. The two plain-text imports turn content into entry inputs
 * and share one transactional insert loop, while the encrypted formats are left to the vault
 * itself. A usage event follows a successful export, import or manual backup; reading or saving
 * the schedule emits none.
 */
#include "app/commands_local.h"

#include "app/background.h"
#include "app/importer.h"
#include "common/files.h"
#include "common/text.h"
#include "vault/backup.h"

#include <fmt/format.h>

#include <filesystem>
#include <utility>

namespace commands {

namespace {

// Adds each entry on its own: one that cannot be added is skipped and the rest go on. One
// transaction carries the whole import, since a commit per row made large imports crawl.
VaultResult<std::uint32_t> add_each(vault::Vault& vault, const std::vector<vault::EntryInput>& entries) {
    // IMMEDIATE takes SQLite's write lock up front, so a busy database is reported before any row
    // is tried. SQLite does not nest BEGIN, so the caller must not already have a transaction
    // open.
    if (auto begun = vault.db.execute_batch("BEGIN IMMEDIATE"); !begun)
        return std::unexpected(vault::VaultError::database(begun.error()));
    std::uint32_t added = 0;
    for (const vault::EntryInput& entry : entries) {
        // Only successes count: 500 entries of which 3 are refused return 497, and the caller
        // learns neither which were refused nor why.
        if (vault.add_entry(entry)) ++added;
    }
    // SQLite can leave the transaction open when COMMIT fails, so this path rolls back before
    // returning; otherwise the next BEGIN on this connection would fail.
    if (auto committed = vault.db.execute_batch("COMMIT"); !committed)
        return std::unexpected(vault::rollback_with_error(vault.db, committed.error()));
    return added;
}

// Writes and removes a probe file, the way the backup itself will be written.
std::expected<void, std::string> check_backup_dir(const std::filesystem::path& dir) {
    std::error_code ec;
    // The error_code overload does not throw: a missing path, a plain file and a failed lookup all
    // give false, and the error is then the path alone.
    if (!std::filesystem::is_directory(dir, ec)) return std::unexpected(dir.string());
    const std::filesystem::path probe = dir / ".tessarine-write-check";
    if (auto written = files::replace_durably(probe, ""); !written)
        return std::unexpected(fmt::format("{}: {}", dir.string(), written.error().reason));
    // Reusing ec keeps a failed removal from throwing, and its result is ignored because the write
    // has already proved the folder usable.
    std::filesystem::remove(probe, ec);
    return {};
}

}  // namespace

VaultResult<std::string> export_entries_csv(VaultState& state) {
    auto vault = state.lock();
    auto csv = vault->export_entries_csv();
    if (csv) maybe_emit(*vault, "feature_used", feature("export_csv"));
    return csv;
}

VaultResult<std::uint32_t> import_entries_csv(std::string content, VaultState& state) {
    auto vault = state.lock();
    // Checked once here because add_each skips failed entries, so a locked vault could otherwise
    // look like an import that added 0.
    if (!vault->is_unlocked()) return std::unexpected(vault::VaultError::locked());
    auto added = add_each(*vault, importer::entries_from_csv(content));
    // Tests for success, not for a count above zero: an import that adds 0 entries still emits its
    // event.
    if (added) maybe_emit(*vault, "feature_used", feature("import_csv", *added));
    return added;
}

TextResult<std::uint32_t> import_bitwarden(std::string content, VaultState& state) {
    // Parsing needs no vault, so it runs before the lock is taken, and malformed content is
    // reported even when the vault is locked.
    auto entries = importer::entries_from_bitwarden(content);
    if (!entries) return std::unexpected(std::move(entries.error()));
    auto vault = state.lock();
    if (!vault->is_unlocked()) return std::unexpected(vault::VaultError::locked().text());
    auto added = add_each(*vault, *entries);
    if (!added) return std::unexpected(added.error().text());
    maybe_emit(*vault, "feature_used", feature("import_bitwarden", *added));
    return *added;
}

VaultResult<std::string> export_encrypted_backup(std::string backup_password, VaultState& state) {
    auto vault = state.lock();
    auto text = vault->export_encrypted_backup(backup_password);
    if (text) maybe_emit(*vault, "feature_used", feature("export_backup"));
    return text;
}

VaultResult<std::uint64_t> import_encrypted_backup(std::string content, std::string backup_password,
                                                   VaultState& state) {
    auto vault = state.lock();
    auto added = vault->import_encrypted_backup(content, backup_password);
    if (added) maybe_emit(*vault, "feature_used", feature("import_backup", *added));
    return added;
}

TextResult<std::string> auto_backup_now(VaultState& state) {
    auto vault = state.lock();
    const backup::AutoBackupConfig config = vault->get_auto_backup_config();
    // An empty folder means none was configured, so this stops before the export is built.
    if (config.dir.empty()) return std::unexpected(std::string(ERR_NO_BACKUP_DIR));
    auto text = vault->export_auto_backup();
    if (!text) return std::unexpected(text.error().text());
    auto written = background::write_auto_backup_file(*vault, config.dir, *text);
    if (!written) {
        std::string error = std::string(ERR_BACKUP_WRITE_PREFIX) + written.error();
        // A backup the user believes written must leave a trace when it was not.
        vault->log_access(background::LOG_AUTO_BACKUP_ERROR, error);
        return std::unexpected(std::move(error));
    }
    maybe_emit(*vault, "feature_used", feature("auto_backup_run"));
    // The path becomes UTF-8 for display; bytes that are not valid UTF-8 are replaced, so the text
    // may differ from the real file name.
    return text::utf8_lossy(written->path.native());
}

json::Value to_json(const AutoBackupConfigResponse& config) {
    json::Value out = json::Value::object();
    out["enabled"] = config.enabled;
    out["interval_hours"] = config.interval_hours;
    out["dir"] = config.dir;
    // Null tells the reader that no last backup is recorded.
    out["last_backup"] = config.last_backup ? json::Value(*config.last_backup) : json::Value(nullptr);
    out["preferred_hour"] = config.preferred_hour;
    return out;
}

AutoBackupConfigResponse get_auto_backup_config(VaultState& state) {
    auto vault = state.lock();
    backup::AutoBackupConfig config = vault->get_auto_backup_config();
    // The last backup comes from its own database setting rather than from the config, and stays
    // empty until that setting exists.
    return AutoBackupConfigResponse{config.enabled, config.interval_hours, std::move(config.dir),
                                    vault->db.get_setting(backup::KEY_LAST), config.preferred_hour};
}

VaultResult<void> set_auto_backup_config(bool enabled, std::uint64_t interval_hours, std::string dir,
                                         std::int32_t preferred_hour, VaultState& state) {
    // A schedule saved as on without a folder it can write to would fail every pass unseen.
    if (enabled) {
        // Both checks run before the lock is taken, so a slow disk does not hold up other vault
        // commands. With enabled false they are skipped, and even an empty folder is passed on.
        if (dir.empty()) return std::unexpected(vault::VaultError::other(std::string(ERR_NO_BACKUP_DIR)));
        if (auto usable = check_backup_dir(dir); !usable)
            return std::unexpected(vault::VaultError::other(std::string(ERR_BACKUP_DIR_UNUSABLE) + usable.error()));
    }
    return state.lock()->set_auto_backup_config(enabled, interval_hours, dir, preferred_hour);
}

}  // namespace commands
