/*
 * Turns CSV text and Bitwarden JSON into vault::EntryInput values, both built through imported().
 * CSV goes through two passes: csv_records finds where each record ends and returns views into the
 * caller's text, then parse_csv_line splits and unquotes one record into owned strings. The two
 * passes must agree on what a quote does, or a record would be cut where the field parser still
 * expects text. Records and items that don't fit are skipped without notice; only JSON that fails
 * to parse or has no item array gives an error.
 */
#include "app/importer.h"

#include "common/json.h"
#include "common/text.h"


#include <cstdint>
#include <utility>

namespace importer {

namespace {

// Title, username, password, url, notes and category must be present; the type at index 6 and the
// tags at index 7 are optional.
constexpr std::size_t MIN_CSV_FIELDS = 6;

// Drops one carriage return at most, so a second one before it stays in the record.
std::string_view without_carriage_return(std::string_view line) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    return line;
}

// The string member `key` of an object, or `fallback`.
std::string text_member(const json::Value& object, std::string_view key, std::string_view fallback = {}) {
    // A missing member and one of another type, such as null or a number, both give the fallback.
    // An empty string counts as present, so an item named "" keeps its empty title.
    const json::Value* value = json::member(object, key);
    if (value != nullptr && value->is_string()) return value->get<std::string>();
    return std::string(fallback);
}

// The kinds the export writes besides the default; a card's or identity's fields travel as
// the JSON text in the password column, so the kind alone decides how they read back.
bool is_exported_type(std::string_view type) { return type == NOTE_TYPE || type == "card" || type == "identity"; }

// Accepts null so that the result of json::member can be passed in unchecked.
bool is_non_empty_object(const json::Value* value) { return value != nullptr && value->is_object() && !value->empty(); }

// Both readers end here, so an imported entry starts with no TOTP secret and with the default
// custom fields whichever format it came from.
vault::EntryInput imported(std::string title, std::string username, std::string password, std::string url,
                           std::string notes, std::string category, std::string entry_type, std::string tags) {
    return vault::EntryInput{.title = std::move(title),
                             .username = std::move(username),
                             .password = std::move(password),
                             .url = std::move(url),
                             .notes = std::move(notes),
                             .category = std::move(category),
                             .entry_type = std::move(entry_type),
                             .totp_secret = {},
                             .custom_fields = vault::default_custom_fields(),
                             .tags = std::move(tags)};
}

// Returns nothing for an item to be skipped, which the caller doesn't report: one that is no
// object, is empty, or has a type other than 1 or 2.
std::optional<vault::EntryInput> bitwarden_entry(const json::Value& item) {
    if (!is_non_empty_object(&item)) return std::nullopt;
    const json::Value* type = json::member(item, "type");
    const bool whole = type != nullptr && (type->is_number_unsigned() ||
                                           (type->is_number_integer() && type->get<std::int64_t>() >= 0));
    if (!whole) return std::nullopt;
    // The cast keeps the value, because the check above let no negative number through.
    const std::uint64_t kind = type->is_number_unsigned() ? type->get<std::uint64_t>()
                                                          : static_cast<std::uint64_t>(type->get<std::int64_t>());
    std::string title = text_member(item, "name", UNTITLED);
    std::string notes = text_member(item, "notes");

    // A note leaves before the login object is looked at, so its username, password and url are
    // empty even if the item has one.
    if (kind == 2) {
        return imported(std::move(title), {}, {}, {}, std::move(notes), std::string(IMPORT_CATEGORY),
                        std::string(NOTE_TYPE), {});
    }
    if (kind != 1) return std::nullopt;

    std::string username, password, url;
    // A missing or empty login object doesn't drop the item: the entry is made with these three
    // fields empty.
    if (const json::Value* login = json::member(item, "login"); is_non_empty_object(login)) {
        username = text_member(*login, "username");
        password = text_member(*login, "password");
        const json::Value* uris = json::member(*login, "uris");
        // Only the first of several addresses is kept, since the entry has a single url.
        if (uris != nullptr && uris->is_array() && !uris->empty()) url = text_member((*uris)[0], "uri");
    }
    return imported(std::move(title), std::move(username), std::move(password), std::move(url), std::move(notes),
                    std::string(IMPORT_CATEGORY), vault::default_entry_type(), {});
}

}  // namespace

// Walks the line once, with in_quotes deciding whether a comma separates or is text. For example
// a,"b,""c""" gives the two fields a and b,"c". An empty line gives one empty field, not zero.
std::vector<std::string> parse_csv_line(std::string_view line) {
    std::vector<std::string> fields;
    std::string field;
    bool in_quotes = false;
    for (std::size_t i = 0; i < line.size(); ++i) {
        const char c = line[i];
        if (in_quotes) {
            if (c != '"') {
                field += c;
            } else if (i + 1 < line.size() && line[i + 1] == '"') {
                field += '"';
                // Steps over the second quote of the pair, which would otherwise be read as the
                // closing one.
                ++i;
            } else {
                in_quotes = false;
            }
        } else if (c == '"') {
            in_quotes = true;
        } else if (c == ',') {
            fields.push_back(std::move(field));
            // A moved-from string has no guaranteed content, so it is emptied before the next
            // field is collected.
            field.clear();
        } else {
            field += c;
        }
    }
    // The last field has no comma after it to push it; for the same reason "a," yields a and an
    // empty field.
    fields.push_back(std::move(field));
    return fields;
}

// The views point into `content`, which must outlive them. With \n as a line feed, h\n"a\nb",c\nd
// gives three records: h, then "a\nb",c with its inner line feed, then d.
std::vector<std::string_view> csv_records(std::string_view content) {
    std::vector<std::string_view> records;
    std::size_t start = 0;
    while (start < content.size()) {
        // Reads quotes exactly as parse_csv_line does. A line feed stays inside the record only
        // while a quote that opened a field (as export writes them) is open: a stray quote in
        // the middle of an unquoted field must not swallow the lines after it.
        bool in_quotes = false;
        // Tells a quote that opened at the start of a field from one in its middle. Only the first
        // kind may carry the record over a line feed.
        bool quoted_field = false;
        bool field_start = true;
        std::size_t end = std::string_view::npos;
        for (std::size_t i = start; i < content.size(); ++i) {
            const char c = content[i];
            if (in_quotes) {
                if (c == '"') {
                    // Skips a doubled quote as one unit, matching parse_csv_line, so the record
                    // stays inside quotes.
                    if (i + 1 < content.size() && content[i + 1] == '"') ++i;
                    else in_quotes = false;
                } else if (c == '\n' && !quoted_field) {
                    // The open quote stood inside an unquoted field, as in ab"c, so the record
                    // ends at this line feed although in_quotes is still set.
                    end = i;
                    break;
                }
            } else if (c == '\n') {
                end = i;
                break;
            } else if (c == '"') {
                in_quotes = true;
                quoted_field = field_start;
                field_start = false;
            } else {
                // Only a comma makes the next character a field start, so a quote after a leading
                // space counts as one in the middle.
                field_start = c == ',';
            }
        }
        // A quote never closed before the end of the text holds no line feed either.
        if (end == std::string_view::npos && in_quotes) end = content.find('\n', start);
        // No line feed is left, so the rest of the text is the last record.
        if (end == std::string_view::npos) {
            records.push_back(without_carriage_return(content.substr(start)));
            break;
        }
        records.push_back(without_carriage_return(content.substr(start, end - start)));
        // Continues after the line feed. Text that ends in one makes start equal to the size, so
        // no empty record is added at the end.
        start = end + 1;
    }
    return records;
}

bool is_blank(std::string_view record) { return text::trim_white_space(record).empty(); }

std::vector<vault::EntryInput> entries_from_csv(std::string_view content) {
    const std::vector<std::string_view> records = csv_records(content);
    std::vector<vault::EntryInput> entries;
    entries.reserve(records.size());
    // Starts at 1 to pass over the header, whatever it holds; with no records the loop doesn't
    // run.
    for (std::size_t r = 1; r < records.size(); ++r) {
        if (is_blank(records[r])) continue;
        std::vector<std::string> f = parse_csv_line(records[r]);
        if (f.size() < MIN_CSV_FIELDS) continue;
        // The type is checked before it is moved out. Anything but the three exported kinds,
        // including an absent field, becomes the default type.
        std::string entry_type = f.size() > 6 && is_exported_type(f[6]) ? std::move(f[6]) : vault::default_entry_type();
        std::string tags = f.size() > 7 ? std::move(f[7]) : std::string();
        entries.push_back(imported(std::move(f[0]), std::move(f[1]), std::move(f[2]), std::move(f[3]), std::move(f[4]),
                                   std::move(f[5]), std::move(entry_type), std::move(tags)));
    }
    return entries;
}

std::expected<std::vector<vault::EntryInput>, std::string> entries_from_bitwarden(std::string_view content) {
    auto parsed = json::parse_strict(content);
    if (!parsed) return std::unexpected(std::string(ERR_JSON_PREFIX) + parsed.error());
    const json::Value* items = json::member(*parsed, "items");
    // {} is valid JSON but fails here, while {"items": []} succeeds with an empty list.
    if (items == nullptr || !items->is_array()) return std::unexpected(std::string(ERR_BITWARDEN_FORMAT));
    std::vector<vault::EntryInput> entries;
    for (const json::Value& item : *items) {
        if (auto entry = bitwarden_entry(item)) entries.push_back(std::move(*entry));
    }
    return entries;
}

}  // namespace importer
