/*
 * Supervises one driver task from a loop that sleeps until something pokes it. Three helper tasks,
 * for the driver, the flow's changes and the ticks, all poke the same Wake and decide nothing
 * themselves; the loop looks at the real state after each wake-up. Slot, timing, wake and stop
 * flag are held through shared pointers, because the helpers may outlive the loop: a cancelled
 * driver is told to stop but not waited for. What follows the loop runs once, with the flow lock
 * taken only for the bookkeeping.
 */
#include "text_actions/detail/runner.hpp"

#include <atomic>

#include "base/error_codes.hpp"
#include "base/ignore_result.hpp"
#include "diagnostics/diagnostics.hpp"
#include "dictation_flow/dictation_flow.hpp"
#include "runtime/timer.hpp"
#include "runtime/watch.hpp"
#include "text_actions/detail/driver.hpp"
#include "text_actions/detail/failure_kinds.hpp"

namespace orvi::text_actions {
namespace {

using dictation_flow::json_u64;

const Json* job_member(const Json& object, std::string_view key) {
    if (!object.is_object()) return nullptr;
    auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

// Absent or null.
bool is_none(const Json* value) { return value == nullptr || value->is_null(); }

// The number carries no meaning, it only has to change. Several pokes before the loop gets to run
// may count as one wake-up, which is enough because the loop reads all its conditions anew.
struct Wake {
    runtime::WatchSender<std::uint64_t> sender;
    void poke() { sender.modify([](std::uint64_t& n) { ++n; }); }
};

struct DriverSlot {
    std::mutex mutex;
    // Empty until the driver has finished, so its presence is the sign of completion, for failures
    // too.
    std::optional<Result<bool>> outcome;
};

runtime::Task<void> drive(TextActionHost host, Json job, std::shared_ptr<TextActionTiming> timing,
                          runtime::CancelToken cancel, std::shared_ptr<DriverSlot> slot, std::shared_ptr<Wake> wake) {
    Result<bool> outcome = co_await run_text_action(std::move(host), std::move(job), std::move(timing), cancel);
    {
        std::lock_guard lock(slot->mutex);
        slot->outcome = std::move(outcome);
    }
    // Must come after the outcome is stored. A poke before that could wake the loop to an empty
    // slot, and it would sleep on until the next tick.
    wake->poke();
}

runtime::Task<void> watch_flow(runtime::WatchReceiver<std::uint64_t> changes, std::shared_ptr<std::atomic<bool>> stop,
                               std::shared_ptr<Wake> wake) {
    bool going = true;
    while (going) {
        auto changed = co_await changes.changed();
        // The stop flag is looked at only after a change has come in, so setting it does not wake
        // this task; the next change, or the end of the channel, lets it finish.
        going = changed.ok() && !stop->load();
        if (going) wake->poke();
    }
}

runtime::Task<void> tick(std::chrono::milliseconds every, runtime::CancelToken cancel, std::shared_ptr<Wake> wake) {
    bool going = true;
    while (going) {
        const runtime::SleepEnd end = co_await runtime::sleep_for(every, cancel);
        going = end != runtime::SleepEnd::Cancelled;
        if (going) wake->poke();
    }
}

// Writes two entries with the same duration and status: a short one at info level and one at debug
// level with the dictation, generation and phase times. A missing generation is printed as 0, a
// missing id as "-".
void log_job(const Json& job, std::uint64_t duration_ms, const diagnostics::OperationStatus& status,
             const TextActionTiming::Fields& fields) {
    diagnostics::CommandFields finished;
    finished.name = "text_action";
    finished.duration_ms = duration_ms;
    finished.status = status;
    diagnostics::log_event(diagnostics::LogCategory::Command, diagnostics::LogLevel::Info, "text_actions",
                           "text action finished", finished);
    const Json* id = job_member(job, "dictationId");
    const auto generation = json_u64(job_member(job, "actionGeneration"));
    std::string message = "text action phases: dictation=" + (id && id->is_string() ? id->get<std::string>() : std::string("-")) +
                          " generation=" + std::to_string(generation.value_or(0)) + " " + text_action_phase_line(fields);
    diagnostics::CommandFields phases;
    phases.name = "text_action_phases";
    phases.duration_ms = duration_ms;
    phases.status = status;
    diagnostics::log_event(diagnostics::LogCategory::Command, diagnostics::LogLevel::Debug, "text_actions", std::move(message),
                           phases);
}

}  // namespace

runtime::Task<void> run_text_action_job(TextActionHost host, Json job) {
    dictation_flow::FlowHost& flow_host = *host.flow;
    dictation_flow::State& flow = flow_host.flow_state();
    const MonotonicClock* clock = host.clock;

    // 1. Set-up: subscription first, so that changes before this moment count as seen.
    auto [sender, wake_rx] = runtime::make_watch<std::uint64_t>(0);
    auto wake = std::make_shared<Wake>(Wake{std::move(sender)});
    auto stop_watch = std::make_shared<std::atomic<bool>>(false);
    runtime::CancelSource tick_stop;
    runtime::CancelSource driver_stop;
    auto timing = std::make_shared<TextActionTiming>();
    timing->start = clock->now();
    auto slot = std::make_shared<DriverSlot>();
    host.runtime->spawn(watch_flow(flow.subscribe(), stop_watch, wake));
    host.runtime->spawn(tick(host.tick_ms, tick_stop.token(), wake));
    bool driver_started = false;

    // 2. The loop.
    Result<bool> outcome = fail(std::string("cancelled"));
    for (;;) {
        // Asked before the slot is read, so a job that has been replaced ends as cancelled even if
        // its driver has just delivered a result. On the first pass it also keeps the driver of an
        // outdated job from starting at all.
        if (!text_action_job_is_current(flow, job)) {
            driver_stop.cancel();
            outcome = fail(std::string("cancelled"));
            break;
        }
        if (!driver_started) {
            driver_started = true;
            // Host and job are copied, not moved, because the loop and the bookkeeping below still
            // need them.
            host.runtime->spawn(drive(host, job, timing, driver_stop.token(), slot, wake));
        }
        {
            // The block ends before the wait below, so the driver can store its outcome while the
            // loop sleeps.
            std::lock_guard lock(slot->mutex);
            if (slot->outcome) {
                outcome = std::move(*slot->outcome);
                break;
            }
        }
        ignore_result(co_await wake_rx.changed(), "woken early or on time, the loop checks its state again");
    }
    stop_watch->store(true);
    tick_stop.cancel();

    // 3.-5. Status, kind and logs.
    std::optional<std::string> failure_kind;
    diagnostics::OperationStatus status = diagnostics::OperationStatus::ok();
    if (outcome) {
        // A result that was not applied shows up in the log only: no failure kind is set, so the
        // user gets no notice. The same holds for a cancelled job.
        if (!outcome.value()) status = diagnostics::OperationStatus::failed("not_applied");
    } else if (is_code(outcome.error(), TranscribeErrorCode::Cancelled)) {
        status = diagnostics::OperationStatus::failed("cancelled");
    } else {
        status = diagnostics::OperationStatus::failed(logged_failure_code(outcome.error()));
        failure_kind = text_action_failure_kind(outcome.error());
    }
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(clock->now() - timing->start).count();
    // A cancelled driver may still be adding marks, hence the snapshot.
    log_job(job, took < 0 ? 0 : static_cast<std::uint64_t>(took), status, timing->snapshot());

    // 6.-7. Bookkeeping and publication.
    const bool applied = outcome && outcome.value();
    const Json* id_value = job_member(job, "dictationId");
    const std::string dictation_id = id_value && id_value->is_string() ? id_value->get<std::string>() : std::string();
    const auto generation = json_u64(job_member(job, "actionGeneration"));
    const auto owner_run = json_u64(job_member(job, "ownerRun"));
    std::optional<std::uint64_t> close_run;
    Json snapshot;
    {
        auto guard = dictation_flow::lock_flow(flow);
        if (!guard) co_return;
        dictation_flow::FlowInner& inner = **guard;
        auto entry = inner.delivery_owners.find(dictation_id);
        bool own = false;
        if (entry != inner.delivery_owners.end()) {
            const Json* entry_generation = job_member(entry->second, "generation");
            const Json* entry_run = job_member(entry->second, "run");
            // A number missing on the job's side must be missing or null in the entry too. If the
            // entry has moved on to generation 7 and this job is 6, it is not ours: entry, waiter
            // and notice stay untouched.
            const bool generation_matches = generation ? json_u64(entry_generation) == generation : is_none(entry_generation);
            const bool run_matches = owner_run ? json_u64(entry_run) == owner_run : is_none(entry_run);
            own = generation_matches && run_matches;
        }
        if (own) {
            inner.delivery_owners.erase(entry);
            // The new record holds the notice alone, without generation or account epoch, so a job
            // cannot mistake it for its own active entry.
            if (failure_kind) inner.delivery_owners[dictation_id] = Json{{"notice", *failure_kind}};
            if (owner_run) {
                auto signal = [&](dictation_flow::RunSlot& run_slot) {
                    const std::string* shown = dictation_flow::text_member(run_slot.state, "dictationId");
                    if (run_slot.run != *owner_run || shown == nullptr || *shown != dictation_id) return false;
                    if (!run_slot.pending_action || run_slot.pending_action->run != *owner_run) return false;
                    // Takes the waiter out of the slot before signalling, so it is told once at
                    // most. The value sent is true only for an applied result; failure and
                    // cancellation both send false.
                    auto pending = std::exchange(run_slot.pending_action, std::nullopt);
                    if (pending->sender)
                        ignore_result(pending->sender->send(applied), "a closed channel means the receiver is gone");
                    return true;
                };
                // The owner run may have been parked since the job began, so the parked runs are
                // searched when the current one does not fit.
                if (!signal(inner.current)) {
                    for (auto& parked : inner.parked) {
                        if (signal(parked)) break;
                    }
                }
            }
            dictation_flow::RunSlot& current = inner.current;
            if (dictation_flow::is_text(current.state, "dictationId", dictation_id)) {
                if (failure_kind) {
                    const std::string* previous = dictation_flow::text_member(current.state, "notice");
                    // A notice that saving the history failed is kept, and the action's own
                    // failure does not cover it.
                    if (!(previous && is_code(*previous, RunNotice::HistorySaveFailed)))
                        current.state["notice"] = *failure_kind;
                }
                // Ends a countdown set before the job finished. The slot's fields and their copies
                // in the state are changed together, so that the published state agrees with the
                // slot.
                ++current.close_seq;
                current.auto_close_ms.reset();
                current.auto_close_deadline.reset();
                current.state["closeSeq"] = current.close_seq;
                current.state.erase("autoCloseMs");
                if (!owner_run) close_run = current.run;
            }
        }
        // Done under the same lock as the changes, and also when the entry was not ours.
        // Publishing waits until the lock is released.
        snapshot = dictation_flow::stamp_current_run(flow, inner);
    }
    ignore_result(dictation_flow::publish_dictation_state(flow_host, snapshot),
                  "a poisoned flow lock fails every later command; the next publish carries this state");

    // 8. The status window closes a while after a job it showed.
    if (close_run)
        ignore_result(dictation_flow::arm_auto_close(flow_host, dictation_flow::kResultAutoCloseMs, close_run),
                      "without the timer the pill stays until the user closes it");
}

void spawn_text_action_job(const TextActionHost& host, Json job) { host.runtime->spawn(run_text_action_job(host, std::move(job))); }

}  // namespace orvi::text_actions
