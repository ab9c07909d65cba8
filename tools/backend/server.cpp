/*
 * Runs a local HTTP backend whose answers a test can inspect and override. Routes added through
 * add_route log each request in State, then look for a queued script that replaces the handler's
 * answer, or holds, delays or cuts it; the control routes queue those scripts and read the log
 * back. Request threads, the flusher and stop share State under one mutex, and a single condition
 * variable wakes holds, delays and the flusher. Server::start loads the data, registers routes,
 * binds and only then listens; Server::stop wakes the waiters before joining the threads and
 * writing the data file.
 */
#include "internal.h"

#include <fmt/format.h>

#include <chrono>
#include <thread>

namespace backend {

namespace {

constexpr std::string_view CONTROL_PREFIX = "/__control";

// Without a "?" find returns npos and substr keeps the whole target; /a?b=1 becomes /a.
std::string path_of(const std::string& target) { return target.substr(0, target.find('?')); }

json::Value recorded_json(const Recorded& r) {
    // A JSON object holds one value per name, so of a header sent twice only the last value shows.
    json::Value headers = json::Value::object();
    for (const auto& [name, value] : r.headers) headers[name] = value;
    return {{"method", r.method}, {"path", r.target}, {"headers", headers}, {"body", r.body}, {"remote_port", r.remote_port}};
}

// Picks the first queued script that matches the request and is due, and uses up one of its turns.
// Scripts behind the chosen one are not reached, so their seen counts don't move.
std::optional<Scripted> take_script(State& state, const httplib::Request& req) {
    std::lock_guard lock(state.mutex);
    const std::string path = path_of(req.target);
    for (auto it = state.scripts.begin(); it != state.scripts.end(); ++it) {
        if ((it->method == "*" || it->method == req.method) && it->path == path) {
            // With nth 3 and times 2, the first two matching requests fall through to later
            // scripts, the third and fourth are answered, and then the script is erased.
            if (++it->seen < it->nth) continue;
            // Copied before erase invalidates the iterator; the copy also lets the caller wait on
            // the answer without holding the mutex.
            Scripted answer = *it;
            // The decrement comes before the test, so a script with times 0 or less still answers
            // once.
            if (--it->times <= 0) state.scripts.erase(it);
            return answer;
        }
    }
    return std::nullopt;
}

// Waits, cut short when the server stops so that shutdown never waits on a script.
void scripted_delay(State& state, int delay_ms) {
    std::unique_lock lock(state.mutex);
    // The wait gives up the mutex, so other requests go on meanwhile. The predicate looks at
    // stopping alone, so a notify meant for held answers doesn't shorten the delay.
    state.stopping_cv.wait_for(lock, std::chrono::milliseconds(delay_ms), [&] { return state.stopping; });
}

// Announces the whole body, sends the first `cut` bytes, then drops the connection.
void cut_body(httplib::Response& res, std::string body, std::size_t cut, const std::string& type) {
    // Clamped so that the write never reads past the body. For 100 bytes and a cut of 40, the
    // client is told to expect 100 and gets 40.
    cut = std::min(cut, body.size());
    // Must be read before the lambda's capture moves body away.
    const std::size_t length = body.size();
    // httplib sends a non-empty res.body in preference to a content provider, so a leftover body
    // would go out uncut.
    res.body.clear();
    res.set_content_provider(length, type, [body = std::move(body), cut](std::size_t offset, std::size_t, httplib::DataSink& sink) {
        if (offset < cut) sink.write(body.data() + offset, cut - offset);
        return false;
    });
}

// Waits for the answer's release, which may have come before the request did.
void held(State& state, const Scripted& answer) {
    if (!answer.hold_until) return;
    std::unique_lock lock(state.mutex);
    // Each held script has a number, and releases is a running total: with holds 1 and 2 queued,
    // the first release frees 1 while 2 waits for a total of 2. There is no timeout; only a
    // release count or shutdown ends the wait.
    state.stopping_cv.wait(lock, [&] { return state.stopping || state.releases >= *answer.hold_until; });
}

void play(State& state, const Scripted& answer, httplib::Response& res) {
    // The hold comes first, so delay_ms runs from the release and not from the request's arrival.
    held(state, answer);
    if (answer.delay_ms > 0) scripted_delay(state, answer.delay_ms);
    res.status = answer.status;
    for (const auto& [name, value] : answer.headers) res.set_header(name, value);
    if (!answer.drop) {
        if (!answer.body.empty()) res.set_content(answer.body, "application/json");
        return;
    }
    cut_body(res, answer.body, answer.cut_after, "application/json");
}

// The handler's own answer, held back, cut or dropped as scripted.
void play_after_handler(State& state, const Scripted& answer, httplib::Response& res) {
    // The handler has already run, so its changes to the state are visible while the answer is
    // still held. The script's status, headers and body are not used on this path.
    held(state, answer);
    if (answer.delay_ms > 0) scripted_delay(state, answer.delay_ms);
    if (answer.drop) {
        std::string type = res.get_header_value("Content-Type");
        if (type.empty()) type = "application/json";
        // cut_body takes the body by value, so this copy survives its clearing of res.body.
        cut_body(res, res.body, answer.cut_after, type);
    }
}

// Turns a control request's body into a script. Only a body that isn't an object or lacks a
// non-empty path is refused; other fields of the wrong type quietly take their defaults.
std::expected<Scripted, std::string> read_script(const std::string& text) {
    auto doc = json::parse_strict(text);
    if (!doc || !doc->is_object()) return std::unexpected("script must be a JSON object");
    Scripted s;
    const auto text_of = [&](const char* key, std::string fallback) {
        const json::Value* v = json::member(*doc, key);
        return v != nullptr && v->is_string() ? v->get<std::string>() : fallback;
    };
    const auto int_of = [&](const char* key, std::int64_t fallback) {
        const json::Value* v = json::member(*doc, key);
        return v != nullptr && v->is_number_integer() ? v->get<std::int64_t>() : fallback;
    };
    s.method = text_of("method", "*");
    s.path = text_of("path", "");
    if (s.path.empty()) return std::unexpected("script needs a path");
    s.status = static_cast<int>(int_of("status", 200));
    if (const json::Value* b = json::member(*doc, "body"); b != nullptr) {
        // A string is sent as its bare text, without JSON quotes; any other value is serialized,
        // so a JSON null becomes the text null.
        s.body = b->is_string() ? b->get<std::string>() : json::write(*b);
    }
    if (const json::Value* h = json::member(*doc, "headers"); h != nullptr && h->is_object()) {
        for (const auto& [name, value] : h->items()) {
            if (value.is_string()) s.headers.emplace_back(name, value.get<std::string>());
        }
    }
    s.delay_ms = static_cast<int>(int_of("delay_ms", 0));
    const json::Value* drop = json::member(*doc, "drop");
    s.drop = drop != nullptr && drop->is_boolean() && drop->get<bool>();
    // Negative values are raised to 0 before the cast, since -1 as std::size_t would be a huge
    // count and cut nothing.
    s.cut_after = static_cast<std::size_t>(std::max<std::int64_t>(0, int_of("cut_after", 0)));
    s.times = static_cast<int>(int_of("times", 1));
    s.nth = static_cast<int>(std::max<std::int64_t>(1, int_of("nth", 1)));
    const json::Value* run_handler = json::member(*doc, "run_handler");
    s.run_handler = run_handler != nullptr && run_handler->is_boolean() && run_handler->get<bool>();
    const json::Value* hold = json::member(*doc, "hold");
    if (hold != nullptr && hold->is_boolean() && hold->get<bool>()) s.hold_until = 0;  // numbered when queued
    return s;
}

// These routes bypass add_route, so control calls don't appear in the request log or use up
// scripts. They have to be registered ahead of the catch-all routes.
void add_control_routes(httplib::Server& server, State& state) {
    server.Get("/__control/health", [](const httplib::Request&, httplib::Response& res) {
        send(res, json_reply(200, json::Value{{"ok", true}}));
    });
    server.Get("/__control/otp", [&state](const httplib::Request& req, httplib::Response& res) {
        std::lock_guard lock(state.mutex);
        const auto it = state.otps.find(req.get_param_value("email"));
        if (it == state.otps.end()) return send(res, json_reply(404, json::Value{{"message", "no code"}}));
        send(res, json_reply(200, json::Value{{"email", it->first}, {"code", it->second.code}, {"type", it->second.type}}));
    });
    server.Get("/__control/requests", [&state](const httplib::Request& req, httplib::Response& res) {
        // A missing parameter reads as an empty string, which every target starts with, so the
        // whole log is returned. The match is against the full target, query included.
        const std::string prefix = req.get_param_value("path");
        std::lock_guard lock(state.mutex);
        json::Value out = json::Value::array();
        for (const Recorded& r : state.requests) {
            if (r.target.starts_with(prefix)) out.push_back(recorded_json(r));
        }
        send(res, json_reply(200, out));
    });
    server.Delete("/__control/requests", [&state](const httplib::Request&, httplib::Response& res) {
        std::lock_guard lock(state.mutex);
        state.requests.clear();
        res.status = 204;
    });
    server.Post("/__control/script", [&state](const httplib::Request& req, httplib::Response& res) {
        auto script = read_script(req.body);
        if (!script) return send(res, json_reply(400, json::Value{{"message", script.error()}}));
        std::lock_guard lock(state.mutex);
        // Numbered under the same lock that queues the script, so hold numbers follow queue order,
        // whichever request arrives first.
        if (script->hold_until) script->hold_until = ++state.holds_queued;
        state.scripts.push_back(std::move(*script));
        res.status = 204;
    });
    // Lets the oldest held answer go (or the next one to be held).
    server.Post("/__control/release", [&state](const httplib::Request&, httplib::Response& res) {
        {
            std::lock_guard lock(state.mutex);
            ++state.releases;
        }
        // Held answers, delays and the flusher all wait on this one condition variable, so
        // notify_one could wake a waiter whose condition is still false and leave the released one
        // asleep.
        state.stopping_cv.notify_all();
        res.status = 204;
    });
    server.Delete("/__control/script", [&state](const httplib::Request&, httplib::Response& res) {
        {
            std::lock_guard lock(state.mutex);
            state.scripts.clear();
            // Answers already taken are copies that clearing the queue doesn't reach; levelling
            // the totals lets them go. It also cancels spare releases: with 3 holds queued and 5
            // releases the total drops to 3, so hold 4 waits again.
            state.releases = state.holds_queued;
        }
        state.stopping_cv.notify_all();
        res.status = 204;
    });
    // {"max_rows": n} caps every GET's rows; null or 0 lifts the cap until the next reset.
    server.Post("/__control/max_rows", [&state](const httplib::Request& req, httplib::Response& res) {
        auto doc = json::parse_strict(req.body);
        // A body that fails to parse or isn't an object counts as no limit, so it lifts the cap
        // and still gets 204.
        const json::Value* n = doc && doc->is_object() ? json::member(*doc, "max_rows") : nullptr;
        std::lock_guard lock(state.mutex);
        if (n != nullptr && n->is_number_unsigned() && n->get<std::uint64_t>() > 0)
            state.max_rows = static_cast<std::size_t>(n->get<std::uint64_t>());
        else
            state.max_rows.reset();
        res.status = 204;
    });
    server.Post("/__control/reset", [&state](const httplib::Request&, httplib::Response& res) {
        {
            std::lock_guard lock(state.mutex);
            state.reset();
        }
        state.stopping_cv.notify_all();
        res.status = 204;
    });
}

void add_worker_routes(httplib::Server& server, State& state) {
    // Usage events are only recorded (see /__control/requests); the worker answers nothing.
    add_route(server, state, "POST", "/worker/telemetry", [](const httplib::Request& req, httplib::Response& res) {
        auto record = json::parse_strict(req.body);
        // add_route has logged the request by now, so a body refused with 400 can be found in the
        // log as well.
        res.status = record && record->is_object() ? 204 : 400;
    });
}

}  // namespace

// Registers handler behind the recording and scripting steps. Each request is logged first, even
// when a script then answers in the handler's place. A method other than the five tested at the
// end registers nothing.
void add_route(httplib::Server& server, State& state, std::string_view method, const std::string& pattern,
               httplib::Server::Handler handler) {
    httplib::Server::Handler wrapped = [&state, handler = std::move(handler)](const httplib::Request& req,
                                                                             httplib::Response& res) {
        {
            std::lock_guard lock(state.mutex);
            Recorded r{req.method, req.target, req.body, req.remote_port, {}};
            for (const auto& [name, value] : req.headers) {
                // httplib adds these four entries itself; leaving them out keeps the log to what
                // the client sent.
                if (name != "REMOTE_ADDR" && name != "REMOTE_PORT" && name != "LOCAL_ADDR" && name != "LOCAL_PORT") {
                    r.headers.emplace_back(name, value);
                }
            }
            state.requests.push_back(std::move(r));
        }
        // The recording lock is released by here, as take_script and the waits in play lock the
        // same mutex. Call this once per request, because each call advances the scripts'
        // counters.
        auto answer = take_script(state, req);
        if (answer && !answer->run_handler) return play(state, *answer, res);
        handler(req, res);
        if (answer) play_after_handler(state, *answer, res);
    };
    if (method == "GET") server.Get(pattern, wrapped);
    if (method == "POST") server.Post(pattern, wrapped);
    if (method == "PUT") server.Put(pattern, wrapped);
    if (method == "PATCH") server.Patch(pattern, wrapped);
    if (method == "DELETE") server.Delete(pattern, wrapped);
}

// state is declared before http so that it is destroyed after it: the registered handlers hold
// references to state.
struct Server::Impl {
    explicit Impl(Config config) : state(std::move(config)) {}
    State state;
    httplib::Server http;
    std::thread thread;
    std::thread flusher;
    int port = 0;
};

Server::Server(Config config) : impl_(std::make_unique<Impl>(std::move(config))) {}

// Destroying a std::thread that is still joinable terminates the process, so the threads are
// joined here if the caller hasn't called stop.
Server::~Server() { stop(); }

// Returns the bound port, or an error text if binding fails, in which case no thread has been
// started.
std::expected<int, std::string> Server::start() {
    State& state = impl_->state;
    {
        std::lock_guard lock(state.mutex);
        state.load();
    }
    httplib::Server& http = impl_->http;
    http.set_exception_handler([](const httplib::Request&, httplib::Response& res, std::exception_ptr) {
        send(res, rest_error(500, "XX000", "internal error"));
    });
    add_auth_routes(http, state);
    add_rest_routes(http, state);
    add_worker_routes(http, state);
    add_pwned_routes(http, state);
    add_send_routes(http, state);
    add_profile_routes(http, state);
    add_team_routes(http, state);
    add_control_routes(http, state);
    add_account_control_routes(http, state);
    // Anything else is recorded too, so that tests can script answers on any path.
    for (std::string_view method : {"GET", "POST", "PUT", "PATCH", "DELETE"}) {
        // httplib takes the first pattern that matches in registration order, so these must stay
        // last or they would shadow routes added after them.
        add_route(http, state, method, ".*", [](const httplib::Request&, httplib::Response& res) {
            send(res, json_reply(404, json::Value{{"message", "not found"}}));
        });
    }

    // Set before binding, which applies them. A run keeps one connection for all its requests:
    // no delayed acknowledgements, and no reconnect after httplib's default of five requests.
    http.set_tcp_nodelay(true);
    http.set_keep_alive_max_count(1'000'000);
    // Port 0 lets the system choose a free port, which the return value and port() then report. A
    // failed bind to a fixed port is mapped to -1 to share the check below.
    const int port = state.config.port == 0 ? http.bind_to_any_port("127.0.0.1")
                                            : (http.bind_to_port("127.0.0.1", state.config.port) ? state.config.port : -1);
    if (port <= 0) return std::unexpected(fmt::format("no se pudo escuchar en 127.0.0.1:{}", state.config.port));
    impl_->port = port;
    impl_->thread = std::thread([&http] { http.listen_after_bind(); });
    if (!state.config.data_file.empty()) {
        impl_->flusher = std::thread([&state] {
            // The lock is held except during the wait, so flush runs with the mutex taken. When
            // stopping ends the wait early, flush runs once more before the loop exits.
            std::unique_lock lock(state.mutex);
            while (!state.stopping) {
                state.stopping_cv.wait_for(lock, std::chrono::seconds(1), [&] { return state.stopping; });
                state.flush();
            }
        });
    }
    while (!http.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // The loop above has seen the listener running, so a caller can send requests as soon as it
    // has the port.
    return port;
}

void Server::stop() {
    // Covers a server that was never started, one whose bind failed and a second call to stop;
    // none of them writes the file.
    if (!impl_ || !impl_->thread.joinable()) return;
    {
        std::lock_guard lock(impl_->state.mutex);
        // Set under the mutex so that a waiter can't test the flag, miss the notify and then go to
        // sleep.
        impl_->state.stopping = true;
    }
    // Must come before the join: the listener thread finishes only after its request workers do,
    // and a worker may be waiting on a hold with no timeout.
    impl_->state.stopping_cv.notify_all();
    impl_->http.stop();
    impl_->thread.join();
    if (impl_->flusher.joinable()) impl_->flusher.join();
    std::lock_guard lock(impl_->state.mutex);
    impl_->state.dirty = true;  // the file is written at stop, changed or not
    impl_->state.flush();
}

// Stays 0 until start has bound a port, and base_url then ends in :0 too.
int Server::port() const { return impl_->port; }

std::string Server::base_url() const { return fmt::format("http://127.0.0.1:{}", impl_->port); }

}  // namespace backend
