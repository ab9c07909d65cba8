#pragma once

#include "sync/team/team.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Who belongs to a team category, with which role, and the invitations that bring new members.
namespace cloud::team {

inline constexpr std::string_view DEFAULT_ROLE = "member";
inline constexpr std::string_view ERR_NO_INVITE_REPLY = "Sin respuesta al invitar";
inline constexpr std::string_view INVITE_MAIL_PATH = "/send-team-invite";

struct TeamMember {
    std::string id;
    std::string team_category_id;
    std::string member_id;
    std::optional<std::string> member_email;
    std::string display_name;
    std::string avatar_url;
    std::string joined_at;
    std::string role;
};
json::Value to_json(const TeamMember& member);
TeamMember parse_member(const json::Value& row);

struct TeamInvitation {
    std::string id;
    std::string team_category_id;
    std::string invitee_email;
    std::string status;
    std::string created_at;
};
json::Value to_json(const TeamInvitation& invitation);
TeamInvitation parse_invitation(const json::Value& row);

struct TeamInviteResult {
    std::string token;
    bool email_sent = false;
    std::optional<std::string> email_error;
};
json::Value to_json(const TeamInviteResult& result);

CloudResult<std::vector<TeamMember>> list_members(SupabaseClient& client, std::string_view access_token,
                                                  std::string_view category_id);
CloudResult<void> set_member_role(SupabaseClient& client, std::string_view access_token, std::string_view category_id,
                                  std::string_view member_id, std::string_view role, std::string_view member_label);
CloudResult<void> remove_member(SupabaseClient& client, std::string_view access_token, std::string_view category_id,
                                std::string_view member_id, std::string_view member_label);
// Writes "member_left" first, while the caller is still a member who may write it.
CloudResult<void> leave(SupabaseClient& client, std::string_view access_token, std::string_view category_id);

// Trimmed of Unicode white space and lower-cased.
std::string normalise_email(std::string_view email);
// Stores or renews the invitation, then asks the worker to mail it; a mail that does not go
// out is reported in the result, not as an error.
CloudResult<TeamInviteResult> invite(SupabaseClient& client, std::string_view access_token, std::string_view category_id,
                                     std::string_view category_name, std::string_view email);
CloudResult<std::vector<TeamInvitation>> list_invitations(SupabaseClient& client, std::string_view access_token,
                                                          std::string_view category_id);
CloudResult<void> revoke_invitation(SupabaseClient& client, std::string_view access_token, std::string_view invitation_id,
                                    std::string_view category_id, std::string_view invitee_email);

}  // namespace cloud::team
