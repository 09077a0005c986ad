// The program as real processes: switches of the first and of later starts, the crash
// supervisor's restart after a crash (in the mode the program ran in, its addresses findable)
// and its silence after an orderly exit, the orderly exit after a signal at any moment, and the
// exit's time limit when a step hangs, which a restart outlives.
#include <fcntl.h>
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform_x11/xvfb.hpp"
#include "shell_headless/support.hpp"
#include "support/temp_dir.hpp"
#include "support/test_paths.hpp"

extern char** environ;

namespace orvi::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string read_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

std::size_t count_of(const std::string& text, const std::string& needle) {
    std::size_t n = 0;
    for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
    return n;
}

bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = 20s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (done()) return true;
        std::this_thread::sleep_for(50ms);
    }
    return done();
}

// A private home with the XDG folders and a minimal front end.
struct Home {
    orvi::testing::TempDir root;
    fs::path program = orvi::testing::paths::program;

    Home() {
        fs::create_directories(root / "run");
        fs::permissions(root / "run", fs::perms::owner_all);
        fs::create_directories(root / "web");
        std::ofstream(root / "web" / "index.html") << "<html></html>";
        std::ofstream(root / "web" / "pill.html") << "<html></html>";
    }
    // Ends what a failed test may leave running from this home (relaunched generations).
    ~Home() {
        for (const auto& entry : fs::directory_iterator("/proc")) {
            const std::string cmdline = read_text(entry.path() / "cmdline");
            if (cmdline.find(root.path().string()) != 0) continue;
            const pid_t pid = static_cast<pid_t>(std::atoi(entry.path().filename().c_str()));
            if (pid > 0) kill(pid, SIGKILL);
        }
    }
    fs::path local() const { return root / "state" / "de.orvi.typing"; }
    std::string log() const { return read_text(local() / "diagnostics.ndjson"); }
    std::string crashes() const { return read_text(local() / "crash-reports.ndjson"); }

    std::vector<std::string> environment(const std::vector<std::string>& extra = {}) const {
        std::vector<std::string> env{"HOME=" + root.path().string(),
                                     "XDG_RUNTIME_DIR=" + (root / "run").string(),
                                     "XDG_STATE_HOME=" + (root / "state").string(),
                                     "XDG_DATA_HOME=" + (root / "data").string(),
                                     "XDG_CONFIG_HOME=" + (root / "config").string(),
                                     "ORVI_WEB_ROOT=" + (root / "web").string(),
                                     "PATH=/usr/bin:/bin"};
        std::string asan = std::getenv("ASAN_OPTIONS") ? std::getenv("ASAN_OPTIONS") : "";
        for (const auto& entry : extra) {
            // A preloaded library comes before the sanitizer's runtime in the library list.
            if (entry.rfind("LD_PRELOAD=", 0) == 0) asan += std::string(asan.empty() ? "" : ":") + "verify_asan_link_order=0";
            if (entry.rfind("ASAN_OPTIONS=", 0) == 0) {
                asan += (asan.empty() ? "" : ":") + entry.substr(13);
                continue;
            }
            // A variable given again replaces the default one.
            const std::string key = entry.substr(0, entry.find('=') + 1);
            std::erase_if(env, [&](const std::string& e) { return e.rfind(key, 0) == 0; });
            env.push_back(entry);
        }
        if (!asan.empty()) env.push_back("ASAN_OPTIONS=" + asan);
        return env;
    }

    // Starts the program with `args`; its standard output goes to `out`.
    pid_t start(const std::vector<std::string>& args, const fs::path& out, const fs::path& exe = {},
                const std::vector<std::string>& extra_env = {}) const {
        const std::string path = (exe.empty() ? program : exe).string();
        std::vector<std::string> argv{path};
        argv.insert(argv.end(), args.begin(), args.end());
        std::vector<char*> a;
        for (auto& s : argv) a.push_back(s.data());
        a.push_back(nullptr);
        auto env = environment(extra_env);
        std::vector<char*> e;
        for (auto& s : env) e.push_back(s.data());
        e.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        // What the programs say on their error stream (a sanitizer's report) is kept for a failure.
        posix_spawn_file_actions_addopen(&actions, 2, (root / "stderr.txt").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        pid_t pid = 0;
        posix_spawn(&pid, path.c_str(), &actions, nullptr, a.data(), e.data());
        posix_spawn_file_actions_destroy(&actions);
        return pid;
    }

    // Runs to the end; answers the exit status (-1 when it had to be killed after `limit`).
    int run(const std::vector<std::string>& args, std::chrono::milliseconds limit = 30s) const {
        const pid_t pid = start(args, root / "later.txt");
        int status = 0;
        const bool ended = eventually([&] { return waitpid(pid, &status, WNOHANG) == pid; }, limit);
        if (!ended) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            return -1;
        }
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
};

// Whether a process runs whose command line holds `needle` (arguments joined by spaces).
// Whether a process whose command line holds `needle` watches another one through a pidfd.
bool watching_through_pidfd(const std::string& needle) {
    for (const auto& entry : fs::directory_iterator("/proc")) {
        std::string cmdline = read_text(entry.path() / "cmdline");
        for (auto& c : cmdline) {
            if (c == '\0') c = ' ';
        }
        if (cmdline.find(needle) == std::string::npos) continue;
        std::error_code ec;
        for (const auto& fd : fs::directory_iterator(entry.path() / "fd", ec)) {
            std::error_code link_ec;
            if (fs::read_symlink(fd.path(), link_ec).string() == "anon_inode:[pidfd]") return true;
        }
    }
    return false;
}

int wait_exit(pid_t pid, std::chrono::milliseconds limit = 30s) {
    int status = 0;
    if (!eventually([&] { return waitpid(pid, &status, WNOHANG) == pid; }, limit)) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
        return -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

TEST(ProgramProcess, FirstStartSwitches) {
    Home home;
    // A corrupt settings document does not stop set-up; --quit ends set-up before the tray,
    // the crash supervisor and the shortcuts.
    fs::create_directories(home.root / "data" / "de.orvi.typing");
    std::ofstream(home.root / "data" / "de.orvi.typing" / "typing-settings.json") << "{not json";
    EXPECT_EQ(home.run({"--quit"}), 0);
    EXPECT_EQ(count_of(home.log(), "\"app started\""), 1u);
    EXPECT_EQ(count_of(home.log(), "startup timing"), 0u);
    EXPECT_EQ(count_of(home.log(), "\"app exiting\""), 1u);

    const fs::path out = home.root / "first.txt";
    const pid_t first = home.start({"--hidden"}, out);
    ASSERT_TRUE(eventually([&] { return home.log().find("started in background without a window") != std::string::npos; }));
    ASSERT_TRUE(eventually([&] { return home.log().find("startup timing") != std::string::npos; }));
    EXPECT_EQ(read_text(out).find("application window:"), std::string::npos);

    // Later starts hand their switches over and end with 0.
    EXPECT_EQ(home.run({"--hidden", "--settings"}), 0);
    EXPECT_EQ(home.run({"orvityping://auth/callback?code=1&state=2"}), 0);
    EXPECT_EQ(home.run({"--settings", "--show"}), 0);
    ASSERT_TRUE(eventually([&] { return read_text(out).find("window chat-1 ") != std::string::npos; }));
    const std::string shown = read_text(out);
    EXPECT_NE(shown.find("window chat-1 http://127.0.0.1:"), std::string::npos);
    EXPECT_NE(shown.find("index.html?mode=settings&startup_ms="), std::string::npos);
    EXPECT_EQ(shown.find("window chat-2 "), std::string::npos);  // the first two starts opened nothing
    EXPECT_EQ(home.run({"orvityping://"}), 0);
    EXPECT_EQ(home.run({"--onboarding"}), 0);
    ASSERT_TRUE(eventually([&] { return read_text(out).find("mode=onboarding") != std::string::npos; }));
    EXPECT_EQ(read_text(out).find("window chat-3 "), std::string::npos);  // the bare link showed chat-1

    EXPECT_EQ(home.run({"--quit"}), 0);
    EXPECT_EQ(wait_exit(first), 0);
    // An orderly exit leaves no crash evidence (no supervisor runs for a copy never crashed).
    EXPECT_FALSE(fs::exists(home.local() / "crash-reports.ndjson"));
}

TEST(ProgramProcess, TerminalOfAFirstAndALaterStart) {
    Home home;
    // Help and version answer and end without starting anything.
    for (const char* info : {"--help", "--version"}) {
        std::filesystem::remove(home.root / "later.txt");
        EXPECT_EQ(home.run({info}), 0) << info;
        const std::string said = read_text(home.root / "later.txt");
        EXPECT_NE(said.find(std::string(info) == "--help" ? "Usage: orvi-daruza" : "orvi-daruza 2.1.0"), std::string::npos) << said;
    }
    EXPECT_FALSE(fs::exists(home.local() / "diagnostics.ndjson"));

    const fs::path out = home.root / "first.txt";
    const pid_t first = home.start({}, out);
    ASSERT_TRUE(eventually([&] { return read_text(out).find("Ctrl+C ends the program") != std::string::npos; }));
    const std::string shown = read_text(out);
    EXPECT_EQ(shown.rfind("application window: http://127.0.0.1:", 0), 0u) << shown;
    const std::string app_address = shown.substr(20, shown.find('\n') - 20);
    EXPECT_NE(shown.find("\nwindow main http://127.0.0.1:"), std::string::npos) << shown;
    EXPECT_NE(shown.find("\nwindow chat-1 " + app_address + "\n"), std::string::npos) << shown;

    // A later start prints one line and leaves the running program's output alone.
    std::filesystem::remove(home.root / "later.txt");
    EXPECT_EQ(home.run({"--show"}), 0);
    const std::string later = read_text(home.root / "later.txt");
    EXPECT_EQ(count_of(later, "\n"), 1u) << later;
    EXPECT_EQ(later.rfind("Orvi Daruza is already running; it took over this start and shows its application window", 0), 0u)
        << later;
    EXPECT_EQ(later.find("http://"), std::string::npos) << later;

    EXPECT_EQ(home.run({"--quit"}), 0);
    EXPECT_EQ(wait_exit(first), 0);
}

TEST(ProgramProcess, CrashIsRecordedAndRestartedAndOrderlyExitIsNot) {
    Home home;
    // An installed copy: the bin folder of ~/.local.
    const fs::path installed = home.root / ".local" / "bin" / "orvi-daruza";
    fs::create_directories(installed.parent_path());
    fs::copy_file(home.program, installed);
    // A marker left by an orderly exit that no supervisor watched must not pass the crash off.
    fs::create_directories(home.local());
    std::ofstream(home.local() / "supervisor-stop.marker") << "1";
    const fs::path out = home.root / "app.txt";
    const pid_t app = home.start({"--hidden"}, out, installed);
    ASSERT_TRUE(eventually([&] { return home.log().find("startup timing") != std::string::npos; }));
    // The supervisor runs once set-up is through and then opens its pidfd.
    ASSERT_TRUE(eventually([&] { return watching_through_pidfd("--crash-supervisor " + std::to_string(app) + " "); }));
    ASSERT_EQ(kill(app, SIGSEGV), 0);
    EXPECT_EQ(wait_exit(app), 128 + SIGSEGV);
    std::string crashes = home.crashes();
    EXPECT_EQ(count_of(crashes, "\"kind\":\"unhandled_exception\""), 1u);
    EXPECT_NE(crashes.find("\"pid\":" + std::to_string(app) + ","), std::string::npos);
    EXPECT_NE(crashes.find("\"code_name\":\"access_violation\""), std::string::npos);

    // Restarted after 4 seconds as attempt 1.
    ASSERT_TRUE(eventually([&] { return home.crashes().find("\"kind\":\"restarting\"") != std::string::npos; }));
    EXPECT_NE(home.crashes().find("\"exit_code\":\"0xc0000005\",\"attempt\":1}"), std::string::npos);
    ASSERT_TRUE(eventually([&] { return count_of(home.log(), "startup timing") == 2; }));

    // The new generation exits in order: the marker is written and consumed, nothing restarts.
    ASSERT_TRUE(eventually([&] { return watching_through_pidfd("--crash-supervisor "); }));
    EXPECT_EQ(home.run({"--quit"}, 30s), 0);
    ASSERT_TRUE(eventually([&] { return count_of(home.log(), "\"app exiting\"") == 1; }));
    ASSERT_TRUE(eventually([&] { return !fs::exists(home.local() / "supervisor-stop.marker"); }, 10s));
    std::this_thread::sleep_for(5s);
    EXPECT_EQ(count_of(home.crashes(), "\"kind\":\"restarting\""), 1u);
    EXPECT_EQ(count_of(home.log(), "\"app started\""), 2u);  // two generations; the --quit start only hands over
}

// The first line of `text` that holds `needle`, from there to its end ("" when there is none).
std::string line_from(const std::string& text, const std::string& needle) {
    const auto at = text.find(needle);
    if (at == std::string::npos) return "";
    return text.substr(at, text.find('\n', at) - at);
}

// The command channel of the application window whose line ("window chat-1 http://…") is in
// `text`; answers whether the program said hello.
bool connect_to_window(shell::test::WsClient& ws, const std::string& text) {
    const std::string line = line_from(text, "window chat-1 http://127.0.0.1:");
    if (line.empty()) return false;
    const auto port_at = line.find("127.0.0.1:") + 10;
    const auto port = static_cast<std::uint16_t>(std::stoi(line.substr(port_at)));
    const std::string token = line.substr(line.find("#orvi-token=") + 12);
    if (ws.connect(port, {token, "http://127.0.0.1:" + std::to_string(port), ""})) return false;
    return ws.read().value("type", "") == "hello";
}

// Processes whose command line (arguments joined by spaces) begins with `program` and holds
// `needle`, the crash supervisor left out.
std::vector<std::string> command_lines(const fs::path& program, const std::string& needle) {
    std::vector<std::string> out;
    for (const auto& entry : fs::directory_iterator("/proc")) {
        std::string cmdline = read_text(entry.path() / "cmdline");
        for (auto& c : cmdline) {
            if (c == '\0') c = ' ';
        }
        if (cmdline.rfind(program.string() + " ", 0) != 0 || cmdline.find("--crash-supervisor") != std::string::npos)
            continue;
        if (cmdline.find(needle) != std::string::npos) out.push_back(cmdline);
    }
    return out;
}

// A copy started headless although a display is there comes back headless after a crash, and
// its window addresses are in a file of the local folder that a later start names, where the
// user reaches the restarted copy. A start of the user's own removes that file again.
TEST(ProgramProcess, ACrashRestartKeepsTheHeadlessModeAndItsAddressesFindable) {
    Home home;
    const fs::path installed = home.root / ".local" / "bin" / "orvi-daruza";
    fs::create_directories(installed.parent_path());
    fs::copy_file(home.program, installed);
    Xvfb xvfb;
    ASSERT_FALSE(xvfb.display.empty());
    const std::vector<std::string> env{"DISPLAY=" + xvfb.display, "ASAN_OPTIONS=detect_leaks=0"};
    const pid_t app = home.start({"--headless"}, home.root / "app.txt", installed, env);
    ASSERT_TRUE(eventually([&] { return home.log().find("startup timing") != std::string::npos; }));
    ASSERT_TRUE(eventually([&] { return watching_through_pidfd("--crash-supervisor " + std::to_string(app) + " "); }));
    ASSERT_EQ(kill(app, SIGSEGV), 0);
    EXPECT_EQ(wait_exit(app), 128 + SIGSEGV);

    const fs::path output = home.local() / "restarted-output.log";
    ASSERT_TRUE(
        eventually([&] { return read_text(output).find("window chat-1 http://127.0.0.1:") != std::string::npos; }, 30s))
        << "the restarted copy's output: " << read_text(output) << home.crashes();
    EXPECT_EQ(command_lines(installed, "--headless").size(), 1u) << "the restart is not headless";
    EXPECT_NE(read_text(output).find("(headless) is running"), std::string::npos) << read_text(output);
    struct stat st {};
    ASSERT_EQ(::stat(output.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);  // the addresses carry the windows' secrets
    shell::test::WsClient ws;
    EXPECT_TRUE(connect_to_window(ws, read_text(output))) << read_text(output);

    // A later start hands over and says where the restarted copy's addresses are.
    fs::remove(home.root / "later.txt");
    EXPECT_EQ(home.run({"--show"}), 0);
    const std::string later = read_text(home.root / "later.txt");
    EXPECT_NE(later.find("already running"), std::string::npos) << later;
    EXPECT_NE(later.find(output.string()), std::string::npos) << later;

    EXPECT_EQ(home.run({"--quit"}), 0);
    ASSERT_TRUE(eventually([&] { return command_lines(installed, "--headless").empty(); }));
    // The user's own next start: no restarted copy's file is left to point at.
    const pid_t own = home.start({"--hidden"}, home.root / "own.txt", installed, env);
    ASSERT_TRUE(
        eventually([&] { return home.log().find("started in background without a window") != std::string::npos; }));
    EXPECT_FALSE(fs::exists(output));
    EXPECT_EQ(home.run({"--quit"}), 0);
    EXPECT_EQ(wait_exit(own), 0);
}

// A private session bus for a desktop run; the address stays empty when it could not start.
// With a configuration file, the bus that file describes.
struct SessionBus {
    pid_t pid = -1;
    std::string address;
    explicit SessionBus(const fs::path& config = {}) {
        const std::string config_arg = "--config-file=" + config.string();
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        char* argv[] = {const_cast<char*>("dbus-daemon"),
                        const_cast<char*>(config.empty() ? "--session" : config_arg.c_str()),
                        const_cast<char*>("--nofork"), const_cast<char*>("--print-address=1"), nullptr};
        if (posix_spawnp(&pid, "dbus-daemon", &actions, nullptr, argv, environ) != 0) pid = -1;
        posix_spawn_file_actions_destroy(&actions);
        ::close(fds[1]);
        pollfd pfd{fds[0], POLLIN, 0};
        char c = 0;
        while (pid > 0 && ::poll(&pfd, 1, 10000) > 0 && ::read(fds[0], &c, 1) == 1 && c != '\n') address += c;
        ::close(fds[0]);
    }
    ~SessionBus() {
        if (pid <= 0) return;
        kill(pid, SIGTERM);
        waitpid(pid, nullptr, 0);
    }
};

// The Xvfb this test process started for `display` (the fixture keeps its process id).
pid_t own_xvfb() {
    for (const auto& entry : fs::directory_iterator("/proc")) {
        const std::string stat = read_text(entry.path() / "stat");
        const auto close = stat.rfind(')');
        if (close == std::string::npos || stat.find("(Xvfb)") == std::string::npos) continue;
        std::istringstream fields(stat.substr(close + 2));
        std::string state;
        long parent = 0;
        fields >> state >> parent;
        if (parent == getpid()) return static_cast<pid_t>(std::atoi(entry.path().filename().c_str()));
    }
    return -1;
}

bool supervisor_runs_for(pid_t app) {
    for (const auto& entry : fs::directory_iterator("/proc")) {
        std::string cmdline = read_text(entry.path() / "cmdline");
        for (auto& c : cmdline) {
            if (c == '\0') c = ' ';
        }
        if (cmdline.find("--crash-supervisor " + std::to_string(app) + " ") != std::string::npos) return true;
    }
    return false;
}

// SIGINT, SIGTERM and SIGHUP end the program in order whenever they come: while its libraries
// load (one of them starts a thread then, as the web engine's does), during set-up, and once
// the event loop runs; on the desktop as without one. The exit is logged, the crash supervisor
// of an installed copy sees it as orderly and starts nothing.
TEST(ProgramProcess, ExitSignalsEndTheProgramInOrderAtAnyMoment) {
    enum class Moment { LibrariesLoading, SetUp, Running };
    struct Case {
        int signal;
        Moment moment;
        bool desktop;
    };
    const Case cases[] = {
        {SIGTERM, Moment::LibrariesLoading, false}, {SIGINT, Moment::LibrariesLoading, false},
        {SIGHUP, Moment::LibrariesLoading, false},  {SIGTERM, Moment::SetUp, false},
        {SIGTERM, Moment::Running, false},          {SIGINT, Moment::Running, false},
        {SIGHUP, Moment::Running, false},           {SIGTERM, Moment::LibrariesLoading, true},
        {SIGTERM, Moment::Running, true},           {SIGHUP, Moment::Running, true},
    };
    Home home;
    const fs::path installed = home.root / ".local" / "bin" / "orvi-daruza";
    fs::create_directories(installed.parent_path());
    fs::copy_file(home.program, installed);
    Xvfb xvfb;
    SessionBus bus;

    std::size_t runs = 0;
    for (const Case& c : cases) {
        const std::string label = std::string(strsignal(c.signal)) + (c.desktop ? " desktop" : " headless") + " moment " +
                                  std::to_string(static_cast<int>(c.moment));
        SCOPED_TRACE(label);
        if (c.desktop && (xvfb.display.empty() || bus.address.empty())) {
            ADD_FAILURE() << "no X server or session bus for the desktop cases";
            continue;
        }
        const fs::path marker = home.root / ("loading-" + std::to_string(runs));
        std::vector<std::string> env{std::string("LD_PRELOAD=") + orvi::testing::paths::load_time_thread};
        if (c.moment == Moment::LibrariesLoading) env.push_back("ORVI_TEST_LOAD_MARKER=" + marker.string());
        if (c.desktop) {
            env.push_back("DISPLAY=" + xvfb.display);
            env.push_back("DBUS_SESSION_BUS_ADDRESS=" + bus.address);
            // Ended right after its start, GTK's accessibility bridge can leave a call to its bus
            // pending, which the leak checker reports (libdbus, short stacks); leaks are not what
            // this test is about.
            env.push_back("ASAN_OPTIONS=detect_leaks=0");
        }
        const pid_t app = home.start(c.desktop ? std::vector<std::string>{} : std::vector<std::string>{"--headless"},
                                     home.root / "app.txt", installed, env);
        ++runs;
        switch (c.moment) {
            case Moment::LibrariesLoading:
                ASSERT_TRUE(eventually([&] { return fs::exists(marker); }));
                break;
            case Moment::SetUp:
                ASSERT_TRUE(eventually([&] { return count_of(home.log(), "\"app started\"") == runs; }));
                break;
            case Moment::Running:
                ASSERT_TRUE(eventually([&] { return count_of(home.log(), "\"startup timing\"") >= 2 * runs; }));
                break;
        }
        ASSERT_EQ(kill(app, c.signal), 0);
        if (c.moment == Moment::LibrariesLoading) std::ofstream(marker.string() + ".go") << "";

        EXPECT_EQ(wait_exit(app), 0) << read_text(home.root / "app.txt") << read_text(home.root / "stderr.txt");
        EXPECT_EQ(count_of(home.log(), "\"app exiting\""), runs);
        EXPECT_TRUE(eventually([&] { return !supervisor_runs_for(app); }));
        EXPECT_EQ(count_of(home.crashes(), "\"kind\":\"restarting\""), 0u);
    }
    EXPECT_EQ(count_of(home.log(), "\"app started\""), runs);  // no generation the supervisor started
}

// A session bus that starts no service on demand, where a peer of the test owns org.a11y.Bus
// and never answers a call: the accessibility bus of a launcher that hangs.
struct SilentAccessibilityBus {
    SessionBus bus;
    GDBusConnection* peer = nullptr;

    static fs::path config(const fs::path& folder) {
        const fs::path file = folder / "bus.conf";
        std::ofstream(file) << R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:tmpdir=/tmp</listen>
  <auth>EXTERNAL</auth>
  <policy context="default"><allow send_destination="*"/><allow receive_sender="*"/><allow own="*"/></policy>
</busconfig>
)";
        return file;
    }

    explicit SilentAccessibilityBus(const fs::path& folder) : bus(config(folder)) {
        if (bus.address.empty()) return;
        peer =
            g_dbus_connection_new_for_address_sync(bus.address.c_str(),
                                                   GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                                                   nullptr, nullptr, nullptr);
        if (!peer) return;
        // Every call that comes in is dropped unanswered.
        g_dbus_connection_add_filter(
            peer,
            [](GDBusConnection*, GDBusMessage* message, gboolean incoming, gpointer) -> GDBusMessage* {
                if (incoming && g_dbus_message_get_message_type(message) == G_DBUS_MESSAGE_TYPE_METHOD_CALL) {
                    g_object_unref(message);
                    return nullptr;
                }
                return message;
            },
            nullptr, nullptr);
        GVariant* owned =
            g_dbus_connection_call_sync(peer, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                        "RequestName", g_variant_new("(su)", "org.a11y.Bus", 4u), G_VARIANT_TYPE("(u)"),
                                        G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
        guint32 result = 0;
        if (owned) {
            g_variant_get(owned, "(u)", &result);
            g_variant_unref(owned);
        }
        if (result != 1) {  // not the primary owner
            g_object_unref(peer);
            peer = nullptr;
        }
    }
    ~SilentAccessibilityBus() {
        if (peer) g_object_unref(peer);
    }
    bool ready() const { return peer != nullptr; }
};

// What xdotool prints for `args` on `display`.
std::string xdotool_output(const std::string& display, const std::string& args) {
    std::string text;
    if (FILE* pipe = ::popen(("DISPLAY=" + display + " xdotool " + args + " 2>/dev/null").c_str(), "r")) {
        char buffer[256];
        while (std::fgets(buffer, sizeof buffer, pipe)) text += buffer;
        ::pclose(pipe);
    }
    return text;
}

// Whether a window of process `pid` at least `min` pixels wide and high is mapped on `display`.
bool shows_window(const std::string& display, pid_t pid, int min) {
    std::istringstream ids(xdotool_output(display, "search --onlyvisible --pid " + std::to_string(pid)));
    for (std::string id; std::getline(ids, id);) {
        const std::string shape = xdotool_output(display, "getwindowgeometry --shell " + id);
        const auto value = [&](const char* key) {
            const auto at = shape.find(key);
            return at == std::string::npos ? 0 : std::atoi(shape.c_str() + at + std::strlen(key));
        };
        if (value("WIDTH=") >= min && value("HEIGHT=") >= min) return true;
    }
    return false;
}

// Every window of process `pid` on `display`, mapped or not, with its geometry: for a failure.
std::string windows_of(const std::string& display, pid_t pid) {
    std::string out;
    std::istringstream ids(xdotool_output(display, "search --pid " + std::to_string(pid)));
    for (std::string id; std::getline(ids, id);) {
        std::string shape = xdotool_output(display, "getwindowgeometry --shell " + id);
        for (auto& c : shape) {
            if (c == '\n') c = ' ';
        }
        out += "  " + shape + "\n";
    }
    return out.empty() ? "  none\n" : out;
}

// An accessibility bus that never answers costs the desktop start one short wait: nothing of the
// program (GTK's bridge, WebKit's look-up on the main thread and in its web process, the
// accessibility backing) waits on it again, so the application window comes up in the usual
// few seconds, and a signal in the middle of the start ends the program in order.
TEST(ProgramProcess, SilentAccessibilityBusHoldsNeitherTheStartNorTheExit) {
    Home home;
    Xvfb xvfb;
    SilentAccessibilityBus silent(home.root.path());
    ASSERT_FALSE(xvfb.display.empty());
    ASSERT_TRUE(silent.ready()) << "no session bus with a silent org.a11y.Bus";
    // The start is cut short on purpose; what is left pending then is no leak of the program.
    const std::vector<std::string> env{"DISPLAY=" + xvfb.display, "DBUS_SESSION_BUS_ADDRESS=" + silent.bus.address,
                                       "ASAN_OPTIONS=detect_leaks=0"};

    // The window comes up well before WebKit's own 30 s look-up would have ended.
    const auto started = std::chrono::steady_clock::now();
    const pid_t app = home.start({}, home.root / "app.txt", {}, env);
    const bool shown = eventually([&] { return shows_window(xvfb.display, app, 420); }, 20s);
    const auto shown_ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
    EXPECT_TRUE(shown) << "no application window within 20 s; its windows:\n"
                       << windows_of(xvfb.display, app) << read_text(home.root / "stderr.txt") << home.log();
    std::cout << "application window after " << shown_ms << " ms\n";
    RecordProperty("window_ms", static_cast<int>(shown_ms));
    EXPECT_NE(read_text(home.root / "stderr.txt").find("accessibility bridge off"), std::string::npos);
    ASSERT_EQ(kill(app, SIGTERM), 0);
    EXPECT_EQ(wait_exit(app), 0);
    EXPECT_EQ(count_of(home.log(), "\"app exiting\""), 1u);

    // A signal right after the bus was given up, while the windows and their pages are made.
    const pid_t second = home.start({}, home.root / "app.txt", {}, env);
    ASSERT_TRUE(
        eventually([&] { return count_of(read_text(home.root / "stderr.txt"), "accessibility bridge off") == 2; }));
    ASSERT_EQ(kill(second, SIGINT), 0);
    EXPECT_EQ(wait_exit(second), 0) << read_text(home.root / "stderr.txt") << home.log();
    EXPECT_EQ(count_of(home.log(), "\"app exiting\""), 2u) << read_text(home.root / "stderr.txt");
}

// An exit step that hangs (here: whatever waits on the X server, stopped: the event loop, the
// release of the desktop's X11 users) does not hold the process: it ends with its exit code
// within the exit's limits and the log names the step that overran and how long it ran.
TEST(ProgramProcess, HangingExitStepIsLoggedAndTheProcessStillEnds) {
    Home home;
    Xvfb xvfb;
    SessionBus bus;
    ASSERT_FALSE(xvfb.display.empty());
    ASSERT_FALSE(bus.address.empty());
    const pid_t server = own_xvfb();
    ASSERT_GT(server, 0);
    const pid_t app = home.start({}, home.root / "app.txt", {},
                                 {"DISPLAY=" + xvfb.display, "DBUS_SESSION_BUS_ADDRESS=" + bus.address});
    ASSERT_TRUE(eventually([&] { return count_of(home.log(), "\"startup timing\"") >= 2; }));

    ASSERT_EQ(kill(server, SIGSTOP), 0);
    ASSERT_EQ(kill(app, SIGTERM), 0);
    const int code = wait_exit(app, 60s);
    kill(server, SIGCONT);
    EXPECT_EQ(code, 0);

    const std::string log = home.log();
    const auto overran = log.find("\"message\":\"exit step overran\"");
    ASSERT_NE(overran, std::string::npos) << log;
    const std::string line = log.substr(overran, log.find('\n', overran) - overran);
    EXPECT_NE(line.find("\"durationMs\":"), std::string::npos) << line;
    bool named = false;
    for (const char* step : {"event_loop", "dictation", "local_model", "insertion_context", "post_read", "foreground_tracker",
                             "log_flush", "window_worker", "runtime", "single_instance", "release"}) {
        named = named || line.find(std::string("\"name\":\"") + step + "\"") != std::string::npos;
    }
    EXPECT_TRUE(named) << line;
    // The exit path ran unless the event loop itself never got back to it.
    const bool loop_stuck = line.find("\"name\":\"event_loop\"") != std::string::npos;
    EXPECT_EQ(count_of(log, "\"app exiting\""), loop_stuck ? 0u : 1u);
}

// A restart the user asked for (after an update) happens even when an exit step overruns its
// limit: here the desktop's default-handler tool never ends, which holds the release of the
// program's tools until the exit's watch ends the process. The same process starts again from
// the program file, with its windows at new addresses.
TEST(ProgramProcess, ARestartHappensWhenAnExitStepOverruns) {
    Home home;
    const fs::path tools = home.root / "tools";
    fs::create_directories(tools);
    {
        std::ofstream script(tools / "xdg-mime");
        script << "#!/bin/sh\necho ran >> '" << (home.root / "xdg-mime.txt").string() << "'\nexec sleep 30\n";
    }
    fs::permissions(tools / "xdg-mime", fs::perms::owner_all);
    const fs::path out = home.root / "app.txt";
    const pid_t app = home.start({}, out, {}, {"PATH=" + tools.string() + ":/usr/bin:/bin"});
    ASSERT_TRUE(eventually([&] { return read_text(out).find("window chat-1 ") != std::string::npos; }));
    ASSERT_TRUE(eventually([&] { return fs::exists(home.root / "xdg-mime.txt"); }));
    shell::test::WsClient ws;
    ASSERT_TRUE(connect_to_window(ws, read_text(out))) << read_text(out);
    ws.send(nlohmann::json{{"type", "invoke"}, {"id", 1}, {"cmd", "restart_app"}, {"args", nlohmann::json::object()}});

    // The exit overruns, and the program starts again in the same process.
    EXPECT_TRUE(eventually([&] { return count_of(home.log(), "\"app started\"") == 2; }, 40s))
        << home.log() << read_text(home.root / "stderr.txt");
    EXPECT_NE(home.log().find("\"message\":\"exit step overran\""), std::string::npos);
    EXPECT_EQ(kill(app, 0), 0) << "the process ended instead of starting again";
    EXPECT_TRUE(eventually([&] { return count_of(read_text(out), "window chat-1 ") == 2; }));

    ASSERT_EQ(kill(app, SIGTERM), 0);
    EXPECT_EQ(wait_exit(app, 60s), 0);
}

}  // namespace
}  // namespace orvi::test
