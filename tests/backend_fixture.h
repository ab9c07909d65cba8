#pragma once

#include "backend.h"
#include "cloud/client.h"
#include "common/json.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace test_support {

// The stand-in backend on a free loopback port, with the client's environment pointed at it
// for the life of the value.
class LocalBackend {
public:
    // The server starts first because base_url() needs the port it was given. If that fails, the
    // variables stay untouched.
    explicit LocalBackend(backend::Config config = quiet()) : server_(std::move(config)) {
        auto port = server_.start();
        if (!port) {
            ADD_FAILURE() << port.error();
            return;
        }
        setenv("TESSARINE_SUPABASE_URL", server_.base_url().c_str(), 1);
        setenv("TESSARINE_WORKER_URL", (server_.base_url() + "/worker").c_str(), 1);
        setenv("TESSARINE_PWNED_URL", (server_.base_url() + "/pwned").c_str(), 1);
    }
    // Unsets the variables and does not restore earlier values, so two of these should not
    // overlap.
    ~LocalBackend() {
        server_.stop();
        unsetenv("TESSARINE_SUPABASE_URL");
        unsetenv("TESSARINE_WORKER_URL");
        unsetenv("TESSARINE_PWNED_URL");
    }

    static backend::Config quiet() {
        backend::Config c;
        // Port 0 lets the system pick a free one.
        c.port = 0;
        c.log = false;
        return c;
    }

    [[nodiscard]] std::string url(const std::string& path) const { return server_.base_url() + path; }
    void stop() { server_.stop(); }

    // A call of the control API; the answer parsed, or null for an empty body.
    json::Value control(const std::string& method, const std::string& path, const std::string& body = "") {
        cloud::client::HttpClient http{std::chrono::seconds(5)};
        auto response = http.send(method, url("/__control" + path), {{"content-type", "application/json"}},
                                  body.empty() ? std::nullopt : std::optional<std::string_view>(body));
        if (!response) {
            ADD_FAILURE() << response.error().text();
            return nullptr;
        }
        if (response->body.empty()) return nullptr;
        auto parsed = json::parse_strict(response->body);
        // Unreadable JSON becomes null too, without a failure being recorded.
        return parsed ? *parsed : json::Value(nullptr);
    }

    void script(const json::Value& answer) { control("POST", "/script", json::write(answer)); }
    // Gives an empty string when no code is found. The address is encoded so that "+" or "&"
    // survives the query.
    std::string otp(const std::string& email) {
        const json::Value found = control("GET", "/otp?email=" + http::encode_component(email));
        return found.is_object() ? found.value("code", "") : "";
    }
    json::Value requests(const std::string& prefix) {
        return control("GET", "/requests?path=" + http::encode_component(prefix));
    }

private:
    backend::Server server_;
};

// A stand-in that confirms sign-ups at once.
inline backend::Config autoconfirmed() {
    backend::Config c = LocalBackend::quiet();
    c.autoconfirm = true;
    return c;
}

}  // namespace test_support
