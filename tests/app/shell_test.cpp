/*
 * Checks how the desktop shell reacts to tray menu picks, tray icon clicks, window closing, a
 * second instance and the global shortcut. The shell functions work on a desktop interface, here
 * replaced by a fake that logs calls and keeps window visibility in a map. A test sets up the
 * windows, calls a shell function and compares the log, which fixes both the choice of operations
 * and their order. Table tests that use the fake build a new one for each row, so no calls or
 * windows carry over.
 */
#include "app/shell.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace {

// Records every window operation in order; windows are just labels with a visible flag.
class FakeDesktop final : public shell::Desktop {
public:
    // A label's presence means the window exists, whatever its flag says. The transparent
    // comparator lets contains take a string_view without building a string.
    std::map<std::string, bool, std::less<>> windows;  // label → visible
    std::vector<std::string> calls;
    // These switches make the visibility query or the shortcut registration return an error, to
    // reach the shell's failure paths.
    bool fail_visible = false;
    bool fail_register = false;
    std::vector<shell::Accelerator> registered;
    // Empty while no shortcut is registered. Tests call it directly to play key events.
    std::function<void(shell::ShortcutState)> handler;
    // Stays at -1 until exit is called, so a real exit with code 0 can be told from no exit at
    // all.
    int exit_code = -1;

    [[nodiscard]] bool has_window(std::string_view label) const override { return windows.contains(label); }
    // The query is logged before it can fail, so a failed one still shows in the call list. For an
    // unknown label, at throws, so the shell has to check has_window first.
    std::expected<bool, std::string> is_visible(std::string_view label) override {
        calls.push_back("visible " + std::string(label));
        if (fail_visible) return std::unexpected(std::string("no answer"));
        return windows.at(std::string(label));
    }
    Result show(std::string_view label) override { return set(label, "show", true); }
    Result hide(std::string_view label) override { return set(label, "hide", false); }
    Result focus(std::string_view label) override { return record(label, "focus"); }
    Result unminimize(std::string_view label) override { return record(label, "unminimize"); }
    // A new window starts visible, which is why a second toggle hides it.
    Result build_quickaccess() override {
        calls.push_back("build quickaccess");
        windows["quickaccess"] = true;
        return {};
    }
    void emit(std::string_view event, const json::Value& payload) override {
        calls.push_back("emit " + std::string(event) + " " + json::write(payload));
    }
    void lock_vault() override { calls.push_back("lock vault"); }
    void exit(int code) override {
        calls.push_back("exit");
        exit_code = code;
    }
    // Drops the handler along with the accelerators, so a test can see that an earlier shortcut is
    // really gone.
    void unregister_all_shortcuts() override {
        calls.push_back("unregister all");
        registered.clear();
        handler = nullptr;
    }
    Result register_shortcut(const shell::Accelerator& accelerator,
                             std::function<void(shell::ShortcutState)> on_event) override {
        calls.push_back("register " + accelerator.key);
        // Fails before storing anything, so a refused shortcut leaves neither an accelerator nor a
        // handler behind.
        if (fail_register) return std::unexpected(std::string("taken"));
        registered.push_back(accelerator);
        handler = std::move(on_event);
        return {};
    }

private:
    // The attempt is logged even when the window is missing. The contains check must come before
    // the assignment, since operator[] would otherwise create the window.
    Result set(std::string_view label, const std::string& verb, bool visible) {
        calls.push_back(verb + " " + std::string(label));
        if (!windows.contains(label)) return std::unexpected(std::string("no window"));
        windows[std::string(label)] = visible;
        return {};
    }
    // Succeeds even for a missing window and leaves the flags alone; focusing or unminimizing does
    // not make a window visible here.
    Result record(std::string_view label, const std::string& verb) {
        calls.push_back(verb + " " + std::string(label));
        return {};
    }
};

using Calls = std::vector<std::string>;

TEST(ShellTest, TrayMenuItemsActByIdAndOnlyOnThem) {
    struct Case {
        std::string id;
        bool main_exists;
        Calls expected;
        int exit_code;
    };
    // Rows with main_exists false show which actions depend on the main window: show does nothing,
    // lock still locks the vault but sends no event, and quit exits all the same.
    const Case cases[] = {
        {"show", true, {"show main", "focus main"}, -1},
        {"show", false, {}, -1},
        {"quick", true, {"build quickaccess"}, -1},
        // The core locks first, so the vault is shut whatever the page does; the event follows,
        // then the window comes forward.
        {"lock", true, {"lock vault", "emit tray-lock null", "show main", "focus main"}, -1},
        {"lock", false, {"lock vault"}, -1},
        {"quit", true, {"exit"}, 0},
        {"quit", false, {"exit"}, 0},
        {"unknown", true, {}, -1},
        {"", true, {}, -1},
    };
    for (const auto& c : cases) {
        FakeDesktop desktop;
        // The key is added only when the window should exist; the value false makes it start
        // hidden.
        if (c.main_exists) desktop.windows["main"] = false;
        shell::on_tray_menu_event(desktop, c.id);
        EXPECT_EQ(desktop.calls, c.expected) << c.id;
        EXPECT_EQ(desktop.exit_code, c.exit_code) << c.id;
    }
}

TEST(ShellTest, OnlyALeftClickReleaseOnTheIconShowsTheMainWindow) {
    using K = shell::TrayIconKind;
    using B = shell::MouseButton;
    using S = shell::ButtonState;
    struct Case {
        shell::TrayIconEvent event;
        bool shows;
    };
    // The first row is the one accepted combination. Each other row changes a single field of it,
    // so a failure points at the condition that was lost.
    const Case cases[] = {
        {{K::Click, B::Left, S::Up}, true},      {{K::Click, B::Left, S::Down}, false},
        {{K::Click, B::Right, S::Up}, false},    {{K::Click, B::Middle, S::Up}, false},
        {{K::DoubleClick, B::Left, S::Up}, false}, {{K::Enter, B::Left, S::Up}, false},
        {{K::Move, B::Left, S::Up}, false},      {{K::Leave, B::Left, S::Up}, false},
    };
    for (const auto& c : cases) {
        FakeDesktop desktop;
        desktop.windows["main"] = false;
        shell::on_tray_icon_event(desktop, c.event);
        const Calls expected = c.shows ? Calls{"show main", "focus main"} : Calls{};
        EXPECT_EQ(desktop.calls, expected);
    }
}

TEST(ShellTest, ClosingTheMainWindowHidesItInstead) {
    FakeDesktop desktop;
    desktop.windows["main"] = true;
    // The result tells the two cases apart: true for the close request, which hid the window, and
    // false for the other event, which adds nothing to the log.
    EXPECT_TRUE(shell::on_main_window_event(desktop, shell::WindowEvent::CloseRequested));
    EXPECT_FALSE(desktop.windows["main"]);
    EXPECT_FALSE(shell::on_main_window_event(desktop, shell::WindowEvent::Other));
    EXPECT_EQ(desktop.calls, Calls{"hide main"});
}

// The first toggle finds no window and builds one without asking for visibility. The second reads
// true and hides it; the third reads false, then shows and focuses it. A single build entry proves
// that the window is reused.
TEST(ShellTest, ToggleBuildsThenHidesThenShowsTheSameWindow) {
    FakeDesktop desktop;
    shell::toggle_quickaccess_window(desktop);
    shell::toggle_quickaccess_window(desktop);
    EXPECT_FALSE(desktop.windows["quickaccess"]);
    shell::toggle_quickaccess_window(desktop);
    EXPECT_EQ(desktop.calls, (Calls{"build quickaccess", "visible quickaccess", "hide quickaccess",
                                    "visible quickaccess", "show quickaccess", "focus quickaccess"}));

    // A window whose visibility cannot be read is shown and focused.
    FakeDesktop unsure;
    unsure.windows["quickaccess"] = true;
    unsure.fail_visible = true;
    shell::toggle_quickaccess_window(unsure);
    EXPECT_EQ(unsure.calls, (Calls{"visible quickaccess", "show quickaccess", "focus quickaccess"}));
}

TEST(ShellTest, ShortcutPressTogglesAndReleaseDoesNothing) {
    FakeDesktop desktop;
    ASSERT_TRUE(shell::register_quickaccess_shortcut(desktop, shell::QUICKACCESS_SHORTCUT));
    ASSERT_TRUE(desktop.handler);
    // One key stroke gives a press and then a release. Toggling on both would open the window and
    // hide it again at once.
    desktop.handler(shell::ShortcutState::Released);
    EXPECT_FALSE(desktop.windows.contains("quickaccess"));
    desktop.handler(shell::ShortcutState::Pressed);
    EXPECT_TRUE(desktop.windows.at("quickaccess"));
    desktop.handler(shell::ShortcutState::Pressed);
    EXPECT_FALSE(desktop.windows.at("quickaccess"));
}

TEST(ShellTest, SecondInstanceBringsTheMainWindowForward) {
    FakeDesktop desktop;
    desktop.windows["main"] = false;
    shell::on_second_instance(desktop);
    // Unminimize comes last, after show and focus, and without a main window none of the three is
    // tried.
    EXPECT_EQ(desktop.calls, (Calls{"show main", "focus main", "unminimize main"}));
    FakeDesktop empty;
    shell::on_second_instance(empty);
    EXPECT_TRUE(empty.calls.empty());
}

TEST(ShellTest, ShortcutTextIsRewrittenThenParsed) {
    struct Case {
        std::string text;
        std::string rewritten;
        bool parses;
        unsigned modifiers;
        std::string key;
    };
    // For example, "Ctrl+Shift+Space" becomes "CommandOrControl+Shift+Space" and parses to CONTROL
    // and SHIFT with the key "space". Letters come out in lower case, while F4 keeps its capital
    // and ArrowUp is shortened to Up. The refused rows cover empty text, modifiers without a key,
    // an empty part between two plus signs, two keys, and unknown names.
    const Case cases[] = {
        {"Ctrl+Shift+Space", "CommandOrControl+Shift+Space", true, shell::CONTROL | shell::SHIFT, "space"},
        // The settings' recorder writes the "+" key by name, since "+" joins the parts.
        {"Ctrl+Plus", "CommandOrControl+Plus", true, shell::CONTROL, "plus"},
        {"Alt+Shift+A", "Alt+Shift+A", true, shell::ALT | shell::SHIFT, "a"},
        {"ctrl+k", "ctrl+k", true, shell::CONTROL, "k"},  // only "Ctrl" is rewritten; the parser ignores case
        {"Alt+F4", "Alt+F4", true, shell::ALT, "F4"},
        {"Super+Shift+1", "Super+Shift+1", true, shell::SUPER | shell::SHIFT, "1"},
        {"CommandOrControl+ArrowUp", "CommandOrControl+ArrowUp", true, shell::CONTROL, "Up"},
        {"Shift+Ctrl+P", "Shift+CommandOrControl+P", true, shell::SHIFT | shell::CONTROL, "p"},
        // Every "Ctrl" is replaced, also inside a longer token, which the parser then refuses.
        {"CmdOrCtrl+K", "CmdOrCommandOrControl+K", false, 0, ""},
        {"", "", false, 0, ""},
        {"Ctrl+Shift", "CommandOrControl+Shift", false, 0, ""},
        {"Ctrl++K", "CommandOrControl++K", false, 0, ""},
        {"Ctrl+K+J", "CommandOrControl+K+J", false, 0, ""},
        {"Ctrl+Hyper+K", "CommandOrControl+Hyper+K", false, 0, ""},
        {"F25", "F25", false, 0, ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(shell::rewrite_shortcut_text(c.text), c.rewritten) << c.text;
        const auto parsed = shell::parse_accelerator(shell::rewrite_shortcut_text(c.text));
        // Fatal, because the lines below read either the value or the error, and reading the one
        // that is absent is not allowed.
        ASSERT_EQ(parsed.has_value(), c.parses) << c.text;
        if (c.parses) {
            EXPECT_EQ(*parsed, (shell::Accelerator{c.modifiers, c.key})) << c.text;
        } else {
            EXPECT_FALSE(parsed.error().empty());
        }
    }
}

TEST(ShellTest, AFailedRegistrationLeavesNoShortcut) {
    struct Case {
        std::string text;
        bool fail_register;
    };
    // Three ways to fail: empty text, text that the rewrite turns into "CmdOrCommandOrControl+K",
    // which does not parse, and a valid shortcut that the desktop refuses.
    const Case cases[] = {{"", false}, {"CmdOrCtrl+K", false}, {"Ctrl+Shift+Space", true}};
    for (const auto& c : cases) {
        FakeDesktop desktop;
        // A working shortcut is registered first, so the empty checks below show that the old one
        // was removed, not that none ever existed. The failure switch is set only afterwards.
        ASSERT_TRUE(shell::register_quickaccess_shortcut(desktop, "Ctrl+Shift+Space"));
        desktop.fail_register = c.fail_register;
        const auto result = shell::register_quickaccess_shortcut(desktop, c.text);
        EXPECT_FALSE(result) << c.text;
        EXPECT_TRUE(desktop.registered.empty()) << c.text;
        EXPECT_FALSE(desktop.handler) << c.text;
        // The desktop's own error text must come through unchanged; the wording for unparsable
        // text is left open.
        if (c.fail_register) {
            EXPECT_EQ(result.error(), "taken");
        }
    }
}

TEST(ShellTest, TrayMenuHasSixEntriesInOrder) {
    std::vector<std::string> seen;
    for (const auto& item : shell::TRAY_MENU) {
        // An entry with an empty id is a separator and is written as "---", so four items and two
        // separators make the six entries.
        seen.push_back(item.id.empty() ? "---" : std::string(item.id) + "=" + std::string(item.label));
    }
    EXPECT_EQ(seen, (std::vector<std::string>{"show=Mostrar Tessarine", "quick=Acceso rápido", "---",
                                              "lock=🔒 Bloquear", "---", "quit=Salir"}));
}

}  // namespace
