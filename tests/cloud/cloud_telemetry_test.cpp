/*
 * Checks how usage events are built, identified and sent. Records come out as exact JSON text, so
 * the expected strings pin key order as well as content. The install id and locale live in the
 * settings of a vault database opened in a temporary directory. Sending is split in two: report()
 * hands a callable to its caller, and the request goes out when that callable runs.
 */
#include "backend_fixture.h"
#include "cloud/telemetry.h"
#include "test_support.h"

#include <gtest/gtest.h>


namespace telemetry = cloud::telemetry;
using test_support::LocalBackend;
using test_support::TempDir;

namespace {

// 8-4-4-4-12 lower-case hexadecimal, version 4, RFC 4122 variant.
bool is_uuid_v4(const std::string& text) {
    if (text.size() != 36) return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        const char c = text[i];
        // Requires a dash at exactly the four separator positions: a missing dash and a stray one
        // both fail here.
        if (dash != (c == '-')) return false;
        if (!dash && !((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    // Index 14 opens the third group (8+1+4+1) and holds the version; index 19 opens the fourth
    // and holds the variant.
    return text[14] == '4' && std::string_view("89ab").find(text[19]) != std::string_view::npos;
}

TEST(UsageEvent, RecordIsWrittenInNameOrder) {
    const json::SortedValue props = {{"name", "trash_empty"}, {"count", 3}};
    EXPECT_EQ(telemetry::build_record("id-1", "es", "feature_used", props),
              R"({"app_version":"1.0.5","event_type":"feature_used","install_id":"id-1","locale":"es","os":"linux",)"
              R"("props":{"count":3,"name":"trash_empty"}})");
    EXPECT_EQ(telemetry::build_record("id-1", "", "app_start", json::SortedValue::object()),
              R"({"app_version":"1.0.5","event_type":"app_start","install_id":"id-1","locale":"","os":"linux","props":{}})");
    // Null props are written as {}, the same as an empty object.
    EXPECT_EQ(telemetry::build_record("i", "es", "app_start", nullptr),
              R"({"app_version":"1.0.5","event_type":"app_start","install_id":"i","locale":"es","os":"linux","props":{}})");
}

TEST(UsageEvent, InstallIdIsMadeOnceAndLocaleDefaults) {
    TempDir dir;
    auto db = database::Database::open(dir.file("vault.db"));
    ASSERT_TRUE(db.has_value());

    const auto first = telemetry::ensure_install_id(*db);
    ASSERT_TRUE(first.has_value());
    EXPECT_TRUE(is_uuid_v4(*first)) << *first;
    EXPECT_EQ(telemetry::ensure_install_id(*db), first);
    EXPECT_EQ(db->get_setting("telemetry_install_id"), first);

    // An empty stored id counts as missing, so a fresh one replaces it.
    ASSERT_TRUE(db->set_setting("telemetry_install_id", "").has_value());
    const auto replaced = telemetry::ensure_install_id(*db);
    ASSERT_TRUE(replaced.has_value());
    EXPECT_TRUE(is_uuid_v4(*replaced));
    EXPECT_NE(replaced, first);

    // Unlike the install id, a stored empty locale is kept; "es" is used just when the setting is
    // absent.
    EXPECT_EQ(telemetry::read_locale(*db), "es");
    ASSERT_TRUE(db->set_setting("ui_locale", "").has_value());
    EXPECT_EQ(telemetry::read_locale(*db), "");
}

TEST(UsageEvent, PostGoesToTheWorkerWithoutCredentials) {
    LocalBackend backend;
    TempDir dir;
    auto db = database::Database::open(dir.file("vault.db"));
    ASSERT_TRUE(db.has_value());
    // Holding the callable instead of running it lets the test look at the backend before and
    // after the send.
    std::vector<telemetry::Post> spawned;
    ASSERT_TRUE(telemetry::report(*db, "feature_used", {{"name", "trash_empty"}, {"count", 3}},
                                  [&](telemetry::Post post) { spawned.push_back(std::move(post)); }));
    ASSERT_EQ(spawned.size(), 1u);
    EXPECT_EQ(backend.requests("/worker").size(), 0u);  // nothing is sent on the caller's thread
    spawned[0]();

    const json::Value seen = backend.requests("/worker/telemetry");
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0]["method"], "POST");
    EXPECT_EQ(seen[0]["body"], telemetry::build_record(*db->get_setting("telemetry_install_id"), "es", "feature_used",
                                                       {{"name", "trash_empty"}, {"count", 3}}));
    EXPECT_FALSE(seen[0]["headers"].contains("apikey"));
    EXPECT_FALSE(seen[0]["headers"].contains("authorization"));
    EXPECT_EQ(seen[0]["headers"]["content-type"], "application/json");
}

TEST(UsageEvent, UnreachableWorkerEndsQuietly) {
    // There is no expectation here: the test passes if the call returns without throwing when
    // nothing answers at that address.
    setenv("TESSARINE_WORKER_URL", "http://127.0.0.1:9", 1);
    telemetry::send_telemetry("id", "es", "app_start", json::SortedValue::object());
    unsetenv("TESSARINE_WORKER_URL");
}

}  // namespace
