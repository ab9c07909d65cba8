/*
 * Implements shared team categories on top of the backend's generic tables, procedures and routes.
 * register_team_tables declares the tables with policies that look up the caller's role in
 * team_members at the moment of each check, so that table decides who may do what. Creating a
 * category adds its owner there, and accepting an invitation adds a member, through the procedure
 * or through the browser page, which calls the same procedure. The helpers take no lock: the route
 * handlers here lock the state mutex before they call them, and the page handler also saves
 * afterwards.
 */
#include "internal.h"

#include "cloud/auth.h"
#include "cloud/telemetry.h"
#include "common/clock.h"

#include <fmt/format.h>

#include <algorithm>

// Team categories: the tables with membership-based policies, the procedures, the worker's
// invitation mail and what tests read of it. The owner does everything, an "admin" also
// writes entries, a "member" only reads; invitations and roles are the owner's alone.
namespace backend {

namespace {

using Row = json::Value;
using Policy = std::function<bool(const Row&, const Caller&)>;

// These texts are stored in the role column and compared as they are, so changing one would leave
// rows already saved without a matching role.
constexpr std::string_view ROLE_OWNER = "owner";
constexpr std::string_view ROLE_ADMIN = "admin";
constexpr std::string_view ROLE_MEMBER = "member";

std::string text_of(const Row& row, std::string_view key) {
    const json::Value* v = json::member(row, key);
    return v != nullptr && v->is_string() ? v->get<std::string>() : std::string();
}

// The last argument is the fill value used together with Default::Value, as for the "pending"
// status below; with the other defaults it stays null.
Column text_column(std::string name, bool nullable = true, Default fill = Default::Null, json::Value value = nullptr) {
    return {std::move(name), ColumnType::Text, nullable, fill, std::move(value)};
}
Column id_column() { return text_column("id", false, Default::Uuid); }
Column now_column(std::string name) { return {std::move(name), ColumnType::Timestamp, false, Default::Now, nullptr}; }

// The caller's role in a category, empty when not a member. The state mutex is held by the
// REST handler or procedure that asks.
std::string role_in(const State& state, std::string_view category_id, const Caller& caller) {
    // Anonymous callers leave here, before their user id is compared with any member_id.
    if (caller.anonymous()) return {};
    // Uses find because the state is const and operator[] would insert a missing table.
    const auto it = state.rows.find("team_members");
    if (it == state.rows.end()) return {};
    for (const Row& m : it->second) {
        if (text_of(m, "team_category_id") == category_id && text_of(m, "member_id") == caller.user_id)
            return text_of(m, "role");
    }
    return {};
}

// The returned policy keeps a reference to state, so the state must outlive it. column names the
// field of the checked row that holds the category id. Any role is enough; no role, or a row
// without a category id that matches, gives false.
Policy member_of(const State& state, std::string column = "team_category_id") {
    return [&state, column = std::move(column)](const Row& row, const Caller& caller) {
        return !role_in(state, text_of(row, column), caller).empty();
    };
}

// The role names are held as views, so they must point at text that lives as long as the policy,
// as the ROLE_ constants do. With {owner, admin}, a caller whose role is "member" is found in
// team_members but not in the list, and gets false.
Policy role_among(const State& state, std::vector<std::string_view> roles, std::string column = "team_category_id") {
    return [&state, roles = std::move(roles), column = std::move(column)](const Row& row, const Caller& caller) {
        const std::string role = role_in(state, text_of(row, column), caller);
        return !role.empty() && std::ranges::find(roles, role) != roles.end();
    };
}

// Used for tables whose rows are added by code that writes to state.rows directly, such as
// add_member_row and record_action, which no policy stands in front of.
Policy nobody() {
    return [](const Row&, const Caller&) { return false; };
}

bool is_owner_of(const State& state, std::string_view category_id, const Caller& caller) {
    return role_in(state, category_id, caller) == ROLE_OWNER;
}

// Returns the current time, or one microsecond past the latest created_at in the table if that is
// not yet behind it. If the clock reads .000005 and rows exist at .000005 and .000006, now moves
// to .000006 and then to .000007. Rows whose created_at is missing or does not parse are ignored.
std::string now_after_last(const State& state, std::string_view table) {
    auto now = clock_util::now();
    // Two actions in one microsecond would tie; the log is read newest first.
    const auto it = state.rows.find(std::string(table));
    if (it != state.rows.end()) {
        for (const Row& row : it->second) {
            if (auto t = clock_util::parse_rfc3339(text_of(row, "created_at")); t && *t >= now)
                now = *t + std::chrono::microseconds(1);
        }
    }
    return pg_timestamp(now);
}

// Appends without looking for an existing membership, so the caller makes sure there is none:
// accept_team_invitation checks role_in first, and the other call follows the creation of a new
// category.
void add_member_row(State& state, std::string_view category_id, std::string_view user_id, std::string_view role) {
    state.rows["team_members"].push_back(Row{{"id", cloud::telemetry::random_uuid_v4()},
                                             {"team_category_id", category_id},
                                             {"member_id", user_id},
                                             {"role", role},
                                             {"joined_at", now_after_last(state, "team_members")}});
}

// Returns null for an unknown id, for example when a membership row outlives its user; the callers
// here handle that case.
const User* user_of(const State& state, std::string_view user_id) {
    const auto it = state.users.find(std::string(user_id));
    return it == state.users.end() ? nullptr : &it->second;
}

// A non-empty name in the user_profiles row wins, then the display_name in the account's metadata.
// An empty result means neither has one, and record_action then falls back to the email.
std::string display_name_of(const State& state, std::string_view user_id) {
    const auto it = state.rows.find("user_profiles");
    if (it != state.rows.end()) {
        for (const Row& p : it->second) {
            if (text_of(p, "id") == user_id && !text_of(p, "display_name").empty()) return text_of(p, "display_name");
        }
    }
    if (const User* user = user_of(state, user_id)) return text_of(user->user_metadata, "display_name");
    return {};
}

std::string avatar_of(const State& state, std::string_view user_id) {
    const auto it = state.rows.find("user_profiles");
    if (it == state.rows.end()) return {};
    for (const Row& p : it->second) {
        if (text_of(p, "id") == user_id) return text_of(p, "avatar_url");
    }
    return {};
}

void record_action(State& state, std::string_view category_id, const Caller& caller, std::string_view action,
                   const json::Value& target_label, const json::Value& details) {
    // The label is stored as text in the log row, so an entry keeps the name the actor had at the
    // time, even after a rename or the removal of the account.
    std::string label = display_name_of(state, caller.user_id);
    if (label.empty()) {
        const User* user = user_of(state, caller.user_id);
        // The stored account email comes before the one in the caller's token, which serves only
        // when the user record is gone.
        label = user != nullptr ? user->email : caller.email;
    }
    state.rows["team_audit_log"].push_back(Row{{"id", cloud::telemetry::random_uuid_v4()},
                                               {"team_category_id", category_id},
                                               {"actor_id", caller.user_id},
                                               {"actor_label", label},
                                               {"action", action},
                                               {"target_label", target_label},
                                               {"details", details},
                                               {"created_at", now_after_last(state, "team_audit_log")}});
}

// 42501 is PostgreSQL's code for insufficient privilege.
Reply permission_denied(std::string_view what) {
    return rest_error(403, "42501", fmt::format("permission denied for function {}", what));
}

// A refused action is still a 200 reply, and the reason is in "error". Whoever reads the result
// has to look at the body, since the status does not tell a refusal from success.
Reply refusal(std::string_view text) { return json_reply(200, json::Value{{"error", text}}); }

std::string arg_text(const json::Value& args, std::string_view key) { return text_of(args, key); }

Reply log_team_action(RpcContext& ctx, const json::Value& args) {
    const std::string category_id = arg_text(args, "p_category_id");
    // Any role may write to the log through this procedure, a plain member included. The actor is
    // taken from the caller and not from the arguments, so nobody can log under another id.
    if (role_in(ctx.state, category_id, ctx.caller).empty()) return permission_denied("log_team_action");
    const json::Value* label = json::member(args, "p_target_label");
    const json::Value* details = json::member(args, "p_details");
    record_action(ctx.state, category_id, ctx.caller, arg_text(args, "p_action"),
                  label != nullptr && label->is_string() ? *label : json::Value(nullptr),
                  details != nullptr ? *details : json::Value::object());
    return {204, ""};
}

Reply list_team_members(RpcContext& ctx, const json::Value& args) {
    const std::string category_id = arg_text(args, "p_category_id");
    json::Value out = json::Value::array();
    // An outsider gets an empty list and not an error, the same answer as for a category that does
    // not exist.
    if (role_in(ctx.state, category_id, ctx.caller).empty()) return json_reply(200, out);
    for (const Row& m : ctx.state.rows["team_members"]) {
        if (text_of(m, "team_category_id") != category_id) continue;
        const std::string member_id = text_of(m, "member_id");
        // A membership whose account is gone is still listed, with a null email.
        const User* user = user_of(ctx.state, member_id);
        out.push_back(Row{{"id", m["id"]},
                          {"team_category_id", category_id},
                          {"member_id", member_id},
                          {"member_email", user != nullptr ? json::Value(user->email) : json::Value(nullptr)},
                          {"display_name", display_name_of(ctx.state, member_id)},
                          {"avatar_url", avatar_of(ctx.state, member_id)},
                          {"joined_at", m["joined_at"]},
                          {"role", m["role"]}});
    }
    return json_reply(200, out);
}

// Ownership can be neither given nor taken here: "owner" is not an accepted new role, and the
// owner's own row is refused below. The owner row made together with the category therefore keeps
// its role.
Reply set_team_member_role(RpcContext& ctx, const json::Value& args) {
    const std::string category_id = arg_text(args, "p_category_id");
    const std::string member_id = arg_text(args, "p_member_id");
    const std::string role = arg_text(args, "p_role");
    if (!is_owner_of(ctx.state, category_id, ctx.caller)) return refusal("Solo el propietario puede cambiar roles");
    if (role != ROLE_ADMIN && role != ROLE_MEMBER) return refusal("Rol no válido");
    // Iterates by reference because the matching row is changed in place.
    for (Row& m : ctx.state.rows["team_members"]) {
        if (text_of(m, "team_category_id") != category_id || text_of(m, "member_id") != member_id) continue;
        if (text_of(m, "role") == ROLE_OWNER) return refusal("No se puede cambiar el rol del propietario");
        m["role"] = role;
        return json_reply(200, json::Value{{"ok", true}});
    }
    return refusal("Miembro no encontrado");
}

// The invitation page's own call; the program never makes it.
Reply accept_team_invitation(RpcContext& ctx, const json::Value& args) {
    if (ctx.caller.anonymous()) return permission_denied("accept_team_invitation");
    const std::string token = arg_text(args, "p_token");
    const User* user = user_of(ctx.state, ctx.caller.user_id);
    // The invitee's address is compared exactly, so the account's email is normalized first. The
    // stored account wins over the token's email, which may be older.
    const std::string email = normalized_email(user != nullptr ? user->email : ctx.caller.email);
    for (Row& invitation : ctx.state.rows["team_invitations"]) {
        if (text_of(invitation, "token") != token || text_of(invitation, "status") != "pending") continue;
        // A token that belongs to another address ends in the same refusal as an unknown one, so
        // the reply does not reveal that the invitation exists.
        if (text_of(invitation, "invitee_email") != email) break;
        const std::string category_id = text_of(invitation, "team_category_id");
        // Once the status has left "pending" the token no longer matches, so an invitation can be
        // accepted only once.
        invitation["status"] = "accepted";
        // Someone who already belongs to the category keeps the present role. An admin who accepts
        // an invitation is not added a second time as a member.
        if (role_in(ctx.state, category_id, ctx.caller).empty())
            add_member_row(ctx.state, category_id, ctx.caller.user_id, ROLE_MEMBER);
        record_action(ctx.state, category_id, ctx.caller, "invite_accepted", json::Value(email), json::Value::object());
        return json_reply(200, json::Value{{"team_category_id", category_id}});
    }
    return refusal("Invitación no válida");
}

// The invitation page: what the link in an invitation opens. It signs the invitee in with the
// master password (derived as the program derives it) and answers the invitation for them.
constexpr std::string_view INVITE_PAGE = R"(<!doctype html><html lang="es"><head><meta charset="utf-8"><title>Invitación</title></head>
<body><h1>{0}</h1><p>{1}</p>{2}</body></html>)";
// The text goes through fmt::format, so a literal brace added here would have to be doubled. Both
// placeholders sit inside attribute values and must be filled with escaped text.
constexpr std::string_view INVITE_FORM = R"(<form method="post" action="/invite"><input type="hidden" name="token" value="{0}">
<label>Email <input type="email" name="email" value="{1}" required></label>
<label>Contraseña maestra <input type="password" name="password" required autofocus></label>
<button type="submit" name="action" value="accept">Aceptar</button>
<button type="submit" name="action" value="decline">Rechazar</button></form>)";

// The pointer leads into the rows of team_invitations, so it is good only while the mutex is held
// and no row is added or removed.
Row* pending_invitation(State& state, std::string_view token) {
    for (Row& invitation : state.rows["team_invitations"]) {
        // An empty token is ruled out first, because text_of also gives an empty string for a row
        // that has no token.
        if (!token.empty() && text_of(invitation, "token") == token && text_of(invitation, "status") == "pending")
            return &invitation;
    }
    return nullptr;
}

// Takes a non-const state because operator[] creates the table's list if it is missing. An unknown
// category gives an empty name.
std::string category_name(State& state, std::string_view category_id) {
    for (const Row& category : state.rows["team_categories"]) {
        if (text_of(category, "id") == category_id) return text_of(category, "name");
    }
    return {};
}

// Escapes title and text itself but inserts form as it is, so the caller must escape whatever it
// puts into the form.
void invite_page(httplib::Response& res, int status, std::string_view title, std::string_view text,
                 std::string_view form = {}) {
    res.status = status;
    res.set_content(fmt::format(INVITE_PAGE, html_escape(title), html_escape(text), form), "text/html; charset=utf-8");
}

void show_invitation(State& state, const httplib::Request& req, httplib::Response& res) {
    const std::string token = req.get_param_value("token");
    // Held until the page is built, since invitation points into the shared rows.
    std::lock_guard lock(state.mutex);
    const Row* invitation = pending_invitation(state, token);
    if (invitation == nullptr) return invite_page(res, 404, "Invitación no válida", "La invitación no existe o ya se respondió.");
    const std::string name = category_name(state, text_of(*invitation, "team_category_id"));
    invite_page(res, 200, fmt::format("Invitación a «{}»", name),
                fmt::format("Te han invitado a la categoría compartida «{}». Inicia sesión para responder.", name),
                fmt::format(INVITE_FORM, html_escape(token), html_escape(text_of(*invitation, "invitee_email"))));
}

// The checks run in a fixed order: pending invitation, then sign-in, then whether the invitation
// is for this account. Only someone who has given the right password learns that it belongs to
// another address.
void answer_invitation(State& state, const httplib::Request& req, httplib::Response& res) {
    const std::string token = req.get_param_value("token");
    const std::string email = normalized_email(req.get_param_value("email"));
    // The email goes into the derivation, so it has to be normalized before this call. The work is
    // done ahead of the lock, so other requests do not wait for it.
    const std::string login_password = cloud::auth::derive_auth_password(req.get_param_value("password"), email);
    std::lock_guard lock(state.mutex);
    Row* invitation = pending_invitation(state, token);
    if (invitation == nullptr) return invite_page(res, 404, "Invitación no válida", "La invitación no existe o ya se respondió.");
    const User* user = state.user_by_email(email);
    // An unknown email, an account without a password and a wrong password all get the same page.
    // The null test must come first, as the other two read through user.
    if (user == nullptr || user->password_hash.empty() || !password_matches(login_password, user->password_hash))
        return invite_page(res, 401, "No se pudo iniciar sesión", "El email o la contraseña no son correctos.");
    if (text_of(*invitation, "invitee_email") != email)
        return invite_page(res, 403, "Invitación para otra cuenta", "Esta invitación es para otra dirección de email.");
    const std::string name = category_name(state, text_of(*invitation, "team_category_id"));
    // Only the exact value "decline" rejects the invitation; any other value, or none, goes on to
    // accept. Declining changes the status and adds no entry to the audit log.
    if (req.get_param_value("action") == "decline") {
        (*invitation)["status"] = "declined";
        state.save();
        return invite_page(res, 200, "Invitación rechazada", fmt::format("No te has unido a «{}».", name));
    }
    // The password has just been checked, so the caller is built from the stored account, without
    // a token or claims. accept_team_invitation then does the same work as for a call from a
    // signed-in client, under the lock already held here.
    const Caller caller{user->id, user->email, json::Value::object()};
    RpcContext ctx{state, caller};
    const Reply accepted = accept_team_invitation(ctx, json::Value{{"p_token", token}});
    // accept_team_invitation changes rows but does not save them, so it has to be done here.
    state.save();
    if (accepted.status != 200) return invite_page(res, 400, "Invitación no válida", "No se pudo aceptar la invitación.");
    invite_page(res, 200, "Invitación aceptada",
                fmt::format("Ya eres miembro de «{}». La verás en la aplicación al volver a ella.", name));
}

// Does the work of a cascading delete: the four tables refer to a category by its id, and their
// rows would otherwise stay behind with no category.
void delete_category_rows(State& state, const Row& category) {
    const std::string id = text_of(category, "id");
    for (std::string_view table : {"team_entries", "team_members", "team_invitations", "team_audit_log"}) {
        std::erase_if(state.rows[std::string(table)], [&](const Row& r) { return text_of(r, "team_category_id") == id; });
    }
}

}  // namespace

void register_team_tables(State& state) {
    // Compares with the row's own owner_id and does not depend on team_members, so it also holds
    // for a category that has no membership rows yet.
    const Policy owns_category = [](const Row& row, const Caller& caller) {
        return !caller.anonymous() && text_of(row, "owner_id") == caller.user_id;
    };
    add_table(state, {"team_categories",
                      "id",
                      {id_column(), text_column("owner_id", false, Default::Caller), text_column("name", false),
                       text_column("enc_key", false), now_column("created_at")},
                      [&state, owns_category](const Row& row, const Caller& caller) {
                          return owns_category(row, caller) || !role_in(state, text_of(row, "id"), caller).empty();
                      },
                      owns_category,
                      {},
                      {},
                      {},
                      {},
                      [](State& s, const Row& row, const Caller&) {
                          // The role checks read team_members and not owner_id. Without this row
                          // the creator would own the category and still have no role in it, and
                          // could not write entries or invite anyone.
                          add_member_row(s, text_of(row, "id"), text_of(row, "owner_id"), ROLE_OWNER);
                      },
                      delete_category_rows});
    add_table(state, {"team_members",
                      "id",
                      {id_column(), text_column("team_category_id", false), text_column("member_id", false),
                       text_column("role", false, Default::Value, std::string(ROLE_MEMBER)), now_column("joined_at")},
                      member_of(state),
                      nobody(),
                      {},
                      {},
                      [&state](const Row& row, const Caller& caller) {
                          // The owner's membership row is refused even to the owner, so a category
                          // is not left without one. Other rows pass for the member concerned, who
                          // can leave, and for the owner, who can remove them.
                          if (text_of(row, "role") == ROLE_OWNER) return false;
                          return text_of(row, "member_id") == caller.user_id ||
                                 is_owner_of(state, text_of(row, "team_category_id"), caller);
                      },
                      {{"team_category_id", "member_id"}},
                      {},
                      {}});
    // Built once and copied into both policies of team_entries below, so the two follow the same
    // list of roles.
    const Policy writers = role_among(state, {ROLE_OWNER, ROLE_ADMIN});
    add_table(state, {"team_entries",
                      "id",
                      {id_column(), text_column("team_category_id", false), text_column("created_by", false, Default::Caller),
                       text_column("title", false, Default::Value, ""), text_column("data_enc", false, Default::Value, ""),
                       now_column("created_at"), now_column("updated_at")},
                      member_of(state),
                      writers,
                      [writers](const Row& row, const Caller& caller) {
                          // Having the right role is not enough here: the row must also carry the
                          // caller as created_by. An author who was moved from admin down to
                          // member fails the first half.
                          return writers(row, caller) && text_of(row, "created_by") == caller.user_id;
                      },
                      {},
                      {},
                      {},
                      {},
                      {}});
    // Members and admins do not pass the policy, so the tokens stored in these rows are shown to
    // the owner alone. An invitee reaches the row through accept_team_invitation or the page,
    // which look it up by token.
    add_table(state, {"team_invitations",
                      "id",
                      {id_column(), text_column("team_category_id", false), text_column("invitee_email", false),
                       text_column("token", false), text_column("status", false, Default::Value, "pending"),
                       now_column("created_at")},
                      role_among(state, {ROLE_OWNER}),
                      {},
                      {},
                      {},
                      {},
                      {{"team_category_id", "invitee_email"}},
                      {},
                      {}});
    // Entries are added through record_action, which fills in the actor itself. The actor columns
    // may be null, unlike the action and the category.
    add_table(state, {"team_audit_log",
                      "id",
                      {id_column(), text_column("team_category_id", false), text_column("actor_id"),
                       text_column("actor_label"), text_column("action", false), text_column("target_label"),
                       {"details", ColumnType::Json, true, Default::Null, nullptr}, now_column("created_at")},
                      member_of(state),
                      nobody(),
                      {},
                      {},
                      {},
                      {},
                      {},
                      {}});
    // The keys are the procedure names that callers use, and permission_denied repeats them in its
    // messages.
    state.rpcs["log_team_action"] = log_team_action;
    state.rpcs["list_team_members"] = list_team_members;
    state.rpcs["set_team_member_role"] = set_team_member_role;
    state.rpcs["accept_team_invitation"] = accept_team_invitation;
}

// The handlers keep a reference to state, so it must live at least as long as the server.
void add_team_routes(httplib::Server& server, State& state) {
    add_route(server, state, "POST", "/worker/send-team-invite", [&state](const httplib::Request& req, httplib::Response& res) {
        // Runs before the mutex is taken below. Passing false selects the REST error shape and
        // leaves out the check for a live session.
        auto caller = read_caller(state, req, false);
        if (!caller) return send(res, caller.error());
        // read_caller treats a missing header or the anon key as a valid anonymous caller, so that
        // case needs its own refusal.
        if (caller->anonymous()) return send(res, json_reply(401, json::Value{{"error", "Unauthorized"}}));
        auto mail = json::parse_strict(req.body);
        if (!mail || !mail->is_object()) return send(res, json_reply(400, json::Value{{"error", "Invalid body"}}));
        std::lock_guard lock(state.mutex);
        // No mail leaves the stand-in: the link is printed, as the sign-up codes are.
        state.log(fmt::format("enlace de invitación para {}: http://{}/invite?token={}", text_of(*mail, "invitee_email"),
                              req.get_header_value("Host"), text_of(*mail, "token")));
        // Keeps what the mail would have said, so that /__control/team-invites can hand it to a
        // test. The list is not part of the saved file, and reset() empties it.
        state.team_invite_mails.push_back(Row{{"invitee_email", text_of(*mail, "invitee_email")},
                                              {"category_name", text_of(*mail, "category_name")},
                                              {"token", text_of(*mail, "token")}});
        send(res, json_reply(200, json::Value{{"ok", true}}));
    });
    // Reached by a browser from the invitation link, so no API key.
    add_route(server, state, "GET", "/invite", [&state](const httplib::Request& req, httplib::Response& res) {
        show_invitation(state, req, res);
    });
    // Not through add_route: the form carries the master password, which no request log may keep.
    server.Post("/invite", [&state](const httplib::Request& req, httplib::Response& res) {
        answer_invitation(state, req, res);
    });
    // Returns the recorded mails oldest first and leaves them in place, so reading twice gives the
    // same list plus whatever was sent in between.
    server.Get("/__control/team-invites", [&state](const httplib::Request&, httplib::Response& res) {
        std::lock_guard lock(state.mutex);
        json::Value out = json::Value::array();
        for (const Row& mail : state.team_invite_mails) out.push_back(mail);
        send(res, json_reply(200, out));
    });
}

}  // namespace backend
