/*
 * Turns a JSON release feed into a `Release`, decides whether it is newer than the running
 * version, and fetches and installs it. `check` and `download_and_install` are the two network
 * steps: the first returns the `Release` that the second takes, and nothing is remembered between
 * them. The archive is held in memory as one string, passes `verify` in full, and only then
 * reaches `install`. Failures travel up as plain message texts, so a step that fails ends the run
 * at once.
 */
#include "app/updater.h"

#include "cloud/client.h"
#include "common/files.h"
#include "common/http.h"
#include "common/json.h"
#include "vault/crypto.h"

#include <fmt/format.h>
#include <sodium.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace updater {
namespace {

constexpr std::chrono::seconds FEED_TIMEOUT{30};
constexpr std::chrono::minutes DOWNLOAD_TIMEOUT{10};
constexpr std::string_view UNTRUSTED_PREFIX = "untrusted comment:";
// The trailing space belongs to the prefix: `verify` cuts the whole prefix off, and the signed
// comment starts with the character right after it.
constexpr std::string_view TRUSTED_PREFIX = "trusted comment: ";

// Splits on '\n' and drops one '\r' before it, so CRLF files read the same. "a\nb\n" gives two
// lines, since a final newline starts no empty third one. The views point into `text`, which must
// outlive the result.
std::vector<std::string_view> lines_of(std::string_view text) {
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        const auto end = text.find('\n');
        std::string_view line = text.substr(0, end);
        if (line.ends_with('\r')) line.remove_suffix(1);
        lines.push_back(line);
        if (end == std::string_view::npos) break;
        text.remove_prefix(end + 1);
    }
    return lines;
}

// The minisign file itself, or the Base64 text of it as feeds and settings carry it.
std::optional<std::string> minisign_text(std::string_view text) {
    if (text.starts_with(UNTRUSTED_PREFIX)) return std::string(text);
    auto decoded = crypto::base64_decode(text);
    if (!decoded) return std::nullopt;
    std::string out(decoded->begin(), decoded->end());
    // The decoded bytes must show the same first line as a plain file; valid Base64 of something
    // else is refused here.
    if (!std::string_view(out).starts_with(UNTRUSTED_PREFIX)) return std::nullopt;
    return out;
}

// Numbers in major, minor, patch order; an empty `pre_release` marks a final release.
struct Version {
    std::array<std::uint64_t, 3> numbers{};
    std::string pre_release;
};

// Strict on the three numbers: "v1.2.3-beta.1+b7" loses the "v" and "+b7", then gives {1, 2, 3}
// and "beta.1". Anything that does not fit yields nothing, not a partly filled version.
std::optional<Version> parse_version(std::string_view text) {
    if (text.starts_with('v')) text.remove_prefix(1);
    // The build part goes before the dash is looked for, otherwise "1.2.3+a-b" would be read as a
    // pre-release. Without a '+', `find` returns npos and the whole text stays.
    text = text.substr(0, text.find('+'));
    Version version;
    const auto dash = text.find('-');
    if (dash != std::string_view::npos) {
        version.pre_release = std::string(text.substr(dash + 1));
        if (version.pre_release.empty()) return std::nullopt;
        text = text.substr(0, dash);
    }
    for (std::size_t i = 0; i < 3; ++i) {
        const auto dot = text.find('.');
        const std::string_view part = text.substr(0, dot);
        if (part.empty()) return std::nullopt;
        const auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), version.numbers[i]);
        // `ec` catches a number too large for 64 bits, and the `end` test catches trailing
        // characters, as in "3x", where parsing stops early.
        if (ec != std::errc{} || end != part.data() + part.size()) return std::nullopt;
        if ((i < 2) != (dot != std::string_view::npos)) return std::nullopt;
        text = dot == std::string_view::npos ? std::string_view{} : text.substr(dot + 1);
    }
    return version;
}

bool valid_download_url(std::string_view url) {
    return url.starts_with("https://") || url.starts_with("http://");
}

}  // namespace

std::expected<Release, std::string> parse_feed(std::string_view body, std::string_view target) {
    auto feed = json::parse_strict(body);
    if (!feed) return std::unexpected(fmt::format("the update feed is not valid JSON: {}", feed.error()));
    const json::Value* version = json::member(*feed, "version");
    const json::Value* platforms = json::member(*feed, "platforms");
    if (version == nullptr || !version->is_string()) return std::unexpected(std::string("the update feed has no `version`"));
    // A feed without `platforms` and one without this target end in the same message, as both mean
    // there is nothing to install here.
    const json::Value* entry = platforms == nullptr ? nullptr : json::member(*platforms, target);
    if (entry == nullptr) {
        return std::unexpected(fmt::format("the update feed offers nothing for the platform `{}`", target));
    }
    const json::Value* url = json::member(*entry, "url");
    const json::Value* signature = json::member(*entry, "signature");
    if (url == nullptr || !url->is_string() || signature == nullptr || !signature->is_string()) {
        return std::unexpected(fmt::format("the update feed's `{}` entry needs `url` and `signature`", target));
    }
    // Filled by position: the two empty braces are `notes` and `date`, which are optional and set
    // below. Reordering the fields of `Release` would silently mix up these strings.
    Release release{version->get<std::string>(), {}, {}, url->get<std::string>(), signature->get<std::string>()};
    // Notes of another type count as absent, so they cannot make a release unusable; the date is
    // treated the same way.
    if (const json::Value* notes = json::member(*feed, "notes"); notes != nullptr && notes->is_string()) {
        release.notes = notes->get<std::string>();
    }
    if (const json::Value* date = json::member(*feed, "pub_date"); date != nullptr && date->is_string()) {
        release.date = date->get<std::string>();
    }
    return release;
}

std::expected<bool, std::string> is_newer(std::string_view candidate, std::string_view current) {
    const auto a = parse_version(candidate);
    const auto b = parse_version(current);
    if (!a) return std::unexpected(fmt::format("`{}` is not a version", candidate));
    if (!b) return std::unexpected(fmt::format("`{}` is not a version", current));
    // Arrays compare element by element as numbers, so 1.10.0 is later than 1.9.5, which a text
    // comparison would get wrong.
    if (a->numbers != b->numbers) return a->numbers > b->numbers;
    // With equal numbers and at least one final release, the candidate is newer only when it is
    // the final one and the current is not: 2.0.0 over 2.0.0-rc1 is true, the reverse and 2.0.0
    // over itself are false.
    if (a->pre_release.empty() || b->pre_release.empty()) return a->pre_release.empty() && !b->pre_release.empty();
    return a->pre_release > b->pre_release;
}

std::expected<PublicKey, std::string> parse_public_key(std::string_view text) {
    const auto file = minisign_text(text);
    if (!file) return std::unexpected(std::string(ERR_INVALID_KEY));
    const auto lines = lines_of(*file);
    if (lines.size() < 2) return std::unexpected(std::string(ERR_INVALID_KEY));
    const auto bytes = crypto::base64_decode(lines[1]);
    // The second line decodes to 42 bytes: the two letters "Ed", 8 bytes of key id and 32 bytes of
    // Ed25519 key. The copies below rely on this size check.
    if (!bytes || bytes->size() != 42 || (*bytes)[0] != 'E' || (*bytes)[1] != 'd') {
        return std::unexpected(std::string(ERR_INVALID_KEY));
    }
    PublicKey key;
    std::copy_n(bytes->begin() + 2, 8, key.key_id.begin());
    std::copy_n(bytes->begin() + 10, 32, key.key.begin());
    return key;
}

// Expects four lines: untrusted comment, signature, trusted comment, global signature. Format and
// key id are settled before any cryptography, so each kind of failure has its own message. The
// untrusted comment is not covered by either signature.
std::expected<void, std::string> verify(std::string_view data, std::string_view signature, const PublicKey& key) {
    // Returns 1 when libsodium is already initialised, so calling it on every verification is
    // fine; only a negative result is a failure.
    if (sodium_init() < 0) return std::unexpected(std::string(ERR_BAD_SIGNATURE));
    const auto file = minisign_text(signature);
    if (!file) return std::unexpected(std::string(ERR_SIGNATURE_ENCODING));
    const auto lines = lines_of(*file);
    if (lines.size() < 4 || !lines[2].starts_with(TRUSTED_PREFIX)) {
        return std::unexpected(std::string(ERR_SIGNATURE_ENCODING));
    }
    const auto sig = crypto::base64_decode(lines[1]);
    const auto global = crypto::base64_decode(lines[3]);
    // The signature line holds 74 bytes, 2 for the algorithm, 8 for the key id and 64 for the
    // signature itself; the global signature is a bare 64. The fixed offsets below depend on these
    // sizes.
    if (!sig || sig->size() != 74 || !global || global->size() != 64 || (*sig)[0] != 'E') {
        return std::unexpected(std::string(ERR_SIGNATURE_ENCODING));
    }
    // "ED" means the signature covers a hash of the data, "Ed" the data itself.
    const bool prehashed = (*sig)[1] == 'D';
    if (!prehashed && (*sig)[1] != 'd') return std::unexpected(std::string(ERR_SIGNATURE_ENCODING));
    if (!std::equal(key.key_id.begin(), key.key_id.end(), sig->begin() + 2)) {
        return std::unexpected(std::string(ERR_KEY_MISMATCH));
    }
    const unsigned char* signature_bytes = sig->data() + 10;
    int checked;
    if (prehashed) {
        // The digest must be the full 64-byte unkeyed BLAKE2b that minisign signs; another length
        // gives a different hash, and valid signatures would fail.
        std::array<unsigned char, crypto_generichash_BYTES_MAX> digest{};
        crypto_generichash(digest.data(), digest.size(), reinterpret_cast<const unsigned char*>(data.data()),
                           data.size(), nullptr, 0);
        checked = crypto_sign_verify_detached(signature_bytes, digest.data(), digest.size(), key.key.data());
    } else {
        checked = crypto_sign_verify_detached(signature_bytes, reinterpret_cast<const unsigned char*>(data.data()),
                                              data.size(), key.key.data());
    }
    if (checked != 0) return std::unexpected(std::string(ERR_BAD_SIGNATURE));
    const std::string_view comment = lines[2].substr(TRUSTED_PREFIX.size());
    // The global signature covers the 64 signature bytes followed directly by the comment text,
    // without algorithm, key id or prefix. This ties the comment to this one signature, so it
    // cannot be swapped for that of another release.
    std::vector<unsigned char> signed_comment(signature_bytes, signature_bytes + 64);
    signed_comment.insert(signed_comment.end(), comment.begin(), comment.end());
    if (crypto_sign_verify_detached(global->data(), signed_comment.data(), signed_comment.size(), key.key.data()) !=
        0) {
        return std::unexpected(std::string(ERR_BAD_COMMENT));
    }
    return {};
}

std::expected<void, std::string> install(std::string_view data, const std::filesystem::path& target) {
    struct stat info{};
    // The mask keeps the permission bits together with setuid, setgid and sticky, and drops the
    // file type that `st_mode` also carries.
    const mode_t mode = ::stat(target.c_str(), &info) == 0 ? (info.st_mode & 07777) : 0755;
    auto replaced = files::replace_durably(target, data, mode);
    if (replaced) return {};
    // A failure at "create" names the target's path in its message; later failures name the step
    // instead.
    if (replaced.error().step == "create")
        return std::unexpected(
            fmt::format("cannot write the update next to {}: {}", target.string(), replaced.error().reason));
    return std::unexpected(
        fmt::format("cannot install the update ({}): {}", replaced.error().step, replaced.error().reason));
}

std::expected<std::optional<Release>, std::string> check(const std::string& endpoint, std::string_view target,
                                                         std::string_view current,
                                                         const http::Headers& headers) {
    if (endpoint.empty()) return std::unexpected(std::string(ERR_NO_ENDPOINT));
    cloud::client::HttpClient http(FEED_TIMEOUT);
    auto response = http.send("GET", endpoint, headers);
    if (!response) return std::unexpected(response.error().text());
    if (!response->ok()) {
        return std::unexpected(fmt::format("the update feed answered {}", http::status_line(response->status)));
    }
    auto release = parse_feed(response->body, target);
    if (!release) return std::unexpected(release.error());
    auto newer = is_newer(release->version, current);
    if (!newer) return std::unexpected(newer.error());
    // An empty optional inside a successful result means "up to date", which callers must tell
    // apart from an error.
    if (!*newer) return std::optional<Release>{};
    return std::optional<Release>{std::move(*release)};
}

std::expected<void, std::string> download_and_install(const Release& release, std::string_view pubkey,
                                                      const std::filesystem::path& target,
                                                      const http::Headers& headers,
                                                      const Progress& progress) {
    // The key is checked first so that nothing is fetched for an update that could never verify.
    const auto key = parse_public_key(pubkey);
    if (!key) return std::unexpected(key.error());
    if (!valid_download_url(release.url)) {
        return std::unexpected(fmt::format("the update's address `{}` is not a web address", release.url));
    }
    cloud::client::HttpClient http(DOWNLOAD_TIMEOUT);
    auto response = http.send("GET", release.url, headers);
    if (!response) return std::unexpected(response.error().text());
    // A body cut short is refused even under a success status, with the same message as a bad
    // status.
    if (!response->ok() || !response->body_complete) {
        return std::unexpected(fmt::format("the update download answered {}", http::status_line(response->status)));
    }
    // `send` returns with the whole body, so the callbacks run once each in a row, and the single
    // chunk equals the full length. They come before verification: `finished` means downloaded,
    // not installed. Each callback may be left empty.
    const std::uint64_t length = response->body.size();
    if (progress.started) progress.started(length);
    if (progress.chunk) progress.chunk(length);
    if (progress.finished) progress.finished();
    // Must stay ahead of `install`, which writes whatever bytes it is given without checking them.
    if (auto verified = verify(response->body, release.signature, *key); !verified) return verified;
    return install(response->body, target);
}

}  // namespace updater
