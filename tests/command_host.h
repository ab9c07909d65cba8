#pragma once

#include "app/app.h"
#include "app/dispatch.h"
#include "test_support.h"
#include "vault/vault.h"

#include <gtest/gtest.h>

#include <chrono>
#include <expected>
#include <future>
#include <memory>
#include <string>

namespace test_support {

// A vault behind its mutex, registered on an application with its own runtime, and the
// dispatcher to call commands by name as the page does.
class CommandHost {
public:
    CommandHost()
        : runtime_(std::make_shared<app::Runtime>(4, 2)),
          app_(std::make_shared<app::App>(runtime_, nullptr, dir_.path())),
          state_(std::make_shared<vault::VaultState>(vault::Vault::open(dir_.file("vault.db")).value())) {
        app_->manage(state_);
    }
    ~CommandHost() { runtime_->shutdown(); }

    [[nodiscard]] app::App& app() { return *app_; }
    [[nodiscard]] vault::VaultState& state() { return *state_; }
    [[nodiscard]] const TempDir& dir() const { return dir_; }

    // The page's view of one call: the parsed answer, or the rejection text.
    std::expected<json::Value, std::string> call(const std::string& command, json::Value args = json::Value::object()) {
        auto answer = std::make_shared<std::promise<std::expected<json::Value, std::string>>>();
        auto future = answer->get_future();
        dispatch::Request request{command, std::move(args), nullptr,
                                  dispatch::Responder(
                                      [answer](std::string text) { answer->set_value(json::Value::parse(text)); },
                                      [answer](json::Value error) {
                                          answer->set_value(std::unexpected(error.get<std::string>()));
                                      })};
        dispatch::dispatch_or_reject(*app_, std::move(request));
        if (future.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
            ADD_FAILURE() << command << " did not answer";
            return std::unexpected(std::string("timeout"));
        }
        return future.get();
    }

private:
    TempDir dir_;
    std::shared_ptr<app::Runtime> runtime_;
    std::shared_ptr<app::App> app_;
    vault::SharedVault state_;
};

}  // namespace test_support
