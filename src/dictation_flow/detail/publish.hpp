// Publishing the flow state: an update applied under the flow lock, then, for the current run,
// a new revision, the snapshot, and outside the lock the pill payload, the latest pill state,
// the pill window and the two events. Updates addressed to a parked run change that record in
// place and publish nothing.
//
// Publishing order (each step ends publishing with its failure text; the change stays):
//   lock -> update -> change signal -> active-run marker -> revision, origin, run -> snapshot
//   -> unlock -> settings -> pill payload -> latest pill state -> pill window
//   -> `dictation:state` to every window -> `pill:state` to "pill".
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.hpp"
#include "base/result.hpp"
#include "base/time.hpp"
#include "dictation_flow/detail/flow_state.hpp"

namespace orvi::dictation_flow {

// What the flow reaches of the application. The program implements it over the shell and
// the application state; tests over records of their own.
class FlowHost {
public:
    virtual ~FlowHost() = default;

    virtual State& flow_state() = 0;
    // The typing settings document.
    virtual Result<Json> load_settings() = 0;
    // The application's latest pill payload (its own lock; poisoned: the lock text).
    virtual Status store_latest_pill_state(const Json& payload) = 0;
    // Empties it (a pill window opening later finds none).
    virtual Status clear_latest_pill_state() = 0;
    // Adjusts the status window for `expanded` on the main thread, waiting at most 5 s.
    virtual Status run_pill_window_task(bool expanded) = 0;
    // Events keep the payload's key order.
    virtual Status emit_json_event(std::string_view event, const OrderedJson& payload) = 0;
    virtual Status emit_json_event_to(std::string_view label, std::string_view event, const OrderedJson& payload) = 0;
    virtual Status hide_pill_window() = 0;
    // Whether the pointer is over the pill window now; none where the desktop cannot tell.
    virtual std::optional<bool> pointer_over_pill() { return std::nullopt; }
    // Shows the status window for the current run.
    virtual Status schedule_recording_pill() = 0;
    // Runs `work` once the monotonic clock reaches `deadline` (at once when it has passed),
    // off the caller's thread; nobody waits for it.
    virtual void run_at(MonoTime deadline, std::function<void()> work) = 0;

    // The flow reset's reach into the recording and the transcription.
    // The id of the active recording, none without one.
    virtual Result<std::optional<std::string>> active_recording_id() = 0;
    virtual Status cancel_recording_session(const std::string& recording_id) = 0;
    // Cancels the transcription of a flow run id (its signal is created when it has none yet).
    virtual void cancel_transcription(const std::string& run_id) = 0;
};

// The current run (no run number) or the run numbered `run`.
using RunTarget = std::optional<std::uint64_t>;
using FlowUpdate = std::function<void(FlowInner&)>;
// An update that says whether it changed anything worth publishing.
using FlowCheckedUpdate = std::function<bool(FlowInner&)>;

// Found (true), not found (false), or the failure text of the lock or of publishing.
Result<bool> update_run_state(FlowHost& host, RunTarget target, const FlowUpdate& update);
// As `update_run_state`; for the current run, publishes only when `update` answers true (and
// then reports true). A parked run's record is updated and reported found either way.
Result<bool> update_run_state_if(FlowHost& host, RunTarget target, const FlowCheckedUpdate& update);

// With the flow lock held, for the current run: change signal, active-run marker, revision,
// origin and run; answers the snapshot to hand to `publish_dictation_state`.
Json stamp_current_run(State& flow, FlowInner& inner);
// The unlocked half of publishing.
Status publish_dictation_state(FlowHost& host, const Json& snapshot);

// Non-negative integer n: n + 1; anything else: 1.
std::uint64_t next_revision(const Json& state);

// A poisoned lock answers false.
bool is_active_run(State& flow, std::uint64_t run);
bool is_known_run(State& flow, std::uint64_t run);

enum class SettleKind : int { QuietOrRestore = 0, ErrorEnd = 1, DeliveryOver = 2 };
// Ends the processing of `run`: clears its ownership, and brings a parked `run` back into an
// idle current slot (or discards it). Answers the run number now current, or `run`.
Result<std::uint64_t> settle_parked_run(FlowHost& host, std::uint64_t run, SettleKind kind);

}  // namespace orvi::dictation_flow
