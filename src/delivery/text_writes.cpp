/*
 * Changes stored dictations and tells the rest of the program about the outcome. The coroutines
 * that write wait for one shared write lock, then hand the database work to a blocking thread and
 * keep the lock until it has finished, so these writes run one after another. A text action's
 * result goes further: it is laid over the live flow state, published as a snapshot and announced
 * as a content change. A failed transcription is just logged and sent to the controller window;
 * nothing is stored for it here.
 */
#include "delivery/detail/text_writes.hpp"

#include <fmt/format.h>

#include "base/ignore_result.hpp"
#include "diagnostics/diagnostics.hpp"
#include "dictation_flow/dictation_flow.hpp"

namespace orvi::delivery {

// False means the switch was refused, an error means it could not be tried. Locks are taken in the
// order pending edits, flow, database and stay held until the return, so no edit can appear and no
// run can change owner between the checks and the commit. Code that needs several of these locks
// must keep this order.
Result<bool> write_run_switch(const DeliveryContext& ctx, const RunSwitchRequest& request) {
    ORVI_TRY(auto pending, ctx.edits->pending.lock());
    // An edit that is not stored yet belongs to the run now shown; switching beneath it would
    // attach it to another run's text.
    if (pending->contains(request.dictation_id)) return false;
    ORVI_TRY(auto flow, dictation_flow::lock_flow(ctx.host->flow_state()));
    // A request without an owner skips this check. With one, both run and generation must still be
    // current, so a late request from a superseded run changes nothing.
    if (request.owner && !dictation_flow::delivery_owner_is_current(*flow, request.dictation_id, request.owner->run,
                                                                    request.owner->generation)) {
        return false;
    }
    ORVI_CHECK(dictionary::validate_dictation_id(request.dictation_id));
    ORVI_CHECK(dictionary::validate_dictation_id(request.run_id));
    ORVI_TRY(auto db_state, require_database(ctx));
    ORVI_TRY(auto db, database::lock_dictation_db(*db_state));
    ORVI_TRY(auto tx, database::Transaction::begin(*db));
    ORVI_TRY(bool switched,
             database::write_run_switch_rows(*db, request.dictation_id, request.run_id, request.expected_revision));
    // Leaves without a commit when the rows were not switched, for which the expected revision is
    // passed along.
    if (!switched) return false;
    ORVI_CHECK(tx.commit());
    return true;
}

runtime::Task<Result<bool>> switch_dictation_run(DeliveryContext ctx, RunSwitchRequest request) {
    auto lock = ctx.edits->write_lock.lock();
    ORVI_CO_TRY(auto held, co_await std::move(lock));
    // The job copies its arguments because it runs on another thread; the lock stays in this
    // coroutine's frame until the result is back.
    auto job = [ctx, request] { return write_run_switch(ctx, request); };
    auto ran = co_await ctx.runtime->spawn_blocking(std::move(job));
    co_return ran;
}

// Changes the state in place, so the caller must hold the flow lock. A missing recognition source
// becomes JSON null instead of leaving the old value standing.
void write_stored_texts(Json& state, const database::DictationDetail& detail) {
    state["text"] = detail.dictation.text;
    state["textOriginal"] = detail.dictation.text_original;
    state["dictation"] = json::to_free(database::serialize_dictation(detail.dictation));
    state["recognitionSource"] = detail.summary.recognition_source ? Json(*detail.summary.recognition_source) : Json();
    state["cloudUpgrade"] = detail.summary.cloud_upgrade;
}

Status publish_dictation_result_state(const DeliveryContext& ctx, const database::DictationDetail& detail) {
    // Without a selected action list an empty one is serialized, which clears actions left over
    // from an earlier result.
    const auto actions = database::find_selected_action_list(detail).value_or(database::DictationActions{});
    const Json actions_json = json::to_free(database::serialize_dictation_actions(actions));
    const std::string& id = detail.dictation.id;
    dictation_flow::State& flow = ctx.host->flow_state();
    Json snapshot;
    {
        ORVI_TRY(auto guard, dictation_flow::lock_flow(flow));
        FlowInner& inner = *guard;
        Json& state = inner.current.state;
        // An offer for this dictation is outdated by the new result, so it is dropped even when
        // the flow has moved on to another dictation.
        if (const Json* offer = json::pointer(state, "/deliveryOffer"); offer && offer->is_object()) {
            if (dictation_flow::is_text(*offer, "dictationId", id)) state["deliveryOffer"] = nullptr;
        }
        // The texts are replaced only while this same dictation is on show and ready; otherwise a
        // late result would overwrite a different or still running dictation.
        if (dictation_flow::is_text(state, "dictationId", id) &&
            dictation_flow::phase_is(state, dictation_flow::RunPhase::Ready)) {
            write_stored_texts(state, detail);
            state["textActions"] = actions_json;
            state["slot"] = detail.dictation.slot;
            // The earlier insertion no longer matches the stored text, so its time is cleared.
            if (detail.insert_state != database::InsertState::Current) state["insertedAt"] = nullptr;
        }
        // Taken under the same lock as the changes, so the snapshot cannot mix in another thread's
        // update. It is stamped even if neither branch above applied.
        snapshot = dictation_flow::stamp_current_run(flow, inner);
    }
    // Publishing works on the copy, after the flow lock is released.
    return dictation_flow::publish_dictation_state(*ctx.host, snapshot);
}

runtime::Task<Result<database::DictationDetail>> store_action_result(DeliveryContext ctx, ActionResultWriter writer,
                                                                     ActionResultRequest request) {
    // Calling an empty writer would throw on the blocking thread, so it is turned away before any
    // waiting.
    if (!writer) co_return fail(kTextActionUnavailableText);
    auto lock = ctx.edits->write_lock.lock();
    ORVI_CO_TRY(auto held, co_await std::move(lock));
    auto job = [writer, request] { return writer(request); };
    auto ran = co_await ctx.runtime->spawn_blocking(std::move(job));
    ORVI_CO_TRY(database::DictationDetail detail, std::move(ran));
    {
        // A pending edit is what the user sees.
        ORVI_CO_TRY(auto pending, ctx.edits->pending.lock());
        // Changes just this copy, which is both published and returned; the text that the writer
        // stored stays as it is.
        if (auto it = pending->find(detail.dictation.id); it != pending->end()) detail.dictation.text = it->second.text;
    }
    // Runs after the pending lock is released. If publishing fails, the content event is not sent
    // and the caller gets the error, although the writer has already finished.
    ORVI_CO_CHECK(publish_dictation_result_state(ctx, detail));
    ORVI_CO_CHECK(emit_content_changed(ctx, detail.dictation.id));
    co_return detail;
}

runtime::Task<Result<bool>> save_failed_run(DeliveryContext ctx, std::string dictation_id, std::string code,
                                            std::string message) {
    // Checked before the lock, so a missing database is reported without waiting for other writes.
    ORVI_CO_TRY(auto db, require_database(ctx));
    auto lock = ctx.edits->write_lock.lock();
    ORVI_CO_TRY(auto held, co_await std::move(lock));
    auto job = [db, dictation_id, code, message] { return database::save_failed_run(*db, dictation_id, code, message); };
    auto ran = co_await ctx.runtime->spawn_blocking(std::move(job));
    co_return ran;
}

void emit_transcribe_failed(const DeliveryContext& ctx, std::string_view dictation_id,
                            const transport::TranscribeError& error) {
    diagnostics::CommandFields fields;
    fields.name = "transcribe";
    fields.status = diagnostics::OperationStatus::failed(error.code);
    diagnostics::log_event(diagnostics::LogCategory::Dictation, diagnostics::LogLevel::Warn, "transcription",
                           fmt::format("transcription failed: {} ({})", error.code, error.message), fields);
    OrderedJson payload = OrderedJson::object();
    payload["dictationId"] = dictation_id;
    payload["error"] = transport::to_json(error);
    // The log entry above is written in either case; the event needs a host to carry it.
    if (ctx.host)
        ignore_result(ctx.host->emit_json_event_to(kControllerWindow, "transcribe:failed", payload),
                      "a window that is gone misses the event");
}

}  // namespace orvi::delivery
