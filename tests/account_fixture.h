#pragma once

#include "backend_fixture.h"
#include "cloud/client.h"
#include "common/json.h"

#include <gtest/gtest.h>

#include <string>

namespace test_support {

// A stand-in that confirms sign-ups at once, so an account is one request away.
inline backend::Config autoconfirm_backend() {
    backend::Config c = LocalBackend::quiet();
    c.autoconfirm = true;
    return c;
}

struct Account {
    std::string access_token;
    std::string refresh_token;
    std::string user_id;
    std::string email;
};

// Signs up on the stand-in (which must confirm at once) and creates the profile row.
inline Account open_account(const std::string& email, const std::string& display_name = "",
                            const std::string& login_password = "login-password-1") {
    cloud::client::SupabaseClient client;
    const std::string body = json::write(json::Value{{"email", email}, {"password", login_password}});
    auto r = client.send("POST", client.auth_url("/signup"), client.headers(), body);
    if (!r || r->status != 200) {
        ADD_FAILURE() << (r ? r->body : r.error().text());
        return {};
    }
    const json::Value session = json::Value::parse(r->body);
    Account account{session["access_token"], session["refresh_token"], session["user"]["id"], email};
    auto row = client.send("POST", client.rest_url("/user_profiles"), client.headers(account.access_token),
                           json::write(json::Value{{"display_name", display_name}}));
    EXPECT_TRUE(row && row->ok()) << (row ? row->body : row.error().text());
    return account;
}

}  // namespace test_support
