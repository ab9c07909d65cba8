// Argument binding of the command table: a command name on the first line, its payload
// after (a JSON text, or raw bytes when the payload starts with a zero byte).
#include "app/dispatch.h"
#include "fuzz_input.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto [name, rest] = fuzz::split_line(fuzz::text(data, size));
    const dispatch::Command* command = dispatch::find_command(name);
    dispatch::Payload payload;
    if (!rest.empty() && rest.front() == '\0') {
        payload = dispatch::Bytes(rest.begin() + 1, rest.end());
    } else {
        auto parsed = json::parse_strict(rest);
        if (!parsed) return 0;
        payload = std::move(*parsed);
    }
    if (command == nullptr) {
        // Names that are not commands still go through every row's binding.
        for (const auto& row : dispatch::command_table())
            for (const auto& param : row.args) (void)dispatch::read_arg(payload, row.name, param);
        return 0;
    }
    for (const auto& param : command->args) (void)dispatch::read_arg(payload, command->name, param);
    return 0;
}
