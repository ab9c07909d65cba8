/*
 * Probes the DRI directory for a render node by opening each candidate, and switches WebKit's
 * DMA-BUF renderer off through the environment when none opens.
 */
#include "platform/renderer.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>

namespace platform::renderer {

bool has_render_node(const std::filesystem::path& dri) {
    std::error_code error;
    // A missing or unreadable directory sets `error`, skips the loop and counts as no node.
    for (std::filesystem::directory_iterator it(dri, error), end; !error && it != end; it.increment(error)) {
        if (!it->path().filename().string().starts_with("renderD")) continue;
        const int fd = open(it->path().c_str(), O_RDWR | O_CLOEXEC | O_NOCTTY);
        if (fd < 0) continue;
        close(fd);
        return true;
    }
    return false;
}

void choose(const std::filesystem::path& dri) {
    if (std::getenv(DISABLE_DMABUF) != nullptr) return;
    if (!has_render_node(dri)) setenv(DISABLE_DMABUF, "1", 0);
}

}  // namespace platform::renderer
