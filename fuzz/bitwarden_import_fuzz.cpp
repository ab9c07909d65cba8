// Bitwarden JSON export reader.
#include "app/importer.h"
#include "fuzz_input.h"

// The result is dropped, so only a crash or sanitizer report fails.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    (void)importer::entries_from_bitwarden(fuzz::text(data, size));
    return 0;
}
