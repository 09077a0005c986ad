// The desktop web-view application shell, as the core sees it: labelled windows showing pages
// of the built front end, named commands invoked from those pages, events sent to windows,
// managed state, and the main thread on which window work and inline commands run.
// Backends: the headless one (loopback HTTP + WebSocket, shell/headless) and the desktop one
// (GTK windows with WebKit web views, shell/desktop).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "base/result.hpp"
#include "shell/detail/invocation.hpp"
#include "base/managed_state.hpp"
#include "shell/detail/window_kind.hpp"

namespace orvi::shell {

struct WindowSpec {
    std::string label;
    // Page of the built front end with its query, e.g. "index.html?mode=settings" or "pill.html".
    std::string url = "index.html";
    std::string title;
    double width = 420;
    double height = 640;
    std::optional<double> min_width;
    std::optional<double> min_height;
    std::optional<double> max_width;
    std::optional<double> max_height;
    bool visible = false;
    bool always_on_top = false;
    bool focusable = true;
    bool focus = true;
    bool decorations = true;
    bool resizable = true;
    bool center = true;
    bool skip_taskbar = false;
    // A transparent background: the page draws its own surface.
    bool transparent = false;
    // The page grows with the desktop's text scale; false keeps it at its own size, for a window
    // sized to what its page draws (it would be cut off).
    bool follow_text_scale = true;
    // Called (on any thread, must not block) each time the window's page has finished loading.
    std::function<void()> on_page_load;
};

// Desktop geometry in physical pixels.
struct PhysicalPoint {
    std::int64_t x = 0;
    std::int64_t y = 0;
};
struct PhysicalRect {
    std::int64_t x = 0;
    std::int64_t y = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    bool contains(PhysicalPoint p) const {
        return p.x >= x && p.x < x + static_cast<std::int64_t>(width) && p.y >= y &&
               p.y < y + static_cast<std::int64_t>(height);
    }
};
struct MonitorInfo {
    PhysicalRect rect;
    PhysicalRect work_area;
    double scale_factor = 1;
};
// A window's native frame: the outer rectangle, the inner (page) size and its scale factor.
struct WindowFrame {
    PhysicalRect outer;
    std::uint32_t inner_width = 0;
    std::uint32_t inner_height = 0;
    double scale_factor = 1;
};
struct PhysicalSize {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    bool operator==(const PhysicalSize&) const = default;
};

// What a backend answers for a geometry call it cannot carry out.
inline std::string geometry_unsupported_text(std::string_view what) {
    return "This window backend cannot " + std::string(what) + ".";
}

// What a backend answers when its windows have no native handle.
inline constexpr std::string_view kNoNativeHandleText = "The window has no native handle in this shell.";

struct WindowInfo {
    std::string label;
    std::string url;
    // Where the window's page is loaded from; carries the window's secret, never log it.
    std::string address;
    bool visible = false;
    bool focused = false;
    bool minimized = false;
    bool always_on_top = false;
    double width = 0;
    double height = 0;
};

// Which windows an event goes to.
struct EventTarget {
    // `AppWindows`: the controller and every application window (not the status window).
    enum class Kind { One, All, AllExcept, AppWindows } kind = Kind::All;
    std::string label;

    static EventTarget one(std::string label) { return {Kind::One, std::move(label)}; }
    static EventTarget all() { return {Kind::All, {}}; }
    static EventTarget all_except(std::string label) { return {Kind::AllExcept, std::move(label)}; }
    static EventTarget app_windows() { return {Kind::AppWindows, {}}; }

    // Whether the window `window` is among the receivers.
    bool includes(std::string_view window) const {
        switch (kind) {
            case Kind::One: return window == label;
            case Kind::All: return true;
            case Kind::AllExcept: return window != label;
            case Kind::AppWindows: {
                const WindowKind of = window_kind(window);
                return of == WindowKind::Controller || of == WindowKind::Application;
            }
        }
        return false;
    }
};

// What happens to a window, as the backend reports it to the window-event handler. Paths are
// the dragged files' raw bytes.
struct WindowEvent {
    enum class Kind { CloseRequested, Destroyed, Focused, Unfocused, DragEnter, DragOver, DragLeave, Drop, Other };
    Kind kind = Kind::Other;
    std::vector<std::string> paths;
    // CloseRequested only: the handler sets it to keep the window open.
    bool prevent_close = false;
};

// Runs on the main thread for every event of every window; must not block.
using WindowEventHandler = std::function<void(const std::string& label, WindowEvent& event)>;

class Shell {
public:
    virtual ~Shell() = default;

    // Windows. Errors are texts ("Window {label} no longer exists." for unknown labels).
    virtual Status create_window(const WindowSpec& spec) = 0;
    virtual std::optional<WindowInfo> window(std::string_view label) const = 0;
    virtual std::vector<WindowInfo> windows() const = 0;
    virtual Status show_window(std::string_view label) = 0;
    virtual Status hide_window(std::string_view label) = 0;
    virtual Status focus_window(std::string_view label) = 0;
    virtual Status minimize_window(std::string_view label) = 0;
    virtual Status unminimize_window(std::string_view label) = 0;
    virtual Status set_window_size(std::string_view label, double width, double height) = 0;
    virtual Status set_always_on_top(std::string_view label, bool on_top) = 0;
    virtual Status destroy_window(std::string_view label) = 0;

    // Whether the window's page is there to receive its events. A desktop window holds its page
    // as long as it exists; a headless window's page is a browser's, open or not.
    virtual bool window_page_open(std::string_view label) const { return window(label).has_value(); }

    // Native geometry, physical pixels; run on the main thread. Errors are texts.
    virtual Result<WindowFrame> window_frame(std::string_view label) const {
        (void)label;
        return fail(geometry_unsupported_text("read a window's frame"));
    }
    virtual Status set_window_inner_size(std::string_view label, PhysicalSize size) {
        (void)label, (void)size;
        return fail(geometry_unsupported_text("size a window"));
    }
    // Limits of the inner size; the window is kept within them.
    virtual Status set_window_size_limits(std::string_view label, PhysicalSize min, PhysicalSize max) {
        (void)label, (void)min, (void)max;
        return fail(geometry_unsupported_text("limit a window's size"));
    }
    // Moves the outer top-left corner.
    virtual Status set_window_position(std::string_view label, PhysicalPoint position) {
        (void)label, (void)position;
        return fail(geometry_unsupported_text("move a window"));
    }
    // Moves and sizes the outer rectangle in one step, without changing the z-order and
    // without activating the window.
    virtual Status set_window_outer_rect(std::string_view label, PhysicalRect rect) {
        (void)label, (void)rect;
        return fail(geometry_unsupported_text("move a window"));
    }
    virtual Status set_window_focusable(std::string_view label, bool focusable) {
        (void)label, (void)focusable;
        return fail(geometry_unsupported_text("change whether a window takes the focus"));
    }
    virtual Result<PhysicalPoint> cursor_position() const {
        return fail(geometry_unsupported_text("read the pointer"));
    }
    // The desktop's own handle of a window (the X11 window id), as the window tests of text
    // insertion name windows. Pages without a native window of their own have none.
    virtual Result<std::uint64_t> native_handle(std::string_view label) const {
        (void)label;
        return fail(std::string(kNoNativeHandleText));
    }
    // In the desktop's order; the first is the primary monitor.
    virtual Result<std::vector<MonitorInfo>> monitors() const {
        return fail(geometry_unsupported_text("list the monitors"));
    }

    // Events: {event name, JSON payload} to one window, to all or to all but one. A free `Json`
    // payload converts with its keys sorted.
    virtual void emit(const EventTarget& target, std::string_view event, const OrderedJson& payload) = 0;

    // The handler that receives every command invocation (the command dispatcher).
    virtual void set_invoke_handler(InvokeHandler handler) = 0;

    // The handler of window events (close requests, destruction, focus, file drops). Backends
    // without such events never call it.
    virtual void set_window_event_handler(WindowEventHandler handler) { (void)handler; }
    // Asks to close a window as the user's close button does: the handler may keep it open,
    // otherwise the window is destroyed. Answers whether it was destroyed.
    virtual Result<bool> request_close(std::string_view label) {
        ORVI_CHECK(destroy_window(label));
        return true;
    }

    // Runs `task` on the main thread and waits for it at most `limit`. Called on the main
    // thread itself, runs it at once. Error: "main thread did not run the task within {} ms".
    virtual Status run_on_main_thread(std::function<void()> task, std::chrono::milliseconds limit) = 0;
    // Queues `task` on the main thread without waiting.
    virtual void post_to_main_thread(std::function<void()> task) = 0;
    virtual bool on_main_thread() const = 0;

    // Folders whose files the asset protocol may serve, at any depth; added at run time.
    virtual void allow_asset_folder(const std::string& folder) = 0;

    virtual ManagedState& state() = 0;

    // Runs the main loop on the calling thread until `exit`; answers the exit code.
    virtual int run() = 0;
    virtual void exit(int code) = 0;
};

}  // namespace orvi::shell
