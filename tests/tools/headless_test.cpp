// Starts the test host binary, as an end-to-end test driver would, and talks HTTP to it.
#include "common/json.h"
#include "test_support.h"

#include <gtest/gtest.h>

#ifdef TESSARINE_HEADLESS_BIN
#include "backend_fixture.h"
#include "cloud/auth.h"
#include "turns.h"
#include "vault/database.h"
#include "vault/totp.h"

#include <fmt/format.h>
#include <httplib.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <optional>
#include <future>
#include <map>
#include <regex>
#include <thread>
#include <string>
#include <vector>

// Each test launches one or more host processes, reads from the child's standard output the
// loopback port and token it prints, and then works through HTTP requests carrying that token. A
// process wrapper does the spawning, the line reading and the stopping; a fixture and two host
// classes add the HTTP side for plain, bridged and killable hosts. Cases in a table run in order
// against a host that keeps its state, so earlier commands set up what later ones expect. The
// later tests pair a host with a local backend to check locking, second factors and recovery from
// kills. One test drives the turn queue directly, without a process.
extern char** environ;

namespace {

using test_support::LocalBackend;
using test_support::TempDir;

// The host process with its data directory under a temporary XDG_DATA_HOME.
class HostProcess {
public:
    // Leaves `pid_` at -1 when the pipe or the spawn fails, which `started()` then reports. The
    // child gets the caller's environment with one variable replaced, and its standard output
    // becomes the pipe that `ready_line` reads.
    HostProcess(const std::filesystem::path& data_home, std::vector<std::string> args) {
        int fds[2];
        if (::pipe(fds) != 0) return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // File actions run in the child in the order they were added: standard output is joined to
        // the write end first, and then the read end, which belongs to the parent, is closed.
        posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
        posix_spawn_file_actions_addclose(&actions, fds[0]);

        // The strings must be complete before pointers into them are collected below, because a
        // growing vector moves its elements and would leave the earlier pointers dangling.
        std::vector<std::string> env_text{"XDG_DATA_HOME=" + data_home.string()};
        for (char** e = environ; *e != nullptr; ++e) {
            // The caller's own value is dropped so that the child sees the variable once; with two
            // entries of the same name, which one counts would depend on how the child looks it
            // up.
            if (std::string_view(*e).starts_with("XDG_DATA_HOME=")) continue;
            env_text.emplace_back(*e);
        }
        std::vector<char*> env;
        for (auto& e : env_text) env.push_back(e.data());
        env.push_back(nullptr);
        // The program path has to be inserted before `argv` is built, both because it is argument
        // zero by convention and because the insertion moves the strings the pointers would refer
        // to.
        args.insert(args.begin(), TESSARINE_HEADLESS_BIN);
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        // posix_spawn returns an error number and does not promise a usable pid on failure, so the
        // pid is put back to -1. Otherwise `started()` and the destructor could act on a process
        // that isn't ours.
        if (posix_spawn(&pid_, TESSARINE_HEADLESS_BIN, &actions, nullptr, argv.data(), env.data()) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        ::close(fds[1]);
        // The parent has just closed its copy of the write end. Were it still open, the pipe would
        // not report end of file when the child dies, and `ready_line` would wait out its full 30
        // seconds.
        out_ = fds[0];
    }

    ~HostProcess() {
        // A child that `stop` has already waited for is left alone, since its pid may have gone to
        // another process. For one still running, the wait after the kill keeps a zombie from
        // staying behind for the rest of the test run.
        if (pid_ > 0 && !reaped_) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        if (out_ >= 0) ::close(out_);
    }

    // The ready line, read within a bounded wait.
    std::string ready_line() {
        // Reading one byte at a time leaves the bytes after the newline in the pipe. That matters
        // for a host with the extension bridge on, which prints a second line that a second call
        // to this method must find whole.
        std::string line;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (std::chrono::steady_clock::now() < deadline) {
            pollfd p{out_, POLLIN, 0};
            // Covers both a poll that timed out after 100 ms and one that was interrupted; either
            // way the loop goes back to check the deadline.
            if (::poll(&p, 1, 100) <= 0) continue;
            char c;
            // End of file lands here when the child exits early. The partial text is returned, so
            // the caller's pattern fails to match and prints what the host did say.
            if (::read(out_, &c, 1) != 1) break;
            if (c == '\n') return line;
            line += c;
        }
        return line;
    }

    // Sends `sig` and returns the exit status (-1 when it did not exit normally in time).
    int stop(int sig) {
        ::kill(pid_, sig);
        // 300 tries with 50 ms between them give the host about 15 seconds to shut down. If that
        // runs out, `reaped_` stays false and the destructor kills the process.
        for (int i = 0; i < 300; ++i) {
            int status = 0;
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                reaped_ = true;
                // A process ended by a signal counts as -1, so a test expecting 0 also catches a
                // host that crashes while shutting down. After a SIGKILL the -1 is the normal
                // result.
                return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return -1;
    }

    [[nodiscard]] bool started() const { return pid_ > 0; }

private:
    pid_t pid_ = -1;
    int out_ = -1;
    bool reaped_ = false;
};

// A status of 0 with an empty body means that no HTTP answer arrived at all, which keeps a dead
// host or a timeout apart from every real HTTP status.
struct Answer {
    int status;
    std::string body;
};

// As the page's encodeURIComponent writes a plug-in command name.
std::string url_encoded(std::string_view command) {
    std::string out;
    for (const char ch : command) {
        // Escapes the two reserved characters the plug-in names here contain: `plugin:app|version`
        // becomes `plugin%3Aapp%7Cversion`. Other characters pass through unchanged, so a name
        // with a slash or a space would need a further branch.
        if (ch == ':') out += "%3A";
        else if (ch == '|') out += "%7C";
        else out += ch;
    }
    return out;
}

// A command, its JSON body, and the status and body the host answers.
struct InvokeCase {
    std::string command;
    std::string body;
    int status;
    std::string answer;
};

class HeadlessTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The fatal assertions in this method end it early, and GoogleTest then skips the test
        // body, so the tests can rely on `port` and `token` being set.
        host = std::make_unique<HostProcess>(data_home.path(),
                                             std::vector<std::string>{"--ui", TESSARINE_FIXTURES "/headless_ui"});
        ASSERT_TRUE(host->started());
        // The line is kept in a named variable because the match results hold iterators into it;
        // they would dangle if the string were a temporary.
        const std::string line = host->ready_line();
        std::smatch m;
        ASSERT_TRUE(std::regex_match(line, m, std::regex(R"(TESSARINE_TEST_HOST http://127\.0\.0\.1:(\d+) ([0-9a-f]{32,}))")))
            << line;
        port = std::stoi(m[1]);
        token = m[2];
    }

    Answer invoke(const std::string& command, const std::string& body, const std::string& with_token) {
        httplib::Client client("127.0.0.1", port);
        // A key derivation under the sanitizers on a loaded machine outlasts the 5 s default.
        client.set_read_timeout(120, 0);
        httplib::Headers headers;
        // An empty token sends no header at all, which lets a test tell a request without a token
        // from one with a wrong token.
        if (!with_token.empty()) headers.emplace("x-test-host-token", with_token);
        auto res = client.Post(("/__invoke/" + command).c_str(), headers, body, "application/json");
        if (!res) return {0, ""};
        return {res->status, res->body};
    }
    Answer invoke(const std::string& command, const std::string& body = "") { return invoke(command, body, token); }

    // With the token and any extra `headers` (a page's Referer names its window).
    Answer call(const std::string& method, const std::string& path, httplib::Headers headers = {}) {
        httplib::Client client("127.0.0.1", port);
        headers.emplace("x-test-host-token", token);
        // Any method other than GET goes out as a POST with an empty JSON object as its body,
        // which is why the recorded arguments of such a call read `{}`.
        auto res = method == "GET" ? client.Get(path.c_str(), headers) : client.Post(path.c_str(), headers, "{}", "application/json");
        if (!res) return {0, ""};
        return {res->status, res->body};
    }

    // Members are destroyed in reverse order, so declaring the directory before the host means the
    // process has ended before the directory object goes away.
    TempDir data_home;
    std::unique_ptr<HostProcess> host;
    int port = 0;
    std::string token;
};

TEST_F(HeadlessTest, InvokesCommandsWithTheDispatcherStatuses) {
    // The order matters. The first rows see a vault that does not exist yet, `vault_setup` then
    // creates and opens it, and the rows after that use the entry added as id 1. The statuses
    // separate three outcomes: 200 for a result, 422 for a command that refuses or gets bad
    // arguments, and 404 for a name that is not a command, where upper and lower case differ.
    const InvokeCase cases[] = {
        {"vault_is_locked", "", 200, "true"},
        {"vault_is_initialized", "{}", 200, "false"},
        {"get_sync_status", "{}", 200, R"({"state":"Idle","last_sync":null,"error":null})"},
        {"vault_setup", "{}", 422,
         R"("invalid args `password` for command `vault_setup`: command vault_setup missing required key password")"},
        {"get_entries", "{}", 422, R"("El vault está bloqueado")"},
        {"no_such_command", "{}", 404, R"("Command no_such_command not found")"},
        {"Get_entries", "{}", 404, R"("Command Get_entries not found")"},
        {"vault_setup", R"({"password":"master pw"})", 200, "null"},
        {"add_entry",
         R"({"entry":{"title":"a\nb","username":"u","password":"p","url":"","notes":"","category":"Vacía"}})", 200,
         "1"},
        {"get_password", R"({"id":1})", 200, R"("p")"},
        {"get_categories", "", 200, R"(["Vacía"])"},
        {"get_password", R"({"id":"1"})", 422,
         R"("invalid args `id` for command `get_password`: invalid type: string \"1\", expected i64")"},
    };
    for (const auto& c : cases) {
        const auto answer = invoke(c.command, c.body);
        EXPECT_EQ(answer.status, c.status) << c.command << " " << answer.body;
        EXPECT_EQ(answer.body, c.answer) << c.command;
    }
    // A zero status shows that the host handled the signal and exited by itself; death by the
    // signal would give -1.
    EXPECT_EQ(host->stop(SIGTERM), 0);
}

TEST_F(HeadlessTest, RefusesCallsWithoutTheTokenAndRunsNothing) {
    EXPECT_EQ(invoke("vault_setup", R"({"password":"x"})", "").status, 401);
    EXPECT_EQ(invoke("vault_setup", R"({"password":"x"})", std::string(token.size(), '0')).status, 401);
    // An unknown command with a wrong token gets 401 and not 404, so the token is checked before
    // the name is looked up and a caller without it cannot learn which commands exist.
    EXPECT_EQ(invoke("nothing_here", "{}", "wrong").status, 401);
    // The status codes alone would not show that the refused setups had no effect; a vault that is
    // still uninitialized does.
    EXPECT_EQ(invoke("vault_is_initialized").body, "false");

    httplib::Client client("127.0.0.1", port);
    // Here the token is right and just the Host header is foreign. A web page whose own name
    // resolves to the loopback address sends such a header, so the host must refuse it whatever
    // the token.
    auto rebound = client.Post("/__invoke/vault_is_locked", {{"x-test-host-token", token}, {"Host", "evil.example"}},
                               "", "application/json");
    ASSERT_TRUE(rebound);
    EXPECT_EQ(rebound->status, 403);
    EXPECT_EQ(host->stop(SIGINT), 0);
}

TEST_F(HeadlessTest, EventStreamTakesTheTokenFromHeaderOrQuery) {
    httplib::Client client("127.0.0.1", port);
    auto refused = client.Get("/__events");
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 401);

    for (const bool in_query : {true, false}) {
        // Each round gets its own client, because stopping a response halfway ends that
        // connection.
        httplib::Client stream("127.0.0.1", port);
        int status = 0;
        std::string content_type;
        const std::string path = in_query ? "/__events?token=" + token : "/__events";
        httplib::Headers headers;
        if (!in_query) headers.emplace("x-test-host-token", token);
        // The result of the call is ignored on purpose: the header callback cancels the transfer,
        // which the client reports as an error. The status and content type are therefore copied
        // out inside the callback. Without the cancel, the call would go on reading a stream that
        // has no end of its own.
        stream.Get(
            path.c_str(), headers,
            [&](const httplib::Response& res) {
                status = res.status;
                content_type = res.get_header_value("Content-Type");
                return false;  // headers are enough
            },
            [](const char*, std::size_t) { return false; });
        EXPECT_EQ(status, 200);
        EXPECT_TRUE(content_type.starts_with("text/event-stream")) << content_type;
    }
    EXPECT_EQ(host->stop(SIGTERM), 0);
}

TEST_F(HeadlessTest, ServesTheFrontEndWithoutTokenAndNothingOutsideIt) {
    struct Case {
        std::string path;
        int status;
        std::string content_type;
        std::string body_start;
    };
    // A query string does not change which file is served. The rows with `..` get 404 even where
    // the path, once resolved, would name the served index page again, so the refusal rests on the
    // form of the path and not on where it leads.
    const Case cases[] = {
        {"/", 200, "text/html; charset=utf-8", "<!doctype html>"},
        {"/?token=abc&window=quickaccess", 200, "text/html; charset=utf-8", "<!doctype html>"},
        {"/index.html", 200, "text/html; charset=utf-8", "<!doctype html>"},
        {"/assets/app.js", 200, "text/javascript; charset=utf-8", "document."},
        {"/assets/missing.js", 404, "text/plain; charset=utf-8", "not found"},
        {"/assets/", 404, "text/plain; charset=utf-8", "not found"},
        {"/assets/../index.html", 404, "text/plain; charset=utf-8", "not found"},
        {"/..%2fheadless_ui/index.html", 404, "text/plain; charset=utf-8", "not found"},
        {"/../../headless_test.cpp", 404, "text/plain; charset=utf-8", "not found"},
    };
    httplib::Client client("127.0.0.1", port);
    for (const auto& c : cases) {
        auto res = client.Get(c.path.c_str());
        ASSERT_TRUE(res) << c.path;
        EXPECT_EQ(res->status, c.status) << c.path;
        EXPECT_EQ(res->get_header_value("Content-Type"), c.content_type) << c.path;
        EXPECT_TRUE(res->body.starts_with(c.body_start)) << c.path << ": " << res->body;
    }
    // The page itself needs no token, but the Host header is still checked, just as it is for
    // commands.
    auto rebound = client.Get("/", {{"Host", "evil.example"}});
    ASSERT_TRUE(rebound);
    EXPECT_EQ(rebound->status, 403);
    EXPECT_EQ(host->stop(SIGTERM), 0);
}

// A browser asks for brotli; the answers and the page files still arrive as they are.
TEST_F(HeadlessTest, AnswersUncompressedWhateverTheBrowserAccepts) {
    ASSERT_EQ(invoke("vault_setup", R"({"password":"master pw"})").status, 200);
    // A title of 4000 equal characters makes the answer long and very easy to compress, so a
    // server that did compress its answers would have good cause to do it here.
    std::string long_title(4000, 'x');
    ASSERT_EQ(invoke("add_entry", R"({"entry":{"title":")" + long_title +
                                      R"(","username":"","password":"p","url":"","notes":"","category":"General"}})")
                  .status,
              200);
    struct Case {
        std::string method, path, body_start;
    };
    const Case cases[] = {
        {"POST", "/__invoke/get_entries", "[{"},
        {"GET", "/", "<!doctype html>"},
        {"GET", "/assets/app.js", "document."},
    };
    httplib::Client client("127.0.0.1", port);
    // With decompression left on, the client would unpack an encoded body and the prefix check
    // below would pass on it. Switched off, the body is compared as it came over the wire.
    client.set_decompress(false);
    const httplib::Headers headers{{"x-test-host-token", token}, {"Accept-Encoding", "gzip, deflate, br, zstd"}};
    for (const auto& c : cases) {
        auto res = c.method == "GET" ? client.Get(c.path.c_str(), headers)
                                     : client.Post(c.path.c_str(), headers, "{}", "application/json");
        ASSERT_TRUE(res) << c.path;
        EXPECT_EQ(res->status, 200) << c.path;
        EXPECT_FALSE(res->has_header("Content-Encoding")) << c.path << ": " << res->get_header_value("Content-Encoding");
        EXPECT_TRUE(res->body.starts_with(c.body_start)) << c.path;
    }
    EXPECT_EQ(host->stop(SIGTERM), 0);
}

// A page that reads framed answers gets a large list in pieces that join into the very value
// a plain request gets; errors and small answers come as before.
TEST_F(HeadlessTest, FramesLargeArrayAnswersOnlyForAPageThatAsks) {
    ASSERT_EQ(invoke("vault_setup", R"({"password":"master pw"})").status, 200);
    std::string csv = "title,username,password,url,notes,category";
    for (int i = 0; i < 600; ++i) {
        // The title is chosen to upset a splitter that cuts JSON text without regard to strings.
        // After format and CSV unescaping, row 5 has the title `Cuenta 5 ñ "]},{[" \`, which holds
        // a quote, the sequence that separates array elements, and a backslash at its end.
        csv += fmt::format("\n\"Cuenta {0} \u00f1 \"\"]}},{{[\"\" \\\",user{0},pw{0},https://site{0}.example/,nota {0},General", i);
    }
    json::Value import = json::Value::object();
    import["content"] = csv;
    ASSERT_EQ(invoke("import_entries_csv", json::write(import)).status, 200);

    // The plain answer is taken first and serves as the reference. The size check makes sure that
    // all 600 rows arrived, since comparing two short lists would prove little.
    const auto plain = invoke("get_entries", "{}");
    ASSERT_EQ(plain.status, 200);
    const auto expected = json::parse_strict(plain.body);
    ASSERT_TRUE(expected && expected->size() == 600) << plain.body.substr(0, 200);

    httplib::Client client("127.0.0.1", port);
    const httplib::Headers framed_headers{{"x-test-host-token", token},
                                          {"Accept", "application/x-tessarine-frames, application/json"}};
    auto framed = client.Post("/__invoke/get_entries", framed_headers, "{}", "application/json");
    ASSERT_TRUE(framed);
    EXPECT_EQ(framed->status, 200);
    EXPECT_EQ(framed->get_header_value("Content-Type"), "application/x-tessarine-frames");
    json::Value joined = json::Value::array();
    int lines = 0;
    // Each line of the framed body is a JSON array of its own. Newlines inside values are escaped
    // in JSON, so a raw newline can stand as the separator between pieces.
    for (std::size_t start = 0; start < framed->body.size(); ++lines) {
        // The last piece may come without a newline. `find` then gives npos, the minimum turns it
        // into the body size, and `start` moves past the end and stops the loop.
        const auto end = std::min(framed->body.find('\n', start), framed->body.size());
        auto piece = json::parse_strict(std::string_view(framed->body).substr(start, end - start));
        ASSERT_TRUE(piece && piece->is_array());
        for (auto& element : *piece) joined.push_back(std::move(element));
        start = end + 1;
    }
    // One line would mean the answer was not split at all, and the comparison below would hold
    // without testing the joining.
    EXPECT_GT(lines, 1);
    EXPECT_EQ(joined, *expected);

    struct Case {
        std::string command, body;
        int status;
        std::string type;
    };
    // Both are asked with the same Accept header as the large list, yet a short list and an error
    // still come as ordinary JSON, equal to what a request without that header gets.
    const Case cases[] = {
        {"get_categories", "{}", 200, "application/json"},
        {"get_password", R"({"id":"1"})", 422, "application/json"},
    };
    for (const auto& c : cases) {
        auto res = client.Post(("/__invoke/" + c.command).c_str(), framed_headers, c.body, "application/json");
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, c.status) << c.command;
        EXPECT_EQ(res->get_header_value("Content-Type"), c.type) << c.command;
        EXPECT_EQ(res->body, invoke(c.command, c.body).body) << c.command;
    }
    EXPECT_EQ(host->stop(SIGTERM), 0);
}

TEST_F(HeadlessTest, AnswersThePagesPluginCommandsAsAVirtualShell) {
    // The host takes the calling window from the `window` parameter in the Referer. Rows without a
    // Referer count as coming from `main`.
    const std::string quickaccess_page = "http://127.0.0.1/?token=t&window=quickaccess";
    struct Case {
        std::string command;
        std::string referer;
        int status;
        std::string answer;
    };
    // The same command can be allowed in one window and refused in another: `plugin:window|hide`
    // works from `quickaccess` but not from `main`, and `plugin:app|version` the other way round.
    // The row order also matters, because the call record is checked by index below.
    const Case cases[] = {
        {"plugin:app|version", "", 200, R"("1.0.5")"},
        {"plugin:updater|check", "", 200, "null"},
        {"plugin:updater|download_and_install", "", 422, R"("no update is available")"},
        {"plugin:process|restart", "", 200, "null"},
        {"plugin:shell|open", "", 422, R"("refusing to open ``")"},
        {"plugin:dialog|message", "", 200, "null"},
        {"plugin:dialog|open", "", 200, "null"},
        {"plugin:notification|is_permission_granted", "", 200, "true"},
        {"plugin:notification|notify", "", 200, "null"},
        {"plugin:window|hide", quickaccess_page, 200, "null"},
        {"plugin:window|start_dragging", quickaccess_page, 200, "null"},
        {"plugin:window|hide", "", 422, R"("plugin:window|hide not allowed on window `main`")"},
        {"plugin:app|version", quickaccess_page, 422, R"("plugin:app|version not allowed on window `quickaccess`")"},
        {"plugin:fs|read_file", "", 422, R"("plugin:fs|read_file not allowed on window `main`")"},
    };
    for (const auto& c : cases) {
        httplib::Headers headers;
        if (!c.referer.empty()) headers.emplace("Referer", c.referer);
        const auto answer = call("POST", "/__invoke/" + url_encoded(c.command), headers);
        EXPECT_EQ(answer.status, c.status) << c.command;
        EXPECT_EQ(answer.body, c.answer) << c.command;
    }
    const auto calls = json::parse_strict(call("GET", "/__shell/calls").body);
    ASSERT_TRUE(calls && calls->is_array());
    // The record holds one item per row, so refused calls are written down along with the
    // successful ones, while fetching the record adds nothing to it.
    ASSERT_EQ(calls->size(), std::size(cases));
    EXPECT_EQ((*calls)[0]["window"], "main");
    EXPECT_EQ((*calls)[0]["command"], "plugin:app|version");
    EXPECT_EQ(json::write((*calls)[0]["args"]), "{}");
    EXPECT_TRUE((*calls)[0]["at_ms"].is_number_integer());
    // Index 9 is the first row sent with the quick access Referer, the `plugin:window|hide` that
    // succeeds.
    EXPECT_EQ((*calls)[9]["window"], "quickaccess");
    httplib::Client anonymous("127.0.0.1", port);
    auto refused = anonymous.Get("/__shell/calls");
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 401);
    EXPECT_EQ(host->stop(SIGTERM), 0);
}

// An entry's address reaches the system opener only when it is a web address; a scripted
// answer cannot let anything else through either.
TEST_F(HeadlessTest, OpensOnlyWebAddresses) {
    struct Case {
        std::string path;
        int status;
    };
    const Case cases[] = {
        {"https://example.com/login", 200},
        {"http://127.0.0.1:8080/", 200},
        {"javascript:alert(document.cookie)", 422},
        {"file:///etc/passwd", 422},
        {"/usr/bin/xterm", 422},
        {"mailto:ana@example.com", 422},
        {"data:text/html,<script>alert(1)</script>", 422},
        {"smb://server/share", 422},
        {"example.com", 422},
    };
    httplib::Client client("127.0.0.1", port);
    for (const Case& c : cases) {
        // A successful answer is queued before every attempt, for the refused addresses as well.
        // Their 422 then shows that the address is checked before a scripted answer gets its turn.
        client.Post("/__shell/script", {{"x-test-host-token", token}}, R"({"command":"plugin:shell|open","answer":null})",
                    "application/json");
        const auto answer = invoke(url_encoded("plugin:shell|open"), json::write(json::Value{{"path", c.path}}));
        EXPECT_EQ(answer.status, c.status) << c.path;
        // The error text carries the address back between backquotes, and writing it through the
        // JSON writer applies the same escaping that the host's body has.
        EXPECT_EQ(answer.body, c.status == 200 ? "null" : json::write(json::Value("refusing to open `" + c.path + "`")))
            << c.path;
        // A refused call may leave its scripted answer in the queue, so it is cleared before the
        // next address is tried.
        client.Delete("/__shell/script", {{"x-test-host-token", token}});
    }
}

TEST_F(HeadlessTest, ScriptedShellAnswersServeOnceInOrder) {
    auto script = [&](const std::string& body) {
        httplib::Client client("127.0.0.1", port);
        auto res = client.Post("/__shell/script", {{"x-test-host-token", token}}, body, "application/json");
        return res ? res->status : 0;
    };
    // In order: no JSON, JSON that is not an object, no command, neither an answer nor an error,
    // both at once, and an error that is not a string. A script has to name a command and give
    // exactly one of the two outcomes.
    for (const std::string malformed : {"", "[]", R"({"answer":"Yes"})", R"({"command":"x"})",
                                        R"({"command":"x","answer":1,"error":"e"})", R"({"command":"x","error":3})"}) {
        EXPECT_EQ(script(malformed), 400) << malformed;
    }
    // Two outcomes are queued for the same dialog and one each for two other commands. The last
    // one, for `plugin:shell|open`, is not used before the queue is cleared further down.
    EXPECT_EQ(script(R"({"command":"plugin:dialog|message","answer":"Yes"})"), 200);
    EXPECT_EQ(script(R"({"command":"plugin:dialog|message","error":"no display"})"), 200);
    EXPECT_EQ(script(R"({"command":"set_quickaccess_shortcut","error":"taken"})"), 200);
    EXPECT_EQ(script(R"({"command":"plugin:shell|open","error":"blocked"})"), 200);
    httplib::Client anonymous("127.0.0.1", port);
    // This request carries no token. That nothing was stored is seen in the second row below,
    // where the version is still the built-in one and not the scripted `9`.
    auto refused = anonymous.Post("/__shell/script", R"({"command":"plugin:app|version","answer":"9"})", "application/json");
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 401);

    // Answers are queued by command: the version call between the first two dialogs uses up none
    // of them. The dialogs get `Yes`, then the error, and the third falls back to the default
    // null. The shortcut likewise fails once with the scripted error and then succeeds.
    const InvokeCase cases[] = {
        {"plugin:dialog|message", "{}", 200, R"("Yes")"},
        {"plugin:app|version", "{}", 200, R"("1.0.5")"},
        {"plugin:dialog|message", "{}", 422, R"("no display")"},
        {"plugin:dialog|message", "{}", 200, "null"},
        {"set_quickaccess_shortcut", R"({"shortcut":"Ctrl+Alt+K"})", 422, R"("taken")"},
        {"set_quickaccess_shortcut", R"({"shortcut":"Ctrl+Alt+K"})", 200, "null"},
        {"clear_clipboard", "{}", 200, "null"},
    };
    for (const auto& c : cases) {
        const auto answer = invoke(url_encoded(c.command), c.body);
        EXPECT_EQ(answer.status, c.status) << c.command;
        EXPECT_EQ(answer.body, c.answer) << c.command;
    }
    // What the desktop cannot parse is refused here too.
    EXPECT_EQ(invoke("set_quickaccess_shortcut", R"({"shortcut":""})").status, 422);

    httplib::Client client("127.0.0.1", port);
    auto cleared = client.Delete("/__shell/script", {{"x-test-host-token", token}});
    ASSERT_TRUE(cleared);
    EXPECT_EQ(cleared->status, 200);
    // The `blocked` error queued earlier would come back here as the body if the clearing had left
    // it in place.
    EXPECT_EQ(invoke(url_encoded("plugin:shell|open"), R"({"path":"https://example.com/"})").body, "null");

    // The icon is fetched without a token and still ends up in the call record, as its last item.
    auto icon = client.Get("/s2/favicons?domain=example.com&sz=24");
    ASSERT_TRUE(icon);
    EXPECT_EQ(icon->status, 200);
    EXPECT_EQ(icon->get_header_value("Content-Type"), "image/png");
    // A PNG file begins with a byte outside ASCII followed by these three letters, so the
    // comparison starts at offset 1.
    EXPECT_EQ(icon->body.substr(1, 3), "PNG");

    const auto calls = json::parse_strict(call("GET", "/__shell/calls").body);
    ASSERT_TRUE(calls && calls->is_array());
    std::vector<std::string> commands;
    std::int64_t previous = 0;
    for (const auto& record : *calls) {
        commands.push_back(record["command"].get<std::string>());
        // Equal times are accepted because calls can fall within the same millisecond; the record
        // must just not go backwards.
        EXPECT_GE(record["at_ms"].get<std::int64_t>(), previous);
        previous = record["at_ms"].get<std::int64_t>();
    }
    // Ten calls are expected, refused ones included, in the order they were made. The script
    // requests, the malformed ones and the clearing do not appear.
    EXPECT_EQ(commands, (std::vector<std::string>{"plugin:dialog|message", "plugin:app|version", "plugin:dialog|message",
                                                   "plugin:dialog|message", "set_quickaccess_shortcut",
                                                   "set_quickaccess_shortcut", "clear_clipboard",
                                                   "set_quickaccess_shortcut", "plugin:shell|open", "favicon"}));
    EXPECT_EQ(json::write(calls->back()["args"]), R"({"domain":"example.com","sz":"24"})");
    EXPECT_EQ(host->stop(SIGTERM), 0);
}

TEST_F(HeadlessTest, TrayLockReachesAnOpenEventStream) {
    std::promise<void> opened;
    std::string received;
    std::thread reader([&] {
        httplib::Client stream("127.0.0.1", port);
        // If the event does not arrive, the read gives up after 10 seconds, so the join below
        // cannot hang and the comparison of `received` reports the failure.
        stream.set_read_timeout(10, 0);
        bool signalled = false;
        stream.Get(
            ("/__events?token=" + token).c_str(),
            [&](const httplib::Response&) {
                // Headers have arrived, so the stream is open. The main thread waits for this
                // before it locks through the tray; an event sent earlier could find no listener
                // and be lost.
                opened.set_value();
                signalled = true;
                return true;
            },
            [&](const char* data, std::size_t size) {
                received.append(data, size);
                // A blank line ends an event in this stream format. Returning false there stops
                // the transfer once one whole event is in, even when it comes in several chunks.
                return received.find("\n\n") == std::string::npos;
            });
        // When the connection fails, the header callback does not run, and the waiting thread is
        // released from here. The flag prevents a second `set_value`, which would throw.
        if (!signalled) opened.set_value();
    });
    ASSERT_EQ(opened.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(call("POST", "/__shell/tray/lock").status, 200);
    // `received` is written by the reader thread without a lock, so it may be read only after the
    // join.
    reader.join();
    EXPECT_EQ(received, "data: {\"event\":\"tray-lock\",\"payload\":null}\n\n");
    EXPECT_EQ(host->stop(SIGTERM), 0);
}

}  // namespace

TEST(HeadlessExtension, TheBridgeServesTheVaultTheCommandsFill) {
    TempDir data_home;
    struct Case {
        std::vector<std::string> args;
        bool bridge;
    };
    // Port 0 asks the system for a free port, which the host then reports on its second line. The
    // second round reuses the directory that the first one filled, so its vault exists and is
    // found locked.
    const Case cases[] = {{{"--extension-port", "0"}, true}, {{}, false}};
    for (const Case& c : cases) {
        HostProcess host(data_home.path(), c.args);
        ASSERT_TRUE(host.started());
        std::smatch m;
        const std::string line = host.ready_line();
        ASSERT_TRUE(std::regex_match(line, m, std::regex(R"(TESSARINE_TEST_HOST http://127\.0\.0\.1:(\d+) ([0-9a-f]{32,}))")))
            << line;
        httplib::Client commands("127.0.0.1", std::stoi(m[1]));
        commands.set_read_timeout(120, 0);
        // The token is copied into the headers at this point because `m` is matched again for the
        // bridge's line, whose pattern has just one group.
        const httplib::Headers with_token{{"x-test-host-token", m[2]}};
        const auto call = [&](const std::string& command, const std::string& body) {
            auto res = commands.Post(("/__invoke/" + command).c_str(), with_token, body, "application/json");
            return res && res->status == 200 ? res->body : std::string("failed");
        };
        if (!c.bridge) {
            EXPECT_EQ(call("vault_is_locked", "{}"), "true");
            EXPECT_EQ(host.stop(SIGTERM), 0);
            continue;
        }
        const std::string second = host.ready_line();
        ASSERT_TRUE(std::regex_match(second, m, std::regex(R"(TESSARINE_EXTENSION http://127\.0\.0\.1:(\d+))"))) << second;
        httplib::Client bridge("127.0.0.1", std::stoi(m[1]));

        ASSERT_EQ(call("vault_setup", R"({"password":"master pw"})"), "null");
        ASSERT_EQ(call("add_entry", R"({"entry":{"title":"Mail","username":"ana","password":"p","url":"https://mail.example.com/in","notes":"","category":"General"}})"),
                  "1");
        // This is the bridge's own token, not the host token from the ready line. The answer is a
        // JSON string, so it is parsed to remove the quotes.
        const std::string token = json::Value::parse(call("get_extension_token", "{}")).get<std::string>();

        auto status = bridge.Get("/api/status");
        ASSERT_TRUE(status);
        EXPECT_EQ(status->status, 200);
        // The entry was saved with the path `/in` and the search asks for `/login` on the same
        // host name, so a hit shows that the path need not agree.
        auto found = bridge.Get("/api/search?url=https%3A%2F%2Fmail.example.com%2Flogin", {{"x-velmo-token", token}});
        ASSERT_TRUE(found);
        EXPECT_EQ(found->status, 200);
        const json::Value hits = json::Value::parse(found->body);
        ASSERT_EQ(hits.size(), 1u) << found->body;
        EXPECT_EQ(hits[0]["title"], "Mail");
        auto refused = bridge.Get("/api/search?url=https%3A%2F%2Fmail.example.com", {{"x-velmo-token", "wrong"}});
        ASSERT_TRUE(refused);
        EXPECT_EQ(refused->status, 401);

        ASSERT_EQ(call("vault_lock", "{}"), "null");
        // The token is still valid after the lock, hence 403 where a wrong token gives 401: the
        // caller is known, but the vault is shut.
        found = bridge.Get("/api/search?url=https%3A%2F%2Fmail.example.com", {{"x-velmo-token", token}});
        ASSERT_TRUE(found);
        EXPECT_EQ(found->status, 403);
        EXPECT_EQ(host.stop(SIGTERM), 0);
    }
}

// A host with the extension bridge on, started on its own data directory against the stand-in.
class BridgedHost {
public:
    explicit BridgedHost(const std::filesystem::path& data_home)
        : data_home_(data_home), process_(data_home, {"--extension-port", "0"}) {
        // GoogleTest's fatal assertions cannot be used in a constructor, so a mismatch is recorded
        // as a failure and the constructor returns. The ports then stay 0, and requests made
        // through this object should come back with status 0.
        std::smatch m;
        const std::string line = process_.ready_line();
        if (!std::regex_match(line, m, std::regex(R"(TESSARINE_TEST_HOST http://127\.0\.0\.1:(\d+) ([0-9a-f]{32,}))"))) {
            ADD_FAILURE() << line;
            return;
        }
        port_ = std::stoi(m[1]);
        token_ = m[2];
        const std::string second = process_.ready_line();
        if (!std::regex_match(second, m, std::regex(R"(TESSARINE_EXTENSION http://127\.0\.0\.1:(\d+))"))) {
            ADD_FAILURE() << second;
            return;
        }
        bridge_port_ = std::stoi(m[1]);
    }
    // Asks the host to end by itself and ignores the exit status. If it does not end in time, the
    // destructor of `process_`, which runs next, kills it.
    ~BridgedHost() { process_.stop(SIGTERM); }

    [[nodiscard]] std::filesystem::path data_dir() const { return data_home_ / "com.tessarine.app"; }

    // Arguments are given as a JSON value and written out here. Commands that take none send an
    // empty object.
    Answer invoke(const std::string& command, const json::Value& args = json::Value::object()) {
        httplib::Client client("127.0.0.1", port_);
        client.set_read_timeout(120, 0);
        auto res = client.Post(("/__invoke/" + command).c_str(), {{"x-test-host-token", token_}}, json::write(args),
                               "application/json");
        return res ? Answer{res->status, res->body} : Answer{0, ""};
    }
    Answer tray(const std::string& item) {
        httplib::Client client("127.0.0.1", port_);
        auto res = client.Post(("/__shell/tray/" + item).c_str(), {{"x-test-host-token", token_}}, "{}",
                               "application/json");
        return res ? Answer{res->status, res->body} : Answer{0, ""};
    }

    // What the page and the extension get from a vault that must be shut.
    void expect_shut(const std::string& what) {
        SCOPED_TRACE(what);
        EXPECT_EQ(invoke("vault_is_locked").body, "true");
        const Answer entries = invoke("get_entries");
        EXPECT_EQ(entries.status, 422);
        EXPECT_EQ(entries.body, R"("El vault está bloqueado")");
        // The extension token can be read while the vault is locked. With the right token in hand,
        // the 403 answers below can be put down to the lock and not to a refused caller.
        const std::string extension_token = json::Value::parse(invoke("get_extension_token").body).get<std::string>();
        httplib::Client bridge("127.0.0.1", bridge_port_);
        const httplib::Headers with_token{{"x-velmo-token", extension_token}};
        auto status = bridge.Get("/api/status");
        ASSERT_TRUE(status);
        EXPECT_EQ(json::Value::parse(status->body)["locked"], true);
        auto search = bridge.Get("/api/search?url=https%3A%2F%2Fmail.example.com", with_token);
        ASSERT_TRUE(search);
        EXPECT_EQ(search->status, 403);
        // Asks to fill entry 1. The lock has to answer first, because some callers come here with
        // a vault that has no such entry.
        auto fill = bridge.Post("/api/fill", with_token, R"({"id":1})", "application/json");
        ASSERT_TRUE(fill);
        EXPECT_EQ(fill->status, 403);
    }

private:
    std::filesystem::path data_home_;
    HostProcess process_;
    int port_ = 0;
    int bridge_port_ = 0;
    std::string token_;
};

constexpr std::string_view MASTER = "master pw 42";
constexpr std::string_view TOTP_SECRET = "JBFHX9CSUMMI2IFV";

// An account as a registration leaves it, with a TOTP factor when `with_factor`; answers its id.
std::string seed_account(LocalBackend& backend, const std::string& email, bool with_factor) {
    // The backend is given the password derived from the master password and the email, while
    // `login_args` hands the host the master password itself. A sign-in succeeds only if the host
    // derives the same value, so both places must use the same email.
    json::Value body = {{"email", email},
                        {"password", cloud::auth::derive_auth_password(MASTER, email)},
                        {"user_metadata", {{"enc_salt", "AAECAwQFBgcICQoLDA0ODw=="}}}};
    if (with_factor) body["totp_secret"] = TOTP_SECRET;
    return backend.control("POST", "/accounts", json::write(body)).value("id", "");
}

json::Value login_args(const std::string& email) { return {{"email", email}, {"password", MASTER}}; }

// The second factor as the page passes it: a challenge, then the authenticator's code.
Answer pass_factor(BridgedHost& host, const std::string& factor_id) {
    const Answer challenge = host.invoke("cloud_mfa_challenge", {{"factorId", factor_id}});
    // A failed challenge is returned as it is, so the caller's check on the status reports that
    // step and no code is computed.
    if (challenge.status != 200) return challenge;
    const auto secret = totp::base32_decode(TOTP_SECRET).value();
    // The code depends on the current time, so it is worked out right before it is sent; one
    // prepared earlier could have run out by then.
    const auto now = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
    return host.invoke("cloud_mfa_verify", {{"factorId", factor_id},
                                            {"challengeId", json::Value::parse(challenge.body)},
                                            {"code", totp::code_at(secret, static_cast<std::uint64_t>(now.count())).code}});
}

TEST(HeadlessLocked, NoScreenButTheMainWindowLeavesAKeyBehind) {
    struct Case {
        const char* name;
        bool with_factor;
        std::int64_t token_ttl;  // a short life makes every command refresh first
        // Brings a signed-in (or, with a factor, half signed-in) host to the screen under test.
        std::function<void(BridgedHost&, LocalBackend&, const std::string& id)> path;
    };
    // Each path starts from a finished sign-in, except the last, where the sign-in itself stops at
    // the factor and nothing more is needed. Several paths pair a long token life with a sign-out
    // at the backend: the token has not run out, so the host must learn of the end from the
    // backend's answer.
    const Case cases[] = {
        {"the tray's lock", false, 3600,
         [](BridgedHost& host, LocalBackend&, const std::string&) {
             // Shows that the vault was open before the tray acted; without this, a vault that had
             // never opened would pass the check that follows.
             EXPECT_EQ(host.invoke("vault_is_locked").body, "false");
             EXPECT_EQ(host.tray("lock").status, 200);
         }},
        {"a session ended elsewhere", false, 20,
         [](BridgedHost& host, LocalBackend& backend, const std::string& id) {
             EXPECT_EQ(host.invoke("vault_is_locked").body, "false");
             backend.control("POST", "/accounts/" + id + "/revoke");
             const Answer listed = host.invoke("cloud_mfa_list_factors");
             EXPECT_EQ(listed.body, R"("Tu sesión cloud ha caducado. Inicia sesión de nuevo.")");
         }},
        {"a sign-out on another device, seen by a list", false, 3600,
         [](BridgedHost& host, LocalBackend& backend, const std::string& id) {
             backend.control("POST", "/accounts/" + id + "/sign-out");
             EXPECT_EQ(host.invoke("cloud_mfa_list_factors").body,
                       R"("Tu sesión cloud ha caducado. Inicia sesión de nuevo.")");
         }},
        {"a sign-out on another device, seen by a synchronisation", false, 3600,
         [](BridgedHost& host, LocalBackend& backend, const std::string& id) {
             backend.control("POST", "/accounts/" + id + "/sign-out");
             EXPECT_EQ(host.invoke("trigger_sync").body, R"("Tu sesión cloud ha caducado. Inicia sesión de nuevo.")");
             // The command's own answer and the error kept in the sync status use different
             // wordings, and the page can read the second one later, so both are checked.
             EXPECT_EQ(json::Value::parse(host.invoke("get_sync_status").body)["error"],
                       "Sesión caducada — vuelve a iniciar sesión");
         }},
        {"a second factor still to pass", true, 3600, [](BridgedHost&, LocalBackend&, const std::string&) {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        backend::Config config = LocalBackend::quiet();
        config.token_ttl = c.token_ttl;
        LocalBackend backend(config);
        TempDir data_home;
        const std::string email = "ana@example.com";
        const std::string id = seed_account(backend, email, c.with_factor);
        BridgedHost host(data_home.path());
        const Answer login = host.invoke("cloud_login", login_args(email));
        ASSERT_EQ(login.status, 200) << login.body;
        // Without a factor the login answers null. With one it answers the factor's id, and the
        // vault must stay shut until the code has been passed.
        EXPECT_EQ(login.body == "null", !c.with_factor);
        c.path(host, backend, id);
        host.expect_shut(c.name);
    }
}

// A returning account opened with its master password waits for its factor just as a sign-in does.
TEST(HeadlessLocked, AnUnlockWithASecondFactorLeavesNoKeyUntilTheCode) {
    LocalBackend backend;
    TempDir data_home;
    const std::string email = "ana@example.com";
    seed_account(backend, email, true);
    BridgedHost host(data_home.path());
    const Answer login = host.invoke("cloud_login", login_args(email));
    ASSERT_EQ(login.status, 200) << login.body;
    const std::string factor = json::Value::parse(login.body).get<std::string>();
    ASSERT_EQ(pass_factor(host, factor).status, 200);
    // Locking puts the host back to where a returning user starts: the vault is shut, but there is
    // a session to restore with the master password.
    ASSERT_EQ(host.invoke("vault_lock").status, 200);

    const Answer restored = host.invoke("vault_restore_session", {{"password", MASTER}});
    ASSERT_EQ(restored.status, 200) << restored.body;
    // The right password gets the factor's id and not null, so restoring a session asks for the
    // second step in the same way as signing in does.
    EXPECT_EQ(json::Value::parse(restored.body), factor);
    host.expect_shut("unlock before the code");
    ASSERT_EQ(pass_factor(host, factor).status, 200);
    EXPECT_EQ(host.invoke("vault_is_locked").body, "false");
}

// An activation that installs the key and then cannot finish (the local texts cannot be
// rewritten under it) leaves neither key nor session.
TEST(HeadlessLocked, AFailedActivationDropsKeyAndSession) {
    LocalBackend backend;
    TempDir data_home;
    const std::string email = "ana@example.com";
    const std::string id = seed_account(backend, email, false);
    // The host has not run yet, so the directory it would use must be made by hand before a
    // database file can be opened in it.
    std::filesystem::create_directories(data_home.path() / "com.tessarine.app");
    {
        auto db = database::Database::open((data_home.path() / "com.tessarine.app" / ("vault-" + id + ".db")).string());
        ASSERT_TRUE(db);
        // The row is needed for the failure to happen at all: an SQLite trigger on UPDATE runs per
        // affected row, so on an empty table the rewrite would succeed.
        ASSERT_TRUE(db->execute("INSERT INTO entries (title, username) VALUES ('plain', 'u')"));
        ASSERT_TRUE(db->execute("CREATE TRIGGER no_rewrite BEFORE UPDATE ON entries BEGIN SELECT RAISE(ABORT, 'busy'); END"));
    }
    BridgedHost host(data_home.path());
    const Answer login = host.invoke("cloud_login", login_args(email));
    EXPECT_EQ(login.status, 422);
    // The text after the colon is the trigger's own message. It shows that the sign-in got as far
    // as rewriting the local rows and did not fail earlier.
    EXPECT_EQ(login.body, R"("Error de base de datos: busy")");
    host.expect_shut("failed activation");
    // A locked vault alone would not show that the session is gone. This command needs a session
    // but no key, and its answer says there is none.
    EXPECT_EQ(host.invoke("cloud_mfa_list_factors").body, R"("No hay sesión cloud activa")");
}

// A device signing in with a second factor gets the account's entries once the code is taken,
// without waiting for the background run.
TEST(HeadlessLocked, ASecondFactorSignInSyncsOnceTheCodeIsTaken) {
    LocalBackend backend;
    const std::string email = "ana@example.com";
    seed_account(backend, email, true);
    TempDir first_home;
    {
        BridgedHost first(first_home.path());
        const Answer login = first.invoke("cloud_login", login_args(email));
        ASSERT_EQ(login.status, 200) << login.body;
        ASSERT_EQ(pass_factor(first, json::Value::parse(login.body).get<std::string>()).status, 200);
        for (const char* title : {"Mail", "Bank"}) {
            ASSERT_EQ(first.invoke("add_entry", {{"entry",
                                                  {{"title", title}, {"username", "ana"}, {"password", "p"},
                                                   {"url", ""}, {"notes", ""}, {"category", "General"}}}})
                          .status,
                      200);
        }
        // Sends both entries to the backend before the first host goes out of scope. The second
        // device starts with an empty directory and has no other source for them.
        ASSERT_EQ(first.invoke("trigger_sync").status, 200);
    }
    TempDir second_home;
    BridgedHost second(second_home.path());
    const Answer login = second.invoke("cloud_login", login_args(email));
    ASSERT_EQ(login.status, 200) << login.body;
    second.expect_shut("before the code");
    // Read together with the `Ok` at the end of the test, this shows that the synchronisation ran
    // between the two checks and not already at the password step.
    EXPECT_EQ(json::Value::parse(second.invoke("get_sync_status").body)["state"], "Idle");
    ASSERT_EQ(pass_factor(second, json::Value::parse(login.body).get<std::string>()).status, 200);
    const Answer entries = second.invoke("get_entries");
    ASSERT_EQ(entries.status, 200) << entries.body;
    EXPECT_EQ(json::Value::parse(entries.body).size(), 2u);
    EXPECT_EQ(json::Value::parse(second.invoke("get_sync_status").body)["state"], "Ok");
}

// A host on one data directory that can be killed mid-command and started again on its files.
class CrashHost {
public:
    explicit CrashHost(const std::filesystem::path& data_home) : data_home_(data_home) { start(); }

    // Used for the first start and for each restart. Port and token are read afresh each time,
    // since a new process prints its own.
    void start() {
        process_ = std::make_unique<HostProcess>(data_home_, std::vector<std::string>{});
        std::smatch m;
        const std::string line = process_->ready_line();
        ASSERT_TRUE(std::regex_match(line, m, std::regex(R"(TESSARINE_TEST_HOST http://127\.0\.0\.1:(\d+) ([0-9a-f]{32,}))")))
            << line;
        port_ = std::stoi(m[1]);
        token_ = m[2];
    }

    void kill_and_restart() {
        // `stop` also waits for the process to be gone, so the new host does not open the files
        // while the old one still has them. The -1 it returns for a killed process is expected and
        // ignored.
        process_->stop(SIGKILL);
        start();
    }

    // The answer body of a command, or nothing when it failed or the host died under it.
    std::optional<std::string> call(const std::string& command, const std::string& body) const {
        httplib::Client client("127.0.0.1", port_);
        client.set_read_timeout(300, 0);
        auto res = client.Post(("/__invoke/" + command).c_str(), {{"x-test-host-token", token_}}, body,
                               "application/json");
        // Losing the connection and being refused look the same to the caller. Where a test kills
        // the host on purpose, it judges the outcome by the state after the restart.
        if (!res || res->status != 200) return std::nullopt;
        return res->body;
    }

    // Runs `command` on its own thread and kills the host `after` it was sent.
    void kill_during(const std::string& command, const std::string& body, std::chrono::milliseconds after) {
        // The result is dropped because the command may have finished or been cut off. Either way
        // the request ends once the old process is gone, so the join below returns.
        std::thread caller([&] { (void)call(command, body); });
        std::this_thread::sleep_for(after);
        kill_and_restart();
        caller.join();
    }

private:
    std::filesystem::path data_home_;
    std::unique_ptr<HostProcess> process_;
    int port_ = 0;
    std::string token_;
};

// Titles follow the running number, so `csv_of(0, 3000)` and `csv_of(3000, 3000)` share none.
// Entry 9 falls into Cat2, as 9 % 7 is 2. The quoted note spans two lines, which a reader that
// splits at bare newlines would get wrong.
std::string csv_of(int first, int count) {
    std::string csv = "title,username,password,url,notes,category\n";
    for (int i = first; i < first + count; ++i)
        csv += fmt::format("Entry {0},user{0},secret-{0}-\u00f1,https://site{0}.example,\"note {0}\nline two\",Cat{1}\n", i, i % 7);
    return csv;
}

std::string unlock_body(const std::string& password) { return json::write(json::Value{{"password", password}}); }

TEST(CrashSafety, AKillDuringAPasswordChangeOrAnImportLeavesAWholeVault) {
    using namespace std::chrono;
    constexpr int ENTRIES = 3000;
    TempDir data_home;
    CrashHost host(data_home.path());
    ASSERT_EQ(host.call("vault_setup", unlock_body("first password")), "null");
    const std::string content = json::write(json::Value{{"content", csv_of(0, ENTRIES)}});
    ASSERT_EQ(host.call("import_entries_csv", content), std::to_string(ENTRIES));
    // The exported text is the measure for every later check: whichever password ends up valid,
    // the vault has to give back the same records.
    const std::string baseline = host.call("export_entries_csv", "{}").value();

    // The length of a whole change sets where the kills land: early, middle and late in it.
    const auto change = [](const std::string& from, const std::string& to) {
        return json::write(json::Value{{"oldPassword", from}, {"newPassword", to}});
    };
    const auto began = steady_clock::now();
    ASSERT_EQ(host.call("vault_change_password", change("first password", "second password")), "null");
    const auto change_time = duration_cast<milliseconds>(steady_clock::now() - began);

    std::string current = "second password";
    std::string other = "first password";
    // If the measured change took 2000 ms, the kills land at about 600, 1200 and 1800 ms. They are
    // aimed by time alone, so a run may also finish before its kill.
    for (const double at : {0.3, 0.6, 0.9}) {
        SCOPED_TRACE(fmt::format("password change killed at {:.0f}%", at * 100));
        host.kill_during("vault_change_password", change(current, other),
                         duration_cast<milliseconds>(change_time * at));
        // A kill may land on either side of the switch, so both outcomes are accepted as long as
        // one password opens the vault. The swap keeps `current` on the valid one, which the next
        // round passes as its old password.
        if (host.call("vault_unlock", unlock_body(current)) != "true") {
            ASSERT_EQ(host.call("vault_unlock", unlock_body(other)), "true") << "neither password opens the vault";
            std::swap(current, other);
        }
        EXPECT_EQ(host.call("export_entries_csv", "{}"), baseline);
        ASSERT_EQ(host.call("vault_lock", "{}"), "null");
    }

    ASSERT_EQ(host.call("vault_unlock", unlock_body(current)), "true");
    const std::string more = json::write(json::Value{{"content", csv_of(ENTRIES, ENTRIES)}});
    const auto import_began = steady_clock::now();
    ASSERT_EQ(host.call("import_entries_csv", more), std::to_string(ENTRIES));
    const auto import_time = duration_cast<milliseconds>(steady_clock::now() - import_began);
    // Every exported record starts a line with its title; the notes' second lines do not.
    const auto readable = [&host] {
        // The export arrives as a JSON string with its newlines escaped, so it is parsed before
        // lines are counted. A failed call becomes an empty string and counts 0, which fails the
        // comparison in place of throwing.
        const std::string csv = json::Value::parse(host.call("export_entries_csv", "{}").value_or("\"\"")).get<std::string>();
        std::size_t count = 0;
        for (auto at = csv.find("\nEntry "); at != std::string::npos; at = csv.find("\nEntry ", at + 1)) ++count;
        return count;
    };
    const auto listed = [&host] {
        return json::Value::parse(host.call("get_entries", R"({"category":null,"search":null})").value_or("[]")).size();
    };
    for (const double at : {0.3, 0.6, 0.9}) {
        SCOPED_TRACE(fmt::format("import killed at {:.0f}%", at * 100));
        // Counted anew in each round, because an import that did finish has raised the total by
        // 3000 and the next one adds the same rows again.
        const std::size_t before = listed();
        host.kill_during("import_entries_csv", more, duration_cast<milliseconds>(import_time * at));
        ASSERT_EQ(host.call("vault_unlock", unlock_body(current)), "true");
        const std::size_t after = listed();
        // The import must be all or nothing. Starting from 6000 entries, 6000 or 9000 are right;
        // 7500 would mean that part of the file was kept.
        EXPECT_TRUE(after == before || after == before + ENTRIES) << before << " before, " << after << " after";
        // Listing counts the stored entries and exporting writes them out in full, so equal
        // numbers show that none of the listed entries dropped out of the export.
        EXPECT_EQ(readable(), after);
    }
}

// Waits until the stand-in has seen `count` requests of `method` on `path` (held ones included).
bool await_requests(LocalBackend& backend, const std::string& method, const std::string& path, std::size_t count) {
    // 6000 tries of 10 ms give the request about a minute to arrive; the false returned after that
    // lets the caller fail without hanging.
    for (int i = 0; i < 6000; ++i) {
        std::size_t seen = 0;
        for (const json::Value& r : backend.requests(path)) seen += r["method"] == method ? 1 : 0;
        if (seen >= count) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

// Title to secret of every entry the host lists; a secret that does not open reads as its error.
std::map<std::string, std::string> secrets_of(const CrashHost& host) {
    std::map<std::string, std::string> secrets;
    const json::Value listed = json::Value::parse(host.call("get_entries", R"({"category":null,"search":null})").value_or("[]"));
    for (const json::Value& entry : listed) {
        const auto secret = host.call("get_password", json::write(json::Value{{"id", entry["id"]}}));
        // A title that occurs twice would keep just one secret, so the test data uses distinct
        // titles. The marker for an unreadable secret differs from the test passwords and makes
        // the comparison with the baseline point at the entry.
        secrets[entry["title"].get<std::string>()] = secret ? json::Value::parse(*secret).get<std::string>() : "<unreadable>";
    }
    return secrets;
}

// Describes one request for the backend to hold back: the `nth` of this method on this path. With
// `run_handler` true the backend carries the request out before holding the answer, and with false
// it holds it untouched, so a kill can be placed just after or just before the change at the
// backend.
json::Value held(const std::string& method, const std::string& path, bool run_handler, int nth = 1) {
    return {{"method", method}, {"path", path}, {"run_handler", run_handler}, {"hold", true}, {"nth", nth}};
}

TEST(CrashSafety, AKillDuringACloudPasswordChangeOrTheNextSignInLosesNoEntry) {
    constexpr int ENTRIES = 120;
    const std::string email = "ana@example.com";
    const std::vector<std::string> passwords = {"first password", "second password"};
    const auto login = [&](const std::string& password) {
        return json::write(json::Value{{"email", email}, {"password", password}});
    };
    struct Stop {
        std::string command;  // "change" or "sign-in"
        json::Value hold;     // the request the kill lands on, held at the stand-in
    };
    struct Case {
        std::string name;
        std::vector<Stop> stops;
    };
    // With 120 entries, the uploads are held at the 60th row, so the kill leaves one part of the
    // rows sent and the other part not.
    const std::string user = "/auth/v1/user", rows = "/rest/v1/vault_entries";
    const Case cases[] = {
        {"change killed before the backend took the password", {{"change", held("PUT", user, false)}}},
        {"change killed after the backend took the password", {{"change", held("PUT", user, true)}}},
        {"change killed halfway through the upload", {{"change", held("PATCH", rows, true, ENTRIES / 2)}}},
        {"change, then the next sign-in, killed before the backend took the password",
         {{"change", held("PUT", user, false)}, {"sign-in", held("PUT", user, false)}}},
        {"change killed after the backend took the password, the next sign-in halfway through the upload",
         {{"change", held("PUT", user, true)}, {"sign-in", held("PATCH", rows, true, ENTRIES / 2)}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test_support::LocalBackend backend;
        json::Value account = {{"email", email},
                               {"password", cloud::auth::derive_auth_password(passwords[0], email)},
                               {"user_metadata", {{"enc_salt", "c2FsdHNhbHRzYWx0c2FsdA=="}}}};
        backend.control("POST", "/accounts", json::write(account));
        TempDir data_home;
        CrashHost host(data_home.path());
        ASSERT_EQ(host.call("cloud_login", login(passwords[0])), "null");
        ASSERT_EQ(host.call("import_entries_csv", json::write(json::Value{{"content", csv_of(0, ENTRIES)}})),
                  std::to_string(ENTRIES));
        ASSERT_TRUE(host.call("trigger_sync", "{}"));
        const auto baseline = secrets_of(host);
        // Guards the comparisons below: an incomplete baseline could match an equally incomplete
        // vault.
        ASSERT_EQ(baseline.size(), static_cast<std::size_t>(ENTRIES));

        // Whichever password the user knows: the stored session first, else a new sign-in.
        const auto sign_in = [&](CrashHost& on) {
            // An answer other than null, including the id of a factor still to pass, does not
            // count as signed in. Restoring is tried with both passwords before a new sign-in,
            // which follows when neither opens the stored session.
            for (const std::string& password : passwords) {
                if (on.call("vault_restore_session", unlock_body(password)) == "null") return true;
            }
            for (const std::string& password : passwords) {
                if (on.call("cloud_login", login(password)) == "null") return true;
            }
            return false;
        };
        for (const Stop& stop : c.stops) {
            SCOPED_TRACE(stop.command);
            // Forgets the requests seen so far, so that `await_requests` counts from the start of
            // this stop and cannot be satisfied by uploads from an earlier step.
            backend.control("DELETE", "/requests");
            backend.script(stop.hold);
            const std::string method = stop.hold["method"], path = stop.hold["path"];
            const std::size_t count = stop.hold["nth"].get<std::size_t>();
            std::thread caller([&] {
                if (stop.command == "change") {
                    (void)host.call("vault_change_password",
                                    json::write(json::Value{{"oldPassword", passwords[0]}, {"newPassword", passwords[1]}}));
                } else {
                    (void)sign_in(host);
                }
            });
            // Once the request has been seen it is being held, so the kill lands at a known point
            // and not at a guessed time. This is not a fatal assertion, because leaving the scope
            // with `caller` unjoined would end the whole test program.
            EXPECT_TRUE(await_requests(backend, method, path, count));
            host.kill_and_restart();
            caller.join();
            // A hold that stayed in place could catch a request of the next sign-in and block it.
            backend.control("DELETE", "/script");
        }

        ASSERT_TRUE(sign_in(host)) << "no password the user knows opens the vault";
        EXPECT_EQ(secrets_of(host), baseline);
        // Completes whatever upload the kill interrupted, since the second device below can see
        // nothing but what the backend holds.
        ASSERT_TRUE(host.call("trigger_sync", "{}"));

        TempDir second_home;
        CrashHost second(second_home.path());
        // The account's password depends on how far the change came, so the new one is tried first
        // and then the old. With an empty directory, this device shows whether the rows at the
        // backend can be read with the password that still signs in.
        ASSERT_TRUE(second.call("cloud_login", login(passwords[1])) == "null" ||
                    second.call("cloud_login", login(passwords[0])) == "null");
        EXPECT_EQ(secrets_of(second), baseline);
    }
}

// Requests that wait while a command runs go in the order they came, however the threads wake.
TEST(TurnsTest, WaitingCommandsRunInArrivalOrder) {
    headless::Turns turns;
    const auto until_pending = [&turns](std::uint64_t count) {
        while (turns.pending() != count) std::this_thread::yield();
    };
    std::promise<void> release;
    std::thread running([&turns, finished = release.get_future()] {
        // The turn is held until `release` is set, so the waiters that follow pile up behind a
        // command that is still running.
        const auto turn = turns.wait();
        finished.wait();
    });
    until_pending(1);
    std::mutex order_mutex;
    std::string order;
    std::vector<std::thread> waiting;
    for (const char name : std::string("abcde")) {
        waiting.emplace_back([&, name] {
            const auto turn = turns.wait();
            // Turns already run one after another, but that is what the test is checking, so the
            // string gets a lock of its own and does not rely on it.
            std::lock_guard lock(order_mutex);
            order += name;
        });
        // The count includes the running command: with the first waiter queued it is 2, and with
        // all five it is 6. Waiting for it after each thread fixes the arrival order, which the
        // scheduler would otherwise decide.
        until_pending(waiting.size() + 1);
    }
    release.set_value();
    running.join();
    for (auto& t : waiting) t.join();
    EXPECT_EQ(order, "abcde");
    // Turns are given back when their scope ends, so after the joins nothing may still be counted.
    EXPECT_EQ(turns.pending(), 0u);
}

#else

// Without the path of the host binary the tests above are not compiled. This one stands in their
// place, so that the run reports a skip and does not silently show no tests.
TEST(HeadlessTest, NotBuilt) { GTEST_SKIP() << "built without the test host"; }

#endif
