#include "vault/vault.h"

#include "common/text.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <type_traits>

namespace vault {

namespace {

// Below this many entries a list is worked on the calling thread; above it the work is
// split into consecutive ranges across cores, each range keeping its place, so order and
// results are the same as on one thread.
constexpr std::size_t PARALLEL_MIN = 512;
constexpr unsigned MAX_WORKERS = 8;

// Calls work(begin, end) over consecutive ranges covering [0, count); returns when all ran.
template <class F>
void for_each_range(std::size_t count, F work) {
    const unsigned cores = std::max(1u, std::min(std::thread::hardware_concurrency(), MAX_WORKERS));
    if (count < PARALLEL_MIN || cores == 1) {
        work(std::size_t{0}, count);
        return;
    }
    const std::size_t chunk = (count + cores - 1) / cores;
    std::vector<std::jthread> workers;
    for (std::size_t begin = chunk; begin < count; begin += chunk)
        workers.emplace_back([&work, begin, end = std::min(begin + chunk, count)] { work(begin, end); });
    work(std::size_t{0}, std::min(chunk, count));
}

void decrypt_range(std::vector<Entry>& entries, std::size_t begin, std::size_t end, crypto::KeyView key) {
    decrypt_entries_in_place(std::span(entries).subspan(begin, end - begin), key);
}

std::vector<Entry> decrypt_list(std::vector<Entry> entries, crypto::KeyView key) {
    for_each_range(entries.size(), [&](std::size_t begin, std::size_t end) { decrypt_range(entries, begin, end, key); });
    return entries;
}

VaultResult<std::vector<Entry>> decrypted(database::Result<std::vector<Entry>> rows, crypto::KeyView key) {
    if (!rows) return std::unexpected(VaultError::database(rows.error()));
    return decrypt_list(std::move(*rows), key);
}

template <class T>
VaultResult<T> from_store(database::Result<T> r) {
    if (!r) return std::unexpected(VaultError::database(r.error()));
    if constexpr (std::is_void_v<T>) {
        return {};
    } else {
        return std::move(*r);
    }
}

VaultResult<std::string> seal(std::string_view plain, crypto::KeyView key) {
    if (plain.empty()) return std::string();
    auto r = crypto::encrypt(plain, key);
    if (!r) return std::unexpected(VaultError::crypto(r.error()));
    return std::move(*r);
}

VaultResult<std::string> open_single(std::string_view stored_text, crypto::KeyView key) {
    if (stored_text.empty()) return std::string();
    auto r = crypto::decrypt(stored_text, key);
    if (!r) return std::unexpected(VaultError::crypto(r.error()));
    return std::move(*r);
}

// The eight encrypted columns of an entry about to be written.
struct SealedTexts {
    std::string title, username, password, url, notes, totp_secret, custom_fields, tags;
};

VaultResult<SealedTexts> seal_input(const EntryInput& in, crypto::KeyView key, bool seal_totp) {
    SealedTexts out;
    const std::pair<const std::string*, std::string*> fields[] = {
        {&in.title, &out.title}, {&in.username, &out.username}, {&in.password, &out.password},
        {&in.url, &out.url},     {&in.notes, &out.notes},       {&in.totp_secret, &out.totp_secret},
        {&in.custom_fields, &out.custom_fields}, {&in.tags, &out.tags}};
    for (const auto& [plain, sealed] : fields) {
        if (sealed == &out.totp_secret && !seal_totp) continue;
        auto r = seal(*plain, key);
        if (!r) return std::unexpected(r.error());
        *sealed = std::move(*r);
    }
    return out;
}

database::EntryTexts texts_of(const SealedTexts& s, const EntryInput& in) {
    return {s.title, s.username, s.password, s.url, s.notes, in.category, in.entry_type, s.totp_secret,
            s.custom_fields, s.tags};
}

// Rows handed over by the store at a time while listing.
constexpr std::size_t LIST_BATCH = 256;

// A run of listed rows, mapped to entries by the thread that works on them, and what the
// per-entry pass found for each. When the list is wanted as text, each kept entry is also
// written here, at `json_ends[i - 1]` (or 0) to `json_ends[i]`.
struct ListBatch {
    std::size_t index = 0;  // its place among the listing's batches
    database::CopiedRows rows;
    std::vector<Entry> entries;
    std::vector<std::uint8_t> keep;
    std::vector<std::string> sort_keys;
    std::string json;
    std::vector<std::size_t> json_ends;
};

// Batches pushed by the reading thread, worked on by helper threads started once the list
// is long enough; `finish` works off the rest on the calling thread and waits for the
// helpers. Each batch keeps its place, so order and results match one thread's.
class BatchQueue {
public:
    std::deque<ListBatch> batches;  // a deque so that pushing never moves a batch being worked on

    ~BatchQueue() { stop_reading(); }

    template <class F>
    void push(database::CopiedRows rows, F& work) {
        {
            std::lock_guard lock(mutex_);
            pushed_ += rows.size();
            batches.push_back(ListBatch{batches.size(), std::move(rows), {}, {}, {}, {}, {}});
        }
        ready_.notify_one();
        const unsigned cores = std::max(1u, std::min(std::thread::hardware_concurrency(), MAX_WORKERS));
        if (workers_.empty() && pushed_ >= PARALLEL_MIN && cores > 1)
            for (unsigned i = 1; i < cores; ++i) workers_.emplace_back([this, &work] { drain(work); });
    }

    template <class F>
    void finish(F& work) {
        stop_reading();
        drain(work);
        workers_.clear();
    }

private:
    void stop_reading() {
        {
            std::lock_guard lock(mutex_);
            reading_ = false;
        }
        ready_.notify_all();
    }
    template <class F>
    void drain(F& work) {
        while (ListBatch* b = next()) work(*b);
    }
    ListBatch* next() {
        std::unique_lock lock(mutex_);
        ready_.wait(lock, [this] { return taken_ < batches.size() || !reading_; });
        return taken_ < batches.size() ? &batches[taken_++] : nullptr;
    }

    std::mutex mutex_;
    std::condition_variable ready_;
    std::size_t taken_ = 0;
    std::size_t pushed_ = 0;
    bool reading_ = true;
    std::vector<std::jthread> workers_;  // last, so they are joined before the rest goes
};

bool matches_query(const Entry& e, const std::string& lowered_query) {
    for (const std::string* field : {&e.title, &e.username, &e.url, &e.notes, &e.tags}) {
        if (text::lower_unicode(*field).find(lowered_query) != std::string::npos) return true;
    }
    return false;
}

// The kept entries of a listing, in the page's order.
struct Listing {
    struct Item {
        const std::string* sort_key;
        ListBatch* batch;
        std::size_t index;
        std::size_t position;  // among the kept entries in batch order, before the sort
    };
    BatchQueue queue;
    std::vector<Item> sorted;

    std::string_view json(const Item& item) const {
        const auto& ends = item.batch->json_ends;
        const std::size_t begin = item.index == 0 ? 0 : ends[item.index - 1];
        return std::string_view(item.batch->json).substr(begin, ends[item.index] - begin);
    }
};

// Text: each kept entry written on its own. Pieces: each batch's kept entries written as one
// array and handed to `piece` by the thread that wrote it, as soon as it is written.
enum class ListAs { Entries, Text, Pieces };

// Decrypting, searching, lower-casing the sort key and, for text, writing each entry are per
// entry, so batches of rows are worked on across cores while the store is still reading the
// next ones; the sort itself runs once over the kept entries.
VaultResult<std::unique_ptr<Listing>> list_entries(database::Database& db, VaultResult<crypto::KeyView> key,
                                                  std::optional<std::string_view> category,
                                                  std::optional<std::string_view> query, ListAs form,
                                                  const PieceSink& piece = {}) {
    if (!key) return std::unexpected(key.error());
    auto listing = std::make_unique<Listing>();
    const bool filter = query && !query->empty();
    const std::string lowered_query = filter ? text::lower_unicode(*query) : std::string();
    auto work = [&](ListBatch& b) {
        b.entries.reserve(b.rows.size());
        EntryReader read;
        for (std::size_t i = 0; i < b.rows.size(); ++i)
            if (auto entry = read(b.rows.row(i))) b.entries.push_back(std::move(*entry));
        b.rows = {};
        b.keep.assign(b.entries.size(), 1);
        b.sort_keys.resize(b.entries.size());
        decrypt_entries_in_place(b.entries, *key);
        const bool written = form != ListAs::Entries;
        if (written) {
            std::size_t hint = 2;
            for (const auto& e : b.entries) hint += json_size_hint(e);
            b.json.reserve(hint);
        }
        // Where each entry ends is wanted only to join them later; a piece goes as it is.
        if (form == ListAs::Text) b.json_ends.assign(b.entries.size(), 0);
        if (form == ListAs::Pieces) b.json.push_back('[');
        for (std::size_t i = 0; i < b.entries.size(); ++i) {
            if (filter && !matches_query(b.entries[i], lowered_query)) {
                b.keep[i] = 0;
            } else {
                b.sort_keys[i] = text::lower_unicode(b.entries[i].title);
                if (written) {
                    if (form == ListAs::Pieces && b.json.size() > 1) b.json.push_back(',');
                    json::Writer out(b.json);
                    write_json(out, b.entries[i]);
                }
            }
            if (form == ListAs::Text) b.json_ends[i] = b.json.size();
        }
        // Written out, the entries go on the thread that made them: freeing them there is
        // cheap, and leaves nothing to free on the answer's path.
        if (written) b.entries = {};
        if (form == ListAs::Pieces) {
            b.json.push_back(']');
            piece(b.index, std::move(b.json));
            b.json = {};
        }
    };
    const auto read = db.read_entries(category, LIST_BATCH,
                                      [&](database::CopiedRows rows) { listing->queue.push(std::move(rows), work); });
    listing->queue.finish(work);
    if (!read) return std::unexpected(VaultError::database(read.error()));

    for (ListBatch& b : listing->queue.batches)
        for (std::size_t i = 0; i < b.keep.size(); ++i)
            if (b.keep[i]) listing->sorted.push_back({&b.sort_keys[i], &b, i, listing->sorted.size()});
    // Stable, by the lower-cased titles' bytes (the same as their code points).
    std::stable_sort(listing->sorted.begin(), listing->sorted.end(), [](const auto& a, const auto& b) {
        return std::string_view(*a.sort_key) < std::string_view(*b.sort_key);
    });
    return listing;
}

}  // namespace

VaultResult<std::int64_t> Vault::add_entry(const EntryInput& entry) {
    auto k = require_key();
    if (!k) return std::unexpected(k.error());
    auto sealed = seal_input(entry, *k, true);
    if (!sealed) return std::unexpected(sealed.error());
    return from_store(db.add_entry(texts_of(*sealed, entry)));
}

VaultResult<void> Vault::update_entry(std::int64_t id, const EntryInput& entry) {
    auto k = require_key();
    if (!k) return std::unexpected(k.error());

    // The history keeps the former password as it was stored; its failures never block the edit.
    if (!entry.password.empty() && entry.entry_type == PASSWORD_TYPE) {
        if (auto previous = db.get_password_enc(id); previous && !previous->empty())
            (void)db.save_password_history(id, *previous);
    }

    auto sealed = seal_input(entry, *k, !entry.totp_secret.empty());
    if (!sealed) return std::unexpected(sealed.error());
    // An empty secret keeps the stored one: an edit never clears a one-time-code secret.
    if (entry.totp_secret.empty()) sealed->totp_secret = db.get_totp_secret(id).value_or("");
    return from_store(db.update_entry(id, texts_of(*sealed, entry)));
}

VaultResult<std::vector<Entry>> Vault::get_entries(std::optional<std::string_view> category,
                                                   std::optional<std::string_view> query) {
    auto listing = list_entries(db, require_key(), category, query, ListAs::Entries);
    if (!listing) return std::unexpected(listing.error());
    std::vector<Entry> result;
    result.reserve((*listing)->sorted.size());
    for (const auto& item : (*listing)->sorted) result.push_back(std::move(item.batch->entries[item.index]));
    return result;
}

VaultResult<json::Text> Vault::get_entries_json(std::optional<std::string_view> category,
                                                std::optional<std::string_view> query) {
    auto listed = list_entries(db, require_key(), category, query, ListAs::Text);
    if (!listed) return std::unexpected(listed.error());
    const Listing& listing = **listed;
    // Brackets, commas and the entries' texts.
    std::size_t size = 2 + listing.sorted.size();
    for (const auto& item : listing.sorted) size += listing.json(item).size();
    json::Text result;
    result.json.reserve(size);
    if (!listing.sorted.empty()) result.commas.reserve(listing.sorted.size() - 1);
    result.json.push_back('[');
    for (const auto& item : listing.sorted) {
        if (&item != listing.sorted.data()) {
            result.commas.push_back(result.json.size());
            result.json.push_back(',');
        }
        result.json.append(listing.json(item));
    }
    result.json.push_back(']');
    return result;
}

VaultResult<StreamedList> Vault::stream_entries_json(std::optional<std::string_view> category,
                                                    std::optional<std::string_view> query, const PieceSink& piece) {
    auto listed = list_entries(db, require_key(), category, query, ListAs::Pieces, piece);
    if (!listed) return std::unexpected(listed.error());
    const Listing& listing = **listed;
    StreamedList result;
    result.pieces = listing.queue.batches.size();
    result.order.reserve(2 + listing.sorted.size() * 6);
    json::Writer out(result.order);
    out.begin_array();
    for (const auto& item : listing.sorted) out.integer(static_cast<std::int64_t>(item.position));
    out.end_array();
    return result;
}

VaultResult<std::vector<Entry>> Vault::get_recent_entries(std::int64_t limit) {
    auto k = require_key();
    if (!k) return std::unexpected(k.error());
    return decrypted(db.get_recent_entries(limit), *k);
}

VaultResult<std::vector<Entry>> Vault::get_trash() {
    auto k = require_key();
    if (!k) return std::unexpected(k.error());
    return decrypted(db.get_deleted_entries(), *k);
}

VaultResult<std::int64_t> Vault::empty_trash() {
    if (!key) return std::unexpected(VaultError::locked());
    return from_store(db.empty_trash());
}

VaultResult<std::vector<Entry>> Vault::get_all_active_entries_decrypted() {
    auto k = require_key();
    if (!k) return std::unexpected(k.error());
    return decrypted(db.get_all_active_entries(), *k);
}

VaultResult<std::string> Vault::get_password(std::int64_t id) {
    auto k = require_key();
    if (!k) return std::unexpected(k.error());
    auto enc = from_store(db.get_password_enc(id));
    if (!enc) return enc;
    return open_single(*enc, *k);
}

VaultResult<std::string> Vault::get_totp_secret_decrypted(std::int64_t id) {
    auto k = require_key();
    if (!k) return std::unexpected(k.error());
    return open_single(db.get_totp_secret(id).value_or(""), *k);
}

VaultResult<std::vector<std::string>> Vault::get_categories() {
    if (!key) return std::unexpected(VaultError::locked());
    return from_store(db.get_categories());
}

VaultResult<std::int64_t> Vault::rename_category(std::string_view old_name, std::string_view new_name) {
    if (!key) return std::unexpected(VaultError::locked());
    return from_store(db.rename_category(old_name, new_name));
}

VaultResult<std::int64_t> Vault::delete_category(std::string_view name) {
    if (!key) return std::unexpected(VaultError::locked());
    return from_store(db.delete_category(name));
}

VaultResult<std::vector<std::string>> Vault::get_all_tags() {
    auto k = require_key();
    if (!k) return std::unexpected(k.error());
    return from_store(db.get_all_tags(*k));
}

VaultResult<std::vector<database::PasswordHistoryEntry>> Vault::get_password_history(std::int64_t entry_id) {
    if (!key) return std::unexpected(VaultError::locked());
    return from_store(db.get_password_history(entry_id));
}

VaultResult<std::string> Vault::get_history_password(std::int64_t history_id, std::int64_t entry_id) {
    auto k = require_key();
    if (!k) return std::unexpected(k.error());
    auto enc = from_store(db.get_history_password_enc(history_id, entry_id));
    if (!enc) return enc;
    return open_single(*enc, *k);
}

VaultResult<std::vector<Entry>> Vault::find_entries_by_url(std::string_view url) {
    if (url.empty()) return std::vector<Entry>{};
    auto entries = get_all_active_entries_decrypted();
    if (!entries) return entries;
    std::erase_if(*entries, [&](const Entry& e) { return e.url != url; });
    return entries;
}

VaultResult<std::vector<std::vector<Entry>>> Vault::find_duplicates_by_url() {
    auto entries = get_all_active_entries_decrypted();
    if (!entries) return std::unexpected(entries.error());
    std::map<std::string, std::vector<Entry>> by_url;
    for (Entry& e : *entries) {
        if (e.entry_type != PASSWORD_TYPE || e.url.empty()) continue;
        by_url[e.url].push_back(std::move(e));
    }
    std::vector<std::vector<Entry>> groups;
    for (auto& [url, group] : by_url) {
        if (group.size() > 1) groups.push_back(std::move(group));
    }
    return groups;
}

VaultResult<std::vector<std::pair<std::int64_t, std::string>>> Vault::collect_passwords_for_pwned_check() {
    auto k = require_key();
    if (!k) return std::unexpected(k.error());
    auto entries = from_store(db.get_all_active_entries());
    if (!entries) return std::unexpected(entries.error());
    std::vector<std::pair<std::int64_t, std::string>> out;
    for (const Entry& e : *entries) {
        if (e.entry_type != PASSWORD_TYPE || e.password_enc.empty()) continue;
        auto plain = crypto::decrypt(e.password_enc, *k);
        if (plain && !plain->empty()) out.emplace_back(e.id, std::move(*plain));
    }
    return out;
}

}  // namespace vault
