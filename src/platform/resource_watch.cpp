/*
 * Turns memory pressure and the power-saver profile into yes/no answers that callers can query or
 * block on. Memory figures are read from text files at an interval, parsed into a MemoryReading
 * and judged by memory_is_low, which also takes the previous answer so that the state does not
 * flicker. The power profile is asked for over D-Bus, and its change signals are awaited in a
 * private main context. The simulated versions replace both sources with values set by hand. In
 * each implementation close() is what ends a blocked wait, and nothing here undoes it.
 */
#include "platform/detail/resource_watch.hpp"

#include <gio/gio.h>

#include <atomic>
#include <charconv>
#include <fstream>
#include <sstream>
#include <string>

namespace orvi::platform {

namespace {

// Reads the number after "key:", so "MemTotal:   16384 kB" gives 16384 and the unit is ignored. A
// missing line or a missing number gives an empty result, not 0.
std::optional<std::uint64_t> meminfo_value(std::string_view text, std::string_view key) {
    std::size_t at = 0;
    while ((at = text.find(key, at)) != std::string_view::npos) {
        // The key must begin a line and be followed directly by a colon, so a longer name that
        // merely contains it, such as "MemTotalX:", is passed over.
        if ((at == 0 || text[at - 1] == '\n') && at + key.size() < text.size() && text[at + key.size()] == ':') break;
        at += key.size();
    }
    if (at == std::string_view::npos) return std::nullopt;
    std::size_t p = at + key.size() + 1;
    while (p < text.size() && text[p] == ' ') ++p;
    std::uint64_t value = 0;
    auto [end, ec] = std::from_chars(text.data() + p, text.data() + text.size(), value);
    if (ec != std::errc() || end == text.data() + p) return std::nullopt;
    return value;
}

// A file that cannot be opened reads as empty text. The parser then treats missing pressure data
// as optional and missing memory figures as no reading.
std::string read_text(const std::filesystem::path& path) {
    std::ifstream in(path);
    if (!in) return {};
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// wait and query_low share low_, so each of them moves the same hysteresis state forward; mutex_
// guards it together with closed_.
class ProcMemoryNotifications final : public MemoryNotifications {
public:
    ProcMemoryNotifications(std::filesystem::path root, std::chrono::milliseconds interval)
        : root_(std::move(root)), interval_(interval) {}

    // Waits for a state, not for a change: it returns true at once when the level already holds.
    // False means closed or no usable memory figures.
    bool wait(MemoryLevel level) override {
        std::unique_lock lock(mutex_);
        for (;;) {
            if (closed_) return false;
            const auto reading = read_now();
            if (!reading) return false;
            low_ = memory_is_low(*reading, low_);
            if (low_ == (level == MemoryLevel::Low)) return true;
            // The mutex is released during the sleep, which lets query_low and close run. Closing
            // ends the sleep early; otherwise the interval passes and the files are read again.
            changed_.wait_for(lock, interval_, [&] { return closed_; });
        }
    }
    std::optional<bool> query_low() override {
        std::lock_guard lock(mutex_);
        const auto reading = read_now();
        if (!reading) return std::nullopt;
        low_ = memory_is_low(*reading, low_);
        return low_;
    }
    void close() override {
        std::lock_guard lock(mutex_);
        closed_ = true;
        changed_.notify_all();
    }

private:
    std::optional<MemoryReading> read_now() const {
        return parse_memory_reading(read_text(root_ / "meminfo"), read_text(root_ / "pressure" / "memory"));
    }
    std::filesystem::path root_;
    std::chrono::milliseconds interval_;
    std::mutex mutex_;
    std::condition_variable changed_;
    bool low_ = false;
    bool closed_ = false;
};

// The one string serves as bus name, as the interface that owns the property, and as the first
// signal argument to match in the subscription.
constexpr const char* kPpdName = "net.hadess.PowerProfiles";
constexpr const char* kPpdPath = "/net/hadess/PowerProfiles";

class PowerProfiles final : public PowerSaving {
public:
    // Takes over the caller's reference, which the destructor drops. A null bus is allowed: read()
    // then gives an empty result and wait_for_change() returns false.
    explicit PowerProfiles(GDBusConnection* bus) : bus_(bus) {}
    ~PowerProfiles() override {
        if (bus_) g_object_unref(bus_);
    }
    // An empty result means unknown, as distinct from not saving: no bus, no reply within 1000 ms,
    // or a property that is not a string.
    std::optional<bool> read() override {
        if (!bus_) return std::nullopt;
        GError* error = nullptr;
        GVariant* reply = g_dbus_connection_call_sync(bus_, kPpdName, kPpdPath, "org.freedesktop.DBus.Properties", "Get",
                                                      g_variant_new("(ss)", kPpdName, "ActiveProfile"),
                                                      G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE, 1000, nullptr, &error);
        if (!reply) {
            g_clear_error(&error);
            return std::nullopt;
        }
        GVariant* value = nullptr;
        // Unpacking "v" yields a new reference to the inner value, so the reply can be dropped
        // right away and value needs its own unref.
        g_variant_get(reply, "(v)", &value);
        g_variant_unref(reply);
        std::optional<bool> out;
        if (value && g_variant_is_of_type(value, G_VARIANT_TYPE_STRING)) {
            out = std::string(g_variant_get_string(value, nullptr)) == "power-saver";
        }
        if (value) g_variant_unref(value);
        return out;
    }
    // True says that some property of the interface changed, not which one, so the caller has to
    // call read() for the new state.
    bool wait_for_change() override {
        if (!bus_ || g_dbus_connection_is_closed(bus_) || closed_.load()) return false;
        bool changed = false;
        GMainContext* context = g_main_context_new();
        // Signals go to the context that is the thread default at subscription time. Pushing it
        // first makes the callback run inside the loop below on this thread, which is why changed
        // can be a plain bool.
        g_main_context_push_thread_default(context);
        const guint subscription = g_dbus_connection_signal_subscribe(
            bus_, kPpdName, "org.freedesktop.DBus.Properties", "PropertiesChanged", kPpdPath, kPpdName,
            G_DBUS_SIGNAL_FLAGS_NONE,
            [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant*, gpointer data) {
                *static_cast<bool*>(data) = true;
            },
            &changed, nullptr);
        // close() only sets a flag and does not wake the context. The one-second tick ends the
        // blocking iteration so that the loop looks at closed_ and the connection again.
        GSource* tick = g_timeout_source_new_seconds(1);
        g_source_set_callback(tick, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr, nullptr);
        g_source_attach(tick, context);
        bool alive = true;
        while (!changed && (alive = !g_dbus_connection_is_closed(bus_) && !closed_.load())) {
            g_main_context_iteration(context, TRUE);
        }
        g_source_destroy(tick);
        g_source_unref(tick);
        // The callback writes to a local variable, so the subscription has to end before this
        // function returns.
        g_dbus_connection_signal_unsubscribe(bus_, subscription);
        g_main_context_pop_thread_default(context);
        g_main_context_unref(context);
        return alive && changed;
    }
    void close() override { closed_.store(true); }

private:
    GDBusConnection* bus_;
    std::atomic<bool> closed_{false};
};

}  // namespace

// Both memory figures are required and a total of zero is refused, while the pressure text may be
// empty or unusable and then only leaves stall_avg10 unset.
std::optional<MemoryReading> parse_memory_reading(std::string_view meminfo, std::string_view pressure) {
    const auto total = meminfo_value(meminfo, "MemTotal");
    const auto available = meminfo_value(meminfo, "MemAvailable");
    if (!total || !available || *total == 0) return std::nullopt;
    MemoryReading out{*total, *available, std::nullopt};
    if (pressure.rfind("some ", 0) == 0) {
        const auto at = pressure.find("avg10=");
        if (at != std::string_view::npos) {
            try {
                // For "some avg10=12.50 avg60=3.00" the six characters of "avg10=" are skipped and
                // stod stops at the space, giving 12.5. Text that is not a number throws and
                // leaves the field unset.
                out.stall_avg10 = std::stod(std::string(pressure.substr(at + 6, 16)));
            } catch (...) {
            }
        }
    }
    return out;
}

// Two limits form a band in which the previous answer stands. With 16777216 KiB in total, low
// begins under 524288 KiB and ends above 1677721 KiB; with 2097152 KiB the limits are 104857 and
// 524288. A stall over 40 also means low, and one of 10 or more prevents leaving it.
bool memory_is_low(const MemoryReading& r, bool was_low) {
    const std::uint64_t low_limit = std::min<std::uint64_t>(r.total_kib / 20, 512 * 1024);
    // The cap at a quarter of the total keeps this limit reachable: on a 1 GiB machine, available
    // memory could never exceed the 1 GiB floor.
    const std::uint64_t high_limit = std::min<std::uint64_t>(std::max<std::uint64_t>(r.total_kib / 10, 1024 * 1024), r.total_kib / 4);
    // Without a stall figure, available memory alone decides.
    const double stall = r.stall_avg10.value_or(0.0);
    if (r.available_kib < low_limit || stall > 40.0) return true;
    if (r.available_kib > high_limit && stall < 10.0) return false;
    return was_low;
}

std::unique_ptr<MemoryNotifications> open_proc_memory_notifications(std::filesystem::path proc_root,
                                                                    std::chrono::milliseconds interval) {
    return std::make_unique<ProcMemoryNotifications>(std::move(proc_root), interval);
}

void SimulatedMemoryNotifications::set_low(bool low) {
    std::lock_guard lock(mutex_);
    low_ = low;
    changed_.notify_all();
}
bool SimulatedMemoryNotifications::wait(MemoryLevel level) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return closed_ || low_ == (level == MemoryLevel::Low); });
    // Closing wins even when the wanted level holds at the same moment.
    return !closed_;
}
std::optional<bool> SimulatedMemoryNotifications::query_low() {
    std::lock_guard lock(mutex_);
    return low_;
}
void SimulatedMemoryNotifications::close() {
    std::lock_guard lock(mutex_);
    closed_ = true;
    changed_.notify_all();
}

std::unique_ptr<PowerSaving> open_power_profiles() {
    GError* error = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, &error);
    // Having no system bus is not an error here: the object is still created and reports its state
    // as unknown.
    g_clear_error(&error);
    return std::make_unique<PowerProfiles>(bus);
}

void SimulatedPowerSaving::set(bool on) {
    std::lock_guard lock(mutex_);
    on_ = on;
    // Counts calls rather than differences, so setting the same value again also wakes a waiter.
    ++version_;
    changed_.notify_all();
}
std::optional<bool> SimulatedPowerSaving::read() {
    std::lock_guard lock(mutex_);
    // Marks the present version as seen; wait_for_change blocks only while nothing newer exists.
    seen_ = version_;
    return on_;
}
// Returns at once if set() ran after the last read(), so a change between the two calls is not
// lost. It leaves seen_ alone, so it keeps returning at once until read() is called.
bool SimulatedPowerSaving::wait_for_change() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return closed_ || version_ != seen_; });
    return !closed_;
}
void SimulatedPowerSaving::close() {
    std::lock_guard lock(mutex_);
    closed_ = true;
    changed_.notify_all();
}

}  // namespace orvi::platform
