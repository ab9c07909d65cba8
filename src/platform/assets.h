#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

// The front end's files, compiled into the executable Brotli-compressed (the table is
// generated from ui/dist at build time).
namespace platform::assets {

struct Asset {
    std::string_view path;  // "/index.html", "/assets/index-{hash}.js"
    std::string_view mime;
    std::string_view script_digest;  // "'sha256-…'" for scripts, empty otherwise
    std::span<const unsigned char> compressed;
};

std::span<const Asset> table();

// The asset for a request path; "/" serves "/index.html". The query and fragment are ignored.
const Asset* find(std::string_view request_path);

// The asset's bytes as they were before compression; nullopt when the data is corrupt.
std::optional<std::string> decompress(const Asset& asset);

// The same bytes decoded once for the life of the process, so a page load copies nothing.
const std::optional<std::string>& decoded(const Asset& asset);
// Decodes every asset on a background thread, so the first page load finds them ready
// instead of decoding on the main thread while the window waits.
void prefetch();

}  // namespace platform::assets
