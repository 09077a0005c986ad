/*
 * Turns changes of the run state into what the windows receive. A change is made under the flow
 * lock and stamped there with the next revision; the snapshot taken at that moment is sent out
 * after the lock is released. Runs that are not current wait in a parked list: to change one, the
 * code swaps it into the current slot, applies the update and swaps it back without publishing.
 * Settling a parked run either drops it or brings it forward in place of an idle current run.
 */
#include "dictation_flow/detail/publish.hpp"

#include <algorithm>
#include <utility>

#include "base/error_codes.hpp"
#include "base/ignore_result.hpp"
#include "dictation_flow/detail/payloads.hpp"

namespace orvi::dictation_flow {

namespace {

}  // namespace

// A state with no readable revision starts at 1; one at revision 7 gets 8.
std::uint64_t next_revision(const Json& state) {
    if (!state.is_object()) return 1;
    auto it = state.find("revision");
    if (it == state.end()) return 1;
    const auto n = json_u64(&*it);
    return n ? *n + 1 : 1;
}

// The flow lock must be held, because the snapshot has to match the revision written here.
Json stamp_current_run(State& flow, FlowInner& inner) {
    flow.raise_change();
    const ActivePhase active = is_active_phase(inner);
    // The run number is stored plus one so that 0 can mean no active phase: run 0 is stored as 1.
    flow.active_run_marker.store(active.active ? active.run + 1 : 0);
    RunSlot& slot = inner.current;
    if (!slot.state.is_object()) slot.state = Json::object();
    slot.state["revision"] = next_revision(slot.state);
    slot.state["origin"] = std::string(slot.origin.text());
    slot.state["run"] = slot.run;
    return build_state_snapshot(inner);
}

Status publish_dictation_state(FlowHost& host, const Json& snapshot) {
    Json settings = nullptr;
    // Settings that cannot be loaded stay null and do not stop the publish, while a failure of a
    // later step ends it there.
    if (auto loaded = host.load_settings()) settings = std::move(loaded).value();
    Json payload = build_pill_payload(snapshot, settings);
    ORVI_CHECK(host.store_latest_pill_state(payload));
    ORVI_CHECK(host.run_pill_window_task(payload["expanded"].get<bool>()));
    ORVI_CHECK(host.emit_json_event(kDictationStateEvent, json::to_ordered(snapshot)));
    ORVI_CHECK(host.emit_json_event_to(kPillLabel, kPillStateEvent, json::to_ordered(payload)));
    return {};
}

// Without a target the current run is meant. False means that the target is neither current nor
// parked, or that the update of the current run declined; nothing is published then.
Result<bool> update_run_state_if(FlowHost& host, RunTarget target, const FlowCheckedUpdate& update) {
    State& flow = host.flow_state();
    Json snapshot;
    {
        ORVI_TRY(auto guard, lock_flow(flow));
        FlowInner& inner = *guard;
        if (target && *target != inner.current.run) {
            auto index = find_parked_run(inner, *target);
            if (!index) return false;
            ParkedRun record = take_parked_run(inner.parked, *index);
            swap_current_and_parked_run(inner, record);
            ignore_result(update(inner), "a parked run is not published; its update always counts as made");
            swap_current_and_parked_run(inner, record);
            // Putting the record back at the index it came from keeps the order of the parked
            // runs.
            insert_parked_run(inner.parked, *index, std::move(record));
            return true;
        }
        if (!update(inner)) return false;
        snapshot = stamp_current_run(flow, inner);
    }
    ORVI_CHECK(publish_dictation_state(host, snapshot));
    return true;
}

Result<bool> update_run_state(FlowHost& host, RunTarget target, const FlowUpdate& update) {
    return update_run_state_if(host, target, [&update](FlowInner& inner) {
        update(inner);
        return true;
    });
}

// A lock that cannot be taken counts as not active.
bool is_active_run(State& flow, std::uint64_t run) {
    auto guard = lock_flow(flow);
    return guard && (*guard)->current.run == run;
}

bool is_known_run(State& flow, std::uint64_t run) {
    auto guard = lock_flow(flow);
    if (!guard) return false;
    return (*guard)->current.run == run || find_parked_run(**guard, run).has_value();
}

Result<std::uint64_t> settle_parked_run(FlowHost& host, std::uint64_t run, SettleKind kind) {
    State& flow = host.flow_state();
    std::uint64_t result = run;
    bool show_pill = false;
    {
        ORVI_TRY(auto guard, lock_flow(flow));
        FlowInner& inner = *guard;
        if (inner.owner_run == run) inner.owner_run.reset();
        auto index = inner.current.run == run ? std::nullopt : find_parked_run(inner, run);
        if (!index) return run;
        // The parked run is brought forward only when the current run is idle and the delivery is
        // not over. Otherwise it is dropped, and an error end leaves a flag behind.
        if (kind == SettleKind::DeliveryOver || !is_idle_ready(inner)) {
            ignore_result(take_parked_run(inner.parked, *index), "the parked run is dropped");
            if (kind == SettleKind::ErrorEnd) inner.queued_failure_pending = true;
            flow.raise_change();
            return run;
        }
        ParkedRun discarded = take_parked_run(inner.parked, *index);
        swap_current_and_parked_run(inner, discarded);
        RunSlot& slot = inner.current;
        // Numbers must not go back: parked run 3 replacing current run 5 goes on as 5. Close
        // sequences 2 and 4 give 5, which matches neither run.
        slot.run = std::max(slot.run, discarded.run);
        slot.close_seq = std::max(slot.close_seq, discarded.close_seq) + 1;
        slot.auto_close_deadline.reset();
        slot.auto_close_ms.reset();
        slot.hovered = false;
        if (!slot.state.is_object()) slot.state = Json::object();
        // The revision goes on from the state that was current until now, not from the parked one,
        // so the stamp below counts up from it.
        auto old_revision = discarded.state.is_object() ? discarded.state.find("revision") : discarded.state.end();
        if (discarded.state.is_object() && old_revision != discarded.state.end()) {
            slot.state["revision"] = *old_revision;
        } else {
            slot.state.erase("revision");
        }
        slot.state["autoCloseMs"] = nullptr;
        const std::string* notice = text_member(slot.state, "notice");
        const bool from_file = is_text(slot.state, "source", "file");
        if ((notice == nullptr || notice->empty()) && !from_file &&
            is_text(discarded.state, "notice", code_text(RunNotice::QueuedFailed))) {
            slot.state["notice"] = std::string(code_text(RunNotice::QueuedFailed));
        }
        flow.raise_change();
        result = slot.run;
        show_pill = is_external_origin(slot.origin) && !from_file;
    }
    // The empty update only stamps and publishes, which must wait until the lock above is
    // released.
    ORVI_CHECK(update_run_state(host, std::nullopt, [](FlowInner&) {}));
    if (show_pill) ORVI_CHECK(host.schedule_recording_pill());
    return result;
}

}  // namespace orvi::dictation_flow
