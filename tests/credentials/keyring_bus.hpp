// Keyrings that do not answer, on a private session bus (support/private_bus.hpp): an owner of
// the Secret Service name that never replies, and a test case run in a child process.
//
// libsecret keeps its first session bus and its service object for the life of the process, so
// every case that talks to a keyring runs in a child process of its own on its own bus; the
// parent ends a child that hangs and reports it as a failure.
#pragma once

#include <gio/gio.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "support/private_bus.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace orvi::testing {

// Set in the child: the address of the bus its case runs on.
inline constexpr const char* kKeyringBusVariable = "ORVI_TEST_KEYRING_BUS";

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
