/*
 * Exercises provider sign-in against a local backend, from authorize address to open vault. The
 * start command opens a listener on the local machine and returns an address naming its port. A
 * request to /callback then fills the shared record, the await command exchanges the stored code
 * and leaves a pending login, and the unlock command consumes that login. Helper functions play
 * the browser, and scripted backend answers supply the failures. Await blocks, so tests that
 * answer it through the listener run it on a second thread. The waits are process-wide state, set
 * by an object declared ahead of the host it serves.
 */
#include "app/commands_oauth.h"
#include "account_fixture.h"
#include "backend_fixture.h"
#include "cloud/auth.h"
#include "cloud/oauth.h"
#include "command_host.h"
#include "test_support.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

namespace {

using test_support::CommandHost;
using test_support::LocalBackend;
namespace auth = cloud::auth;
namespace oauth = cloud::oauth;

// Serves both as the vault password given to the unlock command and as the input from which
// derive_auth_password makes the backend login password, so seeded accounts and unlock calls must
// share it.
constexpr const char* PASSWORD = "clave maestra larga";
// 24 Base64 characters with two padding signs, so 16 bytes: the same length that the new-vault
// test expects of a generated salt.
constexpr const char* SALT = "c2FsdHNhbHRzYWx0c2FsdA==";

// Waits short enough for a test; the listener outlives every case that does not stop it.
class ShortWaits {
public:
    // The arguments are the await limit first and the linger second, while Waits below takes the
    // linger first. Both parameters are milliseconds, so a swapped pair in a call would still
    // compile.
    explicit ShortWaits(std::chrono::milliseconds await = std::chrono::milliseconds(200),
                        std::chrono::milliseconds linger = std::chrono::milliseconds(50)) {
        oauth::set_waits_for_testing(oauth::Waits{linger, std::chrono::seconds(20), await});
    }
    // Clears the override instead of bringing back an earlier one. Two of these objects must
    // therefore not overlap, or the first to end would take away the waits of the other.
    ~ShortWaits() { oauth::set_waits_for_testing(std::nullopt); }
};

// A command host with the provider sign-in's shared record.
class OAuthHost : public CommandHost {
public:
    // shared_ is already built by its default initializer when this body runs, so the commands and
    // the test work on the same record.
    OAuthHost() { app().manage(shared_); }
    [[nodiscard]] app::OAuthShared& shared() { return *shared_; }

private:
    std::shared_ptr<app::OAuthShared> shared_ = std::make_shared<app::OAuthShared>();
};

// Looks for the key only right after '?' or '&', with its '=' included. Asking for
// "code_challenge" thus cannot match inside "code_challenge_method=S256". A missing key gives an
// empty string.
std::string query_value(const std::string& url, const std::string& key) {
    const std::string marker = key + "=";
    std::size_t at = url.find("?" + marker);
    if (at == std::string::npos) at = url.find("&" + marker);
    if (at == std::string::npos) return "";
    // The 1 steps over the '?' or '&' that was matched together with the marker.
    const std::size_t start = at + 1 + marker.size();
    // For the last parameter find returns npos; npos minus start is still larger than what is
    // left, and substr clips it to the end of the address. The false keeps a '+' as it is instead
    // of turning it into a space.
    return httplib::detail::decode_url(url.substr(start, url.find('&', start) - start), false);
}

std::uint16_t port_of(const std::string& authorize_url) {
    const std::string redirect = query_value(authorize_url, "redirect_to");
    return static_cast<std::uint16_t>(std::stoi(redirect.substr(std::string("http://localhost:").size())));
}

struct Plain {
    int status = 0;  // 0: no connection
    std::string body;
    std::string content_type;
    std::string allow;
};
Plain plain(std::uint16_t port, const std::string& method, const std::string& target) {
    httplib::Client client("127.0.0.1", port);
    client.set_connection_timeout(2);
    // The target must go out as written: the callback table holds '+', "%FF%FE" and "%C0", and it
    // is the listener's decoding of them that is under test.
    client.set_url_encode(false);
    httplib::Request req;
    req.method = method;
    req.path = target;
    auto res = client.send(req);
    // Covers a refused connection as well as an exchange that breaks off. Checks for a closed
    // listener compare with this status 0.
    if (!res) return {};
    return {res->status, res->body, res->get_header_value("Content-Type"), res->get_header_value("Allow")};
}

// The browser's part: the stand-in's sign-in page for `email`, then its redirect to the
// listener, followed the way a browser does (the redirect names "localhost").
Plain browse(LocalBackend& backend, const std::string& authorize_url, const std::string& email, bool allow = true) {
    httplib::Client service(backend.url(""));
    // Sends back the redirect and the challenge taken from the authorize address. The challenge
    // ties the code that the backend issues to the verifier the await will send later.
    const httplib::Params form = {{"redirect_to", query_value(authorize_url, "redirect_to")},
                                  {"code_challenge", query_value(authorize_url, "code_challenge")},
                                  {"email", email},
                                  {"action", allow ? "allow" : "deny"}};
    auto answer = service.Post("/auth/v1/authorize", form);
    // httplib does not follow redirects unless told to, so the 303 is visible here and its target
    // can be checked before it is requested.
    if (!answer || answer->status != 303) {
        ADD_FAILURE() << "no redirect from the sign-in page";
        return {};
    }
    const std::string location = answer->get_header_value("Location");
    const std::string origin = "http://localhost:" + std::to_string(port_of(authorize_url));
    EXPECT_TRUE(location.starts_with(origin + "/callback?")) << location;
    httplib::Client browser(origin);
    // Cuts the origin off, because the client already holds it, and leaves "/callback?" with its
    // query.
    auto page = browser.Get(location.substr(origin.size()));
    if (!page) return {};
    return {page->status, page->body, page->get_header_value("Content-Type"), ""};
}

std::string start(OAuthHost& host) {
    auto url = host.call("cloud_oauth_start", {{"provider", "google"}});
    // The streamed url.error() is evaluated only when the expectation fails, so it is not read
    // from a result that holds a value. The same pattern recurs in the tests below.
    EXPECT_TRUE(url.has_value()) << url.error();
    return url ? url->get<std::string>() : "";
}

// The value comes in by reference so that it is read only after the lock is taken, and the
// returned copy is made before the lock is released. Passing it by value would copy it
// unprotected, while the listener may be writing.
std::optional<std::string> slot(std::mutex& mutex, const std::optional<std::string>& value) {
    std::lock_guard lock(mutex);
    return value;
}

// Waits until the port refuses connections; false when it still answers after a while.
bool refuses_soon(std::uint16_t port) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
        // Probes a path that gets a 404 and stores nothing, so polling a listener that is still
        // open cannot count as its callback.
        if (plain(port, "GET", "/other").status == 0) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

TEST(OAuthStart, PkcePairAndAuthorizeAddress) {
    // RFC 7636, appendix B.
    EXPECT_EQ(oauth::s256_challenge("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"),
              "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
    // 32 bytes are 256 bits, and at 6 bits a character that takes 43 characters without padding.
    // The alphabet is the URL form of Base64, with '-' and '_' and no '='.
    const auto valid = [](const std::string& text) {
        return text.size() == 43 && text.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"
                                                           "0123456789-_") == std::string::npos;
    };
    const oauth::PkcePair a = oauth::generate_pkce_pair();
    const oauth::PkcePair b = oauth::generate_pkce_pair();
    EXPECT_TRUE(valid(a.verifier) && valid(a.challenge)) << a.verifier << " " << a.challenge;
    EXPECT_EQ(a.challenge, oauth::s256_challenge(a.verifier));
    // A generator that returned one fixed, well-formed pair would pass the checks above; this one
    // catches it.
    EXPECT_NE(a.verifier, b.verifier);

    struct Case {
        std::optional<std::string> base;
        std::string provider;
        std::uint16_t port;
        std::string url;
    };
    const Case cases[] = {
        {"", "google", 4242,
         "/auth/v1/authorize?provider=google&redirect_to=http%3A%2F%2Flocalhost%3A4242%2Fcallback&code_challenge=CH"
         "&code_challenge_method=S256"},
        {"https://b.example", "a&b", 1,
         "https://b.example/auth/v1/authorize?provider=a&b&redirect_to=http%3A%2F%2Flocalhost%3A1%2Fcallback"
         "&code_challenge=CH&code_challenge_method=S256"},
        {std::nullopt, "google", 65535,
         "http://127.0.0.1:54321/auth/v1/authorize?provider=google&redirect_to=http%3A%2F%2Flocalhost%3A65535"
         "%2Fcallback&code_challenge=CH&code_challenge_method=S256"},
    };
    for (const Case& c : cases) {
        // The final 1 makes setenv overwrite, without which the second case would still see the
        // value of the first.
        if (c.base) setenv("TESSARINE_SUPABASE_URL", c.base->c_str(), 1);
        else unsetenv("TESSARINE_SUPABASE_URL");
        EXPECT_EQ(oauth::build_oauth_url(c.provider, c.port, "CH"), c.url);
    }
    // The environment belongs to the whole process. This keeps a value from reaching later tests,
    // whichever case is last in the table.
    unsetenv("TESSARINE_SUPABASE_URL");
}

TEST(OAuthCallback, WhatEachRequestStores) {
    ShortWaits waits;
    struct Case {
        std::string method;
        std::string target;
        int status;
        std::optional<std::string> code;
        std::optional<std::string> error;
    };
    const std::string no_code(oauth::ERR_NO_CODE);
    // Precedence runs from code to error_description to error, and then to the fixed no-code text:
    // with error=access_denied&code=abc the code "abc" is stored and the error is dropped. Percent
    // escapes that do not decode to valid UTF-8 give 400 even when they stand in a parameter name,
    // and a wrong path or method stores nothing either.
    const Case cases[] = {
        {"GET", "/callback?code=abc&state=x", 200, "abc", std::nullopt},
        {"GET", "/callback?error=access_denied&code=abc", 200, "abc", std::nullopt},
        {"GET", "/callback?error=access_denied&error_description=Cancelado+por%20ti", 200, std::nullopt,
         "Cancelado por ti"},
        {"GET", "/callback?error=access_denied", 200, std::nullopt, "access_denied"},
        {"GET", "/callback", 200, std::nullopt, no_code},
        {"GET", "/callback?code=", 200, "", std::nullopt},
        {"GET", "/callback?code=a%2Bb%3D", 200, "a+b=", std::nullopt},
        {"HEAD", "/callback?code=h", 200, "h", std::nullopt},
        {"GET", "/callback/?code=abc", 404, std::nullopt, std::nullopt},
        {"GET", "/other?code=abc", 404, std::nullopt, std::nullopt},
        {"POST", "/callback?code=abc", 405, std::nullopt, std::nullopt},
        {"GET", "/callback?code=%FF%FE", 400, std::nullopt, std::nullopt},
        {"GET", "/callback?co%C0de=1", 400, std::nullopt, std::nullopt},
    };
    for (const Case& c : cases) {
        // A fresh host gives each row its own record, so an expected nullopt really means that
        // this request stored nothing.
        OAuthHost host;
        const std::uint16_t port = port_of(start(host));
        const Plain answer = plain(port, c.method, c.target);
        EXPECT_EQ(answer.status, c.status) << c.method << " " << c.target;
        // The slots are read as soon as the answer is in, with no wait between, so the listener
        // has to store its result before it replies.
        EXPECT_EQ(slot(host.shared().code_mutex, host.shared().code), c.code) << c.target;
        EXPECT_EQ(slot(host.shared().error_mutex, host.shared().error), c.error) << c.target;
        // Tests whether a code or an error is present, not what it contains: an optional holding
        // an empty string still counts as done.
        EXPECT_EQ(host.shared().done.load(), c.code || c.error) << c.target;
        if (c.status == 200) {
            EXPECT_EQ(answer.content_type, "text/html; charset=utf-8");
            // A HEAD request stores its code as GET does, but its answer carries no body.
            EXPECT_EQ(answer.body, c.method == "GET" ? oauth::confirmation_page() : "");
        }
        if (c.status == 405) {
            EXPECT_EQ(answer.allow, "GET,HEAD");
        }
    }
}

TEST(OAuthCallback, ConfirmationPageLoadsNothingFromElsewhere) {
    const std::string& page = oauth::confirmation_page();
    EXPECT_TRUE(page.starts_with(R"(<!DOCTYPE html><html lang="es"><head><meta charset="utf-8"><title>Tessarine</title>)"));
    EXPECT_NE(page.find(R"(<link rel="icon" type="image/png" href="data:image/png;base64,iVBORw0KGgo)"), std::string::npos);
    EXPECT_NE(page.find("<h1>Autenticación completada</h1>"), std::string::npos);
    EXPECT_NE(page.find("<p>Puedes cerrar esta pestaña y volver a Tessarine.</p>"), std::string::npos);
    // The search covers the visible text as well as the markup, and matches https too. The icon
    // passes because it is embedded as a data: address.
    EXPECT_EQ(page.find("http"), std::string::npos);
    EXPECT_EQ(page.find("src="), std::string::npos);
}

TEST(OAuthCallback, OneCallbackPerAttemptAndOneListener) {
    // A linger a loaded machine cannot outrun between the first callback and its repeat.
    ShortWaits waits(std::chrono::milliseconds(200), std::chrono::milliseconds(1500));
    OAuthHost host;
    const std::uint16_t first = port_of(start(host));
    EXPECT_EQ(plain(first, "GET", "/callback?code=one").status, 200);
    // A repeat within the linger gets the page and stores nothing.
    EXPECT_EQ(plain(first, "GET", "/callback?error=late").status, 200);
    EXPECT_EQ(slot(host.shared().code_mutex, host.shared().code), "one");
    EXPECT_EQ(slot(host.shared().error_mutex, host.shared().error), std::nullopt);
    // The listener goes away by itself once its 1500 ms linger is over, well within the ten
    // seconds that refuses_soon allows.
    EXPECT_TRUE(refuses_soon(first));

    // A new attempt closes the previous listener at once, before it binds its own.
    const std::uint16_t second = port_of(start(host));
    // Start has to empty the record, or an await of this attempt would pick up "one" from the
    // attempt before.
    EXPECT_EQ(slot(host.shared().code_mutex, host.shared().code), std::nullopt);
    EXPECT_FALSE(host.shared().done.load());
    const std::uint16_t third = port_of(start(host));
    // The second listener never had a callback, so no linger could have ended it: only the third
    // start can have closed it.
    EXPECT_EQ(plain(second, "GET", "/callback?code=old").status, 0);
    EXPECT_FALSE(host.shared().done.load());
    EXPECT_EQ(plain(third, "GET", "/callback?code=new").status, 200);
    EXPECT_EQ(slot(host.shared().code_mutex, host.shared().code), "new");
}

TEST(OAuthAwait, FailuresBeforeAndAtTheExchange) {
    {
        // The block ends this object before the next one is made, since its destructor would
        // otherwise clear the longer waits set further down.
        ShortWaits waits(std::chrono::milliseconds(100));
        OAuthHost host;
        // No attempt was started and nothing was delivered, so the await runs through its full 100
        // ms.
        EXPECT_EQ(host.call("cloud_oauth_await").error(), oauth::ERR_TIMEOUT);
        // A callback without an attempt's verifier.
        host.shared().deliver({"abc", ""});
        EXPECT_EQ(host.call("cloud_oauth_await").error(), oauth::ERR_INVALID_STATE);
    }
    // Long enough that the errors below come from the callback or the exchange and not from the
    // await's own limit.
    ShortWaits waits(std::chrono::seconds(20));
    LocalBackend backend(test_support::autoconfirm_backend());
    struct Case {
        std::string callback;
        std::optional<json::Value> exchange;  // a scripted answer of the code exchange
        std::string error;
    };
    // With code=unknown no answer is scripted, and the refusal is the backend's own. A status of
    // 200 is not enough by itself: a body that is not JSON, a user without an id and a blank
    // access token are errors too, the last two with the same text.
    const Case cases[] = {
        {"/callback?error=access_denied&error_description=Acceso%20denegado%20%C3%B1", std::nullopt,
         "Acceso denegado ñ"},
        {"/callback?state=1", std::nullopt, std::string(oauth::ERR_NO_CODE)},
        {"/callback?code=unknown", std::nullopt,
         "Error en login con proveedor externo: invalid flow state, no valid flow state found"},
        {"/callback?code=x", json::Value{{"status", 200}, {"body", "<html>"}}, "Error del servidor: "},
        {"/callback?code=x", json::Value{{"status", 200}, {"body", R"({"access_token":"a","user":{"email":"e"}})"}},
         "Error del servidor: La respuesta OAuth de Supabase no contiene los datos necesarios."},
        {"/callback?code=x", json::Value{{"status", 200}, {"body", R"({"access_token":"","user":{"id":"u"}})"}},
         "Error del servidor: La respuesta OAuth de Supabase no contiene los datos necesarios."},
    };
    for (const Case& c : cases) {
        OAuthHost host;
        const std::uint16_t port = port_of(start(host));
        // The script is put in place before the callback is sent, because the exchange can go out
        // as soon as the code arrives.
        if (c.exchange) {
            json::Value script = *c.exchange;
            script["method"] = "POST";
            script["path"] = "/auth/v1/token";
            backend.script(script);
        }
        // The callback may come before the await starts to wait; the record keeps it, so both
        // orders give the same answer. If the assertion below leaves the loop early, the future's
        // destructor waits for the thread, and being declared after host it does so while host
        // still exists.
        auto waiting = std::async(std::launch::async, [&] { return host.call("cloud_oauth_await"); });
        ASSERT_EQ(plain(port, "GET", c.callback).status, 200);
        const auto answer = waiting.get();
        ASSERT_FALSE(answer.has_value()) << c.callback;
        // Compares the beginning only, because the row with "<html>" leaves open what follows
        // "Error del servidor: ".
        EXPECT_TRUE(answer.error().starts_with(c.error)) << answer.error();
        // take_pending removes what it returns. A failed await must have left nothing there for a
        // later unlock to use.
        EXPECT_FALSE(host.shared().take_pending().has_value());
    }
}

TEST(OAuthCancel, EndsTheWaitAtOnceAndALateCallbackFindsNoListener) {
    // An await that only a callback or its limit could end would hold the test for this long.
    ShortWaits waits(std::chrono::seconds(60));
    OAuthHost host;
    const std::uint16_t port = port_of(start(host));
    auto waiting = std::async(std::launch::async, [&] { return host.call("cloud_oauth_await"); });
    // The two commands race: the cancel may run before the other thread has begun to wait. The
    // expected error is the same in both cases, so a cancel must not be lost when it comes first.
    ASSERT_TRUE(host.call("cloud_oauth_cancel").has_value());
    const auto answer = waiting.get();
    ASSERT_FALSE(answer.has_value());
    EXPECT_EQ(answer.error(), commands::ERR_OAUTH_CANCELLED);

    // Cancelling must close the port by the time the command returns, since there is no polling
    // here.
    EXPECT_EQ(plain(port, "GET", "/callback?code=late").status, 0);
    EXPECT_EQ(slot(host.shared().code_mutex, host.shared().code), std::nullopt);
    EXPECT_FALSE(host.shared().take_pending().has_value());
    // A new attempt starts clean.
    const std::uint16_t next = port_of(start(host));
    EXPECT_FALSE(host.shared().done.load());
    EXPECT_EQ(plain(next, "GET", "/callback?code=fresh").status, 200);
    EXPECT_EQ(slot(host.shared().code_mutex, host.shared().code), "fresh");
}

TEST(OAuthAwait, VaultDecidedByMetadataElseProfile) {
    ShortWaits waits;
    LocalBackend backend(test_support::autoconfirm_backend());
    const test_support::Account plain_account = test_support::open_account("ana@example.com");
    const test_support::Account keyed = test_support::open_account("bea@example.com");
    // Puts the salt on the profile alone, so for this account a vault can be found only through
    // the fallback.
    backend.control("PATCH", "/accounts/" + keyed.user_id + "/profile", json::write(json::Value{{"enc_salt", SALT}}));
    struct Case {
        const test_support::Account* account;
        json::Value metadata;
        bool has_vault;
        std::string salt;
    };
    // Usable metadata wins: plain_account has no salt on its profile, yet SALT in the metadata
    // gives it a vault. The number 5 is not a usable salt, so the profile decides: no vault for
    // plain_account, but SALT for keyed.
    const Case cases[] = {
        {&plain_account, {{"enc_salt", 5}}, false, ""},
        {&plain_account, {{"enc_salt", ""}}, false, ""},
        {&plain_account, {{"enc_salt", SALT}}, true, SALT},
        {&keyed, {{"enc_salt", 5}}, true, SALT},
        {&keyed, json::Value::object(), true, SALT},
    };
    for (const Case& c : cases) {
        OAuthHost host;
        // Fills the record by hand in place of a start and a callback, so no listener is involved;
        // the await then needs a verifier as well, set next.
        host.shared().deliver({"code", ""});
        {
            // The inner block releases the mutex before the await is called, which needs the
            // verifier this mutex guards.
            std::lock_guard lock(host.shared().verifier_mutex);
            host.shared().verifier = "verifier";
        }
        json::Value user = {{"id", c.account->user_id}, {"user_metadata", c.metadata}};
        // The user object of plain_account has no email at all, which must not make the await
        // fail.
        if (c.account == &keyed) user["email"] = c.account->email;
        // The exchange is scripted, but the token and the id belong to an account the backend
        // knows, so the profile lookup that follows can still be answered.
        backend.script({{"method", "POST"}, {"path", "/auth/v1/token"},
                        {"body", json::write(json::Value{{"access_token", c.account->access_token}, {"user", user}})}});
        auto answer = host.call("cloud_oauth_await");
        ASSERT_TRUE(answer.has_value()) << answer.error();
        const std::string email = c.account == &keyed ? c.account->email : "";
        // Compared as text, so the order of the two keys counts as well as their values.
        EXPECT_EQ(answer->dump(), json::write(json::Value{{"has_vault", c.has_vault}, {"email", email}}));
        auto pending = host.shared().take_pending();
        ASSERT_TRUE(pending.has_value());
        EXPECT_EQ(pending->enc_salt, c.salt);
        // The scripted answer had no refresh token; the login is accepted without one.
        EXPECT_EQ(pending->refresh_token, "");
    }
    // The exchange as sent: the code and this attempt's verifier.
    EXPECT_EQ(backend.requests("/auth/v1/token?grant_type=pkce").back()["body"],
              R"({"auth_code":"code","code_verifier":"verifier"})");
}

// A whole trip through the stand-in's provider page; answers the await's result.
json::Value provider_trip(OAuthHost& host, LocalBackend& backend, const std::string& email) {
    // On success the host is left with a pending login, which the unlock tests go on to use. The
    // steps are start, await on its own thread, then the browser's part, whose callback releases
    // the await.
    const std::string url = start(host);
    auto waiting = std::async(std::launch::async, [&] { return host.call("cloud_oauth_await"); });
    const Plain page = browse(backend, url, email);
    EXPECT_EQ(page.status, 200);
    auto answer = waiting.get();
    EXPECT_TRUE(answer.has_value()) << answer.error();
    // A failed await gives a null value, so the caller's comparison fails too and the error is
    // never dereferenced.
    return answer ? *answer : json::Value();
}

json::Value unlock_args(const std::string& password, const std::string& name = "") {
    return {{"vaultPassword", password}, {"displayName", name}};
}

// Counts the password logins in the backend's request log. The tests use it to tell a password
// checked locally from one checked online.
std::size_t password_grants(LocalBackend& backend) {
    return backend.requests("/auth/v1/token?grant_type=password").size();
}

std::vector<std::string> log_rows(CommandHost& host) {
    std::vector<std::string> out;
    // The lock is a temporary that lasts for this statement; the rows are looked at after it is
    // released.
    const auto rows = host.state().lock()->db.get_access_log(20);
    for (const auto& row : rows.value())
        out.push_back(row.event_type + ":" + row.detail);
    return out;
}

// Both awaits of one callback exchange the same code with the same verifier; the backend
// refuses the second, and the login of the first stays pending.
TEST(OAuthAwait, ASecondAwaitExchangesTheSameCodeAndKeepsTheFirstLogin) {
    ShortWaits waits(std::chrono::seconds(20));
    LocalBackend backend(test_support::autoconfirm_backend());
    OAuthHost host;
    EXPECT_EQ(provider_trip(host, backend, "uma@example.com")["has_vault"], false);
    // There is no new start: the code and verifier of the finished attempt are still in the
    // record, so this await goes straight to the exchange.
    EXPECT_EQ(host.call("cloud_oauth_await").error(),
              "Error en login con proveedor externo: invalid flow state, no valid flow state found");
    const json::Value exchanges = backend.requests("/auth/v1/token?grant_type=pkce");
    ASSERT_EQ(exchanges.size(), 2u);
    EXPECT_EQ(exchanges[0]["body"], exchanges[1]["body"]);
    // The refusal of the second exchange must not have cleared or replaced the login stored by the
    // first.
    auto pending = host.shared().take_pending();
    ASSERT_TRUE(pending.has_value());
    EXPECT_EQ(pending->email, "uma@example.com");
}

// A key salt that is not Base64 fails the derivation: not the wrong-password answer, so the
// pending login is not put back.
TEST(OAuthUnlock, AnUnreadableSaltConsumesThePendingLogin) {
    LocalBackend backend(test_support::autoconfirm_backend());
    OAuthHost host;
    host.shared().put_pending(oauth::PendingOAuthLogin("a", "r", "u", "vi@example.com", "not base64!"));
    const auto failed = host.call("cloud_oauth_unlock", unlock_args(PASSWORD));
    ASSERT_FALSE(failed.has_value());
    EXPECT_NE(failed.error(), oauth::ERR_WRONG_VAULT_PASSWORD);
    EXPECT_EQ(host.call("cloud_oauth_unlock", unlock_args(PASSWORD)).error(), oauth::ERR_NO_PENDING);
    // The key derivation fails before anything is sent, in both calls.
    EXPECT_TRUE(backend.requests("/auth/v1/").empty());
}

TEST(OAuthUnlock, NewVaultThenTheSameAccountAgain) {
    ShortWaits waits(std::chrono::seconds(20));
    LocalBackend backend(test_support::autoconfirm_backend());
    OAuthHost host;
    EXPECT_EQ(host.call("cloud_oauth_unlock", unlock_args(PASSWORD)).error(), oauth::ERR_NO_PENDING);

    // The address goes in with capitals and comes out in lower case. The spelling matters because
    // derive_auth_password takes the email as input, and the password expected below is derived
    // from the lower-case form.
    EXPECT_EQ(provider_trip(host, backend, "Nia@Example.com").dump(), R"({"has_vault":false,"email":"nia@example.com"})");
    auto unlocked = host.call("cloud_oauth_unlock", unlock_args(PASSWORD));
    ASSERT_TRUE(unlocked.has_value()) << unlocked.error();
    // Null means that nothing more is needed to open the vault. An account with a verified second
    // factor gets that factor's id here instead.
    EXPECT_TRUE(unlocked->is_null());
    EXPECT_EQ(host.call("cloud_oauth_unlock", unlock_args(PASSWORD)).error(), oauth::ERR_NO_PENDING);

    // The vault metadata and login password as sent, byte for byte.
    std::string salt;
    std::string user_id;
    {
        // The block gives the state lock back before the later commands run, which need the state
        // themselves.
        auto vault = host.state().lock();
        ASSERT_TRUE(vault->is_unlocked());
        salt = vault->session->enc_salt;
        user_id = vault->session->user_id;
        EXPECT_EQ(vault->db.get_setting("cloud_enc_salt").value_or(""), salt);
        EXPECT_EQ(vault->db.get_setting("cloud_email").value_or(""), "nia@example.com");
    }
    EXPECT_EQ(salt.size(), 24u);
    // The same path also serves reads of the user, so the log is filtered by method before
    // counting the writes.
    json::Value puts = json::Value::array();
    for (const json::Value& r : backend.requests("/auth/v1/user"))
        if (r["method"] == "PUT") puts.push_back(r);
    ASSERT_EQ(puts.size(), 1u);
    EXPECT_EQ(puts[0]["body"], json::write(json::Value{
                                   {"data", {{"app", "tessarine"}, {"display_name", ""}, {"enc_salt", salt}}},
                                   {"password", auth::derive_auth_password(PASSWORD, "nia@example.com")}}));
    const json::Value account = backend.control("GET", "/accounts/" + user_id);
    EXPECT_EQ(account["profile"]["display_name"], "");
    EXPECT_EQ(account["profile"]["enc_salt"], salt);
    EXPECT_EQ(log_rows(host), (std::vector<std::string>{"oauth_login:nia@example.com"}));
    // Creating the vault sets the login password, so there was no existing one to check online.
    EXPECT_EQ(password_grants(backend), 0u);

    // Signed out and back through the provider: the vault exists now.
    host.state().lock()->lock();
    EXPECT_EQ(provider_trip(host, backend, "nia@example.com").dump(), R"({"has_vault":true,"email":"nia@example.com"})");
    // The local verifier cannot confirm this password, so the backend is asked and refuses. That
    // is the one password login counted next.
    EXPECT_EQ(host.call("cloud_oauth_unlock", unlock_args("otra clave")).error(), oauth::ERR_WRONG_VAULT_PASSWORD);
    EXPECT_EQ(password_grants(backend), 1u);
    // The pending login came back: the right password goes on without a new provider trip,
    // and the open account file's verifier confirms it without asking the backend.
    ASSERT_TRUE(host.call("cloud_oauth_unlock", unlock_args(PASSWORD)).has_value());
    EXPECT_EQ(password_grants(backend), 1u);
    // Unlocking an existing vault must keep its salt. A new one would derive a different key from
    // the same password.
    EXPECT_EQ(host.state().lock()->session->enc_salt, salt);
    EXPECT_EQ(backend.control("GET", "/accounts/" + user_id)["user_metadata"]["enc_salt"], salt);
}

TEST(OAuthUnlock, ExistingVaultCheckedOnlineWhenTheOpenFileCannotTell) {
    ShortWaits waits(std::chrono::seconds(20));
    LocalBackend backend(test_support::autoconfirm_backend());
    // The account starts with the salt in its metadata and with the login password derived from
    // PASSWORD, so an online check of that password can succeed.
    backend.control("POST", "/accounts",
                    json::write(json::Value{{"email", "ona@example.com"},
                                            {"password", auth::derive_auth_password(PASSWORD, "ona@example.com")},
                                            {"user_metadata", {{"enc_salt", SALT}}}}));
    OAuthHost host;
    // The open file belongs to someone else: its verifier does not open this key.
    ASSERT_TRUE(host.state().lock()->activate_cloud_mode(test_support::key_of(9), cloud::CloudSession()).has_value());
    host.state().lock()->lock();

    EXPECT_EQ(provider_trip(host, backend, "ona@example.com").dump(), R"({"has_vault":true,"email":"ona@example.com"})");
    // Offline at the check: the same answer as a refused password, and the login stays.
    backend.script({{"method", "POST"}, {"path", "/auth/v1/token"}, {"drop", true}, {"body", "{}"}});
    EXPECT_EQ(host.call("cloud_oauth_unlock", unlock_args(PASSWORD)).error(), oauth::ERR_WRONG_VAULT_PASSWORD);
    auto unlocked = host.call("cloud_oauth_unlock", unlock_args(PASSWORD));
    ASSERT_TRUE(unlocked.has_value()) << unlocked.error();
    // One is the dropped request and the other the one that was accepted: here the open file could
    // not spare the backend a check.
    EXPECT_EQ(password_grants(backend), 2u);
    EXPECT_EQ(host.state().lock()->session->email, "ona@example.com");
    EXPECT_EQ(host.state().lock()->db.get_setting("cloud_enc_salt").value_or(""), SALT);
}

// An account with an empty profile and no key salt anywhere; its id.
std::string seed_without_vault(LocalBackend& backend, const std::string& email) {
    const json::Value seeded = backend.control(
        "POST", "/accounts",
        json::write(json::Value{{"email", email}, {"password", auth::derive_auth_password(PASSWORD, email)}, {"profile", json::Value::object()}}));
    return seeded["id"];
}

TEST(OAuthUnlock, NewVaultBranchRefusalsRacesAndFactors) {
    ShortWaits waits(std::chrono::seconds(20));
    LocalBackend backend(test_support::autoconfirm_backend());
    const std::string pia = "pia@example.com";
    const std::string pia_id = seed_without_vault(backend, pia);
    OAuthHost host;

    // A refused metadata write ends the attempt; the pending login is gone with it.
    EXPECT_EQ(provider_trip(host, backend, pia)["has_vault"], false);
    backend.script({{"method", "PUT"}, {"path", "/auth/v1/user"}, {"status", 500}, {"body", "{}"}});
    EXPECT_EQ(host.call("cloud_oauth_unlock", unlock_args(PASSWORD)).error(),
              "Error del servidor (500) en configurar vault OAuth. Inténtalo de nuevo.");
    // Unlike a wrong vault password, a server error does not put the login back, so the user has
    // to go through the provider again.
    EXPECT_EQ(host.call("cloud_oauth_unlock", unlock_args(PASSWORD)).error(), oauth::ERR_NO_PENDING);

    // A key salt that appears on the profile after the await is the account's: it is used,
    // never overwritten, and the two verified factors the account has ask for the first.
    EXPECT_EQ(provider_trip(host, backend, pia)["has_vault"], false);
    // The await has already reported that there is no vault, so the unlock must read the profile
    // again to notice this salt.
    backend.control("PATCH", "/accounts/" + pia_id + "/profile", json::write(json::Value{{"enc_salt", SALT}}));
    // Empties the request log. The refused PUT from the first half of the test would otherwise be
    // found by the loop below.
    backend.control("DELETE", "/requests");
    backend.script({{"method", "GET"}, {"path", "/auth/v1/user"},
                    {"body", R"({"factors":[{"id":"u1","status":"unverified"},{"id":"f1","status":"verified"},)"
                             R"({"id":"f2","status":"verified"}]})"}});
    auto unlocked = host.call("cloud_oauth_unlock", unlock_args(PASSWORD, "Pía"));
    ASSERT_TRUE(unlocked.has_value()) << unlocked.error();
    // u1 comes first but is unverified and is skipped; f1 is the first of the two verified
    // factors.
    EXPECT_EQ(unlocked->dump(), R"("f1")");
    for (const json::Value& r : backend.requests("/auth/v1/user")) EXPECT_NE(r["method"], "PUT");
    const json::Value account = backend.control("GET", "/accounts/" + pia_id);
    EXPECT_EQ(account["profile"]["enc_salt"], SALT);
    EXPECT_FALSE(account["user_metadata"].contains("enc_salt"));
    auto vault = host.state().lock();
    EXPECT_EQ(vault->session->enc_salt, SALT);
    // The session is in place, but the vault stays locked while the second factor is still to be
    // given.
    EXPECT_FALSE(vault->is_unlocked());
    EXPECT_EQ(vault->sync_status.state, vault::SyncState::Idle);
}

// The client's words for an answer cut off after its head ("[]" promised, nothing sent).
constexpr std::string_view CUT_OFF = "Error del servidor: transfer closed with 2 bytes remaining to read";

TEST(OAuthUnlock, NewVaultBranchWritesNothingWhenTheProfileCannotBeRead) {
    ShortWaits waits(std::chrono::seconds(20));
    LocalBackend backend(test_support::autoconfirm_backend());
    const std::string ivo = "ivo@example.com";
    const std::string ivo_id = seed_without_vault(backend, ivo);
    OAuthHost host;

    // The account gains a salt after the await; a re-read that is refused, unreadable or cut off
    // must not be taken for "no salt", or the new-vault branch would replace the account's key salt.
    const struct {
        int status;
        const char* body;
        bool drop;
        std::string expected;
    } cases[] = {
        {500, "{}", false, "Error del servidor (500) en configurar vault OAuth. Inténtalo de nuevo."},
        {200, "<html>", false, "Error del servidor: " + std::string(auth::ERR_UNREADABLE_PROFILE)},
        {200, "[]", true, std::string(CUT_OFF)},
    };
    for (const auto& c : cases) {
        // A failed unlock uses up the pending login, so each round needs a full trip of its own.
        // It expects no vault, which depends on the reset at the end of the round before.
        EXPECT_EQ(provider_trip(host, backend, ivo)["has_vault"], false);
        backend.control("PATCH", "/accounts/" + ivo_id + "/profile", json::write(json::Value{{"enc_salt", SALT}}));
        backend.control("DELETE", "/requests");
        // Scripted after the trip because the await reads the profile too and would otherwise take
        // this answer in place of the unlock.
        backend.script({{"method", "GET"}, {"path", "/rest/v1/user_profiles"}, {"status", c.status}, {"body", c.body}, {"drop", c.drop}});
        EXPECT_EQ(host.call("cloud_oauth_unlock", unlock_args(PASSWORD)).error(), c.expected) << c.body;
        for (const json::Value& r : backend.requests("/auth/v1/user")) EXPECT_NE(r["method"], "PUT") << c.body;
        EXPECT_EQ(backend.control("GET", "/accounts/" + ivo_id)["profile"]["enc_salt"], SALT) << c.body;
        // Takes the salt away again, or the next await would find a vault and the unlock would not
        // enter the new-vault branch.
        backend.control("PATCH", "/accounts/" + ivo_id + "/profile", json::write(json::Value{{"enc_salt", nullptr}}));
    }

    // The await's own profile read cut off: the client's text, not a guess that there is no vault.
    const std::string url = start(host);
    // This time the script is set before the await, so it is the await's own read that gets cut
    // off. The steps are written out because provider_trip expects the await to succeed.
    backend.script({{"method", "GET"}, {"path", "/rest/v1/user_profiles"}, {"drop", true}, {"body", "[]"}});
    auto waiting = std::async(std::launch::async, [&] { return host.call("cloud_oauth_await"); });
    EXPECT_EQ(browse(backend, url, ivo).status, 200);
    EXPECT_EQ(waiting.get().error(), CUT_OFF);
}

}  // namespace
