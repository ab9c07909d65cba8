#include "app/app_config.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(AppConfigTest, PluginCommandsAreGrantedPerWindow) {
    struct Case {
        std::string label;
        std::string command;
        bool allowed;
    };
    const Case cases[] = {
        {"main", "plugin:app|version", true},
        {"main", "plugin:dialog|open", true},
        {"main", "plugin:dialog|message", true},
        {"main", "plugin:updater|check", true},
        {"main", "plugin:updater|download_and_install", true},
        {"main", "plugin:process|restart", true},
        {"main", "plugin:shell|open", true},
        {"main", "plugin:notification|notify", true},
        {"main", "plugin:window|is_visible", true},
        {"main", "plugin:window|hide", false},
        {"main", "plugin:window|start_dragging", false},
        {"main", "plugin:updater|install", false},
        {"main", "plugin:process|exit", false},
        {"main", "plugin:dialog|save", false},
        {"main", "plugin:shell|execute", false},
        {"main", "plugin:global-shortcut|register", false},
        {"quickaccess", "plugin:window|hide", true},
        {"quickaccess", "plugin:window|start_dragging", true},
        {"quickaccess", "plugin:app|version", false},
        {"quickaccess", "plugin:window|show", false},
        {"other", "plugin:app|version", false},
        {"main", "plugin:app|", false},
        {"main", "plugin:app", false},
        {"main", "app|version", false},
        {"main", "plugin:app|version name", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(app_config::is_plugin_command_allowed(c.label, c.command), c.allowed) << c.label << " " << c.command;
    }
}

TEST(AppConfigTest, WindowsAsConfigured) {
    const auto& main = app_config::MAIN_WINDOW;
    EXPECT_EQ(main.label, "main");
    EXPECT_EQ(main.title, "Tessarine");
    EXPECT_EQ(std::pair(main.width, main.height), std::pair(1100, 700));
    EXPECT_EQ(std::pair(main.min_width, main.min_height), std::pair(800, 550));
    EXPECT_TRUE(main.resizable && main.decorated && !main.always_on_top);
    const auto& quick = app_config::QUICKACCESS_WINDOW;
    EXPECT_EQ(std::pair(quick.width, quick.height), std::pair(480, 580));
    EXPECT_EQ(std::pair(quick.max_width, quick.max_height), std::pair(480, 580));
    EXPECT_TRUE(!quick.resizable && !quick.decorated && quick.always_on_top);
    EXPECT_EQ(app_config::VERSION, "1.0.5");
}

}  // namespace
