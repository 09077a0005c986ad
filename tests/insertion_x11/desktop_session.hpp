// A real desktop for the insertion tests: an Xvfb with openbox as its window manager, and the
// programs a user types into (our GTK text field, xterm running a sink that records every byte
// it receives). Tests skip only when Xvfb itself is missing.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform_x11/xvfb.hpp"

namespace orvi::test {

// A child process with its standard input and output as pipes; ended when dropped, and killed
// when the test process ends without dropping it.
class Child {
public:
    // `accessible`: the child starts a session bus of its own, through which GTK's bridge reaches
    // the accessibility bus. The bridge is left out only where the desktop has no accessibility
    // bus at all (no own bus, none inherited), rather than made to look for one through X11.
    Child(const std::vector<std::string>& argv, const std::string& display, bool accessible = false) {
        std::vector<std::string> env_strings{"DISPLAY=" + display, "LANG=C.UTF-8", "LC_ALL=C.UTF-8", "GDK_BACKEND=x11"};
        const bool inherited_bus =
            std::getenv("DBUS_SESSION_BUS_ADDRESS") != nullptr || std::getenv("AT_SPI_BUS_ADDRESS") != nullptr;
        if (!accessible && !inherited_bus) env_strings.emplace_back("NO_AT_BRIDGE=1");
        for (char** entry = environ; *entry; ++entry) {
            const std::string_view e(*entry);
            if (e.rfind("DISPLAY=", 0) == 0 || e.rfind("LANG=", 0) == 0 || e.rfind("LC_ALL=", 0) == 0 ||
                e.rfind("WAYLAND_DISPLAY=", 0) == 0 || e.rfind("NO_AT_BRIDGE=", 0) == 0) {
                continue;
            }
            env_strings.emplace_back(*entry);
        }
        std::vector<char*> env;
        for (auto& e : env_strings) env.push_back(e.data());
        env.push_back(nullptr);
        // The child dies with the test process: a test that aborts must not leave a server
        // holding CTest's output pipe open.
        std::vector<std::string> args{"setpriv", "--pdeathsig", "KILL"};
        args.insert(args.end(), argv.begin(), argv.end());
        std::vector<char*> raw;
        for (auto& a : args) raw.push_back(a.data());
        raw.push_back(nullptr);
        int in[2];
        int out[2];
        if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], 0);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        posix_spawnattr_t attr;
        posix_spawnattr_init(&attr);
        posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
        posix_spawnattr_setpgroup(&attr, 0);
        if (::posix_spawnp(&pid_, raw[0], &actions, &attr, raw.data(), env.data()) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attr);
        ::close(in[0]);
        ::close(out[1]);
        to_ = in[1];
        from_ = out[0];
    }
    ~Child() {
        if (to_ >= 0) ::close(to_);
        if (from_ >= 0) ::close(from_);
        if (pid_ > 0) end_process(pid_, -pid_);
    }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    bool started() const { return pid_ > 0; }
    pid_t pid() const { return pid_; }

    void say(const std::string& line) {
        const std::string text = line + "\n";
        (void)!::write(to_, text.data(), text.size());
    }
    // The next line it prints, waiting up to `limit`.
    std::optional<std::string> line(std::chrono::milliseconds limit = std::chrono::seconds(20)) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (true) {
            if (auto end = buffer_.find('\n'); end != std::string::npos) {
                std::string out = buffer_.substr(0, end);
                buffer_.erase(0, end + 1);
                return out;
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return std::nullopt;
            pollfd fd{from_, POLLIN, 0};
            if (::poll(&fd, 1, static_cast<int>(left.count())) <= 0) continue;
            char chunk[65536];
            const ssize_t got = ::read(from_, chunk, sizeof chunk);
            if (got <= 0) return std::nullopt;
            buffer_.append(chunk, static_cast<std::size_t>(got));
        }
    }

private:
    pid_t pid_ = -1;
    int to_ = -1;
    int from_ = -1;
    std::string buffer_;
};

// This folder: __FILE__ may be relative to the build folder, two levels above the test program.
inline std::string source_dir() {
    std::filesystem::path file(__FILE__);
    if (file.is_relative()) {
        std::error_code ec;
        const auto program = std::filesystem::read_symlink("/proc/self/exe", ec);
        file = (program.parent_path().parent_path() / file).lexically_normal();
    }
    return file.parent_path().string();
}

}  // namespace orvi::test
