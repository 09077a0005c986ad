// Keyrings that do not answer, on a private session bus (support/private_bus.hpp): an owner of
// the Secret Service name that never replies, a small Secret Service of our own that holds one
// item and answers "locked", answers in full or stays silent as the test switches it, and a test
// case run in a child process.
//
// libsecret keeps its first session bus and its service object for the life of the process, so
// every case that talks to a keyring runs in a child process of its own on its own bus; the
// parent ends a child that hangs and reports it as a failure.
#pragma once

#include <gio/gio.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <future>
#include <map>
#include <mutex>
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

// A connection of its own to the bus at `address`, or null.
inline GDBusConnection* open_bus_connection(const std::string& address) {
    GError* error = nullptr;
    GDBusConnection* connection = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    if (connection == nullptr) g_error_free(error);
    return connection;
}

// Takes the Secret Service name on `connection` without queueing; true when it is ours.
inline bool own_secrets_name(GDBusConnection* connection) {
    GError* error = nullptr;
    GVariant* reply =
        g_dbus_connection_call_sync(connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                    "RequestName",
                                    g_variant_new("(su)", "org.freedesktop.secrets", 4u /* do not queue */),
                                    G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, &error);
    if (reply == nullptr) {
        g_error_free(error);
        return false;
    }
    guint32 result = 0;
    g_variant_get(reply, "(u)", &result);
    g_variant_unref(reply);
    return result == 1;
}

// An owner of the Secret Service name that takes every method call and never replies, on a
// connection of its own. Counts the calls it swallowed.
class SilentSecretsOwner {
public:
    explicit SilentSecretsOwner(const std::string& address) {
        connection_ = open_bus_connection(address);
        if (connection_ == nullptr) return;
        g_dbus_connection_add_filter(connection_, &swallow, this, nullptr);
        owns_ = own_secrets_name(connection_);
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

// A Secret Service of our own (org.freedesktop.secrets on a connection and a thread of its own)
// holding one item in the collection "login". Its mode decides every answer:
//   Locked:   a search names the item among the locked ones; its secret is refused;
//   Unlocked: a search names it among the unlocked ones; its properties and secret are given
//             (plain sessions only);
//   Silent:   every method call is swallowed and never answered.
// Writes are not offered.
class SecretsPeer {
public:
    enum class Mode { Locked, Unlocked, Silent };
    static constexpr const char* kItemPath = "/org/freedesktop/secrets/collection/login/1";
    static constexpr const char* kSessionPath = "/org/freedesktop/secrets/session/s1";

    // `target` and `secret`: the item's "target" attribute and its raw secret bytes.
    SecretsPeer(const std::string& address, Mode mode, std::string target, std::string user, std::string secret)
        : mode_(mode),
          target_(std::move(target)),
          user_(std::move(user)),
          secret_(std::move(secret)),
          context_(g_main_context_new()),
          loop_(g_main_loop_new(context_, FALSE)) {
        std::promise<bool> ready;
        auto started = ready.get_future();
        thread_ = std::thread([this, address, &ready] { run(address, ready); });
        owns_ = started.wait_for(std::chrono::seconds(20)) == std::future_status::ready && started.get();
    }
    ~SecretsPeer() {
        // Queued on the peer's context, so a loop that has not begun to run still sees it.
        g_main_context_invoke(
            context_,
            [](gpointer loop) -> gboolean {
                g_main_loop_quit(static_cast<GMainLoop*>(loop));
                return G_SOURCE_REMOVE;
            },
            loop_);
        if (thread_.joinable()) thread_.join();
        g_main_loop_unref(loop_);
        g_main_context_unref(context_);
    }
    SecretsPeer(const SecretsPeer&) = delete;
    SecretsPeer& operator=(const SecretsPeer&) = delete;

    bool owns() const { return owns_; }
    void set_mode(Mode mode) { mode_.store(mode); }
    // Method calls that arrived (swallowed ones included).
    int calls() const { return calls_.load(); }

private:
    static constexpr const char* kServiceXml =
        "<node><interface name='org.freedesktop.Secret.Service'>"
        "<method name='OpenSession'><arg type='s' direction='in'/><arg type='v' direction='in'/>"
        "<arg type='v' direction='out'/><arg type='o' direction='out'/></method>"
        "<method name='SearchItems'><arg type='a{ss}' direction='in'/><arg type='ao' direction='out'/>"
        "<arg type='ao' direction='out'/></method>"
        "<method name='GetSecrets'><arg type='ao' direction='in'/><arg type='o' direction='in'/>"
        "<arg type='a{o(oayays)}' direction='out'/></method>"
        "<property name='Collections' type='ao' access='read'/>"
        "</interface></node>";
    static constexpr const char* kItemXml =
        "<node><interface name='org.freedesktop.Secret.Item'>"
        "<method name='GetSecret'><arg type='o' direction='in'/><arg type='(oayays)' direction='out'/></method>"
        "<property name='Locked' type='b' access='read'/>"
        "<property name='Attributes' type='a{ss}' access='read'/>"
        "<property name='Label' type='s' access='read'/>"
        "<property name='Created' type='t' access='read'/>"
        "<property name='Modified' type='t' access='read'/>"
        "</interface></node>";
    static constexpr const char* kSessionXml =
        "<node><interface name='org.freedesktop.Secret.Session'><method name='Close'/></interface></node>";

    void run(const std::string& address, std::promise<bool>& ready) {
        g_main_context_push_thread_default(context_);
        const bool up = connect(address);
        ready.set_value(up);
        if (up) g_main_loop_run(loop_);
        if (connection_ != nullptr) {
            g_dbus_connection_close_sync(connection_, nullptr, nullptr);
            g_object_unref(connection_);
        }
        for (GDBusNodeInfo* node : nodes_) g_dbus_node_info_unref(node);
        g_main_context_pop_thread_default(context_);
    }

    bool connect(const std::string& address) {
        connection_ = open_bus_connection(address);
        if (connection_ == nullptr) return false;
        g_dbus_connection_add_filter(connection_, &filter, this, nullptr);
        static const GDBusInterfaceVTable vtable = {&on_method, &on_property, nullptr, {}};
        const std::pair<const char*, const char*> objects[] = {
            {"/org/freedesktop/secrets", kServiceXml}, {kItemPath, kItemXml}, {kSessionPath, kSessionXml}};
        for (const auto& [path, xml] : objects) {
            GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(xml, nullptr);
            if (node == nullptr) return false;
            nodes_.push_back(node);
            if (g_dbus_connection_register_object(connection_, path, node->interfaces[0], &vtable, this, nullptr,
                                                  nullptr) == 0) {
                return false;
            }
        }
        return own_secrets_name(connection_);
    }

    // Counts the calls to us, and drops them all while silent.
    static GDBusMessage* filter(GDBusConnection*, GDBusMessage* message, gboolean incoming, gpointer data) {
        auto* self = static_cast<SecretsPeer*>(data);
        if (!incoming || g_dbus_message_get_message_type(message) != G_DBUS_MESSAGE_TYPE_METHOD_CALL) return message;
        const char* path = g_dbus_message_get_path(message);
        if (path == nullptr || std::string_view(path).rfind("/org/freedesktop/secrets", 0) != 0) return message;
        self->calls_.fetch_add(1);
        if (self->mode_.load() != Mode::Silent) return message;
        g_object_unref(message);
        return nullptr;
    }

    GVariant* secret_struct() const {
        return g_variant_new("(o@ay@ays)", kSessionPath, g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, "", 0, 1),
                             g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, secret_.data(), secret_.size(), 1),
                             "application/octet-stream");
    }

    static void on_method(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                          GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data) {
        auto* self = static_cast<SecretsPeer*>(data);
        const std::string_view name(method);
        const bool locked = self->mode_.load() == Mode::Locked;
        if (name == "OpenSession") {
            const gchar* algorithm = nullptr;
            GVariant* input = nullptr;
            g_variant_get(parameters, "(&sv)", &algorithm, &input);
            g_variant_unref(input);
            if (std::string_view(algorithm) != "plain") {
                g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.NotSupported",
                                                           "only plain sessions");
                return;
            }
            g_dbus_method_invocation_return_value(invocation,
                                                  g_variant_new("(vo)", g_variant_new_string(""), kSessionPath));
        } else if (name == "SearchItems") {
            GVariant* attributes = g_variant_get_child_value(parameters, 0);
            const gchar* target = nullptr;
            const bool match = g_variant_lookup(attributes, "target", "&s", &target) && self->target_ == target;
            g_variant_unref(attributes);
            GVariantBuilder unlocked;
            GVariantBuilder locked_items;
            g_variant_builder_init(&unlocked, G_VARIANT_TYPE("ao"));
            g_variant_builder_init(&locked_items, G_VARIANT_TYPE("ao"));
            if (match) g_variant_builder_add(locked ? &locked_items : &unlocked, "o", kItemPath);
            g_dbus_method_invocation_return_value(invocation, g_variant_new("(aoao)", &unlocked, &locked_items));
        } else if (name == "GetSecrets") {
            if (locked) {
                g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.Secret.Error.IsLocked",
                                                           "the collection is locked");
                return;
            }
            GVariantBuilder secrets;
            g_variant_builder_init(&secrets, G_VARIANT_TYPE("a{o(oayays)}"));
            g_variant_builder_add(&secrets, "{o@(oayays)}", kItemPath, self->secret_struct());
            g_dbus_method_invocation_return_value(invocation, g_variant_new("(a{o(oayays)})", &secrets));
        } else if (name == "GetSecret") {
            if (locked) {
                g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.Secret.Error.IsLocked",
                                                           "the item is locked");
                return;
            }
            g_dbus_method_invocation_return_value(invocation, g_variant_new("(@(oayays))", self->secret_struct()));
        } else {
            g_dbus_method_invocation_return_value(invocation, nullptr);
        }
    }

    static GVariant* on_property(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* property,
                                 GError**, gpointer data) {
        auto* self = static_cast<SecretsPeer*>(data);
        const std::string_view name(property);
        if (name == "Collections") {
            const gchar* paths[] = {"/org/freedesktop/secrets/collection/login", nullptr};
            return g_variant_new_objv(paths, -1);
        }
        if (name == "Locked") return g_variant_new_boolean(self->mode_.load() == Mode::Locked);
        if (name == "Attributes") {
            GVariantBuilder attributes;
            g_variant_builder_init(&attributes, G_VARIANT_TYPE("a{ss}"));
            g_variant_builder_add(&attributes, "{ss}", "target", self->target_.c_str());
            g_variant_builder_add(&attributes, "{ss}", "user", self->user_.c_str());
            g_variant_builder_add(&attributes, "{ss}", "xdg:schema", "de.orvi.typing.GenericCredential");
            return g_variant_builder_end(&attributes);
        }
        if (name == "Label") return g_variant_new_string(self->target_.c_str());
        return g_variant_new_uint64(0);
    }

    std::atomic<Mode> mode_;
    const std::string target_;
    const std::string user_;
    const std::string secret_;
    GMainContext* const context_;
    GMainLoop* const loop_;
    std::thread thread_;
    GDBusConnection* connection_ = nullptr;
    std::vector<GDBusNodeInfo*> nodes_;
    bool owns_ = false;
    std::atomic<int> calls_{0};
};

// GNOME Keyring's login collection unlocked with its password, as the desktop's login does it
// (through the daemon's own unlock interface, over a plain session of a connection of its own);
// an empty text, or what failed.
inline std::string unlock_gnome_keyring(const std::string& address, const std::string& password) {
    GDBusConnection* connection = open_bus_connection(address);
    if (connection == nullptr) return "no connection to the bus";
    auto call = [&](const char* path, const char* interface, const char* method, GVariant* args,
                    std::string& failure) -> GVariant* {
        GError* error = nullptr;
        GVariant* reply = g_dbus_connection_call_sync(connection, "org.freedesktop.secrets", path, interface, method,
                                                      args, nullptr, G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, &error);
        if (reply == nullptr) {
            failure = std::string(method) + ": " + (error != nullptr ? error->message : "failed");
            if (error != nullptr) g_error_free(error);
        }
        return reply;
    };
    std::string failure;
    GVariant* opened = call("/org/freedesktop/secrets", "org.freedesktop.Secret.Service", "OpenSession",
                            g_variant_new("(sv)", "plain", g_variant_new_string("")), failure);
    if (opened != nullptr) {
        GVariant* output = nullptr;
        const char* session = nullptr;
        g_variant_get(opened, "(v&o)", &output, &session);
        GVariant* secret =
            g_variant_new("(o@ay@ays)", session, g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, "", 0, 1),
                          g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, password.data(), password.size(), 1),
                          "text/plain");
        GVariant* unlocked =
            call("/org/freedesktop/secrets", "org.gnome.keyring.InternalUnsupportedGuiltRiddenInterface",
                 "UnlockWithMasterPassword",
                 g_variant_new("(o@(oayays))", "/org/freedesktop/secrets/collection/login", secret), failure);
        if (unlocked != nullptr) g_variant_unref(unlocked);
        g_variant_unref(output);
        g_variant_unref(opened);
    }
    g_dbus_connection_close_sync(connection, nullptr, nullptr);
    g_object_unref(connection);
    return failure;
}

}  // namespace orvi::testing
