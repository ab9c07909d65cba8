/*
 * Builds GTK windows that each hold one web view, serves their files over the app's own URI scheme
 * and carries messages both ways. The constructor prepares one web context with that scheme;
 * build_window then makes a view, records it in windows_ under its label and shows it. Calls from
 * a page arrive through page_message_for, which finds the window by label and passes the text on,
 * while events go out as scripts queued with on_main_thread. windows_ is the shared state: lookups
 * by label go through it, and an entry leaves when its window is destroyed.
 */
#include "platform/desktop.h"

#include "app/app_config.h"
#include "platform/assets.h"
#include "platform/bridge.h"
#include "platform/dialogs.h"
#include "platform/icon.h"
#include "platform/plugins.h"

#include <gdk/gdk.h>
#include <keybinder.h>

#include <fmt/format.h>

namespace platform {
namespace {

constexpr std::string_view ERR_NO_WINDOW = "window not found";

// Answers one request for a page file. A missing path is looked up as "/", and both an unknown
// asset and one whose bytes could not be decoded end as a not-found error, so the page sees a
// failed load rather than an empty file.
void serve_asset(WebKitURISchemeRequest* request, gpointer) {
    const char* path = webkit_uri_scheme_request_get_path(request);
    const assets::Asset* asset = assets::find(path != nullptr ? path : "/");
    // Points at the stored result instead of copying it, because the GBytes made below only
    // borrows the memory; a local copy would be gone before WebKit had read the stream.
    const std::optional<std::string>* bytes = asset != nullptr ? &assets::decoded(*asset) : nullptr;
    if (bytes == nullptr || !*bytes) {
        GError* error = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "%s not found", path != nullptr ? path : "");
        webkit_uri_scheme_request_finish_error(request, error);
        g_error_free(error);
        return;
    }
    // The decoded bytes live as long as the process.
    GBytes* data = g_bytes_new_static((*bytes)->data(), (*bytes)->size());
    GInputStream* stream = g_memory_input_stream_new_from_bytes(data);
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(data)));
    webkit_uri_scheme_response_set_content_type(response, std::string(asset->mime).c_str());
    webkit_uri_scheme_response_set_status(response, 200, "OK");
    webkit_uri_scheme_request_finish_with_response(request, response);
    // Each object holds its own reference to the one beneath it (response to stream, stream to
    // bytes), so dropping ours here leaves them alive while WebKit is still reading.
    g_object_unref(response);
    g_object_unref(stream);
    g_bytes_unref(data);
}

// The "://" is part of the prefix, so a longer scheme name that merely begins with the same
// letters does not match.
bool is_own_page(std::string_view uri) { return uri.starts_with(fmt::format("{}://", SCHEME)); }

// Decides what a view may load. TRUE means the decision was made here; FALSE leaves it to WebKit's
// default handling, which is how our own pages get through.
gboolean decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer) {
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
        // The page's own object addresses are its downloads: never shown in place of the page.
        WebKitURIResponse* response =
            webkit_response_policy_decision_get_response(WEBKIT_RESPONSE_POLICY_DECISION(decision));
        const char* address = response != nullptr ? webkit_uri_response_get_uri(response) : nullptr;
        if (address != nullptr && is_own_blob(address)) {
            webkit_policy_decision_download(decision);
            return TRUE;
        }
        return FALSE;
    }
    auto* navigation = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
    WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(navigation);
    WebKitURIRequest* request = webkit_navigation_action_get_request(action);
    const std::string uri = webkit_uri_request_get_uri(request) != nullptr ? webkit_uri_request_get_uri(request) : "";
    // Only navigation inside the view passes. One of our own addresses opened as a new window
    // arrives with another type, fails this test and is ignored below, so no window appears that
    // windows_ does not know.
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && (is_own_page(uri) || is_own_blob(uri))) return FALSE;
    // Everything else stays out of the window; web addresses go to the system.
    if (!app_config::open_refusal(uri) && webkit_navigation_action_is_user_gesture(action)) {
        // Reached only for a user gesture, so a page script cannot start other programs by
        // navigating on its own.
        g_app_info_launch_default_for_uri(uri.c_str(), nullptr, nullptr);
    }
    webkit_policy_decision_ignore(decision);
    return TRUE;
}

// Shows alert and confirm as GTK dialogs; other kinds return FALSE and keep WebKit's own handling.
// gtk_dialog_run spins a nested main loop, so the page's script waits for the answer while queued
// work and other windows still run.
gboolean script_dialog(WebKitWebView* view, WebKitScriptDialog* dialog, gpointer) {
    const WebKitScriptDialogType type = webkit_script_dialog_get_dialog_type(dialog);
    if (type != WEBKIT_SCRIPT_DIALOG_ALERT && type != WEBKIT_SCRIPT_DIALOG_CONFIRM) return FALSE;
    GtkWidget* top = gtk_widget_get_toplevel(GTK_WIDGET(view));
    const bool confirm = type == WEBKIT_SCRIPT_DIALOG_CONFIRM;
    // gtk_widget_get_toplevel returns the topmost widget even when that is not a window, hence the
    // check before the cast. The message goes in through "%s" so that percent signs in the page's
    // text are not read as format codes.
    GtkWidget* box = gtk_message_dialog_new(GTK_IS_WINDOW(top) ? GTK_WINDOW(top) : nullptr, GTK_DIALOG_MODAL,
                                            confirm ? GTK_MESSAGE_QUESTION : GTK_MESSAGE_INFO,
                                            confirm ? GTK_BUTTONS_OK_CANCEL : GTK_BUTTONS_OK, "%s",
                                            webkit_script_dialog_get_message(dialog));
    gtk_window_set_title(GTK_WINDOW(box), std::string(app_config::PRODUCT_NAME).c_str());
    const gint answer = gtk_dialog_run(GTK_DIALOG(box));
    gtk_widget_destroy(box);
    // Closing the dialog without a button gives a different response from OK, so it counts as a
    // refusal.
    if (confirm) webkit_script_dialog_confirm_set_confirmed(dialog, answer == GTK_RESPONSE_OK);
    return TRUE;
}

// What the message handler needs to find its window. It keeps the label, not a PageWindow pointer,
// so each message looks the window up afresh and a forgotten one is simply not found. The signal
// connection owns it and deletes it on disconnect.
struct MessageContext {
    GtkDesktop* desktop;
    std::string label;
};

// Checks that the window is still known, that it shows one of our pages and that the message is a
// string before handing it over. FALSE means that the message was not handled here.
gboolean page_message_for(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                          gpointer data) {
    auto* context = static_cast<MessageContext*>(data);
    PageWindow* window = context->desktop->find(context->label);
    // Calls count only from our own pages; navigation elsewhere is refused anyway.
    const char* uri = window != nullptr ? webkit_web_view_get_uri(window->view) : nullptr;
    if (window == nullptr || uri == nullptr || !is_own_page(uri) || !jsc_value_is_string(value)) {
        return FALSE;
    }
    // The returned text is allocated for the caller, so it is copied into a string and freed
    // before the call is handled.
    char* text = jsc_value_to_string(value);
    const std::string message = text != nullptr ? text : "";
    g_free(text);
    handle_page_message(*context->desktop, *window, message, reply, jsc_value_get_context(value));
    return TRUE;
}

// Loaded on the first call and then shared by all windows. The result can be null, which the
// caller tests for.
GdkPixbuf* window_icon() {
    static GdkPixbuf* icon = icon::pixbuf();
    return icon;
}

// A view that joins the running web process is drawn for the first time with WebKit waiting on
// this thread, up to half a second, for that process to paint it. With its page already loading,
// that wait often ran to the full half second (6 first shows of quick access in 10), most likely
// because the web process was waiting in turn for this thread to serve the page's files; with the
// load started once the first draw is done, it did not happen in 24.
gboolean load_on_first_draw(GtkWidget* widget, cairo_t*, gpointer) {
    // Makes this a one-time handler; otherwise each redraw would load the page again. The null
    // data must match the value given when connecting, or the handler is not found.
    g_signal_handlers_disconnect_by_func(widget, reinterpret_cast<gpointer>(load_on_first_draw), nullptr);
    // Queued rather than started inside the draw's own emission.
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
            // The queued call holds its own reference to the widget, released by g_object_unref
            // once it has run, so this pointer stays valid even if the window closes in between.
            auto* view = static_cast<GtkWidget*>(data);
            if (!gtk_widget_in_destruction(view)) webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), std::string(START_PAGE).c_str());
            return G_SOURCE_REMOVE;
        },
        g_object_ref(widget), g_object_unref);
    return FALSE;
}

// Connected after the default handler, so the view's own drawing comes first.
void load_after_first_draw(WebKitWebView* view) { g_signal_connect_after(view, "draw", G_CALLBACK(load_on_first_draw), nullptr); }

}  // namespace

bool is_own_blob(std::string_view uri) { return uri.starts_with(fmt::format("blob:{}://", SCHEME)); }

// Callable from any thread; returns before the work has run. The function is moved to the heap and
// freed by the destroy callback, which GLib also calls if the source is removed without running.
// Whatever the work captures by pointer, such as `this`, must still exist when it runs.
void on_main_thread(std::function<void()> work) {
    // Always queued, never run in place: a worker could otherwise acquire the idle main
    // context between two loop iterations and run GTK calls on its own thread.
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
            (*static_cast<std::function<void()>*>(data))();
            return G_SOURCE_REMOVE;
        },
        new std::function<void()>(std::move(work)),
        [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

// Sets up the context that the views share. The scheme has to be registered before a view is
// built, since loading the start page already goes through serve_asset.
GtkDesktop::GtkDesktop(GtkApplication* application, std::filesystem::path data_dir)
    : application_(application), data_dir_(std::move(data_dir)) {
    const std::string web_data = (data_dir_ / "webview").string();
    const std::string web_cache = (data_dir_ / "webview" / "cache").string();
    WebKitWebsiteDataManager* manager = webkit_website_data_manager_new(
        "base-data-directory", web_data.c_str(), "base-cache-directory", web_cache.c_str(), nullptr);
    context_ = webkit_web_context_new_with_website_data_manager(manager);
    g_object_unref(manager);
    const std::string scheme(SCHEME);
    webkit_web_context_register_uri_scheme(context_, scheme.c_str(), serve_asset, nullptr, nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context_);
    // Marked secure so that pages on this scheme are not treated as insecure content, and
    // CORS-enabled so that cross-origin requests to it can be made under the CORS rules.
    webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
    dialogs::watch_downloads(context_, data_dir_ / "downloads");
}

GtkDesktop::~GtkDesktop() {
    if (context_ != nullptr) g_object_unref(context_);
}

// Builds a view with its bridge and signal handlers in place before its page starts. The result
// carries a floating reference, which the container takes over in build_window.
WebKitWebView* GtkDesktop::build_view(const std::string& label) {
    WebKitUserContentManager* content = webkit_user_content_manager_new();
    // Injected in the top frame only, so embedded frames get no bridge, and at document start, so
    // it is there before the page's own scripts.
    WebKitUserScript* script =
        webkit_user_script_new(bridge_script(label).c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);
    const std::string handler(MESSAGE_HANDLER);
    webkit_user_content_manager_register_script_message_handler_with_reply(content, handler.c_str(), nullptr);
    // The handler name is the signal's detail, so only messages sent to that handler arrive here.
    // The label is stored with the connection, so a page cannot claim to be another window.
    g_signal_connect_data(content, ("script-message-with-reply-received::" + handler).c_str(),
                          G_CALLBACK(page_message_for), new MessageContext{this, label},
                          [](gpointer data, GClosure*) { delete static_cast<MessageContext*>(data); },
                          GConnectFlags{});

    // Another window's page runs in the main window's web process: no process to launch before
    // it shows, and none more to keep. Its own bridge script and messages stay its own.
    PageWindow* main = label != app_config::MAIN_WINDOW.label ? find(app_config::MAIN_WINDOW.label) : nullptr;
    // A related view takes its web context from the main view, so context_ is passed only when
    // there is no main window to join.
    auto* view = WEBKIT_WEB_VIEW(main != nullptr
                                     ? g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", main->view,
                                                    "user-content-manager", content, nullptr)
                                     : g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_,
                                                    "user-content-manager", content, nullptr));
    g_object_unref(content);
    WebKitSettings* settings = webkit_web_view_get_settings(view);
    webkit_settings_set_javascript_can_access_clipboard(settings, TRUE);
    webkit_settings_set_enable_developer_extras(settings, FALSE);
    const auto& bg = app_config::BACKGROUND;
    // Channels run from 0 to 255 and GTK wants 0 to 1: 51 becomes 0.2.
    const GdkRGBA colour{bg.red / 255.0, bg.green / 255.0, bg.blue / 255.0, bg.alpha / 255.0};
    webkit_web_view_set_background_color(view, &colour);
    g_signal_connect(view, "decide-policy", G_CALLBACK(decide_policy), nullptr);
    g_signal_connect(view, "script-dialog", G_CALLBACK(script_dialog), nullptr);
    dialogs::watch_file_inputs(view);
    // Only a view that joins the main page's process waits for its first draw; any other starts
    // loading right away.
    if (main != nullptr) {
        load_after_first_draw(view);
    } else {
        webkit_web_view_load_uri(view, std::string(START_PAGE).c_str());
    }
    return view;
}

// Turns a layout into a visible window, records it and returns the entry, which is valid only
// until forget removes it.
PageWindow& GtkDesktop::build_window(const app_config::WindowSpec& layout) {
    GtkWidget* widget = gtk_application_window_new(application_);
    GtkWindow* window = GTK_WINDOW(widget);
    gtk_window_set_title(window, std::string(layout.title).c_str());
    gtk_window_set_default_size(window, layout.width, layout.height);
    GdkGeometry hints{};
    hints.min_width = layout.min_width;
    hints.min_height = layout.min_height;
    int mask = GDK_HINT_MIN_SIZE;
    // max_width alone switches the upper limit on for both directions. At 0 the mask holds only
    // the minimum flag and GTK ignores the maximum fields.
    if (layout.max_width > 0) {
        hints.max_width = layout.max_width;
        hints.max_height = layout.max_height;
        mask |= GDK_HINT_MAX_SIZE;
    }
    gtk_window_set_geometry_hints(window, nullptr, &hints, static_cast<GdkWindowHints>(mask));
    gtk_window_set_resizable(window, layout.resizable);
    gtk_window_set_decorated(window, layout.decorated);
    gtk_window_set_keep_above(window, layout.always_on_top);
    gtk_window_set_position(window, GTK_WIN_POS_CENTER);
    if (GdkPixbuf* icon = window_icon()) gtk_window_set_icon(window, icon);
    const auto& bg = layout.background;
    const GdkRGBA colour{bg.red / 255.0, bg.green / 255.0, bg.blue / 255.0, bg.alpha / 255.0};
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    gtk_widget_override_background_color(widget, GTK_STATE_FLAG_NORMAL, &colour);
    G_GNUC_END_IGNORE_DEPRECATIONS

    const std::string label(layout.label);
    WebKitWebView* view = build_view(label);
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
    // Drops the entry together with the window, so later lookups and events do not touch a
    // destroyed view. The desktop object must outlive its windows for this callback.
    g_signal_connect(window, "destroy", G_CALLBACK(+[](GtkWidget* w, gpointer self) {
                         static_cast<GtkDesktop*>(self)->forget(GTK_WINDOW(w));
                     }),
                     this);
    // Recorded before the window is shown, so messages from the page find their window. An
    // existing entry with the same label is replaced, so callers must make sure the label is free.
    auto [it, inserted] = windows_.insert_or_assign(label, PageWindow{label, window, view});
    gtk_widget_show_all(widget);
    gtk_window_present(window);
    return it->second;
}

void GtkDesktop::build_main() { build_window(app_config::MAIN_WINDOW); }

// Matches by window pointer, since the destroy signal does not carry the label. Returns straight
// after the erase because the iterator is no longer valid; an unknown window changes nothing.
void GtkDesktop::forget(GtkWindow* window) {
    for (auto it = windows_.begin(); it != windows_.end(); ++it) {
        if (it->second.window == window) {
            windows_.erase(it);
            return;
        }
    }
}

// Gives null for an unknown label. The pointer leads into windows_, so it should not be kept
// across a return to the main loop, where the window may be destroyed.
PageWindow* GtkDesktop::find(std::string_view label) {
    const auto it = windows_.find(label);
    return it == windows_.end() ? nullptr : &it->second;
}

PageWindow* GtkDesktop::find(WebKitWebView* view) {
    for (auto& [label, window] : windows_) {
        if (window.view == view) return &window;
    }
    return nullptr;
}

bool GtkDesktop::has_window(std::string_view label) const { return windows_.contains(label); }

// A missing window is an error, while a hidden one is a normal false.
std::expected<bool, std::string> GtkDesktop::is_visible(std::string_view label) {
    PageWindow* window = find(label);
    if (window == nullptr) return std::unexpected(std::string(ERR_NO_WINDOW));
    return gtk_widget_get_visible(GTK_WIDGET(window->window)) != FALSE;
}

shell::Desktop::Result GtkDesktop::show(std::string_view label) {
    PageWindow* window = find(label);
    if (window == nullptr) return std::unexpected(std::string(ERR_NO_WINDOW));
    gtk_widget_show(GTK_WIDGET(window->window));
    return {};
}

// Only hides: the entry and the page stay, so events still reach the page and show can bring it
// back without a reload.
shell::Desktop::Result GtkDesktop::hide(std::string_view label) {
    PageWindow* window = find(label);
    if (window == nullptr) return std::unexpected(std::string(ERR_NO_WINDOW));
    gtk_widget_hide(GTK_WIDGET(window->window));
    return {};
}

// Presenting also shows a hidden window, so this does more than move the keyboard focus.
shell::Desktop::Result GtkDesktop::focus(std::string_view label) {
    PageWindow* window = find(label);
    if (window == nullptr) return std::unexpected(std::string(ERR_NO_WINDOW));
    gtk_window_present(window->window);
    return {};
}

shell::Desktop::Result GtkDesktop::unminimize(std::string_view label) {
    PageWindow* window = find(label);
    if (window == nullptr) return std::unexpected(std::string(ERR_NO_WINDOW));
    gtk_window_deiconify(window->window);
    return {};
}

shell::Desktop::Result GtkDesktop::build_quickaccess() {
    // Without this check a second window would take over the label in windows_, leaving the first
    // one open but out of reach of show, hide and events.
    if (has_window(app_config::QUICKACCESS_LABEL)) return std::unexpected(std::string("window already exists"));
    build_window(app_config::QUICKACCESS_WINDOW);
    return {};
}

// Sends an event to every open window. The script is written on the calling thread, so the payload
// need not outlive the call, while windows_ is read only once the work runs on the main thread.
// Windows opened or closed in between are therefore counted correctly.
void GtkDesktop::emit(std::string_view event, const json::Value& payload) {
    on_main_thread([this, script = emit_script(event, json::write(payload))] {
        for (auto& [label, window] : windows_) {
            webkit_web_view_evaluate_javascript(window.view, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
                                                nullptr);
        }
    });
}

void GtkDesktop::lock_vault() {
    if (!app_) return;
    if (auto state = app_->vault_state()) state->lock()->lock();
}

// The label is copied because the caller's view of it may be gone when the work runs. The window
// is looked up at that point, and if it has closed the event is dropped without an error.
void GtkDesktop::emit_to(std::string_view label, std::string_view event, const json::Value& payload) {
    on_main_thread([this, label = std::string(label), script = emit_script(event, json::write(payload))] {
        if (PageWindow* window = find(label)) {
            webkit_web_view_evaluate_javascript(window->view, script.c_str(), -1, nullptr, nullptr, nullptr,
                                                nullptr, nullptr);
        }
    });
}

// Asks the main loop to end rather than ending the process here. g_application_quit takes no code,
// so the code is kept in exit_code_.
void GtkDesktop::exit(int code) {
    exit_code_ = code;
    g_application_quit(G_APPLICATION(application_));
}

void GtkDesktop::request_restart() {
    // Set before quitting, so the flag is already in place when the main loop returns.
    restart_requested_ = true;
    exit(0);
}

// Harmless when nothing is bound. Clearing the handler also turns a late key callback into a
// no-op, since the callback tests it first.
void GtkDesktop::unregister_all_shortcuts() {
    if (!bound_shortcut_.empty()) keybinder_unbind_all(bound_shortcut_.c_str());
    bound_shortcut_.clear();
    shortcut_handler_ = nullptr;
}

// Binds one global shortcut. Only one key string and one handler are remembered, so an earlier
// shortcut has to be unregistered first, or its keys could no longer be unbound.
shell::Desktop::Result GtkDesktop::register_shortcut(const shell::Accelerator& accelerator,
                                                     std::function<void(shell::ShortcutState)> handler) {
    if (!keybinder_supported()) {
        return std::unexpected(std::string("global shortcuts need an X11 session"));
    }
    // Builds the text form keybinder reads: CONTROL and SHIFT with the key K give
    // "<Control><Shift>K".
    std::string keys;
    if (accelerator.modifiers & shell::CONTROL) keys += "<Control>";
    if (accelerator.modifiers & shell::SHIFT) keys += "<Shift>";
    if (accelerator.modifiers & shell::ALT) keys += "<Alt>";
    if (accelerator.modifiers & shell::SUPER) keys += "<Super>";
    keys += accelerator.key;
    // Stored before binding because the callback receives only `this` and reads the handler from
    // there.
    shortcut_handler_ = std::move(handler);
    const gboolean bound = keybinder_bind(
        keys.c_str(),
        [](const char*, void* self) {
            auto* desktop = static_cast<GtkDesktop*>(self);
            // Key grabs report presses only.
            if (desktop->shortcut_handler_) desktop->shortcut_handler_(shell::ShortcutState::Pressed);
        },
        this);
    if (!bound) {
        // Releases the handler and whatever it captured. bound_shortcut_ is left alone, so
        // unregistering later does not try to unbind keys that were never grabbed.
        shortcut_handler_ = nullptr;
        return std::unexpected(fmt::format("the shortcut {} is taken or cannot be grabbed", keys));
    }
    bound_shortcut_ = keys;
    return {};
}

std::expected<void, std::string> GtkDesktop::set_quickaccess_shortcut(std::string_view shortcut) {
    return shell::register_quickaccess_shortcut(*this, shortcut);
}

void GtkDesktop::clear_clipboard() {
    // Setting empty text makes this app the clipboard's owner, which displaces the contents even
    // if another program put them there. The separate primary selection, filled by selecting text,
    // is not touched.
    gtk_clipboard_set_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD), "", 0);
}

}  // namespace platform
