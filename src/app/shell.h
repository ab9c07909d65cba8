#pragma once

#include "common/json.h"

#include <array>
#include <expected>
#include <functional>
#include <string>
#include <string_view>

// What the user reaches without the main window: the tray menu and icon, closing the main
// window, the quick-access window and its global shortcut. The handlers work on windows
// only, through `Desktop`, which the desktop layer implements over the toolkit.
namespace shell {

inline constexpr std::string_view MAIN = "main";
inline constexpr std::string_view QUICKACCESS = "quickaccess";
inline constexpr std::string_view QUICKACCESS_SHORTCUT = "Ctrl+Shift+Space";
inline constexpr std::string_view TRAY_TOOLTIP = "Tessarine";

struct MenuItem {
    std::string_view id;  // empty for a separator
    std::string_view label;
};

inline constexpr std::array<MenuItem, 6> TRAY_MENU{{
    {"show", "Mostrar Tessarine"},
    {"quick", "Acceso rápido"},
    {{}, {}},
    {"lock", "🔒 Bloquear"},
    {{}, {}},
    {"quit", "Salir"},
}};

enum Modifier : unsigned { SHIFT = 1, CONTROL = 2, ALT = 4, SUPER = 8 };

// A parsed shortcut: modifier bits and the key as its X keysym name ("space", "a", "F5").
struct Accelerator {
    unsigned modifiers = 0;
    std::string key;
    friend bool operator==(const Accelerator&, const Accelerator&) = default;
};

// Modifiers and one key joined by "+", case-insensitive; "CommandOrControl" is Control here.
std::expected<Accelerator, std::string> parse_accelerator(std::string_view text);

// Every "Ctrl" becomes "CommandOrControl", also inside a longer token.
std::string rewrite_shortcut_text(std::string_view text);

enum class ShortcutState { Pressed, Released };

enum class TrayIconKind { Click, DoubleClick, Enter, Move, Leave };
enum class MouseButton { Left, Right, Middle };
enum class ButtonState { Up, Down };

struct TrayIconEvent {
    TrayIconKind kind = TrayIconKind::Click;
    MouseButton button = MouseButton::Left;
    ButtonState state = ButtonState::Up;
};

enum class WindowEvent { CloseRequested, Other };

// The application handle as these handlers see it. Errors of window operations are the
// toolkit's texts; the handlers drop them.
class Desktop {
public:
    using Result = std::expected<void, std::string>;
    virtual ~Desktop() = default;

    [[nodiscard]] virtual bool has_window(std::string_view label) const = 0;
    virtual std::expected<bool, std::string> is_visible(std::string_view label) = 0;
    virtual Result show(std::string_view label) = 0;
    virtual Result hide(std::string_view label) = 0;
    virtual Result focus(std::string_view label) = 0;
    virtual Result unminimize(std::string_view label) = 0;
    // Builds the quick-access window, shown and focused.
    virtual Result build_quickaccess() = 0;
    // To every open page.
    virtual void emit(std::string_view event, const json::Value& payload) = 0;
    // Drops the vault's key in the core, whatever screen the page shows or whether it answers.
    virtual void lock_vault() = 0;
    virtual void exit(int code) = 0;

    virtual void unregister_all_shortcuts() = 0;
    virtual Result register_shortcut(const Accelerator& accelerator, std::function<void(ShortcutState)> handler) = 0;
};

void toggle_quickaccess_window(Desktop& desktop);
std::expected<void, std::string> register_quickaccess_shortcut(Desktop& desktop, std::string_view shortcut);
void on_quickaccess_shortcut(Desktop& desktop, ShortcutState state);
void on_tray_menu_event(Desktop& desktop, std::string_view id);
void on_tray_icon_event(Desktop& desktop, const TrayIconEvent& event);
// True when the event is a close the window must refuse (it is hidden instead).
bool on_main_window_event(Desktop& desktop, WindowEvent event);
// A second launch of the program: the running instance brings its main window forward.
void on_second_instance(Desktop& desktop);

}  // namespace shell
