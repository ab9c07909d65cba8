#pragma once

#include "cloud/client.h"
#include "common/json.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// One-off share links: a password and a note encrypted under a fresh key that only the
// link carries; the backend keeps the ciphertext with an expiry and a view limit.
namespace cloud::sends {

inline constexpr std::string_view TABLE_PATH = "/password_sends";
inline constexpr std::string_view CONTEXT_CREATE = "crear send";
inline constexpr std::string_view CONTEXT_DELETE = "borrar send";
inline constexpr std::string_view CONTEXT_LIST = "listar sends";
inline constexpr std::string_view ERR_NO_REPLY = "Sin respuesta al crear send";
inline constexpr std::string_view ERR_NO_ID = "Send sin id";
inline constexpr std::string_view ERR_EXPIRY_RANGE = "Caducidad del send fuera de rango";
// A hundred years: the bound keeps hours × 3600 and the calendar arithmetic in range.
inline constexpr std::int64_t MAX_EXPIRY_HOURS = 876'000;

struct SendCreated {
    std::string url;
    std::string id;
    std::string expires_at;
};
json::Value to_json(const SendCreated& created);

struct PasswordSend {
    std::string id;
    std::string name;
    std::string expires_at;
    std::int64_t max_views = 1;
    std::int64_t view_count = 0;
    std::string created_at;
    friend bool operator==(const PasswordSend&, const PasswordSend&) = default;
};
json::Value to_json(const PasswordSend& send);
// Missing or mistyped members take their defaults; nothing is refused.
PasswordSend password_send_from_json(const json::Value& row);

// The share page that send links open: TESSARINE_SHARE_PAGE_URL at run time, else the build's
// address, the stand-in's following the backend in use.
std::string share_page_url();

// Refuses an hour count above MAX_EXPIRY_HOURS; the caller tests it before any request.
CloudResult<void> check_expiry_hours(std::int64_t expires_in_h);

CloudResult<SendCreated> create_send(client::SupabaseClient& client, std::string_view access_token,
                                     std::string_view creator_id, std::string_view name, std::string_view password,
                                     std::string_view note, std::int64_t expires_in_h, std::int64_t max_views);
// Any refusal or unreadable body reads as no sends; only a transport failure is an error.
CloudResult<std::vector<PasswordSend>> list_sends(client::SupabaseClient& client, std::string_view access_token);
CloudResult<void> delete_send(client::SupabaseClient& client, std::string_view access_token, std::string_view send_id);

}  // namespace cloud::sends
