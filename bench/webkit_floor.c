// The floors under our start-up and memory figures: a bare GTK window whose web view loads a
// one-input page, printing the wall-clock millisecond at which the input is in the page, then
// quitting (or, with FLOOR_STAY set, staying open for bench/memory.sh).
//
// With FLOOR_PAGE set to the front end's dist/ folder, the window loads the product's own page
// instead, with a shell that answers every command with null (no stored session, so the login
// screen), and prints the moment the page marks its login form. That floor holds the page's own
// cost and none of the native side's: the core, the tray, the single-instance name, the libraries.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static const char PAGE[] =
    "<!doctype html><html><body style='background:#24273a'><input type=email>"
    "<script>window.webkit.messageHandlers.ready.postMessage("
    "String(performance.timeOrigin + performance.now()));</script></body></html>";

static const char STUB_SHELL[] =
    "window.__TESSARINE__ = {"
    "  label: 'main',"
    "  invoke: (cmd, args) => window.webkit.messageHandlers.shell.postMessage(JSON.stringify({ cmd, args }))"
    "    .then((text) => JSON.parse(text)),"
    "  listen: () => Promise.resolve(() => {}),"
    "};"
    "new PerformanceObserver((list) => {"
    "  for (const mark of list.getEntries())"
    "    if (mark.name === 'tessarine:login-ready')"
    "      window.webkit.messageHandlers.ready.postMessage(String(performance.timeOrigin + mark.startTime));"
    "}).observe({ type: 'mark' });";

static const char* page_dir;

static void on_ready(WebKitUserContentManager* manager, WebKitJavascriptResult* result, gpointer data) {
    (void)manager;
    char* text = jsc_value_to_string(webkit_javascript_result_get_js_value(result));
    printf("%s\n", text);
    fflush(stdout);
    g_free(text);
    if (getenv("FLOOR_STAY") == NULL) g_application_quit(G_APPLICATION(data));
}

static gboolean on_shell(WebKitUserContentManager* manager, JSCValue* message, WebKitScriptMessageReply* reply,
                         gpointer data) {
    (void)manager;
    (void)data;
    JSCValue* answer = jsc_value_new_string(jsc_value_get_context(message), "null");
    webkit_script_message_reply_return_value(reply, answer);
    g_object_unref(answer);
    return TRUE;
}

static const char* content_type(const char* path) {
    static const struct {
        const char* suffix;
        const char* type;
    } TYPES[] = {{".html", "text/html"}, {".js", "text/javascript"}, {".css", "text/css"},
                 {".svg", "image/svg+xml"}, {".png", "image/png"}};
    for (size_t i = 0; i < sizeof TYPES / sizeof TYPES[0]; i++) {
        if (g_str_has_suffix(path, TYPES[i].suffix)) return TYPES[i].type;
    }
    return "application/octet-stream";
}

static void serve_file(WebKitURISchemeRequest* request, gpointer data) {
    (void)data;
    const char* path = webkit_uri_scheme_request_get_path(request);
    if (path == NULL || strcmp(path, "/") == 0 || strcmp(path, "") == 0) path = "/index.html";
    char* file = strstr(path, "..") == NULL ? g_build_filename(page_dir, path, NULL) : NULL;
    char* bytes = NULL;
    gsize size = 0;
    if (file == NULL || !g_file_get_contents(file, &bytes, &size, NULL)) {
        GError* error = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "%s not found", path);
        webkit_uri_scheme_request_finish_error(request, error);
        g_error_free(error);
        g_free(file);
        return;
    }
    GInputStream* stream = g_memory_input_stream_new_from_data(bytes, (gssize)size, g_free);
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, (gint64)size);
    webkit_uri_scheme_response_set_content_type(response, content_type(path));
    webkit_uri_scheme_response_set_status(response, 200, "OK");
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
    g_free(file);
}

static void on_activate(GtkApplication* application, gpointer data) {
    (void)data;
    GtkWidget* window = gtk_application_window_new(application);
    // The product's page at the desktop window's size, so both lay out the same form.
    if (page_dir != NULL) {
        gtk_window_set_default_size(GTK_WINDOW(window), 1100, 700);
    } else {
        gtk_window_set_default_size(GTK_WINDOW(window), 1000, 700);
    }
    WebKitUserContentManager* content = webkit_user_content_manager_new();
    webkit_user_content_manager_register_script_message_handler(content, "ready");
    g_signal_connect(content, "script-message-received::ready", G_CALLBACK(on_ready), application);
    if (page_dir != NULL) {
        WebKitUserScript* shell = webkit_user_script_new(STUB_SHELL, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                         WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, NULL, NULL);
        webkit_user_content_manager_add_script(content, shell);
        webkit_user_script_unref(shell);
        webkit_user_content_manager_register_script_message_handler_with_reply(content, "shell", NULL);
        g_signal_connect(content, "script-message-with-reply-received::shell", G_CALLBACK(on_shell), NULL);
        WebKitWebContext* context = webkit_web_context_get_default();
        webkit_web_context_register_uri_scheme(context, "floor", serve_file, NULL, NULL);
        WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
        webkit_security_manager_register_uri_scheme_as_secure(security, "floor");
        webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "floor");
    }
    GtkWidget* view = webkit_web_view_new_with_user_content_manager(content);
    gtk_container_add(GTK_CONTAINER(window), view);
    if (page_dir != NULL) {
        webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), "floor://page/index.html");
    } else {
        webkit_web_view_load_html(WEBKIT_WEB_VIEW(view), PAGE, "about:blank");
    }
    gtk_widget_show_all(window);
}

int main(int argc, char** argv) {
    page_dir = getenv("FLOOR_PAGE");
    if (page_dir != NULL && page_dir[0] == '\0') page_dir = NULL;
    GtkApplication* application = gtk_application_new("org.example.webkitfloor", G_APPLICATION_NON_UNIQUE);
    g_signal_connect(application, "activate", G_CALLBACK(on_activate), NULL);
    const int status = g_application_run(G_APPLICATION(application), argc, argv);
    g_object_unref(application);
    return status;
}
