// The top-level windows of the desktop as the insertion code needs them: which one is in front
// and which window inside it has the keyboard focus, whether a window still exists and can be
// seen, its class and kind, the process that owns it, bringing it to the front, and a watch on
// every change of the window in front.
//
// On X11 the window in front is the EWMH `_NET_ACTIVE_WINDOW` (the input focus where no window
// manager keeps it), the owner is `_NET_WM_PID` (else the window's X client as the X Resource
// extension names its process), the class the class part of `WM_CLASS`, a minimised window one
// in `_NET_WM_STATE_HIDDEN` or the iconic state.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "base/result.hpp"
#include "platform/detail/foreground.hpp"

namespace orvi::platform {

// What a window is for: a normal application window, the desktop, or a panel or dock.
enum class WindowKind : std::uint8_t { Normal, Desktop, Dock };

// Whether a process runs with more rights than a normal user process: 0 no, 1 yes, 2 unknown.
enum class Elevation : std::uint8_t { NotElevated = 0, Elevated = 1, Unknown = 2 };

class DesktopWindows : public ForegroundWindows {
public:
    // The window that has the keyboard focus (it may be a child of a top-level window).
    virtual std::optional<NativeWindow> focus_window() const = 0;
    // The top-level window a window belongs to (itself for a top-level one).
    virtual std::optional<NativeWindow> top_level_of(NativeWindow window) const = 0;
    virtual bool exists(NativeWindow window) const = 0;
    virtual bool visible(NativeWindow window) const = 0;
    virtual bool minimized(NativeWindow window) const = 0;
    virtual std::optional<std::string> class_name(NativeWindow window) const = 0;
    virtual WindowKind kind(NativeWindow window) const = 0;
    // Asks the desktop to bring the window to the front; true when it is in front afterwards
    // (waiting briefly for the window manager).
    virtual bool activate(NativeWindow window) = 0;
    // The executable of a process, when it can be read.
    virtual std::optional<std::filesystem::path> process_image(std::uint32_t process_id) const = 0;
    virtual Elevation process_elevation(std::uint32_t process_id) const = 0;

    // Calls `changed` with every new window in front, from a thread of the watch, until
    // `stop_watching`. Answers once the watch is in place, or why it could not be.
    virtual Status watch_foreground(std::function<void(NativeWindow)> changed) = 0;
    // Ends the watch; false when it did not confirm its end within `timeout_ms`.
    virtual bool stop_watching(std::uint32_t timeout_ms) = 0;
};

// /proc facts of a process: the executable's path, and whether it runs as root.
std::optional<std::filesystem::path> proc_executable(std::uint32_t process_id);
Elevation proc_elevation(std::uint32_t process_id);

// A session without a desktop: no window, nothing to watch.
class NoDesktopWindows final : public DesktopWindows {
public:
    explicit NoDesktopWindows(std::string reason) : reason_(std::move(reason)) {}
    std::optional<NativeWindow> foreground_window() const override { return std::nullopt; }
    Owner owner_of(NativeWindow) const override { return {}; }
    std::optional<NativeWindow> focus_window() const override { return std::nullopt; }
    std::optional<NativeWindow> top_level_of(NativeWindow) const override { return std::nullopt; }
    bool exists(NativeWindow) const override { return false; }
    bool visible(NativeWindow) const override { return false; }
    bool minimized(NativeWindow) const override { return false; }
    std::optional<std::string> class_name(NativeWindow) const override { return std::nullopt; }
    WindowKind kind(NativeWindow) const override { return WindowKind::Normal; }
    bool activate(NativeWindow) override { return false; }
    std::optional<std::filesystem::path> process_image(std::uint32_t pid) const override {
        return proc_executable(pid);
    }
    Elevation process_elevation(std::uint32_t pid) const override { return proc_elevation(pid); }
    Status watch_foreground(std::function<void(NativeWindow)>) override { return fail(reason_); }
    bool stop_watching(std::uint32_t) override { return true; }

private:
    std::string reason_;
};

}  // namespace orvi::platform
