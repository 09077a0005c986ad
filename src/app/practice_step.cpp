#include "app/detail/practice_step.hpp"

#include <string>

#include "app/detail/app_state.hpp"
#include "shell/shell.hpp"

namespace orvi::app {

void set_practice_step_showing(AppState& state, std::string_view label, bool showing) {
    if (!is_chat_label(label)) return;
    auto marked = state.practice_step_windows.lock();
    if (!marked) return;
    if (showing) {
        (*marked)->insert(std::string(label));
    } else if (auto it = (*marked)->find(label); it != (*marked)->end()) {
        (*marked)->erase(it);
    }
}

bool practice_step_on_screen(AppState& state, const shell::Shell& shell) {
    std::set<std::string, std::less<>> labels;
    {
        auto marked = state.practice_step_windows.lock();
        if (!marked) return false;
        labels = **marked;
    }
    for (const std::string& label : labels) {
        auto window = shell.window(label);
        if (window && window->visible && !window->minimized) return true;
    }
    return false;
}

RunOrigin shortcut_run_origin(AppState& state, const shell::Shell& shell) {
    return practice_step_on_screen(state, shell) ? Origin::Practice : Origin::Shortcut;
}

}  // namespace orvi::app
