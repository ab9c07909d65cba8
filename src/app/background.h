#pragma once

#include "app/app.h"
#include "vault/vault.h"

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

// The three background tasks started at set-up: synchronisation, session refresh and the
// automatic-backup check. Each pass looks the vault up again and skips while it is locked.
namespace background {

inline constexpr std::chrono::seconds SYNC_PERIOD{60};
inline constexpr std::chrono::seconds REFRESH_PERIOD{3000};
inline constexpr std::chrono::seconds BACKUP_PERIOD{300};

inline constexpr std::string_view LOG_AUTO_BACKUP = "auto_backup";
inline constexpr std::string_view LOG_AUTO_BACKUP_ERROR = "auto_backup_error";
inline constexpr std::string_view ERR_BACKUP_WRITE_PREFIX = "Error al guardar backup: ";

// The cloud half of the sync and refresh passes; called only while the vault is unlocked
// and holds a cloud session. Left empty, such a pass ends there.
struct CloudWork {
    std::function<void(app::App&)> sync;
    std::function<void(app::App&)> refresh;
};

// Starts the three tasks on the application's runtime, in the order sync, refresh, backup.
void start(const std::shared_ptr<app::App>& app, CloudWork cloud = {});

void sync_pass(app::App& app, const CloudWork& cloud);
void refresh_pass(app::App& app, const CloudWork& cloud);
void auto_backup_pass(app::App& app);

struct WrittenBackup {
    std::string name;
    std::filesystem::path path;
};

// "tessarine_backup_{%Y%m%d_%H%M%S in UTC}.tsbk2".
std::string auto_backup_file_name(clock_util::TimePoint when);

// Writes an automatic backup text into `dir` (replacing a file of the same name), then
// records `auto_backup_last` and the access-log row; the caller holds the vault mutex.
// Shared with the command `auto_backup_now`.
std::expected<WrittenBackup, std::string> write_auto_backup_file(vault::Vault& vault, const std::filesystem::path& dir,
                                                                 std::string_view text);

}  // namespace background
