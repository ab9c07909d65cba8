#pragma once

#include "vault/crypto.h"
#include "vault/entry.h"

#include <cstdint>
#include <expected>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

namespace database {

inline constexpr std::string_view NO_ROWS = "Query returned no rows";

// A failed statement: SQLite's extended result code and its message, which is also
// the text callers show.
struct DbError {
    int code = 0;
    std::string message;
    [[nodiscard]] const std::string& text() const { return message; }
};

template <class T>
using Result = std::expected<T, DbError>;

using Param = std::variant<std::nullptr_t, std::int64_t, std::string_view>;

class CopiedRows;

// One row of a running statement, or of rows copied out of one. Readers answer nothing when
// the value is absent or of another storage class, so list readers can leave such rows out.
class Row {
public:
    explicit Row(sqlite3_stmt* stmt, const std::vector<std::string>* names = nullptr)
        : stmt_(stmt), names_(names) {}
    Row(const CopiedRows& rows, std::size_t index) : copied_(&rows), index_(index) {}
    [[nodiscard]] int column_count() const;
    [[nodiscard]] std::optional<int> index_of(std::string_view name) const;
    [[nodiscard]] bool is_null(int col) const;
    // TEXT that is valid UTF-8.
    [[nodiscard]] std::optional<std::string> text(int col) const;
    [[nodiscard]] std::optional<std::string> text(std::string_view name) const;
    // INTEGER only.
    [[nodiscard]] std::optional<std::int64_t> int64(int col) const;
    [[nodiscard]] std::optional<std::int64_t> int64(std::string_view name) const;
    [[nodiscard]] int type(int col) const;  // SQLITE_INTEGER, SQLITE_TEXT, …

private:
    sqlite3_stmt* stmt_ = nullptr;
    const std::vector<std::string>* names_ = nullptr;  // the statement's column names, when cached
    const CopiedRows* copied_ = nullptr;
    std::size_t index_ = 0;
};

// Rows copied out of a statement as they are stored, so that other threads can map them
// while the statement reads on.
class CopiedRows {
public:
    [[nodiscard]] std::size_t size() const { return columns_ == 0 ? 0 : values_.size() / columns_; }
    [[nodiscard]] Row row(std::size_t index) const { return Row(*this, index); }

private:
    friend class Row;
    friend class Statement;
    struct Value {
        int type = 0;  // SQLITE_INTEGER, SQLITE_TEXT, …
        std::int64_t integer = 0;
        std::size_t at = 0;  // a text's bytes in `bytes_`
        std::size_t size = 0;
    };
    [[nodiscard]] const Value& value(std::size_t row, int col) const {
        return values_[row * columns_ + static_cast<std::size_t>(col)];
    }

    std::vector<std::string> names_;
    std::size_t columns_ = 0;
    std::string bytes_;
    std::vector<Value> values_;  // row by row, `columns_` to a row
};

// A prepared statement, finalised when dropped.
class Statement {
public:
    Statement(Statement&& other) noexcept
        : stmt_(other.stmt_), db_(other.db_), names_(std::move(other.names_)) {
        other.stmt_ = nullptr;
    }
    Statement& operator=(Statement&&) = delete;
    Statement(const Statement&) = delete;
    ~Statement();

    static Result<Statement> prepare(sqlite3* db, std::string_view sql, std::initializer_list<Param> params = {});
    // Advances one row: true while a row is there, false when done.
    Result<bool> step();
    [[nodiscard]] Row row() const;
    // Appends the current row to `rows`, which takes the statement's column names first.
    void copy_row(CopiedRows& rows) const;

private:
    Statement(sqlite3_stmt* stmt, sqlite3* db) : stmt_(stmt), db_(db) {}
    sqlite3_stmt* stmt_;
    sqlite3* db_;
    // Column names, read once per statement: row mappers look columns up by name for
    // every row, and asking SQLite each time dominated the cost of listing entries.
    mutable std::vector<std::string> names_;
};

struct AccessLogEntry {
    std::int64_t id = 0;
    std::string event_type;
    std::string detail;
    std::string created_at;
};

struct PasswordHistoryEntry {
    std::int64_t id = 0;
    std::int64_t entry_id = 0;
    std::string changed_at;
};

// The ten stored texts of an entry, as the store writes them (cipher text where the
// vault encrypts).
struct EntryTexts {
    std::string_view title;
    std::string_view username;
    std::string_view password_enc;
    std::string_view url;
    std::string_view notes;
    std::string_view category;
    std::string_view entry_type;
    std::string_view totp_secret;
    std::string_view custom_fields;
    std::string_view tags;
};

// An entry's eight encrypted texts, read and rewritten by a re-encryption.
struct ReencryptRecord {
    std::int64_t id = 0;
    std::string title;
    std::string username;
    std::string password_enc;
    std::string url;
    std::string notes;
    std::string custom_fields;
    std::string tags;
    std::string totp_secret;
};

struct HistoryReencryptRecord {
    std::int64_t id = 0;
    std::string password_enc;
};

inline constexpr std::int64_t ACCESS_LOG_LIMIT = 500;
inline constexpr std::int64_t HISTORY_LIMIT_PER_ENTRY = 10;

// Strict signed 64-bit decimal: optional sign, then digits only.
std::optional<std::int64_t> parse_i64(std::string_view text);

// One open connection to a vault database file. Used by one thread at a time.
class Database {
public:
    static Result<Database> open(const std::string& path);

    Database(Database&& other) noexcept : conn_(other.conn_), path_(std::move(other.path_)) { other.conn_ = nullptr; }
    Database& operator=(Database&& other) noexcept;
    Database(const Database&) = delete;
    ~Database();

    [[nodiscard]] const std::string& path() const { return path_; }
    [[nodiscard]] sqlite3* handle() const { return conn_; }

    // Runs one statement to completion; answers the number of rows it changed.
    Result<std::int64_t> execute(std::string_view sql, std::initializer_list<Param> params = {});
    // Runs several statements without parameters.
    Result<void> execute_batch(std::string_view sql);

    // Every row the reader can map; rows it answers nothing for are left out.
    template <class T, class F>
    Result<std::vector<T>> query_list(std::string_view sql, std::initializer_list<Param> params, F reader) {
        auto stmt = Statement::prepare(conn_, sql, params);
        if (!stmt) return std::unexpected(stmt.error());
        std::vector<T> out;
        for (;;) {
            auto more = stmt->step();
            if (!more) return std::unexpected(more.error());
            if (!*more) break;
            if (std::optional<T> v = reader(stmt->row())) out.push_back(std::move(*v));
        }
        return out;
    }

    // The first row; "Query returned no rows" when there is none.
    template <class T, class F>
    Result<T> query_one(std::string_view sql, std::initializer_list<Param> params, F reader) {
        auto stmt = Statement::prepare(conn_, sql, params);
        if (!stmt) return std::unexpected(stmt.error());
        auto more = stmt->step();
        if (!more) return std::unexpected(more.error());
        if (!*more) return std::unexpected(DbError{0, std::string(NO_ROWS)});
        std::optional<T> v = reader(stmt->row());
        if (!v) return std::unexpected(DbError{0, "Invalid column type"});
        return std::move(*v);
    }

    [[nodiscard]] std::int64_t last_insert_rowid() const;

    // Settings. `get_setting` answers absent for every failure, as callers expect;
    // `read_setting` reports a failing read so that decisions that overwrite keys can
    // tell "absent" from "unreadable".
    std::optional<std::string> get_setting(std::string_view key);
    Result<std::optional<std::string>> read_setting(std::string_view key);
    Result<void> set_setting(std::string_view key, std::string_view value);
    Result<void> delete_setting(std::string_view key);

    // Access log (newest 500 rows kept).
    Result<void> log_access(std::string_view event_type, std::string_view detail);
    Result<std::vector<AccessLogEntry>> get_access_log(std::int64_t limit);
    // The type of the newest row whose type is `first` or `second`; absent when neither is kept.
    Result<std::optional<std::string>> newest_access_event(std::string_view first, std::string_view second);
    Result<void> clear_access_log();

    // Password history (newest 10 per entry kept).
    Result<void> save_password_history(std::int64_t entry_id, std::string_view password_enc);
    Result<std::vector<PasswordHistoryEntry>> get_password_history(std::int64_t entry_id);
    Result<std::string> get_history_password_enc(std::int64_t history_id, std::int64_t entry_id);

    // Entries. Local changes stamp client_updated_at and clear synced_at (category
    // renames and deletes leave synced_at); favourites and last use touch neither.
    Result<std::int64_t> add_entry(const EntryTexts& texts);
    Result<void> update_entry(std::int64_t id, const EntryTexts& texts);
    Result<std::vector<vault::Entry>> get_entries(std::optional<std::string_view> category);
    // The same rows in the same order, copied as stored and handed over in consecutive
    // batches of up to `batch_size` as they are read, so a caller can map and work on them
    // while the rest is read.
    Result<void> read_entries(std::optional<std::string_view> category, std::size_t batch_size,
                              const std::function<void(CopiedRows)>& take);
    Result<std::vector<vault::Entry>> get_all_active_entries();
    // A negative limit answers every used entry.
    Result<std::vector<vault::Entry>> get_recent_entries(std::int64_t limit);
    Result<std::vector<vault::Entry>> get_deleted_entries();
    Result<std::string> get_password_enc(std::int64_t id);
    Result<std::string> get_totp_secret(std::int64_t id);
    Result<void> delete_entry(std::int64_t id);
    Result<void> restore_entry(std::int64_t id);
    Result<void> purge_entry(std::int64_t id);
    Result<std::int64_t> empty_trash();
    Result<std::vector<std::string>> get_categories();
    Result<void> move_entry_category(std::int64_t id, std::string_view category);
    Result<std::int64_t> rename_category(std::string_view old_name, std::string_view new_name);
    Result<std::int64_t> delete_category(std::string_view name);
    Result<std::vector<std::string>> get_all_tags(crypto::KeyView key);
    Result<void> toggle_favorite(std::int64_t id);
    Result<void> mark_entry_used(std::int64_t id);

    // Synchronisation: every row, the trash included. Rows written from the cloud carry
    // its client_updated_at (now when it has none) and a fresh synced_at.
    // The rows carry their stored `totp_secret` for upload.
    Result<std::vector<vault::Entry>> get_all_for_sync();
    Result<std::optional<std::int64_t>> get_local_id_by_cloud(std::string_view cloud_id);
    Result<std::int64_t> add_entry_from_sync(std::string_view cloud_id, std::optional<std::string_view> client_updated_at,
                                             const EntryTexts& texts);
    Result<void> update_entry_from_sync(std::int64_t id, std::optional<std::string_view> client_updated_at,
                                        const EntryTexts& texts);
    // Links the entry and forgets the id it was pending under, together.
    Result<void> set_cloud_id(std::int64_t id, std::string_view cloud_id);
    // The id a new entry's row is sent under, kept until the entry is linked: a resend after a
    // lost reply uses it again, and the next run finds the stored row by it.
    Result<std::vector<std::pair<std::int64_t, std::string>>> get_pending_cloud_ids();
    Result<void> remember_pending_cloud_id(std::int64_t id, std::string_view cloud_id);
    Result<void> soft_delete_entry(std::int64_t id);
    // Cloud ids of purged entries whose cloud row a sync has not yet deleted.
    Result<std::vector<std::string>> get_purged_cloud_ids();
    Result<void> forget_purged_cloud_id(std::string_view cloud_id);

    // Re-encryption under a new key (the caller holds the transaction). Rewritten rows get
    // a fresh client_updated_at so synchronisation uploads them.
    Result<std::vector<ReencryptRecord>> get_all_entries_for_reencrypt();
    Result<void> update_entry_crypto(const ReencryptRecord& record);
    Result<std::vector<HistoryReencryptRecord>> get_all_history_for_reencrypt();
    Result<void> update_history_crypto(std::int64_t id, std::string_view password_enc);
    // Field-encryption migration: rewrites six texts in place, no time stamp touched.
    Result<void> update_text_fields(std::int64_t id, std::string_view title, std::string_view username,
                                    std::string_view url, std::string_view notes, std::string_view custom_fields,
                                    std::string_view tags);

private:
    Database(sqlite3* conn, std::string path) : conn_(conn), path_(std::move(path)) {}
    Result<void> migrate();

    sqlite3* conn_;
    std::string path_;
};

}  // namespace database
