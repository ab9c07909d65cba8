/*
 * Lets a test process drive the running GTK program through files. A timer on the main loop takes
 * the control file, splits it into lines and turns each known verb into a call on the desktop, the
 * shell or the scripted file chooser. Answers go back through files named in the command, written
 * under a temporary name and then renamed. Page scripts and snapshots finish later in callbacks,
 * so their results can appear after the commands that follow them. Without the environment
 * variable nothing is installed.
 */
#include "test_hook.h"

#include "app/shell.h"
#include "platform/desktop.h"
#include "platform/dialogs.h"

#include <cairo.h>

#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace platform::test_hook {
namespace {

// Bounds how long a command waits for pickup while the main loop is idle. A busy loop delays it
// further, since poll runs on that same loop.
constexpr guint POLL_MS = 10;

// Carries what poll needs through the timer's untyped pointer. The desktop is borrowed and has to
// outlive the timer.
struct Hook {
    GtkDesktop* desktop;
    std::filesystem::path control;
};

// Publishes a result in one step: a reader that waits for path to appear finds the full text,
// since the rename happens within one directory and replaces an older result.
void write_result(const std::string& path, const std::string& text) {
    const std::string temp = path + ".tmp";
    {
        // The stream needs its own scope: its destructor flushes and closes the file before the
        // rename below makes it visible.
        std::ofstream out(temp, std::ios::trunc);
        out << text;
    }
    std::filesystem::rename(temp, path);
}

// Keeps a copy of the result path alive until an asynchronous WebKit call finishes. The caller's
// string is gone by then, and the callbacks capture nothing because they are passed as C function
// pointers.
struct Pending {
    std::string out;
};

// Runs body as the body of an async JavaScript function in the labelled window's page, so a script
// has to use return to give a value and a returned promise is awaited. The result file starts with
// "ok " and JSON, or with "error " and a message; a script returning 2 leaves "ok 2".
void eval(GtkDesktop& desktop, const std::string& label, const std::string& out, const std::string& body) {
    PageWindow* window = desktop.find(label);
    if (window == nullptr) return write_result(out, "error no window");
    webkit_web_view_call_async_javascript_function(
        window->view, body.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
            auto* pending = static_cast<Pending*>(data);
            GError* error = nullptr;
            JSCValue* value =
                webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
            if (value == nullptr) {
                write_result(pending->out, std::string("error ") + (error != nullptr ? error->message : ""));
                g_clear_error(&error);
            } else {
                // A value with no JSON form gives a null pointer here, which is written as the
                // word null.
                char* text = jsc_value_to_json(value, 0);
                write_result(pending->out, std::string("ok ") + (text != nullptr ? text : "null"));
                g_free(text);
                g_object_unref(value);
            }
            // The callback owns the Pending and frees it after both outcomes.
            delete pending;
        },
        new Pending{out});
}

// Saves the visible part of the page as a PNG. A missing window or a failed snapshot leaves no
// file at all, unlike eval, which writes an error text.
void screenshot(GtkDesktop& desktop, const std::string& label, const std::string& out) {
    PageWindow* window = desktop.find(label);
    if (window == nullptr) return;
    webkit_web_view_get_snapshot(
        window->view, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
            auto* pending = static_cast<Pending*>(data);
            cairo_surface_t* surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, nullptr);
            if (surface != nullptr) {
                // The image is complete under the temporary name before the rename, for the same
                // reason as in write_result.
                const std::string temp = pending->out + ".tmp.png";
                cairo_surface_write_to_png(surface, temp.c_str());
                cairo_surface_destroy(surface);
                std::filesystem::rename(temp, pending->out);
            }
            delete pending;
        },
        new Pending{out});
}

// Reports only the windows that exist now: a label the desktop can't find is left out of the
// object, while a hidden window stays in it with visible set to false.
void state(GtkDesktop& desktop, const std::string& out) {
    json::Value windows = json::Value::object();
    for (const std::string_view label : {shell::MAIN, shell::QUICKACCESS}) {
        if (PageWindow* window = desktop.find(label)) {
            gint width = 0, height = 0;
            gtk_window_get_size(window->window, &width, &height);
            windows[std::string(label)] = {{"visible", gtk_widget_get_visible(GTK_WIDGET(window->window)) != FALSE},
                                           {"width", width},
                                           {"height", height},
                                           {"decorated", gtk_window_get_decorated(window->window) != FALSE}};
        }
    }
    write_result(out, json::write(windows));
}

// Answers the file choosers as the test scripts them: each "choose" line answers the oldest
// chooser waiting, or the next one to open. Every request is kept for the test to read.
class ScriptedChooser final : public dialogs::Chooser {
public:
    void open(GtkWindow*, const dialogs::OpenRequest& request, dialogs::Chosen done) override {
        json::Value seen{{"kind", request.directory ? "folder" : "open"}, {"multiple", request.multiple}};
        // Set to an array before filling, so a request without patterns is recorded as [] and not
        // as a missing member.
        seen["patterns"] = json::Value::array();
        for (const auto& pattern : request.patterns) seen["patterns"].push_back(pattern);
        seen["mime_types"] = json::Value::array();
        for (const auto& type : request.mime_types) seen["mime_types"].push_back(type);
        ask(std::move(seen), std::move(done));
    }

    void save(GtkWindow*, const dialogs::SaveRequest& request, dialogs::Chosen done) override {
        ask({{"kind", "save"}, {"suggested", request.suggested_name}}, std::move(done));
    }

    // An empty list stands for a cancelled dialog. With nobody waiting the answer is stored for
    // the next request, so a test may script it before or after the chooser opens.
    void answer(std::vector<std::string> paths) {
        if (waiting_.empty()) return answers_.push_back(std::move(paths));
        // Taken out of the queue before it is called, because the callback may open another
        // chooser, which changes waiting_.
        dialogs::Chosen done = std::move(waiting_.front());
        waiting_.pop_front();
        done(std::move(paths));
    }

    [[nodiscard]] const json::Value& seen() const { return seen_; }

private:
    // Records the request first, so a chooser still waiting for its answer already shows up in
    // seen(). At most one of the two queues holds entries: an answer is stored only when nobody
    // waits, and a request waits only when no answer is stored.
    void ask(json::Value request, dialogs::Chosen done) {
        seen_.push_back(std::move(request));
        if (answers_.empty()) return waiting_.push_back(std::move(done));
        auto paths = std::move(answers_.front());
        answers_.pop_front();
        // Answered from the loop, as a native dialog would be.
        on_main_thread([done = std::move(done), paths = std::move(paths)]() mutable { done(std::move(paths)); });
    }

    std::deque<std::vector<std::string>> answers_;
    std::deque<dialogs::Chosen> waiting_;
    json::Value seen_ = json::Value::array();
};

// Borrowed pointer to the chooser that install hands over to dialogs; null until then, which
// run_line checks.
ScriptedChooser* scripted = nullptr;

// Presses a button of the open message box, as a user would.
void answer_message(const std::string& button) {
    // Any text other than yes or no counts as OK.
    const gint response = button == "yes" ? GTK_RESPONSE_YES : button == "no" ? GTK_RESPONSE_NO : GTK_RESPONSE_OK;
    GList* windows = gtk_window_list_toplevels();
    for (GList* it = windows; it != nullptr; it = it->next) {
        if (GTK_IS_MESSAGE_DIALOG(it->data)) {
            gtk_dialog_response(GTK_DIALOG(it->data), response);
            // Stopping at the first message box matters beyond choosing one: the response may
            // destroy windows, and the list holds no references to them.
            break;
        }
    }
    // Frees the list cells only; the windows belong to GTK.
    g_list_free(windows);
}

// Runs one command: a verb, then its arguments separated by blanks. An unknown verb is ignored and
// a missing argument stays an empty string. In "eval L F return 1" the label is L, the result file
// F, and the rest of the line is the script, so a script has to fit on one line.
void run_line(GtkDesktop& desktop, const std::string& line) {
    std::istringstream in(line);
    std::string verb;
    in >> verb;
    if (verb == "tray") {
        std::string id;
        in >> id;
        shell::on_tray_menu_event(desktop, id);
    } else if (verb == "shortcut") {
        shell::on_quickaccess_shortcut(desktop, shell::ShortcutState::Pressed);
    } else if (verb == "close") {
        std::string label;
        in >> label;
        // Asks the window to close as its close button would, so the program's own close handling
        // runs and may keep it open.
        if (PageWindow* window = desktop.find(label)) gtk_window_close(window->window);
    } else if (verb == "eval") {
        std::string label, out, body;
        in >> label >> out;
        std::getline(in, body);
        eval(desktop, label, out, body);
    } else if (verb == "screenshot") {
        std::string label, out;
        in >> label >> out;
        screenshot(desktop, label, out);
    } else if (verb == "answer") {
        std::string button;
        in >> button;
        answer_message(button);
    } else if (verb == "choose") {
        // choose cancel | choose <path>
        std::string path;
        // Reads to the end of the line after skipping leading blanks, so a path may contain
        // spaces.
        std::getline(in >> std::ws, path);
        if (scripted != nullptr) scripted->answer(path == "cancel" ? std::vector<std::string>{} : std::vector{path});
    } else if (verb == "choosers") {
        std::string out;
        in >> out;
        write_result(out, scripted != nullptr ? json::write(scripted->seen()) : "[]");
    } else if (verb == "state") {
        std::string out;
        in >> out;
        state(desktop, out);
    }
}

// Takes at most one control file per tick and runs its lines in order. Each return keeps the timer
// going, and the error_code overloads turn a file that isn't there yet into another wait instead
// of an exception.
gboolean poll(gpointer data) {
    auto* hook = static_cast<Hook*>(data);
    std::error_code error;
    if (!std::filesystem::exists(hook->control, error)) return G_SOURCE_CONTINUE;
    const auto taken = hook->control.string() + ".taken";
    // Renaming before reading claims the file, so its commands run once and the test can put down
    // the next control file while these run.
    std::filesystem::rename(hook->control, taken, error);
    if (error) return G_SOURCE_CONTINUE;
    std::ifstream in(taken);
    for (std::string line; std::getline(in, line);) {
        if (!line.empty()) run_line(*hook->desktop, line);
    }
    std::filesystem::remove(taken, error);
    return G_SOURCE_CONTINUE;
}

}  // namespace

void install(GtkDesktop& desktop) {
    const char* control = std::getenv("TESSARINE_TEST_CONTROL");
    if (control == nullptr || *control == '\0') return;
    auto chooser = std::make_unique<ScriptedChooser>();
    // The raw pointer has to be taken before the move below empties chooser.
    scripted = chooser.get();
    dialogs::set_chooser(std::move(chooser));
    // The Hook stays allocated for as long as the timer runs, and poll never ends it.
    g_timeout_add(POLL_MS, poll, new Hook{&desktop, control});
}

}  // namespace platform::test_hook
