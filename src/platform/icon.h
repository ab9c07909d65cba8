#pragma once

#include <gdk-pixbuf/gdk-pixbuf.h>

#include <filesystem>
#include <optional>

// The default window icon: 32 × 32 RGBA, drawn at start-up rather than shipped as a file.
namespace platform::icon {

inline constexpr int SIZE = 32;

// A new reference to the icon.
GdkPixbuf* pixbuf();

// Writes the icon as PNG (the tray takes icons by file); the path written, or nothing.
std::optional<std::filesystem::path> write_png(const std::filesystem::path& dir);

}  // namespace platform::icon
