#pragma once

#include "app/app.h"

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

namespace platform {

class GtkDesktop;

// Starts the desktop application and runs its event loop; a second launch hands over to the
// running instance and ends. Returns only when the loop has ended. `on_started` runs once the
// first window and the core are up.
int run(int argc, char** argv, std::function<void(GtkDesktop&)> on_started = {});

// The executable as it was started; an installed update replaces the file at this path.
const std::filesystem::path& executable_path();

// The set-up steps, once, after the main window exists: the core (data directory, vault,
// shared state, started by app::start_core) joined to the desktop, with the quick-access
// shortcut; then the services the first screen does not need: the browser extension's bridge,
// the background tasks and the tray.
std::expected<std::shared_ptr<app::App>, std::string> attach_core(
    const std::shared_ptr<GtkDesktop>& desktop, std::expected<std::shared_ptr<app::App>, std::string> app);
std::expected<void, std::string> start_services(const std::shared_ptr<GtkDesktop>& desktop,
                                                const std::shared_ptr<app::App>& app);

}  // namespace platform
