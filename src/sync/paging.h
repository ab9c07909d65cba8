#pragma once

#include <fmt/format.h>

#include <cstddef>
#include <string>
#include <string_view>

// Listings read page by page: the hosted service answers no more than PAGE_ROWS rows to one
// request, and says nothing about the rows it left out.
namespace cloud::paging {

inline constexpr std::size_t PAGE_ROWS = 1000;

// `path` (already holding its query and an order that ends on a unique column, so that no row
// falls between two pages) asking for the page that starts at row `offset`.
inline std::string page_path(std::string_view path, std::size_t offset) {
    return fmt::format("{}&limit={}&offset={}", path, PAGE_ROWS, offset);
}

// A page shorter than asked is the last one.
inline bool is_last_page(std::size_t rows) { return rows < PAGE_ROWS; }

}  // namespace cloud::paging
