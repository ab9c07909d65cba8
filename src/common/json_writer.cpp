/*
 * Turns a stream of calls into compact JSON appended to the caller's string. One flag,
 * `needs_comma_`, links the calls: each key or value goes through `separate` first and then sets
 * the flag for what follows. Calls must nest properly, with a `key` before each object member,
 * since neither depth nor position is tracked. Strings go through `append_quoted`, which copies
 * ordinary stretches whole and falls back to the tree writer for invalid UTF-8.
 */
#include "common/json_writer.h"

#include <fmt/format.h>

namespace json {

namespace {

// Length of the well-formed UTF-8 sequence at `at` (shortest form, no surrogates, at most
// U+10FFFF), or 0 when the bytes there are not one.
std::size_t utf8_sequence(std::string_view s, std::size_t at) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
    const unsigned char lead = byte(at);
    std::size_t length = 0;
    // Only the second byte has a range that depends on the lead. E0 9F BF would spell U+07FF,
    // which fits in two bytes; ED A0 80 is the surrogate U+D800; F4 90 80 80 is U+110000, past the
    // end of Unicode.
    unsigned char low = 0x80, high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) length = 2;
    else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        if (lead == 0xE0) low = 0xA0;
        if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        if (lead == 0xF0) low = 0x90;
        if (lead == 0xF4) high = 0x8F;
    } else {
        return 0;
    }
    // A sequence cut off by the end of the text is refused before its later bytes are read.
    if (at + length > s.size()) return 0;
    if (byte(at + 1) < low || byte(at + 1) > high) return 0;
    for (std::size_t i = 2; i < length; ++i) {
        if (byte(at + i) < 0x80 || byte(at + i) > 0xBF) return 0;
    }
    return length;
}

}  // namespace

void append_quoted(std::string& out, std::string_view text) {
    const std::size_t start = out.size();
    out.reserve(start + text.size() + 2);
    out.push_back('"');
    // Start of the stretch not yet copied. It is flushed before each escape and once at the end,
    // so for a"b the a is copied, then \" is written, then b. Valid multi-byte characters simply
    // stay in the stretch.
    std::size_t plain_from = 0;
    std::size_t i = 0;
    while (i < text.size()) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c >= 0x20 && c != '"' && c != '\\' && c < 0x80) {
            ++i;
            continue;
        }
        if (c >= 0x80) {
            const std::size_t length = utf8_sequence(text, i);
            if (length == 0) {
                // Invalid UTF-8 is replaced the way the tree writer replaces it.
                out.resize(start);
                // The roll back to `start` drops the opening quote too, because `write` supplies
                // both quotes and the whole text again.
                out.append(write(Value(std::string(text))));
                return;
            }
            i += length;
            continue;
        }
        out.append(text.data() + plain_from, i - plain_from);
        switch (c) {
            case '"': out.append("\\\""); break;
            case '\\': out.append("\\\\"); break;
            case '\b': out.append("\\b"); break;
            case '\t': out.append("\\t"); break;
            case '\n': out.append("\\n"); break;
            case '\f': out.append("\\f"); break;
            case '\r': out.append("\\r"); break;
            default: fmt::format_to(std::back_inserter(out), "\\u{:04x}", c); break;
        }
        plain_from = ++i;
    }
    out.append(text.data() + plain_from, text.size() - plain_from);
    out.push_back('"');
}

void Writer::separate() {
    if (needs_comma_) out_.push_back(',');
}

void Writer::begin_object() {
    separate();
    out_.push_back('{');
    needs_comma_ = false;
}

void Writer::end_object() {
    out_.push_back('}');
    needs_comma_ = true;
}

void Writer::begin_array() {
    separate();
    out_.push_back('[');
    needs_comma_ = false;
}

// A closed container counts as a value of its parent, so one flag serves any depth: after the
// inner ] of [[1],2] it is set and the 2 gets its comma.
void Writer::end_array() {
    out_.push_back(']');
    needs_comma_ = true;
}

void Writer::key(std::string_view name) {
    separate();
    append_quoted(out_, name);
    out_.push_back(':');
    // Cleared so that the member's value follows the colon without a comma.
    needs_comma_ = false;
}

void Writer::null() {
    separate();
    out_.append("null");
    needs_comma_ = true;
}

void Writer::boolean(bool flag) {
    separate();
    out_.append(flag ? "true" : "false");
    needs_comma_ = true;
}

void Writer::integer(std::int64_t number) {
    separate();
    const fmt::format_int digits(number);
    out_.append(digits.data(), digits.size());
    needs_comma_ = true;
}

void Writer::text(std::string_view value) {
    separate();
    append_quoted(out_, value);
    needs_comma_ = true;
}

void Writer::optional_text(const std::optional<std::string>& value) {
    if (value) text(*value);
    else null();
}

// Walked rather than written whole, so that texts, which most trees are made of, take the
// quick quoting path.
void Writer::value(const Value& tree) {
    if (tree.is_object()) {
        begin_object();
        for (const auto& [name, member] : tree.items()) {
            key(name);
            value(member);
        }
        end_object();
    } else if (tree.is_array()) {
        begin_array();
        for (const Value& item : tree) value(item);
        end_array();
    } else if (tree.is_string()) {
        text(tree.get_ref<const std::string&>());
    } else {
        // Numbers, booleans and null keep the exact form `write` gives them.
        raw(write(tree));
    }
}

void Writer::raw(std::string_view json_text) {
    separate();
    out_.append(json_text);
    needs_comma_ = true;
}

}  // namespace json
