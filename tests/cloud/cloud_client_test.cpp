/*
 * Tests the HTTP layer under the cloud code. The first part checks pure functions: the user-facing
 * text chosen for a refused request, the wording of each error kind, status lines and URL
 * encoding. The rest covers how the client takes its address and key from the environment, and how
 * the transport sorts failures into kinds, which it does against a local backend scripted to delay
 * or cut its answers.
 */
#include "backend_fixture.h"
#include "cloud/client.h"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

using cloud::CloudError;
using cloud::client::HttpClient;
using cloud::client::HttpResponse;
using cloud::client::SupabaseClient;
using test_support::LocalBackend;

namespace {

// Expected texts, compared byte for byte with what the client shows the user.
const std::string FACTOR = "Ya hay un autenticador 2FA pendiente de verificación en tu cuenta. Elimínalo primero desde el "
                           "panel de 2FA e inténtalo de nuevo.";
const std::string REGISTERED = "Este email ya está registrado. Prueba a iniciar sesión.";
const std::string NOT_CONFIRMED =
    "Esta cuenta existe pero el email no está verificado. Ve a Supabase → Authentication → Users y confírmala "
    "manualmente, o borra el usuario y regístrate de nuevo.";
const std::string BAD_TOTP =
    "Código 2FA incorrecto. Comprueba que el reloj de tu autenticador esté sincronizado y vuelve a intentarlo.";
const std::string BAD_LOGIN = "Email o contraseña incorrectos.";
const std::string WEAK = "La contraseña es demasiado débil. Usa al menos 8 caracteres.";
const std::string RATE = "Demasiados intentos. Espera unos minutos.";
const std::string OFFLINE = "Sin conexión. Comprueba tu internet e inténtalo de nuevo.";

TEST(FriendlyCloudError, Table) {
    struct Case {
        long status;
        std::string body;
        std::string context;
        std::string expected;
    };
    // Several rows fix which rule wins. A message that mentions both "already registered" and a
    // short password reads as registered, and a factor name conflict is recognised before its
    // "already exists". A null msg is passed over for error_code, but a message that is a number
    // is not passed over for error: that row falls back to the status text.
    const Case cases[] = {
        {400, R"({"error":"invalid_grant","error_description":"Invalid login credentials"})", "inicio de sesión", BAD_LOGIN},
        {422, R"({"error_code":"weak_password","msg":"Password should be at least 12 characters"})", "registro", WEAK},
        {422, R"({"msg":"New password should be different from the old password."})", "x", WEAK},
        {429, "", "x", RATE},
        {500, "<html>oops</html>", "refresco de sesión", "Error del servidor (500) en refresco de sesión. Inténtalo de nuevo."},
        {400, R"({"message":42,"error":"Invalid login credentials"})", "registro", "Error del servidor (400) en registro. Inténtalo de nuevo."},
        {403, R"({"msg":"Token has expired or is invalid","error_code":"otp_expired"})", "verificación del código",
         "Error en verificación del código: Token has expired or is invalid"},
        {400, R"({"error_code":"something_else"})", "inicio de sesión", "Error en inicio de sesión: something_else"},
        {400, R"({"msg":"EMAIL NOT CONFIRMED"})", "x", NOT_CONFIRMED},
        {400, R"({"msg":"User already registered; password too short"})", "x", REGISTERED},
        {422, R"({"error_code":"mfa_factor_name_conflict","msg":"Factor already exists"})", "x", FACTOR},
        {422, R"({"error_code":"mfa_verification_failed","msg":"nope"})", "x", BAD_TOTP},
        {400, R"({"error_code":"invalid_credentials"})", "x", BAD_LOGIN},
        {400, R"({"error":"Email rate limit exceeded"})", "x", RATE},
        {502, R"({"message":"upstream connection error"})", "x", OFFLINE},
        {400, R"(["not","an","object"])", "ctx", "Error del servidor (400) en ctx. Inténtalo de nuevo."},
        {404, R"({"msg":null,"error_code":"x_code"})", "ctx", "Error en ctx: x_code"},
        {409, R"({"message":"Ünïcode Mensaje"})", "ctx", "Error en ctx: Ünïcode Mensaje"},
        {400, R"({"msg":"ÉMAIL NOT CONFIRMED"})", "x", "Error en x: ÉMAIL NOT CONFIRMED"},
        {400, R"({"msg":"EMAIL_NOT_CONFIRMED Ä"})", "x", NOT_CONFIRMED},
    };
    for (const Case& c : cases) {
        const CloudError e = cloud::client::friendly_cloud_error(HttpResponse{c.status, c.body, true}, c.context);
        // Each row gives kind Other, so callers can't tell a 500 from a 400 by the kind.
        EXPECT_EQ(e.kind, CloudError::Kind::Other) << c.body;
        EXPECT_EQ(e.text(), c.expected) << c.body;
    }
    // A body that broke off is not read: the status decides.
    const CloudError cut = cloud::client::friendly_cloud_error(
        HttpResponse{500, R"({"msg":"Invalid login credentials"})", false}, "ctx");
    EXPECT_EQ(cut.text(), "Error del servidor (500) en ctx. Inténtalo de nuevo.");
}

TEST(CloudError, DisplayTexts) {
    struct Case {
        CloudError error;
        std::string expected;
    };
    // Each kind adds its own prefix except Other, whose text is shown as it stands. The database
    // code, 1 here, is left out.
    const Case cases[] = {
        {CloudError::other("Sesión sin refresh_token"), "Sesión sin refresh_token"},
        {CloudError::network("refused"), "Sin conexión: refused"},
        {CloudError::server("bad body"), "Error del servidor: bad body"},
        {CloudError::crypto("bad salt"), "Error de cifrado: bad salt"},
        {CloudError::from(database::DbError{1, "disk I/O error"}), "Error de base de datos: disk I/O error"},
    };
    for (const Case& c : cases) EXPECT_EQ(c.error.text(), c.expected);
}

TEST(ReasonPhrase, StatusLines) {
    EXPECT_EQ(http::status_line(401), "401 Unauthorized");
    EXPECT_EQ(http::status_line(413), "413 Payload Too Large");
    EXPECT_EQ(http::status_line(204), "204 No Content");
    // A code without a known phrase gives the bare number, with no trailing space.
    EXPECT_EQ(http::status_line(599), "599");
}

TEST(EncodeComponent, KeepsOnlyUnreserved) {
    EXPECT_EQ(http::encode_component("a-b_c.d~9"), "a-b_c.d~9");
    // A space becomes %20, not "+", and "ñ" becomes its two UTF-8 bytes, each encoded.
    EXPECT_EQ(http::encode_component("x&id=eq.y/z ñ"), "x%26id%3Deq.y%2Fz%20%C3%B1");
}

TEST(SupabaseClient, AddressesAndHeadersFollowTheEnvironment) {
    setenv("TESSARINE_SUPABASE_URL", "http://127.0.0.1:9/", 1);
    setenv("TESSARINE_SUPABASE_ANON_KEY", "anon", 1);
    SupabaseClient client;
    // The address is joined as given, so its trailing slash shows up as a double one.
    EXPECT_EQ(client.auth_url("/token?grant_type=password"), "http://127.0.0.1:9//auth/v1/token?grant_type=password");
    EXPECT_EQ(client.rest_url("/user_profiles"), "http://127.0.0.1:9//rest/v1/user_profiles");
    const cloud::client::Headers plain{{"apikey", "anon"}, {"content-type", "application/json"}};
    EXPECT_EQ(client.headers(), plain);
    // An empty token is not the same as no token: the authorization header is still sent, after
    // the two plain ones.
    const auto with_token = client.headers("");
    ASSERT_EQ(with_token.size(), 3u);
    EXPECT_EQ(with_token[2], (std::pair<std::string, std::string>{"authorization", "Bearer "}));

    setenv("TESSARINE_SUPABASE_URL", "\xff\xfe", 1);  // not UTF-8: the built-in value
    unsetenv("TESSARINE_SUPABASE_ANON_KEY");
    SupabaseClient fallback;
    EXPECT_EQ(fallback.base_url(), cloud::client::DEFAULT_SUPABASE_URL);
    EXPECT_EQ(fallback.headers()[0].second, cloud::client::DEFAULT_ANON_KEY);
    EXPECT_EQ(cloud::client::DEFAULT_ANON_KEY.size(), 208u);

    // Set but empty is used as it is and does not fall back to the built-in address. The result
    // has no host, which makes the request a Server error, not a Network one.
    setenv("TESSARINE_SUPABASE_URL", "", 1);
    SupabaseClient empty;
    EXPECT_EQ(empty.auth_url("/user"), "/auth/v1/user");
    auto response = empty.send("GET", empty.auth_url("/user"), empty.headers());
    ASSERT_FALSE(response.has_value());
    EXPECT_EQ(response.error().kind, CloudError::Kind::Server);
    // The environment is shared by the whole process, so a value left here would reach later
    // tests.
    unsetenv("TESSARINE_SUPABASE_URL");
}

// Binds to port 0, asks the kernel which port it chose and closes the socket again. Nothing
// listens there, so a connection is refused, as long as no other program takes the port in
// between.
int unused_port() {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    close(fd);
    return ntohs(addr.sin_port);
}

TEST(Transport, ClassifiesFailures) {
    LocalBackend backend;
    // Well below the 3000 ms delay scripted further down, so the slow call has to time out.
    HttpClient http{std::chrono::milliseconds(400)};

    auto refused = http.send("GET", "http://127.0.0.1:" + std::to_string(unused_port()) + "/x", {});
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().kind, CloudError::Kind::Network);
    EXPECT_TRUE(refused.error().text().starts_with("Sin conexión: ")) << refused.error().text();

    backend.script({{"method", "GET"}, {"path", "/slow"}, {"delay_ms", 3000}});
    auto slow = http.send("GET", backend.url("/slow"), {});
    ASSERT_FALSE(slow.has_value());
    EXPECT_EQ(slow.error().kind, CloudError::Kind::Network);

    // The answer breaks off after 10 bytes of a longer body. With a success status the caller
    // needs that body, so this is an error, and of kind Server because the connection itself had
    // worked.
    const std::string body = R"({"access_token":"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"})";
    backend.script({{"method", "GET"}, {"path", "/cut"}, {"body", body}, {"drop", true}, {"cut_after", 10}});
    auto cut = http.send("GET", backend.url("/cut"), {});
    ASSERT_FALSE(cut.has_value());
    EXPECT_EQ(cut.error().kind, CloudError::Kind::Server);
    EXPECT_TRUE(cut.error().text().starts_with("Error del servidor: ")) << cut.error().text();

    // Cut off as well, but with status 500 the answer is still returned. The status is enough to
    // report the failure, and body_complete tells the caller not to read the body.
    backend.script({{"method", "GET"}, {"path", "/cut"}, {"status", 500}, {"body", body}, {"drop", true}, {"cut_after", 5}});
    auto cut_error = http.send("GET", backend.url("/cut"), {});
    ASSERT_TRUE(cut_error.has_value());
    EXPECT_EQ(cut_error->status, 500);
    EXPECT_FALSE(cut_error->body_complete);

    // The plain case, to show that the body and an extra header reach the server unchanged.
    backend.script({{"method", "POST"}, {"path", "/fine"}, {"status", 201}, {"body", "{}"}});
    auto fine = http.send("POST", backend.url("/fine"), {{"x-a", "1"}}, "{\"k\":1}");
    ASSERT_TRUE(fine.has_value());
    EXPECT_EQ(fine->status, 201);
    EXPECT_EQ(fine->body, "{}");
    const json::Value seen = backend.requests("/fine");
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0]["body"], "{\"k\":1}");
    EXPECT_EQ(seen[0]["headers"]["x-a"], "1");
}

TEST(Transport, RefusesControlCharactersInHeaders) {
    LocalBackend backend;
    // The last string is built by length because a literal would end at the zero byte and come out
    // empty. A line break inside a token could otherwise start a header of its own.
    for (const std::string& bad : {std::string("tok\nen"), std::string("a\rb"), std::string("\x7f"), std::string(1, '\0')}) {
        setenv("TESSARINE_SUPABASE_URL", backend.url("").c_str(), 1);
        SupabaseClient client;
        auto response = client.send("GET", client.auth_url("/user"), client.headers(bad));
        ASSERT_FALSE(response.has_value());
        EXPECT_EQ(response.error().kind, CloudError::Kind::Server);
    }
    // The refusal happens in the client: no request for these paths reached the backend.
    EXPECT_EQ(backend.requests("/auth").size(), 0u);
}

TEST(Transport, ReusesOneConnectionWithinAnOperation) {
    LocalBackend backend;
    SupabaseClient client;
    for (int i = 0; i < 3; ++i) {
        auto r = client.send("GET", client.rest_url("/vault_entries?select=*"), client.headers());
        ASSERT_TRUE(r.has_value());
        EXPECT_EQ(r->status, 200);
        EXPECT_EQ(r->body, "[]");
    }
    const json::Value seen = backend.requests("/rest/v1/vault_entries");
    ASSERT_EQ(seen.size(), 3u);
    // Each new connection would come from a port of its own, so equal ports show that one
    // connection served the three requests. That spares a handshake per call.
    EXPECT_EQ(seen[0]["remote_port"], seen[1]["remote_port"]);
    EXPECT_EQ(seen[1]["remote_port"], seen[2]["remote_port"]);
}

}  // namespace
