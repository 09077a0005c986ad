// The system's foreground window: which top-level window of the desktop has the keyboard focus,
// and which process owns it. Without a desktop session there is none.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>

namespace orvi::platform {

// A top-level window of the desktop (an X11 window id, a Wayland toplevel handle).
using NativeWindow = std::uint64_t;

class ForegroundWindows {
public:
    virtual ~ForegroundWindows() = default;
    virtual std::optional<NativeWindow> foreground_window() const = 0;
    // The owning process and thread; zero when unknown.
    struct Owner {
        std::uint32_t process_id = 0;
        std::uint32_t thread_id = 0;
    };
    virtual Owner owner_of(NativeWindow window) const = 0;
};

// The headless desktop: no window ever has the focus.
class NoForegroundWindows final : public ForegroundWindows {
public:
    std::optional<NativeWindow> foreground_window() const override { return std::nullopt; }
    Owner owner_of(NativeWindow) const override { return {}; }
};

class SimulatedForegroundWindows final : public ForegroundWindows {
public:
    std::optional<NativeWindow> foreground_window() const override {
        std::lock_guard<std::mutex> lk(mutex_);
        return foreground_;
    }
    Owner owner_of(NativeWindow window) const override {
        std::lock_guard<std::mutex> lk(mutex_);
        auto it = owners_.find(window);
        return it == owners_.end() ? Owner{} : it->second;
    }
    void set_foreground(std::optional<NativeWindow> window, Owner owner = {}) {
        std::lock_guard<std::mutex> lk(mutex_);
        foreground_ = window;
        if (window) owners_[*window] = owner;
    }

private:
    mutable std::mutex mutex_;
    std::optional<NativeWindow> foreground_;
    std::map<NativeWindow, Owner> owners_;
};

// The process that owns the foreground window, when both its thread and process ids are known.
std::optional<std::uint32_t> current_foreground_target(const ForegroundWindows& windows);

}  // namespace orvi::platform
