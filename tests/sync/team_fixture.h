#pragma once

#include "backend_fixture.h"
#include "cloud/client.h"
#include "command_host.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

namespace test_support {

// One account on the stand-in, signed in on a vault of its own, calling commands as the page does.
class TeamUser {
public:
    explicit TeamUser(const std::string& email) : email(email) {
        cloud::client::SupabaseClient client;
        const std::string body = json::write(json::SortedValue{{"email", email}, {"password", "team-test-secret"}});
        auto answer = client.send("POST", client.auth_url("/signup"), client.headers(), body);
        if (!answer || answer->status != 200) {
            ADD_FAILURE() << "sign-up of " << email << " failed";
            return;
        }
        const json::Value session = json::Value::parse(answer->body);
        token = session["access_token"].get<std::string>();
        user_id = session["user"]["id"].get<std::string>();
        // A refresh token the stand-in takes: a refused answer makes the commands ask for one.
        const std::string refresh = session["refresh_token"].get<std::string>();
        auto vault = host.state().lock();
        EXPECT_TRUE(vault->activate_cloud_mode(key_of(9), cloud::CloudSession(token, refresh, user_id, email, "c2FsdA=="))
                        .has_value());
    }

    std::expected<json::Value, std::string> call(const std::string& command, json::Value args = json::Value::object()) {
        return host.call(command, std::move(args));
    }
    [[nodiscard]] std::string install_id() { return host.state().lock()->db.get_setting("telemetry_install_id").value_or(""); }

    std::string email;
    std::string token;
    std::string user_id;
    CommandHost host;
};

// The usage events the worker received from one installation, waiting until `count` arrived.
inline json::Value usage_events(LocalBackend& backend, const std::string& install_id, std::size_t count) {
    json::Value mine = json::Value::array();
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (;;) {
        mine = json::Value::array();
        for (const json::Value& r : backend.requests("/worker/telemetry")) {
            const json::Value record = json::Value::parse(r["body"].get<std::string>());
            if (record["install_id"] == install_id) mine.push_back(record);
        }
        if (mine.size() >= count || std::chrono::steady_clock::now() > until) return mine;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

}  // namespace test_support
