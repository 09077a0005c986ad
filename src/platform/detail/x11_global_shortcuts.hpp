// Global shortcuts on an X11 display: each accelerator is a passive key grab on the root
// window (for every combination of Caps Lock and Num Lock), so its presses and releases come
// to us whichever window has the focus. A grab another client holds is refused by the server
// ("{accelerator} is held by another program"). Held keys repeat as further presses without
// releases (detectable auto-repeat), as the shortcut handler expects.
// One thread reads the display's events and calls the handlers; registration calls may come
// from any thread.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/result.hpp"
#include "platform/detail/global_shortcuts.hpp"

namespace orvi::platform {

class X11GlobalShortcuts final : public platform::GlobalShortcuts {
public:
    // Connects to `display_name` (empty: $DISPLAY). Error: "X display {name} could not be
    // opened" when there is no display to connect to.
    static Result<std::unique_ptr<X11GlobalShortcuts>> open(const std::string& display_name = {});
    ~X11GlobalShortcuts() override;

    Status register_shortcut(std::string_view accelerator, platform::ShortcutHandler handler) override;
    Status register_all(const std::vector<std::string>& accelerators, platform::ShortcutHandler handler) override;
    Status unregister(std::string_view accelerator) override;
    Status unregister_all() override;
    bool is_registered(std::string_view accelerator) const override;
    // Connected to a display: available.
    ShortcutAvailability availability() const override { return {}; }

    struct Impl;

private:
    explicit X11GlobalShortcuts(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

// A service for sessions without an X display (Wayland, no desktop): every registration is
// refused with `reason`, so each shortcut carries the "occupied" warning.
class UnavailableGlobalShortcuts final : public platform::GlobalShortcuts {
public:
    explicit UnavailableGlobalShortcuts(std::string reason) : reason_(std::move(reason)) {}
    Status register_shortcut(std::string_view, platform::ShortcutHandler) override { return fail(reason_); }
    Status register_all(const std::vector<std::string>& accelerators, platform::ShortcutHandler) override {
        if (accelerators.empty()) return {};
        return fail(reason_);
    }
    Status unregister(std::string_view accelerator) override {
        return fail(std::string(accelerator) + " is not registered");
    }
    Status unregister_all() override { return {}; }
    bool is_registered(std::string_view) const override { return false; }
    ShortcutAvailability availability() const override { return {false, reason_}; }

private:
    std::string reason_;
};

// The reasons of the unavailable service, shown to the user: a Wayland session, and no X
// display to connect to (followed by the cause).
inline constexpr const char* kWaylandShortcutsText = "Global shortcuts are not available in a Wayland session.";
inline constexpr const char* kNoDisplayShortcutsText = "Global shortcuts are not available in this session.";

// The session's shortcut service: X11 when a display can be opened and the session is not a
// Wayland one, else the unavailable service.
std::unique_ptr<platform::GlobalShortcuts> open_session_global_shortcuts();

}  // namespace orvi::platform
