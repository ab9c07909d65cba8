/*
 * Sends the second-factor requests to the authentication service: enrolling, challenging,
 * verifying and removing a factor. Those that read a reply pass it through one decoder, which
 * turns each kind of failure into a CloudError, and then pick the member they need. Verification
 * takes the id a challenge returned, so a challenge comes first. Nothing is kept between calls:
 * the token from a verification goes to the caller, and the held session is not changed here.
 */
#include "cloud/mfa.h"

#include <utility>

namespace cloud::mfa {

namespace {

using client::HttpResponse;
using client::SupabaseClient;

// A 2xx answer decoded; a transport failure, another status or a body that is not JSON
// become the matching CloudError.
CloudResult<json::Value> decoded(CloudResult<HttpResponse> response, std::string_view context) {
    // The order matters: a status exists only once there is a response, and the body of an error
    // status goes to friendly_cloud_error instead of the strict parser.
    if (!response) return std::unexpected(response.error());
    if (!response->ok()) return std::unexpected(client::friendly_cloud_error(*response, context));
    auto body = json::parse_strict(response->body);
    if (!body) return std::unexpected(CloudError::server(body.error()));
    return std::move(*body);
}

// A text member of an object reply, or nothing.
std::optional<std::string> text_member(const json::Value& reply, std::string_view key) {
    // A member that is missing and one of another type look the same to callers: {"id": 7} gives
    // nothing for "id".
    const json::Value* value = json::member(reply, key);
    if (value == nullptr || !value->is_string()) return std::nullopt;
    return value->get<std::string>();
}

}  // namespace

json::SortedValue enroll_body(std::string_view factor_type, const std::optional<std::string>& phone) {
    json::SortedValue body{{"factor_type", factor_type},
                           {"friendly_name", factor_type == "phone" ? "Tessarine Phone 2FA" : "Tessarine 2FA"},
                           {"issuer", "Tessarine"}};
    if (phone) body["phone"] = *phone;
    return body;
}

std::string factor_path(std::string_view factor_id, std::string_view suffix) {
    std::string path = "/factors/";
    // "." and ".." pass the encoder unchanged, and the HTTP client resolves them as dot
    // segments ("/factors/../verify" becomes "/verify"); spelled out they stay an id.
    if (factor_id == "." || factor_id == "..") {
        // One "%2E" for each dot, so ".." with the suffix "/verify" becomes
        // "/factors/%2E%2E/verify".
        for (std::size_t i = 0; i < factor_id.size(); ++i) path += "%2E";
    } else {
        path += http::encode_component(factor_id);
    }
    // Appended unencoded because its slash separates segments, so it must be fixed text and not
    // caller input.
    path += suffix;
    return path;
}

CloudResult<json::SortedValue> enroll(SupabaseClient& client, std::string_view access_token,
                                      std::string_view factor_type, const std::optional<std::string>& phone) {
    auto reply = decoded(client.send("POST", client.auth_url("/factors"), client.headers(access_token),
                                     json::write(enroll_body(factor_type, phone))),
                         CTX_ENROLL);
    if (!reply) return std::unexpected(std::move(reply.error()));
    return json::SortedValue(*reply);
}

CloudResult<std::string> challenge(SupabaseClient& client, std::string_view access_token,
                                   std::string_view factor_id) {
    auto reply = decoded(
        client.send("POST", client.auth_url(factor_path(factor_id, "/challenge")), client.headers(access_token)),
        CTX_CHALLENGE);
    if (!reply) return std::unexpected(std::move(reply.error()));
    auto id = text_member(*reply, "id");
    // A 2xx answer without a text id is still a failure, since verify has nothing to send without
    // it.
    if (!id) return std::unexpected(CloudError::server(std::string(ERR_CHALLENGE_WITHOUT_ID)));
    return std::move(*id);
}

CloudResult<std::string> verify(SupabaseClient& client, std::string_view access_token, std::string_view factor_id,
                                std::string_view challenge_id, std::string_view code) {
    auto reply = decoded(client.send("POST", client.auth_url(factor_path(factor_id, "/verify")),
                                     client.headers(access_token),
                                     json::write(json::SortedValue{{"challenge_id", challenge_id}, {"code", code}})),
                         CTX_VERIFY);
    if (!reply) return std::unexpected(std::move(reply.error()));
    auto token = text_member(*reply, "access_token");
    if (!token) return std::unexpected(CloudError::server(std::string(ERR_VERIFY_WITHOUT_TOKEN)));
    return std::move(*token);
}

CloudResult<void> unenroll(SupabaseClient& client, std::string_view access_token, std::string_view factor_id) {
    // Does not use decoded: the body of a successful reply is not read, so an empty one still
    // counts as success.
    auto response = client.send("DELETE", client.auth_url(factor_path(factor_id)), client.headers(access_token));
    if (!response) return std::unexpected(response.error());
    if (!response->ok()) return std::unexpected(client::friendly_cloud_error(*response, CTX_UNENROLL));
    return {};
}

}  // namespace cloud::mfa
