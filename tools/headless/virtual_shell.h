#pragma once

#include "app/app.h"
#include "app/shell.h"
#include "common/json.h"

#include <chrono>
#include <deque>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

// The desktop shell as a page in a plain browser needs it: the shell's plug-in commands
// answered without a toolkit, and windows that are only flags. Every plug-in call is
// recorded so a test can see what the page asked of the shell.
namespace headless {

class VirtualShell final : public shell::Desktop, public app::Desktop {
public:
    explicit VirtualShell(std::shared_ptr<events::EventEmitter> events);
    // The core whose vault the tray's lock shuts; held weakly, as the core holds this shell.
    void attach(std::weak_ptr<app::App> app);

    // A "plugin:…" command from the page in window `label`: its JSON answer or the error text.
    std::expected<json::Value, std::string> call(std::string_view label, std::string_view command,
                                                 const json::Value& args);

    // Every shell call so far, oldest first: {"window", "command", "args", "at_ms"}, the time
    // counted from the host's start.
    [[nodiscard]] json::Value calls() const;
    // A record of something the page fetched from a stand-in outside service.
    void record(std::string_view window, std::string_view command, const json::Value& args);

    // The next call of `command` answers this instead of the usual; each scripted answer serves
    // once, in the order given.
    void script(std::string command, std::expected<json::Value, std::string> answer);
    void clear_script();

    void clear_clipboard() override;
    std::expected<void, std::string> set_quickaccess_shortcut(std::string_view shortcut) override;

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

private:
    struct Scripted {
        std::string command;
        std::expected<json::Value, std::string> answer;
    };

    Result set_visible(std::string_view label, bool visible);
    // Records the call and takes its scripted answer, if one waits.
    std::optional<std::expected<json::Value, std::string>> note_call(std::string_view label, std::string_view command,
                                                                     const json::Value& args);

    std::shared_ptr<events::EventEmitter> events_;
    std::weak_ptr<app::App> app_;
    const std::chrono::steady_clock::time_point started_ = std::chrono::steady_clock::now();
    mutable std::mutex mutex_;
    std::map<std::string, bool, std::less<>> visible_;
    json::Value calls_ = json::Value::array();
    std::deque<Scripted> script_;
};

}  // namespace headless
