/*
 * Gets the authorization page's address from the worker, and reads or deletes the link rows held
 * by the backend. Starting a link uses a short-lived client with the worker's time limit and words
 * refusals from the worker's own error text. Reading and unlinking go through the caller's
 * SupabaseClient and friendly_cloud_error. Transport errors pass through unchanged.
 */
#include "cloud/discord.h"

#include <fmt/format.h>

namespace cloud::discord {

namespace {

constexpr std::string_view CONTEXT_STATUS = "leer vinculación Discord";
constexpr std::string_view CONTEXT_UNLINK = "desvincular Discord";

// The pointer refers into `object`, so it is valid only while that document lives. Null stands for
// both a missing member and one that is not text.
const json::Value* text_member(const json::Value& object, std::string_view name) {
    const json::Value* value = json::member(object, name);
    return value != nullptr && value->is_string() ? value : nullptr;
}

}  // namespace

CloudResult<std::string> start_link(std::string_view access_token) {
    client::HttpClient http{client::worker_timeout()};
    auto response = http.send("POST", client::worker_base_url() + std::string(START_PATH),
                              {{"authorization", "Bearer " + std::string(access_token)}});
    if (!response) return std::unexpected(response.error());
    // Parsed before the status is tested because both outcomes need the body. A parse failure is
    // reported only for a successful answer; a refusal with an unreadable body gives ERR_UNKNOWN.
    auto doc = json::parse_strict(response->body);
    if (response->ok()) {
        if (!doc) return std::unexpected(CloudError::server(std::move(doc.error())));
        if (const json::Value* url = text_member(*doc, "url")) return url->get<std::string>();
        return std::unexpected(CloudError::server(std::string(ERR_NO_URL)));
    }
    const json::Value* error = doc ? text_member(*doc, "error") : nullptr;
    return std::unexpected(CloudError::server(error != nullptr ? error->get<std::string>() : std::string(ERR_UNKNOWN)));
}

CloudResult<DiscordStatus> read_status(client::SupabaseClient& client, std::string_view access_token) {
    auto response = client.send("GET", client.rest_url("/discord_links?select=discord_user_id,discord_username&limit=1"),
                                client.headers(access_token));
    if (!response) return std::unexpected(response.error());
    if (!response->ok()) return std::unexpected(client::friendly_cloud_error(*response, CONTEXT_STATUS));

    // The rows are read as a whole: one malformed row makes the body "no rows".
    auto rows = json::parse_strict(response->body);
    if (!rows || !rows->is_array() || rows->empty()) return DiscordStatus{};
    // The id must be text, while the name may be missing or null. A row with id "7" and a null
    // name counts as linked without a name; a numeric name discards the whole list.
    for (const json::Value& row : *rows) {
        if (!row.is_object() || text_member(row, "discord_user_id") == nullptr) return DiscordStatus{};
        const json::Value* name = json::member(row, "discord_username");
        if (name != nullptr && !name->is_null() && !name->is_string()) return DiscordStatus{};
    }
    // The checks above ensure a first row with a text id, so the id is dereferenced without a null
    // test.
    const json::Value& first = rows->front();
    const json::Value* name = text_member(first, "discord_username");
    return DiscordStatus{true, text_member(first, "discord_user_id")->get<std::string>(),
                         name != nullptr ? std::optional(name->get<std::string>()) : std::nullopt};
}

// The id is encoded so that a character such as "&" stays inside the filter value. A successful
// status is enough; whether a row was actually removed is not examined.
CloudResult<void> unlink(client::SupabaseClient& client, std::string_view access_token, std::string_view user_id) {
    auto response = client.send("DELETE", client.rest_url("/discord_links?user_id=eq." + http::encode_component(user_id)),
                                client.headers(access_token));
    if (!response) return std::unexpected(response.error());
    if (!response->ok()) return std::unexpected(client::friendly_cloud_error(*response, CONTEXT_UNLINK));
    return {};
}

}  // namespace cloud::discord
