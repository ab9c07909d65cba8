#pragma once

#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace files {

struct FileError {
    std::string step;    // "create", "write", "permissions", "sync", "close" or "rename"
    std::string reason;  // the system's text for the failure
};

// Puts `data` at `target` so that a crash leaves either the old file or the whole new one: a
// temporary file in the same folder, written, synced and closed with every step checked, then
// renamed over the target. A new file gets `mode`, or 0600 when none is given.
std::expected<void, FileError> replace_durably(const std::filesystem::path& target, std::string_view data,
                                               std::optional<mode_t> mode = std::nullopt);

}  // namespace files
