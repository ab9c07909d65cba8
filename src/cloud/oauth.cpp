/*
 * Carries a provider sign-in through PKCE: a random verifier and its challenge are made, the
 * challenge and the listener's port go into the authorize address, a loopback listener catches the
 * browser's return, and the code is exchanged together with the verifier for tokens. The listener
 * has to be bound before the address is built, because the system picks the port. While serving it
 * uses an accept thread, a small pool and a stopper thread, which share one Impl. The result
 * reaches the owner through a sink that runs on a pool thread.
 */
#include "cloud/oauth.h"

#include "cloud/auth.h"
#include "common/json.h"
#include "common/text.h"
#include "vault/cloud_session.h"
#include "vault/crypto.h"

#include <fmt/format.h>
#include <httplib.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

namespace embedded {
// Without extern, a const at namespace scope would be local to this file.
extern const std::string_view product_icon_png;
}

namespace cloud::oauth {

namespace {

// Guards waits_override, which a test may set while another thread reads it through waits.
std::mutex waits_mutex;
std::optional<Waits> waits_override;

// A handful of callback requests at most; the library's default pool is sized for servers.
constexpr std::size_t LISTENER_THREADS = 2;
// An idle kept-open connection occupies one of the two pool threads, and stopping waits for the
// pool, so this is kept short.
constexpr time_t LISTENER_KEEP_ALIVE_SECONDS = 1;

// Relies on utf8_lossy changing a text only where it is not valid UTF-8.
bool valid_utf8(std::string_view text) { return text::utf8_lossy(text) == text; }

std::string text_at(const json::Value& object, std::string_view key) {
    const json::Value* value = json::member(object, key);
    return value != nullptr && value->is_string() ? value->get<std::string>() : std::string();
}

using Query = std::map<std::string, std::string>;

// The query as a form decoder reads it ("+" is a space, a repeated key keeps its last value);
// nothing when a key or value does not decode to UTF-8.
std::optional<Query> read_query(const std::string& target) {
    Query query;
    const std::size_t mark = target.find('?');
    if (mark == std::string::npos) return query;
    const std::string_view text = std::string_view(target).substr(mark + 1);
    std::size_t start = 0;
    // The last pair ends at text.size(), which puts start one past it and ends the loop. "a=1&b"
    // has 5 characters: the pairs are 0 to 3 and 4 to 5, then start is 6.
    while (start <= text.size()) {
        const std::size_t end = std::min(text.find('&', start), text.size());
        const std::string_view pair = text.substr(start, end - start);
        if (!pair.empty()) {
            const std::size_t eq = pair.find('=');
            // Without "=" eq is npos and substr takes the whole pair as the key, so a bare "code"
            // is a code with an empty value.
            std::string key = httplib::detail::decode_url(std::string(pair.substr(0, eq)), true);
            std::string value =
                eq == std::string_view::npos ? "" : httplib::detail::decode_url(std::string(pair.substr(eq + 1)), true);
            if (!valid_utf8(key) || !valid_utf8(value)) return std::nullopt;
            query[std::move(key)] = std::move(value);
        }
        start = end + 1;
    }
    return query;
}

CallbackResult read_callback(const Query& query) {
    // A code wins over an error sent with it, even when it is empty. Otherwise error_description
    // is preferred to the shorter error.
    if (auto code = query.find("code"); code != query.end()) return {code->second, ""};
    for (const char* key : {"error_description", "error"}) {
        if (auto found = query.find(key); found != query.end()) return {std::nullopt, found->second};
    }
    return {std::nullopt, std::string(ERR_NO_CODE)};
}

}  // namespace

PendingOAuthLogin::PendingOAuthLogin(std::string access, std::string refresh, std::string user, std::string mail,
                                     std::string salt)
    : access_token(std::move(access)),
      refresh_token(std::move(refresh)),
      user_id(std::move(user)),
      email(std::move(mail)),
      enc_salt(std::move(salt)) {}

PendingOAuthLogin::PendingOAuthLogin(PendingOAuthLogin&& other) noexcept
    : access_token(std::move(other.access_token)),
      refresh_token(std::move(other.refresh_token)),
      user_id(std::move(other.user_id)),
      email(std::move(other.email)),
      enc_salt(std::move(other.enc_salt)) {
    // A moved-from string may keep its characters, as a short one held inside the object can, so
    // the source is wiped at once.
    wipe_text(other.access_token);
    wipe_text(other.refresh_token);
}

PendingOAuthLogin::~PendingOAuthLogin() {
    wipe_text(access_token);
    wipe_text(refresh_token);
}

std::string s256_challenge(std::string_view verifier) {
    std::array<std::uint8_t, 32> digest{};
    // The hash covers the verifier's characters, not the random bytes they encode; S256 is defined
    // that way, and the server repeats the calculation at the exchange.
    crypto::sha256({std::span(reinterpret_cast<const std::uint8_t*>(verifier.data()), verifier.size())}, digest);
    return auth::base64url_encode(digest);
}

PkcePair generate_pkce_pair() {
    std::array<std::uint8_t, 32> random{};
    crypto::random_bytes(random);
    PkcePair pair{auth::base64url_encode(random), ""};
    pair.challenge = s256_challenge(pair.verifier);
    return pair;
}

// The redirect is a query value, so it is written already percent-encoded: port 50123 gives
// "localhost%3A50123%2Fcallback". Its path repeats CALLBACK_PATH by hand, so the two must change
// together.
std::string build_oauth_url(std::string_view provider, std::uint16_t port, std::string_view challenge) {
    return fmt::format(
        "{}/auth/v1/authorize?provider={}&redirect_to=http%3A%2F%2Flocalhost%3A{}%2Fcallback&code_challenge={}"
        "&code_challenge_method=S256",
        client::supabase_url(), provider, port, challenge);
}

Waits waits() {
    std::lock_guard lock(waits_mutex);
    return waits_override.value_or(Waits{});
}

void set_waits_for_testing(std::optional<Waits> value) {
    std::lock_guard lock(waits_mutex);
    waits_override = value;
}

// Built once, on first use; initialisation of a local static is thread-safe, which matters because
// pool threads ask for it. Literal braces in the style rules are doubled because fmt reads single
// ones as placeholders.
const std::string& confirmation_page() {
    // The icon travels inside the page, so the page loads nothing from another host.
    static const std::string page = fmt::format(
        R"(<!DOCTYPE html><html lang="es"><head><meta charset="utf-8"><title>Tessarine</title>)"
        R"(<link rel="icon" type="image/png" href="data:image/png;base64,{}">)"
        R"(<style>*{{box-sizing:border-box;margin:0;padding:0}})"
        R"(body{{font-family:-apple-system,BlinkMacSystemFont,'Segoe UI',sans-serif;display:flex;align-items:center;)"
        R"(justify-content:center;min-height:100vh;background:#24273a;color:#cad3f5}})"
        R"(.card{{text-align:center;padding:40px 32px}}.sign{{font-size:52px;margin-bottom:16px}})"
        R"(h1{{font-size:20px;font-weight:600;margin-bottom:8px}}p{{color:#6e738d;font-size:14px}}</style></head>)"
        R"(<body><div class="card"><div class="sign">✓</div><h1>Autenticación completada</h1>)"
        R"(<p>Puedes cerrar esta pestaña y volver a Tessarine.</p></div></body></html>)",
        crypto::base64_encode(std::span(reinterpret_cast<const std::uint8_t*>(embedded::product_icon_png.data()),
                                        embedded::product_icon_png.size())));
    return page;
}

// Pool threads run handle, serving runs the accept loop and stopper runs watch. The mutex guards
// called and stop_requested, on which the condition variable waits; taken and loop_ended are
// atomic because they are used without it.
struct CallbackListener::Impl {
    httplib::Server server;
    std::uint16_t port = 0;
    Sink sink;
    std::atomic<bool> taken{false};
    std::atomic<bool> loop_ended{false};
    std::thread serving;
    std::thread stopper;
    std::mutex mutex;
    std::condition_variable wake;
    bool called = false;
    bool stop_requested = false;
    bool stopped = false;  // by the owner; only its thread reads it

    void handle(const httplib::Request& req, httplib::Response& res) {
        const auto query = read_query(req.target);
        // Answered before taken is touched, so an unreadable request does not use up the one
        // delivery.
        if (!query) {
            res.status = 400;
            res.set_content("Failed to deserialize query string", "text/plain; charset=utf-8");
            return;
        }
        // The exchange is atomic, so of two simultaneous callbacks only one sees false and reaches
        // the sink; the other just gets the page.
        if (!taken.exchange(true)) {
            // Runs before called is set, so the linger starts only after the owner has the result.
            // The browser's page waits for the sink to return.
            sink(read_callback(*query));
            {
                std::lock_guard lock(mutex);
                // Set under the mutex so that watch cannot miss the wake between testing its
                // condition and falling asleep.
                called = true;
            }
            wake.notify_all();
        }
        res.status = 200;
        res.set_content(confirmation_page(), "text/html; charset=utf-8");
    }

    void start_serving() {
        // The caller is held until the loop runs, because httplib's stop has no effect on a server
        // that is not running yet. loop_ended covers a loop that exits before is_running was seen.
        serving = std::thread([this] {
            server.listen_after_bind();
            loop_ended = true;
        });
        while (!server.is_running() && !loop_ended) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }

    // The stop rule: `linger` after the first callback, or at `listener_limit` without one.
    void watch(Waits limits) {
        {
            std::unique_lock lock(mutex);
            wake.wait_for(lock, limits.listener_limit, [this] { return called || stop_requested; });
            // With the default limits a callback at 10 s stops the server at 10.4 s, and without
            // one it stops at 600 s. A stop request cuts either wait short.
            if (called && !stop_requested) wake.wait_for(lock, limits.linger, [this] { return stop_requested; });
        }
        server.stop();
    }
};

CallbackListener::CallbackListener(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

// Both threads use Impl through a raw pointer, so they are joined before it is freed. Neither this
// nor stop may run inside the sink: the join would wait for the very pool thread it runs on.
CallbackListener::~CallbackListener() { stop(); }

std::expected<std::unique_ptr<CallbackListener>, std::string> CallbackListener::bind() {
    auto impl = std::make_unique<Impl>();
    impl->server.new_task_queue = [] { return new httplib::ThreadPool(LISTENER_THREADS); };
    impl->server.set_keep_alive_timeout(LISTENER_KEEP_ALIVE_SECONDS);
    // Cleared so that a value left by an earlier call is not reported as the reason; if it is
    // still 0 after a failure, the text is "bind failed".
    errno = 0;
    const int port = impl->server.bind_to_any_port("127.0.0.1");
    if (port <= 0) {
        const int error = errno;
        return std::unexpected(
            fmt::format(fmt::runtime(ERR_BIND_FORMAT), error != 0 ? std::strerror(error) : "bind failed"));
    }
    impl->port = static_cast<std::uint16_t>(port);
    // Stays valid when the unique_ptr is moved into the listener, since the Impl itself does not
    // move.
    Impl* self = impl.get();
    impl->server.Get(std::string(CALLBACK_PATH),
                     [self](const httplib::Request& req, httplib::Response& res) { self->handle(req, res); });
    // Without these routes httplib would answer 404 to the other methods; HEAD is served by the
    // Get route.
    const auto not_allowed = [](const httplib::Request&, httplib::Response& res) {
        res.status = 405;
        res.set_header("Allow", "GET,HEAD");
    };
    const std::string path(CALLBACK_PATH);
    impl->server.Post(path, not_allowed);
    impl->server.Put(path, not_allowed);
    impl->server.Patch(path, not_allowed);
    impl->server.Delete(path, not_allowed);
    impl->server.Options(path, not_allowed);
    // The constructor is private, so make_unique cannot be used here.
    return std::unique_ptr<CallbackListener>(new CallbackListener(std::move(impl)));
}

std::uint16_t CallbackListener::port() const { return impl_->port; }

void CallbackListener::serve(Sink sink) {
    // A listener serves once: a second call, or one after stop, is ignored and its sink dropped.
    if (impl_->serving.joinable() || impl_->stopped) return;
    impl_->sink = std::move(sink);
    impl_->start_serving();
    // The limits are read here, so a later override does not affect a listener already serving.
    impl_->stopper = std::thread([self = impl_.get(), limits = waits()] { self->watch(limits); });
}

void CallbackListener::stop() {
    if (!impl_ || impl_->stopped) return;
    impl_->stopped = true;
    // A listener that never served still holds its bound socket, which only the serving loop closes.
    if (!impl_->serving.joinable()) {
        impl_->start_serving();
        // No stopper thread exists in this case, so the server is stopped directly.
        impl_->server.stop();
    }
    {
        std::lock_guard lock(impl_->mutex);
        impl_->stop_requested = true;
    }
    impl_->wake.notify_all();
    // Joined first, because watch makes the server.stop call that lets the serving loop end.
    if (impl_->stopper.joinable()) impl_->stopper.join();
    if (impl_->serving.joinable()) impl_->serving.join();
}

CloudResult<PendingOAuthLogin> exchange_code(client::SupabaseClient& client, std::string_view code,
                                             std::string_view verifier) {
    auto response =
        client.send("POST", client.auth_url("/token?grant_type=pkce"), client.headers(),
                    json::write(json::SortedValue{{"auth_code", code}, {"code_verifier", verifier}}));
    if (!response) return std::unexpected(response.error());
    if (!response->ok()) return std::unexpected(client::friendly_cloud_error(*response, CTX_PROVIDER_LOGIN));
    auto answer = json::parse_strict(response->body);
    // The raw body holds both tokens, so it is wiped before the parse result is even tested.
    wipe_text(response->body);
    if (!answer) return std::unexpected(CloudError::server(answer.error()));

    static const json::Value no_user = json::Value::object();
    const json::Value* user = json::member(*answer, "user");
    // An empty object in place of a missing user lets the lookups below yield empty texts without
    // further tests.
    if (user == nullptr || !user->is_object()) user = &no_user;
    const json::Value* metadata = json::member(*user, "user_metadata");
    PendingOAuthLogin login(text_at(*answer, "access_token"), text_at(*answer, "refresh_token"), text_at(*user, "id"),
                            text_at(*user, "email"), metadata != nullptr ? auth::metadata_enc_salt(*metadata) : "");
    // The parsed tree has its own copies of the tokens, wiped in place through get_ref. The object
    // test comes first because operator[] with a key throws on arrays and scalars.
    if (answer->is_object()) {
        for (const char* token : {"access_token", "refresh_token"}) {
            if (json::Value* v = &(*answer)[token]; v->is_string()) wipe_text(v->get_ref<std::string&>());
        }
    }
    // Only these two are required; the refresh token, email and salt may be empty.
    if (login.access_token.empty() || login.user_id.empty())
        return std::unexpected(CloudError::server(std::string(ERR_INCOMPLETE_ANSWER)));
    return login;
}

}  // namespace cloud::oauth
