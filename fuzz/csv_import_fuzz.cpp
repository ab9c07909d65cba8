// CSV import: record splitting, field splitting and the entries made of them.
#include "app/importer.h"
#include "fuzz_input.h"

#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view content = fuzz::text(data, size);
    std::size_t covered = 0;
    for (std::string_view record : importer::csv_records(content)) {
        // Every record is a view into the content, in order.
        if (record.data() < content.data() || record.data() + record.size() > content.data() + content.size())
            std::abort();
        if (static_cast<std::size_t>(record.data() - content.data()) < covered) std::abort();
        covered = static_cast<std::size_t>(record.data() - content.data()) + record.size();
        (void)importer::parse_csv_line(record);
        (void)importer::is_blank(record);
    }
    (void)importer::entries_from_csv(content);
    return 0;
}
