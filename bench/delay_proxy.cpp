/*
 * Relays loopback TCP connections and delivers each piece of data half a round trip after it was
 * read. An acceptor thread pairs a client with a new connection to the target, and each pair has
 * two pipes, one per direction, whose reader and writer threads share a queue. Reading goes on
 * while earlier pieces wait, so the delay adds latency without slowing the flow. Teardown first
 * ends the acceptor, then shuts down the sockets so that the pipe threads finish before the
 * descriptors are closed.
 */
#include "delay_proxy.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <list>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace bench {

namespace {

using Clock = std::chrono::steady_clock;

// Turns off Nagle's algorithm, which could hold a small write until earlier data is acknowledged
// and so add waiting beyond the configured delay.
void no_delay(int fd) {
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

bool write_all(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        // send may accept only part of the data, hence the loop. MSG_NOSIGNAL turns a write to a
        // closed peer into an error return instead of a SIGPIPE that would end the process.
        const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
        if (n <= 0) return false;
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

// One direction of a connection: a reader stamps each piece with the time it may leave, a
// writer sends it then. An empty piece is the end of the stream.
class Pipe {
public:
    Pipe(int from, int to, Clock::duration delay) : from_(from), to_(to), delay_(delay) {}

    void start() {
        reader_ = std::thread([this] { read_loop(); });
        writer_ = std::thread([this] { write_loop(); });
    }
    void join() {
        if (reader_.joinable()) reader_.join();
        if (writer_.joinable()) writer_.join();
    }

private:
    struct Piece {
        Clock::time_point due;
        std::string data;
    };

    void read_loop() {
        std::vector<char> buffer(256 * 1024);
        for (;;) {
            const ssize_t n = ::recv(from_, buffer.data(), buffer.size(), 0);
            // Taken as soon as recv returns: with a 50 ms round trip, a piece read at 100 ms
            // leaves at 125 ms. The delay is constant, so due times follow queue order and the
            // writer need only look at the front.
            const auto due = Clock::now() + delay_;
            std::lock_guard lock(mutex_);
            // An end of stream and a receive error both become an empty piece. It is queued behind
            // the data, so everything read before it still goes out first.
            queue_.push_back({due, n > 0 ? std::string(buffer.data(), static_cast<std::size_t>(n)) : std::string()});
            ready_.notify_one();
            if (n <= 0) return;
        }
    }

    void write_loop() {
        for (;;) {
            Piece piece;
            {
                std::unique_lock lock(mutex_);
                ready_.wait(lock, [&] { return !queue_.empty(); });
                piece = std::move(queue_.front());
                queue_.pop_front();
            }
            // The wait happens outside the lock, so the reader can keep queueing meanwhile.
            std::this_thread::sleep_until(piece.due);
            // After a failed write the reader may still be blocked in recv; shutting down the read
            // side of from_ wakes it, so that join can return.
            if (piece.data.empty() || !write_all(to_, piece.data.data(), piece.data.size())) {
                // The peer is done sending, or this side is gone: pass the end on.
                ::shutdown(to_, SHUT_WR);
                ::shutdown(from_, SHUT_RD);
                return;
            }
        }
    }

    int from_, to_;
    Clock::duration delay_;
    std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<Piece> queue_;
    std::thread reader_, writer_;
};

// Owns both sockets. They are closed only after all four threads have ended, since a descriptor
// number freed earlier could be reused while a thread still reads or writes it.
struct Connection {
    int client, server;
    Pipe up, down;
    Connection(int c, int s, Clock::duration half) : client(c), server(s), up(c, s, half), down(s, c, half) {}
    ~Connection() {
        up.join();
        down.join();
        ::close(client);
        ::close(server);
    }
    void stop() {
        ::shutdown(client, SHUT_RDWR);
        ::shutdown(server, SHUT_RDWR);
    }
};

// Returns a connected descriptor that the caller must close, or -1 on failure.
int connect_to(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return -1;
    }
    no_delay(fd);
    return fd;
}

}  // namespace

struct DelayProxy::Impl {
    int listener = -1;
    int port = 0;
    int target = 0;
    Clock::duration half;
    std::atomic<bool> stopping{false};
    std::mutex mutex;
    std::list<std::unique_ptr<Connection>> connections;
    std::thread acceptor;

    void accept_loop() {
        for (;;) {
            const int client = ::accept(listener, nullptr, nullptr);
            // Checked after accept returns, because the destructor wakes this thread by shutting
            // down the listener. A client accepted at that very moment is closed here.
            if (stopping) {
                if (client >= 0) ::close(client);
                return;
            }
            if (client < 0) continue;
            no_delay(client);
            const int server = connect_to(target);
            if (server < 0) {
                ::close(client);
                continue;
            }
            auto connection = std::make_unique<Connection>(client, server, half);
            // The pipe threads keep a pointer to their Pipe. The heap allocation gives it a fixed
            // address, so moving the unique_ptr into the list afterwards does not disturb them.
            connection->up.start();
            connection->down.start();
            std::lock_guard lock(mutex);
            connections.push_back(std::move(connection));
        }
    }
};

DelayProxy::DelayProxy(int target_port, std::chrono::milliseconds round_trip) : impl_(std::make_unique<Impl>()) {
    impl_->target = target_port;
    // Whole milliseconds are halved, so an odd value rounds down: 51 gives 25 each way, 50 in
    // total.
    impl_->half = round_trip / 2;
    impl_->listener = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    setsockopt(impl_->listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    // Port 0 lets the system choose a free port; getsockname below reads the choice back into
    // addr.
    addr.sin_port = 0;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof addr;
    if (::bind(impl_->listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(impl_->listener, 64) != 0 ||
        ::getsockname(impl_->listener, reinterpret_cast<sockaddr*>(&addr), &length) != 0)
        throw std::runtime_error("delay proxy: cannot listen on 127.0.0.1");
    impl_->port = ntohs(addr.sin_port);
    impl_->acceptor = std::thread([impl = impl_.get()] { impl->accept_loop(); });
}

DelayProxy::~DelayProxy() {
    // The flag must be set before the shutdown, or the woken acceptor would take the failed accept
    // for a passing error and try again.
    impl_->stopping = true;
    ::shutdown(impl_->listener, SHUT_RDWR);
    impl_->acceptor.join();
    ::close(impl_->listener);
    std::lock_guard lock(impl_->mutex);
    // Joining the acceptor first means no connection can be added now. All are stopped before any
    // is destroyed, so their threads wind down together rather than one pair after another.
    for (auto& connection : impl_->connections) connection->stop();
    impl_->connections.clear();
}

int DelayProxy::port() const { return impl_->port; }

}  // namespace bench
