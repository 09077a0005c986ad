// The auto close of the status window, and the "queued_failed" notice shown once it has closed.
// Arming bumps the close counter and sets a deadline (none while the pointer is on the pill,
// nothing at all while a text action runs for the dictation); every arming starts a timer of
// its own, and a timer acts only while the counter and the deadline are still those it was
// started with, so only the newest one closes the pill.
#pragma once

#include <cstdint>

#include "base/result.hpp"
#include "base/time.hpp"
#include "dictation_flow/detail/flow_state.hpp"
#include "dictation_flow/detail/publish.hpp"

namespace orvi::dictation_flow {

inline constexpr std::uint64_t kReadyAutoCloseMs = 2500;
inline constexpr std::uint64_t kResultAutoCloseMs = 4500;

// The state update: arms the current slot (under the flow lock).
void schedule_auto_close(FlowInner& inner, std::uint64_t delay_ms);

// Arms the auto close of the current run (or of `run` when it is current) and publishes, then
// starts its timer. A `run` that is not current: success without change.
Status arm_auto_close(FlowHost& host, std::uint64_t delay_ms, RunTarget run);

// Starts the timer for the current slot's deadline, if one is set.
Status spawn_auto_close_timer(FlowHost& host);

// The update and publish done when a timer fires.
Status finish_auto_close(FlowHost& host, std::uint64_t close_seq, MonoTime deadline);

// Raises a pending "queued_failed" notice on an idle current run, with a 4500 ms close.
Status mark_queued_failed(FlowHost& host);

}  // namespace orvi::dictation_flow
