#include "platform/run.h"

#include "app/app_config.h"
#include "app/background.h"
#include "app/commands.h"
#include "app/shell.h"
#include "cloud/lifecycle.h"
#include "extension/browser_ext.h"
#include "platform/assets.h"
#include "platform/desktop.h"
#include "platform/renderer.h"
#include "platform/tray.h"

#include <fmt/format.h>

#include <cstdio>
#include <future>
#include <unistd.h>

namespace platform {
namespace {

constexpr std::string_view ERR_SETUP = "Failed to setup app: {}";
constexpr std::string_view ERR_SHORTCUT = "registrar atajo global: {}";
constexpr std::string_view ERR_START = "Error al iniciar Tessarine";
// The code a process ends with when it stops on a fatal error.
constexpr int FATAL_EXIT = 101;
// The services the first screen does not need start when the main page has loaded, or by then.
constexpr guint FIRST_LOAD_LIMIT_MS = 3000;

struct Launch {
    std::shared_ptr<GtkDesktop> desktop;
    std::shared_ptr<app::App> app;
    bool started = false;
    std::function<void(GtkDesktop&)> on_started;
};

[[noreturn]] void stop(std::string_view message) {
    std::fprintf(stderr, "%.*s\n", static_cast<int>(message.size()), message.data());
    std::fflush(stderr);
    _exit(FATAL_EXIT);
}

// Runs `work` once, when the main window's page has finished loading or after
// FIRST_LOAD_LIMIT_MS, whichever comes first.
void after_first_load(WebKitWebView* view, std::function<void()> work) {
    struct Pending {
        std::function<void()> work;
        WebKitWebView* view = nullptr;
        gulong handler = 0;
        guint timer = 0;
    };
    static const auto run_once = [](Pending* pending) {
        g_signal_handler_disconnect(pending->view, pending->handler);
        if (pending->timer != 0) g_source_remove(pending->timer);
        auto work = std::move(pending->work);
        g_object_unref(pending->view);
        delete pending;
        work();
    };
    auto* pending = new Pending{std::move(work), WEBKIT_WEB_VIEW(g_object_ref(view))};
    pending->handler = g_signal_connect(view, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer data) {
                                            if (event == WEBKIT_LOAD_FINISHED) run_once(static_cast<Pending*>(data));
                                        }),
                                        pending);
    pending->timer = g_timeout_add(FIRST_LOAD_LIMIT_MS, +[](gpointer data) -> gboolean {
        auto* pending = static_cast<Pending*>(data);
        // This source ends by returning, not by removal.
        pending->timer = 0;
        run_once(pending);
        return G_SOURCE_REMOVE;
    }, pending);
}

void on_activate(GtkApplication* application, gpointer data) {
    auto* launch = static_cast<Launch*>(data);
    if (launch->started) {
        shell::on_second_instance(*launch->desktop);
        return;
    }
    launch->started = true;
    auto dir = app::resolve_data_dir();
    if (!dir) stop(fmt::format(ERR_SETUP, dir.error()));
    launch->desktop = std::make_shared<GtkDesktop>(application, *dir);
    // The core opens its store on one of its own workers while the main window starts its page:
    // loading the page launches WebKit's processes and holds this thread for longer than the core
    // takes. A worker the commands use later, not a thread of its own, so what the opening freed
    // stays where it is used again.
    auto runtime = std::make_shared<app::Runtime>();
    std::promise<std::expected<std::shared_ptr<app::App>, std::string>> opened;
    auto core = opened.get_future();
    runtime->spawn([&opened, runtime, desktop = launch->desktop] { opened.set_value(app::start_core(runtime, desktop)); });
    launch->desktop->build_main();
    auto app = attach_core(launch->desktop, core.get());
    if (!app) {
        if (app.error().starts_with(app::ERR_OPEN_DATABASE)) stop(app.error());
        stop(fmt::format(ERR_SETUP, app.error()));
    }
    launch->app = *app;
    // The tray keeps the program alive while every window is hidden.
    g_application_hold(G_APPLICATION(application));
    if (launch->on_started) launch->on_started(*launch->desktop);
    // The first screen needs none of the rest, which would otherwise hold this thread while
    // WebKit asks it for the page.
    if (PageWindow* main = launch->desktop->find(shell::MAIN)) {
        after_first_load(main->view, [desktop = launch->desktop, app = *app] {
            if (auto started = start_services(desktop, app); !started) stop(fmt::format(ERR_SETUP, started.error()));
        });
    } else if (auto started = start_services(launch->desktop, *app); !started) {
        stop(fmt::format(ERR_SETUP, started.error()));
    }
}

}  // namespace

const std::filesystem::path& executable_path() {
    static const std::filesystem::path path = [] {
        std::error_code error;
        auto resolved = std::filesystem::read_symlink("/proc/self/exe", error);
        return error ? std::filesystem::path() : resolved;
    }();
    return path;
}

std::expected<std::shared_ptr<app::App>, std::string> attach_core(
    const std::shared_ptr<GtkDesktop>& desktop, std::expected<std::shared_ptr<app::App>, std::string> app) {
    if (!app) return std::unexpected(app.error());
    desktop->attach(*app);
    (*app)->set_desktop(desktop);
    // Before the page can choose another: a later default would replace the page's choice. A
    // shortcut another program holds, or a session without X11 key grabs, costs only the
    // shortcut: the application starts without it.
    if (auto bound = shell::register_quickaccess_shortcut(*desktop, shell::QUICKACCESS_SHORTCUT); !bound) {
        const std::string text = fmt::format(ERR_SHORTCUT, bound.error());
        std::fprintf(stderr, "%s\n", text.c_str());
    }
    if (PageWindow* main = desktop->find(shell::MAIN)) {
        g_signal_connect(main->window, "delete-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer data) -> gboolean {
                             return shell::on_main_window_event(*static_cast<GtkDesktop*>(data),
                                                                shell::WindowEvent::CloseRequested);
                         }),
                         desktop.get());
    }
    return *app;
}

std::expected<void, std::string> start_services(const std::shared_ptr<GtkDesktop>& desktop,
                                                const std::shared_ptr<app::App>& app) {
    browser_ext::serve_browser_ext(app->vault_state());
    background::start(app, {.sync = commands::background_sync, .refresh = commands::background_refresh});
    if (auto tray = tray::build(*desktop, desktop->data_dir()); !tray) return std::unexpected(tray.error());
    return {};
}

int run(int argc, char** argv, std::function<void(GtkDesktop&)> on_started) {
    (void)executable_path();
    // Before any thread starts: the choice is an environment setting WebKit reads.
    renderer::choose();
    assets::prefetch();
    GtkApplication* application = gtk_application_new(std::string(app::BUNDLE_ID).c_str(), G_APPLICATION_DEFAULT_FLAGS);
    if (application == nullptr) stop(ERR_START);
    Launch launch;
    launch.on_started = std::move(on_started);
    g_signal_connect(application, "activate", G_CALLBACK(on_activate), &launch);
    // Arguments are ignored: a file name or flag from a launcher must not stop the program, and a
    // second launch with one must still hand over to the running instance.
    (void)argc;
    const int status = g_application_run(G_APPLICATION(application), 1, argv);
    if (!launch.started) {
        g_object_unref(application);
        return status;
    }
    const bool restart = launch.desktop->restart_requested();
    const int code = launch.desktop->exit_code();
    if (launch.app) launch.app->runtime().shutdown();
    // Releases the single-instance name before a restarted process asks for it.
    g_object_unref(application);
    std::fflush(nullptr);
    if (restart) {
        // The path, not /proc/self/exe: after an update that names the replaced file.
        execv(executable_path().c_str(), argv);
        std::perror("restart");
    }
    _exit(code);
}

}  // namespace platform
