// The window commands of the desktop shell (see window_commands.hpp). Positions and sizes are
// physical pixels, as the desktop reports them; arguments may be plain {x, y} / {width,
// height} or wrapped as {"Physical": …} or {"Logical": …}.
#include "shell/desktop/window_commands.hpp"

#include <cmath>
#include <map>

#include "shell/desktop/desktop_shell.hpp"

namespace orvi::shell::desktop {
namespace {

OrderedJson point_json(std::int64_t x, std::int64_t y) { return OrderedJson{{"x", double(x)}, {"y", double(y)}}; }
OrderedJson size_json(std::uint32_t width, std::uint32_t height) {
    return OrderedJson{{"width", double(width)}, {"height", double(height)}};
}

OrderedJson monitor_json(const MonitorInfo& m) {
    OrderedJson out;
    out["position"] = point_json(m.rect.x, m.rect.y);
    out["size"] = size_json(m.rect.width, m.rect.height);
    out["workArea"] = OrderedJson{{"position", point_json(m.work_area.x, m.work_area.y)},
                                  {"size", size_json(m.work_area.width, m.work_area.height)}};
    out["scaleFactor"] = m.scale_factor;
    return out;
}

OrderedJson monitor_at(const std::vector<MonitorInfo>& monitors, PhysicalPoint p) {
    for (const auto& m : monitors)
        if (m.rect.contains(p)) return monitor_json(m);
    return OrderedJson();
}

// Whole pixels within what a position holds.
std::optional<std::int64_t> whole(double v) {
    if (!std::isfinite(v) || std::abs(v) > 1e15) return std::nullopt;
    return std::llround(v);
}

// A pair of numbers under `a` and `b`, in one of the accepted forms, converted to physical
// pixels with `scale`.
std::optional<std::pair<double, double>> read_pair(const Json& args, const char* a, const char* b, double scale) {
    auto value = args.find("value");
    if (value == args.end() || !value->is_object()) return std::nullopt;
    const Json* body = &*value;
    double factor = 1;
    if (auto physical = value->find("Physical"); physical != value->end()) {
        body = &*physical;
    } else if (auto logical = value->find("Logical"); logical != value->end()) {
        body = &*logical;
        factor = scale;
    }
    auto first = body->find(a);
    auto second = body->find(b);
    if (first == body->end() || second == body->end() || !first->is_number() || !second->is_number()) return std::nullopt;
    const double x = first->get<double>() * factor;
    const double y = second->get<double>() * factor;
    if (!std::isfinite(x) || !std::isfinite(y)) return std::nullopt;
    return std::make_pair(x, y);
}

void answer(const Reply& reply, const Status& status) {
    if (status) {
        reply.resolve(OrderedJson());
    } else {
        reply.reject(OrderedJson(status.error()));
    }
}

}  // namespace

bool answer_window_command(DesktopShell& shell, Invocation& invocation) {
    constexpr std::string_view kPrefix = "plugin:window|";
    if (!std::string_view(invocation.command).starts_with(kPrefix)) return false;
    const std::string name = invocation.command.substr(kPrefix.size());
    const std::string& label = invocation.window_label;
    const Reply& reply = invocation.reply;
    const Json& args = invocation.args;

    auto frame = [&]() -> std::optional<WindowFrame> {
        auto f = shell.window_frame(label);
        if (!f) {
            reply.reject(OrderedJson(f.error()));
            return std::nullopt;
        }
        return *f;
    };
    auto info = shell.window(label);
    if (!info) {
        reply.reject(OrderedJson("Window " + label + " no longer exists."));
        return true;
    }

    if (name == "start_dragging") {
        answer(reply, shell.begin_move_drag(label));
    } else if (name == "start_resize_dragging") {
        auto value = args.find("value");
        if (value == args.end() || !value->is_string()) {
            reply.reject(OrderedJson("invalid args `value` for command `start_resize_dragging`: expected a direction"));
        } else {
            answer(reply, shell.begin_resize_drag(label, value->get<std::string>()));
        }
    } else if (name == "cursor_position") {
        auto p = shell.cursor_position();
        if (p) {
            reply.resolve(point_json(p->x, p->y));
        } else {
            reply.reject(OrderedJson(p.error()));
        }
    } else if (name == "available_monitors" || name == "primary_monitor" || name == "current_monitor" ||
               name == "monitor_from_point") {
        auto monitors = shell.monitors();
        if (!monitors) {
            reply.reject(OrderedJson(monitors.error()));
        } else if (name == "available_monitors") {
            OrderedJson list = OrderedJson::array();
            for (const auto& m : *monitors) list.push_back(monitor_json(m));
            reply.resolve(std::move(list));
        } else if (name == "primary_monitor") {
            reply.resolve(monitors->empty() ? OrderedJson() : monitor_json(monitors->front()));
        } else if (name == "current_monitor") {
            if (auto f = frame()) {
                const PhysicalRect& o = f->outer;
                reply.resolve(monitor_at(*monitors, PhysicalPoint{o.x + o.width / 2, o.y + o.height / 2}));
            }
        } else {
            auto x = args.find("x");
            auto y = args.find("y");
            std::optional<std::int64_t> px, py;
            if (x != args.end() && y != args.end() && x->is_number() && y->is_number()) {
                px = whole(x->get<double>());
                py = whole(y->get<double>());
            }
            if (!px || !py) {
                reply.reject(OrderedJson("invalid args for command `monitor_from_point`: expected numbers `x` and `y`"));
            } else {
                reply.resolve(monitor_at(*monitors, PhysicalPoint{*px, *py}));
            }
        }
    } else if (name == "outer_position" || name == "inner_position") {
        if (auto f = frame()) reply.resolve(point_json(f->outer.x, f->outer.y));
    } else if (name == "outer_size") {
        if (auto f = frame()) reply.resolve(size_json(f->outer.width, f->outer.height));
    } else if (name == "inner_size") {
        if (auto f = frame()) reply.resolve(size_json(f->inner_width, f->inner_height));
    } else if (name == "set_position") {
        auto p = read_pair(args, "x", "y", shell.scale_factor(label));
        std::optional<std::int64_t> px, py;
        if (p) {
            px = whole(p->first);
            py = whole(p->second);
        }
        if (!px || !py) {
            reply.reject(OrderedJson("invalid args `value` for command `set_position`: expected a position"));
        } else {
            answer(reply, shell.set_window_position(label, PhysicalPoint{*px, *py}));
        }
    } else if (name == "set_size") {
        auto s = read_pair(args, "width", "height", shell.scale_factor(label));
        if (!s || !(s->first >= 1 && s->second >= 1 && s->first < 4294967295.0 && s->second < 4294967295.0)) {
            reply.reject(OrderedJson("invalid args `value` for command `set_size`: expected a size"));
        } else {
            const PhysicalSize size{static_cast<std::uint32_t>(std::lround(s->first)),
                                    static_cast<std::uint32_t>(std::lround(s->second))};
            answer(reply, shell.set_window_inner_size(label, size));
        }
    } else if (name == "show") {
        answer(reply, shell.show_window(label));
    } else if (name == "hide") {
        answer(reply, shell.hide_window(label));
    } else if (name == "minimize") {
        answer(reply, shell.minimize_window(label));
    } else if (name == "set_focus") {
        answer(reply, shell.focus_window(label));
    } else if (name == "close") {
        auto closed = shell.request_close(label);
        if (closed) {
            reply.resolve(OrderedJson());
        } else {
            reply.reject(OrderedJson(closed.error()));
        }
    } else if (name == "set_always_on_top") {
        auto value = args.find("value");
        if (value == args.end() || !value->is_boolean()) {
            reply.reject(OrderedJson("invalid args `value` for command `set_always_on_top`: expected a boolean"));
        } else {
            answer(reply, shell.set_always_on_top(label, value->get<bool>()));
        }
    } else if (name == "is_visible") {
        reply.resolve(OrderedJson(info->visible));
    } else if (name == "is_minimized") {
        reply.resolve(OrderedJson(info->minimized));
    } else if (name == "is_focused") {
        reply.resolve(OrderedJson(info->focused));
    } else if (name == "is_always_on_top") {
        reply.resolve(OrderedJson(info->always_on_top));
    } else if (name == "scale_factor") {
        reply.resolve(OrderedJson(shell.scale_factor(label)));
    } else {
        return false;
    }
    return true;
}

}  // namespace orvi::shell::desktop
