// A private X server for the tests: an Xvfb on a display it picks itself, and xdotool to press
// keys on it as a user would.
#pragma once

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/detail/x11_global_shortcuts.hpp"

namespace orvi::test {

using namespace std::chrono_literals;

// Sets an environment variable (or removes it, for no value) until the end of the scope.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const char* value) : name_(name) {
        if (const char* before = std::getenv(name)) before_ = before;
        value ? ::setenv(name, value, 1) : ::unsetenv(name);
    }
    ~ScopedEnv() { before_ ? ::setenv(name_, before_->c_str(), 1) : ::unsetenv(name_); }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    const char* name_;
    std::optional<std::string> before_;
};


// Asks `target` (a pid, or a process group as -pgid) to end and reaps `pid`; kills it after ten
// seconds, so that a program that ignores the request cannot hang the test.
inline void end_process(pid_t pid, pid_t target) {
    ::kill(target, SIGTERM);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (::waitpid(pid, nullptr, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            ::kill(target, SIGKILL);
            while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {}
            return;
        }
        ::usleep(20000);
    }
}

// An Xvfb on a display it picks itself; `display` stays empty when it could not start.
class Xvfb {
public:
    Xvfb() {
        int fds[2];
        if (::pipe(fds) != 0) return;
        // Everything the child needs is made before the fork: other threads may hold the
        // allocator's lock at that moment, and the child would wait for it forever.
        const std::string fd = std::to_string(fds[1]);
        pid_ = ::fork();
        if (pid_ == 0) {
            // Dies with the test process, which may end without running this object's destructor.
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            ::close(fds[0]);
            int null = ::open("/dev/null", O_WRONLY);
            if (null >= 0) {
                ::dup2(null, 1);
                ::dup2(null, 2);
            }
            ::execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-nolisten", "tcp", "-screen", "0", "640x480x24",
                     static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::close(fds[1]);
        if (pid_ < 0) {
            ::close(fds[0]);
            return;
        }
        std::string number;
        pollfd pfd{fds[0], POLLIN, 0};
        auto deadline = std::chrono::steady_clock::now() + 10s;
        while (std::chrono::steady_clock::now() < deadline && ::poll(&pfd, 1, 200) >= 0) {
            if (!(pfd.revents & (POLLIN | POLLHUP))) continue;
            char c;
            if (::read(fds[0], &c, 1) != 1) break;
            if (c == '\n') break;
            number += c;
        }
        ::close(fds[0]);
        if (!number.empty()) display = ":" + number;
    }
    ~Xvfb() {
        if (pid_ > 0) end_process(pid_, pid_);
    }
    std::string display;

private:
    pid_t pid_ = -1;
};

// Runs xdotool against `display`; answers its exit status (127: not installed, -1: killed
// after `limit`, so a stuck X server fails the test instead of hanging it).
// The environment and arguments are built here, not in a forked child: the hook's threads run
// meanwhile, and a child that allocates may wait forever for a lock one of them held.
inline int xdotool(const std::string& display, const std::vector<std::string>& args,
                   std::chrono::milliseconds limit = 30s) {
    std::vector<std::string> env_strings{"DISPLAY=" + display};
    for (char** entry = environ; *entry; ++entry) {
        if (std::string_view(*entry).rfind("DISPLAY=", 0) != 0) env_strings.emplace_back(*entry);
    }
    std::vector<char*> env;
    for (auto& entry : env_strings) env.push_back(entry.data());
    env.push_back(nullptr);
    std::vector<char*> argv{const_cast<char*>("xdotool")};
    for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = -1;
    if (::posix_spawnp(&pid, "xdotool", nullptr, nullptr, argv.data(), env.data()) != 0) return 127;
    int status = 0;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (true) {
        const pid_t done = ::waitpid(pid, &status, WNOHANG);
        if (done == pid) break;
        if (done < 0 && errno != EINTR) return -1;
        if (std::chrono::steady_clock::now() > deadline) {
            ::kill(pid, SIGKILL);
            while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
            }
            ADD_FAILURE() << "xdotool did not finish within " << limit.count() << " ms";
            return -1;
        }
        ::usleep(2000);
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A test on its own Xvfb with the program's shortcut service connected to it.
class XvfbServiceTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (xvfb.display.empty()) GTEST_SKIP() << "Xvfb could not start on this machine";
        auto opened = platform::X11GlobalShortcuts::open(xvfb.display);
        ASSERT_TRUE(opened) << opened.error();
        service = std::move(opened).value();
    }

    Xvfb xvfb;
    std::unique_ptr<platform::X11GlobalShortcuts> service;
};

}  // namespace orvi::test
