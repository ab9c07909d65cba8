/*
 * Gives a second way to the master password: each recovery code, put through PBKDF2 with its own
 * random salt, yields a key that encrypts the password into a wrap. generate_recovery_wraps makes
 * codes and entries together, and upload_recovery_codes stores only the entries in the profile
 * row. unwrap_with_recovery_code later tries a typed code against a list of entries, such as
 * read_entries or fetch_remote_wraps returns. Creation and opening must normalise the code alike
 * and use the same iteration count, or no wrap opens.
 */
#include "cloud/recovery.h"

#include "cloud/profile.h"
#include "common/json.h"
#include "vault/crypto.h"

#include <fmt/format.h>
#include <openssl/crypto.h>

#include <algorithm>
#include <array>

namespace cloud::recovery {

namespace {

constexpr std::string_view CONTEXT_UPLOAD = "subir códigos de recuperación";

// Deriving from the normalised code makes case and hyphens irrelevant: `abcd-efgh` and `ABCDEFGH`
// give the same key under the same salt.
crypto::SecretKey recovery_key(std::string_view code, std::span<const std::uint8_t> salt) {
    return crypto::pbkdf2_sha256(normalize_code(code), salt, crypto::KDF_ITERATIONS);
}

}  // namespace

std::string generate_code() {
    std::array<std::uint8_t, CODE_SYMBOLS> bytes{};
    crypto::random_bytes(bytes);
    std::string code;
    // 24 symbols plus 24 / 4 - 1 = 5 hyphens, since none follows the last group.
    code.reserve(CODE_SYMBOLS + CODE_SYMBOLS / CODE_GROUP - 1);
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (i > 0 && i % CODE_GROUP == 0) code += '-';
        code += ALPHABET[bytes[i] % ALPHABET.size()];
    }
    // These bytes determine the code, so they are as secret as the code itself. A plain fill could
    // be dropped by the compiler as a dead store; OPENSSL_cleanse is not.
    OPENSSL_cleanse(bytes.data(), bytes.size());
    return code;
}

std::string normalize_code(std::string_view code) {
    std::string out;
    out.reserve(code.size());
    for (char c : code) {
        if (c >= 'a' && c <= 'z') out += static_cast<char>(c - 'a' + 'A');
        else if ((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) out += c;
    }
    return out;
}

std::expected<std::vector<std::uint8_t>, std::string> decode_salt(std::string_view salt_b64) {
    auto salt = crypto::base64_decode(salt_b64);
    if (!salt) return std::unexpected(std::move(salt.error()));
    if (salt->size() != crypto::SALT_LEN) return std::unexpected(std::string(ERR_SALT_SIZE));
    return salt;
}

// Both wrap and salt must match. Erasing moves later entries down by one, so a RecoveryMatch
// position taken earlier may no longer fit the list.
bool remove_entry(std::vector<RecoveryEntry>& entries, const RecoveryEntry& used) {
    auto found = std::find(entries.begin(), entries.end(), used);
    if (found == entries.end()) return false;
    entries.erase(found);
    return true;
}

std::string write_entries(const std::vector<RecoveryEntry>& entries) {
    // Starting from an explicit array makes an empty list `[]` rather than null, which
    // read_entries would refuse.
    json::Value out = json::Value::array();
    for (const RecoveryEntry& entry : entries) out.push_back(json::Value{{"wrap", entry.wrap}, {"salt", entry.salt}});
    return json::write(out);
}

std::expected<std::vector<RecoveryEntry>, std::string> read_entries(std::string_view text) {
    auto doc = json::parse_strict(text);
    if (!doc) return std::unexpected(std::move(doc.error()));
    if (!doc->is_array()) return std::unexpected(json::invalid_type(*doc, "a sequence"));
    std::vector<RecoveryEntry> entries;
    entries.reserve(doc->size());
    for (const json::Value& item : *doc) {
        if (!item.is_object()) return std::unexpected(json::invalid_type(item, "struct RecoveryEntry"));
        RecoveryEntry entry;
        // Pairing each name with a pointer to its field puts both through the same checks; the
        // first missing or mistyped one ends the whole read.
        for (auto [name, field] : {std::pair{"wrap", &entry.wrap}, std::pair{"salt", &entry.salt}}) {
            const json::Value* value = json::member(item, name);
            if (value == nullptr) return std::unexpected(fmt::format("missing field `{}`", name));
            auto read = json::to_string(*value);
            if (!read) return std::unexpected(std::move(read.error()));
            *field = std::move(*read);
        }
        entries.push_back(std::move(entry));
    }
    return entries;
}

std::expected<RecoverySet, std::string> generate_recovery_wraps(std::string_view master_password) {
    RecoverySet set;
    for (std::size_t i = 0; i < CODES_PER_SET; ++i) {
        std::string code = generate_code();
        std::array<std::uint8_t, crypto::SALT_LEN> salt{};
        crypto::random_bytes(salt);
        crypto::SecretKey key = recovery_key(code, salt);
        auto wrap = crypto::encrypt(master_password, key.bytes());
        // Wiped before the result is examined, so the error return leaves no key behind either.
        key.wipe();
        if (!wrap) return std::unexpected(std::move(wrap.error()));
        // Both lists grow only after encryption has succeeded, which keeps code n and entry n at
        // the same index.
        set.codes.push_back(std::move(code));
        set.entries.push_back({std::move(*wrap), crypto::base64_encode(salt)});
    }
    return set;
}

std::expected<RecoveryMatch, std::string> unwrap_with_recovery_code(const std::vector<RecoveryEntry>& entries,
                                                                    std::string_view code) {
    // Normalised once, as only the salt differs between entries. It must yield the same text that
    // recovery_key used at creation.
    const std::string normalized = normalize_code(code);
    for (std::size_t i = 0; i < entries.size(); ++i) {
        auto salt = decode_salt(entries[i].salt);
        if (!salt) continue;
        crypto::SecretKey key = crypto::pbkdf2_sha256(normalized, *salt, crypto::KDF_ITERATIONS);
        // Nothing in an entry tells which code it belongs to, so a successful decryption is the
        // only sign of a match.
        auto password = crypto::decrypt(entries[i].wrap, key.bytes());
        key.wipe();
        if (password) return RecoveryMatch{i, std::move(*password)};
    }
    // An empty list and a list with only unusable salts end with this same error.
    return std::unexpected(std::string(ERR_WRONG_CODE));
}

CloudResult<void> upload_recovery_codes(client::SupabaseClient& client, std::string_view access_token,
                                        std::string_view user_id, const std::vector<RecoveryEntry>& entries) {
    return profile::patch_profile(client, access_token, user_id,
                                  json::Value{{"recovery_codes_json", write_entries(entries)}}, CONTEXT_UPLOAD);
}

CloudResult<std::vector<RecoveryEntry>> fetch_remote_wraps(std::string_view email) {
    client::HttpClient http{client::worker_timeout()};
    const std::string url = client::worker_base_url() + std::string(RECOVERY_FETCH_PATH);
    auto response = http.send("POST", url, {{"content-type", "application/json"}},
                              json::write(json::Value{{"email", email}}));
    if (!response) return std::unexpected(response.error());
    if (!response->ok())
        return std::unexpected(CloudError::server(fmt::format("worker HTTP {}", http::status_line(response->status))));
    auto doc = json::parse_strict(response->body);
    if (!doc) return std::unexpected(CloudError::server(std::move(doc.error())));

    std::vector<RecoveryEntry> entries;
    const json::Value* wraps = json::member(*doc, "wraps");
    // A reply without a `wraps` array counts as success with no entries. Unlike read_entries, this
    // reader drops bad elements one by one instead of refusing the whole list.
    if (wraps == nullptr || !wraps->is_array()) return entries;
    for (const json::Value& item : *wraps) {
        const json::Value* wrap = json::member(item, "wrap");
        const json::Value* salt = json::member(item, "salt");
        if (wrap == nullptr || salt == nullptr || !wrap->is_string() || !salt->is_string()) continue;
        RecoveryEntry entry{wrap->get<std::string>(), salt->get<std::string>()};
        if (entry.wrap.empty() || entry.salt.empty()) continue;
        entries.push_back(std::move(entry));
    }
    return entries;
}

}  // namespace cloud::recovery
