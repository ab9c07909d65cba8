/*
 * Decides which shell plug-in commands a page may call, words the refusals and hands out the
 * updater's build-time values. Two constant tables, one per window, hold the grants: a command
 * string is split into plug-in and name, the window label picks the table, and a whole-word search
 * gives the answer. Whatever matches no row is denied. Nothing here changes at run time, so the
 * calls need no order and no lock.
 */
#include "app/app_config.h"

#include "build_settings.h"
#include "common/url.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <span>

namespace app_config {
namespace {

struct Grant {
    std::string_view plugin;
    std::string_view commands;  // space-separated
};

// The compiler joins the adjacent literals of a row, so every fragment but the last must end in a
// space; without it two names would fuse and neither would be granted.
constexpr std::array MAIN_GRANTS{
    Grant{"app", "version name shell_version identifier bundle_type register_listener remove_listener"},
    Grant{"event", "listen unlisten emit emit_to"},
    Grant{"image", "new from_bytes from_path rgba size"},
    Grant{"menu",
          "new append prepend insert remove remove_at items get popup create_default set_as_app_menu "
          "set_as_window_menu text set_text is_enabled set_enabled set_accelerator set_as_windows_menu_for_nsapp "
          "set_as_help_menu_for_nsapp is_checked set_checked set_icon"},
    Grant{"path", "resolve_directory resolve normalize join dirname extname basename is_absolute"},
    Grant{"resources", "close"},
    Grant{"tray",
          "new get_by_id remove_by_id set_icon set_menu set_tooltip set_title set_visible set_temp_dir_path "
          "set_icon_as_template set_show_menu_on_left_click"},
    Grant{"webview", "get_all_webviews webview_position webview_size internal_toggle_devtools"},
    Grant{"window",
          "get_all_windows scale_factor inner_position outer_position inner_size outer_size is_fullscreen "
          "is_minimized is_maximized is_focused is_decorated is_resizable is_maximizable is_minimizable "
          "is_closable is_visible is_enabled title current_monitor primary_monitor monitor_from_point "
          "available_monitors cursor_position theme is_always_on_top internal_toggle_maximize"},
    Grant{"notification",
          "is_permission_granted request_permission notify register_action_types register_listener cancel "
          "get_pending remove_active get_active check_permissions show batch list_channels delete_channel "
          "create_channel permission_state"},
    Grant{"shell", "open"},
    Grant{"dialog", "open message"},
    Grant{"process", "restart"},
    Grant{"updater", "check download download_and_install"},
};

constexpr std::array QUICKACCESS_GRANTS{
    Grant{"window", "hide start_dragging"},
};

bool granted(std::span<const Grant> grants, std::string_view plugin, std::string_view command) {
    for (const Grant& grant : grants) {
        if (grant.plugin != plugin) continue;
        std::string_view rest = grant.commands;
        while (!rest.empty()) {
            const auto space = rest.find(' ');
            // Whole words are compared, so "set" does not pass for "set_icon"; when no space is
            // left, substr(0, npos) yields the last word.
            if (rest.substr(0, space) == command) return true;
            rest = space == std::string_view::npos ? std::string_view{} : rest.substr(space + 1);
        }
    }
    return false;
}

}  // namespace

// For "plugin:window|hide" the plug-in is "window" and the name "hide": granted to quickaccess,
// denied to main, whose window row lacks it. A label other than these two is granted nothing.
bool is_plugin_command_allowed(std::string_view label, std::string_view command) {
    constexpr std::string_view PREFIX = "plugin:";
    if (!command.starts_with(PREFIX)) return false;
    command.remove_prefix(PREFIX.size());
    const auto bar = command.find('|');
    if (bar == std::string_view::npos) return false;
    const std::string_view plugin = command.substr(0, bar);
    const std::string_view name = command.substr(bar + 1);
    if (label == MAIN_LABEL) return granted(MAIN_GRANTS, plugin, name);
    if (label == QUICKACCESS_LABEL) return granted(QUICKACCESS_GRANTS, plugin, name);
    return false;
}

// The text puts the command first and the window second, the reverse of the parameters.
std::string not_allowed_text(std::string_view label, std::string_view command) {
    return fmt::format("{} not allowed on window `{}`", command, label);
}

std::optional<std::string> open_refusal(std::string_view path) {
    if (url::is_web_address(path)) return std::nullopt;
    return fmt::format("refusing to open `{}`", path);
}

// Filled by position: the four members are all strings, so a swapped pair would still compile.
UpdaterSettings updater_settings() {
    return {TESSARINE_UPDATER_ENDPOINT, TESSARINE_UPDATER_PUBKEY, TESSARINE_UPDATER_TOKEN, TESSARINE_UPDATER_TARGET};
}

}  // namespace app_config
