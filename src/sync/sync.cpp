#include "sync/sync.h"

#include "common/diagnostics.h"
#include "common/json_record.h"
#include "sync/row_change.h"

#include <fmt/format.h>

#include <iterator>
#include <map>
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
    OrphanMatcher(const std::vector<vault::Entry>& local, crypto::KeyView key) : local_(local), key_(key) {
        for (std::size_t i = 0; i < local.size(); ++i) {
            if (local[i].cloud_id) continue;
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

// The requests of one run, each with the run's token.
class Requests {
public:
    Requests(client::SupabaseClient& client, std::string_view access_token)
        : client_(client), headers_(client.headers(access_token)) {}

    CloudResult<client::HttpResponse> send(std::string_view method, std::string_view path,
                                           std::optional<std::string_view> body = std::nullopt,
                                           bool want_representation = false) {
        if (!want_representation) return client_.send(method, client_.rest_url(path), headers_, body);
        client::Headers headers = headers_;
        headers.emplace_back("Prefer", "return=representation");
        return client_.send(method, client_.rest_url(path), headers, body);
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
    client::SupabaseClient& client_;
    client::Headers headers_;
};

CloudError status_error(std::string_view what, long status) {
    return CloudError::server(fmt::format("{} (HTTP {})", what, http::status_line(status)));
}

// POST of a new row; answers the id the backend gave it.
CloudResult<std::string> insert_cloud_row(Requests& requests, std::string_view user_id, const vault::Entry& entry,
                                          crypto::KeyView key) {
    auto body = build_payload(user_id, entry, key);
    if (!body) return std::unexpected(std::move(body.error()));
    auto reply = requests.send("POST", TABLE_PATH, json::write(*body), true);
    if (!reply) return std::unexpected(std::move(reply.error()));
    if (!reply->ok()) return std::unexpected(status_error("Insert falló", reply->status));
    const CloudError no_id = CloudError::server("No se recibió cloud_id tras insert");
    auto rows = json::parse_strict(reply->body);
    if (!rows || !rows->is_array() || rows->empty() || !rows->front().is_object()) return std::unexpected(no_id);
    const json::Value* id = json::member(rows->front(), "id");
    if (id == nullptr || !id->is_string()) return std::unexpected(no_id);
    return id->get<std::string>();
}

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

// Rows a listing asks for at once: the hosted service answers no more than this by default.
constexpr std::size_t PAGE_ROWS = 1000;

// Every row the caller may read, in pages ordered by id so that no row falls between two pages;
// a page shorter than asked ends the listing.
CloudResult<std::vector<CloudEntry>> read_cloud_listing(Requests& requests) {
    std::vector<CloudEntry> rows;
    for (;;) {
        auto page = requests.send(
            "GET", fmt::format("{}?select=*&order=id.asc&limit={}&offset={}", TABLE_PATH, PAGE_ROWS, rows.size()));
        if (!page) return std::unexpected(std::move(page.error()));
        if (!page->ok()) return std::unexpected(status_error("No se pudieron obtener entradas cloud", page->status));
        auto read = read_cloud_entries(page->body);
        if (!read) return std::unexpected(CloudError::server(std::move(read.error())));
        const std::size_t count = read->size();
        rows.insert(rows.end(), std::make_move_iterator(read->begin()), std::make_move_iterator(read->end()));
        if (count < PAGE_ROWS) return rows;
    }
}

class Run {
public:
    Run(client::SupabaseClient& client, std::string_view access_token, std::string_view user_id,
        database::Database& db, crypto::KeyView key)
        : requests_(client, access_token), user_id_(user_id), db_(db), key_(key) {}

    CloudResult<SyncStats> run() {
        auto cloud = read_cloud_listing(requests_);
        if (!cloud) return std::unexpected(std::move(cloud.error()));
        for (std::size_t i = 0; i < cloud->size(); ++i) cloud_map_[(*cloud)[i].id] = i;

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

        OrphanMatcher orphans(local_, key_);
        for (const CloudEntry& row : *cloud) {
            if (auto stopped = download(row, orphans); !stopped) return std::unexpected(std::move(stopped.error()));
        }
        for (const vault::Entry& entry : local_) upload(entry, *cloud);
        for (const std::string& cloud_id : purged_) delete_purged(cloud_id, *cloud);

        diag::write("info", DIAG_TARGET,
                    fmt::format("Sync completado: +{} subidas, +{} bajadas, {} eliminadas, {} errores",
                                stats_.uploaded, stats_.downloaded, stats_.deleted, stats_.errors));
        return stats_;
    }

private:
    CloudResult<void> download(const CloudEntry& row, OrphanMatcher& orphans) {
        const auto found = local_map_.find(row.id);
        if (found != local_map_.end()) {
            const vault::Entry& entry = local_[found->second];
            if (row.is_deleted) {
                if (entry.is_deleted) return {};
                if (auto done = db_.soft_delete_entry(entry.id); !done)
                    return std::unexpected(CloudError::from(done.error()));
                ++stats_.deleted;
                return {};
            }
            const auto theirs = cloud_time(row);
            if (!theirs) return {};
            if (const auto ours = row_time(entry.client_updated_at); ours && *ours >= *theirs) return {};
            if (auto done = download_entry(db_, row, key_); !done) {
                fail(fmt::format("Error al descargar entrada {}: {}", row.id, done.error().text()));
                return {};
            }
            ++stats_.downloaded;
            return {};
        }
        if (row.is_deleted || purged_.contains(row.id)) return {};
        if (auto orphan = orphans.take_match(row)) {
            vault::Entry& entry = local_[*orphan];
            if (auto linked = db_.set_cloud_id(entry.id, row.id); !linked) {
                fail(fmt::format("Error al insertar entrada cloud {}: {}", row.id,
                                 CloudError::from(linked.error()).text()));
                return {};
            }
            entry.cloud_id = row.id;
            local_map_[row.id] = *orphan;
            return {};
        }
        if (auto done = insert_local_from_cloud(db_, row, key_); !done) {
            fail(fmt::format("Error al insertar entrada cloud {}: {}", row.id, done.error().text()));
            return {};
        }
        ++stats_.downloaded;
        return {};
    }

    void upload(const vault::Entry& entry, const std::vector<CloudEntry>& cloud) {
        if (entry.is_deleted) {
            if (entry.cloud_id) delete_cloud_row(*entry.cloud_id, cloud);
            return;
        }
        if (!entry.cloud_id) return insert(entry);
        const auto found = cloud_map_.find(*entry.cloud_id);
        if (found == cloud_map_.end()) {
            // The row is gone from the listing: deleted behind our back, or cut by a row limit. A row
            // this run did not read may hold a newer text, so it is left for a run that reads it.
            auto exists = cloud_row_exists(requests_, *entry.cloud_id);
            if (!exists) {
                fail(fmt::format("Error al subir {}: {}", entry.id, exists.error().text()));
                return;
            }
            if (!*exists) insert(entry);
            return;
        }
        const auto theirs = cloud_time(cloud[found->second]);
        const auto ours = row_time(entry.client_updated_at);
        if (theirs && !(ours && *ours > *theirs)) return;
        if (auto done = update_cloud_row(requests_, user_id_, entry, key_); !done) {
            fail(fmt::format("Error al subir {}: {}", entry.id, done.error().text()));
            return;
        }
        ++stats_.uploaded;
    }

    // The cloud row of an entry purged here; forgotten once the row is deleted or gone.
    void delete_purged(const std::string& cloud_id, const std::vector<CloudEntry>& cloud) {
        // Still held by a local entry: the purge did not finish, and the entry stays.
        if (local_map_.contains(cloud_id)) return;
        if (!delete_cloud_row(cloud_id, cloud)) return;
        if (auto forgotten = db_.forget_purged_cloud_id(cloud_id); !forgotten)
            fail(fmt::format("Error al eliminar entrada cloud {}: {}", cloud_id,
                             CloudError::from(forgotten.error()).text()));
    }

    // Soft-deletes a cloud row unless the listing shows it deleted or a look-up finds it gone:
    // a write that changes no row is refused. False when a request failed.
    bool delete_cloud_row(const std::string& cloud_id, const std::vector<CloudEntry>& cloud) {
        const auto found = cloud_map_.find(cloud_id);
        bool live = found != cloud_map_.end() && !cloud[found->second].is_deleted;
        if (found == cloud_map_.end()) {
            auto exists = cloud_row_exists(requests_, cloud_id);
            if (!exists) {
                fail(fmt::format("Error al eliminar entrada cloud {}: {}", cloud_id, exists.error().text()));
                return false;
            }
            live = *exists;
        }
        if (!live) return true;
        if (auto done = soft_delete_cloud_row(requests_, cloud_id); !done) {
            fail(fmt::format("Error al eliminar entrada cloud {}: {}", cloud_id, done.error().text()));
            return false;
        }
        ++stats_.deleted;
        return true;
    }

    void insert(const vault::Entry& entry) {
        auto cloud_id = insert_cloud_row(requests_, user_id_, entry, key_);
        if (!cloud_id) {
            fail(fmt::format("Error al insertar entrada local {} en cloud: {}", entry.id, cloud_id.error().text()));
            return;
        }
        // Without the id stored, the next run would insert the entry a second time.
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

    Requests requests_;
    std::string_view user_id_;
    database::Database& db_;
    crypto::KeyView key_;
    SyncStats stats_;
    std::vector<vault::Entry> local_;
    std::unordered_map<std::string, std::size_t> cloud_map_;
    std::unordered_map<std::string, std::size_t> local_map_;
    std::unordered_set<std::string> purged_;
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
