/*
 * Reads Entry records out of database rows, writes them as JSON, reads EntryInput from JSON and
 * decrypts entry fields. The column readers return a value or a DbError, and row_to_entry decides
 * column by column whether that error fails the row or gives way to a default. EntryInput comes
 * from an object or an array through two parallel tables, whose order fixes both the array form
 * and which fields are required. The functions keep no state between calls.
 */
#include "entry.h"

#include "database.h"

#include <sqlite3.h>

#include <fmt/format.h>

#include <array>

namespace vault {

namespace {

using database::DbError;
using database::Row;

template <class T>
using ColumnRead = std::expected<T, DbError>;

// A name the row lacks becomes SQLITE_RANGE, while a column that exists with an unusable value
// becomes SQLITE_MISMATCH through wrong_type, so a caller can tell the two apart.
std::expected<int, DbError> column_index(const Row& row, std::string_view name) {
    if (auto i = row.index_of(name)) return *i;
    return std::unexpected(DbError{SQLITE_RANGE, fmt::format("Invalid column name: {}", name)});
}

DbError wrong_type(int index, std::string_view name) {
    return DbError{SQLITE_MISMATCH, fmt::format("Invalid column type at index: {}, name: {}", index, name)};
}

ColumnRead<std::string> text_column(const Row& row, std::string_view name) {
    auto i = column_index(row, name);
    if (!i) return std::unexpected(i.error());
    if (auto value = row.text(*i)) return std::move(*value);
    return std::unexpected(wrong_type(*i, name));
}

ColumnRead<std::optional<std::string>> optional_text_column(const Row& row, std::string_view name) {
    auto i = column_index(row, name);
    if (!i) return std::unexpected(i.error());
    // NULL is tested before the text is read, so it gives an empty optional and not a type error.
    if (row.is_null(*i)) return std::optional<std::string>{};
    if (auto value = row.text(*i)) return std::optional<std::string>(std::move(*value));
    return std::unexpected(wrong_type(*i, name));
}

ColumnRead<std::int64_t> integer_column(const Row& row, std::string_view name) {
    auto i = column_index(row, name);
    if (!i) return std::unexpected(i.error());
    if (auto value = row.int64(*i)) return *value;
    return std::unexpected(wrong_type(*i, name));
}

constexpr std::size_t INPUT_FIELD_COUNT = 10;
// The first six names, title to category, must be given; entry_type, totp_secret, custom_fields
// and tags may be left out. A new optional field therefore goes after them in both tables.
constexpr std::size_t INPUT_REQUIRED_COUNT = 6;
constexpr std::array<std::string_view, INPUT_FIELD_COUNT> INPUT_KEYS = {
    "title", "username", "password", "url", "notes", "category", "entry_type", "totp_secret", "custom_fields", "tags"};
// Element f belongs to INPUT_KEYS[f]; the two tables must change together, or a value lands in the
// wrong member.
constexpr std::array<std::string EntryInput::*, INPUT_FIELD_COUNT> INPUT_FIELDS = {
    &EntryInput::title,       &EntryInput::username,      &EntryInput::password, &EntryInput::url,
    &EntryInput::notes,       &EntryInput::category,      &EntryInput::entry_type,
    &EntryInput::totp_secret, &EntryInput::custom_fields, &EntryInput::tags};

// Compares the member pointer and not the index, so it survives a reorder of the tables. The other
// optional fields, totp_secret and tags, stay empty strings.
void fill_default(EntryInput& input, std::size_t field) {
    if (INPUT_FIELDS[field] == &EntryInput::entry_type) input.entry_type = default_entry_type();
    else if (INPUT_FIELDS[field] == &EntryInput::custom_fields) input.custom_fields = default_custom_fields();
}

std::expected<EntryInput, std::string> entry_input_from_object(const json::Value& object) {
    EntryInput input;
    std::array<bool, INPUT_FIELD_COUNT> present{};
    for (const auto& [key, value] : object.items()) {
        for (std::size_t f = 0; f < INPUT_FIELD_COUNT; ++f) {
            if (key != INPUT_KEYS[f]) continue;
            // The strict reader refuses repeated keys; this guards values built in code.
            if (present[f]) return std::unexpected(fmt::format("duplicate field `{}`", key));
            auto text = json::to_string(value);
            if (!text) return std::unexpected(text.error());
            input.*INPUT_FIELDS[f] = std::move(*text);
            present[f] = true;
        }
    }
    // Runs after the whole object is read, so a wrong type or a duplicate is reported before a
    // missing field. The first gap in table order is named: an object with just title and url is
    // told that username is missing.
    for (std::size_t f = 0; f < INPUT_FIELD_COUNT; ++f) {
        if (present[f]) continue;
        if (f < INPUT_REQUIRED_COUNT) return std::unexpected(fmt::format("missing field `{}`", INPUT_KEYS[f]));
        fill_default(input, f);
    }
    return input;
}

std::expected<EntryInput, std::string> entry_input_from_array(const json::Value& array) {
    EntryInput input;
    const std::size_t count = array.size();
    // Elements are converted in order before the length is judged: with 5 good elements the loop
    // stops at f = 5 with invalid length 5, with 6 the last four fields get their defaults, and
    // with 11 the first ten are read before the test below refuses the array.
    for (std::size_t f = 0; f < INPUT_FIELD_COUNT; ++f) {
        if (f >= count) {
            if (f < INPUT_REQUIRED_COUNT)
                return std::unexpected(
                    fmt::format("invalid length {}, expected struct EntryInput with 10 elements", count));
            fill_default(input, f);
            continue;
        }
        auto text = json::to_string(array[f]);
        if (!text) return std::unexpected(text.error());
        input.*INPUT_FIELDS[f] = std::move(*text);
    }
    if (count > INPUT_FIELD_COUNT)
        return std::unexpected(fmt::format("invalid length {}, expected fewer elements in array", count));
    return input;
}

}  // namespace

std::string default_entry_type() { return "password"; }
std::string default_custom_fields() { return "[]"; }

std::expected<Entry, DbError> row_to_entry(const Row& row) {
    Entry e;
    // Just the fact that there is a secret goes into the Entry; a column that is missing or cannot
    // be read counts as none.
    const auto totp_secret = text_column(row, "totp_secret");
    e.has_totp = totp_secret && !totp_secret->empty();

    DbError error;
    // Stores the value or keeps the error. The calls below are joined by &&, so the first failure
    // stops the chain, later columns are not read and `error` holds that one failure.
    auto take = [&error](auto& target, auto read) {
        if (!read) {
            error = std::move(read.error());
            return false;
        }
        target = std::move(*read);
        return true;
    };
    // Rows older than the sync columns hold NULL in client_updated_at; their last edit
    // time stands in, so they stay in every list instead of vanishing.
    std::optional<std::string> client_updated_at;
    std::int64_t is_deleted = 0;
    const bool complete =
        take(e.id, integer_column(row, "id")) && take(e.title, text_column(row, "title")) &&
        take(e.username, text_column(row, "username")) && take(e.password_enc, text_column(row, "password_enc")) &&
        take(e.url, text_column(row, "url")) && take(e.notes, text_column(row, "notes")) &&
        take(e.category, text_column(row, "category")) && take(e.created_at, text_column(row, "created_at")) &&
        take(e.updated_at, text_column(row, "updated_at")) &&
        take(e.cloud_id, optional_text_column(row, "cloud_id")) &&
        take(client_updated_at, optional_text_column(row, "client_updated_at")) &&
        take(is_deleted, integer_column(row, "is_deleted")) &&
        take(e.synced_at, optional_text_column(row, "synced_at"));
    if (!complete) return std::unexpected(std::move(error));
    e.client_updated_at = client_updated_at ? std::move(*client_updated_at) : e.updated_at;
    e.is_deleted = is_deleted != 0;

    // From here on a missing column or an unusable value gives a default and does not fail the
    // row.
    e.is_favorite = integer_column(row, "is_favorite").value_or(0) != 0;
    e.entry_type = text_column(row, "entry_type").value_or(default_entry_type());
    e.custom_fields = text_column(row, "custom_fields").value_or(default_custom_fields());
    e.tags = text_column(row, "tags").value_or("");
    e.last_used_at = optional_text_column(row, "last_used_at").value_or(std::nullopt);
    return e;
}

json::Value to_json(const Entry& e) {
    auto optional = [](const std::optional<std::string>& v) { return v ? json::Value(*v) : json::Value(nullptr); };
    json::Value out = json::Value::object();
    out["id"] = e.id;
    out["title"] = e.title;
    out["username"] = e.username;
    out["password_enc"] = e.password_enc;
    out["url"] = e.url;
    out["notes"] = e.notes;
    out["category"] = e.category;
    out["created_at"] = e.created_at;
    out["updated_at"] = e.updated_at;
    out["cloud_id"] = optional(e.cloud_id);
    out["client_updated_at"] = e.client_updated_at;
    out["is_deleted"] = e.is_deleted;
    out["synced_at"] = optional(e.synced_at);
    out["is_favorite"] = e.is_favorite;
    out["entry_type"] = e.entry_type;
    out["has_totp"] = e.has_totp;
    // Goes out as a string that holds JSON text: the default is written as the string "[]" and not
    // as an empty array.
    out["custom_fields"] = e.custom_fields;
    out["tags"] = e.tags;
    out["last_used_at"] = optional(e.last_used_at);
    return out;
}

json::Value to_json(const std::vector<Entry>& entries) {
    json::Value out = json::Value::array();
    for (const auto& e : entries) out.push_back(to_json(e));
    return out;
}

std::string serialize_entries(const std::vector<Entry>& entries) { return json::write(to_json(entries)); }

std::expected<EntryInput, std::string> entry_input_from_json(const json::Value& value) {
    if (value.is_object()) return entry_input_from_object(value);
    if (value.is_array()) return entry_input_from_array(value);
    return std::unexpected(json::invalid_type(value, "struct EntryInput"));
}

// Works on its own copy of the list and decrypts the six fields named below; password_enc is not
// among them and stays as stored.
std::vector<Entry> decrypt_entries(std::vector<Entry> entries, crypto::KeyView key) {
    crypto::FieldDecryptor decryptor(key);
    for (auto& e : entries) {
        for (std::string* field : {&e.title, &e.username, &e.url, &e.notes, &e.custom_fields, &e.tags}) {
            if (field->empty()) continue;
            // A field that fails to decrypt keeps its stored text, and the loop goes on with the
            // rest.
            if (auto plain = decryptor.decrypt(*field)) *field = std::move(*plain);
        }
    }
    return entries;
}

}  // namespace vault
