/*
 * Manages team categories and reads their audit log, and supplies the request, parsing and logging
 * helpers that the member functions use too. Every request here passes through send, which adds
 * headers and body; send_change, send_row_change and send_listing add the judging of the answer,
 * and send_paged_listing repeats send_listing until the last page. Rows then become structs
 * through parse functions that tolerate missing fields. Errors travel back in the CloudResult,
 * except in log_team_action, which only writes a warning. The client and access token come in with
 * each call, and no state is kept here.
 */
#include "sync/team/team.h"

#include "common/diagnostics.h"
#include "common/text.h"
#include "sync/paging.h"
#include "sync/row_change.h"

#include <fmt/format.h>
#include <openssl/crypto.h>

#include <array>

namespace cloud::team {

json::Value to_json(const TeamCategory& category) {
    json::Value out = json::Value::object();
    out["id"] = category.id;
    out["owner_id"] = category.owner_id;
    out["name"] = category.name;
    out["enc_key"] = category.enc_key;
    out["created_at"] = category.created_at;
    return out;
}

// A missing key, a null and a value of another type all give an empty string, so {"id": 7} reads
// as an empty id. The row parsers rely on this to accept incomplete rows without an error path.
std::string text_member(const json::Value& row, std::string_view key) {
    const json::Value* v = json::member(row, key);
    return v != nullptr && v->is_string() ? v->get<std::string>() : std::string();
}

// Values are matched to the fields of TeamCategory by position, and all of them are strings here,
// so a changed field order would go unnoticed by the compiler.
TeamCategory parse_category(const json::Value& row) {
    return {text_member(row, "id"), text_member(row, "owner_id"), text_member(row, "name"),
            text_member(row, "enc_key"), text_member(row, "created_at")};
}

// Returns fresh random bytes as base64 text, the form in which enc_key is stored and which
// decode_key reads back. The caller owns the text and has to wipe it; only the raw bytes are wiped
// here.
std::string make_key() {
    std::array<std::uint8_t, crypto::KEY_LEN> bytes{};
    crypto::random_bytes(bytes);
    std::string text = crypto::base64_encode(bytes);
    // OPENSSL_cleanse rather than memset, because a compiler may drop a plain memset on a buffer
    // that is not read again. It has to follow the encoding, which still reads the bytes.
    OPENSSL_cleanse(bytes.data(), bytes.size());
    return text;
}

// The result starts as the length error and is replaced in two cases: invalid base64 gives the
// decoder's message, and exactly KEY_LEN bytes give the key. A text that decodes to KEY_LEN - 1
// bytes therefore keeps ERR_KEY_LENGTH. The single exit makes each outcome pass the wipe.
CloudResult<crypto::SecretKey> decode_key(std::string_view enc_key) {
    std::vector<std::uint8_t> raw;
    auto decoded = crypto::base64_decode_into(enc_key, raw);
    CloudResult<crypto::SecretKey> result = std::unexpected(CloudError::crypto(std::string(ERR_KEY_LENGTH)));
    if (!decoded) result = std::unexpected(CloudError::crypto(decoded.error()));
    else if (raw.size() == crypto::KEY_LEN) result = crypto::SecretKey(std::span<const std::uint8_t, crypto::KEY_LEN>(raw.data(), crypto::KEY_LEN));
    // Wipes up to the capacity, not the size, so bytes left beyond the current end of the vector
    // are covered as well. The key must be built before this point, since it is read from raw.
    OPENSSL_cleanse(raw.data(), raw.capacity());
    return result;
}

// eq_filter("id", "42") gives "id=eq.42". The value is encoded so that a character such as &
// cannot start another query parameter; the column goes in as written, so it must be a plain
// column name.
std::string eq_filter(std::string_view column, std::string_view value) {
    return fmt::format("{}=eq.{}", column, http::encode_component(value));
}

// Reports only transport failures as errors: a 403 comes back as a normal response, and the caller
// has to check ok(). An absent body selects the overload of client.send without one, so no empty
// JSON text is sent in its place.
CloudResult<HttpResponse> send(SupabaseClient& client, std::string_view access_token, std::string_view method,
                               const std::string& url, const std::optional<json::SortedValue>& body,
                               std::optional<std::string_view> prefer) {
    client::Headers headers = client.headers(access_token);
    if (prefer) headers.emplace_back("Prefer", std::string(*prefer));
    if (!body) return client.send(method, url, headers);
    const std::string text = json::write(*body);
    return client.send(method, url, headers, text);
}

// Turns a response that is not ok into an error worded with context, so callers that get a value
// can go on to read the body.
CloudResult<HttpResponse> send_change(SupabaseClient& client, std::string_view access_token, std::string_view method,
                                      const std::string& url, std::string_view context,
                                      const std::optional<json::SortedValue>& body,
                                      std::optional<std::string_view> prefer) {
    auto response = send(client, access_token, method, url, body, prefer);
    if (!response) return response;
    if (!response->ok()) return std::unexpected(client::friendly_cloud_error(*response, context));
    return response;
}

// The Prefer value is fixed here because the row check below belongs with it; callers cannot
// replace it as they can in send_change.
CloudResult<HttpResponse> send_row_change(SupabaseClient& client, std::string_view access_token, std::string_view method,
                                          const std::string& url, std::string_view context,
                                          const std::optional<json::SortedValue>& body) {
    auto response = send(client, access_token, method, url, body, row_change::PREFER);
    if (!response) return response;
    // The check for an untouched row runs before ok(), so a request the backend accepted can still
    // end as an error. response is moved from here, and only answer may be read afterwards.
    const HttpResponse answer = row_change::refusal_when_no_row(std::move(*response));
    if (!answer.ok()) return std::unexpected(client::friendly_cloud_error(answer, context));
    return answer;
}

CloudResult<json::Value> send_listing(SupabaseClient& client, std::string_view access_token, std::string_view method,
                                      const std::string& url, const std::optional<json::SortedValue>& body) {
    auto response = send(client, access_token, method, url, body);
    if (!response) return std::unexpected(std::move(response.error()));
    // A list that could not be read is an error: an empty one would say there is nothing.
    if (!response->ok()) return std::unexpected(client::friendly_cloud_error(*response, CTX_LISTING));
    auto rows = json::parse_strict(response->body);
    if (!rows) return std::unexpected(CloudError::server(rows.error()));
    // Valid JSON is not enough: an object such as {"a": 1} becomes a server error here, so callers
    // can loop over the result as rows without checking its type.
    if (!rows->is_array()) return std::unexpected(CloudError::server(json::invalid_type(*rows, "a sequence")));
    return std::move(*rows);
}

// path must already carry a query with a stable, unique order, because each page is a separate
// request. A failed page returns its error and drops the rows gathered so far, so a partial list
// is not mistaken for a full one.
CloudResult<json::Value> send_paged_listing(SupabaseClient& client, std::string_view access_token, std::string_view path) {
    json::Value all = json::Value::array();
    for (;;) {
        // The number of rows held so far is the start of the next page: after a first page of n
        // rows, the second request starts at n.
        auto page = send_listing(client, access_token, "GET", client.rest_url(paging::page_path(path, all.size())));
        if (!page) return page;
        const std::size_t count = page->size();
        for (json::Value& row : *page) all.push_back(std::move(row));
        if (paging::is_last_page(count)) return all;
    }
}

// Reads the row a write sends back; the status is not looked at, so callers go through send_change
// first. An empty array gives empty_text as the error, and of several rows the last is returned.
CloudResult<json::Value> returned_row(const HttpResponse& response, std::string_view empty_text) {
    auto rows = json::parse_strict(response.body);
    if (!rows) return std::unexpected(CloudError::server(rows.error()));
    if (!rows->is_array()) return std::unexpected(CloudError::server(json::invalid_type(*rows, "a sequence")));
    if (rows->empty()) return std::unexpected(CloudError::server(std::string(empty_text)));
    return rows->back();
}

// Returns nothing on purpose of its callers: the change it describes stands whether or not the
// entry is written. A transport failure and an HTTP refusal each leave a warning naming the
// action.
void log_team_action(SupabaseClient& client, std::string_view access_token, std::string_view category_id,
                     std::string_view action, std::optional<std::string_view> target_label,
                     const json::SortedValue& details) {
    json::SortedValue body = json::SortedValue::object();
    body["p_action"] = action;
    body["p_category_id"] = category_id;
    body["p_details"] = details;
    // Without a label the argument is still sent, as null, so the procedure receives the same four
    // argument names on each call.
    body["p_target_label"] = target_label ? json::SortedValue(*target_label) : json::SortedValue(nullptr);
    auto response = send(client, access_token, "POST", client.rest_url("/rpc/log_team_action"), body);
    if (!response) {
        diag::write("warn", DIAG_TARGET, fmt::format("log_team_action {} falló: {}", action, response.error().message));
    } else if (!response->ok()) {
        diag::write("warn", DIAG_TARGET,
                    fmt::format("log_team_action {} → HTTP {}", action, http::status_line(response->status)));
    }
}

// Asks the auth endpoint who the token belongs to instead of reading the token itself, at the cost
// of one request per call. An accepted answer without a string id is an error too, so callers do
// not build a filter or an owner from an empty id.
CloudResult<std::string> current_user_id(SupabaseClient& client, std::string_view access_token) {
    auto response = send(client, access_token, "GET", client.auth_url("/user"));
    if (!response) return std::unexpected(std::move(response.error()));
    if (!response->ok()) {
        // The status stays with the text, so a session ended elsewhere is told from other refusals.
        CloudError refused = CloudError::other(std::string(ERR_NOT_AUTHENTICATED));
        refused.http_status = response->status;
        return std::unexpected(std::move(refused));
    }
    auto body = json::parse_strict(response->body);
    if (!body) return std::unexpected(CloudError::server(body.error()));
    const json::Value* id = json::member(*body, "id");
    if (id == nullptr || !id->is_string()) return std::unexpected(CloudError::other(std::string(ERR_NO_USER_ID)));
    return id->get<std::string>();
}

CloudResult<TeamCategory> create_category(SupabaseClient& client, std::string_view access_token, const std::string& name) {
    std::string key = make_key();
    auto owner = current_user_id(client, access_token);
    if (!owner) {
        // The key already exists when the owner lookup fails, so this early return needs its own
        // wipe.
        OPENSSL_cleanse(key.data(), key.size());
        return std::unexpected(std::move(owner.error()));
    }
    json::SortedValue body{{"enc_key", key}, {"name", name}, {"owner_id", *owner}};
    // The wipe must come after body is built: done earlier, the request would carry zeroed
    // characters as enc_key.
    OPENSSL_cleanse(key.data(), key.size());
    auto response = send_change(client, access_token, "POST", client.rest_url("/team_categories"),
                                "crear categoría team", body, PREFER_REPRESENTATION);
    if (!response) return std::unexpected(std::move(response.error()));
    auto row = returned_row(*response, ERR_NO_CATEGORY_REPLY);
    if (!row) return std::unexpected(std::move(row.error()));
    // The request holds no id, so the category's id is known only from the returned row. Logging
    // therefore waits for the parse.
    TeamCategory category = parse_category(*row);
    log_team_action(client, access_token, category.id, ACTION_CATEGORY_CREATED, category.name,
                    json::SortedValue::object());
    return category;
}

// The path has no filter on owner or member, so the list is whatever the backend grants this
// access token. The id in the order settles equal created_at values across pages.
CloudResult<std::vector<TeamCategory>> list_categories(SupabaseClient& client, std::string_view access_token) {
    auto rows = send_paged_listing(client, access_token, "/team_categories?select=*&order=created_at.asc,id.asc");
    if (!rows) return std::unexpected(std::move(rows.error()));
    std::vector<TeamCategory> out;
    for (const json::Value& row : *rows) out.push_back(parse_category(row));
    return out;
}

CloudResult<void> rename_category(SupabaseClient& client, std::string_view access_token, std::string_view category_id,
                                  std::string_view new_name) {
    // Trimmed once and used twice, so the stored name and the label in the action log agree.
    const std::string name(text::trim_white_space(new_name));
    auto response = send_row_change(client, access_token, "PATCH",
                                    client.rest_url("/team_categories?" + eq_filter("id", category_id)),
                                    "renombrar categoría team", json::SortedValue{{"name", name}});
    if (!response) return std::unexpected(std::move(response.error()));
    log_team_action(client, access_token, category_id, ACTION_CATEGORY_RENAMED, name, json::SortedValue::object());
    return {};
}

// Unlike creating and renaming, a deletion adds no entry to the action log; the caller learns the
// outcome only from the result.
CloudResult<void> delete_category(SupabaseClient& client, std::string_view access_token, std::string_view category_id) {
    auto response = send_row_change(client, access_token, "DELETE",
                                    client.rest_url("/team_categories?" + eq_filter("id", category_id)),
                                    "eliminar categoría team");
    if (!response) return std::unexpected(std::move(response.error()));
    return {};
}

json::Value to_json(const TeamAuditRecord& record) {
    json::Value out = json::Value::object();
    out["id"] = record.id;
    out["actor_id"] = record.actor_id ? json::Value(*record.actor_id) : json::Value(nullptr);
    out["actor_label"] = record.actor_label;
    out["action"] = record.action;
    out["target_label"] = record.target_label ? json::Value(*record.target_label) : json::Value(nullptr);
    // details is passed through as whatever JSON the row held, while the two optional fields
    // become null when unset.
    out["details"] = record.details;
    out["created_at"] = record.created_at;
    return out;
}

namespace {

// Folds an empty string into nullopt along with null, missing and non-string values, so to_json
// shows one form, null, for "not given".
std::optional<std::string> non_empty_member(const json::Value& row, std::string_view key) {
    std::string text = text_member(row, key);
    if (text.empty()) return std::nullopt;
    return text;
}

}  // namespace

TeamAuditRecord parse_audit_record(const json::Value& row) {
    const json::Value* details = json::member(row, "details");
    return {text_member(row, "id"),
            non_empty_member(row, "actor_id"),
            text_member(row, "actor_label"),
            text_member(row, "action"),
            non_empty_member(row, "target_label"),
            details != nullptr ? *details : json::Value(nullptr),
            text_member(row, "created_at")};
}

// Fetches the newest entries first in one request, with limit as the cap: 50 ends the path with
// "&limit=50". It uses send_listing instead of the paged form, since paging would go on past the
// number the caller asked for.
CloudResult<std::vector<TeamAuditRecord>> list_audit_log(SupabaseClient& client, std::string_view access_token,
                                                         std::string_view category_id, std::uint32_t limit) {
    const std::string path = fmt::format("/team_audit_log?{}&select=*&order=created_at.desc&limit={}",
                                         eq_filter("team_category_id", category_id), limit);
    auto rows = send_listing(client, access_token, "GET", client.rest_url(path));
    if (!rows) return std::unexpected(std::move(rows.error()));
    std::vector<TeamAuditRecord> out;
    for (const json::Value& row : *rows) out.push_back(parse_audit_record(row));
    return out;
}

}  // namespace cloud::team
