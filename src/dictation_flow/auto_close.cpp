#include "dictation_flow/detail/auto_close.hpp"

#include <chrono>

#include "base/error_codes.hpp"
#include "base/ignore_result.hpp"
#include "dictation_flow/detail/payloads.hpp"

namespace orvi::dictation_flow {

namespace {

void auto_close_fired(FlowHost& host, std::uint64_t close_seq, MonoTime deadline) {
    {
        auto guard = lock_flow(host.flow_state());
        if (!guard) return;
        const RunSlot& slot = (*guard)->current;
        if (slot.close_seq != close_seq || slot.hovered || !slot.auto_close_deadline) return;
        if (*slot.auto_close_deadline != deadline) return;
    }
    ignore_result(finish_auto_close(host, close_seq, deadline),
                  "a poisoned flow lock fails every later command; the next publish carries this state");
    ignore_result(host.hide_pill_window(), "a pill left shown is hidden by the next state it receives");
    ignore_result(mark_queued_failed(host),
                  "a poisoned flow lock fails every later command; the next publish carries this state");
}

// A close held by the pointer: the page reports the pointer leaving, but a desktop may lose that
// report (the window changed under a still pointer). At the end of the held delay the pointer
// is asked for; one that is no longer over the pill releases the hold, as a leave would.
void hover_check(FlowHost& host, std::uint64_t close_seq) {
    {
        auto guard = lock_flow(host.flow_state());
        if (!guard) return;
        const RunSlot& slot = (*guard)->current;
        if (slot.close_seq != close_seq || !slot.hovered || !slot.auto_close_ms) return;
    }
    const std::optional<bool> over = host.pointer_over_pill();
    if (!over) return;
    if (!*over) {
        auto released = update_run_state_if(host, std::nullopt, [close_seq](FlowInner& inner) {
            RunSlot& slot = inner.current;
            if (slot.close_seq != close_seq || !slot.hovered || !slot.auto_close_ms) return false;
            slot.hovered = false;
            ++slot.close_seq;
            slot.auto_close_deadline = inner.now() + std::chrono::milliseconds(*slot.auto_close_ms);
            slot.state["closeSeq"] = slot.close_seq;
            return true;
        });
        if (!released || !*released) return;
    }
    ignore_result(spawn_auto_close_timer(host),
                  "a poisoned flow lock fails every later command; the next publish carries this state");
}

}  // namespace

void schedule_auto_close(FlowInner& inner, std::uint64_t delay_ms) {
    RunSlot& slot = inner.current;
    if (const std::string* id = text_member(slot.state, "dictationId")) {
        auto owner = inner.delivery_owners.find(*id);
        if (owner != inner.delivery_owners.end() && text_member(owner->second, "actionId")) return;
    }
    ++slot.close_seq;
    slot.auto_close_ms = delay_ms;
    if (slot.hovered) {
        slot.auto_close_deadline.reset();
    } else {
        slot.auto_close_deadline = inner.now() + std::chrono::milliseconds(delay_ms);
    }
    slot.state["autoCloseMs"] = delay_ms;
    slot.state["closeSeq"] = slot.close_seq;
}

Status arm_auto_close(FlowHost& host, std::uint64_t delay_ms, RunTarget run) {
    if (run && !is_active_run(host.flow_state(), *run)) {
        // A poisoned lock is told apart from a run that moved on.
        if (host.flow_state().inner.poisoned()) return fail(kFlowPoisonedText);
        return {};
    }
    ORVI_CHECK(update_run_state(host, run, [delay_ms](FlowInner& inner) { schedule_auto_close(inner, delay_ms); }));
    return spawn_auto_close_timer(host);
}

Status spawn_auto_close_timer(FlowHost& host) {
    std::uint64_t close_seq = 0;
    std::optional<MonoTime> deadline;
    std::optional<MonoTime> held_until;
    {
        ORVI_TRY(auto guard, lock_flow(host.flow_state()));
        const RunSlot& slot = guard->current;
        close_seq = slot.close_seq;
        deadline = slot.auto_close_deadline;
        if (!deadline && slot.hovered && slot.auto_close_ms) {
            held_until = guard->now() + std::chrono::milliseconds(*slot.auto_close_ms);
        }
    }
    FlowHost* owner = &host;
    if (held_until) {
        host.run_at(*held_until, [owner, close_seq] { hover_check(*owner, close_seq); });
        return {};
    }
    if (!deadline) return {};
    host.run_at(*deadline, [owner, close_seq, at = *deadline] { auto_close_fired(*owner, close_seq, at); });
    return {};
}

Status finish_auto_close(FlowHost& host, std::uint64_t close_seq, MonoTime deadline) {
    ORVI_CHECK(update_run_state(host, std::nullopt, [close_seq, deadline](FlowInner& inner) {
        RunSlot& slot = inner.current;
        if (slot.close_seq != close_seq || !slot.auto_close_deadline || *slot.auto_close_deadline != deadline) return;
        slot.auto_close_deadline.reset();
        slot.auto_close_ms.reset();
        if (const std::string* notice = text_member(slot.state, "notice");
            notice && is_code(*notice, RunNotice::QueuedFailed)) {
            slot.state["notice"] = "";
        }
    }));
    return {};
}

Status mark_queued_failed(FlowHost& host) {
    std::uint64_t run = 0;
    bool external = false;
    {
        ORVI_TRY(auto guard, lock_flow(host.flow_state()));
        FlowInner& inner = *guard;
        const std::string* source = text_member(inner.current.state, "source");
        if (!inner.queued_failure_pending || !is_idle_ready(inner) || (source && *source == "file")) return {};
        inner.queued_failure_pending = false;
        inner.current.state["notice"] = std::string(code_text(RunNotice::QueuedFailed));
        run = inner.current.run;
        external = is_external_origin(inner.current.origin);
    }
    ORVI_CHECK(arm_auto_close(host, kResultAutoCloseMs, run));
    if (external) ORVI_CHECK(host.schedule_recording_pill());
    return {};
}

}  // namespace orvi::dictation_flow
