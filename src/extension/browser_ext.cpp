/*
 * Decides what the browser extension's requests get, apart from the HTTP transport: it checks the
 * token, matches entries to a site and builds the replies. Search, fill and save lock the shared
 * vault, test the token and then the vault's lock state, copy out what they need, and write JSON
 * after the guard is gone. A search runs in two steps: read_for_search sets a status on each
 * ticket and returns the entries, then search_reply filters them for one query. Site matching
 * compares hosts from extract_domain, where an empty host matches nothing.
 */
#include "extension/browser_ext.h"

#include "common/json.h"
#include "common/json_record.h"
#include "common/product.h"
#include "common/text.h"
#include "common/url.h"

#include <fmt/format.h>
#include <openssl/crypto.h>

#include <algorithm>
#include <array>
#include <cstddef>

namespace browser_ext {

namespace {

constexpr std::string_view BEARER = "Bearer ";
constexpr std::string_view WWW = "www.";
constexpr std::string_view CONTENT_JSON = "application/json";

// Plus signs are turned into blanks before the percent escapes are decoded: a+b%2Bc becomes "a
// b+c". In the other order the escaped plus would turn into a blank too.
std::string form_decode(std::string_view text) {
    std::string blanks(text);
    std::ranges::replace(blanks, '+', ' ');
    // Invalid sequences become U+FFFD, so a query never fails on its bytes.
    return text::utf8_lossy(url::percent_decode(blanks));
}

Reply empty_reply(int status) { return Reply{status, {}, {}, {}}; }

Reply json_reply(const json::Value& value) { return Reply{200, json::write(value), std::string(CONTENT_JSON), {}}; }

// The common frame of the token routes: the vault stays locked from the token test to the
// end of `work`, and the reply is written only after the guard is gone.
template <class Work>
Reply with_unlocked_vault(const vault::SharedVault& state, const Headers& headers, Work work) {
    auto vault = state->lock();
    if (!auth_ok(headers, vault->db)) return empty_reply(401);
    if (!vault->is_unlocked()) return empty_reply(403);
    return work(*vault);
}

}  // namespace

bool iequal(std::string_view a, std::string_view b) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    // The sizes are compared first because std::equal reads b for the whole length of a. Bytes
    // outside the ASCII letters must match exactly.
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [&](char x, char y) { return lower(x) == lower(y); });
}

std::string_view trim_ows(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    return text;
}

// The view points into `headers`. A field that is present but empty gives an empty view, not
// nullopt, so auth_ok does not go on to the second header when the first one is empty.
std::optional<std::string_view> first_header(const Headers& headers, std::string_view name) {
    for (const auto& [key, value] : headers) {
        if (iequal(key, name)) return std::string_view(value);
    }
    return std::nullopt;
}

bool auth_ok(const Headers& headers, database::Database& db) {
    std::optional<std::string_view> value = first_header(headers, "x-velmo-token");
    if (!value) value = first_header(headers, "authorization");
    if (!value) return false;
    std::string_view token = *value;
    for (unsigned char c : token) {
        if (!((c >= 0x20 && c <= 0x7E) || c == '\t')) return false;
    }
    while (token.starts_with(BEARER)) token.remove_prefix(BEARER.size());
    // Trimmed after the prefix is gone, so "Bearer   abc " compares as "abc".
    token = trim_ows(token);

    // An empty stored token would let an empty header through from any page.
    const std::optional<std::string> stored = db.get_setting(TOKEN_SETTING);
    if (!stored || stored->empty() || stored->size() != token.size()) return false;
    // Takes the same time wherever the first difference lies. It reads token.size() bytes on both
    // sides, which is why the sizes are compared before it.
    return CRYPTO_memcmp(stored->data(), token.data(), token.size()) == 0;
}

std::string extract_domain(std::string_view url) {
    const std::optional<url::Address> address = url::parse(url);
    if (!address) return {};
    std::string_view host = address->host;
    if (address->ip) return std::string(host);
    // Only the lower-case prefix as written is dropped; "WWW." stays, lower-cased.
    std::string_view written = address->written_host;
    while (written.starts_with(WWW) && host.starts_with(WWW)) {
        written.remove_prefix(WWW.size());
        host.remove_prefix(WWW.size());
    }
    // "bank.com." is the same site as "bank.com".
    if (host.ends_with('.')) host.remove_suffix(1);
    return std::string(host);
}

// Just the entry side is reduced to a host here; `domain` is compared as given, so it must already
// be a host.
bool domain_matches(std::string_view entry_url, std::string_view domain) {
    return host_matches(extract_domain(entry_url), domain);
}

bool host_matches(std::string_view host, std::string_view domain) {
    // An address that names no site matches none, not every page that also names none.
    if (host.empty() || domain.empty()) return false;
    if (domain == host) return true;
    // For host bank.com and domain login.bank.com the byte at 14 - 8 - 1 = 5 is the dot, so they
    // match; mybank.com has a y at 10 - 8 - 1 = 1 and does not. The test runs one way: an entry
    // for login.bank.com does not match a page of bank.com.
    return domain.size() > host.size() && domain.ends_with(host) && domain[domain.size() - host.size() - 1] == '.';
}

std::expected<SearchQuery, std::string> parse_search_query(std::string_view query) {
    SearchQuery parsed;
    while (!query.empty()) {
        const std::size_t amp = query.find('&');
        const std::string_view pair = query.substr(0, amp);
        // npos + 1 would wrap to 0 and hand the same text back, so the last pair ends the loop by
        // clearing `query`.
        query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
        if (pair.empty()) continue;
        const std::size_t eq = pair.find('=');
        if (form_decode(pair.substr(0, eq)) != "url") continue;
        if (parsed.url) return std::unexpected(std::string("duplicate field `url`"));
        // A bare url without = is present but empty; search_reply then finds no host and returns
        // no entries, whereas a query without url returns them all.
        parsed.url = eq == std::string_view::npos ? std::string() : form_decode(pair.substr(eq + 1));
    }
    return parsed;
}

std::expected<FillReq, std::string> fill_req_from_json(const json::Value& value) {
    static const std::array<json::Field<FillReq>, 1> fields{{
        {"id",
         [](const json::Value& v, FillReq& request) -> std::expected<void, std::string> {
             auto id = json::to_i64(v);
             if (!id) return std::unexpected(id.error());
             request.id = *id;
             return {};
         }},
    }};
    return json::read_record(value, "FillReq", fields, json::FieldErrors::Named);
}

std::expected<SaveReq, std::string> save_req_from_json(const json::Value& value) {
    static const std::array<json::Field<SaveReq>, 4> fields{{
        json::text_field<&SaveReq::title>("title"),
        json::text_field<&SaveReq::username>("username"),
        json::text_field<&SaveReq::password>("password"),
        json::text_field<&SaveReq::url>("url"),
    }};
    return json::read_record(value, "SaveReq", fields, json::FieldErrors::Named);
}

// Needs no token. The inner block drops the guard before the JSON is built.
Reply handle_status(const vault::SharedVault& state) {
    bool locked = true;
    {
        auto vault = state->lock();
        locked = !vault->is_unlocked();
    }
    json::Value reply = json::Value::object();
    reply["locked"] = locked;
    reply["app"] = product::NAME;
    reply["version"] = product::VERSION;
    return json_reply(reply);
}

std::vector<SearchEntry> read_for_search(const vault::SharedVault& state, std::span<SearchTicket> tickets) {
    std::vector<vault::Entry> entries;
    {
        auto vault = state->lock();
        // Unset until the first ticket passes both tests, so a batch with no such ticket reads
        // nothing. Afterwards it keeps the outcome: a failed read is not retried, and each ticket
        // that passes gets 500.
        std::optional<bool> read_ok;
        for (SearchTicket& ticket : tickets) {
            if (!auth_ok(*ticket.headers, vault->db)) {
                ticket.status = 401;
            } else if (!vault->is_unlocked()) {
                ticket.status = 403;
            } else {
                if (!read_ok) {
                    auto active = vault->get_all_active_entries_decrypted();
                    read_ok = active.has_value();
                    if (active) entries = std::move(*active);
                }
                ticket.status = *read_ok ? 200 : 500;
            }
        }
    }
    std::vector<SearchEntry> out;
    out.reserve(entries.size());
    for (vault::Entry& entry : entries) {
        // The host is taken before entry.url is moved away, and outside the vault lock, which URL
        // parsing does not need.
        std::string host = extract_domain(entry.url);
        out.push_back({entry.id, std::move(entry.title), std::move(entry.username), std::move(entry.url),
                       entry.has_totp, std::move(host)});
    }
    return out;
}

Reply search_reply(const SearchTicket& ticket, const std::vector<SearchEntry>& entries, const SearchQuery& query) {
    if (ticket.status != 200) return empty_reply(ticket.status);
    const std::optional<std::string> domain =
        query.url ? std::optional<std::string>(extract_domain(*query.url)) : std::nullopt;
    json::Value hits = json::Value::array();
    for (const SearchEntry& entry : entries) {
        if (domain && (entry.url.empty() || !host_matches(entry.host, *domain))) continue;
        json::Value hit = json::Value::object();
        hit["id"] = entry.id;
        hit["title"] = entry.title;
        hit["username"] = entry.username;
        hit["url"] = entry.url;
        hit["has_totp"] = entry.has_totp;
        hits.push_back(std::move(hit));
    }
    return json_reply(hits);
}

Reply handle_search(const vault::SharedVault& state, const Headers& headers, const SearchQuery& query) {
    SearchTicket ticket{&headers, 0};
    const std::vector<SearchEntry> entries = read_for_search(state, std::span(&ticket, 1));
    return search_reply(ticket, entries, query);
}

Reply handle_fill(const vault::SharedVault& state, const Headers& headers, const FillReq& request) {
    std::string username;
    std::string password;
    std::optional<std::string> totp;
    // Holds the outcome of either kind: status 200 means the strings above are filled and the real
    // reply can be built.
    Reply failed = with_unlocked_vault(state, headers, [&](vault::Vault& vault) {
        auto entries = vault.get_all_active_entries_decrypted();
        if (!entries) return empty_reply(500);
        // The id is looked up among the active entries first, so an id that is not there gives 404
        // before its password is asked for.
        auto entry = std::ranges::find(*entries, request.id, &vault::Entry::id);
        if (entry == entries->end()) return empty_reply(404);
        auto secret = vault.get_password(request.id);
        if (!secret) return empty_reply(500);
        password = std::move(*secret);
        // A code that cannot be made leaves `totp` null rather than failing the fill.
        if (entry->has_totp) {
            if (auto code = vault.get_totp_code(request.id)) totp = std::move(code->code);
        }
        (void)vault.db.mark_entry_used(request.id);
        (void)vault.db.log_access("ext_fill", entry->url);
        username = std::move(entry->username);
        return empty_reply(200);
    });
    if (failed.status != 200) return failed;
    json::Value reply = json::Value::object();
    reply["username"] = std::move(username);
    reply["password"] = password;
    reply["totp"] = totp ? json::Value(*totp) : json::Value(nullptr);
    Reply ok = json_reply(reply);
    // Wiped after json_reply has serialised them. The JSON value holds a copy of equal length, and
    // cleansing leaves the size alone, so password.size() fits the second call too. The copy in
    // the reply body is left for the sender to wipe.
    OPENSSL_cleanse(password.data(), password.size());
    OPENSSL_cleanse(reply["password"].get_ref<std::string&>().data(), password.size());
    return ok;
}

Reply handle_save(const vault::SharedVault& state, const Headers& headers, const SaveReq& request) {
    std::int64_t id = 0;
    Reply failed = with_unlocked_vault(state, headers, [&](vault::Vault& vault) {
        vault::EntryInput input;
        input.title = request.title;
        input.username = request.username;
        input.password = request.password;
        input.url = request.url;
        input.category = std::string(vault::DEFAULT_CATEGORY);
        input.entry_type = std::string(vault::PASSWORD_TYPE);
        input.custom_fields = vault::default_custom_fields();
        // Adds without looking for an existing entry of the same site; notes, totp_secret and tags
        // are not set here.
        auto added = vault.add_entry(input);
        if (!added) return empty_reply(500);
        id = *added;
        (void)vault.db.log_access("ext_save", request.url);
        return empty_reply(200);
    });
    if (failed.status != 200) return failed;
    json::Value reply = json::Value::object();
    reply["id"] = id;
    return json_reply(reply);
}

}  // namespace browser_ext
