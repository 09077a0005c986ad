// The text-action job runner: one async task per job. It owns the job record, runs the driver,
// re-checks every 250 ms and at every publication of the flow state whether the job is still
// the one its dictation's entry names, stops the driver as soon as it is not, logs how the job
// went and records its outcome in the flow state:
//
//   set-up -> loop { current? no: cancel the driver, outcome `cancelled`
//                    wait for: driver done | flow published | tick }
//          -> logs -> bookkeeping under the flow lock (entry removed or turned into {notice},
//             the owner run's waiter signalled, the shown run's notice and auto close)
//          -> publication -> auto close 4500 ms for a job without owner run.
//
// The entry point of its starters (the owner intents "runAction" and "undoAction", and the
// result queue's queued action): register the `actionJobs` entry with its new generation
// first, then `spawn_text_action_job`, without waiting.
#pragma once

#include "base/json.hpp"
#include "runtime/task.hpp"
#include "text_actions/detail/host.hpp"

namespace orvi::text_actions {

// The job task. Never fails towards its caller.
runtime::Task<void> run_text_action_job(TextActionHost host, Json job);

// Spawns `run_text_action_job` on the host's runtime.
void spawn_text_action_job(const TextActionHost& host, Json job);

}  // namespace orvi::text_actions
