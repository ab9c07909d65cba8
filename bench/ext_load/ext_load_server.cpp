// Load-check helper: a vault of N entries behind the browser-extension bridge.
// Usage: ext_load_server <dir> <port> <entries>; prints "ready <token>" once serving.
#include "extension/browser_ext.h"
#include "vault/crypto.h"
#include "vault/vault.h"

#include <fmt/format.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

// Returns 2 for a wrong argument count and 1 when a setup step fails; otherwise it serves until
// the process is ended from outside.
int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: %s <dir> <port> <entries>\n", argv[0]);
        return 2;
    }
    const std::string dir = argv[1];
    const auto port = static_cast<std::uint16_t>(std::atoi(argv[2]));
    const int count = std::atoi(argv[3]);

    auto opened = vault::Vault::open(dir + "/vault.db");
    if (!opened) {
        std::fprintf(stderr, "open: %s\n", opened.error().text().c_str());
        return 1;
    }
    vault::Vault vault = std::move(*opened);
    std::array<std::uint8_t, crypto::KEY_LEN> key_bytes{};
    crypto::random_bytes(key_bytes);
    // A new random key for each run, installed before entries are added because it is what unlocks
    // the vault.
    vault.install_key(crypto::SecretKey(key_bytes));

    const std::string token = "0123456789abcdef0123456789abcdef0123456789abcdef";
    if (!vault.db.set_setting(browser_ext::TOKEN_SETTING, token)) return 1;
    // One transaction around all the inserts spares a commit per entry.
    if (!vault.db.execute("BEGIN")) return 1;
    for (int i = 0; i < count; ++i) {
        // 500 sites, a tenth of the entries on a login subdomain.
        const std::string host = fmt::format("{}site{}.example", i % 10 == 0 ? "login." : "", i % 500);
        // The fields are given by position, so their order must match EntryInput. As 10 divides
        // 500, a site number is either always or never on the login subdomain: site20 always is,
        // site21 never. With 10,000 entries each host gets 20.
        vault::EntryInput input{fmt::format("Entry {}", i), fmt::format("user{}@mail.example", i),
                                fmt::format("pw-{}-secret", i), fmt::format("https://{}/login", host), "",
                                "General", "password", i % 7 == 0 ? "JBFHX9CSUMMI2IFV" : "", "[]", ""};
        if (!vault.add_entry(input)) return 1;
    }
    if (!vault.db.execute("COMMIT")) return 1;

    auto state = std::make_shared<vault::VaultState>(std::move(vault));
    auto server = browser_ext::start_server(state, port);
    if (!server) {
        std::fprintf(stderr, "bind: %s\n", server.error().c_str());
        return 1;
    }
    std::printf("ready %s\n", token.c_str());
    // Output to a pipe is buffered, so without the flush a waiting process would not see the ready
    // line.
    std::fflush(stdout);
    // Keeps main from returning, which would destroy the server and the vault state.
    for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}
