// Pending text edits of finished dictations, held until they are saved, and the edit write
// lock. The delivery subsystem owns the work on them; the shell creates the state empty at
// start-up.
// Lock order: the edit write lock (asynchronous, held across the awaited history write), then
// the pending edits, the live text-action entries, the flow state and the database.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <tuple>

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

// A generated text-action result not stored yet: ordered by dictation, run and action id (byte
// order), then the base revision, then the prompt (none first).
struct LiveActionKey {
    std::string dictation_id;
    std::string run_id;
    std::string action_id;
    std::uint64_t base_revision = 0;
    std::optional<std::string> prompt;

    friend bool operator<(const LiveActionKey& a, const LiveActionKey& b) {
        return std::tie(a.dictation_id, a.run_id, a.action_id, a.base_revision, a.prompt) <
               std::tie(b.dictation_id, b.run_id, b.action_id, b.base_revision, b.prompt);
    }
};
using LiveActionResults = std::map<LiveActionKey, std::string>;

class State {
public:
    State() = default;
    State(const State&) = delete;
    State& operator=(const State&) = delete;

    // Dictation id -> its pending edit.
    Poisonable<std::map<std::string, PendingEdit, std::less<>>> pending;
    // Generated text-action results whose storing has not succeeded yet -> the result text.
    Poisonable<LiveActionResults> live_actions;
    // Every history write that changes a dictation's text holds it.
    runtime::AsyncMutex<Unit> write_lock;
};

}  // namespace orvi::dictation_edits
