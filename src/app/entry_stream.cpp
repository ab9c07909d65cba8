#include "app/entry_stream.h"

#include <future>
#include <memory>
#include <optional>

namespace app {

bool stream_entries(App& app, const dispatch::Payload& payload, const dispatch::Responder& responder,
                    EntryStream stream) {
    constexpr std::string_view COMMAND = "get_entries";
    // The same arguments, read the same way, as the command itself.
    std::vector<std::optional<std::string>> args;
    for (const auto& param : dispatch::find_command(COMMAND)->args) {
        auto arg = dispatch::read_arg(payload, COMMAND, param);
        if (!arg) {
            responder.reject(json::Value(arg.error()));
            return false;
        }
        args.push_back(std::get<std::optional<std::string>>(std::move(*arg)));
    }
    auto state = app.vault_state();
    if (!state) {
        responder.reject(json::Value(dispatch::binding::not_managed_text("state", COMMAND)));
        return false;
    }
    // Set once the listing holds the vault: empty when it goes on, the refusal otherwise.
    auto started = std::make_shared<std::promise<std::optional<std::string>>>();
    auto start = started->get_future();
    app.runtime().spawn_waited([state = std::move(state), started, args = std::move(args), stream = std::move(stream)] {
        auto vault = state->lock();
        if (auto key = vault->require_key(); !key) {
            started->set_value(key.error().text());
            return;
        }
        started->set_value(std::nullopt);
        // As with any command, what the listing throws ends the call, not the thread.
        try {
            const std::optional<std::string_view> category =
                args[0] ? std::optional<std::string_view>(*args[0]) : std::nullopt;
            auto listed = vault->stream_entries_json(category, args[1] ? *args[1] : std::string_view(), stream.piece);
            if (listed) stream.done(listed->pieces, std::move(listed->order));
            else stream.failed(json::Value(listed.error().text()));
        } catch (const std::exception& e) {
            stream.failed(json::Value(std::string(e.what())));
        }
    });
    std::optional<std::string> refused;
    try {
        refused = start.get();
    } catch (const std::future_error&) {
        return false;  // dropped unrun at shutdown
    }
    if (refused) {
        responder.reject(json::Value(std::move(*refused)));
        return false;
    }
    return true;
}

}  // namespace app
