/*
 * Answers shell commands from memory, with a map of window flags, a growing call log and a queue
 * of scripted answers, all guarded by one mutex. A page's command enters through `call`, which
 * logs it, checks that it is permitted, and then replies with a scripted answer if one was waiting
 * or a built-in one otherwise. The desktop overrides work on the same flags and log, so a window
 * hidden by a page is also hidden for the core. The mutex is not recursive, so a method must
 * release it before calling another that locks.
 */
#include "virtual_shell.h"

#include "app/app_config.h"

#include <fmt/format.h>

#include <algorithm>

namespace headless {
namespace {

constexpr std::string_view NO_UPDATE = "no update is available";

std::string window_not_found(std::string_view label) { return fmt::format("window `{}` not found", label); }

}  // namespace

VirtualShell::VirtualShell(std::shared_ptr<events::EventEmitter> events) : events_(std::move(events)) {
    visible_.emplace(shell::MAIN, true);
}

std::optional<std::expected<json::Value, std::string>> VirtualShell::note_call(std::string_view label,
                                                                               std::string_view command,
                                                                               const json::Value& args) {
    // A steady clock keeps the offset unaffected by changes to the system time.
    const auto at = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started_);
    std::lock_guard lock(mutex_);
    calls_.push_back({{"window", label}, {"command", command}, {"args", args}, {"at_ms", at.count()}});
    // The search starts at the oldest entry, so with answers A and B queued for one command, the
    // first call gets A, the second B and the third nothing. Entries for other commands keep their
    // places.
    const auto scripted = std::ranges::find(script_, command, &Scripted::command);
    if (scripted == script_.end()) return std::nullopt;
    // The answer is moved out first because erasing destroys the entry that holds it.
    auto answer = std::move(scripted->answer);
    script_.erase(scripted);
    return answer;
}

// Goes through the same path as a real call, so a scripted answer waiting under this command is
// used up and dropped.
void VirtualShell::record(std::string_view window, std::string_view command, const json::Value& args) {
    (void)note_call(window, command, args);
}

void VirtualShell::script(std::string command, std::expected<json::Value, std::string> answer) {
    std::lock_guard lock(mutex_);
    script_.push_back({std::move(command), std::move(answer)});
}

void VirtualShell::clear_script() {
    std::lock_guard lock(mutex_);
    script_.clear();
}

std::expected<json::Value, std::string> VirtualShell::call(std::string_view label, std::string_view command,
                                                           const json::Value& args) {
    {
        // This lock ends with its block because `note_call` takes the mutex again. An existing
        // flag is kept, so a hidden window that calls stays hidden.
        std::lock_guard lock(mutex_);
        // A page that calls is a window that is open, whichever URL opened it.
        visible_.try_emplace(std::string(label), true);
    }
    // Done before the checks below, so a refused call is logged too and also spends its scripted
    // answer.
    auto scripted = note_call(label, command, args);
    // The permission checks come before the scripted answer is used, so a script cannot make a
    // forbidden command succeed.
    if (!app_config::is_plugin_command_allowed(label, command)) {
        return std::unexpected(app_config::not_allowed_text(label, command));
    }
    if (command == "plugin:shell|open") {
        // A missing or non-string path is judged as an empty one.
        const json::Value* path = json::member(args, "path");
        if (auto refused = app_config::open_refusal(path != nullptr && path->is_string() ? path->get<std::string>() : ""))
            return std::unexpected(*refused);
    }
    // From here a scripted answer replaces the built-in behaviour entirely: a scripted
    // "plugin:window|hide" leaves the window's flag as it was.
    if (scripted) return std::move(*scripted);
    if (command == "plugin:app|version") return json::Value(app_config::VERSION);
    if (command == "plugin:app|name") return json::Value(app_config::PRODUCT_NAME);
    if (command == "plugin:app|identifier") return json::Value(app::BUNDLE_ID);
    // The test host never finds a newer release, so there is nothing to install.
    if (command == "plugin:updater|check") return json::Value(nullptr);
    if (command == "plugin:updater|download" || command == "plugin:updater|download_and_install") {
        return std::unexpected(std::string(NO_UPDATE));
    }
    if (command == "plugin:notification|is_permission_granted") return json::Value(true);
    if (command == "plugin:notification|request_permission" || command == "plugin:notification|permission_state") {
        return json::Value("granted");
    }
    if (command == "plugin:window|hide") {
        // The target label is optional; without a string there, the calling window hides itself.
        const json::Value* target = json::member(args, "label");
        const std::string name = target != nullptr && target->is_string() ? target->get<std::string>() : std::string(label);
        if (auto hidden = hide(name); !hidden) return std::unexpected(hidden.error());
        return json::Value(nullptr);
    }
    // Restart, links, dialogs, notifications and dragging only leave their record; a dialog
    // answers as if dismissed.
    for (std::string_view no_op : {"plugin:process|restart", "plugin:shell|open", "plugin:dialog|message",
                                   "plugin:dialog|open", "plugin:notification|notify", "plugin:notification|show",
                                   "plugin:window|start_dragging"}) {
        if (command == no_op) return json::Value(nullptr);
    }
    return std::unexpected(fmt::format("{} is not available on this platform", command));
}

json::Value VirtualShell::calls() const {
    // The log is copied under the lock, so the caller holds a snapshot that later calls don't
    // change.
    std::lock_guard lock(mutex_);
    return calls_;
}

bool VirtualShell::has_window(std::string_view label) const {
    std::lock_guard lock(mutex_);
    return visible_.contains(label);
}

std::expected<bool, std::string> VirtualShell::is_visible(std::string_view label) {
    std::lock_guard lock(mutex_);
    const auto found = visible_.find(label);
    if (found == visible_.end()) return std::unexpected(window_not_found(label));
    return found->second;
}

// An unknown label is an error and adds no entry; windows are added only by the constructor,
// `call` and `build_quickaccess`.
VirtualShell::Result VirtualShell::set_visible(std::string_view label, bool visible) {
    std::lock_guard lock(mutex_);
    const auto found = visible_.find(label);
    if (found == visible_.end()) return std::unexpected(window_not_found(label));
    found->second = visible;
    return {};
}

VirtualShell::Result VirtualShell::show(std::string_view label) { return set_visible(label, true); }
VirtualShell::Result VirtualShell::hide(std::string_view label) { return set_visible(label, false); }
// No focus state is kept, so focusing a window just makes it visible.
VirtualShell::Result VirtualShell::focus(std::string_view label) { return set_visible(label, true); }

// Checks only that the window exists and leaves its flag alone, so a hidden window stays hidden.
// `has_window` does the locking.
VirtualShell::Result VirtualShell::unminimize(std::string_view label) {
    if (!has_window(label)) return std::unexpected(window_not_found(label));
    return {};
}

VirtualShell::Result VirtualShell::build_quickaccess() {
    std::lock_guard lock(mutex_);
    // Overwrites an existing flag, so building the window again shows it even if it was hidden.
    visible_.insert_or_assign(std::string(shell::QUICKACCESS), true);
    return {};
}

void VirtualShell::emit(std::string_view event, const json::Value& payload) { events_->emit(event, payload); }

void VirtualShell::attach(std::weak_ptr<app::App> app) {
    std::lock_guard lock(mutex_);
    app_ = std::move(app);
}

void VirtualShell::lock_vault() {
    std::shared_ptr<app::App> core;
    {
        std::lock_guard lock(mutex_);
        // The strong reference keeps the core alive through the vault call, while the mutex is let
        // go first so that it is not held during the core's own work.
        core = app_.lock();
    }
    // Empty before `attach` and after the core is gone; there is then nothing to lock.
    if (!core) return;
    if (auto state = core->vault_state()) state->lock()->lock();
}

// The host lives until its driver stops it, so quitting from the tray changes nothing.
void VirtualShell::exit(int) {}

// The commands' desktop side leaves a record, so a test sees when the page asked for it.
void VirtualShell::clear_clipboard() { (void)note_call("", "clear_clipboard", json::Value::object()); }

std::expected<void, std::string> VirtualShell::set_quickaccess_shortcut(std::string_view shortcut) {
    auto scripted = note_call("", "set_quickaccess_shortcut", {{"shortcut", shortcut}});
    // A scripted error ends the call here. A scripted success is dropped and the shortcut still
    // has to pass the parsing below.
    if (scripted && !*scripted) return std::unexpected(scripted->error());
    // Parsed as the desktop parses it, so what the desktop refuses is refused here too.
    return shell::register_quickaccess_shortcut(*this, shortcut);
}

void VirtualShell::unregister_all_shortcuts() {}

// Accepts any accelerator and keeps neither it nor the handler, which leaves
// `unregister_all_shortcuts` nothing to undo.
VirtualShell::Result VirtualShell::register_shortcut(const shell::Accelerator&,
                                                     std::function<void(shell::ShortcutState)>) {
    return {};
}

}  // namespace headless
