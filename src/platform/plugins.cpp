/*
 * Answers the plug-in commands a page sends: application facts, updates, restart, opening links,
 * dialogs, notifications and window control. handle() first checks that the calling window may use
 * the command, then passes the Responder to the branch that resolves or rejects it. Some answers
 * come at once, but a dialog answers from a callback and the updater from a task on the core's
 * runtime, so those take a Responder of their own to wherever the answer arises. A release found
 * by a check is remembered under a mutex for an install that may follow.
 */
#include "platform/plugins.h"

#include "app/app.h"
#include "app/app_config.h"
#include "app/updater.h"
#include "platform/desktop.h"
#include "platform/dialogs.h"
#include "platform/run.h"

#include <fmt/format.h>
#include <libnotify/notify.h>

#include <filesystem>
#include <mutex>
#include <optional>

namespace platform::plugins {
namespace {

using dispatch::Responder;

// Has to view a literal: feed_headers passes data() to a C function that relies on the terminating
// zero.
constexpr std::string_view TOKEN_HEADER = "X-Tessarine-Token";

void resolve(const Responder& responder, const json::Value& value) { responder.resolve(dispatch::answer_text(value)); }
void reject(const Responder& responder, std::string_view text) { responder.reject(json::Value(std::string(text))); }

// A missing member and one of another type both read as empty text, so callers treat empty as not
// given.
std::string text_member(const json::Value& object, std::string_view key) {
    const json::Value* value = json::member(object, key);
    return value != nullptr && value->is_string() ? value->get<std::string>() : std::string();
}

bool flag_member(const json::Value& object, std::string_view key) {
    const json::Value* value = json::member(object, key);
    return value != nullptr && value->is_boolean() && value->get<bool>();
}

// Plug-in calls carry their settings either flat or under "options".
const json::Value& options_of(const json::Value& args) {
    // The result refers into `args` and must not outlive them, so callbacks that answer later
    // capture plain values instead.
    const json::Value* options = json::member(args, "options");
    return options != nullptr && options->is_object() ? *options : args;
}

std::mutex release_mutex;
std::optional<updater::Release> checked_release;

// Joins the headers given by the page with the configured token. A token header from the page wins
// in whatever letter case, so "x-tessarine-token" keeps the configured one from being added.
// Values that are not strings are skipped and do not count as a token.
http::Headers feed_headers(const json::Value& args) {
    http::Headers headers;
    bool has_token = false;
    if (const json::Value* given = json::member(args, "headers"); given != nullptr && given->is_object()) {
        for (const auto& [name, value] : given->items()) {
            if (!value.is_string()) continue;
            has_token = has_token || g_ascii_strcasecmp(name.c_str(), TOKEN_HEADER.data()) == 0;
            headers.emplace_back(name, value.get<std::string>());
        }
    }
    const auto settings = app_config::updater_settings();
    if (!has_token && !settings.token.empty()) headers.emplace_back(std::string(TOKEN_HEADER), settings.token);
    return headers;
}

json::Value release_json(const updater::Release& release) {
    return json::Value{{"version", release.version},
                       {"currentVersion", std::string(app_config::VERSION)},
                       {"date", release.date.empty() ? json::Value(nullptr) : json::Value(release.date)},
                       {"body", release.notes.empty() ? json::Value(nullptr) : json::Value(release.notes)}};
}

void updater_check(GtkDesktop& desktop, const json::Value& args, Responder responder) {
    app::App* core = desktop.core();
    if (core == nullptr) return reject(responder, "the updater is not ready");
    // The headers are built before the task is handed over, because `args` is only a reference and
    // need not exist when the task runs.
    core->runtime().spawn([headers = feed_headers(args), responder] {
        const auto settings = app_config::updater_settings();
        auto found = updater::check(settings.endpoint, settings.target, app_config::VERSION, headers);
        if (!found) return reject(responder, found.error());
        std::lock_guard lock(release_mutex);
        // An empty result is stored too, so a release found earlier is not installed after a check
        // that found none. A failed check has already returned and leaves the remembered release
        // as it was.
        checked_release = *found;
        resolve(responder, *found ? release_json(**found) : json::Value(nullptr));
    });
}

// Installs the remembered release, or runs a check of its own when there is none. The label is
// copied because its view may end before the task runs, while the desktop is captured by reference
// and has to outlive the task.
void updater_install(GtkDesktop& desktop, std::string_view label, const json::Value& args, Responder responder) {
    app::App* core = desktop.core();
    if (core == nullptr) return reject(responder, "the updater is not ready");
    core->runtime().spawn([&desktop, label = std::string(label), headers = feed_headers(args), responder] {
        const auto settings = app_config::updater_settings();
        std::optional<updater::Release> release;
        {
            // Copied under the lock and used after it, so the download does not hold up a check
            // running meanwhile.
            std::lock_guard lock(release_mutex);
            if (checked_release) release = *checked_release;
        }
        if (!release) {
            auto found = updater::check(settings.endpoint, settings.target, app_config::VERSION, headers);
            if (!found) return reject(responder, found.error());
            if (!*found) return reject(responder, "no update is available");
            release = **found;
        }
        const auto& target = executable_path();
        if (target.empty()) return reject(responder, "cannot find the running executable");
        // The callbacks capture locals of the task by reference, so they are valid only until it
        // returns. They report to the window that asked: Started with the total length, or null
        // when it is unknown, Progress with the chunk length, and Finished.
        const updater::Progress progress{
            [&](std::optional<std::uint64_t> length) {
                desktop.emit_to(label, EVENT_UPDATER_PROGRESS,
                                {{"event", "Started"},
                                 {"data", {{"contentLength", length ? json::Value(*length) : json::Value(nullptr)}}}});
            },
            [&](std::uint64_t chunk) {
                desktop.emit_to(label, EVENT_UPDATER_PROGRESS,
                                {{"event", "Progress"}, {"data", {{"chunkLength", chunk}}}});
            },
            [&] { desktop.emit_to(label, EVENT_UPDATER_PROGRESS, {{"event", "Finished"}}); },
        };
        auto installed = updater::download_and_install(*release, settings.pubkey, target, headers, progress);
        if (!installed) return reject(responder, installed.error());
        resolve(responder, nullptr);
    });
}

void shell_open(const json::Value& args, const Responder& responder) {
    const std::string path = text_member(args, "path");
    if (auto refused = app_config::open_refusal(path)) return reject(responder, *refused);
    GError* error = nullptr;
    if (!g_app_info_launch_default_for_uri(path.c_str(), nullptr, &error)) {
        // Copied first, because g_clear_error frees the message.
        const std::string text = error != nullptr ? error->message : "cannot open";
        g_clear_error(&error);
        return reject(responder, text);
    }
    resolve(responder, nullptr);
}

// Null for an unknown label: a dialog then opens without a parent, whereas start_dragging refuses.
GtkWindow* parent_of(GtkDesktop& desktop, std::string_view label) {
    PageWindow* window = desktop.find(label);
    return window != nullptr ? window->window : nullptr;
}

// The page compares the pressed button's text, so a confirmation reads "Yes" and never a flag.
std::string_view button_text(gint response) {
    switch (response) {
    case GTK_RESPONSE_YES: return "Yes";
    case GTK_RESPONSE_NO: return "No";
    case GTK_RESPONSE_CANCEL: return "Cancel";
    case GTK_RESPONSE_OK: return "Ok";
    // Closing the box without pressing a button has a response code of its own and counts as
    // Cancel, even where only OK is shown.
    default: return "Cancel";
    }
}

// GTK leaves the box open after a response, so it is destroyed here, along with the Responder that
// dialog_message allocated for it.
void message_answered(GtkDialog* dialog, gint response, gpointer data) {
    auto* answer = static_cast<Responder*>(data);
    resolve(*answer, json::Value(std::string(button_text(response))));
    delete answer;
    gtk_widget_destroy(GTK_WIDGET(dialog));
}

void dialog_message(GtkDesktop& desktop, std::string_view label, const json::Value& args, Responder responder) {
    const json::Value& options = options_of(args);
    const std::string kind = text_member(options, "kind");
    const std::string buttons = text_member(options, "buttons");
    const bool yes_no = buttons == "YesNo";
    // Either named pair gives two buttons, and so does the mere presence of cancelButtonLabel. The
    // kind is looked at first for the message type: "warning" with "YesNo" is a warning with Yes
    // and No, while "OkCancel" without a kind becomes a question.
    const bool two_buttons = yes_no || buttons == "OkCancel" || json::member(options, "cancelButtonLabel") != nullptr;
    const GtkMessageType type = kind == "error"     ? GTK_MESSAGE_ERROR
                                : kind == "warning" ? GTK_MESSAGE_WARNING
                                : two_buttons       ? GTK_MESSAGE_QUESTION
                                                    : GTK_MESSAGE_INFO;
    std::string message = text_member(options, "message");
    if (message.empty()) message = text_member(args, "message");
    // The function takes a printf format, so the message is passed through "%s"; otherwise a
    // percent sign in it would be read as a conversion.
    GtkWidget* box = gtk_message_dialog_new(parent_of(desktop, label), GTK_DIALOG_MODAL, type,
                                            yes_no        ? GTK_BUTTONS_YES_NO
                                            : two_buttons ? GTK_BUTTONS_OK_CANCEL
                                                          : GTK_BUTTONS_OK,
                                            "%s",
                                            message.c_str());
    const std::string title = text_member(options, "title");
    gtk_window_set_title(GTK_WINDOW(box), title.empty() ? std::string(app_config::PRODUCT_NAME).c_str() : title.c_str());
    auto* pending = new Responder(std::move(responder));
    g_signal_connect(box, "response", G_CALLBACK(message_answered), pending);
    gtk_widget_show_all(box);
}

void dialog_open(GtkDesktop& desktop, std::string_view label, const json::Value& args, Responder responder) {
    const json::Value& options = options_of(args);
    dialogs::OpenRequest request;
    request.directory = flag_member(options, "directory");
    request.multiple = flag_member(options, "multiple");
    request.title = text_member(options, "title");
    request.start_folder = text_member(options, "defaultPath");
    // The extensions of all filters end up in one list: "csv" becomes ".csv" here and "*.csv" in
    // add_accept_types. Filter names are not used.
    if (const json::Value* filters = json::member(options, "filters"); filters != nullptr && filters->is_array()) {
        std::vector<std::string> accept;
        for (const json::Value& item : *filters) {
            const json::Value* extensions = json::member(item, "extensions");
            if (extensions == nullptr || !extensions->is_array()) continue;
            for (const json::Value& ext : *extensions) {
                if (ext.is_string()) accept.push_back("." + ext.get<std::string>());
            }
        }
        dialogs::add_accept_types(request, accept);
    }
    dialogs::chooser().open(parent_of(desktop, label), request,
                            [responder = std::move(responder), multiple = request.multiple](std::vector<std::string> paths) {
                                json::Value answer(nullptr);
                                // The shape follows the request, not the number of paths: with
                                // `multiple` a single path still comes as an array, without it as
                                // a string. A cancelled choice is null either way.
                                if (multiple && !paths.empty()) {
                                    answer = json::Value::array();
                                    for (auto& path : paths) answer.push_back(std::move(path));
                                } else if (!paths.empty()) {
                                    answer = std::move(paths.front());
                                }
                                resolve(responder, answer);
                            });
}

void notify(const json::Value& args, const Responder& responder) {
    const json::Value& options = options_of(args);
    // Initialised at the first call and the result kept, so a failure there makes later calls
    // reject as well.
    static const bool ready = notify_init(std::string(app_config::PRODUCT_NAME).c_str());
    if (!ready) return reject(responder, "notifications are not available");
    NotifyNotification* note = notify_notification_new(text_member(options, "title").c_str(),
                                                       text_member(options, "body").c_str(), nullptr);
    GError* error = nullptr;
    const gboolean shown = notify_notification_show(note, &error);
    g_object_unref(note);
    if (!shown) {
        const std::string text = error != nullptr ? error->message : "notification failed";
        g_clear_error(&error);
        return reject(responder, text);
    }
    resolve(responder, nullptr);
}

void start_dragging(GtkDesktop& desktop, std::string_view label, const Responder& responder) {
    GtkWindow* window = parent_of(desktop, label);
    if (window == nullptr) return reject(responder, "window not found");
    GdkSeat* seat = gdk_display_get_default_seat(gdk_display_get_default());
    gint x = 0, y = 0;
    // The position is in root window coordinates, as the move below expects, with 1 for the
    // primary button. The page gets its answer once the move has begun, not when it ends.
    gdk_device_get_position(gdk_seat_get_pointer(seat), nullptr, &x, &y);
    gtk_window_begin_move_drag(window, 1, x, y, GDK_CURRENT_TIME);
    resolve(responder, nullptr);
}

}  // namespace

void handle(GtkDesktop& desktop, std::string_view label, std::string_view command, const json::Value& args,
            dispatch::Responder responder) {
    // Stands before the dispatch, so a branch added below is covered by it as well. A command that
    // is allowed but has no branch ends in the last rejection.
    if (!app_config::is_plugin_command_allowed(label, command)) {
        return reject(responder, app_config::not_allowed_text(label, command));
    }
    if (command == "plugin:app|version") return resolve(responder, std::string(app_config::VERSION));
    if (command == "plugin:app|name") return resolve(responder, std::string(app_config::PRODUCT_NAME));
    if (command == "plugin:app|identifier") return resolve(responder, std::string(app::BUNDLE_ID));
    if (command == "plugin:updater|check") return updater_check(desktop, args, std::move(responder));
    if (command == "plugin:updater|download_and_install") {
        return updater_install(desktop, label, args, std::move(responder));
    }
    if (command == "plugin:process|restart") {
        // Answered first, because request_restart quits the main loop and a later answer might not
        // reach the page.
        resolve(responder, nullptr);
        return desktop.request_restart();
    }
    if (command == "plugin:shell|open") return shell_open(args, responder);
    if (command == "plugin:dialog|message") return dialog_message(desktop, label, args, std::move(responder));
    if (command == "plugin:dialog|open") return dialog_open(desktop, label, args, std::move(responder));
    // Questions about permission are answered without asking the user. If notifications are not
    // available, the page learns it from the rejection in notify().
    if (command == "plugin:notification|is_permission_granted") return resolve(responder, true);
    if (command == "plugin:notification|request_permission" || command == "plugin:notification|permission_state") {
        return resolve(responder, "granted");
    }
    if (command == "plugin:notification|notify" || command == "plugin:notification|show") return notify(args, responder);
    if (command == "plugin:window|hide") {
        std::string target = text_member(args, "label");
        // Without a label the calling window itself is hidden.
        if (target.empty()) target = std::string(label);
        if (auto hidden = desktop.hide(target); !hidden) return reject(responder, hidden.error());
        return resolve(responder, nullptr);
    }
    if (command == "plugin:window|start_dragging") return start_dragging(desktop, label, responder);
    reject(responder, fmt::format("{} is not available on this platform", command));
}

}  // namespace platform::plugins
