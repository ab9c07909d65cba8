#pragma once

#include "common/json.h"
#include "common/json_writer.h"
#include "vault/crypto.h"

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace database {
class Row;
struct DbError;
}  // namespace database

namespace vault {

// One row of `entries` as the core hands it on. The eight content columns hold cipher
// text as read; `decrypt_entries` makes six of them readable.
struct Entry {
    std::int64_t id = 0;
    std::string title;
    std::string username;
    std::string password_enc;
    std::string url;
    std::string notes;
    std::string category;
    std::string created_at;
    std::string updated_at;
    std::optional<std::string> cloud_id;
    std::string client_updated_at;
    bool is_deleted = false;
    std::optional<std::string> synced_at;
    bool is_favorite = false;
    std::string entry_type;
    bool has_totp = false;
    std::string custom_fields;
    std::string tags;
    std::optional<std::string> last_used_at;

    // The stored one-time-code secret, filled only for the synchronisation rows so an
    // upload carries it. Never written to JSON and never decrypted here.
    std::string totp_secret;
};

// An entry as it arrives for adding or updating; plain text throughout.
struct EntryInput {
    std::string title;
    std::string username;
    std::string password;
    std::string url;
    std::string notes;
    std::string category;
    std::string entry_type;
    std::string totp_secret;
    std::string custom_fields;
    std::string tags;
};

std::string default_entry_type();
std::string default_custom_fields();

// Maps a whole `entries` row by column name; fails on the columns a listed entry cannot
// do without, falls back for the columns later versions added.
std::expected<Entry, database::DbError> row_to_entry(const database::Row& row);

// Where each entry column sits in a statement's rows, looked up by name once so that a
// long list maps every row without searching the names again.
struct EntryColumns {
    explicit EntryColumns(const database::Row& row);
    std::optional<int> id, title, username, password_enc, url, notes, category, created_at, updated_at, cloud_id,
        client_updated_at, is_deleted, synced_at, is_favorite, entry_type, custom_fields, tags, last_used_at,
        totp_secret;
};
// The same mapping with the columns already located (rows of the statement they came from).
std::expected<Entry, database::DbError> row_to_entry(const database::Row& row, const EntryColumns& columns);

// Maps the rows of one statement (or of rows copied out of it); the columns are located on
// the first row only. A row that does not map answers nothing, so lists leave it out.
class EntryReader {
public:
    std::optional<Entry> operator()(const database::Row& row);

private:
    std::optional<EntryColumns> columns_;
};

// An entry as the page and the extension receive it; the key order is the page's.
void write_json(json::Writer& out, const Entry& entry);
// About the length of that text (escapes aside), so a long list is written into one buffer.
std::size_t json_size_hint(const Entry& entry);
json::Value to_json(const std::vector<Entry>& entries);
std::string serialize_entries(const std::vector<Entry>& entries);

// Reads the object form (keys by name) or the array form (fields in order, 6 to 10).
std::expected<EntryInput, std::string> entry_input_from_json(const json::Value& value);

// Decrypts title, username, url, notes, custom_fields and tags; a field that does not
// decrypt under `key` keeps its stored text. Never fails.
std::vector<Entry> decrypt_entries(std::vector<Entry> entries, crypto::KeyView key);
// The same, on a range of a list (ranges of one list may be decrypted on separate threads).
void decrypt_entries_in_place(std::span<Entry> entries, crypto::KeyView key);

}  // namespace vault
