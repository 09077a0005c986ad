#include "app/detail/pill_window.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "base/ignore_result.hpp"
#include "diagnostics/diagnostics.hpp"
#include "shell/shell.hpp"

namespace orvi::app {

namespace {

using diagnostics::LogCategory;
using diagnostics::LogLevel;

constexpr const char* kPillPage = "pill.html";

void warn(std::string message, const std::string& error) {
    diagnostics::log_event(LogCategory::Window, LogLevel::Warn, "pill", std::move(message),
                           diagnostics::PlatformCallFields{0, "pill", diagnostics::OperationStatus::failed(error)});
}

const std::string* text_member(const Json& object, const char* key) {
    if (!object.is_object()) return nullptr;
    auto it = object.find(key);
    return it != object.end() && it->is_string() ? &it->get_ref<const std::string&>() : nullptr;
}

std::optional<std::size_t> latest_chip_count(AppState& state) {
    auto latest = state.latest_pill_state.lock();
    if (!latest || !**latest) return std::nullopt;
    const Json& payload = ***latest;
    if (!payload.is_object()) return std::nullopt;
    auto it = payload.find("actions");
    if (it == payload.end() || !it->is_array()) return std::nullopt;
    return it->size();
}

// The flag the window is sized for: the chip row in the compact style, else the payload's.
bool current_expanded(AppState& state) { return latest_pill_expanded(state); }

std::uint32_t physical_height(double logical, double f, bool snapped) {
    const std::uint32_t h = physical_length(logical, f);
    return snapped ? snap_physical_height(h, f) : h;
}

}  // namespace

double pill_scale_factor(const std::optional<Json>& appearance) {
    if (!appearance || !appearance->is_object()) return 1.0;
    auto it = appearance->find("scale");
    if (it == appearance->end() || !it->is_number()) return 1.0;
    const double scale = it->get<double>();
    if (!std::isfinite(scale) || scale <= 0) return 1.0;
    return std::clamp(scale / 100.0, 0.25, 4.0);
}

bool pill_appearance_enabled(const std::optional<Json>& appearance) {
    if (!appearance || !appearance->is_object()) return true;
    auto it = appearance->find("enabled");
    return it == appearance->end() || !it->is_boolean() || it->get<bool>();
}

PillGeometry pill_geometry_of(const std::optional<Json>& appearance, std::optional<std::size_t> chips) {
    const double s = pill_scale_factor(appearance);
    const bool object = appearance && appearance->is_object();
    const std::string* style = object ? text_member(*appearance, "style") : nullptr;
    const std::string* position = object ? text_member(*appearance, "position") : nullptr;
    PillGeometry g;
    g.bottom = position && *position == "bottom";
    if (style && *style == "mini") {
        // One entry more for the "Original" chip.
        const std::size_t n = chips && *chips > 0 ? *chips + 1 : 0;
        g.width = 192 * s + 20;
        g.collapsed_height = 32 * s + 20;
        g.expanded_height = (n > 0 ? static_cast<double>(std::min<std::size_t>(n, 6)) * 28 + 36 : 32) * s + 20;
        g.margin = 10;
        g.compact = true;
    } else {
        g.width = 340 * s;
        g.collapsed_height = 34 * s + 18;
        g.expanded_height = 76 * s + 18;
        g.margin = 8;
    }
    return g;
}

std::optional<Json> current_pill_appearance(AppState& state) {
    auto stored = state.pill_appearance.lock();
    if (!stored) return std::nullopt;
    return **stored;
}

PillGeometry pill_geometry(AppState& state) { return pill_geometry_of(current_pill_appearance(state), latest_chip_count(state)); }

bool latest_pill_expanded(AppState& state) {
    auto latest = state.latest_pill_state.lock();
    if (!latest || !**latest || !(***latest).is_object()) return false;
    auto it = (***latest).find("expanded");
    return it != (***latest).end() && it->is_boolean() && it->get<bool>();
}

std::uint32_t physical_length(double logical, double f) {
    // The small allowance keeps rounding noise (340 · 1.1 = 374.00000000000006) from adding a pixel.
    const double v = std::ceil(logical * f - 1e-9);
    if (!(v > 0)) return 0;
    if (v >= static_cast<double>(std::numeric_limits<std::uint32_t>::max())) return std::numeric_limits<std::uint32_t>::max();
    return static_cast<std::uint32_t>(v);
}

std::uint32_t snap_physical_height(std::uint32_t h, double f) {
    if (!(f > 0)) return h;
    for (std::uint64_t v = h; v <= static_cast<std::uint64_t>(h) + 11; ++v) {
        const double logical = static_cast<double>(v) / f;
        if (std::abs(logical - std::round(logical)) < 1e-6) return static_cast<std::uint32_t>(std::min<std::uint64_t>(v, UINT32_MAX));
    }
    return h;
}

Status resize_pill_window_now(shell::Shell& shell, AppState& state, bool expanded) {
    if (!shell.window(shell::kStatusLabel)) return {};
    const PillGeometry g = pill_geometry(state);
    if (g.compact) expanded = state.mini_chips_open.load(std::memory_order_acquire);
    ORVI_TRY(shell::WindowFrame frame, shell.window_frame(shell::kStatusLabel));
    const double f = frame.scale_factor;
    const std::uint32_t width = physical_length(g.width, f);
    const std::uint32_t height = physical_height(expanded ? g.expanded_height : g.collapsed_height, f, g.bottom);
    if (frame.inner_width == width && frame.inner_height == height) return {};
    ORVI_CHECK(shell.set_window_size_limits(shell::kStatusLabel,
                                            {width, physical_height(g.collapsed_height, f, g.bottom)},
                                            {width, physical_height(g.expanded_height, f, g.bottom)}));
    if (!g.bottom) return shell.set_window_inner_size(shell::kStatusLabel, {width, height});
    // The bottom edge stays where it is; the pill grows upwards.
    const shell::PhysicalRect& outer = frame.outer;
    return shell.set_window_outer_rect(shell::kStatusLabel,
                                       {outer.x, outer.y + static_cast<std::int64_t>(outer.height) - height, width, height});
}

Status resize_pill_window(shell::Shell& shell, AppState& state, bool expanded) {
    Status outcome;
    auto ran = shell.run_on_main_thread([&] { outcome = resize_pill_window_now(shell, state, expanded); },
                                        std::chrono::duration_cast<std::chrono::milliseconds>(kPillWait));
    if (!ran) return fail(kPillUpdateTimeoutText);
    return outcome;
}

void PageLoadSignal::signal() {
    {
        std::lock_guard<std::mutex> lk(mutex_);
        loaded_ = true;
    }
    changed_.notify_all();
}

bool PageLoadSignal::wait(std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> lk(mutex_);
    return changed_.wait_for(lk, limit, [this] { return loaded_; });
}

Result<bool> get_or_create_pill_window(const Application& app, AppState& state, std::shared_ptr<PageLoadSignal> loaded) {
    shell::Shell& shell = app.shell();
    if (shell.window(shell::kStatusLabel)) {
        ORVI_CHECK(resize_pill_window_now(shell, state, current_expanded(state)));
        if (loaded) loaded->signal();
        return true;
    }
    state.clear_pill_ready();
    const PillGeometry g = pill_geometry(state);
    const bool expanded = g.compact ? state.mini_chips_open.load(std::memory_order_acquire) : latest_pill_expanded(state);
    shell::WindowSpec spec;
    spec.label = std::string(shell::kStatusLabel);
    spec.url = kPillPage;
    spec.title = "Orvi Daruza";
    spec.visible = false;
    spec.transparent = true;
    spec.follow_text_scale = false;
    spec.decorations = false;
    spec.always_on_top = true;
    spec.resizable = false;
    spec.focusable = false;
    spec.focus = false;
    spec.center = false;
    spec.skip_taskbar = true;
    spec.width = g.width;
    spec.height = expanded ? g.expanded_height : g.collapsed_height;
    spec.min_width = g.width;
    spec.min_height = g.collapsed_height;
    spec.max_width = g.width;
    spec.max_height = g.expanded_height;
    spec.on_page_load = [loaded] {
        if (loaded) loaded->signal();
    };
    if (auto created = shell.create_window(spec); !created) {
        return fail(fmt::format("Could not create the recording pill: {}", created.error()));
    }
    app.announce_window(shell::kStatusLabel);
    ORVI_CHECK(resize_pill_window_now(shell, state, expanded));
    return false;
}

Status place_pill_window(shell::Shell& shell, AppState& state) {
    if (!shell.window(shell::kControllerLabel)) return fail(kNoControllerText);
    ORVI_TRY(shell::PhysicalPoint pointer, shell.cursor_position());
    ORVI_TRY(std::vector<shell::MonitorInfo> monitors, shell.monitors());
    if (monitors.empty()) return fail(kNoMonitorText);
    const shell::MonitorInfo* monitor = &monitors.front();
    for (const auto& m : monitors) {
        if (m.rect.contains(pointer)) {
            monitor = &m;
            break;
        }
    }
    ORVI_TRY(shell::WindowFrame frame, shell.window_frame(shell::kStatusLabel));
    const PillGeometry g = pill_geometry(state);
    const double f = frame.scale_factor;
    const auto t = static_cast<std::int64_t>(std::llround((g.margin - 8) * f));
    const shell::PhysicalRect& work = monitor->work_area;
    const std::int64_t width = std::max<std::int64_t>(frame.outer.width, physical_length(g.width, f));
    shell::PhysicalPoint at;
    at.x = work.x + (static_cast<std::int64_t>(work.width) - width) / 2;
    if (g.bottom) {
        const std::int64_t height = std::max<std::int64_t>(frame.outer.height, physical_length(g.collapsed_height, f));
        at.y = work.y + static_cast<std::int64_t>(work.height) - height - 12 + t;
    } else {
        at.y = work.y + 22 - t;
    }
    return shell.set_window_position(shell::kStatusLabel, at);
}

void emit_latest_pill_state(shell::Shell& shell, AppState& state) {
    std::optional<Json> latest;
    if (auto stored = state.latest_pill_state.lock()) latest = **stored;
    if (latest) shell.emit(shell::EventTarget::one(std::string(shell::kStatusLabel)), "pill:state", json::to_ordered(*latest));
}

Status show_pill(const Application& app, AppState& state) {
    shell::Shell& shell = app.shell();
    if (!pill_appearance_enabled(current_pill_appearance(state))) {
        hide_pill_window(shell, state);
        return {};
    }
    const std::uint64_t generation = state.pill_visibility_generation.load(std::memory_order_acquire);
    auto loaded = std::make_shared<PageLoadSignal>();
    std::optional<Result<bool>> reply;
    auto ran = shell.run_on_main_thread(
        [&] {
            auto existed = get_or_create_pill_window(app, state, loaded);
            if (!existed) {
                reply = fail(existed.error());
                return;
            }
            if (state.pill_visibility_generation.load(std::memory_order_acquire) != generation) {
                reply = false;
                return;
            }
            if (auto placed = place_pill_window(shell, state); !placed) {
                reply = fail(placed.error());
            } else if (auto quiet = shell.set_window_focusable(shell::kStatusLabel, false); !quiet) {
                reply = fail(fmt::format("Could not make the recording pill non-focusable: {}", quiet.error()));
            } else if (auto shown = shell.show_window(shell::kStatusLabel); !shown) {
                reply = fail(fmt::format("Could not show the recording pill: {}", shown.error()));
            } else {
                reply = true;
            }
        },
        std::chrono::duration_cast<std::chrono::milliseconds>(kPillWait));
    if (!ran || !reply) return fail(kPillShowTimeoutText);
    if (!*reply) return fail(reply->error());
    if (!**reply) return {};
    // Headless, nobody may have opened the pill's page: its updates are dropped then, not waited for.
    if (!shell.window_page_open(shell::kStatusLabel)) return {};
    if (!loaded->wait(std::chrono::duration_cast<std::chrono::milliseconds>(kPillWait))) return fail(kPillLoadTimeoutText);
    if (!state.wait_pill_ready(std::chrono::duration_cast<std::chrono::milliseconds>(kPillWait))) return fail(kPillReadyTimeoutText);
    emit_latest_pill_state(shell, state);
    return {};
}

void hide_pill_window(shell::Shell& shell, AppState& state) {
    state.pill_visibility_generation.fetch_add(1, std::memory_order_acq_rel);
    state.mini_chips_open.store(false, std::memory_order_release);
    if (!shell.window(shell::kStatusLabel)) return;
    ignore_result(shell.hide_window(shell::kStatusLabel),
                  "a pill that stays shown is hidden with the next state it receives");
    shell.emit(shell::EventTarget::one(std::string(shell::kStatusLabel)), kPillHiddenEvent, OrderedJson());
}

void apply_pill_appearance(const Application& app, AppState& state, Json appearance) {
    shell::Shell& shell = app.shell();
    if (auto stored = state.pill_appearance.lock()) **stored = appearance;
    shell.emit(shell::EventTarget::one(std::string(shell::kStatusLabel)), kPillAppearanceEvent, json::to_ordered(appearance));
    const bool enabled = pill_appearance_enabled(appearance);
    auto ran = shell.run_on_main_thread(
        [&] {
            if (!enabled) {
                hide_pill_window(shell, state);
                return;
            }
            if (!shell.window(shell::kStatusLabel)) return;
            Status applied = resize_pill_window_now(shell, state, current_expanded(state));
            if (applied) applied = place_pill_window(shell, state);
            if (!applied) warn("Could not apply the pill appearance", applied.error());
        },
        std::chrono::duration_cast<std::chrono::milliseconds>(kPillWait));
    if (!ran) warn("Could not schedule the pill appearance", kPillUpdateTimeoutText);
    if (!enabled || shell.window(shell::kStatusLabel)) return;
    const Application* a = &app;
    AppState* s = &state;
    shell.post_to_main_thread([a, s] {
        if (auto prepared = get_or_create_pill_window(*a, *s, nullptr); !prepared) {
            warn("Could not prepare the recording pill", prepared.error());
        }
    });
}

Status set_mini_chips_open(shell::Shell& shell, AppState& state, bool open) {
    state.mini_chips_open.store(open, std::memory_order_release);
    Status outcome;
    auto ran = shell.run_on_main_thread([&] { outcome = resize_pill_window_now(shell, state, current_expanded(state)); },
                                        std::chrono::duration_cast<std::chrono::milliseconds>(kPillWait));
    if (!ran) outcome = fail(kPillResizeTimeoutText);
    if (outcome) return {};
    if (open) {
        bool expected = true;
        state.mini_chips_open.compare_exchange_strong(expected, false, std::memory_order_acq_rel);
        warn("Could not resize the mini pill", outcome.error());
    }
    return outcome;
}

}  // namespace orvi::app
