#pragma once

#include "common/http.h"
#include "vault/database.h"

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace cloud {

inline constexpr std::string_view NETWORK_PREFIX = "Sin conexión: ";
inline constexpr std::string_view SERVER_PREFIX = "Error del servidor: ";
inline constexpr std::string_view CRYPTO_PREFIX = "Error de cifrado: ";
inline constexpr std::string_view DATABASE_PREFIX = "Error de base de datos: ";

// The error of every cloud operation: one text per variant, shown with its variant's prefix.
struct CloudError {
    enum class Kind { Other, Network, Server, Crypto, Database };

    Kind kind = Kind::Other;
    std::string message;
    // The status of the backend answer that `friendly_cloud_error` worded; 0 otherwise.
    long http_status = 0;

    static CloudError other(std::string text) { return {Kind::Other, std::move(text), 0}; }
    static CloudError network(std::string text) { return {Kind::Network, std::move(text), 0}; }
    static CloudError server(std::string text) { return {Kind::Server, std::move(text), 0}; }
    static CloudError crypto(std::string text) { return {Kind::Crypto, std::move(text), 0}; }
    static CloudError from(const database::DbError& e) { return {Kind::Database, e.message, 0}; }
    static CloudError from(const http::Error& e) {
        return {e.kind == http::Error::Kind::Network ? Kind::Network : Kind::Server, e.message, 0};
    }

    [[nodiscard]] std::string text() const;
    friend bool operator==(const CloudError&, const CloudError&) = default;
};

template <class T>
using CloudResult = std::expected<T, CloudError>;

}  // namespace cloud

namespace cloud::client {

inline constexpr std::string_view ENV_SUPABASE_URL = "TESSARINE_SUPABASE_URL";
inline constexpr std::string_view ENV_ANON_KEY = "TESSARINE_SUPABASE_ANON_KEY";
inline constexpr std::string_view ENV_WORKER_URL = "TESSARINE_WORKER_URL";
inline constexpr std::string_view ENV_MEDIA_URL = "TESSARINE_MEDIA_URL";

// Built-in service locations: the local stand-in backend (tools/backend) on its default
// port. The anonymous key is public by design; the stand-in accepts it by default.
inline constexpr std::string_view DEFAULT_SUPABASE_URL = "http://127.0.0.1:54321";
extern const std::string_view DEFAULT_ANON_KEY;
inline constexpr std::string_view DEFAULT_WORKER_URL = "http://127.0.0.1:54321/worker";
inline constexpr std::string_view DEFAULT_MEDIA_URL = "http://127.0.0.1:54321/media/upload";

inline constexpr std::chrono::seconds BACKEND_TIMEOUT{30};
// The clients of their own that reach the media endpoint (avatar upload) and the worker
// (Discord start, recovery fetch).
inline constexpr std::chrono::seconds UPLOAD_TIMEOUT{60};
inline constexpr std::chrono::seconds WORKER_TIMEOUT{30};
std::chrono::milliseconds upload_timeout();
std::chrono::milliseconds worker_timeout();
// Lets tests reach a stalled endpoint's time-out quickly; zero restores the built-in limit.
void set_own_client_timeouts(std::chrono::milliseconds upload, std::chrono::milliseconds worker);
// Tests shorten the time-out of every client built afterwards; nullopt restores BACKEND_TIMEOUT.
void set_backend_timeout_for_testing(std::optional<std::chrono::milliseconds> timeout);

// Each read afresh from the environment; an unset or non-UTF-8 variable gives the built-in value.
std::string supabase_url();
std::string anon_key();
std::string worker_base_url();
std::string media_url();

inline constexpr std::string_view ENV_SHARE_PAGE_URL = "TESSARINE_SHARE_PAGE_URL";
inline constexpr std::string_view ENV_WEB_BASE = "TESSARINE_WEB_BASE";

// The address of a service page that links open (`path` on the service's web address): the
// run-time setting `env` when set; else the build's `built`, except that the stand-in's
// built-in address follows the backend in use, so a link made against another service opens there.
std::string service_page_url(std::string_view env, std::string_view built, std::string_view path);

using Headers = http::Headers;
using HttpResponse = http::Response;

// The one HTTP client with the cloud layer's errors: no connection and time-outs are
// Network, every other transport failure is Server.
class HttpClient {
public:
    explicit HttpClient(std::chrono::milliseconds total_timeout) : http_(total_timeout) {}
    CloudResult<HttpResponse> send(std::string_view method, const std::string& url, const Headers& headers,
                                   std::optional<std::string_view> body = std::nullopt);
    CloudResult<HttpResponse> send_form(const std::string& url, const Headers& headers,
                                        const std::vector<http::FormPart>& parts);

private:
    http::Client http_;
};

class SupabaseClient {
public:
    SupabaseClient();

    [[nodiscard]] const std::string& base_url() const { return base_url_; }
    [[nodiscard]] std::string auth_url(std::string_view path) const;
    [[nodiscard]] std::string rest_url(std::string_view path) const;
    // apikey, content-type and, when a token is given (even empty), authorization.
    [[nodiscard]] Headers headers(std::optional<std::string_view> access_token = std::nullopt) const;

    CloudResult<HttpResponse> send(std::string_view method, const std::string& url, const Headers& headers,
                                   std::optional<std::string_view> body = std::nullopt) {
        return http_.send(method, url, headers, body);
    }

private:
    std::string base_url_;
    std::string anon_key_;
    HttpClient http_;
};

// The fixed Spanish sentence for a backend error answer.
CloudError friendly_cloud_error(const HttpResponse& response, std::string_view context);

}  // namespace cloud::client
