// The floor under our start-up figure: a bare GTK window whose web view loads a one-input page,
// printing the wall-clock millisecond at which the input is in the page, then quitting (or, with
// FLOOR_STAY set, staying open for bench/memory.sh).
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <stdio.h>
#include <stdlib.h>

static const char PAGE[] =
    "<!doctype html><html><body style='background:#24273a'><input type=email>"
    "<script>window.webkit.messageHandlers.ready.postMessage("
    "String(performance.timeOrigin + performance.now()));</script></body></html>";

static void on_ready(WebKitUserContentManager* manager, WebKitJavascriptResult* result, gpointer data) {
    (void)manager;
    char* text = jsc_value_to_string(webkit_javascript_result_get_js_value(result));
    printf("%s\n", text);
    fflush(stdout);
    g_free(text);
    if (getenv("FLOOR_STAY") == NULL) g_application_quit(G_APPLICATION(data));
}

static void on_activate(GtkApplication* application, gpointer data) {
    (void)data;
    GtkWidget* window = gtk_application_window_new(application);
    gtk_window_set_default_size(GTK_WINDOW(window), 1000, 700);
    WebKitUserContentManager* content = webkit_user_content_manager_new();
    webkit_user_content_manager_register_script_message_handler(content, "ready");
    g_signal_connect(content, "script-message-received::ready", G_CALLBACK(on_ready), application);
    GtkWidget* view = webkit_web_view_new_with_user_content_manager(content);
    gtk_container_add(GTK_CONTAINER(window), view);
    webkit_web_view_load_html(WEBKIT_WEB_VIEW(view), PAGE, "about:blank");
    gtk_widget_show_all(window);
}

int main(int argc, char** argv) {
    GtkApplication* application = gtk_application_new("org.example.webkitfloor", G_APPLICATION_NON_UNIQUE);
    g_signal_connect(application, "activate", G_CALLBACK(on_activate), NULL);
    const int status = g_application_run(G_APPLICATION(application), argc, argv);
    g_object_unref(application);
    return status;
}
