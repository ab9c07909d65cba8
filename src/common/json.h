#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

// The core's one JSON layer. Records keep their field order (`Value`); free-form objects
// that peers expect in name order use `SortedValue`. Output is always compact, with
// standard escaping and non-ASCII text written as UTF-8.
namespace json {

using Value = nlohmann::ordered_json;
using SortedValue = nlohmann::json;

// Deepest nesting the reader accepts; keeps hostile input from exhausting the stack.
inline constexpr int MAX_DEPTH = 128;

// Parses one JSON text. Refuses trailing data, invalid UTF-8, nesting beyond MAX_DEPTH
// and any object that repeats a key ("duplicate field `{}`"), so records never read a
// silently overwritten value. Integers stay integers; "5.0" and "5e0" are fractions.
std::expected<Value, std::string> parse_strict(std::string_view text);

std::string write(const Value& value);
std::string write(const SortedValue& value);

// The member `key` of an object; nullptr when absent or when `object` is not an object.
const Value* member(const Value& object, std::string_view key);

// A short description of a value for mismatch messages: null, boolean `true`,
// integer `5`, floating point `5.0`, string "x", sequence, map.
std::string describe(const Value& value);
// "invalid type: {}, expected {}".
std::string invalid_type(const Value& value, std::string_view expected);

// Typed reads that refuse every other JSON type; integer reads refuse fractions and
// values outside the type's range.
std::expected<std::string, std::string> to_string(const Value& value);
std::expected<std::int64_t, std::string> to_i64(const Value& value);
std::expected<std::uint64_t, std::string> to_u64(const Value& value);
std::expected<bool, std::string> to_bool(const Value& value);

}  // namespace json
