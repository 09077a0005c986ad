// The run of one stopped dictation: its preparation and route, the cloud task and the local
// worker raced under the decisions of `RunRace`, the commit of a local result, the hand-off of
// either result to the result queue, the late cloud result after a delivered local one, and
// the run task's end in the flow state.
//
//   prepare (settings, lab options, epoch, request, route) -> audio -> mock? direct call then queue
//   -> cloud task (held back when forced) -> race -> clear the local stop handle
//   -> cloud result: record, queue, late offer | local result: commit, events, release, queue,
//      local mark, the cloud awaited without limit | failure: recorded or "cancelled"
//   run task: driver -> stage trace dropped -> end state by the code -> settle parked runs
//
// The driver holds the flow lock only inside single updates. The cloud task and the local
// worker run as tasks of their own and may outlive the driver: their answers land in a shared
// record that the driver waits on.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/json.hpp"
#include "base/result.hpp"
#include "base/time.hpp"
#include "credentials/credential_store.hpp"
#include "dictation_flow/detail/cloud_leg.hpp"
#include "dictation_flow/detail/local_worker.hpp"
#include "dictation_flow/detail/publish.hpp"
#include "dictation_flow/detail/recording_flow.hpp"
#include "dictation_flow/detail/result_events.hpp"
#include "dictation_flow/detail/result_queue.hpp"
#include "dictation_flow/detail/run_commit.hpp"
#include "dictation_flow/detail/run_race.hpp"
#include "dictation_flow/detail/run_request.hpp"
#include "dictation_flow/detail/run_services.hpp"
#include "dictionary/dictionary.hpp"
#include "dictation_flow/detail/service_memory.hpp"
#include "platform/platform.hpp"
#include "runtime/runtime.hpp"

namespace orvi::dictation_flow {

inline constexpr const char* kNoLocalEngineCode = "local_unavailable";
inline constexpr const char* kNoLocalEngineText = "The local speech engine is not available.";
inline constexpr const char* kOfflineModelMissingText = "No connection and no installed local model";
inline constexpr const char* kRecordingAudioGoneText = "The recording audio is no longer available.";
inline constexpr const char* kStoredAudioUnavailableText = "The original dictation audio is unavailable.";
// A run whose dictation has no audio left to send: none stored, or its file gone.
inline constexpr const char* kAudioUnavailableCode = "audio_unavailable";

// What a run reaches: the flow host, the runtime and clocks, the interfaces of
// `run_services.hpp` (each required), the local worker (none: the local engine is unavailable
// on this build) and the result queue's services.
struct RunDriverServices {
    FlowHost* host = nullptr;
    runtime::Runtime* runtime = nullptr;
    const MonotonicClock* clock = &system_monotonic_clock();
    const WallClock* wall_clock = &system_wall_clock();
    platform::RandomSource* random = &platform::system_random();
    std::shared_ptr<AccountAccess> account;
    std::shared_ptr<RunHistory> history;
    std::shared_ptr<RunEvents> events;
    std::shared_ptr<RunSpeech> speech;
    std::shared_ptr<LocalWorker> local_worker;
    ResultQueueServices queue;
};

struct RunDriverInputs {
    std::string dictation_id;
    std::string run_id;
    RunRequest request;
    Json base_state;
    std::uint64_t run = 0;
    std::optional<std::uint8_t> local_model;
    std::optional<runtime::OneshotReceiver<LeaseDelivery>> pending_preparation;
};

// The driver: success, or the failure's code (or a preparation step's text).
runtime::Task<Status> run_dictation_flow(std::shared_ptr<RunDriverServices> services, RunDriverInputs inputs);

// The run task: the driver, then the run's end in the flow state.
runtime::Task<void> run_dictation_task(std::shared_ptr<RunDriverServices> services, RunDriverInputs inputs);

// The end of a run whose driver failed with `code`, while the flow still knows the run:
// "cancelled" returns to ready, `restored` (a failed cloud upgrade of a local result) brings
// back `base`, no speech ends quietly with a 2500 ms close, any other code ends with the error
// and a 4500 ms close.
void end_failed_run(FlowHost& host, std::uint64_t run, const std::string& code, const Json& base, bool restored);

// Registers the local stop handle with the run (stage "Local", "localFallbackStatus"
// "preparing"); false when the run is gone.
Result<bool> register_local_recognition(FlowHost& host, std::uint64_t run, const LocalStop& stop);
// The service memory after a cloud answer; an own-key run leaves it alone.
Status record_cloud_outcome_of_run(FlowHost& host, const RunRequest& request, std::uint64_t run_epoch, bool own_key,
                                   const CloudOutcome& outcome);

}  // namespace orvi::dictation_flow
