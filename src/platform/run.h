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

// The set-up step, once, after the main window exists: the core (data directory, vault,
// shared state), the quick-access shortcut, the background tasks and the tray.
std::expected<std::shared_ptr<app::App>, std::string> setup_app(const std::shared_ptr<GtkDesktop>& desktop);

}  // namespace platform
