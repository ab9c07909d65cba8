#include "common/answer_frames.h"

#include <cstring>

namespace answer_frames {
namespace {

constexpr std::string_view WHITESPACE = " \t\r\n";
constexpr std::string_view STRUCTURE = "\"[]{},";
constexpr std::string_view PIECE_BREAK = "]\n[";

// The position just past the string that opens at `quote`, or npos when it never closes.
std::size_t past_string(std::string_view text, std::size_t quote) {
    for (std::size_t at = quote + 1;;) {
        at = text.find_first_of("\"\\", at);
        if (at == std::string_view::npos) return at;
        if (text[at] == '"') return at + 1;
        at += 2;
    }
}

}  // namespace

std::optional<std::string> frame(std::string_view json_text, std::size_t piece_bytes) {
    const std::size_t open = json_text.find_first_not_of(WHITESPACE);
    if (open == std::string_view::npos || json_text[open] != '[') return std::nullopt;
    // A line break is the piece separator, so a text that already holds one keeps its shape.
    if (std::memchr(json_text.data(), '\n', json_text.size()) != nullptr) return std::nullopt;

    std::string out;
    std::size_t copied = open;  // json_text[copied, at) is still to be appended
    std::size_t piece_start = open;
    int depth = 0;
    for (std::size_t at = open; at < json_text.size();) {
        at = json_text.find_first_of(STRUCTURE, at);
        if (at == std::string_view::npos) return std::nullopt;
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
                if (out.empty()) return std::nullopt;
                if (json_text.find_first_not_of(WHITESPACE, at + 1) != std::string_view::npos) return std::nullopt;
                out.append(json_text.substr(copied, at + 1 - copied));
                return out;
            }
            break;
        case ',':
            if (depth == 1 && at - piece_start >= piece_bytes) {
                if (out.empty()) out.reserve(json_text.size() + json_text.size() / piece_bytes * PIECE_BREAK.size() + 16);
                out.append(json_text.substr(copied, at - copied));
                out.append(PIECE_BREAK);
                copied = at + 1;
                piece_start = at;
            }
            break;
        }
        ++at;
    }
    return std::nullopt;
}

bool accepted(std::string_view accept_header) { return accept_header.find(MEDIA_TYPE) != std::string_view::npos; }

}  // namespace answer_frames
