// AT-SPI2 backing of the accessibility tree, spoken over D-Bus on private GDBus connections of our
// own. The program is itself a GTK program whose accessibility bridge keeps a libdbus connection
// to the accessibility bus on GTK's main loop; libatspi would share that connection (and its
// main-loop glue) with the bridge, so nothing here uses libatspi, libdbus or the process-wide
// GDBus buses.
//
// One service for the process holds one connection to the accessibility bus and one thread of
// ours with its own main context, on which the focus and text-changed signals arrive. GDBus
// connections are thread-safe: every method call is made on the caller's thread, with a time
// limit, and calls of several threads proceed side by side. The focused element is the last one
// that reported gaining the focus (a bounded search of the tree finds it at start). Every wait on
// a bus has a limit, so a missing or silent accessibility bus makes the backing unavailable.
#include <gio/gio.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "platform/detail/accessibility.hpp"

namespace orvi::platform {

namespace {

using namespace std::chrono_literals;

// Each call on an element.
constexpr int kCallTimeoutMs = 800;
// Connecting to a bus (address, authentication).
constexpr int kConnectTimeoutMs = 3000;
// Calls at start, which may first start the accessibility bus or its registry.
constexpr int kStartCallTimeoutMs = 5000;
// The address asked of a launcher that already runs: it answers at once when it works.
constexpr int kRunningLauncherTimeoutMs = 1000;
constexpr int kSearchLimit = 1500;
constexpr auto kSearchTime = 3s;
// The search of one program's tree when its focus went unannounced: well inside the observer's
// reply time.
constexpr auto kOwnSearchTime = 100ms;

constexpr const char* kRegistry = "org.a11y.atspi.Registry";
constexpr const char* kRootPath = "/org/a11y/atspi/accessible/root";
constexpr const char* kNullPath = "/org/a11y/atspi/null";
constexpr const char* kAccessibleInterface = "org.a11y.atspi.Accessible";
constexpr const char* kTextInterface = "org.a11y.atspi.Text";
constexpr const char* kEventInterface = "org.a11y.atspi.Event.Object";
constexpr const char* kFocusEvent = "object:state-changed:focused";
constexpr const char* kTextEvent = "object:text-changed";

// AT-SPI2 role and state numbers.
enum Role : std::uint32_t {
    kRoleCheckBox = 7,
    kRolePasswordText = 40,
    kRolePushButton = 43,
    kRoleRadioButton = 44,
    kRoleTerminal = 60,
    kRoleText = 61,
    kRoleToggleButton = 62,
    kRoleParagraph = 73,
    kRoleEditbar = 77,
    kRoleEntry = 79,
    kRoleDocumentFrame = 82,
    kRoleDocumentText = 94,
    kRoleDocumentWeb = 95,
    kRoleDocumentEmail = 96,
};
enum StateBit : unsigned {
    kStateEditable = 7,
    kStateEnabled = 8,
    kStateFocusable = 11,
    kStateFocused = 12,
    kStateShowing = 25,
    kStateSingleLine = 26,
};
constexpr std::uint32_t kGranularityLine = 3;
// The characters GTK draws in place of a hidden entry's text (its candidates, then '*'), and the
// longest such text that is taken for a masked one.
constexpr std::string_view kMaskCharacters[] = {"\u25CF", "\u2022", "\u2731", "\u273A", "*"};
constexpr std::int64_t kMaskedTextLimit = 256;

bool only_mask_characters(std::string_view text) {
    while (!text.empty()) {
        const auto mask = std::find_if(std::begin(kMaskCharacters), std::end(kMaskCharacters),
                                       [&](std::string_view m) { return text.substr(0, m.size()) == m; });
        if (mask == std::end(kMaskCharacters)) return false;
        text.remove_prefix(mask->size());
    }
    return true;
}

struct VariantUnref {
    void operator()(GVariant* v) const { g_variant_unref(v); }
};
using Variant = std::unique_ptr<GVariant, VariantUnref>;

std::string error_text(GError* error, const std::string& fallback) {
    std::string out = fallback;
    if (error) {
        if (g_error_matches(error, G_IO_ERROR, G_IO_ERROR_TIMED_OUT)) {
            out = "accessibility_timeout";
        } else if (error->message) {
            out = error->message;
        }
        g_error_free(error);
    }
    return out;
}

// The error of a call at start, where a time-out means the peer is silent.
std::string start_error(GError* error, const char* fallback) {
    if (error && g_error_matches(error, G_IO_ERROR, G_IO_ERROR_TIMED_OUT)) {
        g_error_free(error);
        return "no answer within " + std::to_string(kStartCallTimeoutMs) + " ms";
    }
    return error_text(error, fallback);
}

std::string unavailable(const std::string& why) { return std::string(kAccessibilityBusUnavailable) + ": " + why; }

// Why a bus was found silent, by the address asked (the session bus for its org.a11y.Bus, or the
// accessibility bus itself), once a call at start got no answer: later starts answer with it at
// once instead of waiting on that bus again.
std::mutex g_silent_mutex;
std::map<std::string, std::string, std::less<>> g_silent_buses;

std::optional<std::string> silent_bus(std::string_view address) {
    std::lock_guard<std::mutex> lk(g_silent_mutex);
    // The address given when the start found no bus stands for the bus found silent then.
    if (address == kNoAccessibilityBusAddress) {
        if (g_silent_buses.empty()) return unavailable("switched off at start");
        return g_silent_buses.begin()->second;
    }
    const auto found = g_silent_buses.find(address);
    if (found == g_silent_buses.end()) return std::nullopt;
    return found->second;
}

std::string remember_silent(const std::string& address, std::string why) {
    std::lock_guard<std::mutex> lk(g_silent_mutex);
    g_silent_buses.emplace(address, why);
    return why;
}

bool timed_out(GError* error) { return error && g_error_matches(error, G_IO_ERROR, G_IO_ERROR_TIMED_OUT); }

std::optional<std::string> session_bus_address() {
    if (const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS"); address && *address) return address;
    std::vector<std::string> sockets;
    if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && *runtime) {
        sockets.push_back(std::string(runtime) + "/bus");
    }
    sockets.push_back("/run/user/" + std::to_string(::getuid()) + "/bus");
    for (const auto& socket : sockets) {
        std::error_code ec;
        if (!std::filesystem::is_socket(socket, ec)) continue;
        gchar* escaped = g_dbus_address_escape_value(socket.c_str());
        std::string out = std::string("unix:path=") + escaped;
        g_free(escaped);
        return out;
    }
    return std::nullopt;
}

// Opens a private connection to the message bus at `address`, on the calling thread, whose
// thread-default main context is `context`. Authentication and the bus's greeting each get a
// time limit: GDBus's own greeting of a message-bus connection would wait 25 s and cannot be
// cancelled, so the greeting is sent here. `silent` is set when the bus let a limit pass.
Result<GDBusConnection*> open_bus(GMainContext* context, const std::string& address, bool* silent = nullptr) {
    struct Pending {
        GDBusConnection* connection = nullptr;
        GError* error = nullptr;
        bool done = false;
    } pending;
    GCancellable* cancellable = g_cancellable_new();
    g_dbus_connection_new_for_address(
        address.c_str(), G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT, nullptr, cancellable,
        [](GObject*, GAsyncResult* result, gpointer data) {
            auto* p = static_cast<Pending*>(data);
            p->connection = g_dbus_connection_new_for_address_finish(result, &p->error);
            p->done = true;
        },
        &pending);
    GSource* limit = g_timeout_source_new(kConnectTimeoutMs);
    g_source_set_callback(
        limit,
        [](gpointer data) -> gboolean {
            g_cancellable_cancel(static_cast<GCancellable*>(data));
            return G_SOURCE_REMOVE;
        },
        cancellable, nullptr);
    g_source_attach(limit, context);
    // A cancelled connection attempt ends at once, so this wait ends soon after the limit.
    while (!pending.done) g_main_context_iteration(context, TRUE);
    g_source_destroy(limit);
    g_source_unref(limit);
    const bool cancelled = g_cancellable_is_cancelled(cancellable);
    g_object_unref(cancellable);
    if (!pending.connection) {
        if (cancelled) {
            if (pending.error) g_error_free(pending.error);
            if (silent) *silent = true;
            return fail("no answer within " + std::to_string(kConnectTimeoutMs) + " ms");
        }
        return fail(error_text(pending.error, "cannot connect"));
    }
    GError* error = nullptr;
    GVariant* hello = g_dbus_connection_call_sync(pending.connection, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                  "org.freedesktop.DBus", "Hello", nullptr, G_VARIANT_TYPE("(s)"),
                                                  G_DBUS_CALL_FLAGS_NONE, kStartCallTimeoutMs, nullptr, &error);
    if (!hello) {
        if (silent && timed_out(error)) *silent = true;
        g_dbus_connection_close_sync(pending.connection, nullptr, nullptr);
        g_object_unref(pending.connection);
        return fail("the bus did not greet: " + start_error(error, "no answer"));
    }
    g_variant_unref(hello);
    return pending.connection;
}

void close_bus(GDBusConnection* connection) {
    if (!connection) return;
    g_dbus_connection_close_sync(connection, nullptr, nullptr);
    g_object_unref(connection);
}

// Whether `name` has an owner on the bus (the bus itself answers).
bool name_has_owner(GDBusConnection* connection, const char* name) {
    GVariant* reply =
        g_dbus_connection_call_sync(connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                    "NameHasOwner", g_variant_new("(s)", name), G_VARIANT_TYPE("(b)"),
                                    G_DBUS_CALL_FLAGS_NONE, kStartCallTimeoutMs, nullptr, nullptr);
    if (!reply) return false;
    gboolean owned = FALSE;
    g_variant_get(reply, "(b)", &owned);
    g_variant_unref(reply);
    return owned == TRUE;
}

// The accessibility bus's address: AT_SPI_BUS_ADDRESS, else what the session bus's org.a11y.Bus
// gives (which may start the accessibility bus first). A bus found silent before is not asked.
Result<std::string> accessibility_bus_address(GMainContext* context) {
    if (const char* address = std::getenv("AT_SPI_BUS_ADDRESS"); address && *address) {
        if (auto silent = silent_bus(address)) return fail(*silent);
        return std::string(address);
    }
    const auto session = session_bus_address();
    if (!session) return fail(unavailable("no session bus"));
    if (auto silent = silent_bus(*session)) return fail(*silent);
    auto connection = open_bus(context, *session);
    if (!connection) return fail(unavailable("the session bus did not answer (" + connection.error() + ")"));
    // A launcher that runs already has the address at hand; only one the bus starts now needs longer.
    const int limit_ms = name_has_owner(*connection, "org.a11y.Bus") ? kRunningLauncherTimeoutMs : kStartCallTimeoutMs;
    GError* error = nullptr;
    GVariant* reply =
        g_dbus_connection_call_sync(*connection, "org.a11y.Bus", "/org/a11y/bus", "org.a11y.Bus", "GetAddress", nullptr,
                                    G_VARIANT_TYPE("(s)"), G_DBUS_CALL_FLAGS_NONE, limit_ms, nullptr, &error);
    close_bus(*connection);
    if (!reply && timed_out(error)) {
        g_error_free(error);
        return fail(remember_silent(*session, unavailable("the session bus gave no accessibility bus (no answer within " +
                                                          std::to_string(limit_ms) + " ms)")));
    }
    if (!reply) return fail(unavailable("the session bus gave no accessibility bus (" + start_error(error, "no answer") + ")"));
    const gchar* address = nullptr;
    g_variant_get(reply, "(&s)", &address);
    std::string out = address ? address : "";
    g_variant_unref(reply);
    if (out.empty()) return fail(unavailable("the session bus gave an empty accessibility bus address"));
    return out;
}

std::optional<Accessible> reference(GVariant* so) {
    const gchar* bus = nullptr;
    const gchar* path = nullptr;
    g_variant_get(so, "(&s&o)", &bus, &path);
    if (!bus || !*bus || !path || std::string_view(path) == kNullPath) return std::nullopt;
    return Accessible{bus, path};
}

class AtspiService {
public:
    static Result<std::shared_ptr<AtspiService>> instance() {
        static std::mutex mutex;
        static std::weak_ptr<AtspiService> current;
        std::lock_guard<std::mutex> lk(mutex);
        if (auto live = current.lock()) return live;
        auto service = std::shared_ptr<AtspiService>(new AtspiService());
        ORVI_CHECK(service->start());
        current = service;
        return service;
    }

    ~AtspiService() {
        if (thread_.joinable()) {
            stopping_ = true;
            g_main_context_wakeup(context_);
            thread_.join();
        }
        g_main_context_unref(context_);
    }

    // A method call on an element, made on the caller's thread.
    Result<Variant> call(const Accessible& e, const char* interface, const char* method, GVariant* args,
                         const char* reply_type) {
        GError* error = nullptr;
        GVariant* reply = g_dbus_connection_call_sync(bus_, e.bus.c_str(), e.path.c_str(), interface, method, args,
                                                      G_VARIANT_TYPE(reply_type), G_DBUS_CALL_FLAGS_NO_AUTO_START,
                                                      kCallTimeoutMs, nullptr, &error);
        if (!reply) return fail(error_text(error, method));
        return Variant(reply);
    }
    // A property of an element: its value, unboxed.
    Result<Variant> property(const Accessible& e, const char* interface, const char* name) {
        ORVI_TRY(auto reply, call(e, "org.freedesktop.DBus.Properties", "Get", g_variant_new("(ss)", interface, name), "(v)"));
        GVariant* value = nullptr;
        g_variant_get(reply.get(), "(v)", &value);
        return Variant(value);
    }
    Result<std::uint64_t> states(const Accessible& e) {
        ORVI_TRY(auto reply, call(e, kAccessibleInterface, "GetState", nullptr, "(au)"));
        GVariantIter* words = nullptr;
        g_variant_get(reply.get(), "(au)", &words);
        std::uint64_t out = 0;
        guint32 word = 0;
        for (int i = 0; i < 2 && g_variant_iter_next(words, "u", &word); ++i) out |= static_cast<std::uint64_t>(word) << (32 * i);
        g_variant_iter_free(words);
        return out;
    }
    Result<std::uint32_t> process_id(const Accessible& e) {
        GError* error = nullptr;
        GVariant* reply = g_dbus_connection_call_sync(
            bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "GetConnectionUnixProcessID",
            g_variant_new("(s)", e.bus.c_str()), G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr,
            &error);
        if (!reply) return fail(error_text(error, "process_id"));
        guint32 pid = 0;
        g_variant_get(reply, "(u)", &pid);
        g_variant_unref(reply);
        return static_cast<std::uint32_t>(pid);
    }

    std::optional<Accessible> focused() {
        std::lock_guard<std::mutex> lk(mutex_);
        return focused_;
    }
    // The element each application (bus name) focused last and still holds focused.
    std::vector<Accessible> focused_by_application() {
        std::lock_guard<std::mutex> lk(mutex_);
        std::vector<Accessible> out;
        for (const auto& [name, element] : focused_by_application_) out.push_back(element);
        return out;
    }

    // The element that has the focus in the applications of process `pid`, looked for in their
    // trees: an application whose bridge had not yet learnt of our events when its focus moved
    // never announced it (a program started on a busy machine).
    std::optional<Accessible> search_focus_in(std::uint32_t pid) {
        const auto deadline = std::chrono::steady_clock::now() + kOwnSearchTime;
        auto apps = call(Accessible{kRegistry, kRootPath}, kAccessibleInterface, "GetChildren", nullptr, "(a(so))");
        if (!apps) return std::nullopt;
        GVariant* list = g_variant_get_child_value(apps->get(), 0);
        std::optional<Accessible> found;
        const gsize count = g_variant_n_children(list);
        for (gsize i = 0; i < count && !found && std::chrono::steady_clock::now() < deadline; ++i) {
            GVariant* child = g_variant_get_child_value(list, i);
            auto app = reference(child);
            g_variant_unref(child);
            if (!app) continue;
            auto owner = process_id(*app);
            if (owner && *owner == pid) found = search_focus(*app, 1, deadline);
        }
        g_variant_unref(list);
        return found;
    }

    std::uint64_t add_text_watch(const Accessible& element, std::function<void()> changed) {
        std::lock_guard<std::mutex> lk(mutex_);
        const std::uint64_t id = next_watch_++;
        watches_[id] = {element, std::move(changed)};
        return id;
    }
    // After this returns the watch's callback no longer runs (unless this is its own thread).
    void remove_watch(std::uint64_t id) {
        {
            std::lock_guard<std::mutex> lk(mutex_);
            watches_.erase(id);
        }
        if (std::this_thread::get_id() != thread_.get_id()) {
            std::lock_guard<std::mutex> running(dispatch_);
        }
    }

private:
    AtspiService() : context_(g_main_context_new()) {}

    Status start() {
        std::promise<Status> ready;
        auto started = ready.get_future();
        thread_ = std::thread([this, &ready] { run(ready); });
        Status result = started.get();
        if (!result) thread_.join();
        return result;
    }

    void run(std::promise<Status>& ready) {
        pthread_setname_np(pthread_self(), "orvi-atspi");
        g_main_context_push_thread_default(context_);
        Status opened = open();
        const bool ok = static_cast<bool>(opened);
        ready.set_value(std::move(opened));
        while (ok && !stopping_) g_main_context_iteration(context_, TRUE);
        close();
        g_main_context_pop_thread_default(context_);
    }

    // Service thread: the connection, the signals (whose callbacks run on this thread's
    // context), the events' registration with the registry and the focus now.
    Status open() {
        ORVI_TRY(auto address, accessibility_bus_address(context_));
        bool silent = false;
        auto connection = open_bus(context_, address, &silent);
        if (!connection) {
            std::string why = unavailable("the accessibility bus did not answer (" + connection.error() + ")");
            return fail(silent ? remember_silent(address, std::move(why)) : std::move(why));
        }
        bus_ = *connection;
        for (const char* rule : {"type='signal',interface='org.a11y.atspi.Event.Object',member='StateChanged',arg0='focused'",
                                 "type='signal',interface='org.a11y.atspi.Event.Object',member='TextChanged'"}) {
            GError* error = nullptr;
            GVariant* added = g_dbus_connection_call_sync(bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                          "org.freedesktop.DBus", "AddMatch", g_variant_new("(s)", rule),
                                                          nullptr, G_DBUS_CALL_FLAGS_NONE, kStartCallTimeoutMs, nullptr, &error);
            if (!added) return fail(unavailable("the accessibility bus refused events (" + start_error(error, "AddMatch") + ")"));
            g_variant_unref(added);
        }
        focus_subscription_ = g_dbus_connection_signal_subscribe(bus_, nullptr, kEventInterface, "StateChanged", nullptr,
                                                                 "focused", G_DBUS_SIGNAL_FLAGS_NONE,
                                                                 &AtspiService::on_signal, this, nullptr);
        text_subscription_ = g_dbus_connection_signal_subscribe(bus_, nullptr, kEventInterface, "TextChanged", nullptr,
                                                                nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
                                                                &AtspiService::on_signal, this, nullptr);
        // Applications emit these events only while a client has registered them.
        for (const char* event : {kFocusEvent, kTextEvent}) {
            GError* error = nullptr;
            GVariant* registered = g_dbus_connection_call_sync(
                bus_, kRegistry, "/org/a11y/atspi/registry", "org.a11y.atspi.Registry", "RegisterEvent",
                g_variant_new("(s@ass)", event, g_variant_new_strv(nullptr, 0), ""), nullptr, G_DBUS_CALL_FLAGS_NONE,
                kStartCallTimeoutMs, nullptr, &error);
            if (!registered) return fail("accessibility events unavailable: " + start_error(error, "RegisterEvent"));
            g_variant_unref(registered);
            registered_.push_back(event);
        }
        find_focus();
        return {};
    }

    void close() {
        if (!bus_) return;
        for (const char* event : registered_) {
            GVariant* done = g_dbus_connection_call_sync(bus_, kRegistry, "/org/a11y/atspi/registry", "org.a11y.atspi.Registry",
                                                         "DeregisterEvent", g_variant_new("(s)", event), nullptr,
                                                         G_DBUS_CALL_FLAGS_NO_AUTO_START, kCallTimeoutMs, nullptr, nullptr);
            if (done) g_variant_unref(done);
        }
        if (focus_subscription_) g_dbus_connection_signal_unsubscribe(bus_, focus_subscription_);
        if (text_subscription_) g_dbus_connection_signal_unsubscribe(bus_, text_subscription_);
        close_bus(bus_);
        bus_ = nullptr;
        // Signals already queued find no subscription and are dropped.
        while (g_main_context_iteration(context_, FALSE)) {
        }
    }

    // Service thread: the element that has the focus when the service starts.
    void find_focus() {
        auto found = search_focus(Accessible{kRegistry, kRootPath}, 0, std::chrono::steady_clock::now() + kSearchTime);
        if (!found) return;
        std::lock_guard<std::mutex> lk(mutex_);
        if (!focused_) focused_ = *found;
        focused_by_application_.try_emplace(found->bus, *found);
    }

    // A bounded search below `from` (at `depth` under the root: applications are at 1) for the
    // element that has the focus. Parts not showing below the applications are skipped, as is a
    // node that does not answer, with everything under it.
    std::optional<Accessible> search_focus(const Accessible& from, int depth,
                                           std::chrono::steady_clock::time_point deadline) {
        int visited = 0;
        std::optional<Accessible> found;
        std::function<bool(const Accessible&, int)> walk = [&](const Accessible& node, int level) -> bool {
            if (++visited > kSearchLimit || std::chrono::steady_clock::now() > deadline) return true;
            auto bits = states(node);
            if (!bits) return false;
            if (*bits & (std::uint64_t{1} << kStateFocused)) {
                found = node;
                return true;
            }
            if (level > 1 && !(*bits & (std::uint64_t{1} << kStateShowing))) return false;
            auto children = call(node, kAccessibleInterface, "GetChildren", nullptr, "(a(so))");
            if (!children) return false;
            GVariant* list = g_variant_get_child_value(children->get(), 0);
            const gsize count = g_variant_n_children(list);
            bool done = false;
            for (gsize i = 0; i < count && !done; ++i) {
                GVariant* child = g_variant_get_child_value(list, i);
                if (auto key = reference(child)) done = walk(*key, level + 1);
                g_variant_unref(child);
            }
            g_variant_unref(list);
            return done;
        };
        walk(from, depth);
        return found;
    }

    // Service thread: a focus or text-changed signal of an application's element.
    static void on_signal(GDBusConnection*, const gchar* sender, const gchar* path, const gchar*, const gchar* member,
                          GVariant* args, gpointer data) {
        auto* self = static_cast<AtspiService*>(data);
        if (!sender || !path || !member || !g_variant_is_of_type(args, G_VARIANT_TYPE("(siiva{sv})"))) return;
        const Accessible key{sender, path};
        if (std::string_view(member) == "StateChanged") {
            const gchar* detail = nullptr;
            gint gained = 0;
            g_variant_get_child(args, 0, "&s", &detail);
            g_variant_get_child(args, 1, "i", &gained);
            if (!detail || std::string_view(detail) != "focused") return;
            std::lock_guard<std::mutex> lk(self->mutex_);
            if (gained) {
                self->focused_ = key;
                self->focused_by_application_[key.bus] = key;
            } else {
                if (self->focused_ == key) self->focused_.reset();
                if (auto it = self->focused_by_application_.find(key.bus);
                    it != self->focused_by_application_.end() && it->second == key) {
                    self->focused_by_application_.erase(it);
                }
            }
            return;
        }
        std::lock_guard<std::mutex> running(self->dispatch_);
        std::vector<std::function<void()>> calls;
        {
            std::lock_guard<std::mutex> lk(self->mutex_);
            for (auto& [id, watch] : self->watches_) {
                if (watch.first == key) calls.push_back(watch.second);
            }
        }
        for (auto& c : calls) c();
    }

    GMainContext* context_;
    std::atomic<bool> stopping_{false};
    std::thread thread_;
    // Set on the service thread before the start is reported; fixed from then on.
    GDBusConnection* bus_ = nullptr;
    guint focus_subscription_ = 0;
    guint text_subscription_ = 0;
    std::vector<const char*> registered_;

    std::mutex mutex_;
    std::optional<Accessible> focused_;
    std::map<std::string, Accessible> focused_by_application_;
    std::map<std::uint64_t, std::pair<Accessible, std::function<void()>>> watches_;
    std::uint64_t next_watch_ = 1;
    // Held while watch callbacks run.
    std::mutex dispatch_;
};

class AtspiWatch final : public AccessibleWatch {
public:
    AtspiWatch(std::shared_ptr<AtspiService> service, std::uint64_t id) : service_(std::move(service)), id_(id) {}
    ~AtspiWatch() override { service_->remove_watch(id_); }

private:
    std::shared_ptr<AtspiService> service_;
    std::uint64_t id_;
};

gint32 offset(std::int64_t value) { return static_cast<gint32>(std::clamp<std::int64_t>(value, 0, G_MAXINT32)); }

class AtspiAccessibility final : public Accessibility {
public:
    explicit AtspiAccessibility(std::shared_ptr<AtspiService> service) : s_(std::move(service)) {}

    Result<std::optional<Accessible>> focused_element() override { return s_->focused(); }
    Result<std::optional<Accessible>> focused_element_in(std::uint32_t process_id) override {
        for (const Accessible& element : s_->focused_by_application()) {
            auto owner = s_->process_id(element);
            if (owner && *owner == process_id) return std::optional<Accessible>(element);
        }
        return s_->search_focus_in(process_id);
    }
    Result<std::uint32_t> process_id(const Accessible& e) override { return s_->process_id(e); }
    Result<Accessible> window_element(NativeWindow) override { return fail("window_element_unavailable"); }
    Result<std::optional<Accessible>> parent(const Accessible& e) override {
        ORVI_TRY(auto up, s_->property(e, kAccessibleInterface, "Parent"));
        if (!g_variant_is_of_type(up.get(), G_VARIANT_TYPE("(so)"))) return fail("parent");
        return reference(up.get());
    }
    // GTK gives a hidden entry the password role, but a program that sets the entry's role itself
    // leaves a plain entry whose text is the mask character repeated: the bus has no state or
    // attribute for masking. Such a single-line text counts as masked; an empty one cannot be
    // told from an empty plain entry.
    Result<bool> is_password(const Accessible& e) override {
        ORVI_TRY(auto role, role_number(e));
        if (role == kRolePasswordText) return true;
        auto bits = s_->states(e);
        if (!bits) return fail("states_unavailable");
        if (!((*bits >> kStateSingleLine) & 1u)) return false;
        ORVI_TRY(auto has, has_text(e));
        if (!has) return false;
        ORVI_TRY(auto count, character_count(e));
        if (count <= 0 || count > kMaskedTextLimit) return false;
        ORVI_TRY(auto shown, text(e, TextSpan{0, count}));
        return only_mask_characters(shown);
    }
    Result<AccessibleRole> role(const Accessible& e) override {
        ORVI_TRY(auto role, role_number(e));
        switch (role) {
            case kRoleText:
            case kRoleEntry:
            case kRoleParagraph:
            case kRoleEditbar:
            case kRoleTerminal: return AccessibleRole::Edit;
            case kRoleDocumentText:
            case kRoleDocumentFrame:
            case kRoleDocumentWeb:
            case kRoleDocumentEmail: return AccessibleRole::Document;
            case kRoleCheckBox:
            case kRolePushButton:
            case kRoleRadioButton:
            case kRoleToggleButton: return AccessibleRole::Button;
            default: return AccessibleRole::Other;
        }
    }
    Result<bool> state(const Accessible& e, AccessibleState state) override {
        const unsigned bit = state == AccessibleState::Enabled     ? kStateEnabled
                             : state == AccessibleState::Focusable ? kStateFocusable
                             : state == AccessibleState::Focused   ? kStateFocused
                             : state == AccessibleState::Editable  ? kStateEditable
                                                                   : kStateShowing;
        auto bits = s_->states(e);
        if (!bits) return fail("states_unavailable");
        const bool present = (*bits >> bit) & 1u;
        return state == AccessibleState::Offscreen ? !present : present;
    }
    // AT-SPI2 text fields have no separate value.
    Result<std::optional<bool>> value_read_only(const Accessible&) override { return std::optional<bool>(); }
    Result<std::string> value(const Accessible&) override { return fail("value_unavailable"); }
    Result<bool> has_text(const Accessible& e) override {
        ORVI_TRY(auto reply, s_->call(e, kAccessibleInterface, "GetInterfaces", nullptr, "(as)"));
        GVariantIter* names = nullptr;
        g_variant_get(reply.get(), "(as)", &names);
        bool found = false;
        const gchar* name = nullptr;
        while (!found && g_variant_iter_next(names, "&s", &name)) found = std::string_view(name) == kTextInterface;
        g_variant_iter_free(names);
        return found;
    }
    Result<std::int64_t> character_count(const Accessible& e) override {
        ORVI_TRY(auto count, s_->property(e, kTextInterface, "CharacterCount"));
        if (!g_variant_is_of_type(count.get(), G_VARIANT_TYPE_INT32)) return fail("character_count");
        return static_cast<std::int64_t>(g_variant_get_int32(count.get()));
    }
    Result<std::string> text(const Accessible& e, TextSpan span) override {
        ORVI_TRY(auto reply, s_->call(e, kTextInterface, "GetText", g_variant_new("(ii)", offset(span.start), offset(span.end)), "(s)"));
        const gchar* got = nullptr;
        g_variant_get(reply.get(), "(&s)", &got);
        return std::string(got ? got : "");
    }
    Result<std::vector<TextSpan>> selections(const Accessible& e) override {
        ORVI_TRY(auto count, s_->call(e, kTextInterface, "GetNSelections", nullptr, "(i)"));
        gint32 n = 0;
        g_variant_get(count.get(), "(i)", &n);
        std::vector<TextSpan> out;
        for (gint32 i = 0; i < n; ++i) {
            ORVI_TRY(auto range, s_->call(e, kTextInterface, "GetSelection", g_variant_new("(i)", i), "(ii)"));
            gint32 start = 0, end = 0;
            g_variant_get(range.get(), "(ii)", &start, &end);
            out.push_back({start, end});
        }
        if (out.empty()) {
            ORVI_TRY(auto caret, s_->property(e, kTextInterface, "CaretOffset"));
            if (!g_variant_is_of_type(caret.get(), G_VARIANT_TYPE_INT32)) return fail("caret");
            const std::int64_t at = g_variant_get_int32(caret.get());
            out.push_back({at, at});
        }
        return out;
    }
    Result<std::optional<bool>> read_only(const Accessible& e, TextSpan) override {
        auto bits = s_->states(e);
        if (!bits) return fail("states_unavailable");
        return std::optional<bool>(!((*bits >> kStateEditable) & 1u));
    }
    Result<TextSpan> line_at(const Accessible& e, std::int64_t at) override {
        ORVI_TRY(auto reply, s_->call(e, kTextInterface, "GetStringAtOffset", g_variant_new("(iu)", offset(at), kGranularityLine),
                                      "(sii)"));
        gint32 start = 0, end = 0;
        g_variant_get(reply.get(), "(&sii)", nullptr, &start, &end);
        return TextSpan{start, end};
    }
    Status select(const Accessible& e, TextSpan span) override {
        Result<Variant> done = fail("select");
        if (span.start == span.end) {
            done = s_->call(e, kTextInterface, "SetCaretOffset", g_variant_new("(i)", offset(span.start)), "(b)");
        } else {
            ORVI_TRY(auto count, s_->call(e, kTextInterface, "GetNSelections", nullptr, "(i)"));
            gint32 n = 0;
            g_variant_get(count.get(), "(i)", &n);
            done = n > 0 ? s_->call(e, kTextInterface, "SetSelection",
                                    g_variant_new("(iii)", 0, offset(span.start), offset(span.end)), "(b)")
                         : s_->call(e, kTextInterface, "AddSelection", g_variant_new("(ii)", offset(span.start), offset(span.end)),
                                    "(b)");
        }
        if (!done) return fail(done.error());
        gboolean ok = FALSE;
        g_variant_get(done->get(), "(b)", &ok);
        if (!ok) return fail("select");
        return {};
    }
    Result<std::unique_ptr<AccessibleWatch>> watch_text(const Accessible& e, std::function<void()> changed) override {
        ORVI_TRY(auto text, has_text(e));
        if (!text) return fail("text_unavailable");
        const std::uint64_t id = s_->add_text_watch(e, std::move(changed));
        return std::unique_ptr<AccessibleWatch>(std::make_unique<AtspiWatch>(s_, id));
    }
    Result<std::unique_ptr<AccessibleWatch>> watch_value(const Accessible&,
                                                         std::function<void(std::optional<std::string>)>) override {
        return fail("value_events_unavailable");
    }

private:
    Result<std::uint32_t> role_number(const Accessible& e) {
        ORVI_TRY(auto reply, s_->call(e, kAccessibleInterface, "GetRole", nullptr, "(u)"));
        guint32 role = 0;
        g_variant_get(reply.get(), "(u)", &role);
        return static_cast<std::uint32_t>(role);
    }

    std::shared_ptr<AtspiService> s_;
};

}  // namespace

Result<std::string> probe_accessibility_bus() {
    GMainContext* context = g_main_context_new();
    g_main_context_push_thread_default(context);
    Result<std::string> out = accessibility_bus_address(context);
    if (out) {
        const std::string address = *out;
        bool silent = false;
        auto connection = open_bus(context, address, &silent);
        if (connection) {
            close_bus(*connection);
        } else {
            std::string why = unavailable("the accessibility bus did not answer (" + connection.error() + ")");
            out = fail(silent ? remember_silent(address, std::move(why)) : std::move(why));
        }
    }
    g_main_context_pop_thread_default(context);
    g_main_context_unref(context);
    return out;
}

AccessibilityFactory atspi_accessibility_factory() {
    return []() -> Result<std::shared_ptr<Accessibility>> {
        ORVI_TRY(auto service, AtspiService::instance());
        return std::shared_ptr<Accessibility>(std::make_shared<AtspiAccessibility>(service));
    };
}

}  // namespace orvi::platform
