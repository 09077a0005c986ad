// Ending a run from outside its normal course: the flow reset (the pill's cancel and dismiss,
// sign-out, exit) and the Escape cancel of the keyboard hook. Both take the flow's operation
// lock first, then the flow lock; never the other way round.
#pragma once

#include <cstdint>
#include <string_view>

#include "base/result.hpp"
#include "dictation_flow/detail/publish.hpp"

namespace orvi::dictation_flow {

// Back to "ready" under a fresh run number: a recording of the current dictation is
// cancelled, the pill hidden, the run's pending work ended, its recognition marked superseded
// and cancelled, and the new state published. The caller holds the operation lock.
Status reset_to_ready(FlowHost& host);

// Takes the operation lock (blocking; never on an async worker), resets, releases it.
Status reset_flow_blocking(FlowHost& host);

// The Escape key: when run `run` is still the current one and records or works, resets the
// flow; a failure of the reset is shown as the run's error while the run is still current.
void escape_cancel(FlowHost& host, std::uint64_t run);

// The current dictation is `dictation_id` and is recording.
bool is_still_recording(State& flow, std::string_view dictation_id);

}  // namespace orvi::dictation_flow
