#pragma once

#include "common/json.h"

#include <fmt/format.h>

#include <array>
#include <cstddef>
#include <expected>
#include <string>
#include <string_view>
#include <type_traits>

// Reading fixed records from JSON the way the page and the extension send them: an object
// with the fields by name (any order, other keys ignored) or an array of the fields in order.
namespace json {

template <class R>
struct Field {
    std::string_view name;
    std::expected<void, std::string> (*read)(const Value&, R&);
    // Sets the field when the record leaves it out; a field without one is required.
    void (*fill_default)(R&) = nullptr;
    // Reads like `read` from a value the caller gives up, moving out what it keeps; used when
    // set and the record is read from an rvalue, so that long listings copy no text.
    std::expected<void, std::string> (*take)(Value&, R&) = nullptr;
};

// Whether a field's own error is reported as is or after the field's name ("url: …").
enum class FieldErrors { AsIs, Named };

// Every field without a default is required; a repeated field, a missing one (the first in
// declaration order), a wrong length or a field of the wrong type is refused with the reader's wording.
template <class R, std::size_t N, class V>
std::expected<R, std::string> read_record_from(V& value, std::string_view record_name,
                                               const std::array<Field<R>, N>& fields, FieldErrors errors) {
    R record{};
    auto read_field = [&](const Field<R>& field, V& item) -> std::expected<void, std::string> {
        std::expected<void, std::string> read;
        if constexpr (std::is_const_v<V>) read = field.read(item, record);
        else read = field.take != nullptr ? field.take(item, record) : field.read(item, record);
        if (!read && errors == FieldErrors::Named)
            return std::unexpected(fmt::format("{}: {}", field.name, read.error()));
        return read;
    };
    if (value.is_object()) {
        std::array<bool, N> present{};
        for (auto&& [key, item] : value.items()) {
            for (std::size_t f = 0; f < N; ++f) {
                if (key != fields[f].name) continue;
                if (present[f]) return std::unexpected(fmt::format("duplicate field `{}`", key));
                if (auto read = read_field(fields[f], item); !read) return std::unexpected(read.error());
                present[f] = true;
            }
        }
        for (std::size_t f = 0; f < N; ++f) {
            if (present[f]) continue;
            if (!fields[f].fill_default) return std::unexpected(fmt::format("missing field `{}`", fields[f].name));
            fields[f].fill_default(record);
        }
        return record;
    }
    if (value.is_array()) {
        const std::size_t count = value.size();
        for (std::size_t f = 0; f < N && f < count; ++f) {
            if (auto read = read_field(fields[f], value[f]); !read) return std::unexpected(read.error());
        }
        for (std::size_t f = count; f < N; ++f) {
            if (!fields[f].fill_default)
                return std::unexpected(fmt::format("invalid length {}, expected struct {} with {} element{}", count,
                                                   record_name, N, N == 1 ? "" : "s"));
            fields[f].fill_default(record);
        }
        if (count > N) return std::unexpected(fmt::format("invalid length {}, expected fewer elements in array", count));
        return record;
    }
    return std::unexpected(invalid_type(value, fmt::format("struct {}", record_name)));
}

template <class R, std::size_t N>
std::expected<R, std::string> read_record(const Value& value, std::string_view record_name,
                                          const std::array<Field<R>, N>& fields,
                                          FieldErrors errors = FieldErrors::AsIs) {
    return read_record_from(value, record_name, fields, errors);
}

// The same from a value the caller gives up: fields that can take their text move it out.
template <class R, std::size_t N>
std::expected<R, std::string> read_record(Value&& value, std::string_view record_name,
                                          const std::array<Field<R>, N>& fields,
                                          FieldErrors errors = FieldErrors::AsIs) {
    return read_record_from(value, record_name, fields, errors);
}

template <class M>
struct MemberOf;
template <class R, class T>
struct MemberOf<T R::*> {
    using Record = R;
};

// `field` made optional: a record that leaves it out gets `fill`'s value.
template <class R>
Field<R> optional_field(Field<R> field, void (*fill)(R&)) {
    field.fill_default = fill;
    return field;
}

// A text field stored in `Member`.
template <auto Member>
Field<typename MemberOf<decltype(Member)>::Record> text_field(std::string_view name) {
    using R = typename MemberOf<decltype(Member)>::Record;
    return {name,
            [](const Value& v, R& record) -> std::expected<void, std::string> {
                auto text = to_string(v);
                if (!text) return std::unexpected(text.error());
                record.*Member = std::move(*text);
                return {};
            },
            nullptr,
            [](Value& v, R& record) -> std::expected<void, std::string> {
                if (!v.is_string()) return std::unexpected(to_string(v).error());
                record.*Member = std::move(v.get_ref<std::string&>());
                return {};
            }};
}

// A boolean field stored in `Member`.
template <auto Member>
Field<typename MemberOf<decltype(Member)>::Record> flag_field(std::string_view name) {
    using R = typename MemberOf<decltype(Member)>::Record;
    return {name, [](const Value& v, R& record) -> std::expected<void, std::string> {
                auto flag = to_bool(v);
                if (!flag) return std::unexpected(flag.error());
                record.*Member = *flag;
                return {};
            }};
}

}  // namespace json
