#pragma once

#include "common/product.h"

#include <optional>
#include <string>
#include <string_view>

// The configuration the executable carries for its desktop shell: identity, windows, the
// page permissions for shell plug-in commands and the updater's settings.
namespace app_config {

inline constexpr std::string_view PRODUCT_NAME = product::NAME;
inline constexpr std::string_view VERSION = product::VERSION;

inline constexpr std::string_view MAIN_LABEL = "main";
inline constexpr std::string_view QUICKACCESS_LABEL = "quickaccess";

struct Rgba {
    unsigned char red, green, blue, alpha;
};

struct WindowSpec {
    std::string_view label;
    std::string_view title;
    int width;
    int height;
    int min_width;
    int min_height;
    int max_width;  // 0: no maximum
    int max_height;
    bool resizable;
    bool decorated;
    bool always_on_top;
    Rgba background;
};

inline constexpr Rgba BACKGROUND{36, 39, 58, 255};

inline constexpr WindowSpec MAIN_WINDOW{MAIN_LABEL, PRODUCT_NAME, 1100, 700, 800, 550, 0, 0, true, true, false, BACKGROUND};
inline constexpr WindowSpec QUICKACCESS_WINDOW{
    QUICKACCESS_LABEL, PRODUCT_NAME, 480, 580, 480, 580, 480, 580, false, false, true, BACKGROUND};

// Whether the page in window `label` may call the shell plug-in command `command`, written
// as the page names it ("plugin:window|hide"). The core's own commands need no grant.
bool is_plugin_command_allowed(std::string_view label, std::string_view command);

// The refusal the page receives for a command its window was not granted.
std::string not_allowed_text(std::string_view label, std::string_view command);

// The refusal of the shell's "open" for `path`; nothing when it may go to the system opener.
// Only web addresses leave the app: a script, file or program address would run or expose it.
std::optional<std::string> open_refusal(std::string_view path);

// The updater's settings; the feed address, public key and feed token come from the build.
struct UpdaterSettings {
    std::string endpoint;  // the feed: the update server's base address + "/latest.json"
    std::string pubkey;    // Base64 of the two-line minisign public-key file
    std::string token;     // sent as X-Tessarine-Token when the page sends none
    std::string target;    // the feed's platform key of this build
};

UpdaterSettings updater_settings();

}  // namespace app_config
