// Resource notifications the local models listen to: memory running low (and recovering), and
// the system's power saving. Each is an interface with a simulated implementation for tests and
// a Linux one: memory from /proc/meminfo (MemAvailable) and /proc/pressure/memory with
// hysteresis, power saving from power-profiles-daemon over the system D-Bus.
#pragma once

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

namespace orvi::platform {

enum class MemoryLevel { Low, High };

class MemoryNotifications {
public:
    virtual ~MemoryNotifications() = default;
    // Blocks until memory is at `level`; false when the wait failed or the source was closed.
    virtual bool wait(MemoryLevel level) = 0;
    // Whether memory is low now; none when it cannot be read.
    virtual std::optional<bool> query_low() = 0;
    // Ends every wait, now and later, with false.
    virtual void close() = 0;
};

// Memory is low below 5 % MemAvailable of MemTotal (at most 512 MiB) or with more than 40 % of
// the last 10 s stalled on memory; it counts as recovered above 10 % (at least 1 GiB, if the
// machine has it) with less than 10 % stalled. Between the two the previous state holds.
struct MemoryReading {
    std::uint64_t total_kib = 0;
    std::uint64_t available_kib = 0;
    std::optional<double> stall_avg10;  // "some avg10" of /proc/pressure/memory
};
std::optional<MemoryReading> parse_memory_reading(std::string_view meminfo, std::string_view pressure);
bool memory_is_low(const MemoryReading& reading, bool was_low);

// Polls the two files (every `interval`).
std::unique_ptr<MemoryNotifications> open_proc_memory_notifications(
    std::filesystem::path proc_root = "/proc", std::chrono::milliseconds interval = std::chrono::milliseconds(2000));

// A memory state a test sets.
class SimulatedMemoryNotifications final : public MemoryNotifications {
public:
    void set_low(bool low);
    bool wait(MemoryLevel level) override;
    std::optional<bool> query_low() override;
    void close() override;

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool low_ = false;
    bool closed_ = false;
};

class PowerSaving {
public:
    virtual ~PowerSaving() = default;
    // Whether power saving is on; none when the service cannot tell.
    virtual std::optional<bool> read() = 0;
    // Blocks until the status may have changed; false when the source is gone or closed.
    virtual bool wait_for_change() = 0;
    virtual void close() = 0;
};

// power-profiles-daemon: on while the active profile is "power-saver". Without a system bus
// or the daemon, read() answers none and wait_for_change() false.
std::unique_ptr<PowerSaving> open_power_profiles();

class SimulatedPowerSaving final : public PowerSaving {
public:
    void set(bool on);
    std::optional<bool> read() override;
    bool wait_for_change() override;
    void close() override;

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool on_ = false;
    std::uint64_t version_ = 0, seen_ = 0;
    bool closed_ = false;
};

}  // namespace orvi::platform
