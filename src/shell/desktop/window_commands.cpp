// The window commands of the desktop shell (see window_commands.hpp). Positions and sizes are
// physical pixels, as the desktop reports them; arguments may be plain {x, y} / {width,
// height} or wrapped as {"Physical": …} or {"Logical": …}.
#include "shell/desktop/detail/window_commands.hpp"

#include <cmath>
#include <map>

#include "shell/desktop/desktop_shell.hpp"

namespace orvi::shell::desktop {

// Numbers go out as doubles, as JavaScript holds them.
OrderedJson point_json(std::int64_t x, std::int64_t y) { return OrderedJson{{"x", double(x)}, {"y", double(y)}}; }
OrderedJson size_json(std::uint32_t width, std::uint32_t height) {
    return OrderedJson{{"width", double(width)}, {"height", double(height)}};
}

// The rectangles keep the pixels they were reported in; the scale factor is sent beside them for
// the page to convert with, not applied here.
OrderedJson monitor_json(const MonitorInfo& m) {
    OrderedJson out;
    out["position"] = point_json(m.rect.x, m.rect.y);
    out["size"] = size_json(m.rect.width, m.rect.height);
    out["workArea"] = OrderedJson{{"position", point_json(m.work_area.x, m.work_area.y)},
                                  {"size", size_json(m.work_area.width, m.work_area.height)}};
    out["scaleFactor"] = m.scale_factor;
    return out;
}

namespace {

// The first monitor holding the point wins, which matters when monitors mirror each other. A point
// outside all of them gives null, not an error.
OrderedJson monitor_at(const std::vector<MonitorInfo>& monitors, PhysicalPoint p) {
    for (const auto& m : monitors)
        if (m.rect.contains(p)) return monitor_json(m);
    return OrderedJson();
}

// Whole pixels within what a position holds.
std::optional<std::int64_t> whole(double v) {
    // The bound keeps llround within 64 bits, and NaN and infinity are refused before it. Halves
    // round away from zero: 10.5 gives 11 and -2.5 gives -3.
    if (!std::isfinite(v) || std::abs(v) > 1e15) return std::nullopt;
    return std::llround(v);
}

// A pair of numbers under `a` and `b`, in one of the accepted forms, converted to physical
// pixels with `scale`.
std::optional<std::pair<double, double>> read_pair(const Json& args, const char* a, const char* b, double scale) {
    // With scale 1.5, {"value": {"Logical": {"x": 10, "y": 20}}} gives 15 and 30; under
    // "Physical", or with no wrapper, the same numbers stay 10 and 20. "Physical" is looked for
    // first and wins if both are there.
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
    // Checked after the multiplication, since scaling a huge number can overflow to infinity.
    if (!std::isfinite(x) || !std::isfinite(y)) return std::nullopt;
    return std::make_pair(x, y);
}

// Success without a value resolves to null; a failure rejects with its message as a plain string.
void answer(const Reply& reply, const Status& status) {
    if (status) {
        reply.resolve(OrderedJson());
    } else {
        reply.reject(OrderedJson(status.error()));
    }
}

// One window command of a page, for the calling window.
struct WindowCall {
    // All four members are references, so a call must not outlive the invocation it was made from
    // or be kept for later work.
    DesktopShell& shell;
    const std::string& label;
    const Reply& reply;
    const Json& args;

    // The window's frame; none (and the call refused) when it cannot be read.
    std::optional<WindowFrame> frame() const {
        auto f = shell.window_frame(label);
        if (!f) {
            // The refusal is sent here, so a caller that gets nothing must return without
            // answering again.
            reply.reject(OrderedJson(f.error()));
            return std::nullopt;
        }
        return *f;
    }
};

// Only the type is checked here; which directions exist is for begin_resize_drag to decide, and
// its error reaches the page through answer.
void answer_resize_drag(const WindowCall& call) {
    auto value = call.args.find("value");
    if (value == call.args.end() || !value->is_string()) {
        call.reply.reject(OrderedJson("invalid args `value` for command `start_resize_dragging`: expected a direction"));
    } else {
        answer(call.reply, call.shell.begin_resize_drag(call.label, value->get<std::string>()));
    }
}

// "available_monitors", "primary_monitor", "current_monitor" and "monitor_from_point".
void answer_monitors(const WindowCall& call, const std::string& name) {
    const Reply& reply = call.reply;
    auto monitors = call.shell.monitors();
    if (!monitors) {
        reply.reject(OrderedJson(monitors.error()));
    } else if (name == "available_monitors") {
        OrderedJson list = OrderedJson::array();
        for (const auto& m : *monitors) list.push_back(monitor_json(m));
        reply.resolve(std::move(list));
    } else if (name == "primary_monitor") {
        // The first monitor in the shell's list counts as the primary one, so that order matters;
        // an empty list gives null.
        reply.resolve(monitors->empty() ? OrderedJson() : monitor_json(monitors->front()));
    } else if (name == "current_monitor") {
        if (auto f = call.frame()) {
            const PhysicalRect& o = f->outer;
            // The window belongs to the monitor under its centre: at x 100 and 801 wide, that is
            // 100 + 400 = 500. A window whose centre is off every monitor gets null.
            reply.resolve(monitor_at(*monitors, PhysicalPoint{o.x + o.width / 2, o.y + o.height / 2}));
        }
    } else {
        // Unlike the setters, this command has its numbers directly in the arguments, with no
        // "value" and no logical form.
        auto x = call.args.find("x");
        auto y = call.args.find("y");
        std::optional<std::int64_t> px, py;
        if (x != call.args.end() && y != call.args.end() && x->is_number() && y->is_number()) {
            px = whole(x->get<double>());
            py = whole(y->get<double>());
        }
        if (!px || !py) {
            reply.reject(OrderedJson("invalid args for command `monitor_from_point`: expected numbers `x` and `y`"));
        } else {
            reply.resolve(monitor_at(*monitors, PhysicalPoint{*px, *py}));
        }
    }
}

void answer_set_position(const WindowCall& call) {
    // The scale is that of the calling window, and counts only for a logical position.
    auto p = read_pair(call.args, "x", "y", call.shell.scale_factor(call.label));
    std::optional<std::int64_t> px, py;
    if (p) {
        px = whole(p->first);
        py = whole(p->second);
    }
    // Covers a missing or misshapen value as well as numbers too large for whole, so nothing is
    // moved unless both coordinates are good.
    if (!px || !py) {
        call.reply.reject(OrderedJson("invalid args `value` for command `set_position`: expected a position"));
    } else {
        answer(call.reply, call.shell.set_window_position(call.label, PhysicalPoint{*px, *py}));
    }
}

void answer_set_size(const WindowCall& call) {
    auto s = read_pair(call.args, "width", "height", call.shell.scale_factor(call.label));
    // Tested before rounding, so 0.6 is refused although it would round to 1. Writing the test as
    // a negated "in range" also refuses NaN, and the upper bound keeps the rounded value within 32
    // bits.
    if (!s || !(s->first >= 1 && s->second >= 1 && s->first < 4294967295.0 && s->second < 4294967295.0)) {
        call.reply.reject(OrderedJson("invalid args `value` for command `set_size`: expected a size"));
    } else {
        const PhysicalSize size{static_cast<std::uint32_t>(std::lround(s->first)),
                                static_cast<std::uint32_t>(std::lround(s->second))};
        // The size is that of the content, the one "inner_size" reports, not the outer frame.
        answer(call.reply, call.shell.set_window_inner_size(call.label, size));
    }
}

// Tests the result itself instead of using answer; on success the page gets null whatever
// request_close returned.
void answer_close(const WindowCall& call) {
    auto closed = call.shell.request_close(call.label);
    if (closed) {
        call.reply.resolve(OrderedJson());
    } else {
        call.reply.reject(OrderedJson(closed.error()));
    }
}

void answer_always_on_top(const WindowCall& call) {
    auto value = call.args.find("value");
    // Strictly a boolean: 0, 1 or "true" are refused rather than converted.
    if (value == call.args.end() || !value->is_boolean()) {
        call.reply.reject(OrderedJson("invalid args `value` for command `set_always_on_top`: expected a boolean"));
    } else {
        answer(call.reply, call.shell.set_always_on_top(call.label, value->get<bool>()));
    }
}

// The queries of the window's place and state; false for any other name.
bool answer_query(const WindowCall& call, const std::string& name, const WindowInfo& info) {
    // Every name matched below is answered here, by a value or a refusal, before true is returned;
    // for an unknown name the reply is left untouched.
    const Reply& reply = call.reply;
    if (name == "cursor_position") {
        auto p = call.shell.cursor_position();
        if (p) {
            reply.resolve(point_json(p->x, p->y));
        } else {
            reply.reject(OrderedJson(p.error()));
        }
    } else if (name == "outer_position" || name == "inner_position") {
        // A failed read has already been refused by frame, so there is no else branch; the same
        // holds for the sizes below.
        if (auto f = call.frame()) reply.resolve(point_json(f->outer.x, f->outer.y));
    } else if (name == "outer_size") {
        if (auto f = call.frame()) reply.resolve(size_json(f->outer.width, f->outer.height));
    } else if (name == "inner_size") {
        if (auto f = call.frame()) reply.resolve(size_json(f->inner_width, f->inner_height));
    } else if (name == "is_visible") {
        // The state flags come from the record fetched at the start of the command, while
        // positions and sizes are read from the shell at this point.
        reply.resolve(OrderedJson(info.visible));
    } else if (name == "is_minimized") {
        reply.resolve(OrderedJson(info.minimized));
    } else if (name == "is_focused") {
        reply.resolve(OrderedJson(info.focused));
    } else if (name == "is_always_on_top") {
        reply.resolve(OrderedJson(info.always_on_top));
    } else if (name == "scale_factor") {
        reply.resolve(OrderedJson(call.shell.scale_factor(call.label)));
    } else {
        return false;
    }
    return true;
}

}  // namespace

// True means the reply has been dealt with; false means it has not been touched and the caller
// still has to answer. False comes back for a command without the prefix and for an unknown name
// behind it.
bool answer_window_command(DesktopShell& shell, Invocation& invocation) {
    constexpr std::string_view kPrefix = "plugin:window|";
    if (!std::string_view(invocation.command).starts_with(kPrefix)) return false;
    // "plugin:window|set_size" leaves "set_size".
    const std::string name = invocation.command.substr(kPrefix.size());
    const std::string& label = invocation.window_label;
    const Reply& reply = invocation.reply;
    auto info = shell.window(label);
    // Checked before the name is looked at, so the commands below can rely on the window having
    // existed at this point, and a missing window is refused even for an unknown command.
    if (!info) {
        reply.reject(OrderedJson("Window " + label + " no longer exists."));
        return true;
    }
    // Borrows from the invocation and the locals above, which all last until this function
    // returns.
    const WindowCall call{shell, label, reply, invocation.args};

    if (name == "start_dragging") {
        answer(reply, shell.begin_move_drag(label));
    } else if (name == "start_resize_dragging") {
        answer_resize_drag(call);
    } else if (name == "available_monitors" || name == "primary_monitor" || name == "current_monitor" ||
               name == "monitor_from_point") {
        answer_monitors(call, name);
    } else if (name == "set_position") {
        answer_set_position(call);
    } else if (name == "set_size") {
        answer_set_size(call);
    } else if (name == "show") {
        answer(reply, shell.show_window(label));
    } else if (name == "hide") {
        answer(reply, shell.hide_window(label));
    } else if (name == "minimize") {
        answer(reply, shell.minimize_window(label));
    } else if (name == "set_focus") {
        answer(reply, shell.focus_window(label));
    } else if (name == "close") {
        answer_close(call);
    } else if (name == "set_always_on_top") {
        answer_always_on_top(call);
    } else {
        // Names that change nothing come last, and the result is passed on so that an unknown one
        // is reported as unanswered.
        return answer_query(call, name, *info);
    }
    return true;
}

}  // namespace orvi::shell::desktop
