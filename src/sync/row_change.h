#pragma once

#include "cloud/client.h"
#include "common/json.h"

#include <string_view>

// Writes that must change a row. The hosted database answers an UPDATE or DELETE that its
// row-level security filters out with a 2xx status and no row, so such a write asks for the
// changed rows back and reads an empty answer as the refusal it is.
namespace cloud::row_change {

inline constexpr std::string_view PREFER = "return=representation";

// A 2xx answer holding no row becomes a bare 403, which each caller words as its refusal.
inline client::HttpResponse refusal_when_no_row(client::HttpResponse response) {
    if (!response.ok()) return response;
    auto rows = json::parse_strict(response.body);
    if (rows && rows->is_array() && rows->empty()) return {403, "", true};
    return response;
}

}  // namespace cloud::row_change
