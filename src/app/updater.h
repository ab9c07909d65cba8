#pragma once

#include "common/http.h"

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

// The updater: reads the release feed, compares versions, and replaces the executable only
// with an archive whose minisign signature verifies against the configured public key.
namespace updater {

inline constexpr std::string_view ERR_INVALID_KEY = "the updater's public key is not a valid minisign public key";
inline constexpr std::string_view ERR_SIGNATURE_ENCODING = "the update's signature is not a valid minisign signature";
inline constexpr std::string_view ERR_KEY_MISMATCH = "the update was signed with a different key than the one trusted";
inline constexpr std::string_view ERR_BAD_SIGNATURE = "the update's signature does not match its archive";
inline constexpr std::string_view ERR_BAD_COMMENT = "the update's trusted comment does not match its signature";
inline constexpr std::string_view ERR_NO_ENDPOINT = "no update endpoint is configured";

struct Release {
    std::string version;
    std::string notes;
    std::string date;
    std::string url;
    std::string signature;  // the minisign signature file, as text or as Base64 of it
};

// The feed: {"version", "notes", "pub_date", "platforms": {target: {"url", "signature"}}}.
std::expected<Release, std::string> parse_feed(std::string_view body, std::string_view target);

// Whether `candidate` is a later semantic version than `current` (a leading "v" is allowed;
// a pre-release orders before its release).
std::expected<bool, std::string> is_newer(std::string_view candidate, std::string_view current);

struct PublicKey {
    std::array<std::uint8_t, 8> key_id{};
    std::array<std::uint8_t, 32> key{};
};

// The minisign public key, as the two-line file or the Base64 text of that file.
std::expected<PublicKey, std::string> parse_public_key(std::string_view text);

// Checks a minisign signature (prehashed or plain Ed25519) of `data`, then its trusted comment.
std::expected<void, std::string> verify(std::string_view data, std::string_view signature, const PublicKey& key);

// Replaces `target` with `data` in one rename, keeping the target's permissions (0755 when
// it does not exist yet); on failure `target` is untouched and no temporary file remains.
std::expected<void, std::string> install(std::string_view data, const std::filesystem::path& target);

// The release the feed offers when it is newer than `current`; nothing when it is not.
std::expected<std::optional<Release>, std::string> check(const std::string& endpoint, std::string_view target,
                                                         std::string_view current,
                                                         const http::Headers& headers);

struct Progress {
    std::function<void(std::optional<std::uint64_t> content_length)> started;
    std::function<void(std::uint64_t chunk_length)> chunk;
    std::function<void()> finished;
};

// Downloads the release's archive, verifies it against `pubkey` and installs it over `target`.
std::expected<void, std::string> download_and_install(const Release& release, std::string_view pubkey,
                                                      const std::filesystem::path& target,
                                                      const http::Headers& headers,
                                                      const Progress& progress);

}  // namespace updater
