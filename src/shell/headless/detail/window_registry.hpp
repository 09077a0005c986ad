// The headless shell's windows: one record per label holding the window's description, its
// secret token and the state a real window would have (visible, focused, minimized, on top,
// size, and a frame on a simulated desktop of monitors with a pointer). Headless, the record is
// the whole truth about a window.
// Invariants: labels are unique and non-empty; every live window has its own 64-hex-digit
// token and a window id never reused; at most one window is focused; a destroyed window's
// token and id stop authenticating at once. All members are safe to call from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "platform/platform.hpp"
#include "shell/detail/shell.hpp"

namespace orvi::shell::headless {

// Who a token belongs to.
struct WindowGrant {
    std::string label;
    std::uint64_t window_id = 0;
};

std::string window_gone_text(std::string_view label);

class WindowRegistry {
public:
    explicit WindowRegistry(platform::RandomSource& random) : random_(random) {}

    Status create(const WindowSpec& spec);
    // `origin` is the server's origin, used to build the page address.
    std::optional<WindowInfo> info(std::string_view label, const std::string& origin) const;
    std::vector<WindowInfo> all(const std::string& origin) const;  // in creation order

    Status show(std::string_view label);
    Status hide(std::string_view label);
    Status focus(std::string_view label);
    Status minimize(std::string_view label);
    Status unminimize(std::string_view label);
    Status set_size(std::string_view label, double width, double height);
    Status set_always_on_top(std::string_view label, bool on_top);

    // The frame, physical pixels; the scale factor is that of the monitor holding the window's
    // top-left corner (else the first monitor's, else 1). Outer and inner sizes are equal.
    Result<WindowFrame> frame(std::string_view label) const;
    Status set_inner_size(std::string_view label, PhysicalSize size);
    Status set_size_limits(std::string_view label, PhysicalSize min, PhysicalSize max);
    Status set_position(std::string_view label, PhysicalPoint position);
    Status set_outer_rect(std::string_view label, PhysicalRect rect);
    Status set_focusable(std::string_view label, bool focusable);
    // The page-load handler of the window with this id (none when it has none or is gone).
    std::function<void()> page_load_handler(std::uint64_t window_id) const;

    // The simulated desktop: one 1920x1080 monitor at scale 1 with a 40-pixel panel at the
    // bottom, and the pointer in its middle, until a test sets others.
    void set_desktop(std::vector<MonitorInfo> monitors, PhysicalPoint pointer);
    std::vector<MonitorInfo> monitors() const;
    PhysicalPoint pointer() const;
    // Removes the window and answers its id.
    Result<std::uint64_t> destroy(std::string_view label);

    // The window whose token equals `token` (constant-time comparison), if any.
    std::optional<WindowGrant> authenticate(std::string_view token) const;
    bool alive(std::uint64_t window_id) const;

private:
    struct Record {
        WindowSpec spec;
        std::string token;
        std::uint64_t id = 0;
        bool visible = false;
        bool focused = false;
        bool minimized = false;
        bool always_on_top = false;
        double width = 0;
        double height = 0;
        bool focusable = true;
        PhysicalPoint position;
        PhysicalSize inner;
        std::optional<PhysicalSize> min;
        std::optional<PhysicalSize> max;
    };
    double scale_at(PhysicalPoint p) const;
    // Clamps `size` to the record's limits and stores it with its logical size.
    void store_inner(Record& r, PhysicalSize size);
    Record* find(std::string_view label);
    const Record* find(std::string_view label) const;
    static WindowInfo describe(const Record& r, const std::string& origin);
    template <class Change>
    Status change(std::string_view label, Change&& change);

    platform::RandomSource& random_;
    mutable std::mutex mutex_;
    std::vector<Record> records_;
    std::uint64_t next_id_ = 1;
    std::vector<MonitorInfo> monitors_{MonitorInfo{{0, 0, 1920, 1080}, {0, 0, 1920, 1040}, 1.0}};
    PhysicalPoint pointer_{960, 540};
};

}  // namespace orvi::shell::headless
