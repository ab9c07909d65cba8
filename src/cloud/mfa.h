#pragma once

#include "cloud/client.h"
#include "common/json.h"

#include <optional>
#include <string>
#include <string_view>

// The backend's second-factor requests. Every one carries the session's access token.
namespace cloud::mfa {

inline constexpr std::string_view CTX_ENROLL = "activar 2FA";
inline constexpr std::string_view CTX_CHALLENGE = "crear challenge MFA";
inline constexpr std::string_view CTX_VERIFY = "verificar código 2FA";
inline constexpr std::string_view CTX_UNENROLL = "desactivar 2FA";
inline constexpr std::string_view ERR_CHALLENGE_WITHOUT_ID = "MFA challenge sin ID";
inline constexpr std::string_view ERR_VERIFY_WITHOUT_TOKEN = "MFA verify sin access_token";

// Members in name order; `phone` only when a number is given, even an empty one.
json::SortedValue enroll_body(std::string_view factor_type, const std::optional<std::string>& phone);

// "/factors/{id}{suffix}" with the id as one percent-encoded path segment, so an id such as
// "../user" cannot redirect the request to another route.
std::string factor_path(std::string_view factor_id, std::string_view suffix = "");

// The enrolment reply as decoded, members in name order.
CloudResult<json::SortedValue> enroll(client::SupabaseClient& client, std::string_view access_token,
                                      std::string_view factor_type, const std::optional<std::string>& phone);
// The challenge id.
CloudResult<std::string> challenge(client::SupabaseClient& client, std::string_view access_token,
                                   std::string_view factor_id);
// The access token the verification answers; code and challenge id are sent unchanged.
CloudResult<std::string> verify(client::SupabaseClient& client, std::string_view access_token,
                                std::string_view factor_id, std::string_view challenge_id, std::string_view code);
CloudResult<void> unenroll(client::SupabaseClient& client, std::string_view access_token, std::string_view factor_id);

}  // namespace cloud::mfa
