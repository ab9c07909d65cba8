#pragma once

#include "cloud/client.h"

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

// Provider sign-in: the PKCE pair, the authorize address, the loopback listener that
// receives the browser's return, and the exchange of its code for a session.
namespace cloud::oauth {

inline constexpr std::string_view CALLBACK_PATH = "/callback";
inline constexpr std::string_view ERR_NO_CODE = "No se recibió el código de autorización";
inline constexpr std::string_view ERR_BIND_FORMAT = "No se pudo reservar un puerto para OAuth: {}";
inline constexpr std::string_view ERR_TIMEOUT = "Tiempo de espera agotado. Por favor, inténtalo de nuevo.";
inline constexpr std::string_view ERR_INVALID_STATE = "Estado OAuth inválido";
inline constexpr std::string_view ERR_INCOMPLETE_ANSWER =
    "La respuesta OAuth de Supabase no contiene los datos necesarios.";
inline constexpr std::string_view ERR_NO_PENDING = "No hay sesión OAuth pendiente. Por favor, vuelve a iniciar sesión.";
inline constexpr std::string_view ERR_WRONG_VAULT_PASSWORD = "Contraseña del vault incorrecta.";
inline constexpr std::string_view CTX_PROVIDER_LOGIN = "login con proveedor externo";
inline constexpr std::string_view CTX_SETUP_VAULT = "configurar vault OAuth";

// The session a provider sign-in leaves for its completion; an empty enc_salt means the
// account has no vault yet. Both tokens are wiped when the value is dropped.
struct PendingOAuthLogin {
    std::string access_token;
    std::string refresh_token;
    std::string user_id;
    std::string email;
    std::string enc_salt;

    PendingOAuthLogin() = default;
    PendingOAuthLogin(std::string access, std::string refresh, std::string user, std::string mail, std::string salt);
    PendingOAuthLogin(const PendingOAuthLogin&) = delete;
    PendingOAuthLogin(PendingOAuthLogin&& other) noexcept;
    PendingOAuthLogin& operator=(const PendingOAuthLogin&) = delete;
    PendingOAuthLogin& operator=(PendingOAuthLogin&&) = delete;
    ~PendingOAuthLogin();
};

struct PkcePair {
    std::string verifier;
    std::string challenge;
};
// 32 random bytes as unpadded URL-safe Base64 (43 characters), and its S256 challenge.
PkcePair generate_pkce_pair();
std::string s256_challenge(std::string_view verifier);

// The base address is read as the backend client reads it; the provider goes in unencoded.
std::string build_oauth_url(std::string_view provider, std::uint16_t port, std::string_view challenge);

// How long a listener lingers after its callback, how long it waits for one, and how long
// an await waits. Tests shorten them; nullopt restores these values.
inline constexpr std::chrono::milliseconds CALLBACK_LINGER{400};
inline constexpr std::chrono::milliseconds LISTENER_LIMIT = std::chrono::seconds(600);
inline constexpr std::chrono::milliseconds AWAIT_LIMIT = std::chrono::seconds(300);
struct Waits {
    std::chrono::milliseconds linger = CALLBACK_LINGER;
    std::chrono::milliseconds listener_limit = LISTENER_LIMIT;
    std::chrono::milliseconds await_limit = AWAIT_LIMIT;
};
Waits waits();
void set_waits_for_testing(std::optional<Waits> waits);

// What the browser's return brought: the code (possibly empty), else the error text.
struct CallbackResult {
    std::optional<std::string> code;
    std::string error;
};

// The fixed page every readable "/callback" request is answered with.
const std::string& confirmation_page();

// The loopback listener of one sign-in attempt. It hands only the first callback to its
// sink, so a repeated redirect cannot overwrite the first; it stops `linger` after that
// callback, at `listener_limit` when none came, or when stopped.
class CallbackListener {
public:
    using Sink = std::function<void(const CallbackResult&)>;

    // Bound to 127.0.0.1 on a port the system picks; not serving yet.
    static std::expected<std::unique_ptr<CallbackListener>, std::string> bind();
    ~CallbackListener();
    CallbackListener(const CallbackListener&) = delete;
    CallbackListener& operator=(const CallbackListener&) = delete;

    [[nodiscard]] std::uint16_t port() const;
    void serve(Sink sink);
    // Graceful: no new connection is taken, open requests are answered. Waits for both.
    void stop();

private:
    struct Impl;
    explicit CallbackListener(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

// POST "/token?grant_type=pkce"; the answer read leniently (missing texts are empty), with
// the key salt of the user metadata when it is a non-empty text.
CloudResult<PendingOAuthLogin> exchange_code(client::SupabaseClient& client, std::string_view code,
                                             std::string_view verifier);

}  // namespace cloud::oauth
