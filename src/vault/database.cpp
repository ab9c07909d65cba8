#include "vault/database.h"

#include "common/clock.h"
#include "vault/crypto.h"

#include <sqlite3.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fmt/format.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace database {

namespace {

// The connection holds only its latest error message, so call this before anything else touches
// the connection. Without a connection, the generic text for the code is used.
DbError error_of(sqlite3* db, int code) {
    const char* msg = db ? sqlite3_errmsg(db) : sqlite3_errstr(code);
    return DbError{code, msg ? msg : sqlite3_errstr(code)};
}

// WAL mode is stored in the file, but the other settings last only as long as the connection, so
// the batch runs at each open. A negative cache size counts KiB, so -8000 is about 8 MB.
constexpr std::string_view PRAGMAS =
    "PRAGMA journal_mode = WAL;"
    "PRAGMA foreign_keys = ON;"
    "PRAGMA synchronous = NORMAL;"
    "PRAGMA cache_size = -8000;"
    "PRAGMA temp_store = MEMORY;";

// IF NOT EXISTS leaves an existing table exactly as it is, so a column added here never reaches
// older vaults; that takes an entry in MIGRATED_COLUMNS. Fresh vaults go through the migration too
// and get columns such as tags from there.
constexpr std::string_view SCHEMA = R"sql(
CREATE TABLE IF NOT EXISTS settings (
    key TEXT PRIMARY KEY,
    value TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS entries (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    title TEXT NOT NULL,
    username TEXT DEFAULT '',
    password_enc TEXT DEFAULT '',
    url TEXT DEFAULT '',
    notes TEXT DEFAULT '',
    category TEXT DEFAULT 'General',
    created_at DATETIME DEFAULT CURRENT_TIMESTAMP,
    updated_at DATETIME DEFAULT CURRENT_TIMESTAMP,
    cloud_id TEXT DEFAULT NULL,
    client_updated_at DATETIME DEFAULT CURRENT_TIMESTAMP,
    is_deleted INTEGER DEFAULT 0,
    synced_at DATETIME DEFAULT NULL
);
CREATE TABLE IF NOT EXISTS password_history (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    entry_id INTEGER NOT NULL,
    password_enc TEXT NOT NULL DEFAULT '',
    changed_at DATETIME DEFAULT CURRENT_TIMESTAMP
);
CREATE INDEX IF NOT EXISTS idx_category ON entries(category);
CREATE INDEX IF NOT EXISTS idx_pw_history ON password_history(entry_id);
CREATE TABLE IF NOT EXISTS purged_cloud_ids (
    cloud_id TEXT PRIMARY KEY
);
CREATE TABLE IF NOT EXISTS pending_cloud_ids (
    entry_id INTEGER PRIMARY KEY,
    cloud_id TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS access_log (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    event_type TEXT NOT NULL,
    detail TEXT DEFAULT '',
    created_at DATETIME DEFAULT CURRENT_TIMESTAMP
);
)sql";

struct ColumnAddition {
    std::string_view name;
    std::string_view declaration;
};

// SQLite can refuse to add a column whose default is CURRENT_TIMESTAMP, so client_updated_at
// defaults to NULL here, unlike in SCHEMA. A NOT NULL column needs a non-null default. Vaults with
// a schema_version above 1 skip this table, so a new column reaches them only if the check in open
// and the number written by migrate are raised as well.
constexpr ColumnAddition MIGRATED_COLUMNS[] = {
    {"cloud_id", "TEXT DEFAULT NULL"},
    {"client_updated_at", "DATETIME DEFAULT NULL"},
    {"is_deleted", "INTEGER DEFAULT 0"},
    {"synced_at", "DATETIME DEFAULT NULL"},
    {"is_favorite", "INTEGER NOT NULL DEFAULT 0"},
    {"entry_type", "TEXT NOT NULL DEFAULT 'password'"},
    {"totp_secret", "TEXT NOT NULL DEFAULT ''"},
    {"custom_fields", "TEXT NOT NULL DEFAULT '[]'"},
    {"tags", "TEXT NOT NULL DEFAULT ''"},
    {"last_used_at", "DATETIME DEFAULT NULL"},
};

// Kept apart from SCHEMA because indexing a column that an old entries table still lacks would
// fail; these run once the columns have been added.
constexpr std::string_view MIGRATED_INDEXES =
    "CREATE INDEX IF NOT EXISTS idx_cloud_id ON entries(cloud_id);"
    "CREATE INDEX IF NOT EXISTS idx_is_deleted ON entries(is_deleted);"
    "CREATE INDEX IF NOT EXISTS idx_client_updated ON entries(client_updated_at);"
    "CREATE INDEX IF NOT EXISTS idx_last_used ON entries(last_used_at);";

// The vault and its settings must not be readable by other users: directories we
// create are 0700 and the database file 0600 (SQLite gives its -wal and -shm files the
// database file's mode).
void prepare_private_file(const std::string& path) {
    namespace fs = std::filesystem;
    const fs::path parent = fs::path(path).parent_path();
    // A bare file name has no parent. Otherwise the path is built up one part at a time, so
    // /a/b/v.db checks /, then /a, then /a/b. A failed mkdir is ignored here, and opening the
    // database then reports the problem.
    if (!parent.empty()) {
        std::error_code ec;
        fs::path built;
        for (const auto& part : parent) {
            built /= part;
            if (!fs::exists(built, ec)) ::mkdir(built.c_str(), 0700);
        }
    }
    if (path.starts_with("file:") || path == ":memory:" || path.empty()) return;
    // Creating the file before SQLite does fixes its mode from the start, and SQLite accepts an
    // empty file as a new database. O_NOFOLLOW makes this open fail on a symbolic link, so the
    // link's target keeps its mode.
    const int fd = ::open(path.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd >= 0) {
        struct stat st{};
        // The mode given to open applies only to a new file, so an existing one is tightened here.
        // Checking and changing through the descriptor guarantees both act on the same file.
        if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid()) ::fchmod(fd, 0600);
        ::close(fd);
    }
}

}  // namespace

// Reads the whole text as a decimal number with an optional sign. Spaces, stray characters, a lone
// sign and values out of range give nullopt.
std::optional<std::int64_t> parse_i64(std::string_view s) {
    if (s.empty()) return std::nullopt;
    bool negative = false;
    std::size_t i = 0;
    if (s[0] == '+' || s[0] == '-') {
        negative = s[0] == '-';
        i = 1;
        if (s.size() == 1) return std::nullopt;
    }
    // Accumulate negatively so that the minimum value parses without overflow.
    std::int64_t value = 0;
    for (; i < s.size(); ++i) {
        const char c = s[i];
        if (c < '0' || c > '9') return std::nullopt;
        const int digit = c - '0';
        // Division rounds toward zero, which makes this the exact limit. With value at
        // -922337203685477580, digit 8 passes and yields INT64_MIN, while digit 9 moves the limit
        // to -922337203685477579 and is refused.
        if (value < (INT64_MIN + digit) / 10) return std::nullopt;
        value = value * 10 - digit;
    }
    if (!negative) {
        // The minimum has no positive counterpart, so 9223372036854775808 is refused without a
        // minus sign and accepted with one.
        if (value == INT64_MIN) return std::nullopt;
        value = -value;
    }
    return value;
}

// ---- Row / Statement ----

int Row::column_count() const {
    return copied_ ? static_cast<int>(copied_->columns_) : sqlite3_column_count(stmt_);
}

// Matches the exact name, case included, and returns the first of any duplicates.
std::optional<int> Row::index_of(std::string_view name) const {
    const std::vector<std::string>* names = copied_ ? &copied_->names_ : names_;
    if (names) {
        for (std::size_t i = 0; i < names->size(); ++i)
            if ((*names)[i] == name) return static_cast<int>(i);
        return std::nullopt;
    }
    const int n = sqlite3_column_count(stmt_);
    for (int i = 0; i < n; ++i)
        if (const char* col = sqlite3_column_name(stmt_, i); col && name == col) return i;
    return std::nullopt;
}

bool Row::is_null(int col) const { return type(col) == SQLITE_NULL; }
// Copied rows report a column out of range as NULL. SQLite leaves that case undefined for a live
// statement, so check the index first, as text and int64 do.
int Row::type(int col) const {
    if (!copied_) return sqlite3_column_type(stmt_, col);
    return col < 0 || col >= column_count() ? SQLITE_NULL : copied_->value(index_, col).type;
}

// Nothing is converted: NULL, a number, a blob, a missing column and invalid UTF-8 all come back
// as nullopt.
std::optional<std::string> Row::text(int col) const {
    if (col < 0 || col >= column_count() || type(col) != SQLITE_TEXT) return std::nullopt;
    std::string value;
    if (copied_) {
        const auto& copied = copied_->value(index_, col);
        value.assign(copied_->bytes_, copied.at, copied.size);
    } else {
        // Fetch the text before its byte count, since fetching may convert the encoding. The count
        // also keeps any zero bytes inside the text.
        const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, col));
        value.assign(p ? p : "", static_cast<std::size_t>(sqlite3_column_bytes(stmt_, col)));
    }
    if (!crypto::validate_utf8(value)) return std::nullopt;
    return value;
}

std::optional<std::string> Row::text(std::string_view name) const {
    auto i = index_of(name);
    return i ? text(*i) : std::nullopt;
}

// Accepts only values stored as integers; the text '12' gives nullopt.
std::optional<std::int64_t> Row::int64(int col) const {
    if (col < 0 || col >= column_count() || type(col) != SQLITE_INTEGER) return std::nullopt;
    return copied_ ? copied_->value(index_, col).integer : sqlite3_column_int64(stmt_, col);
}

std::optional<std::int64_t> Row::int64(std::string_view name) const {
    auto i = index_of(name);
    return i ? int64(*i) : std::nullopt;
}

// The Row points into this statement and its name list, so it must not outlive the statement, and
// its values change with the next step. Names are read once and reused for later rows.
Row Statement::row() const {
    if (names_.empty()) {
        const int n = sqlite3_column_count(stmt_);
        names_.reserve(static_cast<std::size_t>(n));
        for (int i = 0; i < n; ++i) {
            const char* col = sqlite3_column_name(stmt_, i);
            names_.emplace_back(col ? col : "");
        }
    }
    return Row(stmt_, &names_);
}

// Appends the current row's values after those already held, with all text in one shared buffer.
// Copying "ab" and then "cde" into an empty buffer records offset 0 size 2, then offset 2 size 3.
// Offsets stay valid when the buffer grows and moves, where pointers would not.
void Statement::copy_row(CopiedRows& rows) const {
    // The first row fixes the names and the column count, so later rows must come from a query
    // with the same columns.
    if (rows.columns_ == 0) {
        (void)row();  // reads the column names once
        rows.names_ = names_;
        rows.columns_ = names_.size();
    }
    for (int col = 0; col < static_cast<int>(rows.columns_); ++col) {
        CopiedRows::Value value;
        // Floats and blobs keep only their type, so text and int64 return nullopt for them.
        value.type = sqlite3_column_type(stmt_, col);
        if (value.type == SQLITE_INTEGER) {
            value.integer = sqlite3_column_int64(stmt_, col);
        } else if (value.type == SQLITE_TEXT) {
            const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, col));
            value.at = rows.bytes_.size();
            value.size = static_cast<std::size_t>(sqlite3_column_bytes(stmt_, col));
            rows.bytes_.append(p ? p : "", value.size);
        }
        rows.values_.push_back(value);
    }
}

Statement::~Statement() {
    if (stmt_) sqlite3_finalize(stmt_);
}

// Binds the parameters to ?1, ?2 and so on in list order. Only the first statement in the SQL is
// compiled; use execute_batch for several.
Result<Statement> Statement::prepare(sqlite3* db, std::string_view sql, std::initializer_list<Param> params) {
    sqlite3_stmt* raw = nullptr;
    const int rc = sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &raw, nullptr);
    if (rc != SQLITE_OK) return std::unexpected(error_of(db, rc));
    // Takes ownership before binding, so an early return on a bind error still finalizes the
    // statement.
    Statement stmt(raw, db);
    int index = 1;
    for (const Param& p : params) {
        int brc = SQLITE_OK;
        if (std::holds_alternative<std::nullptr_t>(p)) brc = sqlite3_bind_null(raw, index);
        else if (auto* i = std::get_if<std::int64_t>(&p)) brc = sqlite3_bind_int64(raw, index, *i);
        else {
            auto s = std::get<std::string_view>(p);
            // SQLITE_TRANSIENT makes SQLite copy the text, so the caller's buffer need only last
            // through this call.
            brc = sqlite3_bind_text64(raw, index, s.data(), s.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
        }
        if (brc != SQLITE_OK) return std::unexpected(error_of(db, brc));
        ++index;
    }
    return stmt;
}

// True means a row is ready to read, false that the statement has finished.
Result<bool> Statement::step() {
    const int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    return std::unexpected(error_of(db_, rc));
}

// ---- Database ----

Database& Database::operator=(Database&& other) noexcept {
    // Without this check, moving an object onto itself would close its own connection.
    if (this != &other) {
        if (conn_) sqlite3_close_v2(conn_);
        conn_ = other.conn_;
        path_ = std::move(other.path_);
        // Leaves the source without a connection, so its destructor cannot close the one just
        // taken over.
        other.conn_ = nullptr;
    }
    return *this;
}

Database::~Database() {
    // If statements are still open, close_v2 delays the real close until the last one is
    // finalized.
    if (conn_) sqlite3_close_v2(conn_);
}

Result<Database> Database::open(const std::string& path) {
    // c_str() would end at the zero byte and SQLite would open a different, shorter path.
    if (auto nul = path.find('\0'); nul != std::string::npos)
        return std::unexpected(DbError{SQLITE_MISUSE, fmt::format("nul byte found in provided data at position: {}", nul)});
    prepare_private_file(path);

    sqlite3* raw = nullptr;
    const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
    const int rc = sqlite3_open_v2(path.c_str(), &raw, flags, nullptr);
    if (rc != SQLITE_OK) {
        // A failed open usually still returns a handle, which holds the message and has to be
        // closed, so the message is copied first.
        DbError err = error_of(raw, rc);
        sqlite3_close_v2(raw);
        return std::unexpected(std::move(err));
    }
    // From here db owns the connection, and each early return below closes it.
    Database db(raw, path);
    // Error codes now carry extra detail in their high bits; mask with 0xff to compare with a
    // primary code such as SQLITE_BUSY.
    sqlite3_extended_result_codes(raw, 1);
    // Waits up to five seconds for another connection's lock before reporting busy.
    sqlite3_busy_timeout(raw, 5000);

    if (auto r = db.execute_batch(PRAGMAS); !r) return std::unexpected(r.error());
    if (auto r = db.execute_batch(SCHEMA); !r) return std::unexpected(r.error());
    // This read needs the settings table, so SCHEMA must have run. A version that is missing,
    // unreadable, not a number or at most 1 leads to the migration.
    if (auto version = db.get_setting("schema_version")) {
        if (auto v = parse_i64(*version); v && *v > 1) return db;
    }
    if (auto r = db.migrate(); !r) return std::unexpected(r.error());
    return db;
}

// Adds only the columns that are absent, so it can run again after stopping halfway.
Result<void> Database::migrate() {
    auto existing = query_list<std::string>("PRAGMA table_info(entries)", {},
                                            [](const Row& row) { return row.text("name"); });
    if (!existing) return std::unexpected(existing.error());
    for (const auto& column : MIGRATED_COLUMNS) {
        if (std::find(existing->begin(), existing->end(), column.name) != existing->end()) continue;
        // Column names and declarations cannot be bound as parameters; these come from the
        // constant table above, not from input.
        auto sql = fmt::format("ALTER TABLE entries ADD COLUMN {} {}", column.name, column.declaration);
        if (auto r = execute(sql); !r) return std::unexpected(r.error());
    }
    if (auto r = execute_batch(MIGRATED_INDEXES); !r) return std::unexpected(r.error());
    // Written last, so that if an earlier step fails the next open migrates again.
    return set_setting("schema_version", "2");
}

// Runs the statement to its end, discarding any rows. The count is that of the latest INSERT,
// UPDATE or DELETE, so after other statements, such as ALTER TABLE, it is left over from earlier
// work.
Result<std::int64_t> Database::execute(std::string_view sql, std::initializer_list<Param> params) {
    auto stmt = Statement::prepare(conn_, sql, params);
    if (!stmt) return std::unexpected(stmt.error());
    for (;;) {
        auto more = stmt->step();
        if (!more) return std::unexpected(more.error());
        if (!*more) break;
    }
    return sqlite3_changes64(conn_);
}

// Stops at the first failing statement. Those before it stay in effect unless the batch or the
// caller opened a transaction.
Result<void> Database::execute_batch(std::string_view sql) {
    // sqlite3_exec needs a terminating zero, which a string_view does not promise.
    const std::string text(sql);
    char* msg = nullptr;
    const int rc = sqlite3_exec(conn_, text.c_str(), nullptr, nullptr, &msg);
    if (rc != SQLITE_OK) {
        DbError err{rc, msg ? msg : sqlite3_errstr(rc)};
        sqlite3_free(msg);
        return std::unexpected(std::move(err));
    }
    return {};
}

// Inserts into the access log, password history and settings change this value too, so read it
// straight after the insert it is meant for.
std::int64_t Database::last_insert_rowid() const { return sqlite3_last_insert_rowid(conn_); }

// ---- settings ----

Result<std::optional<std::string>> Database::read_setting(std::string_view key) {
    auto stmt = Statement::prepare(conn_, "SELECT value FROM settings WHERE key=?1", {key});
    if (!stmt) return std::unexpected(stmt.error());
    auto more = stmt->step();
    if (!more) return std::unexpected(more.error());
    // A missing key is a success holding an empty optional, distinct from a failed read.
    if (!*more) return std::optional<std::string>{};
    auto value = stmt->row().text(0);
    // A value that is not valid UTF-8 text is reported as an error, not as a missing key.
    if (!value) return std::unexpected(DbError{SQLITE_MISMATCH, "Invalid column type"});
    return value;
}

// Turns a read error into nullopt as well; use read_setting where the two must be told apart.
std::optional<std::string> Database::get_setting(std::string_view key) {
    auto r = read_setting(key);
    return r ? *r : std::nullopt;
}

Result<void> Database::set_setting(std::string_view key, std::string_view value) {
    auto r = execute("INSERT OR REPLACE INTO settings(key, value) VALUES(?1, ?2)", {key, value});
    if (!r) return std::unexpected(r.error());
    return {};
}

Result<void> Database::delete_setting(std::string_view key) {
    auto r = execute("DELETE FROM settings WHERE key=?1", {key});
    if (!r) return std::unexpected(r.error());
    return {};
}

// ---- access log ----

Result<void> Database::log_access(std::string_view event_type, std::string_view detail) {
    if (auto r = execute("INSERT INTO access_log (event_type, detail) VALUES (?1, ?2)", {event_type, detail}); !r)
        return std::unexpected(r.error());
    // Ids only grow, so the highest ones are the newest whatever the clock says. If this trim
    // fails, the error is returned although the event has been recorded.
    auto r = execute("DELETE FROM access_log WHERE id NOT IN (SELECT id FROM access_log ORDER BY id DESC LIMIT ?1)",
                     {ACCESS_LOG_LIMIT});
    if (!r) return std::unexpected(r.error());
    return {};
}

// Newest first; SQLite treats a negative limit as no limit.
Result<std::vector<AccessLogEntry>> Database::get_access_log(std::int64_t limit) {
    return query_list<AccessLogEntry>(
        "SELECT id, event_type, detail, created_at FROM access_log ORDER BY id DESC LIMIT ?1", {limit},
        [](const Row& row) -> std::optional<AccessLogEntry> {
            auto id = row.int64(0);
            auto type = row.text(1);
            auto detail = row.text(2);
            auto created = row.text(3);
            if (!id || !type || !detail || !created) return std::nullopt;
            return AccessLogEntry{*id, std::move(*type), std::move(*detail), std::move(*created)};
        });
}

// Tells which of two event types was logged last, or gives an empty optional when the log holds
// neither.
Result<std::optional<std::string>> Database::newest_access_event(std::string_view first, std::string_view second) {
    auto newest = query_list<std::string>(
        "SELECT event_type FROM access_log WHERE event_type IN (?1, ?2) ORDER BY id DESC LIMIT 1", {first, second},
        [](const Row& row) { return row.text(0); });
    if (!newest) return std::unexpected(newest.error());
    if (newest->empty()) return std::optional<std::string>();
    return std::optional<std::string>(std::move(newest->front()));
}

Result<void> Database::clear_access_log() {
    auto r = execute("DELETE FROM access_log");
    if (!r) return std::unexpected(r.error());
    return {};
}

// ---- password history ----

Result<void> Database::save_password_history(std::int64_t entry_id, std::string_view password_enc) {
    // An empty text means there is no earlier password to keep, so no row is written.
    if (password_enc.empty()) return {};
    const std::string now = clock_util::now_text();
    if (auto r = execute("INSERT INTO password_history (entry_id, password_enc, changed_at) VALUES (?1, ?2, ?3)",
                         {entry_id, password_enc, std::string_view(now)});
        !r)
        return std::unexpected(r.error());
    // Trims this entry's history only. Rows are ranked by comparing changed_at as text, so the
    // clock's format has to sort in time order.
    auto r = execute(
        "DELETE FROM password_history WHERE entry_id=?1 AND id NOT IN "
        "(SELECT id FROM password_history WHERE entry_id=?1 ORDER BY changed_at DESC LIMIT ?2)",
        {entry_id, HISTORY_LIMIT_PER_ENTRY});
    if (!r) return std::unexpected(r.error());
    return {};
}

// Lists ids and times without the encrypted passwords, which get_history_password_enc fetches one
// at a time. The limit of 10 is written into the SQL, separate from HISTORY_LIMIT_PER_ENTRY.
Result<std::vector<PasswordHistoryEntry>> Database::get_password_history(std::int64_t entry_id) {
    return query_list<PasswordHistoryEntry>(
        "SELECT id, entry_id, changed_at FROM password_history WHERE entry_id=?1 ORDER BY changed_at DESC LIMIT 10",
        {entry_id}, [](const Row& row) -> std::optional<PasswordHistoryEntry> {
            auto id = row.int64(0);
            auto entry = row.int64(1);
            auto changed = row.text(2);
            if (!id || !entry || !changed) return std::nullopt;
            return PasswordHistoryEntry{*id, *entry, std::move(*changed)};
        });
}

// Both ids must match, so a history id belonging to another entry finds no row. The text returned
// is still encrypted.
Result<std::string> Database::get_history_password_enc(std::int64_t history_id, std::int64_t entry_id) {
    return query_one<std::string>("SELECT password_enc FROM password_history WHERE id=?1 AND entry_id=?2",
                                  {history_id, entry_id}, [](const Row& row) { return row.text(0); });
}

}  // namespace database
