// System colours: the accent colour, colour prevalence, light or dark app mode and high
// contrast, kept as the last reading in a process-wide cache, written to the settings store
// (key "systemColors") for the next start, and announced to every window on change.
//
// State: the cache (absent until the first reading) and the store state, one of
//   stale  (the cache changed since the last store write; the start)
//   saved  (the last store write succeeded)
//   failed (with the error of the last store write)
// Lock order: the cache lock is released before the store-state lock is taken; the store
// state is held across a whole refresh write, so two refreshes write one after the other.
#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "base/json.hpp"
#include "base/result.hpp"
#include "platform/platform.hpp"

namespace orvi::desktop {

inline constexpr const char* kDefaultAccent = "#1A73E8";
inline constexpr const char* kSystemColorsKey = "systemColors";
inline constexpr const char* kSystemColorsChangedEvent = "system-colors-changed";

struct SystemColors {
    std::string accent = kDefaultAccent;
    bool color_prevalence = false;
    bool apps_use_light_theme = true;
    bool high_contrast = false;

    bool operator==(const SystemColors&) const = default;
    OrderedJson to_json() const;
};

SystemColors read_system_colors(const platform::SystemAppearance& appearance);

class SystemColorsService {
public:
    // Writes the colour object under "systemColors" of settings.json and saves the store.
    using StoreWriter = std::function<Status(const OrderedJson& colors)>;
    // Runs a job in the background (the async runtime's blocking pool).
    using Background = std::function<void(std::function<void()>)>;
    // Emits `system-colors-changed` to all windows.
    using Announcer = std::function<void(const SystemColors&)>;

    SystemColorsService(platform::SystemAppearance& appearance, StoreWriter write_store, Background background);

    SystemColors read_and_cache();
    // The cached reading (or a fresh one); every call starts a background store write whose
    // failure is ignored.
    SystemColors get_cached();
    // A fresh reading written to the cache and the store.
    Status refresh();
    // Watcher thread body: announces each reading that differs from this watcher's last.
    void watch(platform::AppearanceGroup group, const Announcer& announce);

    std::optional<SystemColors> cached() const;

private:
    enum class StoreState { Stale, Saved, Failed };

    platform::SystemAppearance& appearance_;
    StoreWriter write_store_;
    Background background_;
    mutable std::mutex cache_mutex_;
    std::optional<SystemColors> cache_;
    std::mutex store_mutex_;
    StoreState store_state_ = StoreState::Stale;
    std::string store_error_;
};

}  // namespace orvi::desktop
