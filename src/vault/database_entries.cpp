/*
 * Stores vault entries in SQLite and keeps the records a synchronisation needs to match local rows
 * with cloud rows. Writes go through execute with bound parameters, reads map rows through
 * query_list, query_one or a stepped statement, and a failed statement comes back as an error
 * value. An entry is first flagged is_deleted and can be restored; purging removes the row but
 * first copies its cloud ids to purged_cloud_ids, where they stay until forget_purged_cloud_id. A
 * new entry's id waits in pending_cloud_ids until set_cloud_id links it. Texts are stored as the
 * caller passes them, so encryption happens before these calls; only get_all_tags decrypts here.
 */
#include "vault/database.h"

#include "common/clock.h"
#include "common/text.h"
#include "vault/crypto.h"

#include <fmt/format.h>

#include <algorithm>
#include <set>

namespace database {

namespace {

using vault::EntryReader;

// Drops the row count and keeps the error. A statement that matched no row therefore counts as
// success: updating or deleting an id that does not exist reports no failure to the caller.
Result<void> done(const Result<std::int64_t>& changed) {
    if (!changed) return std::unexpected(changed.error());
    return {};
}

// A purged entry's pending id may name a row stored under a reply that never came: it is
// kept as purged, so the next sync deletes that row or finds it gone, instead of bringing the
// entry back.
Result<void> forget_pending_of_purged(Database& db, std::string_view which, std::initializer_list<Param> params = {}) {
    // `which` becomes part of the SQL text of both statements, so it must be a fixed condition on
    // pending_cloud_ids, with values passed through `params`. The same condition and parameters
    // serve the copy and the delete, so the rows removed are the ones just copied. OR IGNORE lets
    // an id that is already recorded pass without an error.
    if (auto r = db.execute(fmt::format("INSERT OR IGNORE INTO purged_cloud_ids (cloud_id) "
                                        "SELECT cloud_id FROM pending_cloud_ids WHERE {}", which),
                            params);
        !r)
        return std::unexpected(r.error());
    // Runs only after the copy succeeded; the other way round there would be nothing left to copy.
    return done(db.execute(fmt::format("DELETE FROM pending_cloud_ids WHERE {}", which), params));
}


// Shared by get_entries and read_entries, which must give the same rows in the same order. Neither
// text has an ORDER BY, so a sort added to one reader alone would break that match.
constexpr std::string_view ACTIVE_ENTRIES = "SELECT * FROM entries WHERE is_deleted=0";
constexpr std::string_view ENTRIES_IN_CATEGORY = "SELECT * FROM entries WHERE is_deleted=0 AND category=?";

}  // namespace

// One time text fills created_at, updated_at and client_updated_at through ?11, so a new entry
// starts with three equal stamps. synced_at and cloud_id are not written, which leaves the entry
// unlinked until set_cloud_id runs.
Result<std::int64_t> Database::add_entry(const EntryTexts& t) {
    const std::string now = clock_util::now_text();
    auto r = execute(
        "INSERT INTO entries (title, username, password_enc, url, notes, category, entry_type, totp_secret, "
        "custom_fields, tags, created_at, updated_at, client_updated_at) "
        "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?11, ?11)",
        {t.title, t.username, t.password_enc, t.url, t.notes, t.category, t.entry_type, t.totp_secret,
         t.custom_fields, t.tags, std::string_view(now)});
    if (!r) return std::unexpected(r.error());
    // Read straight after the insert on the same connection; another insert in between would
    // change the answer.
    return last_insert_rowid();
}

// Overwrites all ten texts, so the caller must pass unchanged ones too. cloud_id, is_favorite and
// last_used_at keep their values, and the previous password is not written to password_history
// here.
Result<void> Database::update_entry(std::int64_t id, const EntryTexts& t) {
    const std::string now = clock_util::now_text();
    return done(execute(
        "UPDATE entries SET title=?1, username=?2, password_enc=?3, url=?4, notes=?5, category=?6, entry_type=?7, "
        "totp_secret=?8, custom_fields=?9, tags=?10, updated_at=?11, client_updated_at=?11, synced_at=NULL "
        "WHERE id=?12",
        {t.title, t.username, t.password_enc, t.url, t.notes, t.category, t.entry_type, t.totp_secret,
         t.custom_fields, t.tags, std::string_view(now), id}));
}

Result<std::vector<vault::Entry>> Database::get_entries(std::optional<std::string_view> category) {
    if (!category) return query_list<vault::Entry>(ACTIVE_ENTRIES, {}, EntryReader{});
    return query_list<vault::Entry>(ENTRIES_IN_CATEGORY, {*category}, EntryReader{});
}

// Cuts the running statement into batches: with a batch_size of 100, 250 rows arrive as 100, 100
// and 50. A batch_size of 0 acts like 1, since the size is checked after a row has been added.
// `take` runs on the calling thread between steps, so a slow one holds up the reading.
Result<void> Database::read_entries(std::optional<std::string_view> category, std::size_t batch_size,
                                    const std::function<void(CopiedRows)>& take) {
    auto stmt = category ? Statement::prepare(conn_, ENTRIES_IN_CATEGORY, {*category})
                         : Statement::prepare(conn_, ACTIVE_ENTRIES);
    if (!stmt) return std::unexpected(stmt.error());
    CopiedRows batch;
    for (;;) {
        auto more = stmt->step();
        // Batches handed over earlier are not taken back, and rows still waiting in `batch` are
        // dropped. The caller must treat what it received as incomplete when this returns an
        // error.
        if (!more) return std::unexpected(more.error());
        if (!*more) break;
        stmt->copy_row(batch);
        if (batch.size() >= batch_size) {
            take(std::move(batch));
            // A moved-from batch may still hold its old column count, so it is replaced by an
            // empty one, which takes the column names afresh with the next row.
            batch = {};
        }
    }
    // Hands over the short last batch. When the rows divide evenly, such as 200 rows in batches of
    // 100, nothing is left and `take` gets no empty batch; with no rows at all it is never called.
    if (batch.size() != 0) take(std::move(batch));
    return {};
}

Result<std::vector<vault::Entry>> Database::get_all_active_entries() {
    return query_list<vault::Entry>(ACTIVE_ENTRIES, {}, EntryReader{});
}

// Entries that were never used have a NULL last_used_at and are left out rather than sorted last.
// mark_entry_used sets that column.
Result<std::vector<vault::Entry>> Database::get_recent_entries(std::int64_t limit) {
    return query_list<vault::Entry>(
        "SELECT * FROM entries WHERE is_deleted=0 AND last_used_at IS NOT NULL ORDER BY last_used_at DESC LIMIT ?1",
        {limit}, EntryReader{});
}

// delete_entry stamps updated_at, so the most recently trashed entry comes first. Another write
// that stamps updated_at on a trashed row moves it up as well.
Result<std::vector<vault::Entry>> Database::get_deleted_entries() {
    return query_list<vault::Entry>("SELECT * FROM entries WHERE is_deleted=1 ORDER BY updated_at DESC", {},
                                    EntryReader{});
}

// Finds trashed entries too, as there is no is_deleted condition. COALESCE turns a NULL password
// into an empty text; without it the reader would answer nothing and query_one would report an
// invalid column type. An unknown id gives the NO_ROWS error.
Result<std::string> Database::get_password_enc(std::int64_t id) {
    return query_one<std::string>("SELECT COALESCE(password_enc,'') FROM entries WHERE id=?1", {id},
                                  [](const Row& row) { return row.text(0); });
}

Result<std::string> Database::get_totp_secret(std::int64_t id) {
    return query_one<std::string>("SELECT COALESCE(totp_secret,'') FROM entries WHERE id=?1", {id},
                                  [](const Row& row) { return row.text(0); });
}

// Only sets the flag: the row, its password history and its cloud_id stay, which is what lets
// restore_entry undo it.
Result<void> Database::delete_entry(std::int64_t id) {
    const std::string now = clock_util::now_text();
    return done(execute("UPDATE entries SET is_deleted=1, updated_at=?1, client_updated_at=?1, synced_at=NULL "
                        "WHERE id=?2",
                        {std::string_view(now), id}));
}

Result<void> Database::restore_entry(std::int64_t id) {
    const std::string now = clock_util::now_text();
    return done(execute("UPDATE entries SET is_deleted=0, updated_at=?1, client_updated_at=?1, synced_at=NULL "
                        "WHERE id=?2",
                        {std::string_view(now), id}));
}

// Remembered before the row goes: without it the next sync would read the live cloud row
// as new and bring the entry back, here and on every other device.
Result<void> Database::purge_entry(std::int64_t id) {
    // An entry with no cloud_id adds nothing here. If this insert fails the function returns
    // before anything is deleted.
    if (auto r = execute("INSERT OR IGNORE INTO purged_cloud_ids (cloud_id) SELECT cloud_id FROM entries "
                         "WHERE id=?1 AND cloud_id IS NOT NULL",
                         {id});
        !r)
        return std::unexpected(r.error());
    // Covers an entry that was sent but never linked: its id stands in pending_cloud_ids, not in
    // its own cloud_id.
    if (auto r = forget_pending_of_purged(*this, "entry_id=?1", {id}); !r) return r;
    if (auto r = execute("DELETE FROM password_history WHERE entry_id=?1", {id}); !r)
        return std::unexpected(r.error());
    return done(execute("DELETE FROM entries WHERE id=?1", {id}));
}

Result<std::int64_t> Database::empty_trash() {
    // The ids are collected first because the history is deleted entry by entry below.
    auto ids = query_list<std::int64_t>("SELECT id FROM entries WHERE is_deleted=1", {},
                                        [](const Row& row) { return row.int64(0); });
    if (!ids) return std::unexpected(ids.error());
    if (auto r = execute("INSERT OR IGNORE INTO purged_cloud_ids (cloud_id) SELECT cloud_id FROM entries "
                         "WHERE is_deleted=1 AND cloud_id IS NOT NULL");
        !r)
        return std::unexpected(r.error());
    // Must run before the entries are deleted: the condition looks up trashed ids in entries, and
    // afterwards it would match nothing and leave the pending ids behind.
    if (auto r = forget_pending_of_purged(*this, "entry_id IN (SELECT id FROM entries WHERE is_deleted=1)"); !r)
        return std::unexpected(r.error());
    for (std::int64_t id : *ids) {
        if (auto r = execute("DELETE FROM password_history WHERE entry_id=?1", {id}); !r)
            return std::unexpected(r.error());
    }
    // The answer counts the entries removed, not the history rows deleted in the loop.
    return execute("DELETE FROM entries WHERE is_deleted=1");
}

// A category used only by trashed entries is not listed. NOCASE sorting ignores the case of ASCII
// letters, so "apps" comes before "Bank".
Result<std::vector<std::string>> Database::get_categories() {
    return query_list<std::string>(
        "SELECT DISTINCT category FROM entries WHERE is_deleted=0 ORDER BY category COLLATE NOCASE", {},
        [](const Row& row) { return row.text(0); });
}

Result<void> Database::move_entry_category(std::int64_t id, std::string_view category) {
    const std::string now = clock_util::now_text();
    return done(execute("UPDATE entries SET category=?1, updated_at=?2, client_updated_at=?2, synced_at=NULL "
                        "WHERE id=?3",
                        {category, std::string_view(now), id}));
}

// Trashed entries keep the old name, so one restored later brings the old category back.
// updated_at is left alone, unlike in move_entry_category. The answer is the number of entries
// renamed.
Result<std::int64_t> Database::rename_category(std::string_view old_name, std::string_view new_name) {
    const std::string now = clock_util::now_text();
    return execute("UPDATE entries SET category=?1, client_updated_at=?3 WHERE category=?2 AND is_deleted=0",
                   {new_name, old_name, std::string_view(now)});
}

// Moves the active entries to 'General' and deletes none of them; the answer is how many moved.
// Trashed entries keep the removed name.
Result<std::int64_t> Database::delete_category(std::string_view name) {
    const std::string now = clock_util::now_text();
    return execute("UPDATE entries SET category='General', client_updated_at=?2 WHERE category=?1 AND is_deleted=0",
                   {name, std::string_view(now)});
}

// Tags are stored as one comma-separated text per entry, possibly encrypted, so they cannot be
// collected with DISTINCT in SQL. Each text is decrypted and split here, and the set removes
// duplicates.
Result<std::vector<std::string>> Database::get_all_tags(crypto::KeyView key) {
    auto stored = query_list<std::string>("SELECT tags FROM entries WHERE is_deleted=0 AND tags != ''", {},
                                          [](const Row& row) { return row.text(0); });
    if (!stored) return std::unexpected(stored.error());
    std::set<std::string> tags;  // byte order, so capitals sort first
    for (const std::string& value : *stored) {
        // A value that does not decrypt under `key` is split as it stands, which lets tags stored
        // as plain text be listed too.
        const std::string plain = crypto::decrypt(value, key).value_or(value);
        std::string_view rest = plain;
        for (;;) {
            // For " work, Home,,work" the loop finds "work", "Home", an empty piece and "work"
            // again; the set ends as "Home", "work". Without a comma, substr(0, npos) takes the
            // whole rest and the loop ends after that piece.
            const auto comma = rest.find(',');
            const std::string_view tag = text::trim_white_space(rest.substr(0, comma));
            if (!tag.empty()) tags.emplace(tag);
            if (comma == std::string_view::npos) break;
            rest.remove_prefix(comma + 1);
        }
    }
    return std::vector<std::string>(tags.begin(), tags.end());
}

// A stored value other than 1, NULL included, becomes 1, so the first toggle always marks the
// entry.
Result<void> Database::toggle_favorite(std::int64_t id) {
    return done(
        execute("UPDATE entries SET is_favorite = CASE WHEN is_favorite=1 THEN 0 ELSE 1 END WHERE id=?1", {id}));
}

Result<void> Database::mark_entry_used(std::int64_t id) {
    const std::string now = clock_util::now_text();
    return done(execute("UPDATE entries SET last_used_at=?1 WHERE id=?2", {std::string_view(now), id}));
}

Result<std::vector<vault::Entry>> Database::get_all_for_sync() {
    // Counted first: a list of many entries is then never moved as it grows.
    auto count = query_one<std::int64_t>("SELECT COUNT(*) FROM entries", {}, [](const Row& row) { return row.int64(0); });
    if (!count) return std::unexpected(count.error());
    auto stmt = Statement::prepare(conn_, "SELECT * FROM entries");
    if (!stmt) return std::unexpected(stmt.error());
    std::vector<vault::Entry> entries;
    // The count is only a size hint: if it is wrong, the vector still grows as needed. The max
    // keeps a negative number from becoming a huge size in the cast.
    entries.reserve(static_cast<std::size_t>(std::max<std::int64_t>(*count, 0)));
    EntryReader read;
    std::optional<int> totp_secret;
    for (;;) {
        auto more = stmt->step();
        if (!more) return std::unexpected(more.error());
        if (!*more) break;
        const Row row = stmt->row();
        auto entry = read(row);
        if (!entry) continue;
        // The column's position is looked up by name at the first mapped row and reused, which
        // spares a name search for each further row.
        if (!totp_secret) totp_secret = row.index_of("totp_secret").value_or(-1);
        // A NULL secret is passed on as an empty text.
        entry->totp_secret = row.text(*totp_secret).value_or("");
        entries.push_back(std::move(*entry));
    }
    return entries;
}

Result<std::optional<std::int64_t>> Database::get_local_id_by_cloud(std::string_view cloud_id) {
    auto id = query_one<std::int64_t>("SELECT id FROM entries WHERE cloud_id=?1 LIMIT 1", {cloud_id},
                                      [](const Row& row) { return row.int64(0); });
    if (id) return std::optional<std::int64_t>(*id);
    // query_one reports an empty result as an error, so its message is compared to tell "no such
    // entry" from a failed read. Without this, a cloud row not yet stored here would look like a
    // database failure.
    if (id.error().message == NO_ROWS) return std::optional<std::int64_t>{};
    return std::unexpected(id.error());
}

Result<std::int64_t> Database::add_entry_from_sync(std::string_view cloud_id,
                                                   std::optional<std::string_view> client_updated_at,
                                                   const EntryTexts& t) {
    const std::string now = clock_util::now_text();
    // `given` is a view, either of the caller's text or of `now`, so `now` must live until execute
    // returns.
    const std::string_view given = client_updated_at.value_or(now);
    // The order here differs from add_entry: custom_fields, tags and totp_secret come before
    // entry_type and category. The parameters are all texts, so the compiler will not notice two
    // swapped ones; change the column list and the values together.
    auto r = execute(
        "INSERT INTO entries (title, username, password_enc, url, notes, custom_fields, tags, totp_secret, "
        "entry_type, category, cloud_id, created_at, updated_at, client_updated_at, synced_at) "
        "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?12, ?13, ?12)",
        {t.title, t.username, t.password_enc, t.url, t.notes, t.custom_fields, t.tags, t.totp_secret, t.entry_type,
         t.category, cloud_id, std::string_view(now), given});
    if (!r) return std::unexpected(r.error());
    return last_insert_rowid();
}

// Writes one local time to updated_at and synced_at while client_updated_at takes the cloud's
// stamp. is_deleted and cloud_id are not touched, so a trashed entry stays in the trash.
Result<void> Database::update_entry_from_sync(std::int64_t id, std::optional<std::string_view> client_updated_at,
                                              const EntryTexts& t) {
    const std::string now = clock_util::now_text();
    const std::string_view given = client_updated_at.value_or(now);
    return done(execute(
        "UPDATE entries SET title=?1, username=?2, password_enc=?3, url=?4, notes=?5, custom_fields=?6, tags=?7, "
        "totp_secret=?8, entry_type=?9, category=?10, updated_at=?11, client_updated_at=?12, synced_at=?11 "
        "WHERE id=?13",
        {t.title, t.username, t.password_enc, t.url, t.notes, t.custom_fields, t.tags, t.totp_secret, t.entry_type,
         t.category, std::string_view(now), given, id}));
}

Result<std::vector<std::string>> Database::get_purged_cloud_ids() {
    return query_list<std::string>("SELECT cloud_id FROM purged_cloud_ids", {},
                                   [](const Row& row) { return row.text(0); });
}

Result<void> Database::forget_purged_cloud_id(std::string_view cloud_id) {
    return done(execute("DELETE FROM purged_cloud_ids WHERE cloud_id=?1", {cloud_id}));
}

Result<void> Database::set_cloud_id(std::int64_t id, std::string_view cloud_id) {
    const std::string now = clock_util::now_text();
    // A savepoint, as the caller may or may not hold a transaction.
    if (auto r = execute_batch("SAVEPOINT link_entry"); !r) return r;
    auto linked = done(execute("UPDATE entries SET cloud_id=?1, synced_at=?2 WHERE id=?3",
                               {cloud_id, std::string_view(now), id}));
    if (linked) linked = done(execute("DELETE FROM pending_cloud_ids WHERE entry_id=?1", {id}));
    // ROLLBACK TO undoes the work but leaves the savepoint open, so the RELEASE below is needed on
    // both paths. Outside a transaction that RELEASE also commits.
    if (!linked) (void)execute_batch("ROLLBACK TO link_entry");
    // A failed release is reported only when the link itself worked; otherwise the first error is
    // the one returned.
    if (auto r = execute_batch("RELEASE link_entry"); !r && linked) return r;
    return linked;
}

Result<std::vector<std::pair<std::int64_t, std::string>>> Database::get_pending_cloud_ids() {
    return query_list<std::pair<std::int64_t, std::string>>(
        "SELECT entry_id, cloud_id FROM pending_cloud_ids", {},
        [](const Row& row) -> std::optional<std::pair<std::int64_t, std::string>> {
            auto id = row.int64(0);
            auto cloud_id = row.text(1);
            if (!id || !cloud_id) return std::nullopt;
            return std::pair{*id, std::move(*cloud_id)};
        });
}

Result<void> Database::remember_pending_cloud_id(std::int64_t id, std::string_view cloud_id) {
    return done(execute("INSERT OR REPLACE INTO pending_cloud_ids (entry_id, cloud_id) VALUES (?1, ?2)", {id, cloud_id}));
}

// Unlike delete_entry this leaves synced_at as it was, so the deletion does not clear the entry's
// sync mark.
Result<void> Database::soft_delete_entry(std::int64_t id) {
    const std::string now = clock_util::now_text();
    return done(execute("UPDATE entries SET is_deleted=1, updated_at=?1, client_updated_at=?2 WHERE id=?3",
                        {std::string_view(now), std::string_view(now), id}));
}

// Reads trashed entries as well, since they must also stay readable under the new key. NULL
// columns arrive as empty texts, custom_fields as '[]', and update_entry_crypto then stores those
// values in place of the NULLs.
Result<std::vector<ReencryptRecord>> Database::get_all_entries_for_reencrypt() {
    return query_list<ReencryptRecord>(
        "SELECT id, COALESCE(title,''), COALESCE(username,''), COALESCE(password_enc,''), COALESCE(url,''), "
        "COALESCE(notes,''), COALESCE(custom_fields,'[]'), COALESCE(tags,''), "
        "COALESCE(totp_secret,'') FROM entries",
        {}, [](const Row& row) -> std::optional<ReencryptRecord> {
            auto id = row.int64(0);
            if (!id) return std::nullopt;
            ReencryptRecord r;
            r.id = *id;
            // Must list the fields in the order of the SELECT: column 1 goes to texts[0], the
            // title, and column 8 to texts[7], the totp_secret. A swap would compile and write
            // texts back into the wrong columns.
            std::string* texts[] = {&r.title, &r.username, &r.password_enc, &r.url,
                                    &r.notes, &r.custom_fields, &r.tags, &r.totp_secret};
            for (int col = 1; col <= 8; ++col) {
                auto value = row.text(col);
                if (!value) return std::nullopt;
                *texts[col - 1] = std::move(*value);
            }
            return r;
        });
}

// Writes back a record from get_all_entries_for_reencrypt by its id. updated_at stays, as the
// content has not changed for the user.
Result<void> Database::update_entry_crypto(const ReencryptRecord& r) {
    const std::string now = clock_util::now_text();
    return done(execute(
        "UPDATE entries SET title=?1, username=?2, password_enc=?3, url=?4, notes=?5, custom_fields=?6, tags=?7, "
        "totp_secret=?8, client_updated_at=?9 WHERE id=?10",
        {r.title, r.username, r.password_enc, r.url, r.notes, r.custom_fields, r.tags, r.totp_secret,
         std::string_view(now), r.id}));
}

Result<std::vector<HistoryReencryptRecord>> Database::get_all_history_for_reencrypt() {
    return query_list<HistoryReencryptRecord>(
        "SELECT id, password_enc FROM password_history", {},
        [](const Row& row) -> std::optional<HistoryReencryptRecord> {
            auto id = row.int64(0);
            auto password_enc = row.text(1);
            if (!id || !password_enc) return std::nullopt;
            return HistoryReencryptRecord{*id, std::move(*password_enc)};
        });
}

// Replaces only the stored password; changed_at keeps the time of the original change.
Result<void> Database::update_history_crypto(std::int64_t id, std::string_view password_enc) {
    return done(execute("UPDATE password_history SET password_enc=?1 WHERE id=?2", {password_enc, id}));
}

Result<void> Database::update_text_fields(std::int64_t id, std::string_view title, std::string_view username,
                                          std::string_view url, std::string_view notes,
                                          std::string_view custom_fields, std::string_view tags) {
    return done(execute(
        "UPDATE entries SET title=?1, username=?2, url=?3, notes=?4, custom_fields=?5, tags=?6 WHERE id=?7",
        {title, username, url, notes, custom_fields, tags, id}));
}

}  // namespace database
