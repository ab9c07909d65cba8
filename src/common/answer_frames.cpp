#include "common/answer_frames.h"

#include <array>
#include <cstring>

namespace answer_frames {
namespace {

constexpr std::string_view WHITESPACE = " \t\r\n";
constexpr std::string_view PIECE_BREAK = "]\n[";

constexpr std::array<bool, 256> STRUCTURE = [] {
    std::array<bool, 256> table{};
    for (const unsigned char c : std::string_view("\"[]{},")) table[c] = true;
    return table;
}();

// The position just past the string that opens at `quote`, or npos when it never closes.
// Texts are most of a list, so their closing quote is found by memchr: a quote is escaped
// when an odd number of backslashes runs up to it.
std::size_t past_string(std::string_view text, std::size_t quote) {
    const char* data = text.data();
    for (std::size_t at = quote + 1;;) {
        const void* hit = std::memchr(data + at, '"', text.size() - at);
        if (hit == nullptr) return std::string_view::npos;
        const std::size_t end = static_cast<const char*>(hit) - data;
        std::size_t run = end;
        while (run > quote + 1 && data[run - 1] == '\\') --run;
        if ((end - run) % 2 == 0) return end + 1;
        at = end + 1;
    }
}

// Where a piece ends: at the first comma between elements once it has reached `piece_bytes`.
void cut_if_full(Cuts& cuts, std::size_t& piece_start, std::size_t comma, std::size_t piece_bytes) {
    if (comma - piece_start < piece_bytes) return;
    cuts.commas.push_back(comma);
    piece_start = comma;
}

}  // namespace

std::optional<Cuts> cut(std::string_view json_text, std::size_t piece_bytes) {
    // Most answers fit in one piece; they need no scan to be sent as they are.
    if (json_text.size() <= piece_bytes) return std::nullopt;
    const std::size_t open = json_text.find_first_not_of(WHITESPACE);
    if (open == std::string_view::npos || json_text[open] != '[') return std::nullopt;
    // A line break is the framed form's separator, so a text that already holds one keeps its shape.
    if (std::memchr(json_text.data(), '\n', json_text.size()) != nullptr) return std::nullopt;

    Cuts cuts;
    cuts.open = open;
    std::size_t piece_start = open;
    int depth = 0;
    for (std::size_t at = open; at < json_text.size();) {
        while (at < json_text.size() && !STRUCTURE[static_cast<unsigned char>(json_text[at])]) ++at;
        if (at == json_text.size()) return std::nullopt;
        switch (json_text[at]) {
        case '"':
            at = past_string(json_text, at);
            if (at == std::string_view::npos) return std::nullopt;
            continue;
        case '[':
        case '{':
            ++depth;
            break;
        case ']':
        case '}':
            if (--depth == 0) {
                if (cuts.commas.empty()) return std::nullopt;
                if (json_text.find_first_not_of(WHITESPACE, at + 1) != std::string_view::npos) return std::nullopt;
                cuts.close = at;
                return cuts;
            }
            break;
        case ',':
            if (depth == 1) cut_if_full(cuts, piece_start, at, piece_bytes);
            break;
        }
        ++at;
    }
    return std::nullopt;
}

std::optional<Cuts> cut_at(std::string_view json_text, std::span<const std::size_t> commas,
                           std::size_t piece_bytes) {
    if (json_text.size() <= piece_bytes || commas.empty()) return std::nullopt;
    if (json_text.front() != '[' || json_text.back() != ']') return std::nullopt;
    Cuts cuts;
    cuts.close = json_text.size() - 1;
    std::size_t piece_start = 0;
    std::size_t previous = 0;
    for (const std::size_t comma : commas) {
        // Offsets that are not commas inside the brackets, in order, are not this text's.
        if (comma <= previous || comma >= cuts.close || json_text[comma] != ',') return std::nullopt;
        cut_if_full(cuts, piece_start, comma, piece_bytes);
        previous = comma;
    }
    if (cuts.commas.empty()) return std::nullopt;
    return cuts;
}

std::optional<std::string> frame(std::string_view json_text, std::size_t piece_bytes) {
    const auto cuts = cut(json_text, piece_bytes);
    if (!cuts) return std::nullopt;
    std::string out;
    out.reserve(cuts->close + 1 - cuts->open + cuts->commas.size() * PIECE_BREAK.size());
    std::size_t from = cuts->open;
    for (const std::size_t comma : cuts->commas) {
        out.append(json_text.substr(from, comma - from));
        out.append(PIECE_BREAK);
        from = comma + 1;
    }
    out.append(json_text.substr(from, cuts->close + 1 - from));
    return out;
}

bool accepted(std::string_view accept_header) { return accept_header.find(MEDIA_TYPE) != std::string_view::npos; }

}  // namespace answer_frames
