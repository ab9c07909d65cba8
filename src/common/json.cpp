#include "common/json.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <unordered_set>
#include <vector>

namespace json {

namespace {

struct StrictError {
    std::string message;
};

// nlohmann prefixes its messages with "[json.exception.…] "; the rest is the description.
std::string without_exception_tag(std::string_view what) {
    if (what.starts_with('[')) {
        if (auto end = what.find("] "); end != std::string_view::npos) what.remove_prefix(end + 2);
    }
    return std::string(what);
}

// Syntax errors read "<what went wrong> at line L column C", the position last, as the
// argument-binding and backup texts show it.
std::string syntax_error_text(std::string_view what) {
    std::string text = without_exception_tag(what);
    constexpr std::string_view lead = "parse error at line ";
    if (!text.starts_with(lead)) return text;
    const auto comma = text.find(", column ", lead.size());
    const auto colon = text.find(": ", lead.size());
    if (comma == std::string::npos || colon == std::string::npos || comma > colon) return text;
    const std::string line = text.substr(lead.size(), comma - lead.size());
    const std::string column = text.substr(comma + 9, colon - comma - 9);
    std::string description = text.substr(colon + 2);
    for (std::string_view prefix : {"syntax error while parsing value - ", "syntax error while parsing object - ",
                                    "syntax error while parsing array - ", "syntax error - "}) {
        if (description.starts_with(prefix)) {
            description.erase(0, prefix.size());
            break;
        }
    }
    return fmt::format("{} at line {} column {}", description, line, column);
}

// Builds the document while it is read and refuses, at the point it is read, what the strict
// form forbids. Members are appended without the container's own search; a repeated name is
// found by a scan of the open object while it is small and through a set of its names after.
class StrictBuilder {
public:
    using number_integer_t = Value::number_integer_t;
    using number_unsigned_t = Value::number_unsigned_t;
    using number_float_t = Value::number_float_t;
    using string_t = Value::string_t;
    using binary_t = Value::binary_t;

    bool null() { return place(nullptr); }
    bool boolean(bool v) { return place(v); }
    bool number_integer(number_integer_t v) { return place(v); }
    bool number_unsigned(number_unsigned_t v) { return place(v); }
    bool number_float(number_float_t v, const string_t&) { return place(v); }
    bool string(string_t& v) { return place(std::move(v)); }
    bool binary(binary_t& v) { return place(Value::binary(std::move(v))); }

    bool start_object(std::size_t) {
        open(Value::object());
        // Members are pairs with a constant name, which a growing vector copies in full; the
        // objects of one listing tend to share a size, so the last one's is reserved (capped,
        // so that one wide object cannot make every later one large).
        open_.back().container->get_ref<Value::object_t&>().reserve(std::min(last_object_size_, RESERVE_LIMIT));
        return true;
    }
    bool start_array(std::size_t) { return open(Value::array()); }
    bool end_object() {
        last_object_size_ = open_.back().container->size();
        return close();
    }
    bool end_array() { return close(); }

    bool key(string_t& name) {
        Frame& frame = open_.back();
        auto& members = frame.container->get_ref<Value::object_t&>();
        if (members.size() < SCAN_LIMIT) {
            for (const auto& member : members) {
                if (member.first == name) throw StrictError{fmt::format("duplicate field `{}`", name)};
            }
        } else {
            if (frame.names.empty()) {
                for (const auto& member : members) frame.names.insert(member.first);
            }
            if (!frame.names.insert(name).second) throw StrictError{fmt::format("duplicate field `{}`", name)};
        }
        members.emplace_back(std::move(name), nullptr);
        member_ = &members.back().second;
        return true;
    }

    template <class Exception>
    bool parse_error(std::size_t, const std::string&, const Exception& e) {
        throw e;
    }

    Value take() { return std::move(root_); }

private:
    static constexpr std::size_t SCAN_LIMIT = 32;
    static constexpr std::size_t RESERVE_LIMIT = 64;

    struct Frame {
        Value* container;
        std::unordered_set<std::string> names;  // filled once the object outgrows a scan
    };

    template <class V>
    Value* put(V&& v) {
        if (open_.empty()) {
            root_ = Value(std::forward<V>(v));
            return &root_;
        }
        Value* container = open_.back().container;
        if (container->is_array()) {
            auto& items = container->get_ref<Value::array_t&>();
            items.emplace_back(std::forward<V>(v));
            return &items.back();
        }
        *member_ = Value(std::forward<V>(v));
        return member_;
    }

    template <class V>
    bool place(V&& v) {
        put(std::forward<V>(v));
        return true;
    }

    bool open(Value empty) {
        if (static_cast<int>(open_.size()) >= MAX_DEPTH) throw StrictError{"recursion limit exceeded"};
        Value* container = put(std::move(empty));
        open_.push_back(Frame{container, {}});
        return true;
    }

    bool close() {
        open_.pop_back();
        return true;
    }

    Value root_;
    std::vector<Frame> open_;  // innermost last
    std::size_t last_object_size_ = 0;
    Value* member_ = nullptr;  // the value slot of the last name read
};

template <class J>
std::string dump_compact(const J& value) {
    // Invalid UTF-8 cannot reach here from the core's own texts; replacing it keeps a
    // writer from ever throwing.
    return value.dump(-1, ' ', false, nlohmann::detail::error_handler_t::replace);
}

}  // namespace

std::expected<Value, std::string> parse_strict(std::string_view text) {
    StrictBuilder builder;
    try {
        Value::sax_parse(text.begin(), text.end(), &builder, nlohmann::json::input_format_t::json, true, false);
        return builder.take();
    } catch (const StrictError& e) {
        return std::unexpected(e.message);
    } catch (const nlohmann::json::parse_error& e) {
        return std::unexpected(syntax_error_text(e.what()));
    } catch (const nlohmann::json::exception& e) {
        return std::unexpected(without_exception_tag(e.what()));
    }
}

std::string write(const Value& value) { return dump_compact(value); }
std::string write(const SortedValue& value) { return dump_compact(value); }

const Value* member(const Value& object, std::string_view key) {
    if (!object.is_object()) return nullptr;
    auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

std::string describe(const Value& value) {
    switch (value.type()) {
        case Value::value_t::null: return "null";
        case Value::value_t::boolean: return fmt::format("boolean `{}`", value.get<bool>());
        case Value::value_t::number_integer:
        case Value::value_t::number_unsigned: return fmt::format("integer `{}`", dump_compact(value));
        case Value::value_t::number_float: return fmt::format("floating point `{}`", dump_compact(value));
        case Value::value_t::string: return fmt::format("string {}", dump_compact(value));
        case Value::value_t::array: return "sequence";
        case Value::value_t::object: return "map";
        default: return "value";
    }
}

std::string invalid_type(const Value& value, std::string_view expected) {
    return fmt::format("invalid type: {}, expected {}", describe(value), expected);
}

std::expected<std::string, std::string> to_string(const Value& value) {
    if (!value.is_string()) return std::unexpected(invalid_type(value, "a string"));
    return value.get<std::string>();
}

std::expected<std::int64_t, std::string> to_i64(const Value& value) {
    if (value.is_number_unsigned()) {
        const auto u = value.get<std::uint64_t>();
        if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            return std::unexpected(fmt::format("invalid value: integer `{}`, expected i64", u));
        return static_cast<std::int64_t>(u);
    }
    if (value.is_number_integer()) return value.get<std::int64_t>();
    return std::unexpected(invalid_type(value, "i64"));
}

std::expected<std::uint64_t, std::string> to_u64(const Value& value) {
    if (value.is_number_unsigned()) return value.get<std::uint64_t>();
    if (value.is_number_integer())
        return std::unexpected(fmt::format("invalid value: integer `{}`, expected u64", value.get<std::int64_t>()));
    return std::unexpected(invalid_type(value, "u64"));
}

std::expected<bool, std::string> to_bool(const Value& value) {
    if (!value.is_boolean()) return std::unexpected(invalid_type(value, "a boolean"));
    return value.get<bool>();
}

}  // namespace json
