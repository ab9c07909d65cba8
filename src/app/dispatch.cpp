/*
 * Turns a named call from the page into a C++ function call and its result into one reply.
 * dispatch_command looks the name up in the command table and runs the row on the calling thread
 * or as a runtime task. run_binding then reads the arguments in the row's order, stops at the
 * first bad one, and otherwise calls the row's body with them. Result or error text goes out
 * through the Responder, whose copies share one flag so that only the first answer counts.
 */
#include "app/dispatch.h"

#include "common/json_record.h"

#include <fmt/format.h>

#include <exception>
#include <limits>

namespace dispatch {

namespace {

// Lets find_command turn away names of other lengths without scanning the table. A new row with a
// shorter or longer name needs these bounds widened, or it will never be found.
constexpr std::size_t SHORTEST_NAME = 9;
constexpr std::size_t LONGEST_NAME = 29;

std::string invalid_args(std::string_view key, std::string_view command, std::string_view detail) {
    return fmt::format("invalid args `{}` for command `{}`: {}", key, command, detail);
}

bool is_optional(ArgKind kind) {
    return kind == ArgKind::OptionalText || kind == ArgKind::OptionalInteger || kind == ArgKind::OptionalU32 ||
           kind == ArgKind::OptionalU64;
}

// A whole number in T's range; fractions and other types are refused with the reader's wording.
template <class T>
std::expected<T, std::string> to_integer(const json::Value& value, std::string_view type_name) {
    auto out_of_range = [&] {
        return std::unexpected(fmt::format("invalid value: integer `{}`, expected {}", json::write(value), type_name));
    };
    // Tested before the signed case so that values above the int64 maximum are read whole. The
    // comparison is made in uint64: for u8, 255 passes and 256 is refused instead of wrapping to
    // 0.
    if (value.is_number_unsigned()) {
        const auto u = value.get<std::uint64_t>();
        if (u > static_cast<std::uint64_t>(std::numeric_limits<T>::max())) return out_of_range();
        return static_cast<T>(u);
    }
    if (value.is_number_integer()) {
        const auto i = value.get<std::int64_t>();
        if constexpr (std::is_unsigned_v<T>) {
            if (i < 0) return out_of_range();
        } else {
            // Both ends are checked before the cast narrows the value: for i32, -3000000000 lies
            // below -2147483648 and is refused.
            if (i < std::numeric_limits<T>::min() || i > std::numeric_limits<T>::max()) return out_of_range();
        }
        return static_cast<T>(i);
    }
    return std::unexpected(json::invalid_type(value, type_name));
}

// One bad element fails the whole list: [1, 256] yields the error for 256, not a list holding just
// 1.
std::expected<Bytes, std::string> to_bytes(const json::Value& value) {
    if (!value.is_array()) return std::unexpected(json::invalid_type(value, "a sequence"));
    Bytes bytes;
    bytes.reserve(value.size());
    for (const auto& item : value) {
        auto byte = to_integer<std::uint8_t>(item, "u8");
        if (!byte) return std::unexpected(byte.error());
        bytes.push_back(*byte);
    }
    return bytes;
}

template <class T>
std::expected<ArgValue, std::string> widen(std::expected<T, std::string> read) {
    if (!read) return std::unexpected(std::move(read.error()));
    return ArgValue(std::move(*read));
}

// Wraps the value so that the variant holds std::optional<T>. The binding fetches an argument by
// its exact parameter type, and std::get would throw if a plain T were stored for an optional
// parameter.
template <class T>
std::expected<ArgValue, std::string> widen_optional(std::expected<T, std::string> read) {
    if (!read) return std::unexpected(std::move(read.error()));
    return ArgValue(std::optional<T>(std::move(*read)));
}

// Each case must produce the alternative that binding::Kind pairs with the same kind in the
// header. A new kind needs a row there, a case here and, if optional, entries in is_optional and
// absent.
std::expected<ArgValue, std::string> read_value(const json::Value& value, ArgKind kind) {
    switch (kind) {
        case ArgKind::Text: return widen(json::to_string(value));
        case ArgKind::OptionalText: return widen_optional(json::to_string(value));
        case ArgKind::Integer: return widen(to_integer<std::int64_t>(value, "i64"));
        case ArgKind::OptionalInteger: return widen_optional(to_integer<std::int64_t>(value, "i64"));
        case ArgKind::Int32: return widen(to_integer<std::int32_t>(value, "i32"));
        case ArgKind::OptionalU32: return widen_optional(to_integer<std::uint32_t>(value, "u32"));
        case ArgKind::U64: return widen(to_integer<std::uint64_t>(value, "u64"));
        case ArgKind::OptionalU64: return widen_optional(to_integer<std::uint64_t>(value, "u64"));
        case ArgKind::Flag: return widen(json::to_bool(value));
        case ArgKind::ByteList: return widen(to_bytes(value));
        case ArgKind::EntryInput: return widen(vault::entry_input_from_json(value));
        case ArgKind::GeneratorOptions: return widen(generator_options_from_json(value));
        case ArgKind::TeamEntryInput: return widen(team_entry_input_from_json(value));
    }
    // Reached only by a value that is not one of the enumerators.
    return std::unexpected(std::string("unknown argument kind"));
}

// Called only once is_optional has said yes, so the default branch stands for OptionalU64 alone.
// An optional kind left out here would get the wrong variant type.
ArgValue absent(ArgKind kind) {
    switch (kind) {
        case ArgKind::OptionalText: return std::optional<std::string>();
        case ArgKind::OptionalInteger: return std::optional<std::int64_t>();
        case ArgKind::OptionalU32: return std::optional<std::uint32_t>();
        default: return std::optional<std::uint64_t>();
    }
}

}  // namespace

// Copies of a Responder share this state, so answering through one of them closes the call for the
// others too.
Responder::Responder(Resolve resolve, Reject reject, ResolveList resolve_list) : state_(std::make_shared<State>()) {
    state_->resolve = std::move(resolve);
    state_->reject = std::move(reject);
    state_->resolve_list = std::move(resolve_list);
}

void Responder::resolve(std::string json_text) const {
    // exchange returns the previous flag, so of several racing threads just one sees false and
    // goes on. A default-constructed Responder has no state and ignores the call.
    if (!state_ || state_->used.exchange(true)) return;
    if (state_->resolve) state_->resolve(std::move(json_text));
}

void Responder::resolve(std::string json_text, std::vector<std::size_t> commas) const {
    // The fallback must come before the flag is set: the plain resolve sets it itself and would
    // drop the answer if it were already taken.
    if (commas.empty() || !state_ || !state_->resolve_list) return resolve(std::move(json_text));
    if (state_->used.exchange(true)) return;
    state_->resolve_list(std::move(json_text), std::move(commas));
}

void Responder::reject(json::Value error) const {
    if (!state_ || state_->used.exchange(true)) return;
    if (state_->reject) state_->reject(std::move(error));
}

// The flag is set before the callback runs, so true means the reply is claimed, not that the page
// has received it.
bool Responder::answered() const { return state_ && state_->used.load(); }

std::expected<ArgValue, std::string> read_arg(const Payload& payload, std::string_view command, const ArgSpec& param) {
    // A raw body has no keys, so it fails at the first declared argument. A command without
    // arguments never gets here and accepts such a payload.
    if (std::holds_alternative<Bytes>(payload)) {
        return std::unexpected(invalid_args(
            param.key, command,
            fmt::format("command {} expected a value for key {} but the IPC call used a bytes payload", command,
                        param.key)));
    }
    const json::Value* value = json::member(std::get<json::Value>(payload), param.key);
    // Null counts as missing: an optional argument becomes an empty optional, a required one is
    // refused with "missing required key".
    if (value == nullptr || value->is_null()) {
        if (is_optional(param.kind)) return absent(param.kind);
        return std::unexpected(
            invalid_args(param.key, command, fmt::format("command {} missing required key {}", command, param.key)));
    }
    auto read = read_value(*value, param.kind);
    if (!read) return std::unexpected(invalid_args(param.key, command, read.error()));
    return read;
}

std::expected<generator::GeneratorOptions, std::string> generator_options_from_json(const json::Value& value) {
    using generator::GeneratorOptions;
    static const std::array<json::Field<GeneratorOptions>, 5> fields{
        json::Field<GeneratorOptions>{
            "length",
            [](const json::Value& v, GeneratorOptions& options) -> std::expected<void, std::string> {
                // Refuses -5 as out of range and 1.5 as the wrong type; the error then passes
                // through read_arg, which adds the key and command.
                auto length = to_integer<std::uint64_t>(v, "u64");
                if (!length) return std::unexpected(length.error());
                options.length = *length;
                return {};
            }},
        json::flag_field<&GeneratorOptions::upper>("upper"),
        json::flag_field<&GeneratorOptions::lower>("lower"),
        json::flag_field<&GeneratorOptions::digits>("digits"),
        json::flag_field<&GeneratorOptions::symbols>("symbols"),
    };
    return json::read_record(value, "GeneratorOptions", fields);
}

// Field names inside the record are spelled as in the struct, such as "totp_secret", unlike the
// camelCase keys of the arguments themselves.
std::expected<TeamEntryInput, std::string> team_entry_input_from_json(const json::Value& value) {
    static const std::array<json::Field<TeamEntryInput>, 6> fields{
        json::text_field<&TeamEntryInput::title>("title"),
        json::text_field<&TeamEntryInput::username>("username"),
        json::text_field<&TeamEntryInput::password>("password"),
        json::text_field<&TeamEntryInput::url>("url"),
        json::text_field<&TeamEntryInput::notes>("notes"),
        json::text_field<&TeamEntryInput::totp_secret>("totp_secret"),
    };
    return json::read_record(value, "TeamEntryInput", fields);
}

std::string answer_text(const json::Value& value) { return json::write(value); }

std::string not_found_text(std::string_view command) { return fmt::format("Command {} not found", command); }

std::string pending_text(std::string_view command) {
    return fmt::format("Comando no disponible todavía: {}", command);
}

namespace binding {

std::string not_managed_text(std::string_view parameter, std::string_view command) {
    return fmt::format("state not managed for parameter `{}` of command `{}`", parameter, command);
}

}  // namespace binding

namespace encode {

void write_json(json::Writer& out, const database::AccessLogEntry& row) {
    out.begin_object();
    out.field("id", row.id);
    out.field("event_type", row.event_type);
    out.field("detail", row.detail);
    out.field("created_at", row.created_at);
    out.end_object();
}

void write_json(json::Writer& out, const database::PasswordHistoryEntry& row) {
    out.begin_object();
    out.field("id", row.id);
    out.field("entry_id", row.entry_id);
    out.field("changed_at", row.changed_at);
    out.end_object();
}

void write_json(json::Writer& out, const generator::PasswordStrength& strength) {
    out.begin_object();
    out.field("score", strength.score);
    out.field("label", strength.label);
    out.field("color", strength.color);
    out.end_object();
}

void write_json(json::Writer& out, const vault::SyncStatus& status) {
    out.begin_object();
    // The page gets the state's name as text, not the enumerator's number.
    out.field("state", std::string(vault::sync_state_name(status.state)));
    // Written as key and value separately because the generic write chooses the JSON form from the
    // member's C++ type.
    out.key("last_sync");
    write(out, status.last_sync);
    out.key("error");
    write(out, status.error);
    out.end_object();
}

}  // namespace encode

namespace {

Answer pending_body(Invocation& call) { return std::unexpected(pending_text(call.command)); }

// Binds the arguments in order (the first failure is the answer), runs the body and
// answers exactly once. Nothing a body throws reaches the caller.
void run_binding(app::App& app, const Command& command, Request request) {
    // Holds references to the application and the command name, so both must outlive the body; the
    // arguments are owned here and moved into the body's parameters.
    Invocation call{app, command.name, {}, request.window};
    call.args.reserve(command.args.size());
    for (const auto& param : command.args) {
        // All arguments are read before the body starts, so a refusal has no side effects of the
        // command.
        auto arg = read_arg(request.payload, command.name, param);
        if (!arg) {
            request.responder.reject(json::Value(arg.error()));
            return;
        }
        call.args.push_back(std::move(*arg));
    }
    Answer answer;
    // A thrown exception becomes an ordinary rejection with its message, which also covers a
    // mismatch between stored and expected argument types.
    try {
        answer = command.body(call);
    } catch (const std::exception& e) {
        answer = std::unexpected(std::string(e.what()));
    }
    // The comma offsets are empty except for json::Text results, and the Responder then sends
    // plain text.
    if (answer) request.responder.resolve(std::move(answer->json), std::move(answer->commas));
    else request.responder.reject(json::Value(answer.error()));
}

}  // namespace

// Shares run_binding with real rows, so wrong arguments are reported before the "not available"
// text.
Command pending(std::string_view name, Mode mode, std::initializer_list<ArgSpec> args) {
    return Command{name, mode, std::vector<ArgSpec>(args), &pending_body};
}

const Command* find_command(std::string_view name) {
    if (name.size() < SHORTEST_NAME || name.size() > LONGEST_NAME) return nullptr;
    for (const auto& command : command_table()) {
        // The pointer leads into the table itself and is kept by asynchronous tasks, so the rows
        // must stay in place while tasks run.
        if (command.name == name) return &command;
    }
    return nullptr;
}

bool dispatch_command(app::App& app, Request& request) {
    // The lookup comes before any move, which is what leaves the request whole when the name is
    // unknown.
    const Command* command = find_command(request.command);
    if (command == nullptr) return false;
    // A Sync command is answered before this function returns. Otherwise the request moves into
    // shared storage owned by the task, because the caller's object may be gone when the task
    // runs.
    if (command->mode == Mode::Sync) {
        run_binding(app, *command, std::move(request));
    } else {
        // The host shuts the runtime down before it drops the application.
        app.runtime().spawn(
            [&app, command, task = std::make_shared<Request>(std::move(request))] { run_binding(app, *command, std::move(*task)); });
    }
    return true;
}

void dispatch_or_reject(app::App& app, Request request) {
    // Reading the request after the call is valid only because false means it was not moved from.
    if (!dispatch_command(app, request)) request.responder.reject(json::Value(not_found_text(request.command)));
}

}  // namespace dispatch
