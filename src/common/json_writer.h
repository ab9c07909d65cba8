#pragma once

#include "common/json.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace json {

// Writes compact JSON text straight into a string, byte for byte what `write` makes of the
// same tree, so large results never build a tree first. Commas are placed by the writer.
class Writer {
public:
    explicit Writer(std::string& out) : out_(out) {}

    void begin_object();
    void end_object();
    void begin_array();
    void end_array();
    void key(std::string_view name);

    void null();
    void boolean(bool flag);
    void integer(std::int64_t number);
    void text(std::string_view value);
    void optional_text(const std::optional<std::string>& value);
    // A value held as a tree (records that have no writer of their own).
    void value(const Value& tree);
    // A value already written as compact JSON text.
    void raw(std::string_view json_text);

    template <class T>
    void field(std::string_view name, const T& v) {
        key(name);
        if constexpr (std::is_same_v<T, bool>) boolean(v);
        else if constexpr (std::is_integral_v<T>) integer(static_cast<std::int64_t>(v));
        else if constexpr (std::is_same_v<T, std::optional<std::string>>) optional_text(v);
        else text(v);
    }

private:
    void separate();

    std::string& out_;
    bool needs_comma_ = false;
};

// A result already written as compact JSON text; handed on as is, never parsed again.
struct Text {
    std::string json;
    // For a top-level array written element by element: the offset of each comma between two
    // elements, so a host that cuts a long answer into pieces need not scan the text for them.
    // Empty when the writer did not note them.
    std::vector<std::size_t> commas;
};

// `text` as a JSON string (quotes included) appended to `out`, escaped as `write` escapes it.
void append_quoted(std::string& out, std::string_view text);

}  // namespace json
