/*
 * Looks up embedded files by request path and unpacks their Brotli data. Decoded results sit in an
 * array of slots parallel to the table, each filled by the prefetch thread or the first caller,
 * whichever gets there first.
 */
#include "platform/assets.h"

#include <brotli/decode.h>

#include <memory>
#include <mutex>
#include <thread>

namespace platform::assets {

const Asset* find(std::string_view request_path) {
    const auto end = request_path.find_first_of("?#");
    // Without either mark, end is npos and the whole path stays; "/?v=1" is cut to "/".
    std::string_view path = request_path.substr(0, end);
    if (path.empty() || path == "/") path = "/index.html";
    for (const Asset& asset : table()) {
        if (asset.path == path) return &asset;
    }
    return nullptr;
}

std::optional<std::string> decompress(const Asset& asset) {
    BrotliDecoderState* state = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
    if (state == nullptr) return std::nullopt;
    std::string out;
    const uint8_t* next_in = asset.compressed.data();
    std::size_t available_in = asset.compressed.size();
    BrotliDecoderResult result = BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT;
    // Each pass yields up to 64 KiB; truncated input ends the loop asking for more input, which
    // counts as failure below.
    while (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) {
        uint8_t buffer[64 * 1024];
        uint8_t* next_out = buffer;
        std::size_t available_out = sizeof buffer;
        result = BrotliDecoderDecompressStream(state, &available_in, &next_in, &available_out, &next_out, nullptr);
        out.append(reinterpret_cast<const char*>(buffer), sizeof buffer - available_out);
    }
    BrotliDecoderDestroyInstance(state);
    if (result != BROTLI_DECODER_RESULT_SUCCESS) return std::nullopt;
    return out;
}

namespace {

struct Slot {
    std::once_flag once;
    std::optional<std::string> bytes;
};

// The index is the asset's offset in the table, so pass a table element, not a copy.
Slot& slot_of(const Asset& asset) {
    static const std::unique_ptr<Slot[]> slots(new Slot[table().size()]);
    return slots[static_cast<std::size_t>(&asset - table().data())];
}

}  // namespace

const std::optional<std::string>& decoded(const Asset& asset) {
    Slot& slot = slot_of(asset);
    // Concurrent callers wait here for the first; a failed decode is kept as nullopt, not retried.
    std::call_once(slot.once, [&] { slot.bytes = decompress(asset); });
    return slot.bytes;
}

void prefetch() {
    std::thread([] {
        for (const Asset& asset : table()) (void)decoded(asset);
    }).detach();
}

}  // namespace platform::assets
