/*
 * Shared helpers for the synchronisation tests: they sign up an account on the local backend, read
 * and write its rows over plain requests, and run one pass over a vault file. sign_up comes first,
 * since the Account it returns supplies the tokens for the rest. Reading and writing rows does not
 * go through run_sync, so a test can compare what a run reports with what the table really holds.
 */
#pragma once

#include "backend_fixture.h"
#include "common/clock.h"
#include "sync/sync.h"
#include "test_support.h"
#include "vault/database.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace test_support {

// An account on the stand-in (signed up with confirmation skipped) and its first session.
struct Account {
    std::string access_token;
    std::string refresh_token;
    std::string user_id;
};

inline Account sign_up(const std::string& email) {
    cloud::client::SupabaseClient client;
    const std::string body =
        json::write(json::SortedValue{{"email", email}, {"password", "login password of " + email}});
    auto reply = client.send("POST", client.auth_url("/signup"), client.headers(), body);
    if (!reply || reply->status != 200) {
        ADD_FAILURE() << "sign-up failed";
        return {};
    }
    const json::Value session = json::Value::parse(reply->body);
    return {session["access_token"].get<std::string>(), session["refresh_token"].get<std::string>(),
            session["user"]["id"].get<std::string>()};
}

// The account's rows as the backend holds them, read page by page past its row cap.
inline std::vector<cloud::sync::CloudEntry> cloud_rows(const Account& account) {
    // Has to stay at or below the backend's row cap, or a capped page would be taken for the last
    // one.
    constexpr std::size_t PAGE = 500;
    cloud::client::SupabaseClient client;
    std::vector<cloud::sync::CloudEntry> all;
    for (;;) {
        // Ordering by id keeps pages from overlapping: after 500 rows the next request starts at
        // offset 500.
        const std::string path = "/vault_entries?select=*&order=id.asc&limit=" + std::to_string(PAGE) +
                                 "&offset=" + std::to_string(all.size());
        auto reply = client.send("GET", client.rest_url(path), client.headers(account.access_token));
        if (!reply || !reply->ok()) {
            ADD_FAILURE() << "listing failed";
            return all;
        }
        auto rows = cloud::sync::read_cloud_entries(reply->body);
        if (!rows) {
            ADD_FAILURE() << rows.error();
            return all;
        }
        all.insert(all.end(), rows->begin(), rows->end());
        // A short page is the last one. A total of exactly 500 costs one more request, which comes
        // back empty.
        if (rows->size() < PAGE) return all;
    }
}

// Writes a row straight into the backend, as another device would.
inline void put_cloud_row(const Account& account, const json::SortedValue& row) {
    cloud::client::SupabaseClient client;
    auto reply = client.send("POST", client.rest_url("/vault_entries"), client.headers(account.access_token),
                             json::write(row));
    ASSERT_TRUE(reply.has_value());
    ASSERT_TRUE(reply->ok()) << reply->body;
}

inline cloud::CloudResult<cloud::sync::SyncStats> run_sync_on(const std::string& path, const Account& account,
                                                             crypto::KeyView key) {
    cloud::client::SupabaseClient client;
    auto db = database::Database::open(path);
    // A file that cannot be opened comes back in the same error type as a failed run, so callers
    // handle one kind of result.
    if (!db) return std::unexpected(cloud::CloudError::from(db.error()));
    return cloud::sync::run_sync(client, account.access_token, account.user_id, std::move(*db), key);
}

// "METHOD path" of every request to the entries table since the last clear.
inline std::vector<std::string> entry_requests(LocalBackend& backend) {
    std::vector<std::string> out;
    for (const auto& r : backend.requests("/rest/v1/vault_entries"))
        out.push_back(r["method"].get<std::string>() + " " + r["path"].get<std::string>());
    return out;
}

inline void clear_requests(LocalBackend& backend) { backend.control("DELETE", "/requests"); }

}  // namespace test_support
