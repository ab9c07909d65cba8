/*
 * Creates, returns and replaces the token kept under browser_ext::TOKEN_SETTING, holding the vault
 * lock across each read or write of it.
 */
#include "app/commands_local.h"

#include "extension/browser_ext.h"

#include <array>

namespace commands {

namespace {

// Each byte becomes two hex digits, so a token is 48 characters long.
constexpr std::size_t TOKEN_BYTES = 24;

}  // namespace

std::string generate_extension_token() {
    std::array<std::uint8_t, TOKEN_BYTES> bytes{};
    crypto::random_bytes(bytes);
    static constexpr char HEX[] = "0123456789abcdef";
    std::string token;
    token.reserve(TOKEN_BYTES * 2);
    for (std::uint8_t b : bytes) {
        // High half first: 0xaf gives "a", then "f".
        token += HEX[b >> 4];
        token += HEX[b & 0x0f];
    }
    return token;
}

std::string get_extension_token(VaultState& state) {
    auto vault = state.lock();
    if (auto stored = vault->db.get_setting(browser_ext::TOKEN_SETTING)) return std::move(*stored);
    // Reached only when no token is stored; the lock is still held, so two first callers cannot
    // create different ones.
    std::string token = generate_extension_token();
    (void)vault->db.set_setting(browser_ext::TOKEN_SETTING, token);
    return token;
}

TextResult<std::string> reset_extension_token(VaultState& state) {
    auto vault = state.lock();
    std::string token = generate_extension_token();
    // A failed write returns before the reset is logged.
    if (auto stored = vault->db.set_setting(browser_ext::TOKEN_SETTING, token); !stored)
        return std::unexpected(std::string(ERR_TOKEN_STORE_PREFIX) + stored.error().text());
    vault->log_access(LOG_TOKEN_RESET, "");
    return token;
}

}  // namespace commands
