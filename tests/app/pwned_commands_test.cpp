/*
 * Checks passwords against the breach lookup, one at a time through check_hibp and for a whole
 * vault through vault_check_pwned. A local backend plays the lookup service and logs its requests,
 * so the tests see both the answer and what was sent. Helpers add entries, remove and read the
 * installation id that marks a usage report, and wait for a report to arrive.
 */
#include "backend_fixture.h"
#include "command_host.h"
#include "sync/pwned.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

using test_support::CommandHost;
using test_support::LocalBackend;

namespace {

constexpr const char* LOCKED = "El vault está bloqueado";

// The lookup is asked by the first five hex digits of the password's SHA-1, so this is the end of
// the request path that a test scripts or looks for.
std::string prefix_of(const std::string& password) { return cloud::pwned::sha1_hex(password).substr(0, 5); }

// A refused entry fails the test through EXPECT and answers 0, so the caller still goes on.
std::int64_t add(CommandHost& host, const std::string& password, const std::string& type = "password") {
    auto id = host.call("add_entry", {{"entry", {{"title", "t"}, {"username", ""}, {"password", password}, {"url", ""},
                                                 {"notes", ""}, {"category", "General"}, {"entry_type", type}}}});
    EXPECT_TRUE(id.has_value()) << id.error();
    return id ? id->get<std::int64_t>() : 0;
}

// A usage event is reported under the vault mutex, which first gives the database its
// installation id: after the id is forgotten, its absence means nothing was reported.
void forget_install_id(CommandHost& host) { (void)host.state().lock()->db.delete_setting("telemetry_install_id"); }
bool reported_any(CommandHost& host) { return host.state().lock()->db.get_setting("telemetry_install_id").has_value(); }

json::Value wait_for_feature_event(LocalBackend& backend) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < until) {
        for (const json::Value& request : backend.requests("/worker/telemetry")) {
            json::Value record = json::Value::parse(request["body"].get<std::string>());
            if (record["event_type"] == "feature_used") return record;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // Null means ten seconds passed without the event; the caller checks is_object() before it
    // reads fields.
    return nullptr;
}

TEST(CheckHibp, AnswersTheCountOrTheErrorText) {
    LocalBackend backend;
    CommandHost host;
    EXPECT_EQ(host.call("check_hibp", {{"password", "123456"}}), json::Value(4213));
    EXPECT_EQ(host.call("check_hibp", {{"password", "not in any breach, surely"}}), json::Value(0));
    // The 503 must come out as error text, not as a count of 0, which would read as a password
    // found in no breach.
    backend.script(json::Value{{"method", "GET"}, {"path", "/pwned/range/" + prefix_of("x")}, {"status", 503}});
    EXPECT_EQ(host.call("check_hibp", {{"password", "x"}}), std::unexpected("HIBP HTTP 503 Service Unavailable"));
    EXPECT_FALSE(reported_any(host));
}

TEST(VaultCheckPwned, LockedAndEmptyVaultsSendNothing) {
    LocalBackend backend;
    CommandHost host;
    EXPECT_EQ(host.call("vault_check_pwned"), std::unexpected(LOCKED));
    host.state().lock()->install_key(test_support::key_of(3));
    EXPECT_EQ(host.call("vault_check_pwned"), json::Value::array());
    // Neither entry counts: the first has an empty password, the second is a card. The answer is
    // an empty list, as for an empty vault.
    add(host, "");
    add(host, "card secret", "card");
    // Adding entries may itself have left an installation id, so it is removed just before the
    // call under test.
    forget_install_id(host);
    EXPECT_EQ(host.call("vault_check_pwned"), json::Value::array());
    EXPECT_TRUE(backend.requests("/pwned/").empty());
    EXPECT_FALSE(reported_any(host));
}

TEST(VaultCheckPwned, ChecksPasswordEntriesOnce) {
    LocalBackend backend;
    CommandHost host;
    host.state().lock()->install_key(test_support::key_of(3));
    const std::int64_t first = add(host, "password");
    const std::int64_t second = add(host, "password");
    add(host, "a fresh and unbreached one");
    add(host, "note password 1", "note");
    add(host, "card password 2", "card");
    add(host, "identity password 3", "identity");
    const std::int64_t trashed = add(host, "trashed password 4");
    ASSERT_TRUE(host.call("delete_entry", {{"id", trashed}}).has_value());

    auto hits = host.call("vault_check_pwned");
    ASSERT_TRUE(hits.has_value()) << hits.error();
    json::Value expected = json::Value::array();
    expected.push_back({{"id", first}, {"hit_count", 3861}});
    // Entries that share a password each get a hit of their own, in the order they were added.
    expected.push_back({{"id", second}, {"hit_count", 3861}});
    EXPECT_EQ(*hits, expected);

    const json::Value sent = backend.requests("/pwned/range/");
    // Three entries are checked but two requests go out, since the two with "password" share one
    // prefix.
    ASSERT_EQ(sent.size(), 2u);
    for (const char* never : {"note password 1", "card password 2", "identity password 3", "trashed password 4"}) {
        EXPECT_TRUE(backend.requests("/pwned/range/" + prefix_of(never)).empty()) << never;
    }

    const json::Value event = wait_for_feature_event(backend);
    ASSERT_TRUE(event.is_object());
    EXPECT_EQ(event["event_type"], "feature_used");
    // The checked number counts entries, not requests: 3 password entries, 2 of them found.
    EXPECT_EQ(json::write(event["props"]), R"({"checked":3,"found":2,"name":"pwned_check"})");
}

TEST(VaultCheckPwned, AFailedPrefixFailsTheWholeCheck) {
    LocalBackend backend;
    CommandHost host;
    host.state().lock()->install_key(test_support::key_of(3));
    std::string early = "password", late = "123456";
    // Both passwords are in the backend's data, so the early one would give a hit. The SHA-1
    // prefixes 5BAA6 and 7C4A8 are already in order, so no swap happens for this pair. The failure
    // is set on the prefix that sorts last, and the hit of the other must not be answered as a
    // partial result.
    if (prefix_of(early) > prefix_of(late)) std::swap(early, late);
    add(host, early);
    add(host, late);
    forget_install_id(host);
    backend.script(json::Value{{"method", "GET"}, {"path", "/pwned/range/" + prefix_of(late)}, {"status", 429}});
    EXPECT_EQ(host.call("vault_check_pwned"), std::unexpected("HIBP HTTP 429 Too Many Requests"));
    EXPECT_FALSE(reported_any(host));

    backend.script(json::Value{{"method", "GET"}, {"path", "/pwned/range/" + prefix_of(late)}, {"status", 200},
                               {"body", "<html>captive portal</html>"}});
    EXPECT_EQ(host.call("vault_check_pwned"), std::unexpected("Respuesta HIBP no válida"));
    // Unlike 429, a 299 is not reported as an HTTP error, yet it is still refused as an invalid
    // answer.
    backend.script(json::Value{{"method", "GET"}, {"path", "/pwned/range/" + prefix_of(late)}, {"status", 299}});
    EXPECT_EQ(host.call("vault_check_pwned"), std::unexpected("Respuesta HIBP no válida"));
    // This status has no standard reason phrase, so the error text carries a placeholder.
    backend.script(json::Value{{"method", "GET"}, {"path", "/pwned/range/" + prefix_of(late)}, {"status", 599}});
    EXPECT_EQ(host.call("vault_check_pwned"), std::unexpected("HIBP HTTP 599 <unknown status code>"));
    EXPECT_FALSE(reported_any(host));
}

}  // namespace
