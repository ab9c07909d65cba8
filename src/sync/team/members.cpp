/*
 * Reads and changes who belongs to a team category and who is invited to it, by REST requests
 * through the helpers shared across this namespace. Lists turn each JSON row into a struct with a
 * parse function, and the to_json functions write structs back out as JSON. A change returns its
 * error at once when the backend refuses it, and otherwise adds an entry to the team's action log;
 * leave is the exception and logs first. Inviting takes a further step, a mail request to the
 * worker, whose failure does not undo the stored invitation. Nothing is kept between calls.
 */
#include "sync/team/members.h"

#include "cloud/telemetry.h"
#include "common/diagnostics.h"
#include "common/text.h"

#include <fmt/format.h>

namespace cloud::team {

namespace {

// Names one membership by both ids. PostgREST joins the two filters with AND, so the DELETE sent
// by remove_member and leave is confined to one person in one category; dropping either half would
// widen it to the whole category or to every category of that person.
std::string membership_filter(std::string_view category_id, std::string_view member_id) {
    return "/team_members?" + eq_filter("team_category_id", category_id) + "&" + eq_filter("member_id", member_id);
}

// "HTTP 400 Bad Request: {body}"; a code without a standard phrase says so.
std::string mail_refusal(const HttpResponse& response) {
    const std::string_view phrase = http::reason_phrase(response.status);
    // A body that did not arrive whole is left out, and the text then ends after the colon. A 500
    // with the complete body "x" gives "HTTP 500 Internal Server Error: x".
    return fmt::format("HTTP {} {}: {}", response.status, phrase.empty() ? "<unknown status code>" : phrase,
                       response.body_complete ? response.body : std::string());
}

}  // namespace

json::Value to_json(const TeamMember& m) {
    json::Value out = json::Value::object();
    out["id"] = m.id;
    out["team_category_id"] = m.team_category_id;
    out["member_id"] = m.member_id;
    // The key is written even without an address, as null, so a reader can tell "no email" from an
    // empty string. Both branches are wrapped in json::Value because the conditional needs one
    // common type.
    out["member_email"] = m.member_email ? json::Value(*m.member_email) : json::Value(nullptr);
    out["display_name"] = m.display_name;
    out["avatar_url"] = m.avatar_url;
    out["joined_at"] = m.joined_at;
    out["role"] = m.role;
    return out;
}

// The initialiser is positional and nearly all fields are strings, so reordering TeamMember
// without reordering this list would compile and silently swap values. Fields that are missing or
// not strings become empty; no row is rejected.
TeamMember parse_member(const json::Value& row) {
    TeamMember m{text_member(row, "id"),         text_member(row, "team_category_id"), text_member(row, "member_id"),
                 std::nullopt,                   text_member(row, "display_name"),     text_member(row, "avatar_url"),
                 text_member(row, "joined_at"),  text_member(row, "role")};
    if (std::string email = text_member(row, "member_email"); !email.empty()) m.member_email = std::move(email);
    // A row without a usable role counts as a plain member: {"id": "7"} yields the role "member"
    // and no member_email.
    if (m.role.empty()) m.role = DEFAULT_ROLE;
    return m;
}

json::Value to_json(const TeamInvitation& i) {
    json::Value out = json::Value::object();
    out["id"] = i.id;
    out["team_category_id"] = i.team_category_id;
    out["invitee_email"] = i.invitee_email;
    out["status"] = i.status;
    out["created_at"] = i.created_at;
    return out;
}

TeamInvitation parse_invitation(const json::Value& row) {
    return {text_member(row, "id"), text_member(row, "team_category_id"), text_member(row, "invitee_email"),
            text_member(row, "status"), text_member(row, "created_at")};
}

json::Value to_json(const TeamInviteResult& r) {
    json::Value out = json::Value::object();
    out["token"] = r.token;
    out["email_sent"] = r.email_sent;
    out["email_error"] = r.email_error ? json::Value(*r.email_error) : json::Value(nullptr);
    return out;
}

// This listing is a procedure call, so it goes out as POST with the category in the body rather
// than as a filter in the URL, and its rows are taken from a single response without paging.
CloudResult<std::vector<TeamMember>> list_members(SupabaseClient& client, std::string_view access_token,
                                                  std::string_view category_id) {
    auto rows = send_listing(client, access_token, "POST", client.rest_url("/rpc/list_team_members"),
                             json::SortedValue{{"p_category_id", category_id}});
    if (!rows) return std::unexpected(std::move(rows.error()));
    std::vector<TeamMember> out;
    for (const json::Value& row : *rows) out.push_back(parse_member(row));
    return out;
}

CloudResult<void> set_member_role(SupabaseClient& client, std::string_view access_token, std::string_view category_id,
                                  std::string_view member_id, std::string_view role, std::string_view member_label) {
    const json::SortedValue body{{"p_category_id", category_id}, {"p_member_id", member_id}, {"p_role", role}};
    auto response = send_change(client, access_token, "POST", client.rest_url("/rpc/set_team_member_role"), "cambiar rol", body);
    if (!response) return std::unexpected(std::move(response.error()));
    // The procedure answers its refusals with 200 and {"error": text}.
    if (auto answer = json::parse_strict(response->body)) {
        // Only a string under "error" counts as a refusal, and its text becomes the error message.
        // A body that is not JSON, or has no such string, is taken as success, so the check must
        // stay ahead of the log call or refused changes would be logged as made.
        if (const json::Value* error = json::member(*answer, "error"); error != nullptr && error->is_string()) {
            return std::unexpected(CloudError::server(error->get<std::string>()));
        }
    }
    log_team_action(client, access_token, category_id, ACTION_ROLE_CHANGED, member_label,
                    json::SortedValue{{"role", role}});
    return {};
}

// Goes through send_row_change rather than send_change, so the answer also passes the check for a
// deletion that touched no row before the removal is logged. member_label serves only the log
// entry.
CloudResult<void> remove_member(SupabaseClient& client, std::string_view access_token, std::string_view category_id,
                                std::string_view member_id, std::string_view member_label) {
    auto response = send_row_change(client, access_token, "DELETE",
                                    client.rest_url(membership_filter(category_id, member_id)), "eliminar miembro");
    if (!response) return std::unexpected(std::move(response.error()));
    log_team_action(client, access_token, category_id, ACTION_MEMBER_REMOVED, member_label, json::SortedValue::object());
    return {};
}

CloudResult<void> leave(SupabaseClient& client, std::string_view access_token, std::string_view category_id) {
    // The caller's own id comes first because the membership filter needs it; if it cannot be had,
    // nothing is logged or deleted.
    auto user_id = current_user_id(client, access_token);
    if (!user_id) return std::unexpected(std::move(user_id.error()));
    log_team_action(client, access_token, category_id, ACTION_MEMBER_LEFT, std::nullopt, json::SortedValue::object());
    auto response = send_row_change(client, access_token, "DELETE",
                                    client.rest_url(membership_filter(category_id, *user_id)), "eliminar miembro");
    if (!response) return std::unexpected(std::move(response.error()));
    return {};
}

std::string normalise_email(std::string_view email) { return text::lower_unicode(text::trim_white_space(email)); }

// Works in three steps: store the invitation, log it, ask for the mail. Only a failure in the
// first step is returned as an error.
CloudResult<TeamInviteResult> invite(SupabaseClient& client, std::string_view access_token, std::string_view category_id,
                                     std::string_view category_name, std::string_view email) {
    const std::string address = normalise_email(email);
    const json::SortedValue body{{"team_category_id", category_id},
                                 {"invitee_email", address},
                                 {"token", telemetry::random_uuid_v4()},
                                 {"status", "pending"}};
    // The conflict target is the pair of category and address, so inviting the same address again
    // updates the existing row with a fresh token and status "pending" instead of failing as a
    // duplicate. That relies on the normalised address: spellings that differ only in case or
    // outer white space reach the same row. return=representation makes the backend send the row
    // back, which returned_row needs.
    auto response = send_change(client, access_token, "POST",
                                client.rest_url("/team_invitations?on_conflict=team_category_id,invitee_email"),
                                "invitar miembro", body, "return=representation,resolution=merge-duplicates");
    if (!response) return std::unexpected(std::move(response.error()));
    auto row = returned_row(*response, ERR_NO_INVITE_REPLY);
    if (!row) return std::unexpected(std::move(row.error()));
    // The token is read from the stored row, not from the request, so the result and the mail
    // carry what the backend holds. email_sent starts false and only an accepted mail request sets
    // it.
    TeamInviteResult result{text_member(*row, "token"), false, std::nullopt};
    log_team_action(client, access_token, category_id, ACTION_MEMBER_INVITED, address, json::SortedValue::object());

    const json::SortedValue mail{{"category_name", category_name}, {"invitee_email", address}, {"token", result.token}};
    // The mail goes to the worker, not the REST endpoint, so its headers are built here instead of
    // coming from client.headers.
    const client::Headers headers{{"authorization", fmt::format("Bearer {}", access_token)},
                                  {"content-type", "application/json"}};
    const std::string mail_text = json::write(mail);
    auto sent = client.send("POST", client::worker_base_url() + std::string(INVITE_MAIL_PATH), headers, mail_text);
    // Three outcomes: no response keeps the transport message, an accepted request sets
    // email_sent, and a refusal keeps status and body through mail_refusal. So email_error is
    // filled exactly when email_sent is false.
    if (!sent) {
        result.email_error = sent.error().message;
        diag::write("warn", DIAG_TARGET, fmt::format("send-team-invite no se pudo enviar: {}", *result.email_error));
    } else if (sent->ok()) {
        result.email_sent = true;
    } else {
        result.email_error = mail_refusal(*sent);
        diag::write("warn", DIAG_TARGET, fmt::format("send-team-invite falló: {}", *result.email_error));
    }
    return result;
}

CloudResult<std::vector<TeamInvitation>> list_invitations(SupabaseClient& client, std::string_view access_token,
                                                          std::string_view category_id) {
    // The id breaks ties between equal created_at values. Without it the order could change
    // between page requests, and rows could be repeated or skipped.
    const std::string path =
        "/team_invitations?" + eq_filter("team_category_id", category_id) + "&select=*&order=created_at.asc,id.asc";
    auto rows = send_paged_listing(client, access_token, path);
    if (!rows) return std::unexpected(std::move(rows.error()));
    std::vector<TeamInvitation> out;
    for (const json::Value& row : *rows) out.push_back(parse_invitation(row));
    return out;
}

// The row is chosen by invitation_id alone; category_id and invitee_email only describe the
// revocation in the log entry.
CloudResult<void> revoke_invitation(SupabaseClient& client, std::string_view access_token, std::string_view invitation_id,
                                    std::string_view category_id, std::string_view invitee_email) {
    auto response = send_row_change(client, access_token, "DELETE",
                                    client.rest_url("/team_invitations?" + eq_filter("id", invitation_id)),
                                    "revocar invitación");
    if (!response) return std::unexpected(std::move(response.error()));
    log_team_action(client, access_token, category_id, ACTION_INVITE_REVOKED, invitee_email, json::SortedValue::object());
    return {};
}

}  // namespace cloud::team
