#pragma once

#include "app/app.h"
#include "app/dispatch.h"

#include <cstddef>
#include <functional>
#include <string>

namespace app {

// Where a streamed `get_entries` goes. `piece` is called from the listing's threads, in any
// order; then `done` or `failed`, once, from the listing's own thread.
struct EntryStream {
    vault::PieceSink piece;
    std::function<void(std::size_t pieces, std::string order)> done;
    std::function<void(json::Value error)> failed;
};

// `get_entries` with its pieces handed over as they are written (vault::Vault::stream_entries_json),
// so its answer travels while the rest is still being read. The listing runs on a thread of its
// own, but this returns only once it holds the vault: a command that comes after it sees the vault after
// it, as it would had the listing run here. True when the listing runs; otherwise the call is
// answered through `responder` (bad arguments, a locked vault), or not at all when the runtime
// has shut down.
bool stream_entries(App& app, const dispatch::Payload& payload, const dispatch::Responder& responder,
                    EntryStream stream);

}  // namespace app
