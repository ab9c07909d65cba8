/*
 * Holds the desktop behaviour around the main and quick-access windows, working only through the
 * Desktop it is given and keeping no state of its own. Shortcut text is rewritten, parsed into
 * modifiers and one key, and registered with a callback that toggles the quick-access window.
 * Tray, window and second-instance events are turned into show, hide, focus, lock or exit calls.
 * Results of the window calls are mostly dropped, so a failed show or focus doesn't stop the steps
 * after it.
 */
#include "app/shell.h"

#include "app/app.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <optional>

namespace shell {
namespace {

// The lambda takes unsigned char because toupper has undefined behaviour for negative values,
// which a plain char can hold for non-ASCII bytes.
std::string upper(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::toupper(c); });
    return out;
}

// Expects a token already in upper case, as parse_accelerator passes it.
std::optional<unsigned> modifier_of(const std::string& token) {
    if (token == "SHIFT") return SHIFT;
    if (token == "CONTROL" || token == "CTRL") return CONTROL;
    if (token == "ALT" || token == "OPTION") return ALT;
    if (token == "SUPER" || token == "META" || token == "CMD" || token == "COMMAND") return SUPER;
    // The names that leave a choice between the two keys resolve to CONTROL here, not to SUPER.
    if (token == "COMMANDORCONTROL" || token == "COMMANDORCTRL" || token == "CMDORCTRL" || token == "CMDORCONTROL") {
        return CONTROL;
    }
    return std::nullopt;
}

// Maps an upper-case token to a key name: "A" becomes "a", "7" stays, and "ESC" becomes "Escape".
// Nothing is returned for an unknown key.
std::optional<std::string> keysym_of(const std::string& token) {
    if (token.size() == 1) {
        const unsigned char c = token[0];
        if (std::isalpha(c)) return std::string(1, static_cast<char>(std::tolower(c)));
        if (std::isdigit(c)) return token;
    }
    // The length limit leaves stoi at most two digits. "F05" becomes "F5", while "F0" and "F25"
    // fail the range check, fall through to the table and are not found there.
    if (token.size() >= 2 && token.size() <= 3 && token[0] == 'F' &&
        std::all_of(token.begin() + 1, token.end(), [](unsigned char c) { return std::isdigit(c); })) {
        const int number = std::stoi(token.substr(1));
        if (number >= 1 && number <= 24) return fmt::format("F{}", number);
    }
    static constexpr std::pair<std::string_view, std::string_view> NAMED[] = {
        {"SPACE", "space"},        {"ENTER", "Return"},       {"RETURN", "Return"},     {"TAB", "Tab"},
        {"ESCAPE", "Escape"},      {"ESC", "Escape"},         {"BACKSPACE", "BackSpace"}, {"DELETE", "Delete"},
        {"DEL", "Delete"},         {"INSERT", "Insert"},      {"HOME", "Home"},         {"END", "End"},
        {"PAGEUP", "Page_Up"},     {"PAGEDOWN", "Page_Down"}, {"UP", "Up"},             {"ARROWUP", "Up"},
        {"DOWN", "Down"},          {"ARROWDOWN", "Down"},     {"LEFT", "Left"},         {"ARROWLEFT", "Left"},
        {"RIGHT", "Right"},        {"ARROWRIGHT", "Right"},   {"PLUS", "plus"},         {",", "comma"},
        {".", "period"},           {"/", "slash"},            {";", "semicolon"},       {"'", "apostrophe"},
        {"[", "bracketleft"},      {"]", "bracketright"},     {"\\", "backslash"},      {"-", "minus"},
        {"=", "equal"},            {"`", "grave"},
    };
    for (const auto& [name, keysym] : NAMED) {
        if (token == name) return std::string(keysym);
    }
    return std::nullopt;
}

void show_and_focus_main(Desktop& desktop) {
    if (!desktop.has_window(MAIN)) return;
    (void)desktop.show(MAIN);
    (void)desktop.focus(MAIN);
}

}  // namespace

// Reads tokens from left to right, modifiers first and exactly one key last. "Ctrl+Shift+A" gives
// CONTROL and SHIFT combined with the key "a". Error texts quote the token as it was typed, not
// its upper-case form.
std::expected<Accelerator, std::string> parse_accelerator(std::string_view text) {
    Accelerator accelerator;
    bool have_key = false;
    std::string_view rest = text;
    while (true) {
        const auto plus = rest.find('+');
        const std::string_view raw = rest.substr(0, plus);
        const std::string token = upper(raw);
        // Catches empty text, a doubled plus and a trailing one, as in "Ctrl+". The plus key
        // itself therefore has to be written as "Plus".
        if (token.empty()) return std::unexpected(fmt::format("Couldn't parse shortcut `{}`: empty token", text));
        // Tested before the token is classified, so "A+Ctrl" is refused just like "A+B".
        if (have_key) {
            return std::unexpected(fmt::format("Couldn't parse shortcut `{}`: `{}` follows the main key", text, raw));
        }
        if (const auto modifier = modifier_of(token)) {
            accelerator.modifiers |= *modifier;
        } else if (auto key = keysym_of(token)) {
            accelerator.key = std::move(*key);
            have_key = true;
        } else {
            return std::unexpected(fmt::format("Couldn't parse shortcut `{}`: unknown key `{}`", text, raw));
        }
        // Without a further plus, the token just read was the rest of the text.
        if (plus == std::string_view::npos) break;
        rest = rest.substr(plus + 1);
    }
    // Reached with modifiers alone, as in "Ctrl+Shift".
    if (!have_key) return std::unexpected(fmt::format("Couldn't parse shortcut `{}`: no main key", text));
    return accelerator;
}

// Turns "Ctrl+Shift+A" into "CommandOrControl+Shift+A". The search is case-sensitive, so "ctrl"
// stays as it is, and parse_accelerator reads both spellings as CONTROL.
std::string rewrite_shortcut_text(std::string_view text) {
    constexpr std::string_view FROM = "Ctrl";
    constexpr std::string_view TO = "CommandOrControl";
    std::string out;
    std::size_t start = 0;
    for (auto at = text.find(FROM); at != std::string_view::npos; at = text.find(FROM, start)) {
        out.append(text.substr(start, at - start)).append(TO);
        // The search resumes in the source text after the match, so inserted text is never
        // searched again.
        start = at + FROM.size();
    }
    return out.append(text.substr(start));
}

void toggle_quickaccess_window(Desktop& desktop) {
    if (!desktop.has_window(QUICKACCESS)) {
        (void)desktop.build_quickaccess();
        // A missing window is only built on this call; the show and focus below are for one that
        // already exists.
        return;
    }
    const auto visible = desktop.is_visible(QUICKACCESS);
    // If visibility can't be read, the window is treated as hidden and gets shown.
    if (visible && *visible) {
        (void)desktop.hide(QUICKACCESS);
        return;
    }
    (void)desktop.show(QUICKACCESS);
    (void)desktop.focus(QUICKACCESS);
}

std::expected<void, std::string> register_quickaccess_shortcut(Desktop& desktop, std::string_view shortcut) {
    const std::string text = rewrite_shortcut_text(shortcut);
    // Earlier shortcuts are removed before the new text is parsed, so after a parse error none is
    // registered.
    desktop.unregister_all_shortcuts();
    auto accelerator = parse_accelerator(text);
    if (!accelerator) return std::unexpected(accelerator.error());
    // The callback keeps a reference to `desktop`, which must outlive the registration.
    return desktop.register_shortcut(*accelerator,
                                     [&desktop](ShortcutState state) { on_quickaccess_shortcut(desktop, state); });
}

void on_quickaccess_shortcut(Desktop& desktop, ShortcutState state) {
    // Acting on the release as well would toggle twice per key press and undo the first toggle.
    if (state == ShortcutState::Pressed) toggle_quickaccess_window(desktop);
}

void on_tray_menu_event(Desktop& desktop, std::string_view id) {
    if (id == "quick") {
        toggle_quickaccess_window(desktop);
    } else if (id == "show") {
        show_and_focus_main(desktop);
    } else if (id == "lock") {
        // Locking comes before the window check, so the vault is locked even when there is no main
        // window to notify.
        desktop.lock_vault();
        if (!desktop.has_window(MAIN)) return;
        desktop.emit(app::EVENT_TRAY_LOCK, nullptr);
        show_and_focus_main(desktop);
    } else if (id == "quit") {
        desktop.exit(0);
    }
}

void on_tray_icon_event(Desktop& desktop, const TrayIconEvent& event) {
    // A click is acted on once, when the left button comes up; its press and the other buttons do
    // nothing.
    if (event.kind == TrayIconKind::Click && event.button == MouseButton::Left && event.state == ButtonState::Up) {
        show_and_focus_main(desktop);
    }
}

// A close request hides the window and returns true; any other event returns false and changes
// nothing.
bool on_main_window_event(Desktop& desktop, WindowEvent event) {
    if (event != WindowEvent::CloseRequested) return false;
    (void)desktop.hide(MAIN);
    return true;
}

void on_second_instance(Desktop& desktop) {
    if (!desktop.has_window(MAIN)) return;
    (void)desktop.show(MAIN);
    (void)desktop.focus(MAIN);
    (void)desktop.unminimize(MAIN);
}

}  // namespace shell
