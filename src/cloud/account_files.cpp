/*
 * Maps cloud accounts to vault files and moves the open vault between them. Signing in records the
 * user id in the bootstrap file and then switches the vault; signing out removes that record,
 * switches back, and then clears the account's refresh token. The bootstrap and account files are
 * opened briefly beside the vault's own database for these edits, whose failures do not stop a
 * switch.
 */
#include "cloud/account_files.h"

#include "cloud/lifecycle.h"
#include "vault/crypto.h"
#include "vault/database.h"

#include <fmt/format.h>

#include <filesystem>

namespace commands {

// An allow-list of ASCII characters, so path separators and dots cannot get into a file name:
// "../x" fails at its first character.
bool is_safe_user_id(std::string_view id) {
    if (id.empty()) return false;
    for (const char c : id) {
        const bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                             c == '-' || c == '_';
        if (!allowed) return false;
    }
    return true;
}

namespace {

std::expected<std::string, std::string> path_text(const std::filesystem::path& data_dir, std::string_view file_name) {
    if (data_dir.empty()) return std::unexpected(std::string(ERR_NO_HOME));
    std::string path = (data_dir / file_name).string();
    // The path travels on as UTF-8 text, so a directory whose name is not valid UTF-8 is refused
    // here.
    if (!crypto::validate_utf8(path)) return std::unexpected(std::string(ERR_INVALID_DB_PATH));
    return path;
}

}  // namespace

std::expected<std::string, std::string> bootstrap_db_path(const std::filesystem::path& data_dir) {
    return path_text(data_dir, BOOTSTRAP_FILE);
}

std::expected<std::string, std::string> account_db_path(const std::filesystem::path& data_dir, std::string_view user_id) {
    if (!is_safe_user_id(user_id)) return std::unexpected(std::string(ERR_INVALID_DB_PATH));
    return path_text(data_dir, fmt::format("vault-{}.db", user_id));
}

std::expected<void, std::string> switch_to_user_db(vault::Vault& vault, const std::filesystem::path& data_dir,
                                                   std::string_view user_id) {
    // Checked first: an id that cannot name a file must not reach the bootstrap record.
    if (!is_safe_user_id(user_id)) return std::unexpected(std::string(ERR_INVALID_DB_PATH));
    if (auto bootstrap = bootstrap_db_path(data_dir)) {
        if (auto db = database::Database::open(*bootstrap)) (void)db->set_setting(CLOUD_USER_ID_KEY, user_id);
    }
    auto account = account_db_path(data_dir, user_id);
    if (!account) return std::unexpected(std::move(account.error()));
    if (auto switched = vault.switch_database(*account); !switched) return std::unexpected(switched.error().text());
    return {};
}

std::expected<void, std::string> switch_to_bootstrap(vault::Vault& vault, const std::filesystem::path& data_dir) {
    auto bootstrap = bootstrap_db_path(data_dir);
    if (!bootstrap) return std::unexpected(std::move(bootstrap.error()));
    if (auto db = database::Database::open(*bootstrap)) (void)db->delete_setting(CLOUD_USER_ID_KEY);
    // Copied before the switch, after which `vault.db` refers to the bootstrap file.
    const std::string account = vault.db.path();
    if (auto switched = vault.switch_database(*bootstrap); !switched) return std::unexpected(switched.error().text());
    // When the vault was already on the bootstrap file, there is no account file to clear.
    if (account != *bootstrap) {
        if (auto db = database::Database::open(account)) (void)db->delete_setting(CLOUD_REFRESH_TOKEN_KEY);
    }
    return {};
}

}  // namespace commands
