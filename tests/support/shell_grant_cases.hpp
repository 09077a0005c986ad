// Which window may call which of the shell's own commands: one table of cases that every
// backend's tests run, so the backends refuse exactly the same calls.
#pragma once

#include <string>
#include <vector>

namespace orvi::shell::test {

struct GrantCase {
    std::string label;
    std::string command;
    bool granted;
};

inline const std::vector<GrantCase>& grant_cases() {
    static const std::vector<GrantCase> cases{
        // The chrome's window functions: application windows only; placing also the pill.
        {"chat-1", "plugin:window|set_size", true},
        {"chat-1", "plugin:window|start_resize_dragging", true},
        {"main", "plugin:window|set_size", false},
        {"main", "plugin:window|start_dragging", false},
        {"pill", "plugin:window|set_position", true},
        {"pill", "plugin:window|start_dragging", true},
        {"pill", "plugin:window|set_size", false},
        {"pill", "plugin:window|minimize", false},
        // Queries every known window has.
        {"main", "plugin:window|available_monitors", true},
        {"pill", "plugin:window|outer_position", true},
        // Plugins: HTTP for the controller and application windows, the rest per table.
        {"main", "plugin:http|fetch", true},
        {"pill", "plugin:http|fetch", false},
        {"chat-1", "plugin:updater|check", true},
        {"main", "plugin:updater|check", false},
        {"main", "plugin:deep-link|get_current", false},
        {"chat-1", "plugin:global-shortcut|register", false},
        {"pill", "plugin:store|get", true},
        // A label of no known kind gets nothing, not even the shared defaults.
        {"settings-probe", "plugin:event|emit", false},
        {"settings-probe", "plugin:window|outer_position", false},
        // Names outside the table.
        {"chat-1", "plugin:window|set_shadow", false},
        {"chat-1", "plugin:window", false},
    };
    return cases;
}

}  // namespace orvi::shell::test
