/*
 * Keeps a team category's entries in the backend table `team_entries`, with the title as a plain
 * column and the other five texts sealed together as one JSON object in `data_enc`. Writing goes
 * from the input through write_plaintext and encryption into the request body; listing goes back
 * through decryption and read_plaintext. That reader is strict about types, duplicates and missing
 * fields, and it rescans the raw text to put a line and column in its errors, since the parsed
 * value holds no positions. Each change is logged as a team action only after the backend call
 * succeeded.
 */
#include "sync/team/entries.h"

#include "common/clock.h"
#include "common/diagnostics.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <optional>

namespace cloud::team {

namespace {

// " at line {} column {}" after `consumed` bytes: the column counts the bytes of the line
// read so far, so nothing read is column 0.
std::string position_after(std::string_view text, std::size_t consumed) {
    const std::string_view read = text.substr(0, consumed);
    const std::size_t line = 1 + static_cast<std::size_t>(std::ranges::count(read, '\n'));
    const std::size_t last_break = read.rfind('\n');
    const std::size_t column = last_break == std::string_view::npos ? consumed : consumed - last_break - 1;
    return fmt::format(" at line {} column {}", line, column);
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Answers text.size() when only blanks remain, which read_plaintext uses to recognise a blank
// text.
std::size_t skip_space(std::string_view text, std::size_t at) {
    while (at < text.size() && is_space(text[at])) ++at;
    return at;
}

// Both scanners run on text the strict reader accepted, so they only find where things end.
std::size_t string_end(std::string_view text, std::size_t at) {
    // `at` enters on the opening quote, and the answer is one past the closing one. The byte after
    // a backslash is skipped, so in `"a\"b"` the quote at offset 3 does not end the string and the
    // answer is 6.
    for (++at; at < text.size(); ++at) {
        if (text[at] == '\\') ++at;
        else if (text[at] == '"') return at + 1;
    }
    return text.size();
}

// One past the end of the value whose first byte is at `at`. Objects and arrays share one depth
// counter, which is enough because brackets pair correctly in text that already parsed.
std::size_t value_end(std::string_view text, std::size_t at) {
    if (at >= text.size()) return at;
    if (text[at] == '"') return string_end(text, at);
    if (text[at] == '{' || text[at] == '[') {
        int depth = 0;
        for (; at < text.size(); ++at) {
            const char c = text[at];
            if (c == '"') {
                // Strings are jumped over whole so that a bracket inside one does not change the
                // depth; the minus one makes up for the loop's own increment.
                at = string_end(text, at) - 1;
            } else if (c == '{' || c == '[') {
                ++depth;
            } else if ((c == '}' || c == ']') && --depth == 0) {
                return at + 1;
            }
        }
        return text.size();
    }
    while (at < text.size() && !is_space(text[at]) && text[at] != ',' && text[at] != '}' && text[at] != ']') ++at;
    return at;
}

// Both ends are byte offsets one past the key's closing quote and one past the value, ready to be
// handed to position_after.
struct Member {
    std::string key;
    std::size_t key_end = 0;
    std::size_t value_end = 0;
};

// The top-level members of an object text in order, and where the object ends.
std::vector<Member> scan_members(std::string_view text, std::size_t& object_end) {
    std::vector<Member> members;
    // Starts just behind the opening brace, so the text must hold an object. For `{"a": 1, "b":
    // 2}` the keys end at 4 and 12, the values at 7 and 15, and object_end becomes 16.
    std::size_t at = skip_space(text, 0) + 1;
    for (;;) {
        at = skip_space(text, at);
        if (at >= text.size() || text[at] == '}') break;
        if (text[at] == ',') at = skip_space(text, at + 1);
        const std::size_t key_start = at;
        Member m;
        m.key_end = string_end(text, key_start);
        auto key = json::parse_strict(text.substr(key_start, m.key_end - key_start));
        if (key && key->is_string()) m.key = key->get<std::string>();
        at = skip_space(text, skip_space(text, m.key_end) + 1);
        m.value_end = value_end(text, at);
        at = m.value_end;
        members.push_back(std::move(m));
    }
    object_end = std::min(at + 1, text.size());
    return members;
}

// read_plaintext uses a name's place in this list as the index for field_of and for its `present`
// flags, so the order here and in field_of must stay the same.
constexpr std::array<std::string_view, 5> PLAINTEXT_FIELDS{"username", "password", "url", "notes", "totp_secret"};

std::string* field_of(EntryPlaintext& p, std::size_t index) {
    std::array<std::string*, 5> fields{&p.username, &p.password, &p.url, &p.notes, &p.totp_secret};
    return fields[index];
}

// Filled by position: the order must follow the declaration of EntryPlaintext, and as the members
// are all strings the compiler would not notice two swapped ones.
EntryPlaintext plaintext_of(const TeamEntryInput& input) {
    return {input.username, input.password, input.url, input.notes, input.totp_secret};
}

CloudResult<std::string> encrypt_payload(const TeamEntryInput& input, crypto::KeyView key) {
    auto sealed = crypto::encrypt(write_plaintext(plaintext_of(input)), key);
    if (!sealed) return std::unexpected(CloudError::crypto(sealed.error()));
    return std::move(*sealed);
}

// A text that does not open gives a crypto error, while one that opens but does not hold the
// expected object gives a server error.
CloudResult<EntryPlaintext> decrypt_payload(std::string_view data_enc, crypto::KeyView key) {
    auto plain = crypto::decrypt(data_enc, key);
    if (!plain) return std::unexpected(CloudError::crypto(plain.error()));
    auto payload = read_plaintext(*plain);
    if (!payload) return std::unexpected(CloudError::server(payload.error()));
    return std::move(*payload);
}

}  // namespace

// Writes all five members even when they are empty, because read_plaintext refuses an object that
// lacks one.
std::string write_plaintext(const EntryPlaintext& payload) {
    json::Value out = json::Value::object();
    out["username"] = payload.username;
    out["password"] = payload.password;
    out["url"] = payload.url;
    out["notes"] = payload.notes;
    out["totp_secret"] = payload.totp_secret;
    return json::write(out);
}

std::expected<EntryPlaintext, std::string> read_plaintext(std::string_view text) {
    if (skip_space(text, 0) == text.size()) {
        return std::unexpected("EOF while parsing a value" + position_after(text, text.size()));
    }
    auto parsed = json::parse_strict(text);
    std::size_t object_end = text.size();
    if (!parsed) {
        // Only a duplicate key in a top-level object gets its position worked out here; other
        // parse errors go out as the reader worded them. Indexing the text is in range because a
        // blank one has already been refused.
        if (!parsed.error().starts_with("duplicate field") || text[skip_space(text, 0)] != '{') {
            return std::unexpected(parsed.error());
        }
        std::vector<Member> members = scan_members(text, object_end);
        for (std::size_t i = 0; i < members.size(); ++i) {
            for (std::size_t j = 0; j < i; ++j) {
                if (members[j].key == members[i].key) {
                    return std::unexpected(fmt::format("duplicate field `{}`", members[i].key) +
                                           position_after(text, members[i].key_end));
                }
            }
        }
        // Reached when no two top-level keys match, as with a repeated key inside a nested object,
        // which scan_members does not list; the end of the text then serves as the position.
        return std::unexpected(parsed.error() + position_after(text, text.size()));
    }
    if (!parsed->is_object()) {
        const std::size_t start = skip_space(text, 0);
        return std::unexpected(json::invalid_type(*parsed, "struct EntryPlaintext") +
                               position_after(text, value_end(text, start)));
    }
    const std::vector<Member> members = scan_members(text, object_end);
    EntryPlaintext payload;
    std::array<bool, 5> present{};
    std::size_t index = 0;
    // The parsed members and the scanned ones are walked in step, so this relies on json::Value
    // keeping the order of the text. `index` must advance for unknown members too, or later errors
    // would point at the wrong value.
    for (const auto& [key, item] : parsed->items()) {
        const std::size_t end = index < members.size() ? members[index].value_end : text.size();
        ++index;
        const auto field = std::ranges::find(PLAINTEXT_FIELDS, key);
        if (field == PLAINTEXT_FIELDS.end()) continue;
        const auto f = static_cast<std::size_t>(field - PLAINTEXT_FIELDS.begin());
        if (!item.is_string()) return std::unexpected(json::invalid_type(item, "a string") + position_after(text, end));
        *field_of(payload, f) = item.get<std::string>();
        present[f] = true;
    }
    for (std::size_t f = 0; f < PLAINTEXT_FIELDS.size(); ++f) {
        if (!present[f]) {
            return std::unexpected(fmt::format("missing field `{}`", PLAINTEXT_FIELDS[f]) +
                                   position_after(text, object_end));
        }
    }
    return payload;
}

// The object carries the password and totp_secret in clear, so it must not reach a log.
json::Value to_json(const TeamEntry& e) {
    json::Value out = json::Value::object();
    out["id"] = e.id;
    out["team_category_id"] = e.team_category_id;
    out["created_by"] = e.created_by;
    out["title"] = e.title;
    out["username"] = e.username;
    out["password"] = e.password;
    out["url"] = e.url;
    out["notes"] = e.notes;
    out["totp_secret"] = e.totp_secret;
    out["created_at"] = e.created_at;
    out["updated_at"] = e.updated_at;
    return out;
}

// The key is decoded before any request, so a bad key costs no network call, and nothing is sent
// until the texts are sealed.
CloudResult<TeamEntry> insert_entry(SupabaseClient& client, std::string_view access_token, std::string_view category_id,
                                    std::string_view enc_key, const TeamEntryInput& input) {
    auto key = decode_key(enc_key);
    if (!key) return std::unexpected(std::move(key.error()));
    auto user_id = current_user_id(client, access_token);
    if (!user_id) return std::unexpected(std::move(user_id.error()));
    auto data_enc = encrypt_payload(input, key->bytes());
    if (!data_enc) return std::unexpected(std::move(data_enc.error()));
    const json::SortedValue body{
        {"team_category_id", category_id}, {"created_by", *user_id}, {"title", input.title}, {"data_enc", *data_enc}};
    // The reply must contain the stored row, since the id and both time stamps of the answered
    // entry are taken from it; the other members come from the arguments and the user id.
    auto response = send_change(client, access_token, "POST", client.rest_url("/team_entries"), "añadir entrada team",
                                body, PREFER_REPRESENTATION);
    if (!response) return std::unexpected(std::move(response.error()));
    auto row = returned_row(*response, ERR_NO_ENTRY_REPLY);
    if (!row) return std::unexpected(std::move(row.error()));
    log_team_action(client, access_token, category_id, ACTION_ENTRY_CREATED, input.title, json::SortedValue::object());
    return TeamEntry{text_member(*row, "id"), std::string(category_id), *user_id, input.title,
                     input.username, input.password, input.url, input.notes, input.totp_secret,
                     text_member(*row, "created_at"), text_member(*row, "updated_at")};
}

// Seals all five texts anew and replaces `data_enc` as a whole, so the input must hold the
// complete entry: a text left empty is stored empty. The category id serves the action log and is
// not written to the row.
CloudResult<void> update_entry(SupabaseClient& client, std::string_view access_token, std::string_view entry_id,
                               std::string_view category_id, std::string_view enc_key, const TeamEntryInput& input) {
    auto key = decode_key(enc_key);
    if (!key) return std::unexpected(std::move(key.error()));
    auto data_enc = encrypt_payload(input, key->bytes());
    if (!data_enc) return std::unexpected(std::move(data_enc.error()));
    const json::SortedValue body{{"title", input.title}, {"data_enc", *data_enc}, {"updated_at", clock_util::now_text()}};
    auto response = send_row_change(client, access_token, "PATCH",
                                    client.rest_url("/team_entries?" + eq_filter("id", entry_id)),
                                    "actualizar entrada team", body);
    if (!response) return std::unexpected(std::move(response.error()));
    log_team_action(client, access_token, category_id, ACTION_ENTRY_UPDATED, input.title, json::SortedValue::object());
    return {};
}

// Needs no key because nothing is decrypted; the caller supplies the title for the log.
CloudResult<void> delete_entry(SupabaseClient& client, std::string_view access_token, std::string_view entry_id,
                               std::string_view category_id, std::string_view title) {
    auto response = send_row_change(client, access_token, "DELETE",
                                    client.rest_url("/team_entries?" + eq_filter("id", entry_id)),
                                    "eliminar entrada team");
    if (!response) return std::unexpected(std::move(response.error()));
    log_team_action(client, access_token, category_id, ACTION_ENTRY_DELETED, title, json::SortedValue::object());
    return {};
}

// A row that cannot be decrypted or read stays in the list with its title and five empty texts, so
// one damaged entry does not hide the rest.
CloudResult<std::vector<TeamEntry>> list_entries(SupabaseClient& client, std::string_view access_token,
                                                 std::string_view category_id, std::string_view enc_key) {
    auto key = decode_key(enc_key);
    if (!key) return std::unexpected(std::move(key.error()));
    // The id breaks ties between equal created_at values; without a fixed order, rows could repeat
    // or go missing between pages.
    const std::string path =
        "/team_entries?" + eq_filter("team_category_id", category_id) + "&select=*&order=created_at.asc,id.asc";
    auto rows = send_paged_listing(client, access_token, path);
    if (!rows) return std::unexpected(std::move(rows.error()));
    std::vector<TeamEntry> out;
    std::optional<CloudError> first_failure;
    std::size_t readable = 0;
    for (const json::Value& row : *rows) {
        TeamEntry e{text_member(row, "id"), text_member(row, "team_category_id"), text_member(row, "created_by"),
                    text_member(row, "title"), {}, {}, {}, {}, {}, text_member(row, "created_at"),
                    text_member(row, "updated_at")};
        if (auto payload = decrypt_payload(text_member(row, "data_enc"), key->bytes())) {
            e.username = std::move(payload->username);
            e.password = std::move(payload->password);
            e.url = std::move(payload->url);
            e.notes = std::move(payload->notes);
            e.totp_secret = std::move(payload->totp_secret);
            ++readable;
        } else {
            // The error text is logged before the error may be moved into first_failure below.
            diag::write("warn", DIAG_TARGET,
                        fmt::format("team entry {} unreadable: {}", e.id, payload.error().text()));
            if (!first_failure) first_failure = std::move(payload.error());
        }
        out.push_back(std::move(e));
    }
    // Fails only when rows exist and none could be read, as with a wrong key: one bad row in three
    // still answers three entries, three bad ones answer the first error, and an empty category
    // answers an empty list.
    if (first_failure && readable == 0) return std::unexpected(std::move(*first_failure));
    return out;
}

}  // namespace cloud::team
