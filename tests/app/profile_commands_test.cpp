/*
 * Runs the profile and Discord-link commands end to end against a backend started locally. Each
 * test opens accounts on that backend, creates a CommandHost, sees a command refused for want of a
 * session, and then lets sign_in put a key and a session straight into the vault state. From there
 * the steps build on one another, as later checks rely on what earlier commands stored, so their
 * order matters.
 */
#include "account_fixture.h"
#include "app/commands_profile.h"
#include "backend_fixture.h"
#include "command_host.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <thread>

namespace {

using test_support::CommandHost;
using test_support::LocalBackend;

// Key and session are set under one lock, without calling the login command. The lock ends with
// `vault`, before the caller's next command needs the state.
void sign_in(CommandHost& host, const test_support::Account& account) {
    auto vault = host.state().lock();
    vault->install_key(test_support::key_of(7));
    vault->session = cloud::CloudSession(account.access_token, account.refresh_token, account.user_id, account.email,
                                         "c2FsdA==");
}

std::string setting(CommandHost& host, std::string_view key) {
    return host.state().lock()->db.get_setting(key).value_or("<none>");
}

// Builds the image as a JSON array with one number per byte. The values wrap to stay within 0 to
// 255: element 256 is 0 again.
json::Value bytes_json(std::size_t count) {
    json::Value out = json::Value::array();
    for (std::size_t i = 0; i < count; ++i) out.push_back(static_cast<int>(i % 256));
    return out;
}

// Points the media upload at the test backend for the life of the object. The variable belongs to
// the whole process, so the destructor removes it; declared after the backend, the object also
// goes away before the backend does.
struct MediaEnv {
    explicit MediaEnv(const std::string& url) { setenv("TESSARINE_MEDIA_URL", url.c_str(), 1); }
    ~MediaEnv() { unsetenv("TESSARINE_MEDIA_URL"); }
};

TEST(ProfileCommands, NameAndAvatarReachBackendThenDevice) {
    LocalBackend backend(test_support::autoconfirm_backend());
    MediaEnv media(backend.url("/media/upload"));
    const auto ana = test_support::open_account("ana@example.com");
    CommandHost host;

    // The local checks come before the session is even looked at.
    EXPECT_EQ(host.call("cloud_upload_avatar",
                        {{"imageBytes", bytes_json(1'048'577)}, {"fileName", "a.png"}, {"mimeType", "image/png"}})
                  .error(),
              "Avatar demasiado grande (1024 KB, máximo 1024 KB)");
    // The image above is one byte over 1024 * 1024 = 1,048,576, which whole kilobytes still show
    // as 1024 KB. Here the size is fine and the type is refused for its capital letter: the
    // comparison minds case.
    EXPECT_EQ(host.call("cloud_upload_avatar",
                        {{"imageBytes", bytes_json(4)}, {"fileName", "a.png"}, {"mimeType", "Image/png"}})
                  .error(),
              "El tipo de archivo no es una imagen");
    EXPECT_EQ(host.call("cloud_fetch_profile").error(), "No hay sesión cloud activa");

    sign_in(host, ana);
    ASSERT_TRUE(host.call("cloud_set_display_name", {{"name", "  Ana Pérez \n"}}).has_value());
    EXPECT_EQ(setting(host, "display_name"), "Ana Pérez");
    auto url = host.call("cloud_upload_avatar",
                         {{"imageBytes", bytes_json(64)}, {"fileName", "yo.png"}, {"mimeType", "image/png"}});
    ASSERT_TRUE(url.has_value()) << url.error();
    EXPECT_EQ(setting(host, "avatar_url"), url->get<std::string>());
    EXPECT_EQ(host.call("cloud_fetch_profile")->dump(),
              json::write(json::Value{{"display_name", "Ana Pérez"}, {"avatar_url", *url}}));

    ASSERT_TRUE(host.call("cloud_remove_avatar").has_value());
    EXPECT_EQ(setting(host, "avatar_url"), "");
    EXPECT_EQ(host.call("cloud_fetch_profile")->dump(), R"({"display_name":"Ana Pérez","avatar_url":""})");
    // The removed image itself stays stored.
    cloud::client::HttpClient http{std::chrono::seconds(5)};
    EXPECT_EQ(http.send("GET", url->get<std::string>(), {})->status, 200);

    // A name of nothing but spaces is accepted and trimmed to empty, which clears the name.
    ASSERT_TRUE(host.call("cloud_set_display_name", {{"name", "   "}}).has_value());
    EXPECT_EQ(setting(host, "display_name"), "");

    // A refused profile change leaves the device's copy alone.
    backend.script({{"method", "PATCH"}, {"path", "/rest/v1/user_profiles"}, {"status", 500}, {"body", "{}"}});
    EXPECT_EQ(host.call("cloud_set_display_name", {{"name", "Otra"}}).error(),
              "Error del servidor (500) en guardar display_name. Inténtalo de nuevo.");
    // Still the empty name of the step before, not "Otra": the local write must not happen when
    // the backend refuses.
    EXPECT_EQ(setting(host, "display_name"), "");

    // Usage events are posted in the background, in no fixed order: wait until all have arrived.
    std::vector<std::string> features;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (features.size() < 4 && std::chrono::steady_clock::now() < deadline) {
        // The backend hands back its whole log each time, so the list is rebuilt on each pass;
        // appending would count the same event twice.
        features.clear();
        for (const json::Value& post : backend.requests("/worker/telemetry")) {
            const json::Value record = json::Value::parse(post["body"].get<std::string>());
            if (record["event_type"] == "feature_used") features.push_back(record["props"]["name"]);
        }
        if (features.size() < 4) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // Sorting makes the comparison independent of arrival order. Two names set, one upload and one
    // removal are expected; the refused "Otra" adds nothing. If the deadline passes first, this
    // comparison fails and shows what did arrive.
    std::sort(features.begin(), features.end());
    EXPECT_EQ(features, (std::vector<std::string>{"avatar_removed", "avatar_uploaded", "display_name_set",
                                                  "display_name_set"}));
}

// The command hands out a page address with a state, a plain HTTP client plays the browser that
// submits the form, and the status command then shows the link. A second account, bea, shows that
// links are kept apart.
TEST(DiscordCommands, WholeLinkThroughTheStandIn) {
    LocalBackend backend(test_support::autoconfirm_backend());
    const auto ana = test_support::open_account("ana@example.com");
    const auto bea = test_support::open_account("bea@example.com");
    CommandHost host;
    EXPECT_EQ(host.call("cloud_discord_unlink").error(), "No hay sesión cloud activa");
    sign_in(host, ana);
    EXPECT_EQ(host.call("cloud_discord_status")->dump(),
              R"({"linked":false,"discord_user_id":null,"discord_username":null})");

    auto url = host.call("cloud_discord_start");
    ASSERT_TRUE(url.has_value()) << url.error();
    const std::string page_url = url->get<std::string>();
    ASSERT_TRUE(page_url.starts_with(backend.url("/worker/discord/authorize?state="))) << page_url;

    cloud::client::HttpClient http{std::chrono::seconds(5)};
    auto page = http.send("GET", page_url, {});
    ASSERT_TRUE(page.has_value());
    EXPECT_EQ(page->status, 200);
    EXPECT_NE(page->body.find("<form"), std::string::npos);
    // Skips the six characters of "state=" and takes the rest, which works because the state ends
    // the address.
    const std::string state = page_url.substr(page_url.find("state=") + 6);
    // The form body is URL encoded: "%23" stands for "#", so "ana%231" arrives as "ana#1".
    auto submitted = http.send("POST", backend.url("/worker/discord/authorize"),
                               {{"content-type", "application/x-www-form-urlencoded"}},
                               "state=" + state + "&discord_user_id=123456&discord_username=ana%231");
    ASSERT_TRUE(submitted.has_value());
    EXPECT_EQ(submitted->status, 200) << submitted->body;
    // A used authorization cannot be replayed.
    EXPECT_EQ(http.send("POST", backend.url("/worker/discord/authorize"),
                        {{"content-type", "application/x-www-form-urlencoded"}},
                        "state=" + state + "&discord_user_id=999")
                  ->status,
              400);

    EXPECT_EQ(host.call("cloud_discord_status")->dump(),
              R"({"linked":true,"discord_user_id":"123456","discord_username":"ana#1"})");

    // Another account sees none of it and cannot remove it.
    cloud::client::SupabaseClient client;
    auto foreign = client.send("GET", client.rest_url("/discord_links?select=*"), client.headers(bea.access_token));
    EXPECT_EQ(foreign->body, "[]");
    (void)client.send("DELETE", client.rest_url("/discord_links?user_id=eq." + ana.user_id),
                      client.headers(bea.access_token));
    EXPECT_EQ((*host.call("cloud_discord_status"))["linked"], true);

    // Only the authorization page writes links: a session can neither claim another Discord
    // id for itself nor plant a row. The access rules filter the update out as the hosted
    // database does (a 2xx that changes nothing, checked below); the insert is refused.
    const auto ana_headers = client.headers(ana.access_token);
    EXPECT_EQ(client.send("PATCH", client.rest_url("/discord_links?user_id=eq." + ana.user_id), ana_headers,
                          R"({"discord_user_id":"777"})")
                  ->status,
              204);
    EXPECT_EQ(client.send("POST", client.rest_url("/discord_links"), client.headers(bea.access_token),
                          R"({"discord_user_id":"777"})")
                  ->status,
              403);
    // A 204 alone would not show whether the row changed, so the stored id is read back: still
    // 123456, not 777.
    EXPECT_EQ(host.call("cloud_discord_status")->dump(),
              R"({"linked":true,"discord_user_id":"123456","discord_username":"ana#1"})");

    ASSERT_TRUE(host.call("cloud_discord_unlink").has_value());
    EXPECT_EQ((*host.call("cloud_discord_status"))["linked"], false);
    // Unlinking when no link exists succeeds as well, so the command can be repeated.
    ASSERT_TRUE(host.call("cloud_discord_unlink").has_value());

    auto no_token = http.send("POST", backend.url("/worker/discord-oauth-start"), {});
    EXPECT_EQ(no_token->status, 401);
    EXPECT_EQ(no_token->body, R"({"error":"Unauthorized"})");
}

}  // namespace
