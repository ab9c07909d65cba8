// The strict JSON reader, and the writer on whatever it accepts.
#include "common/json.h"
#include "common/json_writer.h"
#include "fuzz_input.h"

#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto value = json::parse_strict(fuzz::text(data, size));
    if (!value) return 0;
    const std::string written = json::write(*value);
    // What the reader accepted is written back as text it accepts again, unchanged.
    auto again = json::parse_strict(written);
    if (!again || json::write(*again) != written) std::abort();
    if (value->is_string()) {
        std::string quoted;
        json::append_quoted(quoted, value->get_ref<const std::string&>());
        if (quoted != written) std::abort();
    }
    return 0;
}
