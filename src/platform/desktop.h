#pragma once

#include "app/app.h"
#include "app/app_config.h"
#include "app/dispatch.h"
#include "app/shell.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

namespace platform {

inline constexpr std::string_view SCHEME = "tessarine";
inline constexpr std::string_view START_PAGE = "tessarine://localhost/index.html";

// One open window with its page.
struct PageWindow {
    std::string label;
    GtkWindow* window = nullptr;
    WebKitWebView* view = nullptr;
};

// The application handle of the desktop shell: windows by label over GTK and WebKitGTK, the
// events to the pages, the global shortcut and the clipboard. Lives on the GTK main thread.
class GtkDesktop final : public shell::Desktop, public events::EventEmitter, public app::Desktop {
public:
    GtkDesktop(GtkApplication* application, std::filesystem::path data_dir);
    ~GtkDesktop() override;

    // Set once the core has started; commands from the pages wait for it.
    void attach(std::shared_ptr<app::App> app) { app_ = std::move(app); }
    [[nodiscard]] app::App* core() const { return app_.get(); }
    [[nodiscard]] GtkApplication* application() const { return application_; }
    [[nodiscard]] const std::filesystem::path& data_dir() const { return data_dir_; }

    void build_main();
    [[nodiscard]] PageWindow* find(std::string_view label);
    // The window a page belongs to, or nullptr.
    [[nodiscard]] PageWindow* find(WebKitWebView* view);

    // shell::Desktop
    [[nodiscard]] bool has_window(std::string_view label) const override;
    std::expected<bool, std::string> is_visible(std::string_view label) override;
    Result show(std::string_view label) override;
    Result hide(std::string_view label) override;
    Result focus(std::string_view label) override;
    Result unminimize(std::string_view label) override;
    Result build_quickaccess() override;
    void emit(std::string_view event, const json::Value& payload) override;
    void lock_vault() override;
    void exit(int code) override;
    void unregister_all_shortcuts() override;
    Result register_shortcut(const shell::Accelerator& accelerator,
                             std::function<void(shell::ShortcutState)> handler) override;

    // To one window only.
    void emit_to(std::string_view label, std::string_view event, const json::Value& payload);

    // app::Desktop
    void clear_clipboard() override;
    std::expected<void, std::string> set_quickaccess_shortcut(std::string_view shortcut) override;

    // Quit the loop and start the program afresh once it has ended.
    void request_restart();
    [[nodiscard]] bool restart_requested() const { return restart_requested_; }
    [[nodiscard]] int exit_code() const { return exit_code_; }

private:
    PageWindow& build_window(const app_config::WindowSpec& layout);
    WebKitWebView* build_view(const std::string& label);
    void forget(GtkWindow* window);

    GtkApplication* application_;
    std::filesystem::path data_dir_;
    std::shared_ptr<app::App> app_;
    WebKitWebContext* context_ = nullptr;
    std::map<std::string, PageWindow, std::less<>> windows_;
    std::string bound_shortcut_;
    std::function<void(shell::ShortcutState)> shortcut_handler_;
    bool restart_requested_ = false;
    int exit_code_ = 0;
};

// An object address the app's own pages made ("blob:tessarine://…"): their downloads.
bool is_own_blob(std::string_view uri);

// Runs `work` on the GTK main thread (at once when already there).
void on_main_thread(std::function<void()> work);

}  // namespace platform
