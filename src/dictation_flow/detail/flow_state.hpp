// The dictation flow state: the one object through which a dictation run is coordinated. It
// holds the run the user sees (the current run slot), the runs pushed aside by a newer
// recording (parked runs, oldest first), the delivery owner records, the service memory and a
// few flags, all behind one lock.
//
// Invariants:
//   - every field of a run lives in its `RunSlot`; parking and bringing back exchange whole
//     slots, no field is shared between two runs;
//   - run numbers only grow: a new one is 1 + the largest of the current and parked numbers;
//   - the active-run marker is run + 1 while the current phase is "recording" or "working",
//     else 0; it is written under the lock on every publish and read without it;
//   - the superseded-run set holds at most 100 ids and drops the oldest first;
//   - lock order: operation lock, flow lock, then the database; the flow lock is never held
//     across an await, a blocking call or an emit.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "base/lock.hpp"
#include "base/result.hpp"
#include "base/run_names.hpp"
#include "base/time.hpp"
#include "dictation_flow/detail/run_phase.hpp"
#include "runtime/async_mutex.hpp"
#include "runtime/oneshot.hpp"
#include "runtime/watch.hpp"

namespace orvi::dictation_flow {

inline constexpr const char* kFlowPoisonedText = kPoisonedLockText;
inline constexpr std::size_t kSupersededRunLimit = 100;

// {revision 0, phase "ready", paused false, slot "transcription", language "auto",
// elapsedMs 0, the texts empty, progress 0, dictation null}
Json initial_state_document();

// A loaded local model held for a run; releasing the last reference releases the lease.
class ModelLease {
public:
    virtual ~ModelLease() = default;
};
using LeaseDelivery = Result<std::shared_ptr<ModelLease>>;

// The hand-off of a queued text action: the waiting run and the sending end of its completion
// signal (true when the action's result was applied). Dropping the sender completes the wait.
struct PendingAction {
    std::uint64_t run = 0;
    std::optional<runtime::OneshotSender<bool>> sender;
};

// A text action asked for while the run still records or transcribes; an undo carries the
// action name "undo".
struct QueuedAction {
    std::string action_id;
    std::optional<std::string> prompt;
    bool undo = false;
};

// The stop handle of a run's local recognition, shared with its worker.
struct LocalStop {
    std::shared_ptr<std::atomic<bool>> flag;
    std::shared_ptr<runtime::WatchSender<bool>> sender;
    // Sets the flag and sends true; the caller then drops the handle.
    void fire() const;
};

// Everything that belongs to one run; a parked run is a complete slot of its own.
struct RunSlot {
    std::optional<PendingAction> pending_action;
    std::optional<std::uint64_t> auto_close_ms;
    RunOrigin origin = Origin::Shortcut;
    std::optional<std::string> recognition_id;
    std::optional<QueuedAction> queued_action;
    std::optional<MonoTime> auto_close_deadline;
    Json state = initial_state_document();
    std::uint64_t run = 0;
    std::optional<LocalStop> local_stop;
    std::uint64_t close_seq = 0;
    bool hovered = false;
};
using ParkedRun = RunSlot;

struct ModelReadyMark {
    bool ready = false;
    std::uint64_t epoch = 0;
};

// Flow run ids of cancelled recognitions, at most 100; beyond that the oldest go first.
class SupersededRuns {
public:
    void insert(std::string run_id);
    bool contains(std::string_view run_id) const;
    std::size_t size() const { return by_age_.size(); }
    // Oldest first.
    const std::deque<std::string>& by_age() const { return by_age_; }

private:
    std::deque<std::string> by_age_;
    std::set<std::string, std::less<>> members_;
};

// What the updates read of the world: the clocks and the process-wide account epoch.
struct FlowEnvironment {
    const MonotonicClock* monotonic = &system_monotonic_clock();
    const WallClock* wall = &system_wall_clock();
    std::function<std::uint64_t()> account_epoch = [] { return std::uint64_t{0}; };
};

struct FlowInner {
    explicit FlowInner(FlowEnvironment env) : env(std::move(env)) {}

    RunSlot current;
    // Shared fields, not moved with a run.
    std::optional<runtime::OneshotReceiver<LeaseDelivery>> pending_lease;
    ModelReadyMark model_ready_mark;
    std::optional<std::uint64_t> owner_run;
    // Cloud durations for audio of up to 20000 ms, up to 60000 ms and longer; 10 each, oldest first.
    std::array<std::deque<std::uint64_t>, 3> cloud_durations;
    std::vector<ParkedRun> parked;
    std::optional<MonoTime> service_down_until;
    std::uint64_t service_down_epoch = 0;
    // The code that opened the service-down window: a rate limit is no problem of the service.
    std::string service_down_code;
    std::optional<MonoTime> cloud_block_until;
    std::uint64_t cloud_block_epoch = 0;
    // The code that opened the cloud block: a block after "unauthorized" is no lack of credits.
    std::string cloud_block_code;
    std::map<std::string, Json, std::less<>> delivery_owners;
    // The generation of the newest action job (one more for every job start).
    std::uint64_t action_generation = 0;
    SupersededRuns superseded_runs;
    std::set<std::string, std::less<>> open_offers;
    bool queued_failure_pending = false;
    std::optional<std::uint8_t> local_model_code;
    // Raised by every reset of the flow.
    std::uint64_t generation = 0;

    FlowEnvironment env;
    MonoTime now() const { return env.monotonic->now(); }
    std::uint64_t account_epoch() const { return env.account_epoch(); }
};

class State {
public:
    explicit State(FlowEnvironment env = {});
    State(const State&) = delete;
    State& operator=(const State&) = delete;

    Poisonable<FlowInner> inner;
    // Run + 1 while the current run records or works, else 0; read by the keyboard hook
    // without the lock.
    std::atomic<std::uint64_t> active_run_marker{0};
    // Serialises whole flow operations (reset, recording start and cancel, Escape cancel);
    // always taken before the flow lock.
    runtime::AsyncMutex<Unit> operation_lock;

    // Waiters of the change signal (incremented on every published update).
    runtime::WatchReceiver<std::uint64_t> subscribe() const { return changes_.subscribe(); }
    std::uint64_t change_count() const { return changes_.borrow(); }
    // Called with the flow lock held.
    void raise_change();
    // `wake` is called at every change from now on, with the flow lock held (it must neither
    // block nor take the flow lock), until the returned handle goes.
    std::shared_ptr<void> on_change(std::function<void()> wake);

    const FlowEnvironment& env() const { return env_; }

private:
    struct ChangeListeners {
        std::mutex mutex;
        std::uint64_t next = 0;
        std::map<std::uint64_t, std::function<void()>> wakes;
    };
    FlowEnvironment env_;
    runtime::WatchSender<std::uint64_t> changes_;
    std::shared_ptr<ChangeListeners> listeners_ = std::make_shared<ChangeListeners>();
};

using FlowGuard = Poisonable<FlowInner>::Guard;

// The flow lock, or "poisoned lock: another task failed inside".
Result<FlowGuard> lock_flow(State& flow);

// --- Run checks and parked runs -------------------------------------------------------------

// 1 + the largest of the current and every parked run number.
std::uint64_t next_run_number(const FlowInner& inner);
// The current run's state "phase" is "recording" or "working", with the current run number.
struct ActivePhase {
    bool active = false;
    std::uint64_t run = 0;
};
ActivePhase is_active_phase(const FlowInner& inner);
// Phase "working", or `owner_run` holds the current run.
bool flow_is_busy(const FlowInner& inner);

ParkedRun take_parked_run(std::vector<ParkedRun>& list, std::size_t index);
void swap_current_and_parked_run(FlowInner& inner, ParkedRun& record);
void insert_parked_run(std::vector<ParkedRun>& list, std::size_t index, ParkedRun record);
// The index of the first parked record with `run`.
std::optional<std::size_t> find_parked_run(const FlowInner& inner, std::uint64_t run);

// Moves the whole current slot to the end of the parked list; the current slot keeps its run
// number, origin and close counter and a state of only the old "revision"; `owner_run` cleared.
void park_current_run(FlowInner& inner);

// Sets "delivery" {id, state} when `dictation_id` is a text; anything else changes nothing.
void set_delivery_state(FlowInner& inner, const Json& dictation_id, std::string_view delivery);

bool delivery_owner_is_current(const FlowInner& inner, std::string_view dictation_id, std::optional<std::uint64_t> run,
                               std::optional<std::uint64_t> generation);

// Clears the queued action; drops the pending action's sender and removes the delivery owner
// records of its run.
void release_run_ownership(FlowInner& inner);

// Phase "ready", no owner, no insertion under way, no offer, no auto close armed, and no text
// action running for the dictation.
bool is_idle_ready(const FlowInner& inner);

// A non-negative integer held by `value`, if it is one.
std::optional<std::uint64_t> json_u64(const Json* value);
// The text member `key` of an object, if it is one.
const std::string* text_member(const Json& object, std::string_view key);
// Whether the member `key` of `state` is the text `value`.
inline bool is_text(const Json& state, std::string_view key, std::string_view value) {
    const std::string* text = text_member(state, key);
    return text != nullptr && *text == value;
}
// The boolean true at `pointer`.
bool pointer_true(const Json& document, const char* pointer);
// The text at `pointer`, if there is one.
std::optional<std::string> pointer_text(const Json& document, const char* pointer);

// The text, or null.
inline OrderedJson text_or_null(const std::optional<std::string>& text) {
    return text ? OrderedJson(*text) : OrderedJson();
}

}  // namespace orvi::dictation_flow
