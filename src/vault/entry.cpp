/*
 * Turns rows of the `entries` table into Entry values, Entry lists into JSON text, and incoming
 * JSON into EntryInput. Each column is read by a helper that answers a value or a DbError, and
 * row_to_entry decides which errors reject the row and which fall back to a default. For a list,
 * an EntryReader keeps the column positions found on its first row, so one reader belongs to one
 * statement. Text leaves row_to_entry as stored; decrypt_entries_in_place has to run before
 * serialize_entries when the output must be readable.
 */
#include "vault/entry.h"

#include "common/json_record.h"
#include "vault/database.h"

#include <sqlite3.h>

#include <fmt/format.h>

#include <array>

namespace vault {

namespace {

using database::DbError;
using database::Row;

template <class T>
using ColumnRead = std::expected<T, DbError>;

using Column = std::optional<int>;

// An empty position is reported only when the column is read, so locating columns never fails and
// the caller can still treat the absence as harmless.
std::expected<int, DbError> column_index(Column column, std::string_view name) {
    if (column) return *column;
    return std::unexpected(DbError{SQLITE_RANGE, fmt::format("Invalid column name: {}", name)});
}

DbError wrong_type(int index, std::string_view name) {
    return DbError{SQLITE_MISMATCH, fmt::format("Invalid column type at index: {}, name: {}", index, name)};
}

// NULL reads as the empty text: files of older versions and other tools leave nullable text
// columns NULL, and such a row must stay in every list and every sync like any other.
ColumnRead<std::string> text_column(const Row& row, Column column, std::string_view name) {
    auto i = column_index(column, name);
    if (!i) return std::unexpected(i.error());
    // Tested before row.text, so NULL becomes a value and wrong_type is left for a column that
    // holds something but yields no text.
    if (row.is_null(*i)) return std::string();
    if (auto value = row.text(*i)) return std::move(*value);
    return std::unexpected(wrong_type(*i, name));
}

// Unlike text_column, keeps NULL apart from empty text: NULL gives a successful read holding
// nullopt, while an error means the column could not be read. Callers need that difference to
// choose a fallback.
ColumnRead<std::optional<std::string>> optional_text_column(const Row& row, Column column, std::string_view name) {
    auto i = column_index(column, name);
    if (!i) return std::unexpected(i.error());
    if (row.is_null(*i)) return std::optional<std::string>{};
    if (auto value = row.text(*i)) return std::optional<std::string>(std::move(*value));
    return std::unexpected(wrong_type(*i, name));
}

// Has no NULL case of its own: whenever row.int64 answers nothing, the read fails with
// SQLITE_MISMATCH.
ColumnRead<std::int64_t> integer_column(const Row& row, Column column, std::string_view name) {
    auto i = column_index(column, name);
    if (!i) return std::unexpected(i.error());
    if (auto value = row.int64(*i)) return *value;
    return std::unexpected(wrong_type(*i, name));
}

// Fallbacks given to json::optional_field in entry_input_from_json. This one changes nothing, so
// the field stays as it was; the next two set the same defaults that row_to_entry uses for stored
// rows.
void keep_empty(EntryInput&) {}
void default_type(EntryInput& input) { input.entry_type = default_entry_type(); }
void default_fields(EntryInput& input) { input.custom_fields = default_custom_fields(); }

}  // namespace

std::string default_entry_type() { return "password"; }
std::string default_custom_fields() { return "[]"; }

EntryColumns::EntryColumns(const Row& row)
    : id(row.index_of("id")),
      title(row.index_of("title")),
      username(row.index_of("username")),
      password_enc(row.index_of("password_enc")),
      url(row.index_of("url")),
      notes(row.index_of("notes")),
      category(row.index_of("category")),
      created_at(row.index_of("created_at")),
      updated_at(row.index_of("updated_at")),
      cloud_id(row.index_of("cloud_id")),
      client_updated_at(row.index_of("client_updated_at")),
      is_deleted(row.index_of("is_deleted")),
      synced_at(row.index_of("synced_at")),
      is_favorite(row.index_of("is_favorite")),
      entry_type(row.index_of("entry_type")),
      custom_fields(row.index_of("custom_fields")),
      tags(row.index_of("tags")),
      last_used_at(row.index_of("last_used_at")),
      totp_secret(row.index_of("totp_secret")) {}

// Suits a single row. It looks up all the names on each call, so lists go through EntryReader
// instead.
std::expected<Entry, DbError> row_to_entry(const Row& row) { return row_to_entry(row, EntryColumns(row)); }

std::optional<Entry> EntryReader::operator()(const Row& row) {
    // Later rows reuse these positions without checking them, so handing this reader rows with
    // another column order would fill the wrong fields.
    if (!columns_) columns_.emplace(row);
    auto entry = row_to_entry(row, *columns_);
    // The DbError is dropped here; a caller that needs the reason calls row_to_entry itself.
    if (!entry) return std::nullopt;
    return std::move(*entry);
}

std::expected<Entry, DbError> row_to_entry(const Row& row, const EntryColumns& c) {
    Entry e;
    // Read outside the required chain, so an unreadable secret gives has_totp = false and the row
    // survives. Only the flag is kept: the secret is not copied into e.totp_secret.
    const auto totp_secret = text_column(row, c.totp_secret, "totp_secret");
    e.has_totp = totp_secret && !totp_secret->empty();

    DbError error;
    // Moves a successful read into its target, or keeps the error and answers false. Chained with
    // && below, the first failure stops the chain before later columns are read, so `error` names
    // the first column that failed.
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
    // The columns an entry cannot do without. NULL passes for the text columns, because
    // text_column turns it into empty text; a missing column or a wrong type rejects the whole
    // row.
    const bool complete =
        take(e.id, integer_column(row, c.id, "id")) && take(e.title, text_column(row, c.title, "title")) &&
        take(e.username, text_column(row, c.username, "username")) &&
        take(e.password_enc, text_column(row, c.password_enc, "password_enc")) &&
        take(e.url, text_column(row, c.url, "url")) && take(e.notes, text_column(row, c.notes, "notes")) &&
        take(e.category, text_column(row, c.category, "category")) &&
        take(e.created_at, text_column(row, c.created_at, "created_at")) &&
        take(e.updated_at, text_column(row, c.updated_at, "updated_at")) &&
        take(e.cloud_id, optional_text_column(row, c.cloud_id, "cloud_id")) &&
        take(client_updated_at, optional_text_column(row, c.client_updated_at, "client_updated_at")) &&
        take(is_deleted, integer_column(row, c.is_deleted, "is_deleted")) &&
        take(e.synced_at, optional_text_column(row, c.synced_at, "synced_at"));
    if (!complete) return std::unexpected(std::move(error));
    // Has to follow the chain, since e.updated_at must already be filled. Only NULL takes the
    // fallback: an empty text stored in client_updated_at stays empty.
    e.client_updated_at = client_updated_at ? std::move(*client_updated_at) : e.updated_at;
    e.is_deleted = is_deleted != 0;

    // From here on no read can reject the row: an error is replaced by a default, here 0, meaning
    // not a favourite.
    e.is_favorite = integer_column(row, c.is_favorite, "is_favorite").value_or(0) != 0;
    // The first value_or turns a read error into nullopt, the second turns nullopt into the
    // default. A missing column and a NULL both give "password", while a stored empty text stays
    // empty.
    e.entry_type = optional_text_column(row, c.entry_type, "entry_type")
                       .value_or(std::nullopt)
                       .value_or(default_entry_type());
    e.custom_fields = optional_text_column(row, c.custom_fields, "custom_fields")
                          .value_or(std::nullopt)
                          .value_or(default_custom_fields());
    e.tags = text_column(row, c.tags, "tags").value_or("");
    e.last_used_at = optional_text_column(row, c.last_used_at, "last_used_at").value_or(std::nullopt);
    return e;
}

// Of the one-time-code secret only has_totp is written. password_enc goes out as stored, because
// the decryption below does not touch it. A text field added here also belongs in json_size_hint.
void write_json(json::Writer& out, const Entry& e) {
    out.begin_object();
    out.field("id", e.id);
    out.field("title", e.title);
    out.field("username", e.username);
    out.field("password_enc", e.password_enc);
    out.field("url", e.url);
    out.field("notes", e.notes);
    out.field("category", e.category);
    out.field("created_at", e.created_at);
    out.field("updated_at", e.updated_at);
    out.field("cloud_id", e.cloud_id);
    out.field("client_updated_at", e.client_updated_at);
    out.field("is_deleted", e.is_deleted);
    out.field("synced_at", e.synced_at);
    out.field("is_favorite", e.is_favorite);
    out.field("entry_type", e.entry_type);
    out.field("has_totp", e.has_totp);
    out.field("custom_fields", e.custom_fields);
    out.field("tags", e.tags);
    out.field("last_used_at", e.last_used_at);
    out.end_object();
}

std::size_t json_size_hint(const Entry& e) {
    // Keys, quotes, commas, numbers and literals take about 330 bytes.
    constexpr std::size_t FRAME = 384;
    // An absent value adds nothing, as its literal is already covered by FRAME.
    const auto optional = [](const std::optional<std::string>& v) { return v ? v->size() : 0; };
    return FRAME + e.title.size() + e.username.size() + e.password_enc.size() + e.url.size() + e.notes.size() +
           e.category.size() + e.created_at.size() + e.updated_at.size() + optional(e.cloud_id) +
           e.client_updated_at.size() + optional(e.synced_at) + e.entry_type.size() + e.custom_fields.size() +
           e.tags.size() + optional(e.last_used_at);
}

std::string serialize_entries(const std::vector<Entry>& entries) {
    std::string text;
    // Starts at 2 for the array brackets. Two entries with 100 bytes of text each give 2 + 2 ×
    // (384 + 100) = 970. Escapes can make the text longer than this; the string then grows as
    // usual, so the hint affects speed and not the result.
    std::size_t hint = 2;
    for (const auto& e : entries) hint += json_size_hint(e);
    text.reserve(hint);
    json::Writer out(text);
    out.begin_array();
    for (const auto& e : entries) write_json(out, e);
    out.end_array();
    return text;
}

// Goes through the text form so that write_json remains the one place that defines keys and their
// order.
json::Value to_json(const std::vector<Entry>& entries) { return json::Value::parse(serialize_entries(entries)); }

std::expected<EntryInput, std::string> entry_input_from_json(const json::Value& value) {
    // The order is part of the contract, since the array form matches fields by position: six
    // required ones, then four that may be left off the end. A new field goes last and must be
    // optional, or existing arrays stop matching. The table is built once, on the first call.
    static const std::array<json::Field<EntryInput>, 10> fields{
        json::text_field<&EntryInput::title>("title"),
        json::text_field<&EntryInput::username>("username"),
        json::text_field<&EntryInput::password>("password"),
        json::text_field<&EntryInput::url>("url"),
        json::text_field<&EntryInput::notes>("notes"),
        json::text_field<&EntryInput::category>("category"),
        json::optional_field(json::text_field<&EntryInput::entry_type>("entry_type"), default_type),
        json::optional_field(json::text_field<&EntryInput::totp_secret>("totp_secret"), keep_empty),
        json::optional_field(json::text_field<&EntryInput::custom_fields>("custom_fields"), default_fields),
        json::optional_field(json::text_field<&EntryInput::tags>("tags"), keep_empty),
    };
    return json::read_record(value, "EntryInput", fields);
}

// Each call builds its own decryptor, so threads working on one list share none; their ranges must
// not overlap, as the fields are overwritten where they stand.
void decrypt_entries_in_place(std::span<Entry> entries, crypto::KeyView key) {
    crypto::FieldDecryptor decryptor(key);
    for (auto& e : entries) {
        for (std::string* field : {&e.title, &e.username, &e.url, &e.notes, &e.custom_fields, &e.tags}) {
            // Empty text is what a NULL column reads as, and there is nothing in it to decrypt. A
            // custom_fields value that fell back to "[]" does reach the decryptor and comes
            // through unchanged, like other text that does not decrypt.
            if (!field->empty()) decryptor.decrypt_in_place(*field);
        }
    }
}

// Takes the list by value, so a caller that moves it in pays for no copy; the parameter is moved
// out again on return.
std::vector<Entry> decrypt_entries(std::vector<Entry> entries, crypto::KeyView key) {
    decrypt_entries_in_place(entries, key);
    return entries;
}

}  // namespace vault
