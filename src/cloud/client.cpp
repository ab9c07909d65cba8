/*
 * Settles which service addresses and time limits are in force, builds backend requests from them,
 * and turns failures into CloudError values with Spanish text. Addresses are read from the
 * environment at the moment they are asked for, while a SupabaseClient copies its address, key and
 * limit when built, so later changes reach only clients built afterwards. Transport failures come
 * back as errors from the send calls; an answer with a refusing status is still a value, which the
 * caller must test and hand to friendly_cloud_error. The time limits are process-wide atomics.
 */
#include "cloud/client.h"

#include "common/json.h"
#include "common/text.h"
#include "vault/crypto.h"

#include <fmt/format.h>

#include <atomic>
#include <cstdlib>
#include <mutex>

namespace cloud {

std::string CloudError::text() const {
    switch (kind) {
        case Kind::Other: return message;
        case Kind::Network: return std::string(NETWORK_PREFIX) + message;
        case Kind::Server: return std::string(SERVER_PREFIX) + message;
        case Kind::Crypto: return std::string(CRYPTO_PREFIX) + message;
        case Kind::Database: return std::string(DATABASE_PREFIX) + message;
    }
    // Reached only when `kind` holds a value outside the enumerators; the text then goes out
    // without a prefix.
    return message;
}

}  // namespace cloud

namespace cloud::client {

const std::string_view DEFAULT_ANON_KEY =
    "eyJhbGciOiJIUzI1NiIsInR5cCI6IkpXVCJ9."
    "eyJpc3MiOiJ0ZXNzYXJpbmUtbG9jYWwiLCJyZWYiOiJ0ZXNzYXJpbmUtZGV2Iiwicm9sZSI6ImFub24iLCJpYXQiOjE3NjU5Mjk2MDAsImV4cCI6MjA4MTI4OTYwMH0."
    "PBHyrXDI10oncAFHAiuqOCFWF-NqlDwYoXuoMX-4bJo";

namespace {

std::atomic<std::int64_t> backend_timeout_ms{std::chrono::milliseconds(BACKEND_TIMEOUT).count()};

// Only a null result counts as unset, so a variable set to empty text is not replaced on that
// ground. The value is copied into the returned string because getenv's pointer may not outlive a
// later change to the environment.
std::string env_or(std::string_view name, std::string_view fallback) {
    const char* value = std::getenv(std::string(name).c_str());
    if (value == nullptr || !crypto::validate_utf8(value)) return std::string(fallback);
    return value;
}

}  // namespace

std::string supabase_url() { return env_or(ENV_SUPABASE_URL, DEFAULT_SUPABASE_URL); }
std::string anon_key() { return env_or(ENV_ANON_KEY, DEFAULT_ANON_KEY); }
std::string worker_base_url() { return env_or(ENV_WORKER_URL, DEFAULT_WORKER_URL); }
std::string media_url() { return env_or(ENV_MEDIA_URL, DEFAULT_MEDIA_URL); }

std::string service_page_url(std::string_view env, std::string_view built, std::string_view path) {
    // A `built` equal to the default backend address plus `path` marks a build that was given no
    // page address of its own. Any other value is kept as the fallback, whatever backend is in
    // use.
    std::string stand_in = std::string(DEFAULT_SUPABASE_URL) + std::string(path);
    if (built != stand_in) return env_or(env, built);
    // Trailing slashes are dropped because `path` brings its own: a backend ending in "host//"
    // with path "/p" gives "host/p". The `env` setting still wins over this result.
    std::string backend = supabase_url();
    while (backend.ends_with('/')) backend.pop_back();
    return env_or(env, backend + std::string(path));
}

namespace {
// Zero means no override is set.
std::atomic<std::int64_t> upload_limit_ms{0};
std::atomic<std::int64_t> worker_limit_ms{0};

// Zero and negative counts both select the fallback: 250 gives 250 ms, while 0 gives the 60 s of
// UPLOAD_TIMEOUT for uploads.
std::chrono::milliseconds limit_or(const std::atomic<std::int64_t>& set, std::chrono::milliseconds fallback) {
    const std::int64_t ms = set.load();
    return ms > 0 ? std::chrono::milliseconds(ms) : fallback;
}
}  // namespace

std::chrono::milliseconds upload_timeout() { return limit_or(upload_limit_ms, UPLOAD_TIMEOUT); }
std::chrono::milliseconds worker_timeout() { return limit_or(worker_limit_ms, WORKER_TIMEOUT); }

void set_own_client_timeouts(std::chrono::milliseconds upload, std::chrono::milliseconds worker) {
    upload_limit_ms = upload.count();
    worker_limit_ms = worker.count();
}

CloudResult<HttpResponse> HttpClient::send(std::string_view method, const std::string& url, const Headers& headers,
                                           std::optional<std::string_view> body) {
    auto response = http_.send(method, url, headers, body);
    if (!response) return std::unexpected(CloudError::from(response.error()));
    return std::move(*response);
}

CloudResult<HttpResponse> HttpClient::send_form(const std::string& url, const Headers& headers,
                                                const std::vector<http::FormPart>& parts) {
    auto response = http_.send_form(url, headers, parts);
    if (!response) return std::unexpected(CloudError::from(response.error()));
    return std::move(*response);
}

void set_backend_timeout_for_testing(std::optional<std::chrono::milliseconds> timeout) {
    backend_timeout_ms = timeout.value_or(std::chrono::milliseconds(BACKEND_TIMEOUT)).count();
}

SupabaseClient::SupabaseClient()
    : base_url_(supabase_url()), anon_key_(anon_key()), http_(std::chrono::milliseconds(backend_timeout_ms.load())) {}

// No slash is inserted before `path`, so it must start with one: "/x" ends up as "/auth/v1/x".
std::string SupabaseClient::auth_url(std::string_view path) const { return base_url_ + "/auth/v1" + std::string(path); }

std::string SupabaseClient::rest_url(std::string_view path) const { return base_url_ + "/rest/v1" + std::string(path); }

Headers SupabaseClient::headers(std::optional<std::string_view> access_token) const {
    Headers out;
    out.emplace_back("apikey", anon_key_);
    out.emplace_back("content-type", "application/json");
    if (access_token) out.emplace_back("authorization", "Bearer " + std::string(*access_token));
    return out;
}

namespace {

// Needles must be written in lower case, since they are searched for in lower-cased text. `on_429`
// lets a row match on the status alone.
struct FriendlyRow {
    std::vector<std::string_view> needles;
    bool on_429;
    std::string_view text;
};

// The first matching row wins, so order matters. The broad needle "password" must stay below the
// credential rows: "Invalid login: wrong password" would otherwise be reported as a weak password.
const std::vector<FriendlyRow>& friendly_rows() {
    static const std::vector<FriendlyRow> rows = {
        {{"factor_exists", "factor_already_enrolled", "factor already"}, false,
         "Ya hay un autenticador 2FA pendiente de verificación en tu cuenta. Elimínalo primero desde el panel de "
         "2FA e inténtalo de nuevo."},
        {{"already registered", "user_already_exists"}, false, "Este email ya está registrado. Prueba a iniciar sesión."},
        {{"email not confirmed", "email_not_confirmed"}, false,
         "Esta cuenta existe pero el email no está verificado. Ve a Supabase → Authentication → Users y confírmala "
         "manualmente, o borra el usuario y regístrate de nuevo."},
        {{"invalid totp", "mfa_verification_failed", "invalid_code"}, false,
         "Código 2FA incorrecto. Comprueba que el reloj de tu autenticador esté sincronizado y vuelve a intentarlo."},
        {{"invalid login", "invalid_grant", "invalid credentials", "invalid_credentials"}, false,
         "Email o contraseña incorrectos."},
        {{"weak_password", "password"}, false, "La contraseña es demasiado débil. Usa al menos 8 caracteres."},
        {{"rate limit"}, true, "Demasiados intentos. Espera unos minutos."},
        {{"network", "connection"}, false, "Sin conexión. Comprueba tu internet e inténtalo de nuevo."},
    };
    return rows;
}

std::string friendly_text(const HttpResponse& response, std::string_view context) {
    std::string message;
    std::string code;
    // A cut-off body is not parsed; the answer is then worded from its status and `context` alone.
    if (response.body_complete) {
        const auto body = json::parse_strict(response.body);
        if (body && body->is_object()) {
            for (const char* name : {"error_description", "msg", "message", "error"}) {
                const json::Value* value = json::member(*body, name);
                if (value == nullptr) continue;
                if (value->is_string()) message = value->get<std::string>();
                // The first name present decides, even when its value is not text: {"msg": 5,
                // "message": "x"} leaves `message` empty.
                break;
            }
            const json::Value* value = json::member(*body, "error_code");
            if (value != nullptr && value->is_string()) code = value->get<std::string>();
        }
    }
    // The space keeps the end of the message and the start of the code from running together into
    // a false match.
    const std::string search = text::lower_unicode(message + " " + code);
    for (const FriendlyRow& row : friendly_rows()) {
        // A 429 matches here even with no readable body, but an earlier row whose needle is found
        // still takes precedence.
        bool hit = row.on_429 && response.status == 429;
        for (std::string_view needle : row.needles) hit = hit || search.find(needle) != std::string::npos;
        if (hit) return std::string(row.text);
    }
    // With no matching row, the server's own message is preferred, then its code, then the bare
    // status, as in "Error del servidor (500) en ...".
    if (!message.empty()) return fmt::format("Error en {}: {}", context, message);
    if (!code.empty()) return fmt::format("Error en {}: {}", context, code);
    return fmt::format("Error del servidor ({}) en {}. Inténtalo de nuevo.", response.status, context);
}

}  // namespace

CloudError friendly_cloud_error(const HttpResponse& response, std::string_view context) {
    // Kind Other adds no prefix in text(), so the sentence is shown as worded. The status is
    // stored separately because it lets callers tell a refusal from a transport failure, which
    // carries 0.
    CloudError error = CloudError::other(friendly_text(response, context));
    error.http_status = response.status;
    return error;
}

}  // namespace cloud::client
