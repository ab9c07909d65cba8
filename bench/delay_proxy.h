#pragma once

#include <chrono>
#include <memory>

// A loopback TCP relay that holds every piece of data for half of a fixed round trip in each
// direction, so that a local backend answers as a distant one would: each request waits one
// round trip more, and nothing limits how much flows meanwhile.
namespace bench {

class DelayProxy {
public:
    // Listens on a free port of 127.0.0.1 and relays each connection to 127.0.0.1:`target_port`.
    DelayProxy(int target_port, std::chrono::milliseconds round_trip);
    ~DelayProxy();
    DelayProxy(const DelayProxy&) = delete;
    DelayProxy& operator=(const DelayProxy&) = delete;

    [[nodiscard]] int port() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace bench
