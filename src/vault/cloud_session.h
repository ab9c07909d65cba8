#pragma once

#include <mutex>
#include <string>
#include <string_view>

namespace cloud {

inline constexpr std::string_view ERR_NO_SESSION = "No hay sesión cloud activa";
inline constexpr std::string_view ERR_REFRESH_OFFLINE = "Sin conexión. Comprueba tu internet e inténtalo de nuevo.";
inline constexpr std::string_view ERR_SESSION_EXPIRED = "Tu sesión cloud ha caducado. Inicia sesión de nuevo.";
inline constexpr std::string_view ERR_SESSION_LOST = "Sesión perdida tras refresh";
inline constexpr std::string_view ERR_NO_REFRESH_TOKEN = "Sesión sin refresh_token";
inline constexpr std::string_view SYNC_SESSION_EXPIRED = "Sesión caducada — vuelve a iniciar sesión";
// The setting that keeps the session's refresh token, sealed under the vault key with the
// field cipher; a master-password change re-seals it with the entries.
inline constexpr std::string_view REFRESH_TOKEN_SETTING = "cloud_refresh_token";

// The signed-in account as the Vault holds it. The two tokens are wiped from memory when
// the record is dropped or overwritten; the record has no text form, so it cannot reach a log.
struct CloudSession {
    std::string access_token;
    std::string refresh_token;
    std::string user_id;
    std::string email;
    std::string enc_salt;

    CloudSession() = default;
    CloudSession(std::string access, std::string refresh, std::string user, std::string mail, std::string salt)
        : access_token(std::move(access)),
          refresh_token(std::move(refresh)),
          user_id(std::move(user)),
          email(std::move(mail)),
          enc_salt(std::move(salt)) {}
    CloudSession(const CloudSession&) = default;
    CloudSession(CloudSession&& other) noexcept;
    CloudSession& operator=(const CloudSession& other);
    CloudSession& operator=(CloudSession&& other) noexcept;
    ~CloudSession() { wipe(); }

    // Overwrites both tokens with zeros and empties them.
    void wipe() noexcept;
    friend bool operator==(const CloudSession&, const CloudSession&) = default;
};

// Overwrites a string's whole buffer (small-string storage included) and empties it.
void wipe_text(std::string& text) noexcept;

// Serialises refreshes of the cloud session across the process. The runtime runs commands
// on a pool of worker threads that may block, so a plain mutex suffices: a waiter parks one
// worker for at most one refresh request (30 s), and no coroutine suspends while holding it.
// Always taken before the Vault mutex, never while holding it.
inline std::mutex REFRESH_LOCK;

}  // namespace cloud
