#pragma once

#include "sync/team/team.h"

#include <expected>
#include <string>
#include <string_view>
#include <vector>

// Team entries: the title in clear on the backend, every other field one ciphertext under
// the category's team key.
namespace cloud::team {

inline constexpr std::string_view ERR_NO_ENTRY_REPLY = "Sin respuesta";

// The secret part of a team entry, encrypted as compact JSON into `data_enc`.
struct EntryPlaintext {
    std::string username;
    std::string password;
    std::string url;
    std::string notes;
    std::string totp_secret;
    friend bool operator==(const EntryPlaintext&, const EntryPlaintext&) = default;
};
std::string write_plaintext(const EntryPlaintext& payload);
// All five keys required, strings only, others ignored; every message ends with
// " at line {} column {}".
std::expected<EntryPlaintext, std::string> read_plaintext(std::string_view text);

// A team entry as the front end sends it.
struct TeamEntryInput {
    std::string title;
    std::string username;
    std::string password;
    std::string url;
    std::string notes;
    std::string totp_secret;
};

struct TeamEntry {
    std::string id;
    std::string team_category_id;
    std::string created_by;
    std::string title;
    std::string username;
    std::string password;
    std::string url;
    std::string notes;
    std::string totp_secret;
    std::string created_at;
    std::string updated_at;
};
json::Value to_json(const TeamEntry& entry);

CloudResult<TeamEntry> insert_entry(SupabaseClient& client, std::string_view access_token, std::string_view category_id,
                                    std::string_view enc_key, const TeamEntryInput& input);
CloudResult<void> update_entry(SupabaseClient& client, std::string_view access_token, std::string_view entry_id,
                               std::string_view category_id, std::string_view enc_key, const TeamEntryInput& input);
CloudResult<void> delete_entry(SupabaseClient& client, std::string_view access_token, std::string_view entry_id,
                               std::string_view category_id, std::string_view title);
// Rows that do not decrypt or read list with their plain columns and empty secrets, so one
// bad row cannot hide a category; only when no row reads is the key refused.
CloudResult<std::vector<TeamEntry>> list_entries(SupabaseClient& client, std::string_view access_token,
                                                 std::string_view category_id, std::string_view enc_key);

}  // namespace cloud::team
