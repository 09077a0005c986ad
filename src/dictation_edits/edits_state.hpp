// Pending text edits of finished dictations, held until they are saved. The delivery
// subsystem owns the work on them; the shell creates the state empty at start-up.
#pragma once

#include <map>
#include <optional>
#include <string>

#include "base/lock.hpp"

namespace orvi::dictation_edits {

struct PendingEdit {
    std::string text;
    bool failed = false;
    std::string source;
    std::optional<std::string> editing_window;
};

class State {
public:
    State() = default;
    State(const State&) = delete;
    State& operator=(const State&) = delete;

    // Dictation id -> its pending edit.
    Poisonable<std::map<std::string, PendingEdit, std::less<>>> pending;
    // Live text-action entries by their own key; the value starts with the dictation id.
    Poisonable<std::map<std::string, std::string>> live_actions;
};

}  // namespace orvi::dictation_edits
