#pragma once

#include "cloud/client.h"
#include "common/clock.h"
#include "common/json.h"
#include "vault/crypto.h"
#include "vault/database.h"
#include "vault/entry.h"

#include <array>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Synchronisation of the local vault with the backend table `vault_entries`: one run reads
// every cloud row, applies new, newer and deleted ones locally, then sends local changes.
namespace cloud::sync {

inline constexpr std::string_view DIAG_TARGET = "tessarine_lib::cloud::sync";
inline constexpr std::string_view TABLE_PATH = "/vault_entries";

// A mutex that tells how many threads wait for it, so that a test can see a command queue
// behind a run instead of guessing with a delay.
class RunLock {
public:
    void lock() {
        std::unique_lock guard(mutex_);
        ++waiting_;
        free_.wait(guard, [this] { return !held_; });
        --waiting_;
        held_ = true;
    }
    bool try_lock() {
        std::lock_guard guard(mutex_);
        if (held_) return false;
        held_ = true;
        return true;
    }
    void unlock() {
        {
            std::lock_guard guard(mutex_);
            held_ = false;
        }
        free_.notify_one();
    }
    [[nodiscard]] std::size_t waiting() {
        std::lock_guard guard(mutex_);
        return waiting_;
    }

private:
    std::mutex mutex_;
    std::condition_variable free_;
    bool held_ = false;
    std::size_t waiting_ = 0;
};

// One run at a time in the process, and never during a re-encryption: a run holding the old
// key would upload new cipher texts encrypted again under it. Taken before REFRESH_LOCK and
// the Vault mutex; never on the main thread. The background pass skips while it is held.
inline RunLock SYNC_LOCK;

// One row of `vault_entries` as the backend answers it.
struct CloudEntry {
    std::string id;
    std::string user_id;
    std::string title_enc;
    std::string username_enc;
    std::string password_enc;
    std::string url_enc;
    std::string notes_enc;
    std::string custom_fields_enc;
    std::string tags_enc;
    std::string totp_secret_enc;
    std::string entry_type;
    std::string category;
    std::optional<std::string> client_updated_at;
    bool is_deleted = false;
    friend bool operator==(const CloudEntry&, const CloudEntry&) = default;
};

// The reply of the listing: a JSON array of rows; one row that does not read makes the
// whole reply unreadable (the text names the row).
std::expected<std::vector<CloudEntry>, std::string> read_cloud_entries(std::string_view body);
std::expected<CloudEntry, std::string> read_cloud_entry(const json::Value& row);

struct SyncStats {
    std::uint32_t uploaded = 0;
    std::uint32_t downloaded = 0;
    std::uint32_t deleted = 0;
    std::uint32_t errors = 0;
    friend bool operator==(const SyncStats&, const SyncStats&) = default;
};
// "SyncStats { uploaded: 1, downloaded: 0, deleted: 0, errors: 0 }"
std::string debug_text(const SyncStats& stats);
// {"uploaded", "downloaded", "deleted", "errors"}: the answer of a manual run.
json::Value to_json(const SyncStats& stats);

// A row's time stamp: RFC 3339 with an offset, tried once more with every "Z" written
// "+00:00". A text without an offset has none.
std::optional<clock_util::TimePoint> row_time(std::string_view text);

// The eight content texts in the order title, username, password, url, notes, custom
// fields, tags, one-time-code secret.
using PlainFields = std::array<std::string, 8>;

// The row an upload sends for `entry` (members in name order, no id, no updated_at); each
// text decrypted and encrypted again with a fresh nonce, a plain text sent as it is stored.
// A text sealed under another key refuses the entry (CloudError::Crypto).
CloudResult<json::SortedValue> build_payload(std::string_view user_id, const vault::Entry& entry, crypto::KeyView key);

// The row's texts in clear. A text that does not decrypt refuses the whole row
// (CloudError::Crypto), so no local text is ever replaced by an empty one.
CloudResult<PlainFields> decrypt_cloud_fields(const CloudEntry& row, crypto::KeyView key);

// Writes the row over the local entry holding its id; nothing is written on failure.
CloudResult<void> download_entry(database::Database& db, const CloudEntry& row, crypto::KeyView key);
// Adds the row as a new local entry; answers its local id.
CloudResult<std::int64_t> insert_local_from_cloud(database::Database& db, const CloudEntry& row, crypto::KeyView key);

// One run on `client`'s connection and a few of its own (lanes::LANE_COUNT in all), closed
// when done. Stops with a CloudError only when the listing or a local read or write of the
// whole run fails; per-entry failures are counted and logged.
CloudResult<SyncStats> run_sync(client::SupabaseClient& client, std::string_view access_token,
                                std::string_view user_id, database::Database db, crypto::KeyView key);

}  // namespace cloud::sync
