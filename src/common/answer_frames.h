#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

// A large array answer cut into several smaller arrays, one a line, so the page can parse
// each piece while the rest is still on its way and join them into the same array.
namespace answer_frames {

// The media type of a framed answer; a page that can read one asks for it in `Accept`.
inline constexpr std::string_view MEDIA_TYPE = "application/x-tessarine-frames";
inline constexpr std::size_t PIECE_BYTES = 64 * 1024;

// Where a compact JSON array is cut into pieces of about `piece_bytes`: its brackets and the
// commas between elements where one piece ends and the next begins. Nothing in the cases where
// `frame` leaves the text as it is.
struct Cuts {
    std::size_t open = 0;
    std::size_t close = 0;
    std::vector<std::size_t> commas;
};
std::optional<Cuts> cut(std::string_view json_text, std::size_t piece_bytes = PIECE_BYTES);
// The same cuts taken from the commas between the elements of a compact array, where its
// writer noted them (ascending offsets into `json_text`), without reading the text.
std::optional<Cuts> cut_at(std::string_view json_text, std::span<const std::size_t> commas,
                           std::size_t piece_bytes = PIECE_BYTES);

// The framed form of a compact JSON text whose top level is an array: consecutive elements
// in pieces of about `piece_bytes`, each a valid array on a line of its own. Nothing when the
// text is not an array, holds a raw line break, or fits in one piece: it then goes as it is.
std::optional<std::string> frame(std::string_view json_text, std::size_t piece_bytes = PIECE_BYTES);

// Whether an `Accept` header value names the framed media type.
bool accepted(std::string_view accept_header);

}  // namespace answer_frames
