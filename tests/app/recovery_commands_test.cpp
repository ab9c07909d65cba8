#include "account_fixture.h"
#include "app/commands_recovery.h"
#include "backend_fixture.h"
#include "cloud/auth.h"
#include "cloud/recovery.h"
#include "command_host.h"
#include "common/diagnostics.h"
#include "vault/crypto.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <mutex>
#include <thread>

namespace {

using test_support::CommandHost;
using test_support::LocalBackend;

constexpr const char* MASTER = "maestra correcta ✓";
constexpr const char* ENC_SALT = "AAECAwQFBgcICQoLDA0ODw==";

// The cloud vault key of MASTER, derived once for the whole binary.
const crypto::SecretKey& cloud_key() {
    static const crypto::SecretKey key = crypto::derive_enc_key(MASTER, ENC_SALT).value();
    return key;
}

std::string stored_set(CommandHost& host) {
    return host.state().lock()->db.get_setting("recovery_codes_json").value_or("<none>");
}

std::vector<std::string> codes_of(const json::Value& answer) { return answer.get<std::vector<std::string>>(); }

std::string latest_log_detail(CommandHost& host, std::string_view type) {
    const auto rows = host.state().lock()->db.get_access_log(500).value();
    for (const auto& row : rows) {
        if (row.event_type == type) return row.detail;
    }
    return "<none>";
}

std::string with_spaces_in_lower_case(std::string code) {
    for (char& c : code) c = c == '-' ? ' ' : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return code;
}

// A vault of a signed-in account on the stand-in, unlocked with the key of MASTER.
void sign_in(CommandHost& host, const test_support::Account& account, std::string access_token) {
    auto vault = host.state().lock();
    ASSERT_TRUE(vault->db.set_setting("cloud_enc_salt", ENC_SALT).has_value());
    vault->install_key(cloud_key().clone());
    vault->session = cloud::CloudSession(std::move(access_token), account.refresh_token, account.user_id,
                                         account.email, ENC_SALT);
}

TEST(RecoveryCommands, LocalSetWalksDownToNone) {
    LocalBackend backend;
    CommandHost host;
    EXPECT_EQ(host.call("recovery_generate", {{"masterPassword", MASTER}}).error(), "El vault está bloqueado");
    ASSERT_TRUE(host.call("vault_setup", {{"password", MASTER}}).has_value());

    EXPECT_EQ(host.call("recovery_generate", {{"masterPassword", "otra"}}).error(), "Contraseña maestra incorrecta");
    EXPECT_EQ(stored_set(host), "<none>");

    auto answer = host.call("recovery_generate", {{"masterPassword", MASTER}});
    ASSERT_TRUE(answer.has_value()) << answer.error();
    const std::vector<std::string> codes = codes_of(*answer);
    ASSERT_EQ(codes.size(), 8u);
    const auto entries = cloud::recovery::read_entries(stored_set(host)).value();
    ASSERT_EQ(entries.size(), 8u);
    EXPECT_EQ(stored_set(host), cloud::recovery::write_entries(entries));
    EXPECT_EQ(latest_log_detail(host, "recovery_codes_generated"), "8 códigos");
    EXPECT_EQ(host.call("recovery_status")->dump(), R"({"active":true,"remaining":8})");
    // Without a session nothing leaves the device.
    EXPECT_TRUE(backend.requests("/rest/v1").empty());

    host.call("vault_lock");
    for (std::size_t used = 0; used < codes.size(); ++used) {
        auto password = host.call("recovery_unlock", {{"code", with_spaces_in_lower_case(codes[used])}});
        ASSERT_TRUE(password.has_value()) << password.error();
        EXPECT_EQ(*password, MASTER);
        const std::size_t left = codes.size() - used - 1;
        EXPECT_EQ(latest_log_detail(host, "recovery_code_used"), std::to_string(left) + " restantes");
        EXPECT_EQ((*host.call("recovery_status"))["remaining"], left);
    }
    EXPECT_EQ(stored_set(host), "<none>");
    EXPECT_EQ(host.call("recovery_unlock", {{"code", codes[0]}}).error(),
              "No hay códigos de recuperación configurados en este dispositivo");
}

TEST(RecoveryCommands, StatusReadsOnlyWholeSets) {
    CommandHost host;
    struct Case {
        std::string stored;
        std::string status;
    };
    const Case cases[] = {
        {R"([{"wrap":"w","salt":"s"},{"wrap":"w","salt":"s"}])", R"({"active":true,"remaining":2})"},
        {R"([{},{}])", R"({"active":false,"remaining":0})"},
        {R"([{"wrap":"w"}])", R"({"active":false,"remaining":0})"},
        {R"({"wrap":"w","salt":"s"})", R"({"active":false,"remaining":0})"},
        {"", R"({"active":false,"remaining":0})"},
    };
    for (const Case& c : cases) {
        ASSERT_TRUE(host.state().lock()->db.set_setting("recovery_codes_json", c.stored).has_value());
        EXPECT_EQ(host.call("recovery_status")->dump(), c.status) << c.stored;
        const bool readable = c.status.find("true") != std::string::npos;
        EXPECT_EQ(host.call("recovery_unlock", {{"code", "AAAA"}}).error(),
                  readable ? "Código de recuperación incorrecto"
                           : "No hay códigos de recuperación configurados en este dispositivo")
            << c.stored;
        // An unreadable value is left as it was.
        EXPECT_EQ(stored_set(host), c.stored.empty() ? "" : c.stored);
    }
}

TEST(RecoveryCommands, AccountSetOpensRemotelyUntilCleared) {
    LocalBackend backend(test_support::autoconfirm_backend());
    const auto ana = test_support::open_account("ana@example.com");
    CommandHost host;
    sign_in(host, ana, ana.access_token);

    auto answer = host.call("recovery_generate", {{"masterPassword", MASTER}});
    ASSERT_TRUE(answer.has_value()) << answer.error();
    const std::vector<std::string> codes = codes_of(*answer);
    const json::Value uploads = backend.requests("/rest/v1/user_profiles?id=eq.");
    ASSERT_EQ(uploads.size(), 1u);
    EXPECT_EQ(uploads[0]["method"], "PATCH");
    EXPECT_EQ(json::Value::parse(uploads[0]["body"].get<std::string>())["recovery_codes_json"], stored_set(host));

    // A local use leaves the remote copy: the same code still opens through the account.
    ASSERT_EQ(*host.call("recovery_unlock", {{"code", codes[0]}}), MASTER);
    auto remote = host.call("recovery_unlock_remote", {{"email", "  ANA@Example.com "}, {"code", codes[0]}});
    ASSERT_TRUE(remote.has_value()) << remote.error();
    EXPECT_EQ(*remote, MASTER);
    const json::Value fetches = backend.requests("/worker/recovery-fetch");
    ASSERT_EQ(fetches.size(), 1u);
    EXPECT_EQ(fetches[0]["body"], R"({"email":"ana@example.com"})");

    EXPECT_EQ(host.call("recovery_unlock_remote", {{"email", " \t"}, {"code", codes[1]}}).error(), "Falta el email");
    EXPECT_EQ(host.call("recovery_unlock_remote", {{"email", "nadie@example.com"}, {"code", codes[1]}}).error(),
              "No hay códigos de recuperación para este email");

    ASSERT_TRUE(host.call("recovery_clear").has_value());
    EXPECT_EQ(stored_set(host), "<none>");
    EXPECT_EQ(latest_log_detail(host, "recovery_codes_cleared"), "");
    EXPECT_EQ(host.call("recovery_unlock_remote", {{"email", "ana@example.com"}, {"code", codes[1]}}).error(),
              "No hay códigos de recuperación para este email");
}

TEST(RecoveryCommands, FailedRefreshKeepsTheEarlierSet) {
    LocalBackend backend(test_support::autoconfirm_backend());
    const auto ana = test_support::open_account("ana@example.com");
    CommandHost host;
    // An access token that must be refreshed, with a refresh token the stand-in refuses.
    sign_in(host, ana, "");
    host.state().lock()->session->refresh_token = "revoked";
    const std::string earlier = R"([{"wrap":"earlier","salt":"AAECAwQFBgcICQoLDA0ODw=="}])";
    ASSERT_TRUE(host.state().lock()->db.set_setting("recovery_codes_json", earlier).has_value());

    auto answer = host.call("recovery_generate", {{"masterPassword", MASTER}});
    ASSERT_FALSE(answer.has_value());
    EXPECT_EQ(answer.error(), "Tu sesión cloud ha caducado. Inicia sesión de nuevo.");
    EXPECT_EQ(stored_set(host), earlier);
    EXPECT_EQ(latest_log_detail(host, "recovery_codes_generated"), "<none>");

    // Clearing deletes the local set first; the token error is answered after it.
    sign_in(host, ana, "");
    host.state().lock()->session->refresh_token = "revoked";
    EXPECT_EQ(host.call("recovery_clear").error(), "Tu sesión cloud ha caducado. Inicia sesión de nuevo.");
    EXPECT_EQ(stored_set(host), "<none>");
    EXPECT_EQ(latest_log_detail(host, "recovery_codes_cleared"), "");
    EXPECT_TRUE(backend.requests("/rest/v1/user_profiles?id=eq.").empty());
}

// The recovery commands' warning lines written while `body` runs.
template <class Body>
std::vector<std::string> warnings_during(Body body) {
    std::mutex mutex;
    std::vector<std::string> lines;
    diag::set_sink([&](std::string_view level, std::string_view target, std::string_view text) {
        std::lock_guard lock(mutex);
        if (level == "warn" && text.starts_with("recovery_")) lines.push_back(fmt::format("{} {}", target, text));
    });
    body();
    diag::set_sink(nullptr);
    return lines;
}

TEST(RecoveryCommands, RefusedRemoteWritesStillAnswerSuccess) {
    LocalBackend backend(test_support::autoconfirm_backend());
    const auto ana = test_support::open_account("ana@example.com");
    CommandHost host;
    sign_in(host, ana, ana.access_token);

    // Once stored, the set's codes are answered even though the profile refused its copy.
    std::vector<std::string> codes;
    auto lines = warnings_during([&] {
        backend.script({{"method", "PATCH"}, {"path", "/rest/v1/user_profiles"}, {"status", 500}, {"body", "{}"}});
        auto answer = host.call("recovery_generate", {{"masterPassword", MASTER}});
        ASSERT_TRUE(answer.has_value()) << answer.error();
        codes = codes_of(*answer);
    });
    ASSERT_EQ(codes.size(), 8u);
    EXPECT_EQ(cloud::recovery::read_entries(stored_set(host)).value().size(), 8u);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(lines[0].starts_with("tessarine_lib::commands recovery_generate: upload a Supabase falló: "))
        << lines[0];
    EXPECT_EQ(host.call("recovery_unlock_remote", {{"email", ana.email}, {"code", codes[0]}}).error(),
              "No hay códigos de recuperación para este email");

    lines = warnings_during([&] {
        backend.script({{"method", "PATCH"}, {"path", "/rest/v1/user_profiles"}, {"status", 500}, {"body", "{}"}});
        EXPECT_TRUE(host.call("recovery_clear").has_value());
    });
    EXPECT_EQ(stored_set(host), "<none>");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(lines[0].starts_with("tessarine_lib::commands recovery_clear: borrar en Supabase falló: ")) << lines[0];
}

TEST(RecoveryCommands, AccountSwitchedMidGenerationStoresNothing) {
    LocalBackend backend(test_support::autoconfirm_backend());
    const auto ana = test_support::open_account("ana@example.com");
    CommandHost host;
    sign_in(host, ana, ana.access_token);
    const std::string earlier = R"([{"wrap":"earlier","salt":"AAECAwQFBgcICQoLDA0ODw=="}])";
    ASSERT_TRUE(host.state().lock()->db.set_setting("recovery_codes_json", earlier).has_value());

    auto pending = std::async(std::launch::async,
                              [&host] { return host.call("recovery_generate", {{"masterPassword", MASTER}}); });
    // Well inside the codes' derivations (seconds), so the change lands mid-generation even on
    // a busy machine.
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    host.state().lock()->session->user_id = "another-account";

    auto answer = pending.get();
    ASSERT_FALSE(answer.has_value());
    EXPECT_EQ(answer.error(),
              "El vault o la cuenta abiertos cambiaron mientras se generaban los códigos. Inténtalo de nuevo.");
    EXPECT_EQ(stored_set(host), earlier);
    EXPECT_TRUE(backend.requests("/rest/v1/user_profiles?id=eq.").empty());
}

// A lock or another vault file between the two sections: nothing lands anywhere.
TEST(RecoveryCommands, VaultLockedOrSwitchedMidGenerationStoresNothing) {
    LocalBackend backend(test_support::autoconfirm_backend());
    const auto ana = test_support::open_account("ana@example.com");
    const std::string earlier = R"([{"wrap":"earlier","salt":"AAECAwQFBgcICQoLDA0ODw=="}])";
    struct Case {
        std::string_view name;
        bool switch_file;  // else the vault is locked
        std::string_view error;
    };
    const Case cases[] = {
        {"locked", false, "El vault está bloqueado"},
        {"other file", true,
         "El vault o la cuenta abiertos cambiaron mientras se generaban los códigos. Inténtalo de nuevo."},
    };
    for (const Case& c : cases) {
        CommandHost host;
        sign_in(host, ana, ana.access_token);
        const std::string first_file = host.state().lock()->db.path();
        ASSERT_TRUE(host.state().lock()->db.set_setting("recovery_codes_json", earlier).has_value());

        auto pending = std::async(std::launch::async,
                                  [&host] { return host.call("recovery_generate", {{"masterPassword", MASTER}}); });
        // Well inside the codes' derivations, so the change lands mid-generation even on a busy
        // machine; a lock at any point after the start is answered the same way.
        std::this_thread::sleep_for(std::chrono::milliseconds(400));
        if (c.switch_file) {
            ASSERT_TRUE(host.state().lock()->switch_database(host.dir().file("other.db")).has_value());
            sign_in(host, ana, ana.access_token);
        } else {
            host.state().lock()->lock();
        }

        auto answer = pending.get();
        ASSERT_FALSE(answer.has_value()) << c.name;
        EXPECT_EQ(answer.error(), c.error) << c.name;
        EXPECT_EQ(stored_set(host), c.switch_file ? "<none>" : earlier) << c.name;
        if (c.switch_file) {
            ASSERT_TRUE(host.state().lock()->switch_database(first_file).has_value());
            EXPECT_EQ(stored_set(host), earlier) << c.name;
        }
    }
    EXPECT_TRUE(backend.requests("/rest/v1/user_profiles?id=eq.").empty());
}

// An entry that `code` opens to the master password, made as the generation makes them.
cloud::recovery::RecoveryEntry wrap_of_master(const std::string& code) {
    const std::string salt = crypto::random_salt_b64();
    const crypto::SecretKey key =
        crypto::pbkdf2_sha256(cloud::recovery::normalize_code(code), crypto::base64_decode(salt).value(),
                              crypto::KDF_ITERATIONS);
    return {crypto::encrypt(MASTER, key.bytes()).value(), salt};
}

TEST(RecoveryCommands, UseRemovesTheEntryThatOpened) {
    CommandHost host;
    const std::string code = cloud::recovery::generate_code();
    const cloud::recovery::RecoveryEntry mine = wrap_of_master(code);
    const cloud::recovery::RecoveryEntry other{"b3RoZXI=", "AAECAwQFBgcICQoLDA0ODw=="};
    ASSERT_TRUE(commands::save_recovery_entries(host.state().lock()->db, {other, mine}).has_value());

    ASSERT_EQ(*host.call("recovery_unlock", {{"code", code}}), MASTER);
    EXPECT_EQ(cloud::recovery::read_entries(stored_set(host)).value(), std::vector{other});
    EXPECT_EQ(host.call("recovery_unlock", {{"code", code}}).error(), "Código de recuperación incorrecto");
    EXPECT_EQ(cloud::recovery::read_entries(stored_set(host)).value(), std::vector{other});

    // Saving an empty list removes the key.
    ASSERT_TRUE(commands::save_recovery_entries(host.state().lock()->db, {}).has_value());
    EXPECT_EQ(stored_set(host), "<none>");
}

TEST(RecoveryCommands, AUseRemovesItsOwnEntryFromAListChangedDuringTheTry) {
    const std::string code = cloud::recovery::generate_code();
    const cloud::recovery::RecoveryEntry mine = wrap_of_master(code);
    const cloud::recovery::RecoveryEntry a{"YQ==", "AAECAwQFBgcICQoLDA0ODw=="};
    const cloud::recovery::RecoveryEntry b{"Yg==", "DwECAwQFBgcICQoLDA0ODw=="};
    const cloud::recovery::RecoveryEntry c{"Yw==", "DgECAwQFBgcICQoLDA0ODw=="};

    // Another use takes `a` while this one derives (`a` and `b` are tried first): by position this
    // one would now remove `c`; and when its own entry is gone meanwhile, nothing else goes.
    const struct {
        std::vector<cloud::recovery::RecoveryEntry> meanwhile;
        std::vector<cloud::recovery::RecoveryEntry> left;
    } cases[] = {
        {{b, mine, c}, {b, c}},
        {{a, b, c}, {a, b, c}},
    };
    for (const auto& change : cases) {
        CommandHost host;
        ASSERT_TRUE(commands::save_recovery_entries(host.state().lock()->db, {a, b, mine, c}).has_value());
        auto pending = std::async(std::launch::async, [&] { return host.call("recovery_unlock", {{"code", code}}); });
        // Well inside the first of the three derivations, even on a busy machine.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        ASSERT_TRUE(commands::save_recovery_entries(host.state().lock()->db, change.meanwhile).has_value());
        auto answer = pending.get();
        ASSERT_TRUE(answer.has_value()) << answer.error();
        EXPECT_EQ(answer->get<std::string>(), MASTER);
        EXPECT_EQ(cloud::recovery::read_entries(stored_set(host)).value(), change.left);
    }
}

}  // namespace
