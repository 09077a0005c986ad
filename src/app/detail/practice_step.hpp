// The application windows that show the onboarding's practice step, as their pages report it.
// A recording the shortcut starts while one of them is on the screen belongs to that practice:
// the card tells the user to press the shortcut, and reads the run by its origin "practice".
#pragma once

#include <string_view>

#include "base/run_names.hpp"

namespace orvi::shell {
class Shell;
}

namespace orvi::app {

class AppState;

// Marks or clears the step for the window `label`; labels of other than application windows
// are ignored. A poisoned lock leaves the marks as they are.
void set_practice_step_showing(AppState& state, std::string_view label, bool showing);

// Whether a marked window is on the screen: it exists, is shown and is not minimised. A hidden,
// minimised or closed window's card is not where the user looks, so its mark does not count.
bool practice_step_on_screen(AppState& state, const shell::Shell& shell);

// The origin of a recording the shortcut starts: "practice" while the step is on the screen.
RunOrigin shortcut_run_origin(AppState& state, const shell::Shell& shell);

}  // namespace orvi::app
