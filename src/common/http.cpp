/*
 * Sends HTTP requests over one libcurl handle per client and turns each outcome into a response or
 * a typed error. Plain and form requests take the same path: prepare resets the handle and sets
 * the common options, the sender adds the body, and perform runs the transfer. The handle only
 * borrows the header list and the form, so the Prepared object that owns them must live until
 * perform returns. A completed exchange counts as a response whatever its status, a 404 included.
 */
#include "common/http.h"

#include <curl/curl.h>
#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <utility>

namespace http {

namespace {

// libcurl's global set-up must come before the first handle; the once flag lets several threads
// build clients at the same time.
void global_init() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Bytes 0-8, 10-31 and 127 cannot travel in a header value.
bool header_value_ok(std::string_view value) {
    for (unsigned char c : value) {
        if ((c < 32 && c != '\t') || c == 127) return false;
    }
    return true;
}

// A failure to reach the peer at all (no route, refused, name not found, TLS handshake)
// and a time-out are "no connection"; everything else is the server's fault.
bool is_network_failure(CURLcode code) {
    switch (code) {
        case CURLE_COULDNT_RESOLVE_PROXY:
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_COULDNT_CONNECT:
        case CURLE_SSL_CONNECT_ERROR:
        case CURLE_PEER_FAILED_VERIFICATION:
        case CURLE_OPERATION_TIMEDOUT: return true;
        default: return false;
    }
}

// Where an answer's body goes; the first piece reserves the announced length (capped, as a
// peer may announce anything), so that a large listing is not copied over and over as it grows.
struct BodySink {
    CURL* curl;
    std::string* body;
};

constexpr curl_off_t RESERVE_CAP = 64 * 1024 * 1024;

// libcurl calls this for each piece of the body as it arrives. Returning anything but the full
// byte count would make it abort the transfer.
std::size_t collect_body(char* data, std::size_t size, std::size_t count, void* user) {
    auto* sink = static_cast<BodySink*>(user);
    if (sink->body->empty()) {
        // Stays -1 when the peer announces no length, and nothing is reserved then. The cap limits
        // just the reservation: a 100 MiB body reserves 64 MiB and grows from there.
        curl_off_t announced = -1;
        if (curl_easy_getinfo(sink->curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced) == CURLE_OK && announced > 0)
            sink->body->reserve(static_cast<std::size_t>(std::min(announced, RESERVE_CAP)));
    }
    sink->body->append(data, size * count);
    return size * count;
}

}  // namespace

// Owns the handle and with it the open connections. The time-out is kept here because each prepare
// clears the handle's options.
struct Client::Impl {
    CURL* curl = nullptr;
    std::chrono::milliseconds timeout;
    ~Impl() {
        if (curl != nullptr) curl_easy_cleanup(curl);
    }
};

Client::Client(std::chrono::milliseconds total_timeout) : impl_(std::make_unique<Impl>()) {
    global_init();
    impl_->curl = curl_easy_init();
    // Nothing about building the client depends on input: a failure here is a broken install.
    if (impl_->curl == nullptr) {
        fmt::print(stderr, "libcurl: no se pudo crear el cliente HTTP\n");
        std::abort();
    }
    impl_->timeout = total_timeout;
}

// Defined here because destroying or moving the pointer needs the complete Impl. A moved-from
// client has no Impl and must not send until another client is assigned to it.
Client::~Client() = default;
Client::Client(Client&&) noexcept = default;
Client& Client::operator=(Client&&) noexcept = default;

// Owns the memory the handle refers to during one request. Moving leaves nulls behind, so the list
// and the form are freed once; libcurl ignores a null in both calls.
struct Client::Prepared {
    curl_slist* list = nullptr;
    curl_mime* mime = nullptr;
    std::string verb;
    Prepared() = default;
    Prepared(Prepared&& other) noexcept
        : list(std::exchange(other.list, nullptr)), mime(std::exchange(other.mime, nullptr)),
          verb(std::move(other.verb)) {}
    Prepared& operator=(Prepared&&) = delete;
    ~Prepared() {
        curl_slist_free_all(list);
        curl_mime_free(mime);
    }
};

// Gathers the headers and puts the handle in a known state, without contacting the peer. An empty
// value needs its own spelling because curl reads "Name:" with nothing after it as an order to
// drop that header.
std::expected<Client::Prepared, Error> Client::prepare(std::string_view method, const std::string& url,
                                                       const Headers& headers) {
    Prepared prepared;
    for (const auto& [name, value] : headers) {
        if (!header_value_ok(name) || !header_value_ok(value))
            return std::unexpected(Error::server(fmt::format("valor de cabecera HTTP no válido ({})", name)));
        // "Name;" is curl's spelling of a header with an empty value.
        const std::string line = value.empty() ? name + ";" : name + ": " + value;
        // A failed append returns null and leaves the old list intact, so the result is checked
        // before it replaces the list that Prepared will free.
        curl_slist* next = curl_slist_append(prepared.list, line.c_str());
        if (next == nullptr) return std::unexpected(Error::server("sin memoria para las cabeceras"));
        prepared.list = next;
    }
    // Without an explicit Expect curl would pause larger bodies for a "100 Continue".
    prepared.list = curl_slist_append(prepared.list, "Expect:");
    prepared.verb = std::string(method);

    CURL* curl = impl_->curl;
    // Clears the options of the previous request but keeps live connections for reuse.
    curl_easy_reset(curl);
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    // Other schemes, such as file:, end in an error. Redirects stay off, libcurl's default, so a
    // 3xx answer goes back to the caller as it is.
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(impl_->timeout.count()));
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, prepared.list);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect_body);
    return prepared;
}

std::expected<Response, Error> Client::perform() {
    CURL* curl = impl_->curl;
    Response response;
    // Starts empty, which shows below whether libcurl wrote a text of its own. The buffer lives in
    // this stack frame, so the handle must forget it before the return.
    char error_text[CURL_ERROR_SIZE] = {};
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error_text);
    BodySink sink{curl, &response.body};
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &sink);
    const CURLcode code = curl_easy_perform(curl);
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &response.status);
    // The header list and form belong to the caller's request; the handle must not keep them.
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, nullptr);
    curl_easy_setopt(curl, CURLOPT_MIMEPOST, nullptr);
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, nullptr);
    if (code == CURLE_OK) return response;

    std::string description = error_text[0] != '\0' ? error_text : curl_easy_strerror(code);
    // An error answer whose body broke off still carries its status: the caller words it.
    if (response.status >= 100 && !response.ok()) {
        response.body_complete = false;
        return response;
    }
    // Reached without a status, or with a 2xx whose body broke off: a partial success is not
    // handed out as a response. After a 200, a time-out gives a network error and a body cut short
    // a server error.
    if (is_network_failure(code)) return std::unexpected(Error::network(std::move(description)));
    return std::unexpected(Error::server(std::move(description)));
}

std::expected<Response, Error> Client::send(std::string_view method, const std::string& url, const Headers& headers,
                                           std::optional<std::string_view> body) {
    auto prepared = prepare(method, url, headers);
    if (!prepared) return std::unexpected(std::move(prepared.error()));
    CURL* curl = impl_->curl;
    const std::string& verb = prepared->verb;
    if (verb == "GET") {
        curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
    } else {
        curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, verb.c_str());
    }
    if (body) {
        // The explicit size lets the body hold NUL bytes and spares the view a terminator. libcurl
        // does not copy these bytes, so they must stay valid until perform returns.
        curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->size()));
        curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body->data());
    } else if (verb != "GET" && verb != "HEAD") {
        // Sends an explicit zero length with methods such as POST, which would otherwise go out
        // without a Content-Length.
        curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t{0});
        curl_easy_setopt(curl, CURLOPT_POSTFIELDS, "");
    }
    // A HEAD answer may announce a length but carries no body; without this option libcurl would
    // wait for one.
    if (verb == "HEAD") curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
    return perform();
}

std::expected<Response, Error> Client::send_form(const std::string& url, const Headers& headers,
                                                const std::vector<FormPart>& parts) {
    auto prepared = prepare("POST", url, headers);
    if (!prepared) return std::unexpected(std::move(prepared.error()));
    CURL* curl = impl_->curl;
    // Held by Prepared from the start, so an early return below also frees the parts added so far.
    prepared->mime = curl_mime_init(curl);
    if (prepared->mime == nullptr) return std::unexpected(Error::server("sin memoria para el formulario"));
    for (const FormPart& part : parts) {
        // A part's type becomes a header line of its own; no control byte may break out of it.
        if (part.content_type && !header_value_ok(*part.content_type))
            return std::unexpected(Error::server(fmt::format("tipo de la parte {} no válido", part.name)));
        // libcurl copies the name, data, file name and type into the part, so the form does not
        // depend on the caller's strings.
        curl_mimepart* added = curl_mime_addpart(prepared->mime);
        if (added == nullptr || curl_mime_name(added, part.name.c_str()) != CURLE_OK ||
            curl_mime_data(added, part.data.data(), part.data.size()) != CURLE_OK ||
            (part.file_name && curl_mime_filename(added, part.file_name->c_str()) != CURLE_OK) ||
            (part.content_type && curl_mime_type(added, part.content_type->c_str()) != CURLE_OK))
            return std::unexpected(Error::server("sin memoria para el formulario"));
    }
    // Setting the form also makes the request a POST; the verb held in Prepared is not needed
    // here.
    curl_easy_setopt(curl, CURLOPT_MIMEPOST, prepared->mime);
    return perform();
}

// Returns views of string literals, valid for the whole run. A code outside the table, such as 299
// or the 0 of a request without an answer, gives an empty view.
std::string_view reason_phrase(long status) {
    switch (status) {
        case 100: return "Continue";
        case 101: return "Switching Protocols";
        case 102: return "Processing";
        case 103: return "Early Hints";
        case 200: return "OK";
        case 201: return "Created";
        case 202: return "Accepted";
        case 203: return "Non Authoritative Information";
        case 204: return "No Content";
        case 205: return "Reset Content";
        case 206: return "Partial Content";
        case 207: return "Multi-Status";
        case 208: return "Already Reported";
        case 226: return "IM Used";
        case 300: return "Multiple Choices";
        case 301: return "Moved Permanently";
        case 302: return "Found";
        case 303: return "See Other";
        case 304: return "Not Modified";
        case 305: return "Use Proxy";
        case 307: return "Temporary Redirect";
        case 308: return "Permanent Redirect";
        case 400: return "Bad Request";
        case 401: return "Unauthorized";
        case 402: return "Payment Required";
        case 403: return "Forbidden";
        case 404: return "Not Found";
        case 405: return "Method Not Allowed";
        case 406: return "Not Acceptable";
        case 407: return "Proxy Authentication Required";
        case 408: return "Request Timeout";
        case 409: return "Conflict";
        case 410: return "Gone";
        case 411: return "Length Required";
        case 412: return "Precondition Failed";
        case 413: return "Payload Too Large";
        case 414: return "URI Too Long";
        case 415: return "Unsupported Media Type";
        case 416: return "Range Not Satisfiable";
        case 417: return "Expectation Failed";
        case 418: return "I'm a teapot";
        case 421: return "Misdirected Request";
        case 422: return "Unprocessable Entity";
        case 423: return "Locked";
        case 424: return "Failed Dependency";
        case 426: return "Upgrade Required";
        case 428: return "Precondition Required";
        case 429: return "Too Many Requests";
        case 431: return "Request Header Fields Too Large";
        case 451: return "Unavailable For Legal Reasons";
        case 500: return "Internal Server Error";
        case 501: return "Not Implemented";
        case 502: return "Bad Gateway";
        case 503: return "Service Unavailable";
        case 504: return "Gateway Timeout";
        case 505: return "HTTP Version Not Supported";
        case 506: return "Variant Also Negotiates";
        case 507: return "Insufficient Storage";
        case 508: return "Loop Detected";
        case 510: return "Not Extended";
        case 511: return "Network Authentication Required";
        default: return {};
    }
}

std::string status_line(long status) {
    const std::string_view phrase = reason_phrase(status);
    return phrase.empty() ? std::to_string(status) : fmt::format("{} {}", status, phrase);
}

// Works byte by byte, so a multi-byte UTF-8 character becomes several escapes: é, stored as C3 A9,
// gives "%C3%A9". The percent sign is escaped too, so encoding a text twice changes it again.
std::string encode_component(std::string_view text) {
    static constexpr char HEX[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (unsigned char c : text) {
        const bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                                c == '-' || c == '.' || c == '_' || c == '~';
        if (unreserved) {
            out += static_cast<char>(c);
        } else {
            out += '%';
            // High half first: '/' is 0x2F, so 2 and 15 pick '2' and 'F'. The unsigned type of c
            // keeps both indexes within 0 to 15.
            out += HEX[c >> 4];
            out += HEX[c & 15];
        }
    }
    return out;
}

}  // namespace http
