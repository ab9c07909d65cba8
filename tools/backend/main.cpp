/*
 * Takes settings from the environment first and the command line second, so a flag overrides its
 * variable, then runs the local backend server until SIGINT or SIGTERM arrives. The exit status is
 * 2 for bad arguments, 1 when the server cannot start and 0 after a signal.
 */
#include "backend.h"

#include <fmt/format.h>

#include <csignal>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

void usage() {
    fmt::print(stderr,
               "usage: tessarine-backend [--port N] [--data FILE] [--jwt-secret TEXT] [--anon-key TEXT]\n"
               "                         [--token-ttl SECONDS] [--autoconfirm] [--quiet]\n"
               "  --port 0 picks a free port; the ready line names it.\n"
               "  TESSARINE_BACKEND_JWT_SECRET and TESSARINE_SUPABASE_ANON_KEY stand in for the two flags.\n");
}

}  // namespace

int main(int argc, char** argv) {
    backend::Config config;
    if (const char* secret = std::getenv("TESSARINE_BACKEND_JWT_SECRET")) config.jwt_secret = secret;
    if (const char* key = std::getenv("TESSARINE_SUPABASE_ANON_KEY")) config.anon_key = key;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        // Takes the next argument as the flag's value and moves the loop's own i past it, so that
        // the loop does not read the value as another flag. A flag with nothing after it ends the
        // program.
        const auto value = [&]() -> std::string {
            if (i + 1 >= argc) {
                usage();
                std::exit(2);
            }
            return argv[++i];
        };
        if (arg == "--port") {
            config.port = std::atoi(value().c_str());
        } else if (arg == "--data") {
            config.data_file = value();
        } else if (arg == "--jwt-secret") {
            config.jwt_secret = value();
        } else if (arg == "--anon-key") {
            config.anon_key = value();
        } else if (arg == "--token-ttl") {
            config.token_ttl = std::atoll(value().c_str());
        } else if (arg == "--autoconfirm") {
            config.autoconfirm = true;
        } else if (arg == "--quiet") {
            config.log = false;
        } else {
            usage();
            return 2;
        }
    }
    if (config.port < 0 || config.port > 65535 || config.token_ttl <= 0) {
        usage();
        return 2;
    }

    // Both signals must be blocked before start(), because sigwait collects them while pending; an
    // unblocked one would end the process before stop() runs.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);  // the server's threads inherit the mask

    backend::Server server(config);
    auto port = server.start();
    if (!port) {
        fmt::print(stderr, "tessarine-backend: {}\n", port.error());
        return 1;
    }
    fmt::print("tessarine-backend ready on http://127.0.0.1:{}\n", *port);
    // Output to a pipe is buffered, so without the flush a parent process could wait for the ready
    // line while this one sits in sigwait.
    std::fflush(stdout);

    int received = 0;
    sigwait(&signals, &received);
    server.stop();
    return 0;
}
