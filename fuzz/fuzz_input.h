#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <utility>

namespace fuzz {

inline std::string_view text(const std::uint8_t* data, std::size_t size) {
    return {reinterpret_cast<const char*>(data), size};
}

// The input cut at its first line feed: a name or selector before, the payload after.
inline std::pair<std::string_view, std::string_view> split_line(std::string_view input) {
    const std::size_t eol = input.find('\n');
    if (eol == std::string_view::npos) return {input, {}};
    return {input.substr(0, eol), input.substr(eol + 1)};
}

}  // namespace fuzz
