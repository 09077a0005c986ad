// The status window ("pill"): its geometry from the stored appearance, creation, placement on
// the monitor under the pointer, resizing for the chip row, the show sequence that waits for the
// page to be ready, hiding, the appearance the controller window sets and the compact pill's
// chip row. Every window operation goes through the shell's interface on the main thread;
// callers on other threads wait at most 5 seconds per step.
//
// Invariants: the ready flag is false from each creation until the page calls `pill_ready`; a
// hide advances the visibility generation and closes the chip row, so a show still queued for
// the main thread leaves the window hidden; no lock is held while waiting for the main thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app/detail/app_state.hpp"
#include "app/detail/application.hpp"
#include "base/json.hpp"
#include "base/result.hpp"
#include "shell/shell.hpp"

namespace orvi::app {

inline constexpr const char* kPillAppearanceEvent = "pill:appearance";
inline constexpr const char* kPillHiddenEvent = "pill:hidden";
inline constexpr auto kPillWait = std::chrono::seconds(5);

inline constexpr const char* kPillUpdateTimeoutText = "Timed out while updating the pill window.";
inline constexpr const char* kPillResizeTimeoutText = "Timed out while resizing the pill window.";
inline constexpr const char* kPillNotResizedText = "The pill window was not resized.";
inline constexpr const char* kPillShowTimeoutText = "Timed out while showing the recording pill.";
inline constexpr const char* kPillLoadTimeoutText = "Timed out while loading the recording pill.";
inline constexpr const char* kPillReadyTimeoutText = "Timed out while preparing the recording pill.";
inline constexpr const char* kNoControllerText = "Controller window is unavailable.";
inline constexpr const char* kNoMonitorText = "No monitor is available.";

// Logical pixels, except the flags.
struct PillGeometry {
    double width = 0;
    double collapsed_height = 0;
    double expanded_height = 0;
    double margin = 0;
    bool bottom = false;
    bool compact = false;
};

// `scale` / 100 within [0.25, 4] when it is a finite number above 0, else 1.
double pill_scale_factor(const std::optional<Json>& appearance);
// A missing or non-boolean `enabled` (and no appearance at all) counts as enabled.
bool pill_appearance_enabled(const std::optional<Json>& appearance);
// `chips`: the number of actions in the latest pill state (none: no such array).
PillGeometry pill_geometry_of(const std::optional<Json>& appearance, std::optional<std::size_t> chips);

std::optional<Json> current_pill_appearance(AppState& state);
PillGeometry pill_geometry(AppState& state);
// The latest pill state's `expanded`; false without one, when it is no boolean or its lock is poisoned.
bool latest_pill_expanded(AppState& state);

// ceil(logical · f) within [0, 2^32 - 1].
std::uint32_t physical_length(double logical, double f);
// The first of h … h + 11 that is a whole number of logical pixels at `f`; else h.
std::uint32_t snap_physical_height(std::uint32_t h, double f);

// Main thread. No pill window: nothing to do.
Status resize_pill_window_now(shell::Shell& shell, AppState& state, bool expanded);
// Any thread: the resize on the main thread, waited for at most 5 seconds.
Status resize_pill_window(shell::Shell& shell, AppState& state, bool expanded);

// Signalled once the pill's page has loaded; waitable from any thread.
class PageLoadSignal {
public:
    void signal();
    bool wait(std::chrono::milliseconds limit);

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool loaded_ = false;
};

// Main thread. Answers whether the window already existed; a new one is announced.
Result<bool> get_or_create_pill_window(const Application& app, AppState& state, std::shared_ptr<PageLoadSignal> loaded);
// Main thread: centred on the work area of the monitor under the pointer, near its top or bottom.
Status place_pill_window(shell::Shell& shell, AppState& state);

// Not on the main thread: shows the pill for a recording and waits until its page is ready,
// then sends it the latest pill state. A disabled appearance hides it instead.
Status show_pill(const Application& app, AppState& state);
// Any thread.
void hide_pill_window(shell::Shell& shell, AppState& state);
// The latest pill state once more, to the pill.
void emit_latest_pill_state(shell::Shell& shell, AppState& state);

// The controller window's appearance: stored, sent to the pill, applied to the window; the
// window is prepared when none exists. Failures after the store are logged only.
void apply_pill_appearance(const Application& app, AppState& state, Json appearance);
// The compact pill opens or closes its chip row; an open that cannot resize stays closed.
Status set_mini_chips_open(shell::Shell& shell, AppState& state, bool open);

}  // namespace orvi::app
