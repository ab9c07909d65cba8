#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string>

// The stand-in backend: an authentication service, a PostgREST-style REST database, the
// worker's usage-event sink and a control API for tests, in one loopback process.
namespace backend {

struct Config {
    int port = 54321;         // 0 picks a free port
    std::string data_file;    // empty: state lives in memory only
    std::string jwt_secret;   // empty: a random secret for this run
    std::string anon_key;     // empty: the client's built-in anonymous key
    std::int64_t token_ttl = 3600;
    bool autoconfirm = false;  // sign-up answers a session at once, no e-mail code needed
    bool log = true;           // OTP codes and notices to stderr
};

class Server {
public:
    explicit Server(Config config);
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // Binds 127.0.0.1 and serves on a thread of its own; answers the bound port.
    std::expected<int, std::string> start();
    void stop();
    [[nodiscard]] int port() const;
    [[nodiscard]] std::string base_url() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace backend
