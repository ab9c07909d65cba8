#pragma once

#include <filesystem>

// How the web views draw. WebKit's DMA-BUF renderer only pays off with a GPU render node;
// without one it falls back to software GL and costs a large part of the start-up.
namespace platform::renderer {

inline constexpr const char* DISABLE_DMABUF = "WEBKIT_DISABLE_DMABUF_RENDERER";

// Whether `dri` holds a render node ("renderD*") this process may open for reading and writing.
bool has_render_node(const std::filesystem::path& dri = "/dev/dri");

// Picks the renderer before WebKit starts: the DMA-BUF path is turned off when no render
// node is usable; a setting the user gave in the environment always wins.
void choose(const std::filesystem::path& dri = "/dev/dri");

}  // namespace platform::renderer
