/*
 * Draws the icon pixel by pixel and hands it out as a pixbuf or a PNG file. The pixels are
 * computed once, when pixbuf() is first called, and stay in a buffer that the pixbufs share.
 * write_png encodes such a pixbuf.
 */
#include "platform/icon.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

namespace platform::icon {
namespace {

struct Colour {
    std::uint8_t r, g, b;
};

constexpr Colour ACCENT{198, 160, 246};
constexpr Colour BASE{36, 39, 58};

// A rounded tile in the accent colour with a keyhole cut in the base colour.
std::uint8_t* draw() {
    static std::vector<std::uint8_t> pixels(SIZE * SIZE * 4);
    for (int y = 0; y < SIZE; ++y) {
        for (int x = 0; x < SIZE; ++x) {
            const double cx = x + 0.5, cy = y + 0.5;
            // How far the pixel centre lies outside the inner square from 4 to 28, which rounds
            // the corners with radius 4: pixel (0,0) gives 24.5 and is transparent, (1,1) gives
            // 12.5 and is drawn.
            const double dx = std::max({4.0 - cx, cx - (SIZE - 4.0), 0.0});
            const double dy = std::max({4.0 - cy, cy - (SIZE - 4.0), 0.0});
            const bool inside_tile = dx * dx + dy * dy <= 16.0 && cx >= 0.5 && cy >= 0.5;
            const bool hole_head = std::hypot(cx - 16.0, cy - 13.0) <= 4.5;
            const bool hole_stem = std::abs(cx - 16.0) <= 2.0 && cy >= 13.0 && cy <= 24.0;
            const Colour c = (hole_head || hole_stem) ? BASE : ACCENT;
            std::uint8_t* p = &pixels[(y * SIZE + x) * 4];
            p[0] = c.r;
            p[1] = c.g;
            p[2] = c.b;
            p[3] = inside_tile ? 255 : 0;
        }
    }
    return pixels.data();
}

}  // namespace

GdkPixbuf* pixbuf() {
    static std::uint8_t* pixels = draw();
    // The data is not copied, so it must live as long as the pixbuf.
    return gdk_pixbuf_new_from_data(pixels, GDK_COLORSPACE_RGB, TRUE, 8, SIZE, SIZE, SIZE * 4, nullptr, nullptr);
}

std::optional<std::filesystem::path> write_png(const std::filesystem::path& dir) {
    const auto path = dir / "tessarine-tray.png";
    GdkPixbuf* image = pixbuf();
    const gboolean saved = gdk_pixbuf_save(image, path.c_str(), "png", nullptr, nullptr);
    g_object_unref(image);
    if (!saved) return std::nullopt;
    return path;
}

}  // namespace platform::icon
