#include "common/json.h"

#include <fmt/format.h>

#include <limits>
#include <set>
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

template <class J>
std::string dump_compact(const J& value) {
    // Invalid UTF-8 cannot reach here from the core's own texts; replacing it keeps a
    // writer from ever throwing.
    return value.dump(-1, ' ', false, nlohmann::detail::error_handler_t::replace);
}

}  // namespace

std::expected<Value, std::string> parse_strict(std::string_view text) {
    // One set of seen keys per open object, innermost last.
    std::vector<std::set<std::string>> open_objects;
    int depth = 0;
    auto callback = [&](int, nlohmann::json::parse_event_t event, Value& parsed) -> bool {
        using Event = nlohmann::json::parse_event_t;
        switch (event) {
            case Event::object_start:
            case Event::array_start:
                if (++depth > MAX_DEPTH) throw StrictError{"recursion limit exceeded"};
                if (event == Event::object_start) open_objects.emplace_back();
                break;
            case Event::object_end:
            case Event::array_end:
                --depth;
                if (event == Event::object_end) open_objects.pop_back();
                break;
            case Event::key: {
                const auto& key = parsed.get_ref<const std::string&>();
                if (!open_objects.back().insert(key).second)
                    throw StrictError{fmt::format("duplicate field `{}`", key)};
                break;
            }
            case Event::value:
                break;
        }
        return true;
    };
    try {
        return Value::parse(text.begin(), text.end(), callback, true, false);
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
