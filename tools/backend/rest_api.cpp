/*
 * Answers /rest/v1 requests in the manner of PostgREST over rows held in memory as JSON objects. A
 * table request passes the API key check and the caller lookup, then, under state.mutex, has its
 * query string parsed into a Query that drives a select, insert, update or delete. These share
 * state.rows, the table definitions with their per-row policies, and row_index, a cache of primary
 * key positions that must be cleared or rebuilt when rows move. Procedure calls pass the same two
 * checks and then run a registered function.
 */
#include "internal.h"

#include "cloud/telemetry.h"
#include "common/clock.h"
#include "common/json_writer.h"

#include <fmt/format.h>

#include <algorithm>
#include <ctime>

namespace backend {

namespace {

using Row = json::Value;

// Builds a row policy: the caller must be signed in and `column` must hold the caller's id as a
// string. A missing or non-string owner matches nobody. The lambda owns its copy of the name
// because the policy outlives this call.
std::function<bool(const Row&, const Caller&)> owned_by(std::string column) {
    return [column = std::move(column)](const Row& row, const Caller& caller) {
        const json::Value* owner = json::member(row, column);
        return !caller.anonymous() && owner != nullptr && owner->is_string() && *owner == caller.user_id;
    };
}

// Describes a text column, nullable and null by default unless told otherwise. `value` matters
// only with Default::Value, the one fill for which default_value reads it.
Column text(std::string name, bool nullable = true, Default fill = Default::Null, json::Value value = nullptr) {
    return {std::move(name), ColumnType::Text, nullable, fill, std::move(value)};
}

// Nullability follows from the fill: a column with Default::Null accepts null, while one with
// Default::Now is filled when left out but refuses a null sent explicitly.
Column timestamp(std::string name, Default fill = Default::Null) {
    return {std::move(name), ColumnType::Timestamp, fill == Default::Null, fill, nullptr};
}

// timestamptz input as PostgreSQL in UTC takes it: RFC 3339, or a date and time without an
// offset (SQLite's CURRENT_TIMESTAMP form), which reads as UTC.
std::optional<clock_util::TimePoint> read_timestamptz(std::string_view text) {
    if (auto t = clock_util::parse_rfc3339(text)) return t;
    // Second try for text without an offset: a time ending in 12:30:00 is parsed again as
    // 12:30:00+00:00.
    return clock_util::parse_rfc3339(std::string(text) + "+00:00");
}

// Returns a pointer into table.columns, or null for an unknown name. Code that works on a parsed
// Query dereferences the result untested for filter and order columns, because parse_query has
// already refused unknown ones.
const Column* find_column(const TableDef& table, std::string_view name) {
    for (const Column& c : table.columns) {
        if (c.name == name) return &c;
    }
    return nullptr;
}

Reply missing_column(const TableDef& table, std::string_view name) {
    return rest_error(400, "42703", fmt::format("column {}.{} does not exist", table.name, name));
}

// Checks one value against its column and returns the form to store, or the reply that refuses it.
// Types are not converted: the string "5" for an Int column is refused with 22P02. Timestamps are
// the one type that gets rewritten.
std::expected<json::Value, Reply> normalise(const TableDef& table, const Column& column, const json::Value& value) {
    // Null is settled before the switch, so the type cases below never meet it.
    if (value.is_null()) {
        if (!column.nullable) {
            return std::unexpected(rest_error(
                400, "23502",
                fmt::format("null value in column \"{}\" of relation \"{}\" violates not-null constraint", column.name,
                            table.name)));
        }
        return value;
    }
    const auto bad = [&](std::string_view type) {
        return std::unexpected(rest_error(400, "22P02", fmt::format("invalid input syntax for type {}: \"{}\"", type,
                                                                    value.is_string() ? value.get<std::string>()
                                                                                      : json::write(value))));
    };
    switch (column.type) {
        case ColumnType::Text:
            if (!value.is_string()) return bad("text");
            return value;
        case ColumnType::Bool:
            if (!value.is_boolean()) return bad("boolean");
            return value;
        case ColumnType::Int:
            if (!value.is_number_integer()) return bad("bigint");
            return value;
        case ColumnType::Json: return value;
        case ColumnType::Timestamp: {
            const auto t = value.is_string() ? read_timestamptz(value.get<std::string>()) : std::nullopt;
            if (!t) {
                return std::unexpected(rest_error(
                    400, "22007", fmt::format("invalid input syntax for type timestamp with time zone: \"{}\"",
                                              value.is_string() ? value.get<std::string>() : json::write(value))));
            }
            // Stored as UTC text whatever offset came in: 12:00:00+02:00 becomes 10:00:00+00:00.
            return json::Value(pg_timestamp(*t));
        }
    }
    return value;
}

// Supplies the value of a column the input left out. None and Null both give null here; the
// difference shows in do_insert, which passes the result through normalise, so a non-nullable
// column without a default is refused with 23502. The same happens to an anonymous caller where
// the fill is Default::Caller and null is not allowed.
json::Value default_value(const Column& column, const Caller& caller) {
    switch (column.fill) {
        case Default::None:
        case Default::Null: return nullptr;
        case Default::Uuid: return cloud::telemetry::random_uuid_v4();
        case Default::Now: return pg_timestamp(clock_util::now());
        case Default::Caller: return caller.anonymous() ? json::Value(nullptr) : json::Value(caller.user_id);
        case Default::Value: return column.value;
    }
    return nullptr;
}

// PostgreSQL's answer to a row that breaks the check constraint `constraint`.
Reply check_violation(const TableDef& table, const Row& row, std::string_view constraint) {
    // Values follow the order of table.columns, with strings unquoted and a missing field shown as
    // null.
    std::string values;
    for (const Column& column : table.columns) {
        const json::Value* v = json::member(row, column.name);
        if (!values.empty()) values += ", ";
        values += v == nullptr || v->is_null() ? "null" : (v->is_string() ? v->get<std::string>() : json::write(*v));
    }
    return rest_error(400, "23514",
                      fmt::format("new row for relation \"{}\" violates check constraint \"{}\"", table.name, constraint),
                      fmt::format("Failing row contains ({}).", values));
}

// An empty result means the row may be stored, either because the table has no check or because
// its check accepted the row.
std::optional<Reply> broken_check(const State& state, const TableDef& table, const Row& row) {
    const auto check = state.checks.find(table.name);
    return check == state.checks.end() ? std::nullopt : check->second(table, row);
}

// One condition on a column. The parameter view_count=not.gte.5 becomes column view_count, op gte,
// arg 5 and negate true. The argument stays text until compare reads it according to the column or
// the stored value.
struct Filter {
    std::string column, op, arg;
    bool negate = false;
};

// The parsed query string, passed unchanged to the routine that serves the method. Names in
// filters and order exist in the table; select may also hold "*".
struct Query {
    std::vector<Filter> filters;
    std::vector<std::string> select;  // empty: every column
    std::vector<std::pair<std::string, bool>> order;  // column, descending
    // Unset when the client gave no limit; do_select may still apply state.max_rows.
    std::optional<std::size_t> limit;
    std::size_t offset = 0;
    std::vector<std::string> on_conflict;
    // Records only that `columns` was present, which turns off do_insert's test that the objects
    // of an array share the same keys.
    bool columns_given = false;
};

// Cuts at each separator, trims spaces from both ends of a part and drops parts left empty, so "a,
// b,,c" gives a, b and c, and empty text gives an empty list.
std::vector<std::string> split(std::string_view text, char sep) {
    std::vector<std::string> out;
    std::size_t start = 0;
    for (;;) {
        const std::size_t at = text.find(sep, start);
        std::string part(text.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
        while (!part.empty() && part.front() == ' ') part.erase(part.begin());
        while (!part.empty() && part.back() == ' ') part.pop_back();
        if (!part.empty()) out.push_back(std::move(part));
        if (at == std::string_view::npos) break;
        start = at + 1;
    }
    return out;
}

// Stops at the first parameter it cannot accept. Names other than the reserved ones handled first
// are filters on the column of that name, and a repeated name adds a filter each time:
// view_count=gt.1&view_count=lt.5 keeps rows with 2 to 4.
std::expected<Query, Reply> parse_query(const TableDef& table, const httplib::Request& req) {
    Query q;
    static const std::vector<std::string> ops = {"eq", "neq", "gt", "gte", "lt", "lte", "is", "in"};
    for (const auto& [key, value] : req.params) {
        if (key == "select") {
            // A lone "*" leaves the list empty, which whole_rows reads as a request for complete
            // rows.
            if (value != "*") {
                for (std::string& c : split(value, ',')) {
                    if (c != "*" && find_column(table, c) == nullptr) return std::unexpected(missing_column(table, c));
                    q.select.push_back(std::move(c));
                }
            }
        } else if (key == "order") {
            for (const std::string& term : split(value, ',')) {
                // "created_at.desc" splits into the column name and its modifier; a term without a
                // "desc" part sorts ascending.
                const auto parts = split(term, '.');
                if (parts.empty() || find_column(table, parts[0]) == nullptr) {
                    return std::unexpected(missing_column(table, parts.empty() ? term : parts[0]));
                }
                q.order.emplace_back(parts[0], std::ranges::find(parts, "desc") != parts.end());
            }
        } else if (key == "limit" || key == "offset") {
            // Parsed as a signed number so that -1 can be refused here; converted straight to
            // size_t it would become a huge limit or offset.
            const auto n = database::parse_i64(value);
            if (!n || *n < 0) return std::unexpected(rest_error(400, "PGRST100", fmt::format("\"{}\" is not a valid {}", value, key)));
            if (key == "limit") q.limit = static_cast<std::size_t>(*n);
            else q.offset = static_cast<std::size_t>(*n);
        } else if (key == "on_conflict") {
            q.on_conflict = split(value, ',');
        } else if (key == "columns") {
            q.columns_given = true;
        } else {
            if (find_column(table, key) == nullptr) return std::unexpected(missing_column(table, key));
            Filter f{key, "", "", false};
            std::string_view rest = value;
            if (rest.starts_with("not.")) {
                f.negate = true;
                rest.remove_prefix(4);
            }
            // Only the first dot separates operator from argument, so "eq.a.b" gives op eq and arg
            // "a.b". Unknown operators are refused below, which is why matches has no branch for
            // them.
            const std::size_t dot = rest.find('.');
            f.op = std::string(rest.substr(0, dot));
            if (dot == std::string_view::npos || std::ranges::find(ops, f.op) == ops.end()) {
                return std::unexpected(rest_error(400, "PGRST100", fmt::format("failed to parse filter ({})", value),
                                                  "unexpected operator"));
            }
            f.arg = std::string(rest.substr(dot + 1));
            q.filters.push_back(std::move(f));
        }
    }
    return q;
}

// -1, 0, 1; nothing when the two cannot be compared (SQL's unknown).
std::optional<int> compare(const Column& column, const json::Value& value, std::string_view arg) {
    // Null compares as unknown with anything, itself included; `is` is the operator that finds it.
    if (value.is_null()) return std::nullopt;
    // Timestamps are compared as instants rather than as text, so 12:00:00+02:00 and
    // 10:00:00+00:00 count as equal.
    if (column.type == ColumnType::Timestamp && value.is_string()) {
        const auto a = read_timestamptz(value.get<std::string>());
        const auto b = read_timestamptz(arg);
        if (!a || !b) return std::nullopt;
        return *a < *b ? -1 : (*a > *b ? 1 : 0);
    }
    if (value.is_boolean()) {
        if (arg != "true" && arg != "false") return std::nullopt;
        return value.get<bool>() == (arg == "true") ? 0 : 1;
    }
    // Integers compare by value: 9 is below 10 here, while the text comparison further down would
    // put "10" before "9". An argument that is not an integer leaves the result unknown.
    if (value.is_number_integer()) {
        const auto n = database::parse_i64(arg);
        if (!n) return std::nullopt;
        const auto v = value.get<std::int64_t>();
        return v < *n ? -1 : (v > *n ? 1 : 0);
    }
    // Strings compare byte by byte, without any locale; other JSON values compare by their
    // serialised text.
    const std::string text = value.is_string() ? value.get<std::string>() : json::write(value);
    const int c = text.compare(arg);
    return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

// Applies one filter to one row. A field absent from the row counts as null, so rows lacking a
// column behave like rows that hold null in it.
bool matches(const TableDef& table, const Row& row, const Filter& f) {
    const Column& column = *find_column(table, f.column);
    const json::Value* found = json::member(row, f.column);
    static const json::Value null_value = nullptr;
    const json::Value& value = found != nullptr ? *found : null_value;
    bool result = false;
    // Handled apart from the comparison operators because compare reports null as unknown and
    // could never confirm it.
    if (f.op == "is") {
        if (f.arg == "null") result = value.is_null();
        else if (f.arg == "true" || f.arg == "false") result = value.is_boolean() && value.get<bool>() == (f.arg == "true");
    } else if (f.op == "in") {
        // The argument (a,"b") first loses its parentheses, then splits at commas, and each item
        // loses its surrounding quotes.
        std::string_view list = f.arg;
        if (list.starts_with('(') && list.ends_with(')')) list = list.substr(1, list.size() - 2);
        for (std::string item : split(list, ',')) {
            if (item.size() >= 2 && item.front() == '"' && item.back() == '"') item = item.substr(1, item.size() - 2);
            // An unknown comparison is an empty optional, which is not equal to 0, so such an item
            // does not match.
            result = result || compare(column, value, item) == 0;
        }
    } else {
        const auto c = compare(column, value, f.arg);
        // Must return before the negation at the end, because in SQL the negation of unknown is
        // still unknown: a row whose expires_at is null passes neither gt nor not.gt.
        if (!c) return false;
        if (f.op == "eq") result = *c == 0;
        if (f.op == "neq") result = *c != 0;
        if (f.op == "gt") result = *c > 0;
        if (f.op == "gte") result = *c >= 0;
        if (f.op == "lt") result = *c < 0;
        if (f.op == "lte") result = *c <= 0;
    }
    return f.negate ? !result : result;
}

// The read policy comes before the filters. Updates and deletes go through here too, so a row the
// caller cannot read is passed over there as if it did not exist.
bool selected(const TableDef& table, const Row& row, const Caller& caller, const Query& q) {
    if (!table.can_read(row, caller)) return false;
    return std::ranges::all_of(q.filters, [&](const Filter& f) { return matches(table, row, f); });
}

// A "*" anywhere in the list wins over the columns named beside it.
bool whole_rows(const Query& q) { return q.select.empty() || std::ranges::find(q.select, "*") != q.select.end(); }

json::Value project(const Row& row, const Query& q) {
    if (whole_rows(q)) return row;
    json::Value out = json::Value::object();
    for (const std::string& c : q.select) {
        const json::Value* v = json::member(row, c);
        // A selected column that the row lacks is returned as null, so the reply's objects share
        // the same keys.
        out[c] = v != nullptr ? *v : json::Value(nullptr);
    }
    return out;
}

// What the Prefer headers ask of a write: whether to send the rows back, and how to treat a key
// that already exists. If both resolutions are given, ignore wins, since do_insert tests it first.
struct Prefer {
    bool representation = false;
    bool merge = false;
    bool ignore = false;
};

Prefer read_prefer(const httplib::Request& req) {
    Prefer p;
    // The header may occur several times, and each occurrence may be a comma-separated list. The
    // tokens found are combined, and unknown ones have no effect.
    const auto count = req.get_header_value_count("Prefer");
    for (std::size_t i = 0; i < count; ++i) {
        for (const std::string& token : split(req.get_header_value("Prefer", i), ',')) {
            if (token == "return=representation") p.representation = true;
            if (token == "resolution=merge-duplicates") p.merge = true;
            if (token == "resolution=ignore-duplicates") p.ignore = true;
        }
    }
    return p;
}

Reply rls_violation(const TableDef& table, const Caller& caller) {
    return rest_error(caller.anonymous() ? 401 : 403, "42501",
                      fmt::format("new row violates row-level security policy for table \"{}\"", table.name));
}

// A JSON array of `count` rows, each whole or as the query projects it. Written row by row,
// so that answering with whole rows never copies them.
template <class RowAt>
std::string rows_text(std::size_t count, const Query& q, RowAt row_at) {
    std::string body;
    // The writer appends to body through a reference, so body must outlive it and is complete JSON
    // only after end_array.
    json::Writer out(body);
    out.begin_array();
    for (std::size_t i = 0; i < count; ++i) {
        if (whole_rows(q)) out.value(row_at(i));
        else out.value(project(row_at(i), q));
    }
    out.end_array();
    return body;
}

// Without return=representation the body is empty and the status is empty_status. Updates and
// deletes pass 204 for it, while inserts pass 201 both times.
Reply rows_reply(int status, const std::vector<Row>& list, const Query& q, const Prefer& prefer, int empty_status) {
    if (!prefer.representation) return {empty_status, ""};
    return {status, rows_text(list.size(), q, [&](std::size_t i) -> const Row& { return list[i]; })};
}

std::expected<json::Value, Reply> parse_body(const httplib::Request& req) {
    // An empty body reads as an empty object, so a procedure can be called without arguments and a
    // table POST without a body asks for a row of defaults.
    auto parsed = json::parse_strict(req.body.empty() ? "{}" : req.body);
    if (!parsed) {
        return std::unexpected(rest_error(400, "PGRST102", "Empty or invalid json", json::Value(parsed.error())));
    }
    return std::move(*parsed);
}

// True when the rows agree in each named column. A null or missing value equals nothing, not even
// another null, so rows with null in a unique column do not clash, as in SQL.
bool same_key(const Row& a, const Row& b, const std::vector<std::string>& columns) {
    return std::ranges::all_of(columns, [&](const std::string& c) {
        const json::Value* x = json::member(a, c);
        const json::Value* y = json::member(b, c);
        return x != nullptr && y != nullptr && !x->is_null() && *x == *y;
    });
}

// The position of the row whose primary key is `key`, through the table's index. The index
// is rebuilt when it no longer matches the rows (another handler wrote them directly).
std::optional<std::size_t> find_by_key(State& state, const TableDef& table, const json::Value& key) {
    if (!key.is_string()) return std::nullopt;
    std::vector<Row>& rows = state.rows[table.name];
    auto& index = state.row_index[table.name];
    // The two optionals answer different questions: the outer one is empty when the index proves
    // stale, the inner one when the index fits but does not hold the key. Stale means that the
    // sizes differ, the position lies past the end, or the row found there has another key.
    const auto look = [&]() -> std::optional<std::optional<std::size_t>> {
        if (index.size() != rows.size()) return std::nullopt;
        const auto it = index.find(key.get<std::string>());
        if (it == index.end()) return std::optional<std::size_t>{};
        if (it->second >= rows.size()) return std::nullopt;
        const json::Value* at = json::member(rows[it->second], table.primary_key);
        if (at == nullptr || *at != key) return std::nullopt;
        return std::optional<std::size_t>(it->second);
    };
    if (auto found = look()) return *found;
    // One pass over the rows restores the index, after which the lookup is tried once more. Later
    // calls skip the pass until rows are moved or written past the index.
    index.clear();
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const json::Value* k = json::member(rows[i], table.primary_key);
        if (k != nullptr && k->is_string()) index[k->get<std::string>()] = i;
    }
    if (auto found = look()) return *found;
    return std::nullopt;
}

// Enters a row that has just been appended. Without this the index would be one entry short, and
// the next find_by_key would take it for stale and scan the whole table.
void index_row(State& state, const TableDef& table, std::size_t position) {
    auto& index = state.row_index[table.name];
    const json::Value* k = json::member(state.rows[table.name][position], table.primary_key);
    if (k != nullptr && k->is_string()) index[k->get<std::string>()] = position;
}

// The one row a filter on the primary key names, so a write costs the same however many rows
// the table holds; nothing when the query names no single key.
std::optional<std::optional<std::size_t>> keyed_target(State& state, const TableDef& table, const Query& q) {
    for (const Filter& f : q.filters) {
        // Only a plain eq on the primary key names a single row; negated and range filters need a
        // scan. An inner empty result means that the key exists nowhere. The caller must still run
        // selected on the row, because the policy and the remaining filters have not been applied
        // yet.
        if (f.column == table.primary_key && f.op == "eq" && !f.negate)
            return find_by_key(state, table, json::Value(f.arg));
    }
    return std::nullopt;
}

// Collects the matching rows, sorts them and only then cuts out the page, so offset and limit
// count in the requested order. The row pointers hold because the caller keeps state.mutex locked
// and this routine changes no row.
Reply do_select(State& state, const TableDef& table, const Caller& caller, const Query& q) {
    // Pointers into the table: a listing of every row copies no row.
    std::vector<const Row*> found;
    if (auto target = keyed_target(state, table, q)) {
        if (*target && selected(table, state.rows[table.name][**target], caller, q))
            found.push_back(&state.rows[table.name][**target]);
    } else {
        for (const Row& row : state.rows[table.name]) {
            if (selected(table, row, caller, q)) found.push_back(&row);
        }
    }
    // Sorts by the last key first. As each sort is stable, the first key ends up dominant: for
    // order=category,created_at.desc the rows are sorted newest first, then by category, and rows
    // of one category stay newest first.
    for (auto it = q.order.rbegin(); it != q.order.rend(); ++it) {
        const Column& column = *find_column(table, it->first);
        const bool descending = it->second;
        // Each row's value looked up once, not at every comparison: a listing of many rows is
        // sorted again for every page.
        std::vector<std::pair<const json::Value*, const Row*>> keyed;
        keyed.reserve(found.size());
        for (const Row* row : found) keyed.emplace_back(json::member(*row, column.name), row);
        std::ranges::stable_sort(keyed, [&](const auto& a, const auto& b) {
            const json::Value* va = a.first;
            const json::Value* vb = b.first;
            // A missing field sorts as null. Two nulls yield false in either direction and so
            // count as equal, which the sort requires of its comparison.
            const bool a_null = va == nullptr || va->is_null();
            const bool b_null = vb == nullptr || vb->is_null();
            if (a_null || b_null) return descending ? a_null && !b_null : !a_null && b_null;  // nulls last when ascending
            // Text columns are compared through references, which spares a string copy at each
            // comparison; other types take the slower route through compare.
            if (column.type == ColumnType::Text && va->is_string() && vb->is_string()) {
                const int c = va->get_ref<const std::string&>().compare(vb->get_ref<const std::string&>());
                return descending ? c > 0 : c < 0;
            }
            const std::string arg = vb->is_string() ? vb->get<std::string>() : json::write(*vb);
            const auto c = compare(column, *va, arg);
            return c && (descending ? *c > 0 : *c < 0);
        });
        for (std::size_t i = 0; i < keyed.size(); ++i) found[i] = keyed[i].second;
    }
    std::optional<std::size_t> limit = q.limit;
    // The server's cap replaces a missing or larger limit: with max_rows at 1000, a limit of 5000
    // becomes 1000 and a limit of 20 stays 20.
    if (state.max_rows && (!limit || *limit > *state.max_rows)) limit = state.max_rows;
    // Clamping the start keeps the subtraction below from wrapping. Ten rows with offset 8 and
    // limit 5 give first 8 and count 2; offset 12 gives first 10 and count 0.
    const std::size_t first = std::min(q.offset, found.size());
    const std::size_t count = std::min(found.size() - first, limit.value_or(found.size()));
    return {200, rows_text(count, q, [&](std::size_t i) -> const Row& { return *found[first + i]; })};
}

// Works in two passes. The first validates each input and plans it as a new row or a merge, or
// drops it, returning at the first refusal; the second carries out the plan in input order.
// Policies see the completed row, so a user id filled in by default counts towards ownership.
Reply do_insert(State& state, const TableDef& table, const Caller& caller, const Query& q, const Prefer& prefer,
                const json::Value& body) {
    std::vector<json::Value> inputs;
    if (body.is_array()) inputs.assign(body.begin(), body.end());
    else inputs.push_back(body);
    // Without `columns`, the first object's keys name the columns of the whole statement, and
    // PostgREST refuses an array whose objects disagree on them.
    const auto keys_of = [](const json::Value& input) {
        std::vector<std::string> keys;
        for (const auto& [name, value] : input.items()) keys.push_back(name);
        std::ranges::sort(keys);
        return keys;
    };
    // Elements that are not objects make this test step aside; the loop below refuses them.
    if (!q.columns_given && inputs.size() > 1 && std::ranges::all_of(inputs, [](const json::Value& v) { return v.is_object(); })) {
        const auto first = keys_of(inputs.front());
        for (const json::Value& input : inputs) {
            if (keys_of(input) != first) return rest_error(400, "PGRST102", "All object keys must match");
        }
    }
    std::vector<Row>& rows = state.rows[table.name];
    const std::vector<std::string> key = q.on_conflict.empty() ? std::vector<std::string>{table.primary_key} : q.on_conflict;
    // A conflict on the primary key alone can be found through the index; other conflict columns
    // need a scan of the rows.
    const bool by_primary_key = key == std::vector<std::string>{table.primary_key};
    // Checked in full before anything is written, so a refused batch leaves the table as it was.
    struct Planned {
        std::optional<std::size_t> existing;  // a row of the table, or of this batch when `in_batch`
        bool in_batch = false;
        Row row;
        // Points into `inputs`, which must stay unchanged until the second pass is done. Its keys
        // tell which columns the client really sent.
        const json::Value* input = nullptr;
    };
    std::vector<Planned> plan;
    for (const json::Value& input : inputs) {
        if (!input.is_object()) return rest_error(400, "PGRST102", "All object keys must match");
        for (const auto& [name, value] : input.items()) {
            if (find_column(table, name) == nullptr) {
                return rest_error(400, "PGRST204", fmt::format("Could not find the '{}' column of '{}' in the schema cache",
                                                               name, table.name));
            }
        }
        Row row = json::Value::object();
        for (const Column& column : table.columns) {
            const json::Value* given = json::member(input, column.name);
            auto value = normalise(table, column, given != nullptr ? *given : default_value(column, caller));
            if (!value) return value.error();
            row[column.name] = std::move(*value);
        }
        // Asked before any conflict is looked for, so a merge needs the right to insert as well as
        // to update, as with PostgreSQL's ON CONFLICT.
        if (!table.can_insert(row, caller)) return rls_violation(table, caller);
        if (auto broken = broken_check(state, table, row)) return *broken;
        Planned planned{std::nullopt, false, row, &input};
        // Looks for an earlier input of this batch that will create a row with the same key.
        // Entries that lead to an existing row are passed over, so `existing` refers to the
        // creating entry: for inputs A, B, A the third gets existing 0 and in_batch true.
        for (std::size_t i = 0; i < plan.size() && !planned.existing; ++i) {
            if (!plan[i].existing && same_key(plan[i].row, row, key)) planned = {i, true, row, &input};
        }
        if (!planned.existing) {
            if (by_primary_key) {
                planned.existing = find_by_key(state, table, row[table.primary_key]);
            } else {
                // The requested conflict columns are tried first, and the primary key only when
                // they match no row.
                auto found = std::ranges::find_if(rows, [&](const Row& r) { return same_key(r, row, key); });
                if (found == rows.end())
                    found = std::ranges::find_if(rows, [&](const Row& r) { return same_key(r, row, {table.primary_key}); });
                if (found != rows.end()) planned.existing = static_cast<std::size_t>(found - rows.begin());
            }
        }
        if (planned.existing) {
            // A skipped input never enters the plan, so it is neither written nor returned.
            if (prefer.ignore) continue;
            const Row& current = planned.in_batch ? plan[*planned.existing].row : rows[*planned.existing];
            if (!prefer.merge) {
                return rest_error(409, "23505",
                                  fmt::format("duplicate key value violates unique constraint \"{}_pkey\"", table.name),
                                  fmt::format("Key ({})=({}) already exists.", table.primary_key,
                                              json::write(current[table.primary_key])));
            }
            // Only the columns the client sent replace stored ones, and their values are taken
            // from `row`, where they are normalised. Copying the whole of `row` would reset the
            // other columns to their defaults.
            Row merged = current;
            for (const auto& [name, value] : input.items()) merged[name] = row[name];
            // Both versions must pass the policy: the current row, so that nobody changes a row of
            // someone else's, and the merged one, so that nobody hands a row to another owner.
            if (!table.can_update(current, caller) || !table.can_update(merged, caller))
                return rls_violation(table, caller);
        } else {
            // Tested for new rows only, against the table and against the new rows planned earlier
            // in this batch, which are not in the table yet.
            for (const auto& columns : table.unique) {
                const auto taken = [&](const Row& r) { return same_key(r, row, columns); };
                if (std::ranges::any_of(rows, taken) ||
                    std::ranges::any_of(plan, [&](const Planned& p) { return !p.existing && taken(p.row); })) {
                    // Follows PostgreSQL's naming: columns a and b of table t give t_a_b_key.
                    std::string name = table.name;
                    for (const std::string& c : columns) name += "_" + c;
                    return rest_error(409, "23505",
                                      fmt::format("duplicate key value violates unique constraint \"{}_key\"", name));
                }
            }
        }
        plan.push_back(std::move(planned));
    }
    std::vector<Row> written, inserted;
    // Maps each plan entry to its place in `rows`. With ten rows stored, the new inputs A, B, A
    // get positions 10, 11 and 10; the third reads the first's position, which is set by then
    // because in-batch references point backwards.
    std::vector<std::size_t> positions(plan.size());
    for (std::size_t i = 0; i < plan.size(); ++i) {
        Planned& p = plan[i];
        if (!p.existing) {
            rows.push_back(p.row);
            positions[i] = rows.size() - 1;
            index_row(state, table, positions[i]);
            inserted.push_back(p.row);
        } else {
            positions[i] = p.in_batch ? positions[*p.existing] : *p.existing;
            for (const auto& [name, value] : p.input->items()) rows[positions[i]][name] = p.row[name];
        }
        // Copied as the row stands after this step, before any after_insert hook runs. A row
        // touched by two inputs appears twice.
        written.push_back(rows[positions[i]]);
    }
    if (table.after_insert) {
        // Runs for new rows only, not for merged ones. It iterates over copies, because a hook
        // that appends to this same table could reallocate `rows` during the loop.
        for (const Row& row : inserted) table.after_insert(state, row, caller);
        // Triggers write rows directly, past the indexes.
        state.row_index.clear();
    }
    state.save();
    return rows_reply(201, written, q, prefer, 201);
}

// Prepares the changed rows in full before it writes one, so a refusal midway leaves the table as
// it was. The new values are the same for each row and are therefore normalised once, up front.
Reply do_update(State& state, const TableDef& table, const Caller& caller, const Query& q, const Prefer& prefer,
                const json::Value& body) {
    if (!body.is_object()) return rest_error(400, "PGRST102", "Empty or invalid json");
    std::vector<std::pair<std::string, json::Value>> changes;
    for (const auto& [name, value] : body.items()) {
        const Column* column = find_column(table, name);
        if (column == nullptr) {
            return rest_error(400, "PGRST204", fmt::format("Could not find the '{}' column of '{}' in the schema cache",
                                                           name, table.name));
        }
        auto normalised = normalise(table, *column, value);
        if (!normalised) return normalised.error();
        changes.emplace_back(name, std::move(*normalised));
    }
    std::vector<Row>& rows = state.rows[table.name];
    std::vector<std::size_t> candidates;
    // A filter on a single key leaves at most one position to look at; otherwise each row is a
    // candidate. Either way the loop below applies the policy and the full set of filters.
    if (auto target = keyed_target(state, table, q)) {
        if (*target) candidates.push_back(**target);
    } else {
        candidates.resize(rows.size());
        for (std::size_t i = 0; i < rows.size(); ++i) candidates[i] = i;
    }
    std::vector<std::pair<std::size_t, Row>> updates;
    for (std::size_t i : candidates) {
        // As row-level security does: a row the policy does not let the caller change is passed
        // over in silence; only a changed row the policy would not accept refuses the statement.
        if (!selected(table, rows[i], caller, q) || !table.can_update(rows[i], caller)) continue;
        Row updated = rows[i];
        for (const auto& [name, value] : changes) updated[name] = value;
        if (!table.can_update(updated, caller)) return rls_violation(table, caller);
        if (auto broken = broken_check(state, table, updated)) return *broken;
        updates.emplace_back(i, std::move(updated));
    }
    std::vector<Row> written;
    for (auto& [i, updated] : updates) {
        rows[i] = std::move(updated);
        written.push_back(rows[i]);
    }
    // A changed key leaves the index the same size as the table, so find_by_key would trust it and
    // report the new key as absent. Clearing it forces a rebuild.
    if (std::ranges::any_of(changes, [&](const auto& c) { return c.first == table.primary_key; }))
        state.row_index[table.name].clear();
    if (!written.empty()) state.save();
    return rows_reply(200, written, q, prefer, 204);
}

Reply do_delete(State& state, const TableDef& table, const Caller& caller, const Query& q, const Prefer& prefer) {
    std::vector<Row>& rows = state.rows[table.name];
    // A row the caller may not delete is passed over in silence, as row-level security does.
    std::vector<Row> removed;
    // The predicate copies a row just before it is erased, because the after_delete hooks and the
    // reply need its contents afterwards.
    std::erase_if(rows, [&](const Row& row) {
        if (!selected(table, row, caller, q) || !table.can_delete(row, caller)) return false;
        removed.push_back(row);
        return true;
    });
    // Rows behind an erased one move forward, so the stored positions no longer hold.
    state.row_index[table.name].clear();
    if (table.after_delete) {
        // Hooks run once the rows are gone from the table. They may write to other tables, hence
        // the clearing of the whole index afterwards.
        for (const Row& row : removed) table.after_delete(state, row);
        state.row_index.clear();
    }
    state.save();
    return rows_reply(200, removed, q, prefer, 204);
}

// Holds the mutex from the table lookup until the reply is built, so the routines it calls do not
// lock, and no request sees another's half-finished write. The query is parsed before the body, so
// a bad filter is reported ahead of bad JSON.
Reply handle_table(State& state, const httplib::Request& req, const std::string& name, const Caller& caller) {
    std::lock_guard lock(state.mutex);
    const auto it = state.tables.find(name);
    if (it == state.tables.end()) {
        return rest_error(404, "PGRST205", fmt::format("Could not find the table 'public.{}' in the schema cache", name));
    }
    const TableDef& table = it->second;
    auto q = parse_query(table, req);
    if (!q) return q.error();
    const Prefer prefer = read_prefer(req);
    if (req.method == "GET") return do_select(state, table, caller, *q);
    if (req.method == "DELETE") return do_delete(state, table, caller, *q, prefer);
    auto body = parse_body(req);
    if (!body) return body.error();
    if (req.method == "POST") return do_insert(state, table, caller, *q, prefer, *body);
    // What remains is PATCH, the only other method add_rest_routes registers for this handler.
    return do_update(state, table, caller, *q, prefer, *body);
}

// Parses the body before locking, then holds the mutex for the whole procedure, which therefore
// runs alone against the tables.
Reply handle_rpc(State& state, const httplib::Request& req, const std::string& name, const Caller& caller) {
    auto body = parse_body(req);
    if (!body) return body.error();
    std::lock_guard lock(state.mutex);
    const auto it = state.rpcs.find(name);
    if (it == state.rpcs.end()) {
        return rest_error(404, "PGRST202",
                          fmt::format("Could not find the function public.{} in the schema cache", name));
    }
    RpcContext context{state, caller};
    Reply reply = it->second(context, *body);
    state.row_index.clear();  // procedures write rows directly, past the indexes
    // Happens whatever status the procedure returned, so rows it wrote before reporting an error
    // are saved too.
    state.save();
    return reply;
}

}  // namespace

// Writes one row directly and returns it as stored, consulting neither policies nor check
// constraints. If the primary key is given and present, only the given columns change; otherwise a
// new row is appended with defaults for the rest. It takes no lock, does not call save and leaves
// row_index alone; after an append, find_by_key notices that the sizes differ.
std::expected<json::Value, Reply> upsert_row(State& state, const std::string& table_name, const json::Value& values,
                                             const Caller& owner) {
    const auto table_it = state.tables.find(table_name);
    if (table_it == state.tables.end() || !values.is_object()) {
        return std::unexpected(rest_error(400, "PGRST102", "Empty or invalid json"));
    }
    const TableDef& table = table_it->second;
    json::Value given = json::Value::object();
    for (const auto& [name, value] : values.items()) {
        const Column* column = find_column(table, name);
        if (column == nullptr) return std::unexpected(missing_column(table, name));
        auto normalised = normalise(table, *column, value);
        if (!normalised) return std::unexpected(normalised.error());
        given[name] = std::move(*normalised);
    }
    std::vector<Row>& rows = state.rows[table.name];
    const json::Value* key = json::member(given, table.primary_key);
    for (Row& row : rows) {
        const json::Value* existing = json::member(row, table.primary_key);
        if (key != nullptr && existing != nullptr && *existing == *key) {
            for (const auto& [name, value] : given.items()) row[name] = value;
            return row;
        }
    }
    Row row = json::Value::object();
    for (const Column& column : table.columns) {
        const json::Value* value = json::member(given, column.name);
        row[column.name] = value != nullptr ? *value : default_value(column, owner);
    }
    rows.push_back(row);
    return row;
}

// Writes a time as UTC text with up to six fractional digits, the form normalise stores for
// timestamp columns.
std::string pg_timestamp(clock_util::TimePoint t) {
    const auto micros = std::chrono::round<std::chrono::microseconds>(t.time_since_epoch()).count();
    // Rounds down, also before 1970, so that the fraction is never negative: -1 microsecond gives
    // second -1 and fraction 999999, where plain division would give second 0 and fraction -1.
    const std::int64_t seconds = micros >= 0 ? micros / 1'000'000 : (micros - 999'999) / 1'000'000;
    const std::int64_t fraction = micros - seconds * 1'000'000;
    const std::time_t tt = static_cast<std::time_t>(seconds);
    std::tm tm{};
    // Fills the local tm, whereas gmtime would return a buffer shared between the server's
    // threads.
    gmtime_r(&tt, &tm);
    std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                                  tm.tm_hour, tm.tm_min, tm.tm_sec);
    if (fraction != 0) {
        // Padded to six digits before trailing zeros go, so that 50000 microseconds become
        // "050000" and then ".05". The loop ends because the fraction is not zero.
        std::string digits = fmt::format("{:06}", fraction);
        while (digits.back() == '0') digits.pop_back();
        out += "." + digits;
    }
    return out + "+00:00";
}

// Completes a definition and registers it. The order of the fallbacks matters: reading defaults to
// ownership through the primary key, writing to the read policy, and insert, update and delete to
// the write policy. Afterwards each of these policies can be called without a test for emptiness.
void add_table(State& state, TableDef table) {
    if (!table.can_read) table.can_read = owned_by(table.primary_key);
    if (!table.can_write) table.can_write = table.can_read;
    if (!table.can_insert) table.can_insert = table.can_write;
    if (!table.can_update) table.can_update = table.can_write;
    if (!table.can_delete) table.can_delete = table.can_write;
    // Creates an empty row list if there is none and leaves existing rows untouched.
    state.rows[table.name];
    // std::move is only a cast here; the name is read as the map key before the assignment moves
    // the table's contents.
    state.tables[table.name] = std::move(table);
}

// Defines the built-in tables and then lets the profile and team code add theirs. The empty braces
// leave the remaining policies, unique sets and hooks unset, so add_table derives the write rights
// from the owner policy given here.
void register_tables(State& state) {
    const auto add = [&state](TableDef table) { add_table(state, std::move(table)); };
    add({"user_profiles",
         "id",
         {text("id", false, Default::Caller), text("display_name"), text("avatar_url"), text("enc_salt"),
          text("recovery_codes_json"), timestamp("created_at", Default::Now), timestamp("updated_at", Default::Now)},
         owned_by("id"),
         {}, {}, {}, {}, {}, {}, {}});
    // The encrypted columns default to an empty string but are not nullable: a client may leave
    // them out, while an explicit null is refused.
    add({"vault_entries",
         "id",
         {text("id", false, Default::Uuid), text("user_id", false, Default::Caller),
          text("title_enc", false, Default::Value, ""), text("username_enc", false, Default::Value, ""),
          text("password_enc", false, Default::Value, ""), text("url_enc", false, Default::Value, ""),
          text("notes_enc", false, Default::Value, ""), text("custom_fields_enc", false, Default::Value, ""),
          text("tags_enc", false, Default::Value, ""), text("totp_secret_enc", false, Default::Value, ""),
          text("entry_type", false, Default::Value, "password"), text("category", false, Default::Value, "General"),
          timestamp("client_updated_at"),
          {"is_deleted", ColumnType::Bool, false, Default::Value, false},
          timestamp("created_at", Default::Now), timestamp("updated_at", Default::Now)},
         owned_by("user_id"),
         {}, {}, {}, {}, {}, {}, {}});
    // data_enc is the one column here that must be sent, since it has no default and may not be
    // null.
    add({"password_sends",
         "id",
         {text("id", false, Default::Uuid), text("creator_id", false, Default::Caller), text("name"),
          text("data_enc", false, Default::None), timestamp("expires_at"),
          {"max_views", ColumnType::Int, false, Default::Value, 1},
          {"view_count", ColumnType::Int, false, Default::Value, 0}, timestamp("created_at", Default::Now)},
         owned_by("creator_id"),
         {}, {}, {}, {}, {}, {}, {}});
    // Requires at least one view: max_views 1 passes and 0 is refused with 23514. A null does not
    // get this far, as normalise stops it.
    state.checks["password_sends"] = [](const TableDef& table, const Row& row) -> std::optional<Reply> {
        const json::Value* views = json::member(row, "max_views");
        if (views != nullptr && views->is_number_integer() && views->get<std::int64_t>() >= 1) return std::nullopt;
        return check_violation(table, row, "password_sends_max_views_check");
    };
    register_profile_tables(state);
    register_team_tables(state);
}

// The handlers keep a reference to state, which must outlive the server's routes. The API key is
// checked before the caller is read. An anonymous caller is not turned away here; the row policies
// decide what such a request can see or change.
void add_rest_routes(httplib::Server& server, State& state) {
    const auto table_handler = [&state](const httplib::Request& req, httplib::Response& res) {
        if (auto refused = check_apikey(state, req)) return send(res, *refused);
        auto caller = read_caller(state, req, false);
        if (!caller) return send(res, caller.error());
        send(res, handle_table(state, req, req.matches[1], *caller));
    };
    const std::string table_path = R"(/rest/v1/([A-Za-z0-9_]+))";
    // Registered first: the table pattern would take "rpc" for a table name.
    add_route(server, state, "POST", R"(/rest/v1/rpc/([A-Za-z0-9_]+))", [&state](const httplib::Request& req, httplib::Response& res) {
        if (auto refused = check_apikey(state, req)) return send(res, *refused);
        auto caller = read_caller(state, req, false);
        if (!caller) return send(res, caller.error());
        send(res, handle_rpc(state, req, req.matches[1], *caller));
    });
    for (std::string_view method : {"GET", "POST", "PATCH", "DELETE"}) {
        add_route(server, state, method, table_path, table_handler);
    }
}

}  // namespace backend
