/*
 * Builds one-off share links and manages their rows through the backend's REST interface. Creating
 * one seals the password and note under a fresh random key, posts the ciphertext with an expiry
 * and a view limit, then joins the returned row id and the key into the link. The key is never
 * part of a request, so the backend's row alone cannot open the payload. Listing and deleting work
 * on the rows only and cannot rebuild a link, since the key is not stored with them.
 */
#include "sync/sends.h"

#include "build_settings.h"
#include "cloud/auth.h"
#include "common/clock.h"
#include "sync/row_change.h"
#include "vault/crypto.h"

#include <chrono>

namespace cloud::sends {

namespace {

using client::SupabaseClient;

std::string text_member(const json::Value& row, std::string_view key) {
    const json::Value* value = json::member(row, key);
    return value != nullptr && value->is_string() ? value->get<std::string>() : std::string();
}

// A missing member and one that to_i64 cannot convert both give the fallback, so callers cannot
// tell the two apart.
std::int64_t count_member(const json::Value& row, std::string_view key, std::int64_t fallback) {
    const json::Value* value = json::member(row, key);
    if (value == nullptr) return fallback;
    auto count = json::to_i64(*value);
    return count ? *count : fallback;
}

std::string payload_json(std::string_view password, std::string_view note) {
    json::Value payload = json::Value::object();
    payload["password"] = password;
    payload["note"] = note;
    return json::write(payload);
}

}  // namespace

// The url includes the decryption key after "#key=", so this JSON is as sensitive as the password
// itself.
json::Value to_json(const SendCreated& created) {
    json::Value out = json::Value::object();
    out["url"] = created.url;
    out["id"] = created.id;
    out["expires_at"] = created.expires_at;
    return out;
}

json::Value to_json(const PasswordSend& send) {
    json::Value out = json::Value::object();
    out["id"] = send.id;
    out["name"] = send.name;
    out["expires_at"] = send.expires_at;
    out["max_views"] = send.max_views;
    out["view_count"] = send.view_count;
    out["created_at"] = send.created_at;
    return out;
}

PasswordSend password_send_from_json(const json::Value& row) {
    // The values are positional and must follow the member order of PasswordSend; swapping two of
    // the texts would still compile. A row without counts reads as 1 view allowed and 0 used.
    return {text_member(row, "id"),           text_member(row, "name"),          text_member(row, "expires_at"),
            count_member(row, "max_views", 1), count_member(row, "view_count", 0), text_member(row, "created_at")};
}

std::string share_page_url() {
    return client::service_page_url(client::ENV_SHARE_PAGE_URL, TESSARINE_SHARE_PAGE_URL, "/share");
}

CloudResult<void> check_expiry_hours(std::int64_t expires_in_h) {
    // Only the upper end is tested: 876000 passes, 876001 is refused, and zero or negative counts
    // pass because create_send raises them to one hour.
    if (expires_in_h > MAX_EXPIRY_HOURS) return std::unexpected(CloudError::other(std::string(ERR_EXPIRY_RANGE)));
    return {};
}

CloudResult<SendCreated> create_send(SupabaseClient& client, std::string_view access_token,
                                     std::string_view creator_id, std::string_view name, std::string_view password,
                                     std::string_view note, std::int64_t expires_in_h, std::int64_t max_views) {
    if (auto bounded = check_expiry_hours(expires_in_h); !bounded) return std::unexpected(bounded.error());

    // Each send gets its own key, so one link opens no other send.
    crypto::SecretKey key;
    crypto::random_bytes(key.mutable_bytes());
    auto data_enc = crypto::encrypt(payload_json(password, note), key.bytes());
    if (!data_enc) return std::unexpected(CloudError::crypto(std::move(data_enc.error())));

    // Only after the bound test, so the product cannot overflow.
    const std::int64_t hours = expires_in_h >= 2 ? expires_in_h : 1;
    // Zero and negative limits become 1, while 5 stays 5; no upper limit is applied here.
    const std::int64_t views = max_views >= 2 ? max_views : 1;
    // A request for 0 hours expires 3600 seconds from now, one for 24 hours 86400 seconds from
    // now.
    const std::string local_expiry = clock_util::timestamp_text(clock_util::now() + std::chrono::seconds(hours * 3600));

    // Only the password and note are encrypted here; the name goes as the caller gave it.
    const std::string body = json::write(json::SortedValue{{"creator_id", creator_id},
                                                           {"name", name},
                                                           {"data_enc", *data_enc},
                                                           {"expires_at", local_expiry},
                                                           {"max_views", views}});
    client::Headers headers = client.headers(access_token);
    // Asks for the stored row back, as the id needed for the link is read from the reply.
    headers.emplace_back("Prefer", "return=representation");
    auto response = client.send("POST", client.rest_url(TABLE_PATH), headers, body);
    if (!response) return std::unexpected(response.error());
    if (!response->ok()) return std::unexpected(client::friendly_cloud_error(*response, CONTEXT_CREATE));

    // The insert has already been answered with a 2xx status, so an error from here on does not
    // mean that no row was stored.
    auto rows = json::parse_strict(response->body);
    if (!rows) return std::unexpected(CloudError::server(std::move(rows.error())));
    if (!rows->is_array()) return std::unexpected(CloudError::server(json::invalid_type(*rows, "a sequence")));
    if (rows->empty()) return std::unexpected(CloudError::server(std::string(ERR_NO_REPLY)));
    const json::Value& row = rows->back();
    const json::Value* id = json::member(row, "id");
    if (id == nullptr || !id->is_string()) return std::unexpected(CloudError::server(std::string(ERR_NO_ID)));
    const json::Value* expires_at = json::member(row, "expires_at");

    SendCreated created;
    created.id = id->get<std::string>();
    // The expiry in the returned row wins over the one computed here, which serves only when the
    // reply has no text for it.
    created.expires_at = expires_at != nullptr && expires_at->is_string() ? expires_at->get<std::string>() : local_expiry;
    // The key follows "#" because browsers keep the fragment to themselves and leave it out of the
    // request for the page.
    created.url = share_page_url() + "?id=" + created.id + "#key=" + auth::base64url_encode(key.bytes());
    key.wipe();
    return created;
}

CloudResult<std::vector<PasswordSend>> list_sends(SupabaseClient& client, std::string_view access_token) {
    // Newest first. Selecting every column also brings data_enc, which the row reader ignores.
    auto response = client.send("GET", client.rest_url(std::string(TABLE_PATH) + "?select=*&order=created_at.desc"),
                                client.headers(access_token));
    if (!response) return std::unexpected(response.error());
    // A list that could not be read is an error: shown as empty, it would pass for "no links".
    if (!response->ok()) return std::unexpected(client::friendly_cloud_error(*response, CONTEXT_LIST));
    auto rows = json::parse_strict(response->body);
    if (!rows) return std::unexpected(CloudError::server(std::move(rows.error())));
    if (!rows->is_array()) return std::unexpected(CloudError::server(json::invalid_type(*rows, "a sequence")));
    std::vector<PasswordSend> sends;
    // One odd row does not fail the list: its unreadable members take their defaults.
    for (const json::Value& row : *rows) sends.push_back(password_send_from_json(row));
    return sends;
}

CloudResult<void> delete_send(SupabaseClient& client, std::string_view access_token, std::string_view send_id) {
    // Encoding keeps an id containing "&" or "=" a single filter value, so it cannot change which
    // rows the DELETE matches.
    const std::string url = client.rest_url(std::string(TABLE_PATH) + "?id=eq." + http::encode_component(send_id));
    client::Headers headers = client.headers(access_token);
    headers.emplace_back("Prefer", row_change::PREFER);
    auto response = client.send("DELETE", url, headers);
    if (!response) return std::unexpected(response.error());
    // An id that matches no row also gives an empty array, so deleting the same send twice reports
    // a 403 the second time.
    const client::HttpResponse answer = row_change::refusal_when_no_row(std::move(*response));
    if (!answer.ok()) return std::unexpected(client::friendly_cloud_error(answer, CONTEXT_DELETE));
    return {};
}

}  // namespace cloud::sends
