// Keyrings that do not answer, on a private session bus: the bus itself (with activatable
// services whose programs never take their names), a real keyring daemon on it, an owner of
// the Secret Service name that never replies, and a test case run in a child process.
//
// libsecret keeps its first session bus and its service object for the life of the process, so
// every case that talks to a keyring runs in a child process of its own on its own bus; the
// parent ends a child that hangs and reports it as a failure.
#pragma once

#include <fcntl.h>
#include <gio/gio.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace orvi::testing {

// Set in the child: the address of the bus its case runs on.
inline constexpr const char* kKeyringBusVariable = "ORVI_TEST_KEYRING_BUS";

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

struct ChildCase {
    bool ended = false;  // false: it hung and was killed
    bool passed = false;
    std::string output;
};

// Runs the case `name` (a disabled case of this program) in a child process on `bus`; one that
// has not ended after `watchdog` is killed.
inline ChildCase run_case_in_child(const std::string& name, const KeyringBus& bus,
                                   std::chrono::seconds watchdog = std::chrono::seconds(60)) {
    auto env = environment_without({"GTEST_", "DBUS_SESSION_BUS_ADDRESS=", "DISPLAY=", kKeyringBusVariable});
    env.push_back("DBUS_SESSION_BUS_ADDRESS=" + bus.address());
    env.push_back(std::string(kKeyringBusVariable) + "=" + bus.address());
    const std::string log = (bus.dir() / "child.log").string();
    ChildCase out;
    int code = -1;
    {
        Spawned child({"/proc/self/exe", "--gtest_filter=" + name, "--gtest_also_run_disabled_tests"}, env, log);
        auto ended = child.wait_for(watchdog);
        out.ended = ended.has_value();
        if (ended) code = *ended;
    }
    out.output = read_file(log);
    out.passed = out.ended && code == 0 && out.output.find("[  PASSED  ] 1 test.") != std::string::npos;
    if (!out.ended) out.output += "\n(the case did not end within " + std::to_string(watchdog.count()) + " s)";
    return out;
}

// An owner of the Secret Service name that takes every method call and never replies, on a
// connection of its own. Counts the calls it swallowed.
class SilentSecretsOwner {
public:
    explicit SilentSecretsOwner(const std::string& address) {
        GError* error = nullptr;
        connection_ = g_dbus_connection_new_for_address_sync(
            address.c_str(),
            static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                              G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, &error);
        if (connection_ == nullptr) {
            g_error_free(error);
            return;
        }
        g_dbus_connection_add_filter(connection_, &swallow, this, nullptr);
        GVariant* reply = g_dbus_connection_call_sync(
            connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
            g_variant_new("(su)", "org.freedesktop.secrets", 4u /* do not queue */), G_VARIANT_TYPE("(u)"),
            G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, &error);
        if (reply == nullptr) {
            g_error_free(error);
            return;
        }
        guint32 result = 0;
        g_variant_get(reply, "(u)", &result);
        g_variant_unref(reply);
        owns_ = result == 1;
    }
    ~SilentSecretsOwner() {
        if (connection_ == nullptr) return;
        g_dbus_connection_close_sync(connection_, nullptr, nullptr);
        g_object_unref(connection_);
    }
    SilentSecretsOwner(const SilentSecretsOwner&) = delete;
    SilentSecretsOwner& operator=(const SilentSecretsOwner&) = delete;

    bool owns() const { return owns_; }
    int swallowed() const { return swallowed_.load(); }

private:
    static GDBusMessage* swallow(GDBusConnection*, GDBusMessage* message, gboolean incoming, gpointer data) {
        if (!incoming || g_dbus_message_get_message_type(message) != G_DBUS_MESSAGE_TYPE_METHOD_CALL) return message;
        static_cast<SilentSecretsOwner*>(data)->swallowed_.fetch_add(1);
        g_object_unref(message);
        return nullptr;
    }

    GDBusConnection* connection_ = nullptr;
    bool owns_ = false;
    std::atomic<int> swallowed_{0};
};

}  // namespace orvi::testing
