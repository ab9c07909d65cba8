/*
 * Reads and changes one user's row in the user_profiles table over the REST interface, and sends
 * avatar images to a separate media endpoint. Both save functions build a one-member JSON body and
 * go through patch_profile. Setting an avatar takes separate calls: check_avatar judges size and
 * declared type, upload_avatar checks the type's syntax, posts the image and returns its URL, and
 * save_avatar_url writes a URL into the row. Nothing here chains them, so the caller keeps that
 * order. No state is held between calls.
 */
#include "cloud/profile.h"

#include <fmt/format.h>

#include <vector>

namespace cloud::profile {

namespace {

constexpr std::string_view CONTEXT_DISPLAY_NAME = "guardar display_name";
constexpr std::string_view CONTEXT_AVATAR_URL = "guardar avatar_url";

// The path already carries a `?`, so further parameters must be appended with `&`, as
// fetch_profile does. The `eq.` filter is what narrows a request to one user's row, for reads and
// PATCHes alike.
std::string profile_path(std::string_view user_id) {
    return "/user_profiles?id=eq." + http::encode_component(user_id);
}

// An absent member and one of another type, null included, both give an empty text, which keeps
// Profile's rule that missing values are empty.
std::string text_member(const json::Value& object, std::string_view name) {
    const json::Value* value = json::member(object, name);
    return value != nullptr && value->is_string() ? value->get<std::string>() : std::string();
}

// RFC 7230 token characters.
bool is_token_char(char c) {
    // The ranges are written out so that the result does not depend on the locale, as std::isalnum
    // would.
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
    return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

std::size_t skip_token(std::string_view text, std::size_t at) {
    while (at < text.size() && is_token_char(text[at])) ++at;
    return at;
}

std::size_t skip_spaces(std::string_view text, std::size_t at) {
    while (at < text.size() && (text[at] == ' ' || text[at] == '\t')) ++at;
    return at;
}

// `at` must be below text.size(), since the character is read unchecked. Control characters are
// shown in hex because they would be invisible or break the message: a line feed appears as 0x0a.
// The position is a byte offset counted from zero.
std::string unexpected_at(std::string_view text, std::size_t at) {
    const unsigned char c = static_cast<unsigned char>(text[at]);
    if (c < 0x20 || c == 0x7f) return fmt::format("carácter no válido (0x{:02x}) en la posición {}", c, at);
    return fmt::format("carácter no válido '{}' en la posición {}", text[at], at);
}

}  // namespace

CloudResult<void> patch_profile(client::SupabaseClient& client, std::string_view access_token,
                                std::string_view user_id, const json::Value& body, std::string_view context) {
    auto response =
        client.send("PATCH", client.rest_url(profile_path(user_id)), client.headers(access_token), json::write(body));
    // No answer at all passes the transport error on unchanged; only an HTTP refusal is reworded
    // with the context.
    if (!response) return std::unexpected(response.error());
    if (!response->ok()) return std::unexpected(client::friendly_cloud_error(*response, context));
    return {};
}

CloudResult<Profile> fetch_profile(client::SupabaseClient& client, std::string_view access_token,
                                   std::string_view user_id) {
    auto response = client.send("GET", client.rest_url(profile_path(user_id) + "&select=display_name,avatar_url"),
                                client.headers(access_token));
    if (!response) return std::unexpected(response.error());
    if (!response->ok()) return Profile{};
    auto rows = json::parse_strict(response->body);
    // The filtered query answers with an array, so the profile is its first element and an empty
    // array means no such row. The tests run left to right, so front() is reached only when there
    // is an element.
    if (!rows || !rows->is_array() || rows->empty() || !rows->front().is_object()) return Profile{};
    return Profile{text_member(rows->front(), "display_name"), text_member(rows->front(), "avatar_url")};
}

CloudResult<void> save_display_name(client::SupabaseClient& client, std::string_view access_token,
                                    std::string_view user_id, std::string_view name) {
    return patch_profile(client, access_token, user_id, json::Value{{"display_name", name}}, CONTEXT_DISPLAY_NAME);
}

CloudResult<void> save_avatar_url(client::SupabaseClient& client, std::string_view access_token,
                                  std::string_view user_id, std::string_view url) {
    return patch_profile(client, access_token, user_id, json::Value{{"avatar_url", url}}, CONTEXT_AVATAR_URL);
}

std::expected<void, std::string> check_avatar(std::size_t size, std::string_view mime_type) {
    // Exactly 1048576 bytes still passes. The message rounds down to whole KB, so 1500000 bytes is
    // reported as 1464 KB.
    if (size > MAX_AVATAR_BYTES) return std::unexpected(fmt::format(fmt::runtime(ERR_AVATAR_TOO_LARGE), size / 1024));
    if (!mime_type.starts_with("image/")) return std::unexpected(std::string(ERR_NOT_AN_IMAGE));
    return {};
}

// A single forward pass with `at` as the cursor. The skip helpers return their start unchanged
// when nothing matches, so an unmoved cursor means an empty token. In `image/png; q=1` the cursor
// stops at 5 (the slash), 9 (the semicolon), 11 (the name), 12 (the equals sign) and 14, the end.
std::expected<void, std::string> parse_media_type(std::string_view text) {
    std::size_t at = skip_token(text, 0);
    if (at == 0) return std::unexpected(text.empty() ? "texto vacío" : unexpected_at(text, 0));
    if (at == text.size() || text[at] != '/') return std::unexpected("falta la barra (/) entre tipo y subtipo");
    const std::size_t subtype = ++at;
    at = skip_token(text, at);
    if (at == subtype) {
        return std::unexpected(at == text.size() ? std::string("falta el subtipo") : unexpected_at(text, at));
    }
    // Each turn consumes one `;` and the parameter after it. The two end-of-text tests are the
    // only successful exits; the other returns in the loop are errors.
    while (true) {
        at = skip_spaces(text, at);
        if (at == text.size()) return {};
        if (text[at] != ';') return std::unexpected(unexpected_at(text, at));
        at = skip_spaces(text, at + 1);
        // A trailing semicolon is accepted, so `image/png;` is valid, with or without blanks after
        // it.
        if (at == text.size()) return {};
        const std::size_t name = at;
        at = skip_token(text, at);
        if (at == name) return std::unexpected(unexpected_at(text, at));
        if (at == text.size() || text[at] != '=') return std::unexpected("falta '=' en un parámetro");
        ++at;
        // When the text ends right after `=`, the unquoted branch is taken and reports the missing
        // value.
        if (at < text.size() && text[at] == '"') {
            ++at;
            while (at < text.size() && text[at] != '"') {
                // An escaped character is checked like any other: a backslash must not carry
                // CR or LF into the part header.
                if (text[at] == '\\' && at + 1 < text.size()) ++at;
                const unsigned char c = static_cast<unsigned char>(text[at]);
                // Tab is the one control character allowed inside quotes. The unsigned type
                // matters: as signed chars, bytes from 0x80 up would be negative and be refused as
                // control characters.
                if ((c < 0x20 && c != '\t') || c == 0x7f) return std::unexpected(unexpected_at(text, at));
                ++at;
            }
            // A final lone backslash ends here too: with no character after it to skip to, it is
            // consumed as an ordinary one and the loop runs out of text.
            if (at >= text.size()) return std::unexpected("comillas sin cerrar en un parámetro");
            ++at;
        } else {
            const std::size_t value = at;
            at = skip_token(text, at);
            if (at == value) {
                return std::unexpected(at == text.size() ? std::string("falta el valor de un parámetro")
                                                         : unexpected_at(text, at));
            }
        }
    }
}

CloudResult<std::string> upload_avatar(std::span<const std::uint8_t> image, const std::string& file_name,
                                       const std::string& mime_type, std::string_view access_token) {
    // Done first so that a malformed type fails before any connection is made. Size and the
    // `image/` prefix are not tested here; those belong to check_avatar.
    if (auto parsed = parse_media_type(mime_type); !parsed)
        return std::unexpected(CloudError::server(fmt::format(fmt::runtime(ERR_BAD_MIME), parsed.error())));

    const std::vector<http::FormPart> parts = {
        {"source", "avatar", std::nullopt, std::nullopt},
        {"media", std::string_view(reinterpret_cast<const char*>(image.data()), image.size()), file_name, mime_type},
    };
    client::HttpClient http{client::upload_timeout()};
    auto response = http.send_form(client::media_url(), {{"authorization", "Bearer " + std::string(access_token)}},
                                   parts);
    if (!response) return std::unexpected(response.error());

    // The body is parsed before the HTTP status is consulted, so that a refusal can be reported
    // with the server's own `error` text. A body that is not JSON is therefore reported as an
    // unexpected reply, whatever the status.
    auto doc = json::parse_strict(response->body);
    if (!doc) return std::unexpected(CloudError::server(fmt::format(fmt::runtime(ERR_MEDIA_REPLY), doc.error())));
    if (!doc->is_object()) {
        return std::unexpected(CloudError::server(
            fmt::format(fmt::runtime(ERR_MEDIA_REPLY), json::invalid_type(*doc, "struct UploadResponse"))));
    }
    // Members of the wrong type make the reply unreadable as a whole, as a typed reader would.
    bool success = false;
    std::optional<std::string> error;
    std::optional<std::string> url;
    for (auto [name, target] : {std::pair{"error", &error}, std::pair{"url", &url}}) {
        const json::Value* value = json::member(*doc, name);
        if (value == nullptr || value->is_null()) continue;
        auto read = json::to_string(*value);
        if (!read) return std::unexpected(CloudError::server(fmt::format(fmt::runtime(ERR_MEDIA_REPLY), read.error())));
        *target = std::move(*read);
    }
    // Absent or null leaves `success` false, so the reply has to state true explicitly.
    if (const json::Value* value = json::member(*doc, "success"); value != nullptr && !value->is_null()) {
        auto read = json::to_bool(*value);
        if (!read) return std::unexpected(CloudError::server(fmt::format(fmt::runtime(ERR_MEDIA_REPLY), read.error())));
        success = *read;
    }

    // Both signals are required: a good status with `success` false still falls through to the
    // failure below.
    if (response->ok() && success) {
        if (!url) return std::unexpected(CloudError::server(std::string(ERR_NO_URL)));
        return std::move(*url);
    }
    const std::string reason = error ? *error : "HTTP " + http::status_line(response->status);
    return std::unexpected(CloudError::server(fmt::format(fmt::runtime(ERR_UPLOAD_FAILED), reason)));
}

}  // namespace cloud::profile
