#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

// The built front end read from its directory, as the page's static assets.
namespace headless {

struct UiFile {
    std::string body;
    std::string content_type;
};

// The file a URL path names under `root` ("/" is "index.html"), or the 404 text. Paths that
// would leave `root` are not found.
std::expected<UiFile, std::string> read_ui_file(const std::filesystem::path& root, std::string_view url_path);

std::string_view content_type_of(const std::filesystem::path& file);

}  // namespace headless
