/*
 * Keeps uploaded avatars in memory, runs a simulated Discord linking flow and returns an account's
 * recovery wraps. Linking takes three steps that share state.discord_flows: the start call ties a
 * random token to the signed-in user, the page shows a form carrying that token, and the submit
 * call trades it for a row in discord_links. The token alone names the user in the last two steps,
 * which read no session. Handlers hold state.mutex while they touch the shared maps and rows.
 */
#include "internal.h"

#include <fmt/format.h>

#include <algorithm>

// The media endpoint for avatars, the worker's Discord link and recovery fetch, and the
// `discord_links` table they feed.
namespace backend {

namespace {

constexpr std::size_t MAX_MEDIA_BYTES = 1024 * 1024;

json::Value media_refusal(std::string_view error) { return json::Value{{"success", false}, {"error", error}}; }

// A valid token of ours, else the 401 reply in the shape the route's clients read.
std::expected<Caller, Reply> signed_in(State& state, const httplib::Request& req, const json::Value& refusal) {
    // A failed token check and an anonymous caller end in the same refusal; the error from
    // read_caller is dropped in favour of the shape the route passes in.
    auto caller = read_caller(state, req, false);
    if (!caller || caller->anonymous()) return std::unexpected(json_reply(401, refusal));
    return caller;
}

void send_html(httplib::Response& res, int status, std::string_view body) {
    res.status = status;
    res.set_content(fmt::format("<!doctype html><html><head><meta charset=\"utf-8\"><title>Discord</title></head>"
                                "<body>{}</body></html>",
                                body),
                    "text/html; charset=utf-8");
}

// Checks run from the form's shape to the file's size, and nothing is stored until they have
// passed. The image is then kept under a random name, which the returned URL hands to serve_media.
void upload_media(State& state, const httplib::Request& req, httplib::Response& res) {
    auto caller = signed_in(state, req, media_refusal("Unauthorized"));
    if (!caller) return send(res, caller.error());
    if (!req.is_multipart_form_data()) return send(res, json_reply(400, media_refusal("multipart form expected")));
    if (!req.has_file("source") || req.get_file_value("source").content != "avatar")
        return send(res, json_reply(400, media_refusal("source must be avatar")));
    if (req.files.count("media") != 1) return send(res, json_reply(400, media_refusal("one media file expected")));
    const httplib::MultipartFormData media = req.get_file_value("media");
    if (media.filename.empty()) return send(res, json_reply(400, media_refusal("media must be a file")));
    if (!media.content_type.starts_with("image/"))
        return send(res, json_reply(415, media_refusal("only images are accepted")));
    if (media.content.empty()) return send(res, json_reply(400, media_refusal("empty file")));
    // Exactly 1,048,576 bytes still pass; one byte more gives 413.
    if (media.content.size() > MAX_MEDIA_BYTES) return send(res, json_reply(413, media_refusal("file too large")));

    const std::string name = random_token(16);
    {
        std::lock_guard lock(state.mutex);
        state.media[name] = {media.content_type, media.content};
    }
    // Built from the Host header, so the link uses the address the client itself reached,
    // whichever port the server runs on.
    const std::string url = fmt::format("http://{}/media/files/{}", req.get_header_value("Host"), name);
    send(res, json_reply(200, json::Value{{"success", true}, {"url", url}}));
}

void serve_media(State& state, const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(state.mutex);
    const auto it = state.media.find(req.matches[1]);
    if (it == state.media.end()) return send(res, json_reply(404, json::Value{{"message", "not found"}}));
    // The stored pair has the content type first and the bytes second, while set_content wants the
    // bytes first. The lock is held until the body has been copied into the response.
    res.set_content(it->second.second, it->second.first);
}

void discord_start(State& state, const httplib::Request& req, httplib::Response& res) {
    auto caller = signed_in(state, req, json::Value{{"error", "Unauthorized"}});
    if (!caller) return send(res, caller.error());
    const std::string flow = random_token(16);
    {
        std::lock_guard lock(state.mutex);
        state.discord_flows[flow] = caller->user_id;
    }
    const std::string url =
        fmt::format("http://{}/worker/discord/authorize?state={}", req.get_header_value("Host"), flow);
    send(res, json_reply(200, json::Value{{"url", url}}));
}

void discord_page(State& state, const httplib::Request& req, httplib::Response& res) {
    const std::string flow = req.get_param_value("state");
    {
        std::lock_guard lock(state.mutex);
        // The token is looked up here but not used up, so the page can be reloaded until the form
        // is submitted.
        if (!state.discord_flows.contains(flow)) return send_html(res, 400, "<p>Enlace de autorización no válido.</p>");
    }
    send_html(res, 200,
              fmt::format("<h1>Vincular Discord (simulado)</h1>"
                          "<form method=\"post\" action=\"/worker/discord/authorize\">"
                          "<input type=\"hidden\" name=\"state\" value=\"{}\">"
                          "<label>ID de Discord <input name=\"discord_user_id\" required></label>"
                          "<label>Nombre <input name=\"discord_username\"></label>"
                          "<button type=\"submit\">Autorizar</button></form>",
                          html_escape(flow)));
}

void discord_submit(State& state, const httplib::Request& req, httplib::Response& res) {
    const std::string flow = req.get_param_value("state");
    const std::string discord_id = req.get_param_value("discord_user_id");
    const std::string discord_name = req.get_param_value("discord_username");
    std::lock_guard lock(state.mutex);
    const auto found = state.discord_flows.find(flow);
    if (found == state.discord_flows.end()) return send_html(res, 400, "<p>Enlace de autorización no válido.</p>");
    // Tested before the token is erased, so a submission without an id can be repeated from the
    // same link.
    if (discord_id.empty()) return send_html(res, 400, "<p>Falta el ID de Discord.</p>");
    // The copy must come before the erase, which destroys the entry `found` points to. Erasing the
    // token limits it to one completed link.
    const std::string user_id = found->second;
    state.discord_flows.erase(found);

    std::vector<json::Value>& rows = state.rows["discord_links"];
    // This write goes past do_insert and its conflict check, so the user's old row is dropped
    // first to keep user_id, the primary key, unique.
    std::erase_if(rows, [&](const json::Value& row) { return row.value("user_id", "") == user_id; });
    rows.push_back(json::Value{{"user_id", user_id},
                               {"discord_user_id", discord_id},
                               {"discord_username", discord_name.empty() ? json::Value(nullptr) : json::Value(discord_name)},
                               {"created_at", now_text()}});
    // Removing a row shifts those after it, so the cached positions for this table are dropped and
    // find_by_key builds them anew.
    state.row_index.erase("discord_links");
    state.save();
    send_html(res, 200, fmt::format("<p>Cuenta de Discord {} vinculada. Ya puedes cerrar esta ventana.</p>",
                                     html_escape(discord_name.empty() ? discord_id : discord_name)));
}

// The account's wraps by address alone, as the real worker serves them.
void recovery_fetch(State& state, const httplib::Request& req, httplib::Response& res) {
    auto body = json::parse_strict(req.body);
    const json::Value* email = body ? json::member(*body, "email") : nullptr;
    if (email == nullptr || !email->is_string()) return send(res, json_reply(400, json::Value{{"error", "email required"}}));

    // Stays an empty array when the address is unknown, the profile has no codes or the stored
    // text is not a JSON array; these cases answer 200 just as a real list does.
    json::Value wraps = json::Value::array();
    std::lock_guard lock(state.mutex);
    if (const User* user = state.user_by_email(email->get<std::string>())) {
        for (const json::Value& row : state.rows["user_profiles"]) {
            if (row.value("id", "") != user->id) continue;
            // The column is text that itself holds JSON, hence the second parse below. The first
            // profile with the user's id ends the search either way.
            const json::Value* stored = json::member(row, "recovery_codes_json");
            if (stored == nullptr || !stored->is_string()) break;
            auto list = json::parse_strict(stored->get<std::string>());
            if (list && list->is_array()) wraps = std::move(*list);
            break;
        }
    }
    send(res, json_reply(200, json::Value{{"wraps", wraps}}));
}

}  // namespace

// Makes text fit for element content and for quoted attribute values, since the Discord pages
// place it in both. Input characters are read once and the output is never rescanned, so the
// ampersand of an inserted entity is not escaped again.
std::string html_escape(std::string_view text) {
    std::string out;
    for (char c : text) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&quot;"; break;
            case '\'': out += "&#39;"; break;
            default: out += c;
        }
    }
    return out;
}

void register_profile_tables(State& state) {
    TableDef links;
    links.name = "discord_links";
    links.primary_key = "user_id";
    links.columns = {{"user_id", ColumnType::Text, false, Default::Caller, nullptr},
                     {"discord_user_id", ColumnType::Text, false, Default::None, nullptr},
                     {"discord_username", ColumnType::Text, true, Default::Null, nullptr},
                     {"created_at", ColumnType::Timestamp, false, Default::Now, nullptr}};
    const auto owner = [](const json::Value& row, const Caller& caller) {
        const json::Value* user = json::member(row, "user_id");
        return !caller.anonymous() && user != nullptr && user->is_string() && *user == caller.user_id;
    };
    links.can_read = owner;
    // Set explicitly because add_table would otherwise derive delete rights from can_write, which
    // refuses everyone, and an owner could not remove their link.
    links.can_delete = owner;
    // Only the worker's authorization page writes a link; a session cannot claim a Discord id.
    links.can_write = [](const json::Value&, const Caller&) { return false; };
    add_table(state, std::move(links));
}

void add_profile_routes(httplib::Server& server, State& state) {
    const auto route = [&](std::string_view method, const std::string& pattern,
                           void (*handler)(State&, const httplib::Request&, httplib::Response&)) {
        // The handler pointer is captured by value, as the parameter is gone when a request comes
        // in; state is captured by reference and must outlive the routes.
        add_route(server, state, method, pattern,
                  [&state, handler](const httplib::Request& req, httplib::Response& res) { handler(state, req, res); });
    };
    route("POST", "/media/upload", upload_media);
    // The one group reaches serve_media as req.matches[1]. It admits neither slash nor dot, so a
    // name is a single path segment.
    route("GET", R"(/media/files/([A-Za-z0-9_-]+))", serve_media);
    route("POST", "/worker/discord-oauth-start", discord_start);
    route("GET", "/worker/discord/authorize", discord_page);
    route("POST", "/worker/discord/authorize", discord_submit);
    route("POST", "/worker/recovery-fetch", recovery_fetch);
}

}  // namespace backend
