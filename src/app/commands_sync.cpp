#include "app/commands.h"

namespace commands {

// The synchronisation engine is not built yet: account commands call this where their
// first synchronisation belongs, and it leaves the sync status as they set it.
void do_sync(cloud::client::SupabaseClient&, VaultState&, std::string_view, std::string_view) {}

}  // namespace commands
