#include "app/app.h"
#include "app/commands.h"
#include "test_support.h"
#include "vault/vault.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <string>

using test_support::TempDir;
using namespace std::chrono_literals;

namespace {

// A loopback port whose connections are taken by the kernel and never answered.
class SilentWorker {
public:
    SilentWorker() {
        fd_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof address;
        if (bind(fd_, reinterpret_cast<sockaddr*>(&address), size) != 0 || listen(fd_, 128) != 0 ||
            getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
            ADD_FAILURE() << "no loopback port";
            return;
        }
        url_ = "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port));
    }
    ~SilentWorker() { close(fd_); }
    [[nodiscard]] const std::string& url() const { return url_; }

private:
    int fd_ = -1;
    std::string url_;
};

}  // namespace

TEST(UsageEventPosts, AWorkerThatNeverAnswersHoldsNoCommandWorker) {
    SilentWorker worker;
    setenv("TESSARINE_WORKER_URL", worker.url().c_str(), 1);
    TempDir dir;
    auto runtime = std::make_shared<app::Runtime>(2, 1);
    app::APP_HANDLE.fill(std::make_shared<app::App>(runtime, nullptr, dir.path()));

    auto opened = vault::Vault::open(dir.file("vault.db"));
    ASSERT_TRUE(opened.has_value());
    // Far more posts than workers and than the posts' own queue holds: the excess is dropped.
    for (int i = 0; i < 100; ++i) commands::maybe_emit(*opened, "feature_used", {{"name", "probe"}});

    std::promise<void> ran;
    runtime->spawn([&] { ran.set_value(); });
    // Each post waits up to 5 s for the silent worker; a command must not queue behind them.
    EXPECT_EQ(ran.get_future().wait_for(2s), std::future_status::ready);

    const auto before = std::chrono::steady_clock::now();
    runtime->shutdown();
    EXPECT_LT(std::chrono::steady_clock::now() - before, 8s);  // queued posts are dropped, not run
    unsetenv("TESSARINE_WORKER_URL");
}
