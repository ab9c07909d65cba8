#include "cloud/account_files.h"

#include "cloud/lifecycle.h"
#include "crypto.h"
#include "database.h"

#include <fmt/format.h>

#include <filesystem>

namespace commands {

namespace {

std::expected<std::string, std::string> path_text(const app::App& app, std::string_view file_name) {
    if (app.data_dir().empty()) return std::unexpected(std::string(app::ERR_NO_HOME));
    std::string path = (app.data_dir() / file_name).string();
    if (!crypto::validate_utf8(path)) return std::unexpected(std::string(ERR_INVALID_DB_PATH));
    return path;
}

}  // namespace

std::expected<std::string, std::string> bootstrap_db_path(const app::App& app) {
    return path_text(app, app::BOOTSTRAP_FILE);
}

std::expected<std::string, std::string> account_db_path(const app::App& app, std::string_view user_id) {
    if (!app::is_safe_user_id(user_id)) return std::unexpected(std::string(ERR_INVALID_DB_PATH));
    return path_text(app, fmt::format("vault-{}.db", user_id));
}

std::expected<void, std::string> switch_to_user_db(vault::Vault& vault, const app::App& app,
                                                   std::string_view user_id) {
    // Checked first: an id that cannot name a file must not reach the bootstrap record.
    if (!app::is_safe_user_id(user_id)) return std::unexpected(std::string(ERR_INVALID_DB_PATH));
    if (auto bootstrap = bootstrap_db_path(app)) {
        if (auto db = database::Database::open(*bootstrap)) (void)db->set_setting(CLOUD_USER_ID_KEY, user_id);
    }
    auto account = account_db_path(app, user_id);
    if (!account) return std::unexpected(std::move(account.error()));
    if (auto switched = vault.switch_database(*account); !switched) return std::unexpected(switched.error().text());
    return {};
}

std::expected<void, std::string> switch_to_bootstrap(vault::Vault& vault, const app::App& app) {
    auto bootstrap = bootstrap_db_path(app);
    if (!bootstrap) return std::unexpected(std::move(bootstrap.error()));
    if (auto db = database::Database::open(*bootstrap)) (void)db->delete_setting(CLOUD_USER_ID_KEY);
    const std::string account = vault.db.path();
    if (auto switched = vault.switch_database(*bootstrap); !switched) return std::unexpected(switched.error().text());
    if (account != *bootstrap) {
        if (auto db = database::Database::open(account)) (void)db->delete_setting(CLOUD_REFRESH_TOKEN_KEY);
    }
    return {};
}

}  // namespace commands
