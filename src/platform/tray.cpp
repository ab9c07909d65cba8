/*
 * Builds the tray menu from the shell's table and hangs it on an app indicator, whose icon is
 * written to disk first. Each clickable item carries its own heap context, so an activation
 * reaches the shell's handler with the desktop and the item's id. The desktop is held by plain
 * pointer and must outlive the menu.
 */
#include "platform/tray.h"

#include "app/shell.h"
#include "platform/desktop.h"
#include "platform/icon.h"

#include <libayatana-appindicator/app-indicator.h>

namespace platform::tray {
namespace {

struct ItemContext {
    GtkDesktop* desktop;
    std::string id;
};

}  // namespace

std::expected<void, std::string> build(GtkDesktop& desktop, const std::filesystem::path& icon_dir) {
    const auto icon = icon::write_png(icon_dir);
    if (!icon) return std::unexpected(std::string("cannot write the tray icon"));
    GtkWidget* menu = gtk_menu_new();
    for (const shell::MenuItem& entry : shell::TRAY_MENU) {
        // An entry with an empty id stands for a separator and gets no handler.
        if (entry.id.empty()) {
            gtk_menu_shell_append(GTK_MENU_SHELL(menu), gtk_separator_menu_item_new());
            continue;
        }
        GtkWidget* item = gtk_menu_item_new_with_label(std::string(entry.label).c_str());
        // The closure owns the context: GLib calls the deleter once the handler is gone, as when
        // the item is destroyed.
        g_signal_connect_data(item, "activate", G_CALLBACK(+[](GtkMenuItem*, gpointer data) {
                                  auto* context = static_cast<ItemContext*>(data);
                                  shell::on_tray_menu_event(*context->desktop, context->id);
                              }),
                              new ItemContext{&desktop, std::string(entry.id)},
                              [](gpointer data, GClosure*) { delete static_cast<ItemContext*>(data); },
                              GConnectFlags{});
        gtk_menu_shell_append(GTK_MENU_SHELL(menu), item);
    }
    gtk_widget_show_all(menu);

    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    AppIndicator* indicator =
        app_indicator_new("tessarine", icon->c_str(), APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
    app_indicator_set_title(indicator, std::string(shell::TRAY_TOOLTIP).c_str());
    app_indicator_set_menu(indicator, GTK_MENU(menu));
    // A new indicator starts passive, which keeps it hidden until this call.
    app_indicator_set_status(indicator, APP_INDICATOR_STATUS_ACTIVE);
    G_GNUC_END_IGNORE_DEPRECATIONS
    // The indicator lives as long as the process.
    (void)indicator;
    return {};
}

}  // namespace platform::tray
