/*
 * Runs the cloud send commands through a command host against a local backend and checks their
 * replies, the requests they send and the usage events they leave. Each test starts the backend
 * and then the host; sign_in must come before any command that is meant to succeed, because it
 * fills the vault and the settings those commands depend on. The backend logs requests, which the
 * tests read back, and takes scripted replies for chosen failures. Refusals are mostly compared by
 * their exact text.
 */
#include "backend_fixture.h"
#include "cloud/lifecycle.h"
#include "command_host.h"
#include "sync/sends.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

using test_support::CommandHost;
using test_support::LocalBackend;

namespace {

constexpr const char* TABLE = "/rest/v1/password_sends";
constexpr const char* NO_SESSION = "No hay sesión cloud activa";

// sign_in takes its tokens straight from the signup reply, so new accounts have to be confirmed at
// once, with no mail step between.
backend::Config autoconfirm() {
    backend::Config c = LocalBackend::quiet();
    c.autoconfirm = true;
    return c;
}

// Signs up on the stand-in and holds that session in the host's unlocked vault, with its
// settings stored as sign-in leaves them.
void sign_in(CommandHost& host, const std::string& email) {
    cloud::client::SupabaseClient client;
    auto r = client.send("POST", client.auth_url("/signup"), client.headers(),
                         json::write(json::SortedValue{{"email", email}, {"password", "stand-in password"}}));
    // A fatal assertion leaves only this helper, not the test that called it, so a failed sign-up
    // is followed by further failures in the caller.
    ASSERT_TRUE(r.has_value() && r->status == 200);
    const json::Value s = json::Value::parse(r->body);
    auto vault = host.state().lock();
    ASSERT_TRUE(vault
                    ->activate_cloud_mode(test_support::key_of(7),
                                          cloud::CloudSession(s["access_token"].get<std::string>(),
                                                              s["refresh_token"].get<std::string>(),
                                                              s["user"]["id"].get<std::string>(), email, "c2FsdA=="))
                    .has_value());
    // The session in the vault is not enough: without the stored cloud_user_id, cloud_send_create
    // answers that there is no session, as the end of RefusalsSendNoEvent shows.
    commands::store_cloud_session_settings(*vault);
}

json::Value create_args(std::int64_t hours = 24, std::int64_t views = 1) {
    return {{"name", "Wifi"}, {"password", "p"}, {"note", "n"}, {"expiresInH", hours}, {"maxViews", views}};
}

// Uses the presence of the install id setting as the sign that an event was reported. Reading a
// setting needs no wait, unlike watching the backend for a request that should never come.
bool reported_any(CommandHost& host) { return host.state().lock()->db.get_setting("telemetry_install_id").has_value(); }

// Events may reach the backend after the command has returned, so this polls every 10 ms for at
// most 10 seconds. On timeout it returns whatever arrived, and the caller's comparison then fails
// with the names that were seen.
std::vector<std::string> event_names(LocalBackend& backend, std::size_t count) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    json::Value seen;
    // The log is fetched again inside the condition, so the loop ends holding the newest snapshot,
    // and it is read at least once.
    while ((seen = backend.requests("/worker/telemetry")).size() < count && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::vector<std::string> names;
    for (const json::Value& request : seen) {
        const json::Value record = json::Value::parse(request["body"].get<std::string>());
        EXPECT_EQ(record["event_type"], "feature_used");
        names.push_back(record["props"]["name"].get<std::string>());
    }
    // Arrival order is not relied on; callers list the expected names alphabetically.
    std::ranges::sort(names);
    return names;
}

TEST(SendCommands, CreateListDelete) {
    LocalBackend backend(autoconfirm());
    CommandHost host;
    sign_in(host, "ana@example.com");

    auto created = host.call("cloud_send_create", create_args());
    ASSERT_TRUE(created.has_value()) << created.error();
    std::vector<std::string> keys;
    // Collecting the keys into a vector checks their order as well as their names.
    for (const auto& [key, value] : created->items()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"url", "id", "expires_at"}));
    const std::string id = (*created)["id"].get<std::string>();
    // The key comes after "#", in the URL fragment, which browsers do not send to the server when
    // they open the link.
    EXPECT_TRUE((*created)["url"].get<std::string>().starts_with(cloud::sends::share_page_url() + "?id=" + id + "#key="));
    const json::Value sent = json::Value::parse(backend.requests(TABLE)[0]["body"].get<std::string>());
    EXPECT_EQ(sent["creator_id"], host.state().lock()->db.get_setting("cloud_user_id").value());

    auto listed = host.call("cloud_send_list");
    ASSERT_TRUE(listed.has_value()) << listed.error();
    ASSERT_EQ(listed->size(), 1u);
    // Comparing the written text also fixes the field order. created_at is copied from the reply
    // itself, so its value is not checked, only its place.
    EXPECT_EQ(json::write((*listed)[0]),
              json::write(json::Value{{"id", id},
                                      {"name", "Wifi"},
                                      {"expires_at", (*created)["expires_at"]},
                                      {"max_views", 1},
                                      {"view_count", 0},
                                      {"created_at", (*listed)[0]["created_at"]}}));

    EXPECT_EQ(host.call("cloud_send_delete", {{"sendId", id}}), json::Value(nullptr));
    EXPECT_EQ(host.call("cloud_send_list"), json::Value::array());
    // A deletion that matched nothing deleted nothing: refused, and no event.
    EXPECT_EQ(host.call("cloud_send_delete", {{"sendId", id}}),
              std::unexpected("Error del servidor (403) en borrar send. Inténtalo de nuevo."));
    // Five commands ran, but only the create and the first delete count; the two lists add no name
    // of their own.
    EXPECT_EQ(event_names(backend, 2), (std::vector<std::string>{"send_create", "send_delete"}));
}

TEST(SendCommands, RefusalsSendNoEvent) {
    LocalBackend backend(autoconfirm());
    CommandHost host;
    EXPECT_EQ(host.call("cloud_send_create", create_args()), std::unexpected(NO_SESSION));
    EXPECT_EQ(host.call("cloud_send_list"), std::unexpected(NO_SESSION));
    EXPECT_EQ(host.call("cloud_send_delete", {{"sendId", "x"}}), std::unexpected(NO_SESSION));

    sign_in(host, "ana@example.com");
    // Signing up made requests of its own. Clearing the log lets the empty check below prove that
    // the bad expiry was refused before anything was sent.
    backend.control("DELETE", "/requests");
    EXPECT_EQ(host.call("cloud_send_create", create_args(cloud::sends::MAX_EXPIRY_HOURS + 1)),
              std::unexpected("Caducidad del send fuera de rango"));
    EXPECT_TRUE(backend.requests("/").empty());
    // 1.5 hours is refused while the arguments are read, so the error names the argument and the
    // command. Only its beginning is compared.
    auto fractional = host.call("cloud_send_create", json::Value{{"name", "n"}, {"password", "p"}, {"note", ""},
                                                                 {"expiresInH", 1.5}, {"maxViews", 1}});
    ASSERT_FALSE(fractional.has_value());
    EXPECT_TRUE(fractional.error().starts_with("invalid args `expiresInH` for command `cloud_send_create`"))
        << fractional.error();

    backend.script(json::Value{{"method", "DELETE"}, {"path", TABLE}, {"status", 403},
                               {"body", R"({"code":"42501","message":"permission denied for table password_sends"})"}});
    EXPECT_EQ(host.call("cloud_send_delete", {{"sendId", "x"}}),
              std::unexpected("La contraseña es demasiado débil. Usa al menos 8 caracteres."));
    // A 201 with an empty array reports success but carries no created row, so create has to fail
    // instead of returning a link.
    backend.script(json::Value{{"method", "POST"}, {"path", TABLE}, {"status", 201}, {"body", "[]"}});
    EXPECT_EQ(host.call("cloud_send_create", create_args()),
              std::unexpected("Error del servidor: Sin respuesta al crear send"));
    // This list succeeds, so the next check covers a successful list as well as the refusals.
    EXPECT_EQ(host.call("cloud_send_list"), json::Value::array());
    EXPECT_FALSE(reported_any(host));

    ASSERT_TRUE(host.state().lock()->db.delete_setting("cloud_user_id").has_value());
    EXPECT_EQ(host.call("cloud_send_create", create_args()), std::unexpected(NO_SESSION));
}

}  // namespace
