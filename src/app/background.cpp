#include "app/background.h"

#include "common/clock.h"
#include "common/files.h"
#include "vault/backup.h"

#include <fmt/format.h>

#include <ctime>

namespace background {
namespace {

// Whether the vault is unlocked and signed in; the lock is held only for the look.
bool unlocked_with_session(app::App& app) {
    const auto state = app.vault_state();
    if (!state) return false;
    auto vault = state->lock();
    return vault->is_unlocked() && vault->session.has_value();
}

// A failure that goes on is logged once, when it begins; the row of the next written backup
// marks its end. Otherwise every pass would push older security events out of the kept rows.
void log_backup_failure(vault::Vault& vault, std::string_view detail) {
    auto newest = vault.db.newest_access_event(LOG_AUTO_BACKUP, LOG_AUTO_BACKUP_ERROR);
    if (newest && *newest == std::optional<std::string>(LOG_AUTO_BACKUP_ERROR)) return;
    vault.log_access(LOG_AUTO_BACKUP_ERROR, detail);
}

}  // namespace

void start(const std::shared_ptr<app::App>& app, CloudWork cloud) {
    auto shared = std::make_shared<CloudWork>(std::move(cloud));
    std::weak_ptr<app::App> handle = app;
    app::Runtime& runtime = app->runtime();
    runtime.every(SYNC_PERIOD, SYNC_PERIOD, [handle, shared] {
        if (auto app = handle.lock()) sync_pass(*app, *shared);
    });
    runtime.every(REFRESH_PERIOD, REFRESH_PERIOD, [handle, shared] {
        if (auto app = handle.lock()) refresh_pass(*app, *shared);
    });
    runtime.every(BACKUP_PERIOD, BACKUP_PERIOD, [handle] {
        if (auto app = handle.lock()) auto_backup_pass(*app);
    });
}

void sync_pass(app::App& app, const CloudWork& cloud) {
    if (!unlocked_with_session(app)) return;
    if (cloud.sync) cloud.sync(app);
}

void refresh_pass(app::App& app, const CloudWork& cloud) {
    if (!unlocked_with_session(app)) return;
    if (cloud.refresh) cloud.refresh(app);
}

void auto_backup_pass(app::App& app) {
    const auto state = app.vault_state();
    if (!state) return;
    auto vault = state->lock();
    if (!vault->is_unlocked() || !vault->is_auto_backup_due()) return;
    const backup::AutoBackupConfig config = vault->get_auto_backup_config();
    if (config.dir.empty()) return;
    auto text = vault->export_auto_backup();
    if (!text) {
        log_backup_failure(*vault, text.error().text());
        return;
    }
    // A failed write leaves the backup due, so the next check tries again; the log row
    // keeps the failure from going unnoticed.
    if (auto written = write_auto_backup_file(*vault, config.dir, *text); !written)
        log_backup_failure(*vault, std::string(ERR_BACKUP_WRITE_PREFIX) + written.error());
}

std::string auto_backup_file_name(clock_util::TimePoint when) {
    const std::time_t seconds = std::chrono::system_clock::to_time_t(
        std::chrono::time_point_cast<std::chrono::system_clock::duration>(when));
    std::tm utc{};
    gmtime_r(&seconds, &utc);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y%m%d_%H%M%S", &utc);
    return fmt::format("tessarine_backup_{}.tsbk2", stamp);
}

std::expected<WrittenBackup, std::string> write_auto_backup_file(vault::Vault& vault, const std::filesystem::path& dir,
                                                                 std::string_view text) {
    WrittenBackup written{auto_backup_file_name(clock_util::now()), {}};
    written.path = dir / written.name;
    if (auto stored = files::replace_durably(written.path, text); !stored)
        return std::unexpected(fmt::format("{}: {}", written.path.string(), stored.error().reason));
    (void)vault.db.set_setting(backup::KEY_LAST, clock_util::now_text());
    vault.log_access(LOG_AUTO_BACKUP, written.name);
    return written;
}

}  // namespace background
