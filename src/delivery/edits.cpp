/*
 * Keeps the user's edits of dictation texts until they are stored. An edit first goes into the
 * pending map and the flow state, then is written to the database under the edit write lock, so
 * writes of edits run one after another. The map has its own lock, let go before the database job
 * starts, so a newer edit can arrive meanwhile; write_pending then writes again. What is still
 * pending afterwards is sent out as "dictation:edits".
 */
#include "delivery/detail/edits.hpp"

#include <fmt/format.h>

#include "database/database.hpp"
#include "diagnostics/diagnostics.hpp"
#include "dictation_edits/dictation_edits.hpp"
#include "dictation_flow/dictation_flow.hpp"

namespace orvi::delivery {

namespace {

using dictation_flow::text_member;

// NothingLeft covers both an entry that is gone and an expectation that did not hold. Missing
// means the save ran but returned false. A database error is none of these: it comes back as a
// failed Result.
enum class WriteEnd { NothingLeft, Written, Missing };

// The edit is the user's text: a window that could not be told of it (the pill's update timed
// out on a busy machine) is logged, and the save goes on.
void keep_saving(const Status& told, std::string_view what) {
    if (told) return;
    diagnostics::CommandFields fields;
    fields.name = "update_dictation_text";
    fields.status = diagnostics::OperationStatus::failed(told.error());
    diagnostics::log_event(diagnostics::LogCategory::Dictation, diagnostics::LogLevel::Warn, "dictation_edits",
                           fmt::format("{} could not be shown: {}", what, told.error()), fields);
}

// The failed flag is not compared: it tells how a write went, not what was to be written.
bool same_edit(const dictation_edits::PendingEdit& a, const dictation_edits::PendingEdit& b) {
    return a.text == b.text && a.source == b.source && a.editing_window == b.editing_window;
}

// One write of the dictation's newest entry, repeated while the entry changes under it. The
// caller holds the edit write lock.
runtime::Task<Result<WriteEnd>> write_pending(const DeliveryContext& ctx, const std::string& id,
                                              std::optional<database::TextSaveExpectation> expected = std::nullopt) {
    for (;;) {
        // Working on a copy lets the map's lock go before the database job, so
        // update_dictation_text can replace the entry while the save runs.
        dictation_edits::PendingEdit copy;
        {
            ORVI_CO_TRY(auto pending, ctx.edits->pending.lock());
            auto it = pending->find(id);
            if (it == pending->end()) co_return WriteEnd::NothingLeft;
            copy = it->second;
        }
        // Starts as a failure, so without a database the edit stays pending and is marked failed
        // instead of being dropped.
        Result<std::optional<bool>> saved = fail(dictation_flow::kHistoryUnavailableCode);
        if (auto db = ctx.database ? ctx.database() : nullptr) {
            // The job runs on another thread and owns copies of what it uses. An empty optional
            // means the expectation did not hold; the plain save always gives a value.
            auto job = [db, id, copy, expected]() -> Result<std::optional<bool>> {
                if (expected) {
                    return database::save_dictation_text_expecting(*db, id, copy.text, copy.source, copy.editing_window, *expected);
                }
                ORVI_TRY(bool done, database::save_dictation_text(*db, id, copy.text, copy.source, copy.editing_window));
                return std::optional<bool>(done);
            };
            auto ran = co_await ctx.runtime->spawn_blocking(std::move(job));
            saved = std::move(ran);
        }
        // The dictation moved on since the caller looked: the edit stays for its own write.
        if (saved && !*saved) co_return WriteEnd::NothingLeft;
        // The double dereference needs a filled optional, which the return above has made sure of.
        Result<bool> written = saved ? Result<bool>(**saved) : Result<bool>(fail(saved.error()));
        Result<WriteEnd> end = WriteEnd::Written;
        OrderedJson left;
        {
            ORVI_CO_TRY(auto pending, ctx.edits->pending.lock());
            auto it = pending->find(id);
            // If "ab" replaced "a" while "a" was being saved, the loop starts over with "ab", and
            // neither success nor error of "a" is reported. A cleared editing window counts as a
            // change too.
            if (it != pending->end() && !same_edit(it->second, copy)) continue;
            if (!written) {
                // The entry stays, and its flag lets update_dictation_text recognise a retry of
                // the same text.
                if (it != pending->end()) it->second.failed = true;
                end = fail(written.error());
            } else {
                // A save that ran removes the entry even when it returned false, so that edit is
                // not tried again.
                if (it != pending->end()) pending->erase(it);
                if (!*written) end = WriteEnd::Missing;
            }
            left = dictation_edits::pending_edits_json(*pending);
        }
        // Told outside the edits' lock: telling the pill waits for the main thread, whose
        // commands read the pending edits.
        if (written && *written) {
            keep_saving(publish_edited_text(ctx, id, copy.text), "the saved edit");
            keep_saving(emit_content_changed(ctx, id), "the saved edit");
            keep_saving(emit_all(ctx, "dictionary-changed", OrderedJson()), "the saved edit");
            // While a window still holds the edit, no work is announced; finish_pending_edit does
            // so once the hold is released.
            if (!copy.editing_window) keep_saving(emit_all(ctx, "dictionary-work-ready", OrderedJson()), "the saved edit");
        }
        // Sent after a failed save too, since the entry is then still pending.
        keep_saving(emit_all(ctx, "dictation:edits", left), "the pending edits");
        co_return end;
    }
}

}  // namespace

// Changes the flow state under its lock and publishes a snapshot after letting go. The delivery
// owner and the offer are matched by dictation id; the text changes only if the current run shows
// this dictation.
Status publish_edited_text(const DeliveryContext& ctx, std::string_view dictation_id, const std::string& text) {
    dictation_flow::State& flow = ctx.host->flow_state();
    Json snapshot;
    {
        ORVI_TRY(auto guard, dictation_flow::lock_flow(flow));
        FlowInner& inner = *guard;
        auto job = inner.delivery_owners.find(dictation_id);
        if (job != inner.delivery_owners.end()) {
            // Only an owner entry of the "delivery" action is dropped; jobs of other actions keep
            // theirs.
            const std::string* action = text_member(job->second, "actionId");
            if (action && *action == "delivery") inner.delivery_owners.erase(job);
        }
        Json& state = inner.current.state;
        if (const Json* offer = json::pointer(state, "/deliveryOffer"); offer && offer->is_object()) {
            const std::string* offered = text_member(*offer, "dictationId");
            if (offered && *offered == dictation_id) state["deliveryOffer"] = nullptr;
        }
        if (dictation_flow::is_text(state, "dictationId", dictation_id)) {
            // Must be compared before the text is overwritten below. The second publish after the
            // save usually brings the same text and then leaves the applied action alone.
            if (!dictation_flow::is_text(state, "text", text) && state.contains("textActions") &&
                state["textActions"].is_object()) {
                state["textActions"]["applied"] = nullptr;
            }
            state["text"] = text;
            if (state.contains("dictation") && state["dictation"].is_object()) state["dictation"]["text"] = text;
            state["insertedAt"] = nullptr;
        }
        snapshot = dictation_flow::stamp_current_run(flow, inner);
    }
    return dictation_flow::publish_dictation_state(*ctx.host, snapshot);
}

// Gives false only when the save ran and returned false; a failed save comes back as an error.
runtime::Task<Result<bool>> update_dictation_text(DeliveryContext ctx, std::string window, std::string id,
                                                  std::string text, std::optional<std::string> source_arg) {
    std::string source = source_arg.value_or("inapp");
    if (source != "ai" && source != "inapp") co_return fail(kUnknownCorrectionSourceText);
    ORVI_CO_TRY(Json settings, ctx.host->load_settings());
    // With learning off, an "inapp" edit is treated as "ai" and so gets no editing window.
    if (!dictation_flow::pointer_true(settings, "/dictionary/learningEnabled")) source = "ai";
    {
        // Recorded before the first wait, so the newest text is in the map for whichever caller
        // holds the write lock next.
        ORVI_CO_TRY(auto pending, ctx.edits->pending.lock());
        std::optional<std::string> editing_window = window;
        if (source == "ai") {
            editing_window.reset();
        } else if (auto it = pending->find(id); it != pending->end()) {
            const dictation_edits::PendingEdit& old = it->second;
            // A retried failed save after the edit was finished must not open a new hold.
            if (old.failed && old.text == text && old.source == source && !old.editing_window) editing_window.reset();
        }
        (*pending)[id] = dictation_edits::PendingEdit{text, false, source, editing_window};
    }
    keep_saving(publish_edited_text(ctx, id, text), "the edited text");
    auto lock = ctx.edits->write_lock.lock();
    // Another caller may write this entry during the wait. If two edits of one dictation queue up,
    // the first write can save the newer text; the second then finds nothing left and still
    // returns true.
    ORVI_CO_TRY(auto held, co_await std::move(lock));
    auto write = write_pending(ctx, id);
    ORVI_CO_TRY(WriteEnd end, co_await std::move(write));
    co_return end != WriteEnd::Missing;
}

// Releases the window's hold first on the pending edits, then in the database. Without an id, all
// pending edits of that window are released.
runtime::Task<Status> finish_pending_edit(DeliveryContext ctx, std::string window, std::optional<std::string> id) {
    {
        ORVI_CO_TRY(auto pending, ctx.edits->pending.lock());
        for (auto& [key, edit] : *pending) {
            if (id && key != *id) continue;
            if (edit.editing_window == window) edit.editing_window.reset();
        }
    }
    auto lock = ctx.edits->write_lock.lock();
    // A write that is under way with the old window ends first; it sees the cleared window through
    // same_edit and saves once more without it. Only then are the stored holds released.
    ORVI_CO_TRY(auto held, co_await std::move(lock));
    std::vector<std::string> ids;
    {
        ORVI_CO_TRY(auto pending, ctx.edits->pending.lock());
        // Entries still here have not been stored, for instance because their save failed; their
        // ids go along to the release.
        for (const auto& entry : *pending) ids.push_back(entry.first);
    }
    ORVI_CO_TRY(auto db, require_database(ctx));
    auto job = [db, window, id, ids] { return database::release_editing_window_holds(*db, window, id, ids); };
    auto ran = co_await ctx.runtime->spawn_blocking(std::move(job));
    ORVI_CO_TRY(bool cleared, std::move(ran));
    if (cleared) ORVI_CO_CHECK(emit_all(ctx, "dictionary-work-ready", OrderedJson()));
    co_return Status{};
}

// Writes the pending edit only if the dictation still matches the given revision and run. False
// therefore covers nothing pending, a dictation that moved on, and a save that returned false.
runtime::Task<Result<bool>> flush_pending_edit(DeliveryContext ctx, std::string id, std::int64_t expected_revision,
                                               std::string preferred_run_id) {
    auto lock = ctx.edits->write_lock.lock();
    ORVI_CO_TRY(auto held, co_await std::move(lock));
    auto write = write_pending(ctx, id, database::TextSaveExpectation{expected_revision, std::move(preferred_run_id)});
    ORVI_CO_TRY(WriteEnd end, co_await std::move(write));
    co_return end == WriteEnd::Written;
}

Status emit_dictation_edits(const DeliveryContext& ctx) {
    ORVI_TRY(OrderedJson payload, pending_dictation_edits(ctx));
    return emit_all(ctx, "dictation:edits", payload);
}

Result<OrderedJson> pending_dictation_edits(const DeliveryContext& ctx) {
    ORVI_TRY(auto pending, ctx.edits->pending.lock());
    return dictation_edits::pending_edits_json(*pending);
}

}  // namespace orvi::delivery
