// Windows' sizes, limits and places, the monitors and the pointer, and the window manager's
// move and resize from a held press (see window_placement.hpp): the shell's members for them.
#include "shell/desktop/detail/window_placement.hpp"

#include <cmath>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/ignore_result.hpp"
#include "shell/desktop/detail/shell_impl.hpp"
#ifdef GDK_WINDOWING_X11
#include <gdk/gdkx.h>
// Xlib's macros would replace the names of the core's own types.
#undef Status
#undef None
#undef Bool
#endif

namespace orvi::shell {

namespace desktop {

void resize_window(DesktopWindow& w, WindowTable& windows, double wd, double ht) {
    w.clamp(wd, ht);
    const int iw = std::max(1, static_cast<int>(std::lround(wd)));
    const int ih = std::max(1, static_cast<int>(std::lround(ht)));
    // A window the user cannot resize takes its child's size.
    if (!w.spec.resizable) gtk_widget_set_size_request(GTK_WIDGET(w.view), iw, ih);
    gtk_window_resize(GTK_WINDOW(w.window), iw, ih);
    std::lock_guard<std::mutex> lk(windows.mutex);
    w.width = iw;
    w.height = ih;
}

void apply_size_limits(DesktopWindow& w) {
    if (!w.spec.resizable) return;
    GdkGeometry geometry{};
    int hints = 0;
    if (w.min_width > 0 || w.min_height > 0) {
        geometry.min_width = std::max(1, static_cast<int>(std::lround(w.min_width)));
        geometry.min_height = std::max(1, static_cast<int>(std::lround(w.min_height)));
        hints |= GDK_HINT_MIN_SIZE;
    }
    if (w.max_width > 0 || w.max_height > 0) {
        geometry.max_width = w.max_width > 0 ? static_cast<int>(std::lround(w.max_width)) : G_MAXSHORT;
        geometry.max_height = w.max_height > 0 ? static_cast<int>(std::lround(w.max_height)) : G_MAXSHORT;
        hints |= GDK_HINT_MAX_SIZE;
    }
    gtk_window_set_geometry_hints(GTK_WINDOW(w.window), nullptr, &geometry, static_cast<GdkWindowHints>(hints));
}

}  // namespace desktop

namespace {

using desktop::DesktopWindow;
using desktop::kWindowCallLimit;

// The size the window manager's frame adds around the window's inner area, logical pixels.
void decoration_size(const DesktopWindow& w, int& dw, int& dh) {
    dw = 0;
    dh = 0;
    GdkWindow* gdk = gtk_widget_get_window(w.window);
    if (!gdk) return;
    GdkRectangle r{};
    gdk_window_get_frame_extents(gdk, &r);
    dw = std::max(0, r.width - gdk_window_get_width(gdk));
    dh = std::max(0, r.height - gdk_window_get_height(gdk));
}

int to_logical(std::int64_t physical, int scale) {
    return static_cast<int>(std::llround(static_cast<double>(physical) / scale));
}

std::uint32_t to_physical(double logical, int scale) {
    const double v = std::round(logical * scale);
    return v > 0 ? static_cast<std::uint32_t>(std::min(v, 4294967295.0)) : 0;
}

std::optional<GdkWindowEdge> window_edge(std::string_view name) {
    static constexpr std::pair<std::string_view, GdkWindowEdge> kEdges[] = {
        {"North", GDK_WINDOW_EDGE_NORTH},
        {"South", GDK_WINDOW_EDGE_SOUTH},
        {"West", GDK_WINDOW_EDGE_WEST},
        {"East", GDK_WINDOW_EDGE_EAST},
        {"NorthWest", GDK_WINDOW_EDGE_NORTH_WEST},
        {"NorthEast", GDK_WINDOW_EDGE_NORTH_EAST},
        {"SouthWest", GDK_WINDOW_EDGE_SOUTH_WEST},
        {"SouthEast", GDK_WINDOW_EDGE_SOUTH_EAST},
    };
    for (const auto& [text, edge] : kEdges)
        if (text == name) return edge;
    return std::nullopt;
}

// Whether the pointer's primary button is down now, as the X server has it (a round trip:
// a release still on its way to us counts).
bool primary_button_down() {
    GdkDisplay* display = gdk_display_get_default();
    GdkSeat* seat = display ? gdk_display_get_default_seat(display) : nullptr;
    GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
    if (!pointer) return false;
    GdkModifierType mask{};
    gdk_window_get_device_position(gdk_get_default_root_window(), pointer, nullptr, nullptr, &mask);
    return (mask & GDK_BUTTON1_MASK) != 0;
}

// The press a move or resize of the window starts from: the view's primary press, still held.
// A page asks for the move after its press reached it; a quick click is over by then, and the
// window manager would take the next motion as the move (until the next click).
Status held_press(DesktopWindow& w) {
    if (!w.press.held) return fail("no primary button press is held on the window");
    if (!primary_button_down()) {
        w.press.held = false;
        return fail("no primary button press is held on the window");
    }
    // The window manager's move or resize owns the press from here; its release is not ours.
    w.press.held = false;
    return {};
}

}  // namespace

Status DesktopShell::set_window_size(std::string_view label, double width, double height) {
    if (!std::isfinite(width) || !std::isfinite(height) || width <= 0 || height <= 0) {
        return fail("invalid window size");
    }
    return impl_->window_host.call(label, [&, this](DesktopWindow& w) -> Status {
        desktop::resize_window(w, impl_->windows, width, height);
        return {};
    });
}

Result<WindowFrame> DesktopShell::window_frame(std::string_view label) const {
    WindowFrame frame;
    ORVI_CHECK(impl_->window_host.call(label, [&](DesktopWindow& w) -> Status {
        const int scale = gtk_widget_get_scale_factor(w.window);
        int x = 0, y = 0;
        if (GdkWindow* gdk = gtk_widget_get_window(w.window)) {
            GdkRectangle r{};
            gdk_window_get_frame_extents(gdk, &r);
            x = r.x;
            y = r.y;
        } else {
            gtk_window_get_position(GTK_WINDOW(w.window), &x, &y);
        }
        int dw = 0, dh = 0;
        decoration_size(w, dw, dh);
        double wd = 0, ht = 0;
        {
            std::lock_guard<std::mutex> lk(impl_->windows.mutex);
            wd = w.width;
            ht = w.height;
        }
        frame.scale_factor = scale;
        frame.inner_width = to_physical(wd, scale);
        frame.inner_height = to_physical(ht, scale);
        frame.outer = PhysicalRect{std::int64_t(x) * scale, std::int64_t(y) * scale, to_physical(wd + dw, scale),
                                   to_physical(ht + dh, scale)};
        return {};
    }));
    return frame;
}

Status DesktopShell::set_window_inner_size(std::string_view label, PhysicalSize size) {
    if (size.width == 0 || size.height == 0) return fail("invalid window size");
    return impl_->window_host.call(label, [&, this](DesktopWindow& w) -> Status {
        const double scale = gtk_widget_get_scale_factor(w.window);
        desktop::resize_window(w, impl_->windows, size.width / scale, size.height / scale);
        return {};
    });
}

Status DesktopShell::set_window_size_limits(std::string_view label, PhysicalSize min, PhysicalSize max) {
    if ((max.width != 0 && max.width < min.width) || (max.height != 0 && max.height < min.height)) {
        return fail("invalid window size limits");
    }
    return impl_->window_host.call(label, [&, this](DesktopWindow& w) -> Status {
        const double scale = gtk_widget_get_scale_factor(w.window);
        double wd = 0, ht = 0;
        {
            std::lock_guard<std::mutex> lk(impl_->windows.mutex);
            w.min_width = min.width / scale;
            w.min_height = min.height / scale;
            w.max_width = max.width / scale;
            w.max_height = max.height / scale;
            wd = w.width;
            ht = w.height;
        }
        desktop::apply_size_limits(w);
        double kept_w = wd, kept_h = ht;
        w.clamp(kept_w, kept_h);
        if (kept_w != wd || kept_h != ht) desktop::resize_window(w, impl_->windows, kept_w, kept_h);
        return {};
    });
}

Status DesktopShell::set_window_position(std::string_view label, PhysicalPoint position) {
    return impl_->window_host.call(label, [&](DesktopWindow& w) -> Status {
        const int scale = gtk_widget_get_scale_factor(w.window);
        gtk_window_move(GTK_WINDOW(w.window), to_logical(position.x, scale), to_logical(position.y, scale));
        return {};
    });
}

Status DesktopShell::set_window_outer_rect(std::string_view label, PhysicalRect rect) {
    if (rect.width == 0 || rect.height == 0) return fail("invalid window frame");
    return impl_->window_host.call(label, [&, this](DesktopWindow& w) -> Status {
        const int scale = gtk_widget_get_scale_factor(w.window);
        int dw = 0, dh = 0;
        decoration_size(w, dw, dh);
        const int x = to_logical(rect.x, scale);
        const int y = to_logical(rect.y, scale);
        double wd = std::max(1.0, double(rect.width) / scale - dw);
        double ht = std::max(1.0, double(rect.height) / scale - dh);
        w.clamp(wd, ht);
        // Moved and sized in one request where the window exists on the screen, so a
        // bottom-anchored window never shows at the new size in the old place.
        if (GdkWindow* gdk = gtk_widget_get_window(w.window); gdk && dw == 0 && dh == 0) {
            gdk_window_move_resize(gdk, x, y, static_cast<int>(std::lround(wd)), static_cast<int>(std::lround(ht)));
        }
        gtk_window_move(GTK_WINDOW(w.window), x, y);
        desktop::resize_window(w, impl_->windows, wd, ht);
        return {};
    });
}

Result<std::vector<MonitorInfo>> DesktopShell::monitors() const {
    std::optional<std::vector<MonitorInfo>> out;
    ORVI_CHECK(impl_->loop.on_main_wait(
        [&] {
            GdkDisplay* display = gdk_display_get_default();
            if (!display) return;
            out.emplace();
            GdkMonitor* primary = gdk_display_get_primary_monitor(display);
            const int n = gdk_display_get_n_monitors(display);
            for (int i = 0; i < n; ++i) {
                GdkMonitor* m = gdk_display_get_monitor(display, i);
                const int scale = gdk_monitor_get_scale_factor(m);
                auto physical = [scale](const GdkRectangle& r) {
                    return PhysicalRect{std::int64_t(r.x) * scale, std::int64_t(r.y) * scale,
                                        to_physical(r.width, scale), to_physical(r.height, scale)};
                };
                GdkRectangle geometry{};
                GdkRectangle work{};
                gdk_monitor_get_geometry(m, &geometry);
                gdk_monitor_get_workarea(m, &work);
                MonitorInfo info{physical(geometry), physical(work), double(scale)};
                if (m == primary || (!primary && i == 0)) {
                    out->insert(out->begin(), info);
                } else {
                    out->push_back(info);
                }
            }
        },
        kWindowCallLimit));
    if (!out) return fail("no display to list the monitors of");
    return std::move(*out);
}

Result<PhysicalPoint> DesktopShell::cursor_position() const {
    std::optional<PhysicalPoint> point;
    ORVI_CHECK(impl_->loop.on_main_wait(
        [&] {
            GdkDisplay* display = gdk_display_get_default();
            GdkSeat* seat = display ? gdk_display_get_default_seat(display) : nullptr;
            GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
            if (!pointer) return;
            int x = 0, y = 0;
            gdk_device_get_position(pointer, nullptr, &x, &y);
            GdkMonitor* m = gdk_display_get_monitor_at_point(display, x, y);
            const int scale = m ? gdk_monitor_get_scale_factor(m) : 1;
            point = PhysicalPoint{std::int64_t(x) * scale, std::int64_t(y) * scale};
        },
        kWindowCallLimit));
    if (!point) return fail("the pointer position is not available");
    return *point;
}

Status DesktopShell::begin_move_drag(std::string_view label) {
    return impl_->window_host.call(label, [](DesktopWindow& w) -> Status {
        const DesktopWindow::Press press = w.press;
        ORVI_CHECK(held_press(w));
        gtk_window_begin_move_drag(GTK_WINDOW(w.window), 1, press.x_root, press.y_root, press.time);
        return {};
    });
}

Status DesktopShell::begin_resize_drag(std::string_view label, std::string_view edge) {
    const auto which = window_edge(edge);
    if (!which) return fail("unknown resize direction `" + std::string(edge) + "`");
    return impl_->window_host.call(label, [&](DesktopWindow& w) -> Status {
        if (!w.spec.resizable) return fail("the window is not resizable");
        const DesktopWindow::Press press = w.press;
        ORVI_CHECK(held_press(w));
        gtk_window_begin_resize_drag(GTK_WINDOW(w.window), *which, 1, press.x_root, press.y_root, press.time);
        return {};
    });
}

double DesktopShell::scale_factor(std::string_view label) const {
    double scale = 1;
    ignore_result(impl_->window_host.call(label,
                                          [&](DesktopWindow& w) -> Status {
                                              scale = gtk_widget_get_scale_factor(w.window);
                                              return {};
                                          }),
                  "a window that is gone keeps the default");
    return scale;
}

unsigned long DesktopShell::native_id(std::string_view label) const {
    auto handle = native_handle(label);
    return handle ? static_cast<unsigned long>(*handle) : 0;
}

Result<std::uint64_t> DesktopShell::native_handle(std::string_view label) const {
    std::uint64_t id = 0;
    ORVI_CHECK(impl_->window_host.call(label, [&](DesktopWindow& w) -> Status {
#ifdef GDK_WINDOWING_X11
        GdkWindow* gdk = gtk_widget_get_window(w.window);
        if (gdk && GDK_IS_X11_WINDOW(gdk)) id = gdk_x11_window_get_xid(gdk);
#endif
        (void)w;
        return {};
    }));
    if (id == 0) return fail("The window " + std::string(label) + " has no X11 window yet.");
    return id;
}

}  // namespace orvi::shell
