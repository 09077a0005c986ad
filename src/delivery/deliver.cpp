#include "delivery/detail/deliver.hpp"

#include <algorithm>
#include <chrono>

#include "base/error_codes.hpp"
#include "base/ignore_result.hpp"
#include "dictation_flow/dictation_flow.hpp"
#include "insertion/insertion.hpp"
#include "runtime/timer.hpp"
#include "settings_state/settings_state.hpp"

namespace orvi::delivery {

namespace {

using dictation_flow::RunSlot;
using dictation_flow::text_member;

// The run's slot, current or parked; none when the flow no longer knows it.
RunSlot* slot_of(FlowInner& inner, std::uint64_t run) {
    if (inner.current.run == run) return &inner.current;
    auto index = dictation_flow::find_parked_run(inner, run);
    return index ? &inner.parked[*index] : nullptr;
}

enum class OrderWait { Go, Wait };

Result<OrderWait> order_check(dictation_flow::State& flow, std::uint64_t run) {
    ORVI_TRY(auto guard, dictation_flow::lock_flow(flow));
    if (slot_of(*guard, run) == nullptr) return fail("cancelled");
    for (const auto& parked : guard->parked) {
        if (parked.run < run) return OrderWait::Wait;
    }
    return OrderWait::Go;
}

// Waits while an older run is parked, at most 120 s; re-checks on every change of the flow.
runtime::Task<Status> wait_for_older_runs(const DeliveryContext& ctx, std::uint64_t run) {
    dictation_flow::State& flow = ctx.host->flow_state();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kDeliveryOrderWaitMs);
    std::uint64_t seen = flow.change_count();
    for (;;) {
        ORVI_CO_TRY(OrderWait verdict, order_check(flow, run));
        if (verdict == OrderWait::Go) co_return Status{};
        while (flow.change_count() == seen) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) co_return Status{};
            auto nap = runtime::sleep_for(std::min(left, std::chrono::milliseconds(50)));
            co_await std::move(nap);
        }
        seen = flow.change_count();
    }
}

}  // namespace

std::string prefer_history_save_failed(const std::string* current, const std::string& next) {
    if (current && is_code(*current, RunNotice::HistorySaveFailed)) return *current;
    return next;
}

std::string notice_for_outcome(const DeliveryOutcome& outcome, bool copied) {
    auto notice = [](RunNotice n) { return std::string(code_text(n)); };
    if (outcome.result == insertion::InsertResult::ClipboardOnly) return notice(RunNotice::Copied);
    if (outcome.result != insertion::InsertResult::Dispatched) return "";
    if (outcome.reason == insertion::insertion_status_name(insertion::InsertionStatus::ClipboardRestoreFailed)) {
        return notice(RunNotice::ClipboardRestoreFailed);
    }
    if (outcome.reason == insertion::insertion_status_name(insertion::InsertionStatus::Uncertain)) {
        return notice(copied ? RunNotice::InsertUncertainCopied : RunNotice::InsertUncertain);
    }
    return notice(copied ? RunNotice::DispatchedCopied : RunNotice::Dispatched);
}

runtime::Task<Result<bool>> deliver_dictation(DeliveryContext ctx, DeliverOptions options) {
    dictation_flow::State& flow = ctx.host->flow_state();
    const std::uint64_t run = options.run;
    auto order = wait_for_older_runs(ctx, run);
    ORVI_CO_CHECK(co_await std::move(order));
    auto lock = ctx.delivery_lock->lock();
    ORVI_CO_TRY(auto held, co_await std::move(lock));
    if (options.only_if_active && !dictation_flow::is_active_run(flow, run)) co_return false;
    ORVI_CO_TRY(Json settings, ctx.host->load_settings());
    const bool keep = settings_state::always_copy_to_clipboard(settings);
    std::optional<InsertRequest> request;
    ORVI_CO_TRY(bool found, dictation_flow::update_run_state_if(*ctx.host, run, [&](FlowInner& inner) {
        Json& state = inner.current.state;
        const std::string* id = text_member(state, "dictationId");
        if (dictation_flow::is_text(state, "retryAction", "inserting")) return false;
        if (id) {
            auto job = inner.delivery_owners.find(*id);
            if (job != inner.delivery_owners.end() && text_member(job->second, "actionId")) return false;
        }
        state["retryAction"] = "inserting";
        InsertRequest r;
        r.dictation_id = id ? *id : "";
        if (const std::string* text = text_member(state, "text")) r.text = *text;
        r.language = dictation_flow::pointer_text(state, "/dictation/language");
        r.keep_clipboard = keep;
        r.settings = settings;
        r.run = run;
        r.account_epoch = options.account_epoch;
        r.only_if_active = options.only_if_active;
        request = std::move(r);
        return true;
    }));
    ignore_result(found, "the request found is the answer");
    if (!request) co_return true;

    Result<DeliveryOutcome> outcome = fail(kInsertFailedCode);
    if (options.copy_only && ctx.copy_text) {
        auto job = [copy = ctx.copy_text, text = request->text]() -> Result<DeliveryOutcome> {
            ORVI_CHECK(copy(text));
            DeliveryOutcome copied;
            copied.result = insertion::InsertResult::ClipboardOnly;
            copied.clipboard_kept = true;
            return copied;
        };
        auto ran = co_await ctx.runtime->spawn_blocking(std::move(job));
        outcome = std::move(ran);
    } else if (!options.copy_only && ctx.insert_text) {
        auto job = [insert = ctx.insert_text, req = *request] { return insert(req); };
        auto ran = co_await ctx.runtime->spawn_blocking(std::move(job));
        outcome = std::move(ran);
    }
    if (!dictation_flow::is_known_run(flow, run)) co_return true;
    const bool failed = !outcome || outcome->result == insertion::InsertResult::Failed;
    const std::int64_t now = ctx.now_unix_ms();
    ORVI_CO_TRY(bool written, dictation_flow::update_run_state(*ctx.host, run, [&](FlowInner& inner) {
        Json& state = inner.current.state;
        if (failed) {
            state["retryAction"] = "insert";
            dictation_flow::set_delivery_state(inner, state.contains("dictationId") ? state["dictationId"] : Json(),
                                               "notInserted");
            return;
        }
        const bool copied = outcome->clipboard_kept.value_or(request->keep_clipboard);
        state["retryAction"] = "none";
        state["error"] = "";
        state["errorShort"] = "";
        if (state.contains("dictation") && state["dictation"].is_object())
            state["dictation"]["insert_result"] = insertion::insert_result_name(outcome->result);
        dictation_flow::write_delivery_outcome(inner, outcome->result, outcome->reason, copied);
        if (insertion::reached_target(outcome->result)) state["insertedAt"] = now;
        state["notice"] = prefer_history_save_failed(text_member(state, "notice"), notice_for_outcome(*outcome, copied));
    }));
    ignore_result(written, "a run that moved on keeps its own state");
    if (failed) co_return fail(kInsertFailedCode);
    co_return true;
}

}  // namespace orvi::delivery
