// Pending text edits of finished dictations, held until they are saved, and the edit write
// lock. The delivery subsystem owns the work on them; the shell creates the state empty at
// start-up.
// Lock order: the edit write lock (asynchronous, held across the awaited history write), then
// the pending edits, the live text-action entries, the flow state and the database.
#pragma once

#include <map>
#include <optional>
#include <string>

#include "base/lock.hpp"
#include "base/result.hpp"
#include "runtime/async_mutex.hpp"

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
    // Every history write that changes a dictation's text holds it.
    runtime::AsyncMutex<Unit> write_lock;
};

}  // namespace orvi::dictation_edits
