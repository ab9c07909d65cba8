/*
 * Turns a request path into a file body and its content type, or into a "not found" text. The path
 * is first reduced to a relative name, then every segment is checked before the file system is
 * touched, and the body is read whole into memory. Each failure gives the same text.
 */
#include "ui_files.h"

#include <fmt/format.h>

#include <array>
#include <fstream>
#include <iterator>
#include <utility>

namespace headless {
namespace {

constexpr std::array<std::pair<std::string_view, std::string_view>, 12> CONTENT_TYPES{{
    {".html", "text/html; charset=utf-8"},
    {".js", "text/javascript; charset=utf-8"},
    {".mjs", "text/javascript; charset=utf-8"},
    {".css", "text/css; charset=utf-8"},
    {".json", "application/json"},
    {".svg", "image/svg+xml"},
    {".png", "image/png"},
    {".ico", "image/x-icon"},
    {".webp", "image/webp"},
    {".woff2", "font/woff2"},
    {".wasm", "application/wasm"},
    {".map", "application/json"},
}};

// Plain relative segments only: no "..", ".", empty segment, backslash or NUL.
bool plain_relative(std::string_view path) {
    if (path.find('\\') != std::string_view::npos || path.find('\0') != std::string_view::npos) return false;
    while (true) {
        // With "js/app.js" the first pass checks "js" and the second "app.js", where no slash is
        // left and the loop ends. A trailing slash, as in "js/", leaves an empty last segment and
        // is refused.
        const auto slash = path.find('/');
        const std::string_view segment = path.substr(0, slash);
        if (segment.empty() || segment == "." || segment == "..") return false;
        if (slash == std::string_view::npos) return true;
        path.remove_prefix(slash + 1);
    }
}

}  // namespace

std::string_view content_type_of(const std::filesystem::path& file) {
    // Only the last suffix counts, so "app.js.map" is looked up as ".map"; the match is
    // case-sensitive.
    const std::string extension = file.extension().string();
    for (const auto& [suffix, type] : CONTENT_TYPES) {
        if (extension == suffix) return type;
    }
    return "application/octet-stream";
}

std::expected<UiFile, std::string> read_ui_file(const std::filesystem::path& root, std::string_view url_path) {
    if (url_path.starts_with('/')) url_path.remove_prefix(1);
    std::string relative(url_path.empty() ? std::string_view("index.html") : url_path);
    const auto not_found = std::unexpected(fmt::format("not found: /{}", relative));
    // Must come before the join: "//etc" still starts with a slash after one is stripped, and
    // joining an absolute path would discard `root`.
    if (!plain_relative(relative)) return not_found;
    const auto file = root / relative;
    std::error_code error;
    if (!std::filesystem::is_regular_file(file, error)) return not_found;
    std::ifstream in(file, std::ios::binary);
    if (!in) return not_found;
    return UiFile{std::string(std::istreambuf_iterator<char>(in), {}), std::string(content_type_of(file))};
}

}  // namespace headless
