// A private session bus for tests, and the helper programs started on it: the bus itself (with
// activatable services whose programs never take their names), and programs such as a keyring
// daemon that are stopped when dropped.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace orvi::testing {

// A started program; stopped (SIGTERM, then waited for) when dropped.
class Spawned {
public:
    // `stdin_text`: written to its standard input, which is then closed. Output goes to `log`.
    Spawned(const std::vector<std::string>& argv, const std::vector<std::string>& env, const std::string& log,
            const std::optional<std::string>& stdin_text = std::nullopt) {
        std::vector<std::string> args = argv;
        std::vector<char*> raw_args;
        for (auto& a : args) raw_args.push_back(a.data());
        raw_args.push_back(nullptr);
        std::vector<std::string> vars = env;
        std::vector<char*> raw_env;
        for (auto& v : vars) raw_env.push_back(v.data());
        raw_env.push_back(nullptr);
        int in[2] = {-1, -1};
        if (::pipe2(in, O_CLOEXEC) != 0) return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], 0);
        posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
        if (::posix_spawnp(&pid_, raw_args[0], &actions, nullptr, raw_args.data(), raw_env.data()) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        ::close(in[0]);
        if (stdin_text) (void)!::write(in[1], stdin_text->data(), stdin_text->size());
        ::close(in[1]);
    }
    ~Spawned() { stop(); }
    Spawned(const Spawned&) = delete;
    Spawned& operator=(const Spawned&) = delete;

    bool started() const { return pid_ > 0; }

    // Waits up to `limit` for it to end; its exit code, or nothing while it still runs.
    std::optional<int> wait_for(std::chrono::milliseconds limit) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (pid_ > 0) {
            int status = 0;
            const pid_t done = ::waitpid(pid_, &status, WNOHANG);
            if (done == pid_) {
                pid_ = -1;
                return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            }
            if (std::chrono::steady_clock::now() > deadline) return std::nullopt;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return std::nullopt;
    }

    void stop() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGTERM);
        if (!wait_for(std::chrono::seconds(10))) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        pid_ = -1;
    }

private:
    pid_t pid_ = -1;
};

// This process's environment without the variables a child must not inherit.
inline std::vector<std::string> environment_without(const std::vector<std::string_view>& prefixes) {
    std::vector<std::string> out;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        const std::string_view e(*entry);
        bool drop = false;
        for (auto p : prefixes) drop = drop || e.rfind(p, 0) == 0;
        if (!drop) out.emplace_back(e);
    }
    return out;
}

// A private session bus. Its service folder names programs for the Secret Service (when asked)
// and for the keyring's password prompter that start but never take their names, and it lets
// an activation wait two minutes, far longer than any keyring call of ours may take.
class KeyringBus {
public:
    explicit KeyringBus(bool secrets_never_start) {
        std::filesystem::create_directories(dir_ / "services");
        const std::string never = "Exec=/usr/bin/setpriv --pdeathsig KILL /bin/sleep 600\n";
        if (secrets_never_start) {
            std::ofstream(dir_ / "services" / "secrets.service")
                << "[D-BUS Service]\nName=org.freedesktop.secrets\n" << never;
        }
        std::ofstream(dir_ / "services" / "prompter.service")
            << "[D-BUS Service]\nName=org.gnome.keyring.SystemPrompter\n" << never;
        std::ofstream(dir_ / "bus.conf")
            << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
               " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
               "<busconfig>\n  <type>session</type>\n"
               "  <listen>unix:path=" << (dir_ / "bus").string() << "</listen>\n"
               "  <servicedir>" << (dir_ / "services").string() << "</servicedir>\n"
               "  <policy context=\"default\">\n    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
               "    <allow eavesdrop=\"true\"/>\n    <allow own=\"*\"/>\n  </policy>\n"
               "  <limit name=\"service_start_timeout\">120000</limit>\n</busconfig>\n";
        address_ = "unix:path=" + (dir_ / "bus").string();
        daemon_.emplace(std::vector<std::string>{"setpriv", "--pdeathsig", "TERM", "dbus-daemon", "--nofork",
                                                 "--config-file=" + (dir_ / "bus.conf").string()},
                        environment_without({}), (dir_ / "bus.log").string());
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!std::filesystem::exists(dir_ / "bus") && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }

    bool up() const { return daemon_ && daemon_->started() && std::filesystem::exists(dir_ / "bus"); }
    const std::string& address() const { return address_; }
    const std::filesystem::path& dir() const { return dir_.path(); }
    std::string log() const { return read_file(dir_ / "bus.log"); }

    // Whether `name` has an owner on this bus, asked with the gdbus tool.
    bool has_owner(const std::string& name) const {
        auto run = run_tool("DBUS_SESSION_BUS_ADDRESS=" + shell_quote(address_) +
                            " gdbus call --session --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus"
                            " --method org.freedesktop.DBus.NameHasOwner " + shell_quote(name));
        return run.exit_code == 0 && run.output.find("true") != std::string::npos;
    }

private:
    TempDir dir_{"orvi-keyring-bus"};
    std::string address_;
    std::optional<Spawned> daemon_;
};

}  // namespace orvi::testing
