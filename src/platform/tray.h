#pragma once

#include <expected>
#include <filesystem>
#include <string>

namespace platform {
class GtkDesktop;
}

namespace platform::tray {

// The tray icon with its menu; its items go to the shell's tray-menu handler.
std::expected<void, std::string> build(GtkDesktop& desktop, const std::filesystem::path& icon_dir);

}  // namespace platform::tray
