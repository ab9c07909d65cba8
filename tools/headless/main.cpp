// The headless test host: the core and its command dispatcher behind a loopback HTTP
// surface, so end-to-end tests can drive every command without a window. Never shipped.
//
//   tessarine-headless [--port N] [--ui DIR] [--extension-port N]
//                                      prints "TESSARINE_TEST_HOST http://127.0.0.1:<port> <token>";
//                                      with --extension-port (0: a free port) also the browser-
//                                      extension bridge over the same vault, then a second line
//                                      "TESSARINE_EXTENSION http://127.0.0.1:<port>"
//   GET  /?token=<token>&window=main|quickaccess
//                                      the front end from DIR (default: the source tree's ui/dist)
//   POST /__invoke/<command>           header x-test-host-token; body: the JSON arguments
//                                      200 result, 422 error text, 404 unknown command, 401 bad token;
//                                      with Accept naming application/x-tessarine-frames, a large
//                                      array result comes framed (one array a line)
//   GET  /__events                     server-sent events {"event":…,"payload":…}; token by header
//                                      or ?token=
//   POST /__shell/tray/<item>          header x-test-host-token; picks a tray menu item ("lock")
//   GET  /__shell/calls                header x-test-host-token; the shell calls so far (plug-in
//                                      commands, clipboard clears, shortcut changes, favicon fetches)
//   POST /__shell/script               header x-test-host-token; body {command, answer} or {command,
//                                      error}: the next such call answers that, once, in order
//   DELETE /__shell/script             header x-test-host-token; drops what is still scripted
//   POST /__hold/<command>             header x-test-host-token; the next answer of that command is
//                                      held back until released
//   POST /__release/<command>          header x-test-host-token; body {} or {error}: lets the oldest
//                                      held answer go, or answers that error (422) in its place
//   GET  /s2/favicons                  a stand-in favicon service: a 1x1 PNG; the query is recorded
#include "app/app.h"
#include "app/background.h"
#include "app/commands.h"
#include "app/dispatch.h"
#include "app/shell.h"
#include "cloud/lifecycle.h"
#include "common/answer_frames.h"
#include "common/json.h"
#include "extension/browser_ext.h"
#include "holds.h"
#include "turns.h"
#include "ui_files.h"
#include "vault/crypto.h"
#include "virtual_shell.h"

#include <fmt/format.h>
#include <httplib.h>

#include <openssl/crypto.h>

#include <array>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <future>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

constexpr std::string_view TOKEN_HEADER = "x-test-host-token";
constexpr std::string_view LOOPBACK = "127.0.0.1";
constexpr auto EVENT_WAIT = std::chrono::seconds(1);
constexpr auto KEEP_ALIVE_EVERY = std::chrono::seconds(15);
constexpr auto ANSWER_POLL = std::chrono::milliseconds(100);

std::string random_token() {
    std::array<std::uint8_t, 32> bytes{};
    crypto::random_bytes(bytes);
    std::string token;
    for (const auto b : bytes) token += fmt::format("{:02x}", b);
    return token;
}

bool same_token(std::string_view given, std::string_view expected) {
    return given.size() == expected.size() && CRYPTO_memcmp(given.data(), expected.data(), given.size()) == 0;
}

// A request must name this host by a loopback name, so a page elsewhere cannot reach it
// through a rebinding DNS name.
bool loopback_host(std::string_view host) {
    if (host.starts_with('[')) {
        const auto end = host.find(']');
        if (end == std::string_view::npos) return false;
        return host.substr(1, end - 1) == "::1";
    }
    host = host.substr(0, host.find(':'));
    return host == "127.0.0.1" || host == "localhost";
}

// One queue per listener of /__events; closing ends every stream.
class EventHub final : public events::EventEmitter {
public:
    struct Listener {
        std::deque<std::string> lines;
    };

    void emit(std::string_view event, const json::Value& payload) override {
        json::Value record = json::Value::object();
        record["event"] = event;
        record["payload"] = payload;
        const auto line = fmt::format("data: {}\n\n", json::write(record));
        std::lock_guard lock(mutex_);
        for (auto& listener : listeners_) listener->lines.push_back(line);
        changed_.notify_all();
    }

    std::shared_ptr<Listener> subscribe() {
        std::lock_guard lock(mutex_);
        auto listener = std::make_shared<Listener>();
        listeners_.push_back(listener);
        return listener;
    }

    void unsubscribe(const std::shared_ptr<Listener>& listener) {
        std::lock_guard lock(mutex_);
        std::erase(listeners_, listener);
    }

    // The next line for `listener`: an event, an empty text when none came in time, or
    // nothing once the hub is closed.
    std::optional<std::string> next(const std::shared_ptr<Listener>& listener) {
        std::unique_lock lock(mutex_);
        changed_.wait_for(lock, EVENT_WAIT, [&] { return closed_ || !listener->lines.empty(); });
        if (closed_) return std::nullopt;
        if (listener->lines.empty()) return std::string();
        auto line = std::move(listener->lines.front());
        listener->lines.pop_front();
        return line;
    }

    void close() {
        std::lock_guard lock(mutex_);
        closed_ = true;
        changed_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::shared_ptr<Listener>> listeners_;
    bool closed_ = false;
};

// The page's window as far as commands can see it.
class HeadlessWindow final : public app::Window {
public:
    explicit HeadlessWindow(std::string_view label) : label_(label) {}
    [[nodiscard]] std::string label() const override { return label_; }
    std::expected<void, std::string> set_content_protection(bool) override { return {}; }

private:
    std::string label_;
};

struct Host {
    std::shared_ptr<app::App> app;
    std::shared_ptr<EventHub> events;
    std::shared_ptr<headless::VirtualShell> desktop;
    std::shared_ptr<HeadlessWindow> main_window = std::make_shared<HeadlessWindow>(shell::MAIN);
    std::shared_ptr<HeadlessWindow> quickaccess_window = std::make_shared<HeadlessWindow>(shell::QUICKACCESS);
    std::filesystem::path ui_root;
    std::string token;
    // Synchronous commands run one at a time in arrival order, as on the shell's main thread.
    headless::Turns main_thread;
    headless::AnswerHolds holds;
    std::atomic<bool> stopping{false};
};

// The library only copies a body in; a large answer is moved.
void reply_body(httplib::Response& res, int status, std::string body, std::string_view type) {
    res.status = status;
    res.body = std::move(body);
    res.set_header("Content-Type", std::string(type));
}

void reply_json(httplib::Response& res, int status, std::string body) {
    reply_body(res, status, std::move(body), "application/json");
}

void reply_text(httplib::Response& res, int status, std::string_view text) {
    reply_json(res, status, json::write(json::Value(std::string(text))));
}

// Host and token checks; false when the request was answered with a refusal.
bool admitted(Host& host, const httplib::Request& req, httplib::Response& res, bool token_in_query) {
    if (!loopback_host(req.get_header_value("Host"))) {
        reply_text(res, 403, "host not allowed");
        return false;
    }
    std::string given = req.get_header_value(std::string(TOKEN_HEADER));
    if (given.empty() && token_in_query && req.has_param("token")) given = req.get_param_value("token");
    if (!same_token(given, host.token)) {
        reply_text(res, 401, "missing or wrong test-host token");
        return false;
    }
    return true;
}

// The calling page's window: the `window` of the page URL, which the browser sends as the
// Referer of the page's own requests.
std::shared_ptr<HeadlessWindow> window_of(Host& host, const httplib::Request& req) {
    const std::string referer = req.get_header_value("Referer");
    const auto query = referer.find('?');
    if (query == std::string::npos) return host.main_window;
    std::string_view params = std::string_view(referer).substr(query + 1);
    params = params.substr(0, params.find('#'));
    while (!params.empty()) {
        const auto amp = params.find('&');
        if (params.substr(0, amp) == fmt::format("window={}", shell::QUICKACCESS)) return host.quickaccess_window;
        params = amp == std::string_view::npos ? std::string_view{} : params.substr(amp + 1);
    }
    return host.main_window;
}

void invoke(Host& host, const httplib::Request& req, httplib::Response& res) {
    if (!admitted(host, req, res, false)) return;
    dispatch::Request request;
    request.command = req.matches[1];
    request.window = window_of(host, req);
    if (req.body.find_first_not_of(" \t\r\n") != std::string::npos) {
        auto payload = json::parse_strict(req.body);
        if (!payload) {
            reply_text(res, 400, fmt::format("invalid JSON body: {}", payload.error()));
            return;
        }
        request.payload = std::move(*payload);
    }
    if (request.command.starts_with("plugin:")) {
        const auto* args = std::get_if<json::Value>(&request.payload);
        auto answer = host.desktop->call(request.window->label(), request.command, args ? *args : json::Value::object());
        if (!answer) return reply_text(res, 422, answer.error());
        return reply_json(res, 200, dispatch::answer_text(*answer));
    }

    struct Outcome {
        int status;
        std::string body;
    };
    auto promise = std::make_shared<std::promise<Outcome>>();
    auto answer = promise->get_future();
    request.responder = dispatch::Responder(
        [promise](std::string text) { promise->set_value({200, std::move(text)}); },
        [promise](json::Value error) { promise->set_value({422, json::write(error)}); });
    promise.reset();

    bool handled = false;
    {
        const auto turn = host.main_thread.wait();
        handled = dispatch::dispatch_command(*host.app, request);
    }
    if (!handled) {
        reply_text(res, 404, dispatch::not_found_text(request.command));
        return;
    }
    while (answer.wait_for(ANSWER_POLL) == std::future_status::timeout) {
        if (host.stopping) {
            reply_text(res, 503, "test host shutting down");
            return;
        }
    }
    try {
        auto outcome = answer.get();
        // The dispatcher may have moved the request's name away; the route still holds it.
        if (auto error = host.holds.wait(req.matches[1].str(), host.stopping)) {
            outcome = {422, json::write(json::Value(std::move(*error)))};
        }
        if (outcome.status == 200 && answer_frames::accepted(req.get_header_value("Accept"))) {
            if (auto framed = answer_frames::frame(outcome.body)) {
                return reply_body(res, 200, std::move(*framed), answer_frames::MEDIA_TYPE);
            }
        }
        reply_json(res, outcome.status, std::move(outcome.body));
    } catch (const std::future_error&) {
        reply_text(res, 503, "command dropped unanswered");
    }
}

void stream_events(Host& host, const httplib::Request& req, httplib::Response& res) {
    if (!admitted(host, req, res, true)) return;
    auto listener = host.events->subscribe();
    auto hub = host.events;
    res.set_header("Cache-Control", "no-cache");
    res.set_chunked_content_provider(
        "text/event-stream",
        [hub, listener, last_write = std::chrono::steady_clock::now()](std::size_t, httplib::DataSink& sink) mutable {
            auto line = hub->next(listener);
            if (!line) {
                sink.done();
                return false;
            }
            const auto now = std::chrono::steady_clock::now();
            if (line->empty() && now - last_write >= KEEP_ALIVE_EVERY) *line = ": keep-alive\n\n";
            if (!line->empty()) {
                if (!sink.write(line->data(), line->size())) return false;
                last_write = now;
            }
            return sink.is_writable();
        },
        [hub, listener](bool) { hub->unsubscribe(listener); });
}

void tray_item(Host& host, const httplib::Request& req, httplib::Response& res) {
    if (!admitted(host, req, res, false)) return;
    shell::on_tray_menu_event(*host.desktop, req.matches[1].str());
    reply_json(res, 200, "null");
}

void shell_calls(Host& host, const httplib::Request& req, httplib::Response& res) {
    if (!admitted(host, req, res, false)) return;
    reply_json(res, 200, json::write(host.desktop->calls()));
}

void add_script(Host& host, const httplib::Request& req, httplib::Response& res) {
    if (!admitted(host, req, res, false)) return;
    auto body = json::parse_strict(req.body);
    const json::Value* command = body ? json::member(*body, "command") : nullptr;
    const json::Value* answer = body ? json::member(*body, "answer") : nullptr;
    const json::Value* error = body ? json::member(*body, "error") : nullptr;
    const bool one_outcome = (answer != nullptr) != (error != nullptr);
    if (command == nullptr || !command->is_string() || command->get<std::string>().empty() || !one_outcome ||
        (error != nullptr && !error->is_string())) {
        return reply_text(res, 400, "expected {command, answer} or {command, error}");
    }
    if (answer != nullptr) {
        host.desktop->script(command->get<std::string>(), *answer);
    } else {
        host.desktop->script(command->get<std::string>(), std::unexpected(error->get<std::string>()));
    }
    reply_json(res, 200, "null");
}

void clear_script(Host& host, const httplib::Request& req, httplib::Response& res) {
    if (!admitted(host, req, res, false)) return;
    host.desktop->clear_script();
    reply_json(res, 200, "null");
}

void hold_answer(Host& host, const httplib::Request& req, httplib::Response& res) {
    if (!admitted(host, req, res, false)) return;
    host.holds.hold(req.matches[1]);
    reply_json(res, 200, "null");
}

void release_answer(Host& host, const httplib::Request& req, httplib::Response& res) {
    if (!admitted(host, req, res, false)) return;
    auto body = json::parse_strict(req.body.empty() ? "{}" : req.body);
    const json::Value* error = body && body->is_object() ? json::member(*body, "error") : nullptr;
    if (!body || !body->is_object() || (error != nullptr && !error->is_string()))
        return reply_text(res, 400, "expected {} or {error}");
    host.holds.release(req.matches[1], error ? std::optional(error->get<std::string>()) : std::nullopt);
    reply_json(res, 200, "null");
}

// The smallest valid PNG: one transparent pixel.
constexpr unsigned char ONE_PIXEL_PNG[] = {
    0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a, 0x00, 0x00, 0x00, 0x0d, 0x49, 0x48, 0x44, 0x52, 0x00, 0x00,
    0x00, 0x01, 0x00, 0x00, 0x00, 0x01, 0x08, 0x06, 0x00, 0x00, 0x00, 0x1f, 0x15, 0xc4, 0x89, 0x00, 0x00, 0x00,
    0x0b, 0x49, 0x44, 0x41, 0x54, 0x78, 0x9c, 0x63, 0x60, 0x00, 0x02, 0x00, 0x00, 0x05, 0x00, 0x01, 0x7a, 0x5e,
    0xab, 0x3f, 0x00, 0x00, 0x00, 0x00, 0x49, 0x45, 0x4e, 0x44, 0xae, 0x42, 0x60, 0x82};

void favicon(Host& host, const httplib::Request& req, httplib::Response& res) {
    if (!loopback_host(req.get_header_value("Host"))) return reply_text(res, 403, "host not allowed");
    json::Value query = json::Value::object();
    for (const auto& [key, value] : req.params) query[key] = value;
    host.desktop->record(window_of(host, req)->label(), "favicon", query);
    res.set_header("Cache-Control", "no-store");
    res.set_content(reinterpret_cast<const char*>(ONE_PIXEL_PNG), sizeof ONE_PIXEL_PNG, "image/png");
}

// Static assets need no token: the page carries it in its own URL.
void ui_file(Host& host, const httplib::Request& req, httplib::Response& res) {
    if (!loopback_host(req.get_header_value("Host"))) return reply_text(res, 403, "host not allowed");
    auto file = headless::read_ui_file(host.ui_root, req.path);
    if (!file) {
        res.status = 404;
        return res.set_content(file.error(), "text/plain; charset=utf-8");
    }
    res.set_header("Cache-Control", "no-store");
    res.set_content(std::move(file->body), file->content_type);
}

struct Options {
    int port = 0;
    std::filesystem::path ui_root = TESSARINE_UI_DIST;
    std::optional<int> extension_port;
};

std::optional<int> port_number(const char* text) {
    try {
        std::size_t used = 0;
        const int port = std::stoi(text, &used);
        if (text[used] != '\0' || port < 0 || port > 65535) return std::nullopt;
        return port;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

std::optional<Options> parse_options(int argc, char** argv) {
    Options options;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg == "--port" && i + 1 < argc) {
            const auto port = port_number(argv[++i]);
            if (!port) return std::nullopt;
            options.port = *port;
        } else if (arg == "--extension-port" && i + 1 < argc) {
            options.extension_port = port_number(argv[++i]);
            if (!options.extension_port) return std::nullopt;
        } else if (arg == "--ui" && i + 1 < argc) {
            options.ui_root = argv[++i];
        } else {
            return std::nullopt;
        }
    }
    return options;
}

}  // namespace

int main(int argc, char** argv) {
    const auto options = parse_options(argc, argv);
    if (!options) {
        std::cerr << "usage: tessarine-headless [--port N] [--ui DIR] [--extension-port N]\n";
        return 2;
    }

    // Every thread inherits the blocked signals; only the main thread takes them, by sigwait.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);

    Host host;
    host.token = random_token();
    host.events = std::make_shared<EventHub>();
    host.desktop = std::make_shared<headless::VirtualShell>(host.events);
    host.ui_root = options->ui_root;
    auto runtime = std::make_shared<app::Runtime>();
    auto started = app::start_core(runtime, host.events);
    if (!started) {
        std::cerr << fmt::format("Failed to setup app: {}\n", started.error());
        return 1;
    }
    host.app = *started;
    host.app->set_desktop(host.desktop);
    host.desktop->attach(host.app);
    background::start(host.app, {.sync = commands::background_sync, .refresh = commands::background_refresh});

    httplib::Server server;
    // Nothing is compressed on loopback: the library's brotli runs at its top quality, which took
    // tens of seconds for a 10,000-entry list and held every answer of the page back.
    server.set_pre_routing_handler([](const httplib::Request& req, httplib::Response&) {
        const_cast<httplib::Request&>(req).headers.erase("Accept-Encoding");
        return httplib::Server::HandlerResponse::Unhandled;
    });
    server.Post(R"(/__invoke/([^/]+))",
                [&host](const httplib::Request& req, httplib::Response& res) { invoke(host, req, res); });
    server.Get("/__events", [&host](const httplib::Request& req, httplib::Response& res) { stream_events(host, req, res); });
    server.Post(R"(/__shell/tray/([a-z]+))",
                [&host](const httplib::Request& req, httplib::Response& res) { tray_item(host, req, res); });
    server.Get("/__shell/calls",
               [&host](const httplib::Request& req, httplib::Response& res) { shell_calls(host, req, res); });
    server.Post("/__shell/script",
                [&host](const httplib::Request& req, httplib::Response& res) { add_script(host, req, res); });
    server.Delete("/__shell/script",
                  [&host](const httplib::Request& req, httplib::Response& res) { clear_script(host, req, res); });
    server.Post(R"(/__hold/([^/]+))",
                [&host](const httplib::Request& req, httplib::Response& res) { hold_answer(host, req, res); });
    server.Post(R"(/__release/([^/]+))",
                [&host](const httplib::Request& req, httplib::Response& res) { release_answer(host, req, res); });
    server.Get("/s2/favicons", [&host](const httplib::Request& req, httplib::Response& res) { favicon(host, req, res); });
    server.Get(R"(/.*)", [&host](const httplib::Request& req, httplib::Response& res) { ui_file(host, req, res); });

    int port = options->port;
    if (port == 0) {
        port = server.bind_to_any_port(std::string(LOOPBACK));
    } else if (!server.bind_to_port(std::string(LOOPBACK), port)) {
        port = -1;
    }
    if (port <= 0) {
        std::cerr << "tessarine-headless: cannot bind the port\n";
        return 1;
    }
    std::thread listener([&server] { server.listen_after_bind(); });

    // The bridge an extension would talk to, over the vault the commands use.
    std::unique_ptr<browser_ext::Server> extension;
    if (options->extension_port) {
        auto bridge = browser_ext::start_server(host.app->vault_state(),
                                                static_cast<std::uint16_t>(*options->extension_port));
        if (!bridge) {
            std::cerr << fmt::format("tessarine-headless: {}{}\n", browser_ext::ERR_BIND, bridge.error());
            server.stop();
            listener.join();
            return 1;
        }
        extension = std::move(*bridge);
    }

    std::cout << fmt::format("TESSARINE_TEST_HOST http://{}:{} {}", LOOPBACK, port, host.token) << std::endl;
    if (extension) std::cout << fmt::format("TESSARINE_EXTENSION http://{}:{}", LOOPBACK, extension->port()) << std::endl;

    int signal = 0;
    sigwait(&signals, &signal);

    host.stopping = true;
    host.events->close();
    runtime->shutdown();
    server.stop();
    listener.join();
    extension.reset();
    return 0;
}
