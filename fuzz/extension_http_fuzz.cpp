// The extension bridge as a browser extension reaches it: the input is written to a fresh
// loopback connection of a running bridge over a vault of a few entries, and the reply read
// until the bridge closes. Seeds carry the vault's token so the routes behind it are reached.
#include "extension/browser_ext.h"
#include "fuzz_input.h"
#include "vault/vault.h"

#include <fmt/format.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>

namespace {

constexpr std::string_view TOKEN = "fuzz-token-7f3a9c41d2e8b605";

struct Bridge {
    std::filesystem::path dir;
    vault::SharedVault state;
    std::unique_ptr<browser_ext::Server> server;

    Bridge() {
        dir = std::filesystem::temp_directory_path() / fmt::format("tessarine-fuzz-ext-{}", ::getpid());
        std::filesystem::create_directories(dir);
        state = std::make_shared<vault::VaultState>(vault::Vault::open((dir / "vault.db").string()).value());
        {
            auto vault = state->lock();
            std::array<std::uint8_t, crypto::KEY_LEN> key;
            key.fill(0x5a);
            vault->install_key(crypto::SecretKey(key));
            vault->db.set_setting(browser_ext::TOKEN_SETTING, TOKEN).value();
            const std::array<std::array<std::string_view, 3>, 3> rows{{
                {"Correo", "ana@example.org", "https://mail.example.org/login"},
                {"Banco", "ana", "https://www.bank.example.com"},
                {"Nota", "", ""},
            }};
            for (const auto& [title, username, url] : rows) {
                vault::EntryInput in;
                in.title = title;
                in.username = username;
                in.password = "s3cr3t";
                in.url = url;
                in.category = "General";
                in.entry_type = "password";
                in.custom_fields = "[]";
                vault->add_entry(in).value();
            }
        }
        server = browser_ext::start_server(state, 0).value();
    }
};

Bridge& bridge() {
    static Bridge b;
    return b;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Bridge& b = bridge();
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) std::abort();
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(b.server->port());
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Each connection comes from the next loopback source address: the client closes first, so
    // its ends linger in TIME_WAIT, and tens of thousands a minute would use up one address's ports.
    static std::uint32_t connections = 0;
    sockaddr_in source{};
    source.sin_family = AF_INET;
    source.sin_addr.s_addr = htonl(0x7f000100u + connections++ % 0xfe00u);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&source), sizeof source) != 0) {
        std::perror("extension_http_fuzz: bind");
        std::abort();
    }
    // libFuzzer's timeout alarm interrupts system calls; an interrupted connect goes on by itself.
    while (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        if (errno == EISCONN) break;
        if (errno != EINTR && errno != EALREADY) {
            std::perror("extension_http_fuzz: connect");
            std::abort();
        }
    }
    // A bridge that never answers or never closes after the client's end is a finding.
    timeval wait{30, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    std::size_t sent = 0;
    while (sent < size) {
        const ssize_t n = ::send(fd, data + sent, size - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;  // the bridge may refuse and close before reading everything
        sent += static_cast<std::size_t>(n);
    }
    ::shutdown(fd, SHUT_WR);
    char reply[4096];
    for (;;) {
        const ssize_t n = ::recv(fd, reply, sizeof reply, 0);
        if (n == 0) break;
        if (n < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) std::abort();
            break;  // reset by the bridge
        }
    }
    ::close(fd);
    return 0;
}
