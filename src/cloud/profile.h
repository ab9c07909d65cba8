#pragma once

#include "cloud/client.h"
#include "cloud/records.h"
#include "common/json.h"

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

// The account's public profile: display name and avatar, the image kept by the media endpoint.
namespace cloud::profile {

inline constexpr std::size_t MAX_AVATAR_BYTES = 1024 * 1024;
inline constexpr std::string_view ERR_AVATAR_TOO_LARGE = "Avatar demasiado grande ({} KB, máximo 1024 KB)";
inline constexpr std::string_view ERR_NOT_AN_IMAGE = "El tipo de archivo no es una imagen";
inline constexpr std::string_view ERR_BAD_MIME = "MIME inválido: {}";
inline constexpr std::string_view ERR_MEDIA_REPLY = "Respuesta inesperada del servidor de media: {}";
inline constexpr std::string_view ERR_NO_URL = "La respuesta no incluye URL";
inline constexpr std::string_view ERR_UPLOAD_FAILED = "Subida de avatar falló: {}";

using cloud::Profile;

// A refused or unreadable answer is the empty profile; only a transport failure is an error.
CloudResult<Profile> fetch_profile(client::SupabaseClient& client, std::string_view access_token,
                                   std::string_view user_id);
CloudResult<void> save_display_name(client::SupabaseClient& client, std::string_view access_token,
                                    std::string_view user_id, std::string_view name);
CloudResult<void> save_avatar_url(client::SupabaseClient& client, std::string_view access_token,
                                  std::string_view user_id, std::string_view url);

// PATCH of the caller's profile row; a refusal is worded with `context`.
CloudResult<void> patch_profile(client::SupabaseClient& client, std::string_view access_token,
                                std::string_view user_id, const json::Value& body, std::string_view context);

// The two checks made before any network work: size, then a type beginning "image/".
std::expected<void, std::string> check_avatar(std::size_t size, std::string_view mime_type);
// type "/" subtype, then ";"-separated parameters (token or quoted value); the reason on failure.
std::expected<void, std::string> parse_media_type(std::string_view text);
// Sends the image to the media endpoint with the bearer token; the stored image's URL.
CloudResult<std::string> upload_avatar(std::span<const std::uint8_t> image, const std::string& file_name,
                                       const std::string& mime_type, std::string_view access_token);

}  // namespace cloud::profile
