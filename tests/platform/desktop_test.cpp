// Display tests of the desktop executable: each starts its own Xvfb and D-Bus session and
// drives the program through its test control file.
#include "common/json.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <thread>
#include <vector>

#ifndef TESSARINE_BUILD_DIR
// Without a build directory from the build, the screenshot kept by the window test lands in the
// directory the tests are run from.
#define TESSARINE_BUILD_DIR "."
#endif

namespace {

using namespace std::chrono_literals;
using test_support::TempDir;
using test_support::read_file;

// A child process; killed at destruction when still running.
class Child {
public:
    // `env` is laid over the inherited environment rather than replacing it, so a helper started
    // with an empty map still finds its PATH. `keep_fd` is the one descriptor above the standard
    // three that stays open in the new program; the default -1 matches none, so all of them are
    // closed.
    Child(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
          const std::filesystem::path& log, int keep_fd = -1) {
        pid_ = fork();
        if (pid_ == 0) {
            for (const auto& [name, value] : env) setenv(name.c_str(), value.c_str(), 1);
            // Appending matters when a program is started twice under the same data name: both
            // write to one log, and neither overwrites what the other has written.
            const int out = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
            dup2(out, STDOUT_FILENO);
            dup2(out, STDERR_FILENO);
            const int null = open("/dev/null", O_RDONLY);
            dup2(null, STDIN_FILENO);
            // The program starts without the test's other descriptors, such as the read end of a
            // helper's pipe. `keep_fd` keeps its number, which has to hold because that number is
            // already written into the arguments. The loop also closes the originals of the log
            // and `/dev/null`, whose duplicates on 0, 1 and 2 remain.
            for (int fd = 3; fd < 1024; ++fd) {
                if (fd != keep_fd) close(fd);
            }
            // execvp takes a null-terminated array of mutable pointers. They point into the
            // strings of `argv`, which stay alive until the new program replaces this one.
            std::vector<char*> args;
            for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
            args.push_back(nullptr);
            execvp(args[0], args.data());
            // Reached only when execvp fails. `_exit` leaves without running the exit handlers or
            // flushing the stream buffers copied from the test process, and 127 is the shell's
            // code for a command that could not be found, so `wait` reports a failed start as an
            // ordinary non-zero exit.
            _exit(127);
        }
    }
    // `running()` comes first because it also collects a child that has ended by itself. After
    // that its pid may belong to another process, so no signal may be sent to it. A child killed
    // here is waited for, so no zombie stays behind.
    ~Child() {
        if (running()) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }
    // A copy would kill and collect the same pid a second time.
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    // Polls without blocking, and collects the exit status when there is one. The system hands
    // that status out once, so it is kept in `exited_` and `code_`, and later calls answer from
    // there.
    bool running() {
        if (exited_) return false;
        int status = 0;
        if (waitpid(pid_, &status, WNOHANG) == pid_) {
            exited_ = true;
            // A death by signal is folded into the exit code the way shells do it: SIGKILL, signal
            // 9, gives 137. It therefore cannot pass for the 0 the tests expect.
            code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        }
        return !exited_;
    }
    [[nodiscard]] pid_t pid() const { return pid_; }
    // The exit code, or nothing when it is still running after `limit`.
    std::optional<int> wait(std::chrono::milliseconds limit) {
        const auto until = std::chrono::steady_clock::now() + limit;
        // The process is looked at before the clock, so one that has already ended gives its code
        // even with a limit of zero. A running one can overstay the limit by about one 50 ms
        // sleep.
        while (running()) {
            if (std::chrono::steady_clock::now() > until) return std::nullopt;
            std::this_thread::sleep_for(50ms);
        }
        return code_;
    }

private:
    pid_t pid_ = -1;
    bool exited_ = false;
    // Means something only once `exited_` is set.
    int code_ = -1;
};

// The processes whose parent is `parent` and whose command name is `name`.
int children_named(pid_t parent, const std::string& name) {
    int count = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const std::string stat = read_file(entry.path() / "stat");
        // A command name may itself contain spaces and parentheses, so it is taken from the first
        // `(` to the last `)`. For `812 (a) b) S 640` that gives `a) b`, where splitting at spaces
        // would shift the fields behind it.
        const auto open = stat.find('(');
        const auto close = stat.rfind(')');
        // `/proc` also lists entries that are not processes; text without both parentheses is no
        // process record and is passed over.
        if (open == std::string::npos || close == std::string::npos) continue;
        // Behind the name come the state and then the parent's pid: from ` S 640 ...` the state is
        // `S` and the parent 640. Only direct children are counted, not grandchildren.
        std::istringstream rest(stat.substr(close + 1));
        std::string state;
        pid_t ppid = 0;
        rest >> state >> ppid;
        // The kernel keeps the first 15 bytes of a command name.
        if (ppid == parent && stat.substr(open + 1, close - open - 1) == name.substr(0, 15)) ++count;
    }
    return count;
}

// Reads one line a helper writes to a pipe it was handed (display number, bus address).
std::string read_line_from(int fd, std::chrono::milliseconds limit) {
    std::string line;
    const auto until = std::chrono::steady_clock::now() + limit;
    // With a blocking read a silent helper would hold the test past `limit`. The flag applies to
    // this read end alone; the helper's write end goes on blocking as usual.
    fcntl(fd, F_SETFL, O_NONBLOCK);
    while (std::chrono::steady_clock::now() < until) {
        char c;
        const ssize_t n = read(fd, &c, 1);
        if (n == 1) {
            if (c == '\n') return line;
            line += c;
        } else {
            // Both an empty pipe and one whose writer has gone end up here, so a helper that dies
            // before writing its line is noticed when the limit runs out.
            std::this_thread::sleep_for(20ms);
        }
    }
    // Out of time: the answer is whatever arrived without its newline, which is empty when the
    // helper wrote nothing. Callers take an empty line as a failed start.
    return line;
}

// Gives each test its own display, session bus and directory. A program instance is known by its
// data name: `data` stands for the data directory, `data.ctl` for the control file, `data.log` for
// its output, and `data.eval` and `data.state` for results. Commands go in through `control` when
// they write a result file and through `send` when they do not; `eval`, `state` and the waiting
// helpers are built on these. Call `wait_ready` after `launch`, before relying on the page.
class DesktopTest : public ::testing::Test {
protected:
    void SetUp() override {
#ifndef TESSARINE_EXE
        GTEST_SKIP() << "the desktop executable is not part of this build";
#else
        // A skip or a fatal failure in SetUp keeps the test body from running, so the bodies may
        // take the display and the bus for granted.
        if (std::system("command -v Xvfb >/dev/null && command -v dbus-daemon >/dev/null") != 0) {
            GTEST_SKIP() << "Xvfb or dbus-daemon is missing";
        }
        std::filesystem::create_directories(runtime_dir());
        // The runtime directory has to be accessible to its owner alone, mode 0700; the call
        // replaces whatever mode the umask gave it.
        std::filesystem::permissions(runtime_dir(), std::filesystem::perms::owner_all);
        // With `-displayfd` the server picks a free display number itself and reports it once it
        // can take connections. Tests running side by side do not fight over a number, and no
        // separate wait for the server is needed.
        display_ = start_helper({"Xvfb", "-displayfd", "{fd}", "-screen", "0", "1280x800x24", "-nolisten", "tcp"},
                                "xvfb.log", xvfb_);
        ASSERT_FALSE(display_.empty()) << read_file(dir.path() / "xvfb.log");
        // The server reports a bare number, while DISPLAY wants a colon before it: `5` becomes
        // `:5`. The emptiness check has to come before this, since afterwards the string is never
        // empty.
        display_ = ":" + display_;
        bus_ = start_helper({"dbus-daemon", "--session", "--nofork", "--print-address={fd}"}, "dbus.log", dbus_);
        ASSERT_FALSE(bus_.empty()) << read_file(dir.path() / "dbus.log");
#endif
    }

    // Starts a helper that reports one line through a pipe, and returns that line. `{fd}` may be a
    // whole argument or part of one: with write end 7, `--print-address={fd}` becomes
    // `--print-address=7`. The helper goes on running in `child`, which stays as it was when no
    // pipe can be made. An empty answer means failure.
    std::string start_helper(std::vector<std::string> argv, const std::string& log, std::unique_ptr<Child>& child) {
        int fds[2];
        if (pipe(fds) != 0) return {};
        for (auto& arg : argv) {
            if (const auto at = arg.find("{fd}"); at != std::string::npos) arg.replace(at, 4, std::to_string(fds[1]));
        }
        child = std::make_unique<Child>(argv, std::map<std::string, std::string>{}, dir.path() / log, fds[1]);
        // The test has no use for the write end; the helper holds its own copy under the same
        // number.
        close(fds[1]);
        std::string line = read_line_from(fds[0], 20s);
        close(fds[0]);
        return line;
    }

    std::filesystem::path runtime_dir() const { return dir.path() / "run"; }

    // The data name separates instances: two names give two data directories and two control
    // files, while display, home and runtime directory are shared within a test. Pointing HOME and
    // the XDG directories into the temporary directory keeps the program away from the real user's
    // files, and the x11 backend keeps its windows on Xvfb even when the tests are run from a
    // Wayland session.
    std::map<std::string, std::string> env(const std::string& data, const std::string& bus) const {
        return {{"DISPLAY", display_},
                {"GDK_BACKEND", "x11"},
                {"DBUS_SESSION_BUS_ADDRESS", bus},
                {"XDG_DATA_HOME", (dir.path() / data).string()},
                {"XDG_RUNTIME_DIR", runtime_dir().string()},
                {"HOME", dir.path().string()},
                {"NO_AT_BRIDGE", "1"},
                {"TESSARINE_TEST_CONTROL", (dir.path() / (data + ".ctl")).string()},
                // The CI container has no user namespaces for WebKit's sandbox.
                {"WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS", "1"}};
    }

    // An empty `bus` stands for the fixture's own session bus. Launching twice with the same
    // `data` and bus gives a second launch of the same instance; another name and another bus give
    // an independent one.
    std::unique_ptr<Child> launch(const std::string& data = "data", const std::string& bus = {},
                                  const std::vector<std::string>& args = {}) {
        std::vector<std::string> argv{TESSARINE_EXE_PATH()};
        argv.insert(argv.end(), args.begin(), args.end());
        return std::make_unique<Child>(argv, env(data, bus.empty() ? bus_ : bus), dir.path() / (data + ".log"));
    }

    // Lets the fixture compile in a build without the executable. SetUp skips the tests there, so
    // the empty path is not launched.
    static std::string TESSARINE_EXE_PATH() {
#ifdef TESSARINE_EXE
        return TESSARINE_EXE;
#else
        return {};
#endif
    }

    // Sends one control line and waits for the result file it names.
    std::optional<std::string> control(const std::string& data, const std::string& line, const std::string& out,
                                       std::chrono::milliseconds limit = 5s) {
        const auto result = dir.path() / out;
        // Result names are reused, `data.eval` by each evaluation for instance. An older file left
        // in place would be taken for the answer to this line.
        std::filesystem::remove(result);
        const auto file = dir.path() / (data + ".ctl");
        {
            // The line is written under another name and renamed into place, so the program sees
            // either no control file or a complete one. The inner scope closes the stream first;
            // otherwise the text could still sit in its buffer when the file gets its final name.
            std::ofstream tmp(file.string() + ".new");
            tmp << line << "\n";
        }
        std::filesystem::rename(file.string() + ".new", file);
        const auto until = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < until) {
            if (std::filesystem::exists(result)) return read_file(result);
            std::this_thread::sleep_for(50ms);
        }
        // No answer in time. An empty optional equals no expected string, so a comparison in a
        // test fails on it without a separate check.
        return std::nullopt;
    }

    // For commands without a result file. The control file disappearing is the sign that a line
    // was taken: the first loop waits for that so an earlier command is not overwritten, the
    // second so the caller can go on to look at the effect. The waits end 5 and 10 seconds after
    // the start and report nothing when they run out; the caller's next check shows it.
    void send(const std::string& data, const std::string& line) {
        const auto file = dir.path() / (data + ".ctl");
        const auto until = std::chrono::steady_clock::now() + 5s;
        while (std::filesystem::exists(file) && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(20ms);
        {
            std::ofstream tmp(file.string() + ".new");
            tmp << line << "\n";
        }
        std::filesystem::rename(file.string() + ".new", file);
        while (std::filesystem::exists(file) && std::chrono::steady_clock::now() < until + 5s) {
            std::this_thread::sleep_for(20ms);
        }
    }

    // Runs `body` as an async function body in the window `label`. The line is the command, the
    // label, the result path and then the script, which comes last because it contains spaces and
    // must not contain a newline, which would end the control line. A returned value comes back as
    // `ok ` and its JSON: returning the string main gives `ok "main"`, returning nothing useful
    // but null gives `ok null`.
    std::optional<std::string> eval(const std::string& data, const std::string& label, const std::string& body) {
        return control(data, "eval " + label + " " + (dir.path() / (data + ".eval")).string() + " " + body, data + ".eval");
    }

    // Waits until the page answers a core command through the bridge.
    bool wait_ready(const std::string& data, Child& app) {
        // The limit is generous because the first answer needs the web process started and the
        // page loaded. Evaluations that fail or time out before that are simply tried again, and
        // the loop gives up early when the program has ended.
        const auto until = std::chrono::steady_clock::now() + 90s;
        while (std::chrono::steady_clock::now() < until && app.running()) {
            const auto answer =
                eval(data, "main", "return await window.__TESSARINE__.invoke('is_msix_package', {});");
            if (answer == "ok false") return true;
            std::this_thread::sleep_for(200ms);
        }
        return false;
    }

    // Sets up the vault and imports the CSV rows `push_rows` pushes onto `rows` (a header first);
    // answers the import's answer.
    std::optional<std::string> import_rows(const std::string& push_rows) {
        // `push_rows` is pasted into the script as statements, so it must end in a semicolon and
        // stay on one line. The rows are joined by an escaped newline, which becomes a real one
        // only inside the page. The answer counts the imported entries without the header: 600
        // pushed rows give `ok 600`.
        return eval("data", "main",
                    "await window.__TESSARINE__.invoke('vault_setup', {password: 'master pw'}); "
                    "const rows = ['title,username,password,url,notes,category']; " + push_rows +
                        " return await window.__TESSARINE__.invoke('import_entries_csv', {content: rows.join('\\n')});");
    }

    // Evaluates `body` in the main window until it answers `expected`; answers the last answer.
    std::optional<std::string> wait_for(const std::string& body, const std::string& expected) {
        // Up to 100 rounds, with a 100 ms pause after each miss. Returning the last answer instead
        // of a yes or no lets the caller's comparison show what the page really said.
        std::optional<std::string> answer;
        for (int i = 0; i < 100 && answer != expected; ++i) {
            answer = eval("data", "main", body);
            if (answer != expected) std::this_thread::sleep_for(100ms);
        }
        return answer;
    }

    // The file choosers the scripted chooser was asked for, once there are `count` of them.
    json::Value wait_choosers(std::size_t count) {
        // A request that gets no answer counts as an empty list and is repeated by the loop below.
        const auto choosers = [&] {
            const auto text = control("data", "choosers " + (dir.path() / "choosers.json").string(), "choosers.json");
            return text ? json::Value::parse(*text) : json::Value::array();
        };
        // The list grows over the whole run, so a test asks for 1, then 2, then 3, and finds its
        // newest chooser at the last index. When time runs out the shorter list is returned; check
        // its size before indexing.
        json::Value seen = choosers();
        for (int i = 0; i < 100 && seen.size() < count; ++i) {
            std::this_thread::sleep_for(100ms);
            seen = choosers();
        }
        return seen;
    }

    // The answer is an object keyed by window label, holding values such as `visible`, `width` and
    // `height`. It is a snapshot, so ask again after each command that changes a window. Without
    // an answer the result is a default-constructed value.
    json::Value state(const std::string& data) {
        const auto text = control(data, "state " + (dir.path() / (data + ".state")).string(), data + ".state");
        return text ? json::Value::parse(*text) : json::Value();
    }

    // Declared first and so destroyed last: the directory outlives the bus and the display server,
    // which log into it. A program held by a test body is gone before any of them.
    TempDir dir;
    std::unique_ptr<Child> xvfb_;
    std::unique_ptr<Child> dbus_;
    std::string display_;
    std::string bus_;
};

TEST(DesktopExecutable, TheUsersExecutableHasNoTestControlHook) {
#ifndef TESSARINE_USER_EXE
    GTEST_SKIP() << "the desktop executable is not part of this build";
#else
    const std::string binary = read_file(TESSARINE_USER_EXE);
    // An empty read would let the search below succeed without having looked at anything.
    ASSERT_FALSE(binary.empty());
    EXPECT_EQ(binary.find("TESSARINE_TEST_CONTROL"), std::string::npos);
    // The counter-check: the same search does find the name in the executable built with the hook,
    // so its absence above means something.
    EXPECT_NE(read_file(TESSARINE_EXE).find("TESSARINE_TEST_CONTROL"), std::string::npos);
#endif
}

TEST_F(DesktopTest, PageRoundTripWindowsTrayAndQuit) {
    auto app = launch();
    ASSERT_TRUE(wait_ready("data", *app)) << read_file(dir.path() / "data.log");
    // The database file is there from the start, before any vault is set up; the
    // `vault_is_initialized` case below still answers false.
    EXPECT_TRUE(std::filesystem::exists(dir.path() / "data" / "com.tessarine.app" / "vault.db"));

    // `expected` is the whole answer, including the leading `ok `. Errors a case is meant to
    // provoke are caught in the script and returned, so they too arrive as `ok` answers.
    struct Case {
        std::string label;
        std::string body;
        std::string expected;
    };
    // The cases run in this order in one page. Among them are refusals: a window command `main`
    // has no permission for, an unknown command, and a path the shell will not open. The computed
    // background colour shows that the page's styles were really applied, not just its markup
    // loaded.
    const Case cases[] = {
        {"main", "return await window.__TESSARINE__.invoke('plugin:app|version', {});", "ok \"1.0.5\""},
        {"main", "return window.__TESSARINE__.label;", "ok \"main\""},
        {"main", "return await window.__TESSARINE__.invoke('vault_is_initialized', {});", "ok false"},
        {"main", "try { await window.__TESSARINE__.invoke('plugin:window|hide', {}); return 'accepted'; } catch (e) { return e; }",
         "ok \"plugin:window|hide not allowed on window `main`\""},
        {"main", "try { await window.__TESSARINE__.invoke('no_such_command', {}); } catch (e) { return e; }",
         "ok \"Command no_such_command not found\""},
        {"main", "return getComputedStyle(document.body).backgroundColor;", "ok \"rgb(36, 39, 58)\""},
        {"main", "try { await window.__TESSARINE__.invoke('plugin:shell|open', {path: '/etc/passwd'}); } catch (e) { return e; }",
         "ok \"refusing to open `/etc/passwd`\""},
        {"main", "return location.href;", "ok \"tessarine://localhost/index.html\""},
        {"main", "return await window.__TESSARINE__.invoke('clear_clipboard', {});", "ok null"},
        {"main", "try { await window.__TESSARINE__.invoke('set_quickaccess_shortcut', {shortcut: ''}); } catch (e) { return e.length > 0; }",
         "ok true"},
        {"main", "return await window.__TESSARINE__.invoke('set_quickaccess_shortcut', {shortcut: 'Ctrl+Alt+K'});", "ok null"},
    };
    for (const auto& c : cases) EXPECT_EQ(eval("data", c.label, c.body), c.expected) << c.body;

    // A confirmation answers the pressed button's text.
    EXPECT_EQ(eval("data", "main",
                   "window.__answer = 'pending'; window.__TESSARINE__.invoke('plugin:dialog|message', "
                   "{message: 'm', title: 't', kind: 'warning', buttons: 'YesNo'}).then((a) => { window.__answer = a; }); "
                   "return true;"),
              "ok true");
    // The question was asked without awaiting it, since an evaluation that waited for the button
    // would run into its own time limit. The press is repeated in each round because the dialog
    // may not be up yet when the first one arrives.
    std::optional<std::string> pressed;
    for (int i = 0; i < 50 && pressed != "ok \"Yes\""; ++i) {
        send("data", "answer yes");
        pressed = eval("data", "main", "return window.__answer;");
    }
    EXPECT_EQ(pressed, "ok \"Yes\"");

    auto windows = state("data");
    EXPECT_EQ(windows["main"]["visible"], true);
    EXPECT_EQ(windows["main"]["width"], 1100);
    EXPECT_EQ(windows["main"]["height"], 700);

    // Closing the main window hides it; the process goes on.
    send("data", "close main");
    windows = state("data");
    EXPECT_EQ(windows["main"]["visible"], false);
    EXPECT_TRUE(app->running());

    // The tray's lock reaches the page as an event, and brings the window back.
    EXPECT_EQ(eval("data", "main",
                   "window.__locks = []; await window.__TESSARINE__.listen('tray-lock', (p) => window.__locks.push(p)); "
                   "return true;"),
              "ok true");
    send("data", "tray lock");
    // Exactly one event with a null payload. The listener had to be registered before the tray
    // command, or the event would have passed unheard.
    EXPECT_EQ(eval("data", "main", "return window.__locks;"), "ok [null]");
    EXPECT_EQ(state("data")["main"]["visible"], true);

    // Quick access: built on demand, fixed and frameless; it may only hide and drag itself.
    send("data", "tray quick");
    windows = state("data");
    // Fatal, because the checks that follow all need this window.
    ASSERT_TRUE(windows.contains("quickaccess"));
    EXPECT_EQ(windows["quickaccess"]["width"], 480);
    EXPECT_EQ(windows["quickaccess"]["height"], 580);
    EXPECT_EQ(windows["quickaccess"]["decorated"], false);
    // The window exists at once, but its page still has to load before it can answer. No vault was
    // set up in this test, and the core reports that as locked.
    const auto until = std::chrono::steady_clock::now() + 30s;
    std::optional<std::string> answer;
    while (std::chrono::steady_clock::now() < until) {
        answer = eval("data", "quickaccess", "return await window.__TESSARINE__.invoke('vault_is_locked', {});");
        if (answer == "ok true") break;
        std::this_thread::sleep_for(200ms);
    }
    EXPECT_EQ(answer, "ok true");
    // Its page runs in the main window's web process: opening it launches none.
    EXPECT_EQ(children_named(app->pid(), "WebKitWebProcess"), 1);
    // Both windows share one website-data store.
    EXPECT_EQ(eval("data", "main", "localStorage.setItem('probe', 'shared'); return true;"), "ok true");
    // Another page sees a storage write only once the storage process has passed it on.
    std::optional<std::string> probe;
    // The sleep sits in the loop's step, so the value is read once before any pause.
    for (const auto stop = std::chrono::steady_clock::now() + 10s;
         probe != "ok \"shared\"" && std::chrono::steady_clock::now() < stop; std::this_thread::sleep_for(50ms))
        probe = eval("data", "quickaccess", "return localStorage.getItem('probe');");
    EXPECT_EQ(probe, "ok \"shared\"");
    EXPECT_EQ(eval("data", "quickaccess",
                   "try { await window.__TESSARINE__.invoke('plugin:app|version', {}); return 'accepted'; } "
                   "catch (e) { return e; }"),
              "ok \"plugin:app|version not allowed on window `quickaccess`\"");
    // The same command was refused on `main` above: what is allowed depends on the window that
    // asks.
    EXPECT_EQ(eval("data", "quickaccess", "await window.__TESSARINE__.invoke('plugin:window|hide', {}); return 1;"),
              "ok 1");
    EXPECT_EQ(state("data")["quickaccess"]["visible"], false);
    // The window is only hidden at this point, not destroyed; the shortcut has to show it again.
    send("data", "shortcut");
    EXPECT_EQ(state("data")["quickaccess"]["visible"], true);

    const auto shot = dir.path() / "main.png";
    send("data", "screenshot main " + shot.string());
    for (int i = 0; i < 100 && !std::filesystem::exists(shot); ++i) std::this_thread::sleep_for(50ms);
    ASSERT_TRUE(std::filesystem::exists(shot));
    // A PNG file starts with the byte 0x89 followed by these three letters, hence the offset of 1.
    EXPECT_EQ(read_file(shot).substr(1, 3), "PNG");
    // Kept outside the temporary directory so the picture can be looked at after the test;
    // overwriting lets the test run again in the same build directory.
    std::filesystem::copy_file(shot, std::filesystem::path(TESSARINE_BUILD_DIR) / "desktop_test_main.png",
                               std::filesystem::copy_options::overwrite_existing);

    send("data", "tray quit");
    // A program still running after 20 seconds gives an empty optional, which differs from 0 and
    // fails just as a bad exit code does.
    EXPECT_EQ(app->wait(20s), 0) << read_file(dir.path() / "data.log");
}

// A large list comes in pieces, the first with the reply and each served once, and reads back as
// the same list.
TEST_F(DesktopTest, LargeAnswersComeInPiecesServedOnce) {
    auto app = launch();
    ASSERT_TRUE(wait_ready("data", *app)) << read_file(dir.path() / "data.log");
    // The titles carry quotes, brackets, braces and a backslash, the characters JSON itself is
    // made of, so splitting or joining that mistakes them for structure would change the list. Row
    // 0 ends up titled `Cuenta 0 ñ "]},{[" \`, the doubled quotes being CSV escapes. Notes of 1000
    // characters in 600 rows make the answer large enough to need several pieces.
    ASSERT_EQ(import_rows("const notes = 'n'.repeat(1000); "
                          "for (let i = 0; i < 600; i++) rows.push(`\"Cuenta ${i} \u00f1 \"\"]},{[\"\" \\\\\",u${i},p${i},https://s${i}.example/,${notes},General`);"),
              "ok 600");
    struct Case {
        std::string body;
        std::string expected;
    };
    // The order matters: the last case locks the vault, after which no list can be read. Scripts
    // with `post` go past the page's `invoke` to see the raw reply. There piece 0 has come as
    // `first`, so asking for it is refused like a second ask for piece 1. In `invoke`, `{first:
    // 1e9}` takes the unstreamed way to the whole list, for comparison with the streamed one. In
    // the streamed reply, k pieces of rows have indexes 0 to k-1 and the order has k, so
    // `piece(pieces.length)` asks for the order a second time.
    const Case cases[] = {
        {"const list = await window.__TESSARINE__.invoke('get_entries', {}); "
         "const titles = list.map((e) => e.title).sort(); "
         "const wanted = Array.from({length: 600}, (_, i) => `Cuenta ${i} \u00f1 \"]},{[\" \\\\`).sort(); "
         "return [list.length, JSON.stringify(titles) === JSON.stringify(wanted), list[0].notes.length];",
         "ok [600,true,1000]"},
        {"const post = (cmd, args) => window.webkit.messageHandlers.tessarine.postMessage(JSON.stringify({cmd, args})); "
         "const reply = await post('get_entries', {}); "
         "const piece = (index) => post('plugin:answer|piece', {answer: reply.answer, index}); "
         "const first = JSON.parse(reply.first); "
         "const second = JSON.parse(await piece(1)); "
         "const again = await piece(1).then(() => 'served', (e) => e.message); "
         "const zero = await piece(0).then(() => 'served', (e) => e.message); "
         "const past = await piece(reply.pieces).then(() => 'served', (e) => e.message); "
         "return [reply.pieces > 2, first.length > 0 && second.length > 0, again === zero && zero === past, past];",
         "ok [true,true,true,\"\\\"La llamada quedó sin respuesta\\\"\"]"},
        // Asked for its first rows only, an answer is read up to the piece that holds them, in order.
        {"const all = await window.__TESSARINE__.invoke('get_entries', {}); "
         "const few = await window.__TESSARINE__.invoke('get_entries', {}, {first: 5}); "
         "const ids = (list) => JSON.stringify(list.map((e) => e.id)); "
         "return [few.length >= 5 && few.length < all.length, ids(few) === ids(all.slice(0, few.length))];",
         "ok [true,true]"},
        // Pieces no longer wanted are dropped at once: none is served afterwards.
        {"const post = (cmd, args) => window.webkit.messageHandlers.tessarine.postMessage(JSON.stringify({cmd, args})); "
         "const reply = await post('get_entries', {}); "
         "const dropped = await post('plugin:answer|drop', {answer: reply.answer}); "
         "const outcome = (call) => call.then(() => 'served', (e) => JSON.parse(e.message)); "
         "return [dropped, await outcome(post('plugin:answer|piece', {answer: reply.answer, index: 1})), "
         "await outcome(post('plugin:answer|drop', {answer: reply.answer}))];",
         "ok [\"null\",\"La llamada quedó sin respuesta\",\"La llamada quedó sin respuesta\"]"},
        {"return await window.__TESSARINE__.invoke('plugin:answer|piece', {answer: '0123456789abcdef', index: 0})"
         ".then(() => 'served', (e) => e);",
         "ok \"La llamada quedó sin respuesta\""},
        // Streamed as the core writes it, a list reads back as the same list, in the same order, as
        // the one answer does; a call it refuses is refused the same way.
        {"const api = window.__TESSARINE__; "
         "const same = async (args) => { "
         "  const [streamed, whole] = await Promise.all([api.invoke('get_entries', args), "
         "    api.invoke('get_entries', args, {first: 1e9})]); "
         "  return streamed.length > 0 && JSON.stringify(streamed) === JSON.stringify(whole); }; "
         "const none = await api.invoke('get_entries', {search: 'no such entry'}); "
         "const refusal = (options) => api.invoke('get_entries', {search: 5}, options).then(() => 'served', (e) => e); "
         "return [await same({}), await same({search: 'cuenta 1'}), await same({category: 'General'}), none, "
         "  (await refusal()) === (await refusal({first: 1e9}))];",
         "ok [true,true,true,[],true]"},
        // Its pieces are served once each, then its order; asks past that are refused.
        {"const post = (cmd, args, stream) => "
         "  window.webkit.messageHandlers.tessarine.postMessage(JSON.stringify({cmd, args, stream})); "
         "const reply = await post('get_entries', {}, true); "
         "const piece = (index) => post('plugin:answer|piece', {answer: reply.answer, index}) "
         "  .then((text) => JSON.parse(text), (e) => JSON.parse(e.message)); "
         "const pieces = []; "
         "for (let i = 0; ; i += 1) { const p = await piece(i); if (!Array.isArray(p)) { pieces.push(p); break; } "
         "  pieces.push(p.length); } "
         "const order = pieces.pop().order; "
         "return [reply.stream, pieces.reduce((a, b) => a + b, 0), order.length, new Set(order).size, "
         "  await piece(0), await piece(pieces.length)];",
         "ok [true,600,600,600,\"La llamada quedó sin respuesta\",\"La llamada quedó sin respuesta\"]"},
        {"return (await window.__TESSARINE__.invoke('get_categories', {}));", "ok [\"General\"]"},
        // Locked, the vault refuses a streamed list as it refuses the one answer.
        {"const api = window.__TESSARINE__; await api.invoke('vault_lock', {}); "
         "const outcome = (options) => api.invoke('get_entries', {}, options).then(() => 'served', (e) => e); "
         "const [streamed, whole] = [await outcome(), await outcome({first: 1e9})]; "
         "return [streamed !== 'served', streamed === whole];",
         "ok [true,true]"},
    };
    for (const auto& c : cases) EXPECT_EQ(eval("data", "main", c.body), c.expected) << c.body;

    send("data", "tray quit");
    EXPECT_EQ(app->wait(20s), 0) << read_file(dir.path() / "data.log");
}

// Two lists asked for one after the other settle in that order, even when the second is short
// and arrives whole while the first is still coming in.
TEST_F(DesktopTest, StreamedListsSettleInTheOrderAsked) {
    auto app = launch();
    ASSERT_TRUE(wait_ready("data", *app)) << read_file(dir.path() / "data.log");
    // One row in Otra and 4400 in General: the full list holds 4401 entries and takes many times
    // longer to deliver than the list with the single one.
    ASSERT_EQ(import_rows("rows.push('t,u,p,https://o.example/,,Otra'); "
                          "for (let i = 0; i < 4400; i++) rows.push(`Cuenta ${i},u${i},p${i},https://s${i}.example/,,General`);"),
              "ok 4401");
    // All four calls are started before any is awaited, and each notes its name when it settles.
    // Were they settled by arrival, `other 1` could come ahead of the first `all 4401`.
    EXPECT_EQ(eval("data", "main",
                   "const api = window.__TESSARINE__; const settled = []; "
                   "const ask = (name, args) => api.invoke('get_entries', args).then((list) => settled.push(`${name} ${list.length}`)); "
                   "await Promise.all([ask('all', {}), ask('other', {category: 'Otra'}), ask('all', {}), ask('other', {category: 'Otra'})]); "
                   "return settled;"),
              "ok [\"all 4401\",\"other 1\",\"all 4401\",\"other 1\"]");

    send("data", "tray quit");
    EXPECT_EQ(app->wait(20s), 0) << read_file(dir.path() / "data.log");
}

TEST_F(DesktopTest, FileInputsDownloadsAndFolderPickerGoThroughTheChoosers) {
    // A copy an earlier run staged and never saved (it ended first) is gone once this run is up.
    const auto staging = dir.path() / "data" / "com.tessarine.app" / "downloads";
    // Must exist before the launch, as it is the start of the program that clears it away.
    std::filesystem::create_directories(staging / "dl-left");
    { std::ofstream(staging / "dl-left" / "download") << "secret,data\n"; }
    auto app = launch();
    ASSERT_TRUE(wait_ready("data", *app)) << read_file(dir.path() / "data.log");
    EXPECT_FALSE(std::filesystem::exists(staging / "dl-left"));

    // A file input opens the chooser filtered by its accept list; the chosen file reaches the page.
    const auto picked = dir.path() / "export.csv";
    { std::ofstream(picked) << "title,username\nMail,ana\n"; }
    // The script returns right after the click. The file's text arrives later through the change
    // event, so it is parked in `window.__picked` and polled for.
    ASSERT_EQ(eval("data", "main",
                   "const input = document.createElement('input'); input.type = 'file'; input.accept = '.csv,text/plain'; "
                   "document.body.appendChild(input); window.__picked = 'pending'; "
                   "input.addEventListener('change', async () => { window.__picked = await input.files[0].text(); }); "
                   "input.click(); return true;"),
              "ok true");
    json::Value seen = wait_choosers(1);
    ASSERT_EQ(seen.size(), 1u) << read_file(dir.path() / "data.log");
    EXPECT_EQ(seen[0]["kind"], "open");
    // The accept list is split by kind: the extension `.csv` becomes the pattern `*.csv`, while
    // `text/plain` is passed on as a MIME type.
    EXPECT_EQ(seen[0]["patterns"], json::Value::array({"*.csv"})) << json::write(seen);
    EXPECT_EQ(seen[0]["mime_types"], json::Value::array({"text/plain"}));
    send("data", "choose " + picked.string());
    EXPECT_EQ(wait_for("return window.__picked;", "ok \"title,username\\nMail,ana\\n\""), "ok \"title,username\\nMail,ana\\n\"");

    // A blob link's download: the save chooser offers the link's name; the file is the owner's alone.
    const std::string download_script =
        "const a = document.createElement('a'); a.href = URL.createObjectURL(new Blob(['secret,data\\n'], "
        "{type: 'text/csv'})); a.download = 'tessarine-2026-12-17.csv'; document.body.appendChild(a); a.click(); "
        "return true;";
    ASSERT_EQ(eval("data", "main", download_script), "ok true");
    seen = wait_choosers(2);
    ASSERT_EQ(seen.size(), 2u) << read_file(dir.path() / "data.log");
    EXPECT_EQ(seen[1]["kind"], "save");
    EXPECT_EQ(seen[1]["suggested"], "tessarine-2026-12-17.csv");
    const auto saved = dir.path() / "saved.csv";
    send("data", "choose " + saved.string());
    for (int i = 0; i < 100 && !std::filesystem::exists(saved); ++i) std::this_thread::sleep_for(50ms);
    EXPECT_EQ(read_file(saved), "secret,data\n");
    struct stat info {};
    ASSERT_EQ(::stat(saved.c_str(), &info), 0);
    // The mask removes the file type bits, leaving the permissions: read and write for the owner,
    // nothing for group and others.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    // The page stays where it was.
    EXPECT_EQ(eval("data", "main", "return location.href;"), "ok \"tessarine://localhost/index.html\"");

    // Cancelling the save writes nothing, and the staged copy goes too.
    ASSERT_EQ(eval("data", "main", download_script), "ok true");
    seen = wait_choosers(3);
    ASSERT_EQ(seen.size(), 3u);
    send("data", "choose cancel");
    // Starts as true so that the folder is looked at least once. A missing folder counts as clean
    // as well as an empty one, and since the folder is shared, a copy left over from the save
    // before would fail this too.
    bool staged_left = true;
    for (int i = 0; i < 100 && staged_left; ++i) {
        std::this_thread::sleep_for(50ms);
        staged_left = std::filesystem::exists(staging) && !std::filesystem::is_empty(staging);
    }
    EXPECT_FALSE(staged_left);

    // The shell's folder picker answers the chosen path, and null when cancelled.
    EXPECT_EQ(eval("data", "main",
                   "window.__folder = 'pending'; window.__TESSARINE__.invoke('plugin:dialog|open', {directory: true, "
                   "multiple: false}).then((p) => { window.__folder = p; }); return true;"),
              "ok true");
    seen = wait_choosers(4);
    ASSERT_EQ(seen.size(), 4u);
    EXPECT_EQ(seen[3]["kind"], "folder");
    send("data", "choose " + dir.path().string());
    // Writing the path as JSON gives it the same quotes and escapes the page's answer has.
    const std::string folder_answer = "ok " + json::write(json::Value(dir.path().string()));
    EXPECT_EQ(wait_for("return window.__folder;", folder_answer), folder_answer);

    send("data", "tray quit");
    EXPECT_EQ(app->wait(20s), 0) << read_file(dir.path() / "data.log");
}

TEST_F(DesktopTest, AFileInputClickedAfterTheQuestionIsAnsweredStillOpensTheChooser) {
    auto app = launch();
    ASSERT_TRUE(wait_ready("data", *app)) << read_file(dir.path() / "data.log");
    // As the import does: the native question first, the file input clicked once it is answered,
    // when no user gesture is being handled any more.
    ASSERT_EQ(eval("data", "main",
                   "const input = document.createElement('input'); input.type = 'file'; input.accept = '.xml'; "
                   "document.body.appendChild(input); window.__picked = 'pending'; "
                   "input.addEventListener('change', async () => { window.__picked = await input.files[0].text(); }); "
                   "window.__TESSARINE__.invoke('plugin:dialog|message', {message: 'Import?', kind: 'warning', "
                   "buttons: 'YesNo'}).then((answer) => { window.__answer = answer; if (answer === 'Yes') input.click(); }); "
                   "return true;"),
              "ok true");
    std::optional<std::string> answer;
    // `window.__answer` does not exist until the question is answered, so the script turns
    // undefined into null. The page clicks the input in the same step that stores the answer, so
    // once `Yes` is seen the click has been made.
    for (int i = 0; i < 100 && answer != "ok \"Yes\""; ++i) {
        send("data", "answer yes");
        answer = eval("data", "main", "return window.__answer ?? null;");
        if (answer != "ok \"Yes\"") std::this_thread::sleep_for(100ms);
    }
    ASSERT_EQ(answer, "ok \"Yes\"");

    // Also shows that the chooser opens for a click made by script in a promise callback.
    const json::Value seen = wait_choosers(1);
    ASSERT_EQ(seen.size(), 1u) << read_file(dir.path() / "data.log");
    EXPECT_EQ(seen[0]["patterns"], json::Value::array({"*.xml"}));
    const auto picked = dir.path() / "export.xml";
    { std::ofstream(picked) << "<KeePassFile/>"; }
    send("data", "choose " + picked.string());
    EXPECT_EQ(wait_for("return window.__picked;", "ok \"<KeePassFile/>\""), "ok \"<KeePassFile/>\"");
    // One click, one chooser.
    EXPECT_EQ(wait_choosers(1).size(), 1u);

    send("data", "tray quit");
    EXPECT_EQ(app->wait(20s), 0) << read_file(dir.path() / "data.log");
}

TEST_F(DesktopTest, ASecondLaunchBringsTheFirstForwardAndEnds) {
    auto first = launch();
    ASSERT_TRUE(wait_ready("data", *first)) << read_file(dir.path() / "data.log");
    // Hidden first, so that the window being visible later can only come from the second launch.
    send("data", "close main");
    EXPECT_EQ(state("data")["main"]["visible"], false);

    // Arguments from a launcher (a file name, an unknown flag) are ignored, not refused.
    auto second = launch("data", {}, {"--unknown-flag", (dir.path() / "some.file").string()});
    // The second process shares the first one's data directory and session bus. It hands over and
    // ends with 0, while the first goes on running.
    EXPECT_EQ(second->wait(30s), 0) << read_file(dir.path() / "data.log");
    EXPECT_EQ(state("data")["main"]["visible"], true);
    EXPECT_TRUE(first->running());

    send("data", "tray quit");
    EXPECT_EQ(first->wait(20s), 0);
}

TEST_F(DesktopTest, AShortcutHeldElsewhereStillLetsTheApplicationStart) {
    auto first = launch("one");
    ASSERT_TRUE(wait_ready("one", *first)) << read_file(dir.path() / "one.log");
    // A second session bus makes the second program a separate instance on the same display,
    // where the first already holds the shortcut.
    std::unique_ptr<Child> other_bus;
    // `other_bus` is declared before the second program, so on leaving the test early the program
    // is killed before the bus it is connected to.
    const std::string bus =
        start_helper({"dbus-daemon", "--session", "--nofork", "--print-address={fd}"}, "dbus2.log", other_bus);
    ASSERT_FALSE(bus.empty());
    auto second = launch("two", bus);
    // Being ready is the point here: the page and the core must work although the shortcut could
    // not be registered.
    ASSERT_TRUE(wait_ready("two", *second)) << read_file(dir.path() / "two.log");
    // The failure is reported in the second program's own log, which is separate because of its
    // data name.
    EXPECT_NE(read_file(dir.path() / "two.log").find("registrar atajo global: "), std::string::npos);

    // Each program listens to its own control file, so this ends the second and leaves the first
    // running until its own quit below.
    send("two", "tray quit");
    EXPECT_EQ(second->wait(20s), 0);
    send("one", "tray quit");
    EXPECT_EQ(first->wait(20s), 0);
}

}  // namespace
