// The current dictation run as one JSON document behind one lock. The run subsystem owns what
// the document holds; the shell creates the state at start-up with its initial document.
#pragma once

#include <atomic>
#include <cstdint>

#include "base/json.hpp"
#include "base/lock.hpp"

namespace orvi::dictation_flow {

// {revision 0, phase "ready", paused false, slot "transcription", language "auto",
// elapsedMs 0, the texts empty, progress 0, dictation null}
Json initial_state_document();

class State {
public:
    State() : document(initial_state_document()) {}
    State(const State&) = delete;
    State& operator=(const State&) = delete;

    Poisonable<Json> document;
    // The current run's sequence number plus one while it records or works, else 0; read by
    // the keyboard hook without the document lock.
    std::atomic<std::uint64_t> escape_marker{0};
};

}  // namespace orvi::dictation_flow
