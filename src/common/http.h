#pragma once

#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// The one HTTP client of the program (libcurl), with the status texts every peer of ours
// shares: the cloud layer, the updater and the extension bridge.
namespace http {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct Response {
    long status = 0;
    std::string body;
    // False when the connection failed while an error answer's body was being read: the
    // status is known, the body is not to be trusted.
    bool body_complete = true;
    [[nodiscard]] bool ok() const { return status >= 200 && status <= 299; }
};

// A request that got no usable answer: the peer could not be reached (no route, refused,
// name not found, TLS handshake, time-out) or the exchange broke.
struct Error {
    enum class Kind { Network, Server };
    Kind kind = Kind::Server;
    std::string message;

    static Error network(std::string text) { return {Kind::Network, std::move(text)}; }
    static Error server(std::string text) { return {Kind::Server, std::move(text)}; }
};

// One part of a multipart/form-data body. A part with a file name is sent as a file; its
// name is escaped the way browsers do ('"', CR and LF percent-encoded).
struct FormPart {
    std::string name;
    std::string_view data;
    std::optional<std::string> file_name;
    std::optional<std::string> content_type;
};

// One instance serves one operation: requests made through it reuse its connections;
// nothing is shared between instances.
class Client {
public:
    explicit Client(std::chrono::milliseconds total_timeout);
    ~Client();
    Client(Client&&) noexcept;
    Client& operator=(Client&&) noexcept;
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    // A header value that cannot be sent is an Error too; nothing is sent then.
    std::expected<Response, Error> send(std::string_view method, const std::string& url, const Headers& headers,
                                        std::optional<std::string_view> body = std::nullopt);
    // POST of a multipart/form-data body with a random boundary, parts in the order given.
    std::expected<Response, Error> send_form(const std::string& url, const Headers& headers,
                                             const std::vector<FormPart>& parts);

private:
    struct Prepared;
    std::expected<Prepared, Error> prepare(std::string_view method, const std::string& url, const Headers& headers);
    // Runs the request set up by `prepare`; the caller keeps its Prepared alive meanwhile.
    std::expected<Response, Error> perform();

    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// "401 Unauthorized"; a code without a standard phrase gives the number alone.
std::string status_line(long status);
std::string_view reason_phrase(long status);

// RFC 3986 percent-encoding of everything but the unreserved characters: for ids placed in
// a path or a filter value.
std::string encode_component(std::string_view text);

}  // namespace http
