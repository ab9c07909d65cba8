// Shortcut texts as the page and the settings hand them in.
#include "app/shell.h"
#include "fuzz_input.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input = fuzz::text(data, size);
    (void)shell::parse_accelerator(input);
    (void)shell::parse_accelerator(shell::rewrite_shortcut_text(input));
    return 0;
}
