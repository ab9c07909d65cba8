#include "vault/vault.h"

#include <fmt/format.h>

namespace vault {

namespace {

// A stored secret in plain text; a secret that does not decrypt counts as none.
std::string open_or_empty(std::string_view stored, crypto::KeyView key) {
    if (stored.empty()) return {};
    return crypto::decrypt(stored, key).value_or("");
}

// The active entries in store order, readable, with their passwords and (when asked)
// their one-time-code secrets.
VaultResult<std::vector<EntryInput>> readable_entries(Vault& v, bool with_totp) {
    auto entries = v.get_all_active_entries_decrypted();
    if (!entries) return std::unexpected(entries.error());
    auto key = v.require_key();
    if (!key) return std::unexpected(key.error());

    std::vector<EntryInput> out;
    out.reserve(entries->size());
    for (Entry& e : *entries) {
        EntryInput in{.title = std::move(e.title),
                      .username = std::move(e.username),
                      .password = open_or_empty(e.password_enc, *key),
                      .url = std::move(e.url),
                      .notes = std::move(e.notes),
                      .category = std::move(e.category),
                      .entry_type = std::move(e.entry_type),
                      .totp_secret = {},
                      .custom_fields = std::move(e.custom_fields),
                      .tags = std::move(e.tags)};
        if (with_totp && e.has_totp) {
            if (auto stored = v.db.get_totp_secret(e.id)) in.totp_secret = open_or_empty(*stored, *key);
        }
        out.push_back(std::move(in));
    }
    return out;
}

VaultResult<std::string> sealed_backup(std::expected<std::string, std::string> text) {
    if (!text) return std::unexpected(VaultError::crypto(text.error()));
    return std::move(*text);
}

}  // namespace

VaultResult<std::string> Vault::export_encrypted_backup(std::string_view backup_password) {
    auto entries = readable_entries(*this, true);
    if (!entries) return std::unexpected(entries.error());
    return sealed_backup(backup::seal_with_password(backup::write_payload(*entries), backup_password));
}

VaultResult<std::string> Vault::export_auto_backup() {
    auto entries = readable_entries(*this, true);
    if (!entries) return std::unexpected(entries.error());
    auto k = require_key();
    if (!k) return std::unexpected(k.error());
    return sealed_backup(backup::seal_with_vault_key(backup::write_payload(*entries), *k));
}

VaultResult<std::uint64_t> Vault::import_encrypted_backup(std::string_view content, std::string_view backup_password) {
    if (!key) return std::unexpected(VaultError::locked());
    auto plain = backup::open_backup(content, backup_password, key->bytes());
    if (!plain) return std::unexpected(VaultError::other(plain.error()));
    auto entries = backup::read_payload(*plain);
    if (!entries) return std::unexpected(VaultError::other(entries.error()));

    std::uint64_t added = 0;
    for (const EntryInput& entry : *entries) {
        if (add_entry(entry)) ++added;
    }
    return added;
}

backup::AutoBackupConfig Vault::get_auto_backup_config() {
    return backup::config_from_settings(db.get_setting(backup::KEY_ENABLED), db.get_setting(backup::KEY_INTERVAL_HOURS),
                                        db.get_setting(backup::KEY_DIR), db.get_setting(backup::KEY_HOUR));
}

VaultResult<void> Vault::set_auto_backup_config(bool enabled, std::uint64_t interval_hours, std::string_view dir,
                                                std::int32_t preferred_hour) {
    const std::string interval_text = fmt::format("{}", interval_hours);
    const std::string hour_text = backup::hour_setting_text(preferred_hour);
    const std::pair<std::string_view, std::string_view> writes[] = {
        {backup::KEY_ENABLED, enabled ? "true" : "false"},
        {backup::KEY_INTERVAL_HOURS, interval_text},
        {backup::KEY_DIR, dir},
        {backup::KEY_HOUR, hour_text},
    };
    // A failed write must not pass for a saved schedule; the later writes still go ahead.
    std::optional<VaultError> first_failure;
    for (const auto& [setting, value] : writes) {
        auto written = db.set_setting(setting, value);
        if (!written && !first_failure) first_failure = VaultError::database(written.error());
    }
    if (first_failure) return std::unexpected(std::move(*first_failure));
    return {};
}

bool Vault::is_auto_backup_due() {
    const backup::AutoBackupConfig config = get_auto_backup_config();
    if (!config.enabled) return false;
    std::optional<clock_util::TimePoint> last;
    if (auto stored = db.get_setting(backup::KEY_LAST)) last = clock_util::parse_rfc3339(*stored);
    return backup::is_due(config, last, clock_util::now());
}

VaultResult<std::string> Vault::export_entries_csv() {
    auto entries = readable_entries(*this, false);
    if (!entries) return std::unexpected(entries.error());
    std::string csv(backup::CSV_HEADER);
    for (const EntryInput& e : *entries) {
        csv += backup::csv_line({e.title, e.username, e.password, e.url, e.notes, e.category, e.entry_type, e.tags});
    }
    return csv;
}

}  // namespace vault
