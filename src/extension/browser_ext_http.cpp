// The bridge's HTTP/1.1 server: framing, routing and the cross-origin layer, on asio.
#include "extension/browser_ext.h"

#include "common/diagnostics.h"
#include "common/http.h"
#include "common/json.h"

#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/write.hpp>
#include <fmt/format.h>
#include <openssl/crypto.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <charconv>
#include <chrono>
#include <functional>
#include <mutex>
#include <thread>
#include <variant>

namespace browser_ext {

namespace {

using asio::ip::tcp;

constexpr std::size_t HEAD_LIMIT = 64 * 1024;
constexpr std::size_t HEADER_COUNT_LIMIT = 100;
constexpr std::size_t CHUNK_LINE_LIMIT = 4096;
// These threads run the connections, the accept loop and the searches; a handler that waits for
// the Vault mutex occupies one of them meanwhile.
constexpr std::size_t IO_THREADS = 4;
// After a refusal the client may still be sending; its bytes are read and dropped for a
// while so that it sees the reply instead of a reset.
constexpr std::size_t DRAIN_LIMIT = 8 * 1024 * 1024;
constexpr std::chrono::seconds LINGER{2};
constexpr std::string_view TEXT_PLAIN = "text/plain; charset=utf-8";
constexpr std::string_view VARY = "origin, access-control-request-method, access-control-request-headers";

enum class Route { Status, Search, Fill, Save };

// `path` must equal the target up to its question mark, so /api/fill/ is a 404. `allow` is the
// header text of a 405, and a GET row also serves HEAD.
struct RouteRow {
    std::string_view path;
    std::string_view method;
    std::string_view allow;
    Route route;
};

constexpr std::array<RouteRow, 4> ROUTES{{
    {"/api/status", "GET", "GET,HEAD", Route::Status},
    {"/api/search", "GET", "GET,HEAD", Route::Search},
    {"/api/fill", "POST", "POST", Route::Fill},
    {"/api/save", "POST", "POST", Route::Save},
}};

struct RequestHead {
    std::string method;
    std::string target;
    int minor_version = 1;
    Headers headers;
};

enum class BodyKind { None, Length, Chunked };

// `length` counts for Length; it is 0 for None, which lets on_body finish at once with an empty
// body, and is not used for Chunked.
struct Framing {
    BodyKind kind = BodyKind::None;
    std::size_t length = 0;
};

bool is_tchar(unsigned char c) {
    if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
    return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

// Tests methods and header names. An empty text is no token, and neither is one with a blank, so
// "Host :" is refused.
bool is_token(std::string_view text) {
    return !text.empty() && std::ranges::all_of(text, [](char c) { return is_tchar(static_cast<unsigned char>(c)); });
}

// Every comma-separated element of every field `name`, trimmed, empty ones dropped.
std::vector<std::string_view> list_values(const Headers& headers, std::string_view name) {
    // The views point into `headers`. A Connection field with "keep-alive, close" gives two
    // elements, as do two separate Connection fields with one each.
    std::vector<std::string_view> out;
    for (const auto& [key, value] : headers) {
        if (!iequal(key, name)) continue;
        std::string_view rest = value;
        while (true) {
            const std::size_t comma = rest.find(',');
            if (auto item = trim_ows(rest.substr(0, comma)); !item.empty()) out.push_back(item);
            if (comma == std::string_view::npos) break;
            rest.remove_prefix(comma + 1);
        }
    }
    return out;
}

// Where the head ends (one past its blank line), or npos while it is incomplete.
std::size_t head_end(std::string_view buffer) {
    // Bare newlines are accepted beside CR LF. In GET / HTTP/1.1 CR LF CR LF the first newline is
    // at 15 and the last at 17, so the result is 18.
    for (std::size_t i = buffer.find('\n'); i != std::string_view::npos; i = buffer.find('\n', i + 1)) {
        if (i + 1 < buffer.size() && buffer[i + 1] == '\n') return i + 2;
        if (i + 2 < buffer.size() && buffer[i + 1] == '\r' && buffer[i + 2] == '\n') return i + 3;
    }
    return std::string_view::npos;
}

// Drops a single CR; a second one stays in the line, where parse_head refuses it.
std::string_view without_cr(std::string_view line) {
    if (line.ends_with('\r')) line.remove_suffix(1);
    return line;
}

// The status that refuses a malformed head, or the head.
std::expected<RequestHead, int> parse_head(std::string_view text) {
    RequestHead head;
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        const std::size_t eol = text.find('\n');
        lines.push_back(without_cr(text.substr(0, eol)));
        text = eol == std::string_view::npos ? std::string_view() : text.substr(eol + 1);
    }
    while (!lines.empty() && lines.back().empty()) lines.pop_back();
    if (lines.empty()) return std::unexpected(400);

    const std::string_view request_line = lines.front();
    const std::size_t sp1 = request_line.find(' ');
    // The method ends at the first blank and the target at the second; whatever follows counts as
    // the version. GET /a b HTTP/1.1 therefore has version "b HTTP/1.1" and gets 400, while
    // HTTP/2.0 gets 505.
    const std::size_t sp2 = sp1 == std::string_view::npos ? sp1 : request_line.find(' ', sp1 + 1);
    if (sp2 == std::string_view::npos) return std::unexpected(400);
    const std::string_view method = request_line.substr(0, sp1);
    const std::string_view target = request_line.substr(sp1 + 1, sp2 - sp1 - 1);
    const std::string_view version = request_line.substr(sp2 + 1);
    if (!is_token(method) || target.empty()) return std::unexpected(400);
    for (unsigned char c : target) {
        if (c <= 0x20 || c == 0x7F) return std::unexpected(400);
    }
    if (version == "HTTP/1.1") head.minor_version = 1;
    else if (version == "HTTP/1.0") head.minor_version = 0;
    else return std::unexpected(version.starts_with("HTTP/") ? 505 : 400);
    head.method = method;
    head.target = target;

    if (lines.size() - 1 > HEADER_COUNT_LIMIT) return std::unexpected(431);
    for (std::size_t i = 1; i < lines.size(); ++i) {
        const std::string_view line = lines[i];
        const std::size_t colon = line.find(':');
        // A folded line, which starts with a blank, fails here: either it has no colon or its name
        // is no token.
        if (colon == std::string_view::npos || !is_token(line.substr(0, colon))) return std::unexpected(400);
        const std::string_view value = trim_ows(line.substr(colon + 1));
        for (unsigned char c : value) {
            if ((c < 0x20 && c != '\t') || c == 0x7F) return std::unexpected(400);
        }
        head.headers.emplace_back(line.substr(0, colon), value);
    }
    return head;
}

std::expected<Framing, int> body_framing(const RequestHead& head) {
    const auto codings = list_values(head.headers, "transfer-encoding");
    const auto lengths = list_values(head.headers, "content-length");
    // list_values drops empty elements, so presence is tested apart: a Transfer-Encoding field
    // with no value is refused and not taken for a request without one.
    const bool has_te = std::ranges::any_of(head.headers, [](const auto& h) { return iequal(h.first, "transfer-encoding"); });
    if (has_te) {
        // With both fields present the end of the body would be ambiguous, and chunked has to be
        // the last coding for the chunks to mark that end.
        if (head.minor_version == 0 || !lengths.empty() || codings.empty() || !iequal(codings.back(), "chunked"))
            return std::unexpected(400);
        return Framing{BodyKind::Chunked, 0};
    }
    const bool has_cl = std::ranges::any_of(head.headers, [](const auto& h) { return iequal(h.first, "content-length"); });
    if (!has_cl) return Framing{};
    if (lengths.empty()) return std::unexpected(400);
    std::size_t length = 0;
    // Repeated lengths must agree: "5, 5" is a body of 5 bytes, "5, 6" is refused.
    for (std::size_t i = 0; i < lengths.size(); ++i) {
        std::size_t value = 0;
        const auto [end, ec] = std::from_chars(lengths[i].data(), lengths[i].data() + lengths[i].size(), value);
        // Refuses signs, trailing characters and values too large for size_t; the whole element
        // has to be digits.
        if (ec != std::errc() || end != lengths[i].data() + lengths[i].size()) return std::unexpected(400);
        if (i > 0 && value != length) return std::unexpected(400);
        length = value;
    }
    // A length of 0 is the same as no body, so such a request does not force the connection closed
    // in on_head.
    return Framing{length == 0 ? BodyKind::None : BodyKind::Length, length};
}

// application/json or application/<anything>+json, parameters allowed.
bool is_json_content_type(const Headers& headers) {
    const std::optional<std::string_view> value = first_header(headers, "content-type");
    if (!value) return false;
    // With no semicolon find gives npos and the whole value is kept. "application/vnd.api+json;
    // charset=utf-8" is cut to application/vnd.api+json, whose part after the last plus is json.
    const std::string_view essence = trim_ows(value->substr(0, value->find(';')));
    const std::size_t slash = essence.find('/');
    if (slash == std::string_view::npos) return false;
    const std::string_view type = essence.substr(0, slash);
    const std::string_view subtype = essence.substr(slash + 1);
    if (!is_token(type) || !is_token(subtype) || !iequal(type, "application")) return false;
    if (iequal(subtype, "json")) return true;
    const std::size_t plus = subtype.rfind('+');
    return plus != std::string_view::npos && iequal(subtype.substr(plus + 1), "json");
}

Reply text_reply(int status, std::string text) { return Reply{status, std::move(text), std::string(TEXT_PLAIN), {}}; }

Reply buffer_failure(int status, std::string_view reason) {
    return text_reply(status, fmt::format("{}{}", ERR_BUFFER, reason));
}

// These headers allow any origin, so what decides who gets entry data is the token test in the
// handlers.
Reply with_cors(Reply reply, bool preflight) {
    reply.headers.emplace_back("access-control-allow-origin", "*");
    if (preflight) {
        reply.headers.emplace_back("access-control-allow-methods", "*");
        reply.headers.emplace_back("access-control-allow-headers", "*");
    } else {
        reply.headers.emplace_back("access-control-expose-headers", "*");
    }
    reply.headers.emplace_back("vary", VARY);
    return reply;
}

// The reply that needs nothing of the body, the search to batch, or the route that
// still wants the body.
std::variant<Reply, Route, SearchQuery> route_head(const vault::SharedVault& state, const RequestHead& head) {
    // Answered before the path is looked up, so a preflight for an unknown path gets 200 as well.
    if (head.method == "OPTIONS") return with_cors(Reply{200, {}, {}, {}}, true);
    const std::string_view target = head.target;
    const std::size_t question = target.find('?');
    const std::string_view path = target.substr(0, question);
    const auto row = std::ranges::find(ROUTES, path, &RouteRow::path);
    if (row == ROUTES.end()) return with_cors(Reply{404, {}, {}, {}}, false);
    const bool served = head.method == row->method || (row->method == "GET" && head.method == "HEAD");
    if (!served) {
        Reply refused{405, {}, {}, {{"allow", std::string(row->allow)}}};
        return with_cors(std::move(refused), false);
    }
    switch (row->route) {
        case Route::Status: return with_cors(handle_status(state), false);
        case Route::Search: {
            const std::string_view query = question == std::string_view::npos ? "" : target.substr(question + 1);
            auto parsed = parse_search_query(query);
            if (!parsed) return with_cors(text_reply(400, fmt::format("{}{}", ERR_QUERY, parsed.error())), false);
            return std::move(*parsed);
        }
        case Route::Fill:
        case Route::Save:
            // Judged from the head alone, before the body is read; the token is tested later, in
            // the handler, once the body has been parsed.
            if (!is_json_content_type(head.headers))
                return with_cors(text_reply(415, std::string(ERR_CONTENT_TYPE)), false);
            return row->route;
    }
    return with_cors(Reply{404, {}, {}, {}}, false);
}

// JSON syntax and record shape are judged before the handler tests the token, so 400 and 422 come
// ahead of 401 and 403.
Reply route_body(const vault::SharedVault& state, Route route, const RequestHead& head, std::string_view body) {
    auto value = json::parse_strict(body);
    if (!value) {
        // A repeated key is a record of the wrong shape, not broken JSON.
        const int status = value.error().starts_with("duplicate field `") ? 422 : 400;
        return text_reply(status, fmt::format("{}{}", status == 422 ? ERR_SHAPE : ERR_SYNTAX, value.error()));
    }
    if (route == Route::Fill) {
        auto request = fill_req_from_json(*value);
        if (!request) return text_reply(422, fmt::format("{}{}", ERR_SHAPE, request.error()));
        return handle_fill(state, head.headers, *request);
    }
    auto request = save_req_from_json(*value);
    if (!request) return text_reply(422, fmt::format("{}{}", ERR_SHAPE, request.error()));
    return handle_save(state, head.headers, *request);
}

std::string serialize(const Reply& reply, bool head_only, bool close) {
    std::string out = fmt::format("HTTP/1.1 {}\r\n", http::status_line(reply.status));
    for (const auto& [name, value] : reply.headers) out += fmt::format("{}: {}\r\n", name, value);
    if (!reply.content_type.empty()) out += fmt::format("content-type: {}\r\n", reply.content_type);
    // For a HEAD request this is the size the GET body would have, though no body follows.
    out += fmt::format("content-length: {}\r\n", reply.body.size());
    if (close) out += "connection: close\r\n";
    out += "\r\n";
    if (!head_only) out += reply.body;
    return out;
}

// Gathers the searches that arrive while one is being read, so that every waiting search
// shares the next read of the vault. The queue lives only as long as its requests.
class SearchBatcher : public std::enable_shared_from_this<SearchBatcher> {
public:
    using Done = std::function<void(Reply)>;

    SearchBatcher(vault::SharedVault state, asio::io_context& io) : state_(std::move(state)), io_(io) {}

    void submit(Headers headers, SearchQuery query, Done done) {
        bool start = false;
        {
            std::lock_guard lock(mutex_);
            queue_.push_back({std::move(headers), std::move(query), std::move(done)});
            // exchange returns the old flag, so just the caller that turns it from false to true
            // posts a drain; later ones leave their search in the queue for it.
            start = !std::exchange(draining_, true);
        }
        // The captured pointer keeps the batcher alive until drain has run.
        if (start) asio::post(io_, [self = shared_from_this()] { self->drain(); });
    }

private:
    struct Pending {
        Headers headers;
        SearchQuery query;
        Done done;
    };

    void drain() {
        for (;;) {
            std::vector<Pending> batch;
            {
                std::lock_guard lock(mutex_);
                // The empty test and the flag change share one hold of the mutex. Otherwise a
                // search queued between them would see draining_ still true, start no drain and
                // wait for the next submit.
                if (queue_.empty()) {
                    draining_ = false;
                    return;
                }
                // Frees the queue for new searches while this batch is read; they form the next
                // batch.
                batch.swap(queue_);
            }
            std::vector<SearchTicket> tickets;
            tickets.reserve(batch.size());
            // The tickets point into `batch`, which must keep its size and its headers until
            // read_for_search returns.
            for (const Pending& pending : batch) tickets.push_back({&pending.headers, 0});
            auto entries = std::make_shared<const std::vector<SearchEntry>>(read_for_search(state_, tickets));
            for (std::size_t i = 0; i < batch.size(); ++i) {
                // Replies are built in parallel on the I/O threads, outside the Vault mutex.
                asio::post(io_, [entries, status = tickets[i].status, query = std::move(batch[i].query),
                                 done = std::move(batch[i].done)] {
                    done(search_reply(SearchTicket{nullptr, status}, *entries, query));
                });
            }
        }
    }

    vault::SharedVault state_;
    asio::io_context& io_;
    std::mutex mutex_;
    std::vector<Pending> queue_;
    bool draining_ = false;
};

// One client connection: reads a request, answers it, and goes on while the client keeps
// the connection. Status, fill and save run on the I/O thread and block only on the Vault
// mutex; searches go to the batcher and answer when their batch is read.
class Connection : public std::enable_shared_from_this<Connection> {
public:
    Connection(tcp::socket socket, vault::SharedVault state, std::shared_ptr<SearchBatcher> searches,
               const Limits& limits, std::shared_ptr<std::atomic<std::size_t>> open)
        : socket_(std::move(socket)),
          linger_(socket_.get_executor()),
          deadline_(socket_.get_executor()),
          limits_(limits),
          open_(std::move(open)),
          state_(std::move(state)),
          searches_(std::move(searches)) {}
    // Gives back the slot that accept() counted before it made the connection.
    ~Connection() { open_->fetch_sub(1); }

    // Separate from the constructor because shared_from_this needs an owning shared_ptr to exist.
    void start() {
        arm_deadline(limits_.head_timeout);
        process();
    }

private:
    // What the buffered bytes are read as. Head leads to Body or ChunkSize; ChunkSize and
    // ChunkData alternate until a size of 0 leads to Trailers; respond returns to Head when the
    // connection stays open.
    enum class Phase { Head, Body, ChunkSize, ChunkData, Trailers };

    // The handler holds a shared_ptr to the connection, which keeps it alive while the read is
    // pending. New bytes are appended to buffer_ and process() runs the current phase again, so a
    // phase that lacks bytes must leave its state fit for a second run.
    void read_more() {
        socket_.async_read_some(asio::buffer(chunk_), [self = shared_from_this()](std::error_code ec, std::size_t n) {
            if (ec) return self->read_failed(ec);
            self->buffer_.append(self->chunk_.data(), n);
            self->process();
        });
    }

    void read_failed(const std::error_code& ec) {
        if (phase_ == Phase::Head) return close();
        respond(with_cors(buffer_failure(400, ec.message()), false), true);
    }

    void process() {
        switch (phase_) {
            case Phase::Head: return on_head();
            case Phase::Body: return on_body();
            case Phase::ChunkSize: return on_chunk_size();
            case Phase::ChunkData: return on_chunk_data();
            case Phase::Trailers: return on_trailers();
        }
    }

    void on_head() {
        // Blank lines ahead of a request are tolerated, as HTTP asks.
        while (buffer_.starts_with("\r\n") || buffer_.starts_with("\n")) buffer_.erase(0, buffer_[0] == '\r' ? 2 : 1);
        const std::size_t end = head_end(buffer_);
        // Without an end, more bytes are read until the buffer passes HEAD_LIMIT; a head that is
        // complete but longer is refused as well.
        if (end == std::string::npos || end > HEAD_LIMIT) {
            if (end != std::string::npos || buffer_.size() > HEAD_LIMIT) return refuse_head(431);
            return read_more();
        }
        auto head = parse_head(std::string_view(buffer_).substr(0, end));
        buffer_.erase(0, end);
        if (!head) return refuse_head(head.error());
        head_ = std::move(*head);
        // From here until the body is awaited the time is the server's own, such as a wait for the
        // vault, and does not count against the client.
        deadline_.cancel();
        auto framing = body_framing(head_);
        if (!framing) return refuse_head(framing.error());
        framing_ = *framing;

        auto routed = route_head(state_, head_);
        // A body left unread would be taken for the next request.
        const bool close_after_head = framing_.kind != BodyKind::None || !keep_alive();
        if (auto* reply = std::get_if<Reply>(&routed)) return respond(std::move(*reply), close_after_head);
        if (auto* query = std::get_if<SearchQuery>(&routed)) {
            auto done = [self = shared_from_this(), close_after_head](Reply reply) {
                // The batcher calls `done` on one of the I/O threads; posting to the socket's
                // executor brings the reply back onto the connection's strand.
                asio::post(self->socket_.get_executor(), [self, close_after_head, reply = std::move(reply)]() mutable {
                    self->respond(with_cors(std::move(reply), false), close_after_head);
                });
            };
            // The headers are copied, since respond still needs head_ to tell HEAD from GET. No
            // read is started until the reply is written.
            return searches_->submit(head_.headers, std::move(*query), std::move(done));
        }
        route_ = std::get<Route>(routed);
        body_.clear();
        if (framing_.kind != BodyKind::None) arm_deadline(limits_.body_timeout);
        // Refused before more of the body is awaited: 2097152 passes, 2097153 gets 413. A chunked
        // body is measured chunk by chunk instead.
        if (framing_.kind == BodyKind::Length && framing_.length > BODY_LIMIT)
            return respond(with_cors(buffer_failure(413, ERR_LENGTH_LIMIT), false), true);
        phase_ = framing_.kind == BodyKind::Chunked ? Phase::ChunkSize : Phase::Body;
        if (expects_continue() && buffer_.empty() && framing_.kind != BodyKind::None) {
            // Static, because async_write does not copy the bytes and returns before they are
            // sent.
            static constexpr std::string_view CONTINUE = "HTTP/1.1 100 Continue\r\n\r\n";
            return asio::async_write(socket_, asio::buffer(CONTINUE), [self = shared_from_this()](std::error_code ec, std::size_t) {
                if (ec) return self->close();
                self->process();
            });
        }
        process();
    }

    void on_body() {
        if (buffer_.size() < framing_.length) return read_more();
        body_.assign(buffer_, 0, framing_.length);
        buffer_.erase(0, framing_.length);
        answer();
    }

    void on_chunk_size() {
        const std::size_t eol = buffer_.find('\n');
        if (eol == std::string::npos) {
            if (buffer_.size() > CHUNK_LINE_LIMIT) return body_failed("invalid chunk size line");
            return read_more();
        }
        std::string_view line = without_cr(std::string_view(buffer_).substr(0, eol));
        // Chunk extensions are dropped: 1A;name=x is a chunk of 26 bytes.
        line = trim_ows(line.substr(0, line.find(';')));
        std::size_t size = 0;
        const auto [end, ec] = std::from_chars(line.data(), line.data() + line.size(), size, 16);
        // An 0x prefix, a sign or an overflowing size ends up here: parsing must consume the line
        // to its end.
        if (line.empty() || ec != std::errc() || end != line.data() + line.size())
            return body_failed("invalid chunk size line");
        buffer_.erase(0, eol + 1);
        if (size == 0) {
            phase_ = Phase::Trailers;
            return process();
        }
        // Written as a subtraction so that a huge size cannot overflow a sum. body_ stays within
        // BODY_LIMIT because each chunk passes this test first: with 2000000 bytes held, 97152
        // more are allowed.
        if (size > BODY_LIMIT - body_.size())
            return respond(with_cors(buffer_failure(413, ERR_LENGTH_LIMIT), false), true);
        chunk_left_ = size;
        phase_ = Phase::ChunkData;
        process();
    }

    void on_chunk_data() {
        if (chunk_left_ > 0) {
            const std::size_t take = std::min(chunk_left_, buffer_.size());
            body_.append(buffer_, 0, take);
            buffer_.erase(0, take);
            chunk_left_ -= take;
            if (chunk_left_ > 0) return read_more();
        }
        if (buffer_.starts_with("\r\n") || buffer_.starts_with("\n")) {
            buffer_.erase(0, buffer_[0] == '\r' ? 2 : 1);
            phase_ = Phase::ChunkSize;
            return process();
        }
        // A lone CR or nothing may still grow into a line end; two other bytes cannot.
        if (buffer_.size() < 2) return read_more();
        body_failed("invalid chunk end");
    }

    // Trailer fields are read and dropped line by line up to the blank line; they do not reach
    // head_.
    void on_trailers() {
        const std::size_t eol = buffer_.find('\n');
        if (eol == std::string::npos) {
            if (buffer_.size() > HEAD_LIMIT) return body_failed("trailers too large");
            return read_more();
        }
        const bool last = without_cr(std::string_view(buffer_).substr(0, eol)).empty();
        buffer_.erase(0, eol + 1);
        if (last) return answer();
        process();
    }

    // Closes the connection, because the start of the next request cannot be found after a broken
    // body.
    void body_failed(std::string_view reason) { respond(with_cors(buffer_failure(400, reason), false), true); }

    void refuse_head(int status) { respond(Reply{status, {}, {}, {}}, true); }

    void answer() {
        Reply reply = with_cors(route_body(state_, route_, head_, body_), false);
        // A save carries a password, so the body is wiped once the reply has been built.
        OPENSSL_cleanse(body_.data(), body_.size());
        body_.clear();
        respond(std::move(reply), !keep_alive());
    }

    // HTTP/1.0 connections are closed after one reply even when asked to stay; HTTP/1.1 ones stay
    // open unless a Connection element says close.
    [[nodiscard]] bool keep_alive() const {
        if (head_.minor_version == 0) return false;
        return std::ranges::none_of(list_values(head_.headers, "connection"),
                                    [](std::string_view token) { return iequal(token, "close"); });
    }

    [[nodiscard]] bool expects_continue() const {
        const auto expect = first_header(head_.headers, "expect");
        return head_.minor_version == 1 && expect && iequal(*expect, "100-continue");
    }

    // A client that stops sending part-way through a request loses its connection, so a stalled
    // head or body cannot hold a socket for ever.
    void arm_deadline(std::chrono::milliseconds limit) {
        // Setting a new expiry cancels the earlier wait, whose handler then gets an error and does
        // nothing, so one limit is in force at a time.
        deadline_.expires_after(limit);
        deadline_.async_wait([self = shared_from_this()](std::error_code ec) {
            if (!ec) self->close();
        });
    }

    void respond(Reply reply, bool close_after) {
        deadline_.cancel();
        // A member, since async_write needs the bytes until its handler runs. The reply may hold a
        // password, so its body is wiped right after the copy and out_ after the write.
        out_ = serialize(reply, head_.method == "HEAD", close_after);
        OPENSSL_cleanse(reply.body.data(), reply.body.size());
        asio::async_write(socket_, asio::buffer(out_),
                          [self = shared_from_this(), close_after](std::error_code ec, std::size_t) {
                              OPENSSL_cleanse(self->out_.data(), self->out_.size());
                              self->out_.clear();
                              if (ec) return self->close();
                              if (close_after) return self->close_gracefully();
                              // The phase is reset before process() runs, which goes at once over
                              // bytes of a next request already in buffer_. An idle connection
                              // waits under the head timeout.
                              self->phase_ = Phase::Head;
                              self->head_ = {};
                              self->arm_deadline(self->limits_.head_timeout);
                              self->process();
                          });
    }

    void close_gracefully() {
        std::error_code ignored;
        // Ends the sending side while still receiving, so the client can read the reply to its
        // end.
        socket_.shutdown(tcp::socket::shutdown_send, ignored);
        linger_.expires_after(LINGER);
        linger_.async_wait([self = shared_from_this()](std::error_code ec) {
            if (!ec) self->close();
        });
        drain();
    }

    void drain() {
        socket_.async_read_some(asio::buffer(chunk_), [self = shared_from_this()](std::error_code ec, std::size_t n) {
            self->drained_ += n;
            // Stops when the client closes, when a read fails or after more than DRAIN_LIMIT
            // bytes; the linger timer closes the socket if none of these comes in time.
            if (ec || self->drained_ > DRAIN_LIMIT) {
                self->linger_.cancel();
                return self->close();
            }
            self->drain();
        });
    }

    // Can run twice: when the linger timer closes the socket, the pending drain read fails and
    // calls it again. Errors are ignored, so the second call changes nothing.
    void close() {
        deadline_.cancel();
        std::error_code ignored;
        socket_.shutdown(tcp::socket::shutdown_both, ignored);
        socket_.close(ignored);
    }

    // Declared first because both timers are built from its executor.
    tcp::socket socket_;
    asio::steady_timer linger_;
    asio::steady_timer deadline_;
    const Limits limits_;
    std::shared_ptr<std::atomic<std::size_t>> open_;
    std::size_t drained_ = 0;
    vault::SharedVault state_;
    std::shared_ptr<SearchBatcher> searches_;
    std::array<char, 16 * 1024> chunk_{};
    // Bytes received and not yet consumed; it can run past the current request into the next one.
    std::string buffer_;
    Phase phase_ = Phase::Head;
    RequestHead head_;
    Framing framing_;
    Route route_ = Route::Status;
    std::size_t chunk_left_ = 0;
    std::string body_;
    std::string out_;
};

// Owns the I/O context, the listener and the threads. Call bind() and then run(), once each;
// port() needs the bound listener.
class AsioServer final : public Server {
public:
    AsioServer(vault::SharedVault state, Limits limits)
        : state_(std::move(state)),
          limits_(limits),
          acceptor_(io_),
          searches_(std::make_shared<SearchBatcher>(state_, io_)) {}

    ~AsioServer() override {
        // stop() makes io_.run() return without waiting for open connections, and the threads use
        // `this`, so they are joined before the members go.
        io_.stop();
        for (auto& thread : threads_) thread.join();
    }

    std::expected<void, std::string> bind(std::uint16_t port) {
        std::error_code ec;
        const tcp::endpoint endpoint(asio::ip::make_address_v4("127.0.0.1"), port);
        acceptor_.open(endpoint.protocol(), ec);
        if (!ec) acceptor_.set_option(tcp::acceptor::reuse_address(true), ec);
        if (!ec) acceptor_.bind(endpoint, ec);
        if (!ec) acceptor_.listen(asio::socket_base::max_listen_connections, ec);
        if (ec) return std::unexpected(ec.message());
        return {};
    }

    void run() {
        // Queued before the threads start, because io_.run() returns as soon as the context has no
        // work.
        accept();
        for (std::size_t i = 0; i < IO_THREADS; ++i) {
            threads_.emplace_back([this] {
                // A failure inside one request (memory exhausted) must not end the bridge.
                for (;;) {
                    try {
                        // Returns normally once the context is stopped; after a throw the loop
                        // enters it again on the same thread.
                        io_.run();
                        return;
                    } catch (...) {
                    }
                }
            });
        }
    }

    [[nodiscard]] std::uint16_t port() const override { return acceptor_.local_endpoint().port(); }

private:
    void accept() {
        // Each connection on its own strand: its read, write and linger timer never overlap.
        acceptor_.async_accept(asio::make_strand(io_), [this](std::error_code ec, tcp::socket socket) {
            if (ec == asio::error::operation_aborted) return;
            if (!ec) {
                std::error_code ignored;
                // fetch_add returns the count before this socket: with a cap of 256 the 257th sees
                // 256, takes its count back and is closed.
                if (open_->fetch_add(1) >= limits_.max_connections) {
                    open_->fetch_sub(1);
                    socket.close(ignored);
                } else {
                    socket.set_option(tcp::no_delay(true), ignored);
                    // No list of connections is kept; the handlers queued by start() own it.
                    std::make_shared<Connection>(std::move(socket), state_, searches_, limits_, open_)->start();
                }
            }
            accept();
        });
    }

    vault::SharedVault state_;
    const Limits limits_;
    std::shared_ptr<std::atomic<std::size_t>> open_ = std::make_shared<std::atomic<std::size_t>>(0);
    // Declared before the acceptor, which must be destroyed while its context still exists.
    asio::io_context io_;
    tcp::acceptor acceptor_;
    std::shared_ptr<SearchBatcher> searches_;
    std::vector<std::thread> threads_;
};

}  // namespace

std::expected<std::unique_ptr<Server>, std::string> start_server(vault::SharedVault state, std::uint16_t port,
                                                                 Limits limits) {
    auto server = std::make_unique<AsioServer>(std::move(state), limits);
    if (auto bound = server->bind(port); !bound) return std::unexpected(bound.error());
    server->run();
    return server;
}

void serve_browser_ext(vault::SharedVault state, std::uint16_t port) {
    auto server = start_server(std::move(state), port);
    if (!server) {
        diag::write("warn", LOG_TARGET, fmt::format("{}{}", ERR_BIND, server.error()));
        return;
    }
    // The bridge serves until the process ends; nobody stops it.
    (void)server->release();
}

}  // namespace browser_ext
