#include "sync/sync.h"

#include "cloud/telemetry.h"
#include "common/diagnostics.h"
#include "common/json_record.h"
#include "sync/lanes.h"
#include "sync/paging.h"
#include "sync/row_change.h"

#include <fmt/format.h>

#include <algorithm>
#include <future>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <unordered_map>
#include <unordered_set>
#include <utility>

namespace cloud::sync {

namespace {

using json::Field;

void fill_empty_custom_fields(CloudEntry& row) { row.custom_fields_enc.clear(); }
void fill_empty_tags(CloudEntry& row) { row.tags_enc.clear(); }
void fill_empty_totp(CloudEntry& row) { row.totp_secret_enc.clear(); }
void fill_entry_type(CloudEntry& row) { row.entry_type = vault::default_entry_type(); }
void fill_no_time(CloudEntry& row) { row.client_updated_at.reset(); }

// Null reads as "no time stamp"; every other member refuses null.
Field<CloudEntry> client_updated_at_field() {
    return {"client_updated_at", [](const json::Value& v, CloudEntry& row) -> std::expected<void, std::string> {
                if (v.is_null()) {
                    row.client_updated_at.reset();
                    return {};
                }
                auto text = json::to_string(v);
                if (!text) return std::unexpected(text.error());
                row.client_updated_at = std::move(*text);
                return {};
            }};
}

const std::array<Field<CloudEntry>, 14>& cloud_entry_fields() {
    static const std::array<Field<CloudEntry>, 14> fields = {
        json::text_field<&CloudEntry::id>("id"),
        json::text_field<&CloudEntry::user_id>("user_id"),
        json::text_field<&CloudEntry::title_enc>("title_enc"),
        json::text_field<&CloudEntry::username_enc>("username_enc"),
        json::text_field<&CloudEntry::password_enc>("password_enc"),
        json::text_field<&CloudEntry::url_enc>("url_enc"),
        json::text_field<&CloudEntry::notes_enc>("notes_enc"),
        json::optional_field(json::text_field<&CloudEntry::custom_fields_enc>("custom_fields_enc"),
                             fill_empty_custom_fields),
        json::optional_field(json::text_field<&CloudEntry::tags_enc>("tags_enc"), fill_empty_tags),
        json::optional_field(json::text_field<&CloudEntry::totp_secret_enc>("totp_secret_enc"), fill_empty_totp),
        json::optional_field(json::text_field<&CloudEntry::entry_type>("entry_type"), fill_entry_type),
        json::text_field<&CloudEntry::category>("category"),
        json::optional_field(client_updated_at_field(), fill_no_time),
        json::flag_field<&CloudEntry::is_deleted>("is_deleted"),
    };
    return fields;
}

void warn(std::string_view text) { diag::write("warn", DIAG_TARGET, text); }

std::array<const std::string*, 8> cloud_texts(const CloudEntry& row) {
    return {&row.title_enc,     &row.username_enc,      &row.password_enc, &row.url_enc,
            &row.notes_enc,     &row.custom_fields_enc, &row.tags_enc,     &row.totp_secret_enc};
}

std::array<const std::string*, 8> local_texts(const vault::Entry& entry) {
    return {&entry.title, &entry.username,      &entry.password_enc, &entry.url,
            &entry.notes, &entry.custom_fields, &entry.tags,         &entry.totp_secret};
}

// A stored text that does not decrypt is taken as it is: older files kept some fields in clear.
// Cipher text under another key refuses the entry: sent wrapped again, it would spread to
// every device as unreadable text.
CloudResult<PlainFields> local_plain_fields(const vault::Entry& entry, crypto::KeyView key) {
    static constexpr std::array<std::string_view, 8> NAMES = {"title", "username",      "password_enc", "url",
                                                              "notes", "custom_fields", "tags",         "totp_secret"};
    PlainFields plain;
    const auto stored = local_texts(entry);
    for (std::size_t i = 0; i < plain.size(); ++i) {
        auto text = crypto::decrypt(*stored[i], key);
        if (text) {
            plain[i] = std::move(*text);
        } else if (crypto::is_cipher_text(*stored[i], key)) {
            return std::unexpected(CloudError::crypto(fmt::format("{}: {}", NAMES[i], text.error())));
        } else {
            plain[i] = *stored[i];
        }
    }
    return plain;
}

CloudResult<PlainFields> encrypt_fields(const PlainFields& plain, crypto::KeyView key) {
    PlainFields sealed;
    for (std::size_t i = 0; i < plain.size(); ++i) {
        auto text = crypto::encrypt(plain[i], key);
        if (!text) return std::unexpected(CloudError::crypto(std::move(text.error())));
        sealed[i] = std::move(*text);
    }
    return sealed;
}

database::EntryTexts entry_texts(const PlainFields& sealed, const CloudEntry& row) {
    return {.title = sealed[0],
            .username = sealed[1],
            .password_enc = sealed[2],
            .url = sealed[3],
            .notes = sealed[4],
            .category = row.category,
            .entry_type = row.entry_type,
            .totp_secret = sealed[7],
            .custom_fields = sealed[5],
            .tags = sealed[6]};
}

std::optional<std::string_view> given_time(const CloudEntry& row) {
    if (!row.client_updated_at) return std::nullopt;
    return std::string_view(*row.client_updated_at);
}

CloudResult<PlainFields> sealed_cloud_fields(const CloudEntry& row, crypto::KeyView key) {
    auto plain = decrypt_cloud_fields(row, key);
    if (!plain) return std::unexpected(std::move(plain.error()));
    return encrypt_fields(*plain, key);
}

std::optional<clock_util::TimePoint> cloud_time(const CloudEntry& row) {
    return row.client_updated_at ? row_time(*row.client_updated_at) : std::nullopt;
}

// Local entries without a cloud id, by the instant of their time stamp: a cloud row with no
// local match that equals one of them is the reply of an insert that never arrived.
class OrphanMatcher {
public:
    // Entries pending under an id of their own are found by it, never by their texts.
    OrphanMatcher(const std::vector<vault::Entry>& local, const std::unordered_map<std::size_t, std::string>& pending,
                  crypto::KeyView key)
        : local_(local), key_(key) {
        for (std::size_t i = 0; i < local.size(); ++i) {
            if (local[i].cloud_id || pending.contains(i)) continue;
            if (auto t = row_time(local[i].client_updated_at)) by_time_.emplace(*t, i);
        }
    }

    std::optional<std::size_t> take_match(const CloudEntry& row) {
        const auto t = cloud_time(row);
        if (!t) return std::nullopt;
        auto [first, last] = by_time_.equal_range(*t);
        if (first == last) return std::nullopt;
        auto cloud_plain = decrypt_cloud_fields(row, key_);
        if (!cloud_plain) return std::nullopt;
        for (auto it = first; it != last; ++it) {
            const vault::Entry& entry = local_[it->second];
            if (entry.entry_type != row.entry_type || entry.category != row.category) continue;
            const auto local_plain = local_plain_fields(entry, key_);
            if (!local_plain || *local_plain != *cloud_plain) continue;
            const std::size_t index = it->second;
            by_time_.erase(it);
            return index;
        }
        return std::nullopt;
    }

private:
    const std::vector<vault::Entry>& local_;
    crypto::KeyView key_;
    std::multimap<clock_util::TimePoint, std::size_t> by_time_;
};

// The requests of one run on one connection, each with the run's token.
class Requests {
public:
    Requests(client::SupabaseClient& client, std::string_view access_token)
        : client_(&client), headers_(client.headers(access_token)) {}

    CloudResult<client::HttpResponse> send(std::string_view method, std::string_view path,
                                           std::optional<std::string_view> body = std::nullopt,
                                           bool want_representation = false) {
        if (!want_representation) return client_->send(method, client_->rest_url(path), headers_, body);
        client::Headers headers = headers_;
        headers.emplace_back("Prefer", "return=representation");
        return client_->send(method, client_->rest_url(path), headers, body);
    }

    // A write that must change the row it names: no row changed is a refusal.
    CloudResult<client::HttpResponse> send_row_change(std::string_view method, std::string_view path,
                                                      std::string_view body) {
        auto reply = send(method, path, body, true);
        if (!reply) return reply;
        return row_change::refusal_when_no_row(std::move(*reply));
    }

    static std::string row_path(std::string_view cloud_id) {
        return fmt::format("{}?id=eq.{}", TABLE_PATH, http::encode_component(cloud_id));
    }

private:
    client::SupabaseClient* client_;
    client::Headers headers_;
};

CloudError status_error(std::string_view what, long status) {
    return CloudError::server(fmt::format("{} (HTTP {})", what, http::status_line(status)));
}

// Whether the row still exists in the backend: a listing cut short by a row limit must not
// make the run insert a second copy.
CloudResult<bool> cloud_row_exists(Requests& requests, std::string_view cloud_id) {
    auto reply = requests.send("GET", Requests::row_path(cloud_id) + "&select=id");
    if (!reply) return std::unexpected(std::move(reply.error()));
    if (!reply->ok()) return std::unexpected(status_error("No se pudieron obtener entradas cloud", reply->status));
    auto rows = json::parse_strict(reply->body);
    if (!rows || !rows->is_array()) return std::unexpected(CloudError::server(rows ? "respuesta sin lista" : rows.error()));
    return !rows->empty();
}

// Rows one insert carries at most, and the body size past which a batch is cut sooner.
constexpr std::size_t INSERT_BATCH_ROWS = 250;
constexpr std::size_t INSERT_BATCH_BYTES = 1024 * 1024;

// New rows to insert in one request: each carries the id its entry is pending under, by which
// the reply's rows are matched to the entries, whatever order the reply keeps.
struct InsertRow {
    std::size_t entry;  // index into the run's local entries
    std::string id;
    std::string body;
};

// The cloud id each entry got, or the error that keeps it unlinked.
using InsertOutcome = std::vector<std::pair<std::size_t, CloudResult<std::string>>>;

void insert_rows(Requests& requests, std::span<const InsertRow> rows, InsertOutcome& out) {
    std::string body = "[";
    for (const InsertRow& row : rows) {
        if (body.size() > 1) body += ',';
        body += row.body;
    }
    body += ']';
    const auto fail_all = [&](const CloudError& error) {
        for (const InsertRow& row : rows) out.emplace_back(row.entry, std::unexpected(error));
    };
    auto reply = requests.send("POST", TABLE_PATH, body, true);
    if (!reply) return fail_all(reply.error());
    if (!reply->ok()) {
        // The backend refuses a batch as a whole for one row it will not take: the others
        // still go, one at a time, and only that row stays behind.
        if (rows.size() > 1 && reply->status >= 400 && reply->status < 500) {
            for (std::size_t i = 0; i < rows.size(); ++i) insert_rows(requests, rows.subspan(i, 1), out);
            return;
        }
        // A row already under this pending id was stored by a send whose reply was lost; the
        // look-up tells it from a clash with a row that is not ours to see.
        if (reply->status == 409) {
            auto stored = cloud_row_exists(requests, rows.front().id);
            if (stored && *stored) return (void)out.emplace_back(rows.front().entry, rows.front().id);
        }
        return fail_all(status_error("Insert falló", reply->status));
    }
    std::unordered_set<std::string> returned;
    if (auto parsed = json::parse_strict(reply->body); parsed && parsed->is_array()) {
        for (const json::Value& row : *parsed) {
            const json::Value* id = row.is_object() ? json::member(row, "id") : nullptr;
            if (id != nullptr && id->is_string()) returned.insert(id->get<std::string>());
        }
    }
    for (const InsertRow& row : rows) {
        if (returned.contains(row.id)) out.emplace_back(row.entry, row.id);
        else out.emplace_back(row.entry, std::unexpected(CloudError::server("No se recibió cloud_id tras insert")));
    }
}

// Sends the rows in batches cut by count and size.
void insert_in_batches(Requests& requests, std::span<const InsertRow> rows, InsertOutcome& out) {
    std::size_t first = 0, bytes = 0;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        if (i > first && (i - first == INSERT_BATCH_ROWS || bytes + rows[i].body.size() > INSERT_BATCH_BYTES)) {
            insert_rows(requests, rows.subspan(first, i - first), out);
            first = i;
            bytes = 0;
        }
        bytes += rows[i].body.size() + 1;
    }
    if (first < rows.size()) insert_rows(requests, rows.subspan(first), out);
}

// The PATCH that writes an entry's texts over its row. `deleted` travels as the entry now
// stands, so a row this run saw deleted is not brought back by the entry's newer texts.
CloudResult<void> update_cloud_row(Requests& requests, std::string_view user_id, const vault::Entry& entry,
                                   crypto::KeyView key) {
    auto body = build_payload(user_id, entry, key);
    if (!body) return std::unexpected(std::move(body.error()));
    (*body)["updated_at"] = clock_util::now_text();
    auto reply = requests.send_row_change("PATCH", Requests::row_path(*entry.cloud_id), json::write(*body));
    if (!reply) return std::unexpected(std::move(reply.error()));
    if (!reply->ok()) return std::unexpected(status_error("Update falló", reply->status));
    return {};
}

CloudResult<void> soft_delete_cloud_row(Requests& requests, std::string_view cloud_id) {
    const json::SortedValue body = {{"is_deleted", true}, {"updated_at", clock_util::now_text()}};
    auto reply = requests.send_row_change("PATCH", Requests::row_path(cloud_id), json::write(body));
    if (!reply) return std::unexpected(std::move(reply.error()));
    if (!reply->ok()) return std::unexpected(status_error("Soft-delete falló", reply->status));
    return {};
}

CloudResult<std::vector<CloudEntry>> read_cloud_page(Requests& requests, std::size_t page) {
    auto reply = requests.send(
        "GET", paging::page_path(fmt::format("{}?select=*&order=id.asc", TABLE_PATH), page * paging::PAGE_ROWS));
    if (!reply) return std::unexpected(std::move(reply.error()));
    if (!reply->ok()) return std::unexpected(status_error("No se pudieron obtener entradas cloud", reply->status));
    auto read = read_cloud_entries(reply->body);
    if (!read) return std::unexpected(CloudError::server(std::move(read.error())));
    return std::move(*read);
}

// Every row the caller may read, in pages ordered by id. The first page is asked alone, as
// most vaults fit in it; past it, each lane asks for the next page not yet asked for until one
// comes back short. Pages are taken in order up to the first short one; a row a concurrent
// write moved into the next page is kept once.
CloudResult<std::vector<CloudEntry>> read_cloud_listing(std::vector<Requests>& lanes) {
    std::vector<CloudResult<std::vector<CloudEntry>>> pages;
    pages.push_back(read_cloud_page(lanes.front(), 0));
    if (pages.front() && !paging::is_last_page(pages.front()->size())) {
        std::mutex guard;
        std::size_t next = 1, last = std::numeric_limits<std::size_t>::max();
        lanes::run_on(lanes, lanes.size(), [&](Requests& lane, std::size_t) {
            for (;;) {
                std::size_t page = 0;
                {
                    std::lock_guard lock(guard);
                    if (next > last) return;
                    page = next++;
                    if (pages.size() <= page) pages.resize(page + 1);
                }
                auto read = read_cloud_page(lane, page);
                std::lock_guard lock(guard);
                if (!read || paging::is_last_page(read->size())) last = std::min(last, page);
                pages[page] = std::move(read);
            }
        });
    }
    std::vector<CloudEntry> rows;
    std::unordered_set<std::string> seen;
    for (auto& page : pages) {
        if (!page) return std::unexpected(std::move(page.error()));
        for (CloudEntry& row : *page) {
            if (seen.insert(row.id).second) rows.push_back(std::move(row));
        }
        if (paging::is_last_page(page->size())) break;
    }
    return rows;
}

// The run's local writes, grouped a few hundred to a transaction: a commit for each row made a
// first download of thousands of rows take seconds. A group is short, so the vault's own
// writes never wait long for the lock. A group that does not commit is rolled back; what it
// held is redone by the next run (rows downloaded again, entries linked by the ids they were
// sent under).
class LocalWrites {
public:
    explicit LocalWrites(database::Database& db) : db_(db) {}
    ~LocalWrites() { (void)finish(); }
    LocalWrites(const LocalWrites&) = delete;
    LocalWrites& operator=(const LocalWrites&) = delete;

    // Called before each write; without a transaction the write still goes, on its own.
    void before() {
        if (!open_) open_ = db_.execute_batch("BEGIN IMMEDIATE").has_value();
        ++pending_;
    }
    // Called between rows: commits once the group is full.
    CloudResult<void> after() {
        if (pending_ < GROUP_ROWS) return {};
        return finish();
    }
    CloudResult<void> finish() {
        pending_ = 0;
        if (!open_) return {};
        open_ = false;
        auto committed = db_.execute_batch("COMMIT");
        if (committed) return {};
        (void)db_.execute_batch("ROLLBACK");
        return std::unexpected(CloudError::from(committed.error()));
    }

private:
    static constexpr std::size_t GROUP_ROWS = 500;
    database::Database& db_;
    bool open_ = false;
    std::size_t pending_ = 0;
};

class Run {
public:
    Run(client::SupabaseClient& client, std::string_view access_token, std::string_view user_id,
        database::Database& db, crypto::KeyView key)
        : user_id_(user_id), db_(db), key_(key) {
        lanes_.emplace_back(client, access_token);
        for (std::size_t i = 1; i < lanes::LANE_COUNT; ++i) {
            own_clients_.push_back(std::make_unique<client::SupabaseClient>());
            lanes_.emplace_back(*own_clients_.back(), access_token);
        }
    }

    CloudResult<SyncStats> run() {
        // The local entries are read while the listing is on its way.
        auto local_read = std::async(std::launch::async, [this] { return read_local(); });
        auto cloud = read_cloud_listing(lanes_);
        auto local = local_read.get();
        if (!cloud) return std::unexpected(std::move(cloud.error()));
        if (!local) return std::unexpected(std::move(local.error()));
        for (std::size_t i = 0; i < cloud->size(); ++i) cloud_map_[(*cloud)[i].id] = i;

        OrphanMatcher orphans(local_, pending_ids_, key_);
        for (const CloudEntry& row : *cloud) {
            if (auto stopped = download(row, orphans); !stopped) return std::unexpected(std::move(stopped.error()));
            if (auto kept = writes_.after(); !kept) return std::unexpected(std::move(kept.error()));
        }
        if (auto kept = writes_.finish(); !kept) return std::unexpected(std::move(kept.error()));
        for (std::size_t i = 0; i < local_.size(); ++i) plan_upload(i, *cloud);
        for (const std::string& cloud_id : purged_) {
            // Still held by a local entry: the purge did not finish, and the entry stays.
            if (!local_map_.contains(cloud_id)) plan_delete(cloud_id, std::nullopt, *cloud);
        }
        check_unlisted();
        send_writes();
        send_inserts();

        diag::write("info", DIAG_TARGET,
                    fmt::format("Sync completado: +{} subidas, +{} bajadas, {} eliminadas, {} errores",
                                stats_.uploaded, stats_.downloaded, stats_.deleted, stats_.errors));
        return stats_;
    }

private:
    CloudResult<void> read_local() {
        auto local = db_.get_all_for_sync();
        if (!local) return std::unexpected(CloudError::from(local.error()));
        local_ = std::move(*local);
        for (std::size_t i = 0; i < local_.size(); ++i) {
            if (local_[i].cloud_id) local_map_[*local_[i].cloud_id] = i;
        }
        // Read after the entries: an entry purged in between is then known either way.
        auto purged = db_.get_purged_cloud_ids();
        if (!purged) return std::unexpected(CloudError::from(purged.error()));
        purged_.insert(purged->begin(), purged->end());
        auto pending = db_.get_pending_cloud_ids();
        if (!pending) return std::unexpected(CloudError::from(pending.error()));
        std::unordered_map<std::int64_t, std::size_t> by_entry;
        for (std::size_t i = 0; i < local_.size(); ++i) by_entry.emplace(local_[i].id, i);
        for (auto& [entry_id, cloud_id] : *pending) {
            const auto found = by_entry.find(entry_id);
            if (found == by_entry.end()) continue;
            pending_rows_.emplace(cloud_id, found->second);
            pending_ids_.emplace(found->second, std::move(cloud_id));
        }
        return {};
    }

    // A cloud row to soft-delete, for a trashed entry or a purged one (no entry).
    struct Deletion {
        std::string cloud_id;
        std::optional<std::size_t> entry;
    };

    CloudResult<void> download(const CloudEntry& row, OrphanMatcher& orphans) {
        if (const auto found = local_map_.find(row.id); found != local_map_.end()) return merge(found->second, row);
        // The row of an insert whose reply was lost: linked, then compared like any other, so an
        // edit made since goes up as an update.
        if (const auto pending = pending_rows_.find(row.id); pending != pending_rows_.end()) {
            if (!link_listed(pending->second, row)) return {};
            return merge(pending->second, row);
        }
        if (row.is_deleted || purged_.contains(row.id)) return {};
        if (auto orphan = orphans.take_match(row)) {
            link_listed(*orphan, row);
            return {};
        }
        writes_.before();
        if (auto done = insert_local_from_cloud(db_, row, key_); !done) {
            fail(fmt::format("Error al insertar entrada cloud {}: {}", row.id, done.error().text()));
            return {};
        }
        ++stats_.downloaded;
        return {};
    }

    // A linked entry against its listed row: the newer side wins.
    CloudResult<void> merge(std::size_t index, const CloudEntry& row) {
        vault::Entry& entry = local_[index];
        if (row.is_deleted) {
            if (entry.is_deleted) return {};
            writes_.before();
            if (auto done = db_.soft_delete_entry(entry.id); !done) return std::unexpected(CloudError::from(done.error()));
            ++stats_.deleted;
            // The entry's newer texts still go up, with the row staying deleted.
            entry.is_deleted = true;
            if (local_is_newer(entry, row)) updates_.push_back(index);
            return {};
        }
        const auto theirs = cloud_time(row);
        if (!theirs) return {};
        if (const auto ours = row_time(entry.client_updated_at); ours && *ours >= *theirs) return {};
        writes_.before();
        if (auto done = download_entry(db_, row, key_); !done) {
            fail(fmt::format("Error al descargar entrada {}: {}", row.id, done.error().text()));
            return {};
        }
        ++stats_.downloaded;
        return {};
    }

    // Links an entry to a row the listing holds.
    bool link_listed(std::size_t index, const CloudEntry& row) {
        vault::Entry& entry = local_[index];
        writes_.before();
        if (auto linked = db_.set_cloud_id(entry.id, row.id); !linked) {
            fail(fmt::format("Error al insertar entrada cloud {}: {}", row.id, CloudError::from(linked.error()).text()));
            return false;
        }
        if (entry.cloud_id) local_map_.erase(*entry.cloud_id);
        entry.cloud_id = row.id;
        local_map_[row.id] = index;
        pending_ids_.erase(index);
        return true;
    }

    // Sent when the cloud row has no time stamp or an older one.
    static bool local_is_newer(const vault::Entry& entry, const CloudEntry& row) {
        const auto theirs = cloud_time(row);
        const auto ours = row_time(entry.client_updated_at);
        return !theirs || (ours && *ours > *theirs);
    }

    void plan_upload(std::size_t index, const std::vector<CloudEntry>& cloud) {
        const vault::Entry& entry = local_[index];
        if (entry.is_deleted) {
            if (entry.cloud_id) plan_delete(*entry.cloud_id, index, cloud);
            return;
        }
        if (!entry.cloud_id) {
            inserts_.push_back(index);
            return;
        }
        const auto found = cloud_map_.find(*entry.cloud_id);
        if (found == cloud_map_.end()) {
            // The row is gone from the listing: deleted behind our back, or cut by a row limit. A row
            // this run did not read may hold a newer text, so it is left for a run that reads it.
            unlisted_entries_.push_back(index);
            return;
        }
        if (local_is_newer(entry, cloud[found->second])) updates_.push_back(index);
    }

    // Soft-deletes a cloud row unless the listing shows it deleted or a look-up finds it gone.
    void plan_delete(const std::string& cloud_id, std::optional<std::size_t> entry, const std::vector<CloudEntry>& cloud) {
        const auto found = cloud_map_.find(cloud_id);
        if (found == cloud_map_.end()) unlisted_deletions_.push_back({cloud_id, entry});
        else if (!cloud[found->second].is_deleted) deletions_.push_back({cloud_id, entry});
        else row_deleted(Deletion{cloud_id, entry});
    }

    // The look-ups of rows the listing did not hold, on the lanes.
    void check_unlisted() {
        const std::size_t entries = unlisted_entries_.size();
        std::vector<CloudResult<bool>> exists(entries + unlisted_deletions_.size());
        lanes::run_on(lanes_, exists.size(), [&](Requests& lane, std::size_t i) {
            exists[i] = cloud_row_exists(lane, i < entries ? *local_[unlisted_entries_[i]].cloud_id
                                                           : unlisted_deletions_[i - entries].cloud_id);
        });
        for (std::size_t i = 0; i < entries; ++i) {
            const vault::Entry& entry = local_[unlisted_entries_[i]];
            if (!exists[i]) fail(fmt::format("Error al subir {}: {}", entry.id, exists[i].error().text()));
            else if (!*exists[i]) inserts_.push_back(unlisted_entries_[i]);
        }
        for (std::size_t i = entries; i < exists.size(); ++i) {
            Deletion& deletion = unlisted_deletions_[i - entries];
            if (!exists[i]) fail(fmt::format("Error al eliminar entrada cloud {}: {}", deletion.cloud_id, exists[i].error().text()));
            else if (*exists[i]) deletions_.push_back(std::move(deletion));
            else row_deleted(deletion);
        }
    }

    // Updates and soft deletes, one PATCH a row, on the lanes.
    void send_writes() {
        const std::size_t updates = updates_.size();
        std::vector<CloudResult<void>> done(updates + deletions_.size());
        lanes::run_on(lanes_, done.size(), [&](Requests& lane, std::size_t i) {
            done[i] = i < updates ? update_cloud_row(lane, user_id_, local_[updates_[i]], key_)
                                  : soft_delete_cloud_row(lane, deletions_[i - updates].cloud_id);
        });
        for (std::size_t i = 0; i < updates; ++i) {
            if (!done[i]) fail(fmt::format("Error al subir {}: {}", local_[updates_[i]].id, done[i].error().text()));
            else ++stats_.uploaded;
        }
        for (std::size_t i = updates; i < done.size(); ++i) {
            const Deletion& deletion = deletions_[i - updates];
            if (!done[i]) {
                fail(fmt::format("Error al eliminar entrada cloud {}: {}", deletion.cloud_id, done[i].error().text()));
                continue;
            }
            ++stats_.deleted;
            row_deleted(deletion);
        }
    }

    // The cloud row is deleted or gone: a purged entry's id is forgotten then.
    void row_deleted(const Deletion& deletion) {
        if (deletion.entry) return;
        if (auto forgotten = db_.forget_purged_cloud_id(deletion.cloud_id); !forgotten)
            fail(fmt::format("Error al eliminar entrada cloud {}: {}", deletion.cloud_id,
                             CloudError::from(forgotten.error()).text()));
    }

    // New rows in batches, a share of them on each lane; the ids are stored as the replies come.
    void send_inserts() {
        if (inserts_.empty()) return;
        if (!remember_pending_ids()) return;
        const std::size_t shares = std::min(lanes_.size(), (inserts_.size() + INSERT_BATCH_ROWS - 1) / INSERT_BATCH_ROWS);
        std::vector<InsertOutcome> outcomes(shares);
        lanes::run_on(lanes_, shares, [&](Requests& lane, std::size_t share) {
            std::vector<InsertRow> rows;
            for (std::size_t i = share; i < inserts_.size(); i += shares) {
                const std::size_t index = inserts_[i];
                auto body = build_payload(user_id_, local_[index], key_);
                if (!body) {
                    outcomes[share].emplace_back(index, std::unexpected(std::move(body.error())));
                    continue;
                }
                std::string id = pending_ids_.at(index);
                (*body)["id"] = id;
                rows.push_back({index, std::move(id), json::write(*body)});
            }
            insert_in_batches(lane, rows, outcomes[share]);
        });
        for (const InsertOutcome& outcome : outcomes) {
            for (const auto& [index, cloud_id] : outcome) {
                linked(local_[index], cloud_id);
                if (auto kept = writes_.after(); !kept) lost_links(kept.error());
            }
        }
        if (auto kept = writes_.finish(); !kept) lost_links(kept.error());
    }

    // Each entry to insert gets the id it is sent under stored before anything goes; one kept
    // from an earlier run is sent again. Without the ids stored, nothing is sent: a reply lost
    // then would leave rows no run can find.
    bool remember_pending_ids() {
        std::unordered_set<std::size_t> unsent;
        for (const std::size_t index : inserts_) {
            if (pending_ids_.contains(index)) continue;
            std::string id = telemetry::random_uuid_v4();
            writes_.before();
            if (auto kept = db_.remember_pending_cloud_id(local_[index].id, id); !kept) {
                fail(fmt::format("Error al insertar entrada local {} en cloud: {}", local_[index].id,
                                 CloudError::from(kept.error()).text()));
                unsent.insert(index);
                continue;
            }
            pending_ids_.emplace(index, std::move(id));
        }
        if (auto kept = writes_.finish(); !kept) {
            fail(fmt::format("Error al insertar entradas locales en cloud: {}", kept.error().text()));
            return false;
        }
        std::erase_if(inserts_, [&](std::size_t index) { return unsent.contains(index); });
        return true;
    }

    // Ids stored in a group that did not commit: the next run links those entries to their rows.
    void lost_links(const CloudError& error) {
        fail(fmt::format("Error al guardar cloud_id de entradas subidas: {}", error.text()));
    }

    void linked(const vault::Entry& entry, const CloudResult<std::string>& cloud_id) {
        if (!cloud_id) {
            fail(fmt::format("Error al insertar entrada local {} en cloud: {}", entry.id, cloud_id.error().text()));
            return;
        }
        // Without the id stored, the next run would insert the entry a second time.
        writes_.before();
        if (auto stored = db_.set_cloud_id(entry.id, *cloud_id); !stored) {
            fail(fmt::format("Error al insertar entrada local {} en cloud: {}", entry.id,
                             CloudError::from(stored.error()).text()));
            return;
        }
        ++stats_.uploaded;
    }

    void fail(std::string_view line) {
        ++stats_.errors;
        warn(line);
    }

    std::vector<std::unique_ptr<client::SupabaseClient>> own_clients_;
    std::vector<Requests> lanes_;
    std::string_view user_id_;
    database::Database& db_;
    LocalWrites writes_{db_};
    crypto::KeyView key_;
    SyncStats stats_;
    std::vector<vault::Entry> local_;
    std::unordered_map<std::string, std::size_t> cloud_map_;
    std::unordered_map<std::string, std::size_t> local_map_;
    std::unordered_set<std::string> purged_;
    // Ids entries were sent under whose replies never came, by entry and by id.
    std::unordered_map<std::size_t, std::string> pending_ids_;
    std::unordered_map<std::string, std::size_t> pending_rows_;
    // What the run sends, planned before any of it goes.
    std::vector<std::size_t> inserts_, updates_, unlisted_entries_;
    std::vector<Deletion> deletions_, unlisted_deletions_;
};

}  // namespace

std::expected<CloudEntry, std::string> read_cloud_entry(const json::Value& row) {
    if (!row.is_object()) return std::unexpected(json::invalid_type(row, "struct CloudEntry"));
    return json::read_record(row, "CloudEntry", cloud_entry_fields());
}

namespace {

// The same from a row of a listing that is read once: its texts are moved, not copied.
std::expected<CloudEntry, std::string> take_cloud_entry(json::Value& row) {
    if (!row.is_object()) return std::unexpected(json::invalid_type(row, "struct CloudEntry"));
    return json::read_record(std::move(row), "CloudEntry", cloud_entry_fields());
}

}  // namespace

std::expected<std::vector<CloudEntry>, std::string> read_cloud_entries(std::string_view body) {
    auto doc = json::parse_strict(body);
    if (!doc) return std::unexpected(std::move(doc.error()));
    if (!doc->is_array()) return std::unexpected(json::invalid_type(*doc, "a sequence of CloudEntry"));
    std::vector<CloudEntry> rows;
    rows.reserve(doc->size());
    for (std::size_t i = 0; i < doc->size(); ++i) {
        auto row = take_cloud_entry((*doc)[i]);
        if (!row) return std::unexpected(fmt::format("CloudEntry {}: {}", i, row.error()));
        rows.push_back(std::move(*row));
    }
    return rows;
}

std::string debug_text(const SyncStats& s) {
    return fmt::format("SyncStats {{ uploaded: {}, downloaded: {}, deleted: {}, errors: {} }}", s.uploaded,
                       s.downloaded, s.deleted, s.errors);
}

json::Value to_json(const SyncStats& s) {
    json::Value out = json::Value::object();
    out["uploaded"] = s.uploaded;
    out["downloaded"] = s.downloaded;
    out["deleted"] = s.deleted;
    out["errors"] = s.errors;
    return out;
}

std::optional<clock_util::TimePoint> row_time(std::string_view text) {
    if (auto t = clock_util::parse_rfc3339(text)) return t;
    if (text.find('Z') == std::string_view::npos) return std::nullopt;
    std::string retried;
    for (char c : text) {
        if (c == 'Z') retried += "+00:00";
        else retried += c;
    }
    return clock_util::parse_rfc3339(retried);
}

CloudResult<json::SortedValue> build_payload(std::string_view user_id, const vault::Entry& entry,
                                             crypto::KeyView key) {
    auto plain = local_plain_fields(entry, key);
    if (!plain) return std::unexpected(std::move(plain.error()));
    auto sealed = encrypt_fields(*plain, key);
    if (!sealed) return std::unexpected(std::move(sealed.error()));
    auto& s = *sealed;
    return json::SortedValue{
        {"category", entry.category},       {"client_updated_at", entry.client_updated_at},
        {"custom_fields_enc", s[5]},        {"entry_type", entry.entry_type},
        {"is_deleted", entry.is_deleted},   {"notes_enc", s[4]},
        {"password_enc", s[2]},             {"tags_enc", s[6]},
        {"title_enc", s[0]},                {"totp_secret_enc", s[7]},
        {"url_enc", s[3]},                  {"user_id", user_id},
        {"username_enc", s[1]},
    };
}

CloudResult<PlainFields> decrypt_cloud_fields(const CloudEntry& row, crypto::KeyView key) {
    static constexpr std::array<std::string_view, 8> NAMES = {"title_enc", "username_enc",      "password_enc",
                                                              "url_enc",   "notes_enc",         "custom_fields_enc",
                                                              "tags_enc",  "totp_secret_enc"};
    PlainFields plain;
    const auto texts = cloud_texts(row);
    for (std::size_t i = 0; i < plain.size(); ++i) {
        auto text = crypto::decrypt(*texts[i], key);
        if (!text) return std::unexpected(CloudError::crypto(fmt::format("{}: {}", NAMES[i], text.error())));
        plain[i] = std::move(*text);
    }
    return plain;
}

CloudResult<void> download_entry(database::Database& db, const CloudEntry& row, crypto::KeyView key) {
    auto local_id = db.get_local_id_by_cloud(row.id);
    if (!local_id) return std::unexpected(CloudError::from(local_id.error()));
    if (!*local_id)
        return std::unexpected(CloudError{CloudError::Kind::Database,
                                          fmt::format("local_id no encontrado para cloud {}", row.id), 0});
    auto sealed = sealed_cloud_fields(row, key);
    if (!sealed) return std::unexpected(std::move(sealed.error()));
    if (auto done = db.update_entry_from_sync(**local_id, given_time(row), entry_texts(*sealed, row)); !done)
        return std::unexpected(CloudError::from(done.error()));
    return {};
}

CloudResult<std::int64_t> insert_local_from_cloud(database::Database& db, const CloudEntry& row,
                                                  crypto::KeyView key) {
    auto sealed = sealed_cloud_fields(row, key);
    if (!sealed) return std::unexpected(std::move(sealed.error()));
    auto id = db.add_entry_from_sync(row.id, given_time(row), entry_texts(*sealed, row));
    if (!id) return std::unexpected(CloudError::from(id.error()));
    return *id;
}

CloudResult<SyncStats> run_sync(client::SupabaseClient& client, std::string_view access_token,
                                std::string_view user_id, database::Database db, crypto::KeyView key) {
    return Run(client, access_token, user_id, db, key).run();
}

}  // namespace cloud::sync
