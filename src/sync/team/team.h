#pragma once

#include "cloud/client.h"
#include "common/json.h"
#include "vault/crypto.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Team categories on the backend: the road every team request takes, the team key, the
// category record, the audit call and the current-user lookup. The core tests no role:
// the backend's access rules decide and a refusal comes back as a non-2xx answer.
namespace cloud::team {

using client::HttpResponse;
using client::SupabaseClient;

inline constexpr std::string_view DIAG_TARGET = "tessarine_lib::cloud::team";

inline constexpr std::string_view ERR_KEY_LENGTH = "enc_key inválida: longitud incorrecta";
inline constexpr std::string_view ERR_NOT_AUTHENTICATED = "No autenticado";
inline constexpr std::string_view CTX_LISTING = "lectura de datos del equipo";
inline constexpr std::string_view ERR_NO_USER_ID = "No se pudo obtener user_id";
inline constexpr std::string_view ERR_NO_CATEGORY_REPLY = "Sin respuesta al crear categoría";

inline constexpr std::string_view ACTION_CATEGORY_CREATED = "category_created";
inline constexpr std::string_view ACTION_CATEGORY_RENAMED = "category_renamed";
inline constexpr std::string_view ACTION_MEMBER_INVITED = "member_invited";
inline constexpr std::string_view ACTION_INVITE_REVOKED = "invite_revoked";
inline constexpr std::string_view ACTION_MEMBER_REMOVED = "member_removed";
inline constexpr std::string_view ACTION_MEMBER_LEFT = "member_left";
inline constexpr std::string_view ACTION_ROLE_CHANGED = "member_role_changed";
inline constexpr std::string_view ACTION_ENTRY_CREATED = "entry_created";
inline constexpr std::string_view ACTION_ENTRY_UPDATED = "entry_updated";
inline constexpr std::string_view ACTION_ENTRY_DELETED = "entry_deleted";

inline constexpr std::string_view PREFER_REPRESENTATION = "return=representation";

struct TeamCategory {
    std::string id;
    std::string owner_id;
    std::string name;
    std::string enc_key;
    std::string created_at;
    friend bool operator==(const TeamCategory&, const TeamCategory&) = default;
};
json::Value to_json(const TeamCategory& category);
// Never fails: what is not a string reads as the empty text.
TeamCategory parse_category(const json::Value& row);

// 32 fresh random bytes as 44 characters of padded standard Base64.
std::string make_key();
// Strict Base64 of exactly 32 bytes; nothing is trimmed.
CloudResult<crypto::SecretKey> decode_key(std::string_view enc_key);

// Awaited; a failure is only a diagnostic line. No label goes out as null, "" as "".
void log_team_action(SupabaseClient& client, std::string_view access_token, std::string_view category_id,
                     std::string_view action, std::optional<std::string_view> target_label,
                     const json::SortedValue& details);
// The caller's id as the authentication service reports it.
CloudResult<std::string> current_user_id(SupabaseClient& client, std::string_view access_token);

// "column=eq.{value}" with the value percent-encoded, so an id holding "&" or "#" stays in its filter.
std::string eq_filter(std::string_view column, std::string_view value);
// The member `key` of a row when it is a JSON string, else "".
std::string text_member(const json::Value& row, std::string_view key);

// One request of the common road: standard headers with the token, then `prefer` when given;
// the body goes out with its keys in name order.
CloudResult<HttpResponse> send(SupabaseClient& client, std::string_view access_token, std::string_view method,
                               const std::string& url, const std::optional<json::SortedValue>& body = std::nullopt,
                               std::optional<std::string_view> prefer = std::nullopt);
// A changing request: a non-2xx answer becomes `friendly_cloud_error` with `context`.
CloudResult<HttpResponse> send_change(SupabaseClient& client, std::string_view access_token, std::string_view method,
                                      const std::string& url, std::string_view context,
                                      const std::optional<json::SortedValue>& body = std::nullopt,
                                      std::optional<std::string_view> prefer = std::nullopt);
// A change that must reach a row: asks for the changed rows back, and an answer holding none
// (filtered out by the backend's access rules) is refused like a non-2xx one.
CloudResult<HttpResponse> send_row_change(SupabaseClient& client, std::string_view access_token, std::string_view method,
                                          const std::string& url, std::string_view context,
                                          const std::optional<json::SortedValue>& body = std::nullopt);
// A listing: a non-2xx answer or a body that is not an array is an error.
CloudResult<json::Value> send_listing(SupabaseClient& client, std::string_view access_token, std::string_view method,
                                      const std::string& url, const std::optional<json::SortedValue>& body = std::nullopt);
// A GET listing read page by page past the backend's row cap, pages joined in order. `path`
// holds its query and orders on a unique column last, so that no row falls between two pages.
CloudResult<json::Value> send_paged_listing(SupabaseClient& client, std::string_view access_token, std::string_view path);
// The last element of a "return=representation" answer; an empty array is a server error
// holding `empty_text`.
CloudResult<json::Value> returned_row(const HttpResponse& response, std::string_view empty_text);

// Categories.
CloudResult<TeamCategory> create_category(SupabaseClient& client, std::string_view access_token, const std::string& name);
CloudResult<std::vector<TeamCategory>> list_categories(SupabaseClient& client, std::string_view access_token);
CloudResult<void> rename_category(SupabaseClient& client, std::string_view access_token, std::string_view category_id,
                                  std::string_view new_name);
CloudResult<void> delete_category(SupabaseClient& client, std::string_view access_token, std::string_view category_id);

// The audit log, newest first.
struct TeamAuditRecord {
    std::string id;
    std::optional<std::string> actor_id;
    std::string actor_label;
    std::string action;
    std::optional<std::string> target_label;
    json::Value details;
    std::string created_at;
};
json::Value to_json(const TeamAuditRecord& record);
TeamAuditRecord parse_audit_record(const json::Value& row);
inline constexpr std::uint32_t DEFAULT_AUDIT_LIMIT = 100;
CloudResult<std::vector<TeamAuditRecord>> list_audit_log(SupabaseClient& client, std::string_view access_token,
                                                         std::string_view category_id, std::uint32_t limit);

}  // namespace cloud::team
