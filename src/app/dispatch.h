#pragma once

#include "app/app.h"
#include "common/json.h"
#include "common/json_writer.h"
#include "sync/team/entries.h"
#include "vault/entry.h"
#include "vault/generator.h"
#include "vault/vault.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace dispatch {

using Bytes = std::vector<std::uint8_t>;

using TeamEntryInput = cloud::team::TeamEntryInput;

// The one-shot reply channel to the page's pending call. Either side may be used from any
// thread; the first use wins and later ones are ignored, so a call is answered exactly once.
class Responder {
public:
    using Resolve = std::function<void(std::string json_text)>;
    using Reject = std::function<void(json::Value error)>;
    // An array's text with the offsets of the commas between its elements (json::Text::commas).
    using ResolveList = std::function<void(std::string json_text, std::vector<std::size_t> commas)>;

    Responder() = default;
    // Without `resolve_list`, an answer with known commas goes to `resolve` as plain text.
    Responder(Resolve resolve, Reject reject, ResolveList resolve_list = {});

    void resolve(std::string json_text) const;
    void resolve(std::string json_text, std::vector<std::size_t> commas) const;
    void reject(json::Value error) const;
    [[nodiscard]] bool answered() const;

private:
    struct State {
        std::atomic<bool> used{false};
        Resolve resolve;
        Reject reject;
        ResolveList resolve_list;
    };
    std::shared_ptr<State> state_;
};

// The argument payload: a JSON value (normally an object of camelCase keys) or a raw body.
using Payload = std::variant<json::Value, Bytes>;

struct Request {
    std::string command;
    Payload payload = json::Value::object();
    std::shared_ptr<app::Window> window;
    Responder responder;
};

enum class Mode { Sync, Async };

enum class ArgKind {
    Text,
    OptionalText,
    Integer,
    OptionalInteger,
    Int32,
    OptionalU32,
    U64,
    OptionalU64,
    Flag,
    ByteList,
    EntryInput,
    GeneratorOptions,
    TeamEntryInput,
};

// One bound argument; the alternative is fixed by the argument's kind.
using ArgValue = std::variant<std::string, std::optional<std::string>, std::int64_t, std::optional<std::int64_t>,
                              std::int32_t, std::optional<std::uint32_t>, std::uint64_t,
                              std::optional<std::uint64_t>, bool, Bytes, vault::EntryInput,
                              generator::GeneratorOptions, TeamEntryInput>;

struct ArgSpec {
    std::string_view key;
    ArgKind kind;
};

// Reads one argument; the error is the whole "invalid args …" text.
std::expected<ArgValue, std::string> read_arg(const Payload& payload, std::string_view command, const ArgSpec& param);

// Record readers: the object form (fields by name, others ignored) or the array form.
std::expected<generator::GeneratorOptions, std::string> generator_options_from_json(const json::Value& value);
std::expected<TeamEntryInput, std::string> team_entry_input_from_json(const json::Value& value);

// A body's result as the page receives it: compact JSON text, written once.
struct Reply {
    std::string json;
    std::vector<std::size_t> commas;  // as json::Text::commas
};
// What a body's answer becomes: the result text, or the error text the page shows unchanged.
using Answer = std::expected<Reply, std::string>;

// Everything a binding hands its body: the bound arguments, then the shared objects.
struct Invocation {
    app::App& app;
    std::string_view command;
    std::vector<ArgValue> args;
    std::shared_ptr<app::Window> window;
};

struct Command {
    std::string_view name;
    Mode mode;
    std::vector<ArgSpec> args;
    Answer (*body)(Invocation&);
};

// The command table: 107 rows, fixed at build time.
std::span<const Command> command_table();
const Command* find_command(std::string_view name);

// Takes the request when its name is one of the commands and returns true; the command
// answers through the responder, an asynchronous one later from a worker. Returns false
// and leaves the request untouched otherwise.
bool dispatch_command(app::App& app, Request& request);

// dispatch_command, answering "Command {} not found" itself for an unknown name.
void dispatch_or_reject(app::App& app, Request request);

// Compact JSON text of an answer as the page receives it.
std::string answer_text(const json::Value& value);

std::string not_found_text(std::string_view command);
std::string pending_text(std::string_view command);

// Turning a body's return value into an Answer: records through their own `to_json`
// (found by argument-dependent lookup), so their key order is the record's field order.
namespace encode {

template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};
template <class T>
struct is_vector : std::false_type {};
template <class T>
struct is_vector<std::vector<T>> : std::true_type {};
template <class T>
struct is_expected : std::false_type {};
template <class T, class E>
struct is_expected<std::expected<T, E>> : std::true_type {};

// Result records of the local commands, keys in the order the page expects.
void write_json(json::Writer& out, const database::AccessLogEntry& row);
void write_json(json::Writer& out, const database::PasswordHistoryEntry& row);
void write_json(json::Writer& out, const generator::PasswordStrength& strength);
void write_json(json::Writer& out, const vault::SyncStatus& status);

// Records with a `write_json` of their own are written straight to text; the others go
// through their `to_json` tree.
template <class T>
concept Writable = requires(json::Writer& out, const T& v) { write_json(out, v); };

template <class T>
void write(json::Writer& out, const T& v) {
    if constexpr (std::is_same_v<T, json::Value>) {
        out.value(v);
    } else if constexpr (std::is_same_v<T, json::Text>) {
        out.raw(v.json);
    } else if constexpr (std::is_same_v<T, json::SortedValue>) {
        out.raw(json::write(v));
    } else if constexpr (std::is_same_v<T, bool>) {
        out.boolean(v);
    } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
        out.integer(v);
    } else if constexpr (std::is_integral_v<T>) {
        out.value(json::Value(v));
    } else if constexpr (std::is_same_v<T, std::string>) {
        out.text(v);
    } else if constexpr (std::is_same_v<T, std::nullptr_t> || std::is_same_v<T, std::monostate>) {
        out.null();
    } else if constexpr (is_optional<T>::value) {
        if (v) write(out, *v);
        else out.null();
    } else if constexpr (is_vector<T>::value) {
        out.begin_array();
        for (const auto& item : v) write(out, item);
        out.end_array();
    } else if constexpr (Writable<T>) {
        write_json(out, v);
    } else {
        out.value(to_json(v));
    }
}

// The compact JSON text of a body's return value.
template <class T>
concept SizeHinted = requires(const T& v) { json_size_hint(v); };

template <class T>
std::string text(const T& v) {
    std::string out;
    // A long list is written into one buffer, with a byte to spare for the page bridge's prefix.
    if constexpr (is_vector<T>::value) {
        if constexpr (SizeHinted<typename T::value_type>) {
            std::size_t hint = 3;
            for (const auto& item : v) hint += json_size_hint(item);
            out.reserve(hint);
        }
    }
    json::Writer writer(out);
    write(writer, v);
    return out;
}

// The same value as a tree, for callers that go on editing it.
template <class T>
json::Value value(const T& v) {
    if constexpr (std::is_same_v<T, json::Value>) return v;
    else return json::Value::parse(text(v));
}

inline std::string error_text(const std::string& text) { return text; }
inline std::string error_text(std::string_view text) { return std::string(text); }
template <class E>
    requires requires(const E& e) { e.text(); }
std::string error_text(const E& e) {
    return std::string(e.text());
}

template <class R>
Answer answer(R&& result) {
    using T = std::remove_cvref_t<R>;
    if constexpr (is_expected<T>::value) {
        if (!result) return std::unexpected(error_text(result.error()));
        if constexpr (std::is_void_v<typename T::value_type>) return Reply{"null", {}};
        else if constexpr (std::is_same_v<typename T::value_type, json::Text>) return Reply{std::move(result->json), std::move(result->commas)};
        else return Reply{text(*result), {}};
    } else if constexpr (std::is_same_v<T, json::Text>) {
        return Reply{std::move(result.json), std::move(result.commas)};
    } else {
        return Reply{text(result), {}};
    }
}

}  // namespace encode

// Binding a body function: its leading parameters are the arguments (their C++ types fix
// the kinds), the rest are shared objects the binding looks up.
namespace binding {

template <class T>
struct Kind;
template <> struct Kind<std::string> { static constexpr ArgKind value = ArgKind::Text; };
template <> struct Kind<std::optional<std::string>> { static constexpr ArgKind value = ArgKind::OptionalText; };
template <> struct Kind<std::int64_t> { static constexpr ArgKind value = ArgKind::Integer; };
template <> struct Kind<std::optional<std::int64_t>> { static constexpr ArgKind value = ArgKind::OptionalInteger; };
template <> struct Kind<std::int32_t> { static constexpr ArgKind value = ArgKind::Int32; };
template <> struct Kind<std::optional<std::uint32_t>> { static constexpr ArgKind value = ArgKind::OptionalU32; };
template <> struct Kind<std::uint64_t> { static constexpr ArgKind value = ArgKind::U64; };
template <> struct Kind<std::optional<std::uint64_t>> { static constexpr ArgKind value = ArgKind::OptionalU64; };
template <> struct Kind<bool> { static constexpr ArgKind value = ArgKind::Flag; };
template <> struct Kind<Bytes> { static constexpr ArgKind value = ArgKind::ByteList; };
template <> struct Kind<vault::EntryInput> { static constexpr ArgKind value = ArgKind::EntryInput; };
template <> struct Kind<generator::GeneratorOptions> { static constexpr ArgKind value = ArgKind::GeneratorOptions; };
template <> struct Kind<TeamEntryInput> { static constexpr ArgKind value = ArgKind::TeamEntryInput; };

template <class P>
concept Argument = requires { Kind<std::remove_cvref_t<P>>::value; };

template <class F>
struct Signature;
template <class R, class... P>
struct Signature<R (*)(P...)> {
    using Params = std::tuple<P...>;
    static constexpr std::size_t arg_count = (std::size_t{0} + ... + (Argument<P> ? 1 : 0));
    // Arguments first, shared objects after: a binding reads them in that order.
    static constexpr bool ordered = [] {
        bool seen_shared = false, ok = true;
        ((Argument<P> ? (ok = ok && !seen_shared) : (seen_shared = true)), ...);
        return ok;
    }();
};

std::string not_managed_text(std::string_view parameter, std::string_view command);

// The shared object behind a non-argument parameter, or the refusal text.
template <class P>
std::expected<bool, std::string> available(Invocation& call) {
    using T = std::remove_cvref_t<P>;
    if constexpr (Argument<P>) {
        return true;
    } else if constexpr (std::is_same_v<T, vault::VaultState> || std::is_same_v<T, vault::SharedVault>) {
        if (!call.app.vault_state()) return std::unexpected(not_managed_text("state", call.command));
    } else if constexpr (std::is_same_v<T, app::OAuthShared> || std::is_same_v<T, std::shared_ptr<app::OAuthShared>>) {
        if (!call.app.oauth()) return std::unexpected(not_managed_text("oauth", call.command));
    } else if constexpr (std::is_same_v<T, app::Window>) {
        if (!call.window) return std::unexpected(not_managed_text("window", call.command));
    } else {
        static_assert(std::is_same_v<T, app::App>, "a body parameter must be an argument or a shared object");
    }
    return true;
}

template <class P>
struct Holder {
    using T = std::remove_cvref_t<P>;
    // Keeps the shared object alive for the whole body.
    std::conditional_t<std::is_same_v<T, vault::VaultState> || std::is_same_v<T, vault::SharedVault>,
                       vault::SharedVault,
                       std::conditional_t<std::is_same_v<T, app::OAuthShared> ||
                                              std::is_same_v<T, std::shared_ptr<app::OAuthShared>>,
                                          std::shared_ptr<app::OAuthShared>, std::monostate>>
        keep;

    decltype(auto) get(Invocation& call, std::size_t index) {
        if constexpr (Argument<P>) {
            return std::move(std::get<T>(call.args[index]));
        } else if constexpr (std::is_same_v<T, vault::VaultState>) {
            keep = call.app.vault_state();
            return *keep;
        } else if constexpr (std::is_same_v<T, vault::SharedVault>) {
            keep = call.app.vault_state();
            return keep;
        } else if constexpr (std::is_same_v<T, app::OAuthShared>) {
            keep = call.app.oauth();
            return *keep;
        } else if constexpr (std::is_same_v<T, std::shared_ptr<app::OAuthShared>>) {
            keep = call.app.oauth();
            return keep;
        } else if constexpr (std::is_same_v<T, app::Window>) {
            return *call.window;
        } else {
            return call.app;
        }
    }
};

template <auto F>
Answer invoke(Invocation& call) {
    using Sig = Signature<decltype(F)>;
    return [&]<std::size_t... I>(std::index_sequence<I...>) -> Answer {
        using Params = typename Sig::Params;
        std::expected<bool, std::string> ready = true;
        ((ready = ready ? available<std::tuple_element_t<I, Params>>(call) : ready), ...);
        if (!ready) return std::unexpected(ready.error());
        std::tuple<Holder<std::tuple_element_t<I, Params>>...> holders;
        using R = decltype(F(std::get<I>(holders).get(call, I)...));
        if constexpr (std::is_void_v<R>) {
            F(std::get<I>(holders).get(call, I)...);
            return Reply{"null", {}};
        } else {
            return encode::answer(F(std::get<I>(holders).get(call, I)...));
        }
    }(std::make_index_sequence<std::tuple_size_v<typename Sig::Params>>{});
}

template <auto F, std::size_t N>
std::vector<ArgSpec> arg_specs(const std::array<std::string_view, N>& keys) {
    using Params = typename Signature<decltype(F)>::Params;
    std::vector<ArgSpec> specs;
    [&]<std::size_t... I>(std::index_sequence<I...>) {
        (specs.push_back({keys[I], Kind<std::remove_cvref_t<std::tuple_element_t<I, Params>>>::value}), ...);
    }(std::make_index_sequence<N>{});
    return specs;
}

}  // namespace binding

// A table row whose body is `F`; `keys` are the camelCase keys of F's argument parameters
// in order (their count is checked against F when the table is compiled).
template <auto F, class... Keys>
Command bind(std::string_view name, Mode mode, Keys... keys) {
    using Sig = binding::Signature<decltype(F)>;
    static_assert(Sig::ordered, "arguments must precede shared objects");
    static_assert(sizeof...(Keys) == Sig::arg_count, "one key per argument parameter");
    const std::array<std::string_view, sizeof...(Keys)> list{std::string_view(keys)...};
    return Command{name, mode, binding::arg_specs<F>(list), &binding::invoke<F>};
}

// A row whose body is not there yet: its arguments are still bound and refused as for a
// real body, then it answers pending_text.
Command pending(std::string_view name, Mode mode, std::initializer_list<ArgSpec> args = {});

}  // namespace dispatch
