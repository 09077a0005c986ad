#include "delivery/inserter.hpp"

#include <fmt/format.h>

#include "base/ignore_result.hpp"
#include "database/history.hpp"
#include "delivery/insert_options.hpp"
#include "diagnostics/diagnostics_log.hpp"
#include "dictation_flow/flow_state.hpp"
#include "dictation_flow/payloads.hpp"
#include "insertion/apply_text.hpp"
#include "insertion/target.hpp"
#include "settings_state/settings_document.hpp"

namespace orvi::delivery {

namespace {

DeliveryOutcome delivery_outcome_of(const insertion::InsertOutcome& outcome) {
    DeliveryOutcome out;
    out.result = std::string(insertion::insert_result_name(outcome.result));
    if (outcome.reason) out.reason = std::string(insertion::insertion_status_name(*outcome.reason));
    out.target_app = outcome.target_app;
    out.clipboard_kept = outcome.copied;
    return out;
}

bool reached_target(const DeliveryOutcome& outcome) {
    const auto kind = dictation_flow::insert_outcome_of(outcome.result);
    return kind == dictation_flow::InsertOutcome::Inserted || kind == dictation_flow::InsertOutcome::Dispatched;
}

// The history's note of what went in follows an insertion that has happened: a note that
// cannot be written does not turn the insertion into a failed one.
void note_insert_result(database::DatabaseState& database, const std::string& dictation_id,
                        const DeliveryOutcome& outcome, const std::string& text) {
    ignore_result(database::store_dictation_insert_result(database, dictation_id, outcome.result, outcome.target_app,
                                                          text, std::nullopt),
                  "a note that cannot be written does not undo the insertion");
}

}  // namespace

std::optional<insertion::TargetIdentity> Inserter::target(std::string_view dictation_id,
                                                          insertion::InsertOptions& options) const {
    std::optional<insertion::TargetIdentity> stored;
    if (s_.recorded_target && !dictation_id.empty()) stored = s_.recorded_target(dictation_id);
    if (!stored) return insertion::resolve_insert_target(*s_.service, s_.service->capture_insert_target());
    options.recorded_capture = stored;
    return insertion::resolve_insert_target(*s_.service, stored);
}

Result<DeliveryOutcome> Inserter::insert_for_delivery(const InsertRequest& request) const {
    if (request.dictation_id.empty()) return fail("Recording id must not be empty.");
    if (request.text.empty()) return fail("Text must not be empty.");
    if (!s_.service || !s_.host) return fail(kInsertUnavailableText);
    insertion::InsertOptions options =
        insert_options_from_settings(request.settings, request.language, {std::nullopt, request.keep_clipboard, false});
    options.replacement = request.replacement;
    // The observer ties the inserted text to the dictation: the replacement of an accepted offer
    // and the correction watch start from it.
    options.dictation = insertion::DictationReference{request.dictation_id};
    options.dispatch_guard = [host = s_.host, credentials = s_.credentials,
                              request](const std::function<Status()>& dispatch) -> Status {
        auto guard = dictation_flow::lock_flow(host->flow_state());
        if (!guard) return fail(guard.error());
        const dictation_flow::FlowInner& inner = **guard;
        const std::uint64_t epoch = credentials ? credentials->account_epoch() : 0;
        const bool known = inner.current.run == request.run || dictation_flow::find_parked_run(inner, request.run);
        if (epoch != request.account_epoch || !known || (request.only_if_active && inner.current.run != request.run)) {
            return fail(insertion::kOwnerChangedText);
        }
        return dispatch();
    };
    const auto to = target(request.dictation_id, options);
    const DeliveryOutcome out =
        delivery_outcome_of(insertion::insert_and_confirm(*s_.service, to, request.text, options));
    if (s_.database) note_insert_result(*s_.database, request.dictation_id, out, request.text);
    if (out.reason && *out.reason == insertion::kOwnerChangedText) return fail(insertion::kOwnerChangedText);
    return out;
}

runtime::Task<Result<DeliveryOutcome>> Inserter::deliver_text(dictation_flow::DeliveryRequest request) const {
    if (!s_.service || s_.runtime == nullptr) co_return fail(kInsertUnavailableText);
    auto job = [self = *this, request]() -> DeliveryOutcome {
        if (request.copy_only) {
            DeliveryOutcome out;
            const Status copied = insertion::copy_text_to_clipboard(*self.s_.service, request.text);
            out.result = copied ? "clipboard_only" : "failed";
            out.clipboard_kept = copied.ok();
            if (!copied) out.reason = copied.error();
            return out;
        }
        insertion::InsertOptions options = insert_options_from_settings(request.settings, request.language);
        const auto to = self.target(request.dictation_id, options);
        options.dictation = insertion::DictationReference{request.dictation_id};
        return delivery_outcome_of(insertion::insert_and_confirm(*self.s_.service, to, request.text, options));
    };
    auto delivered = co_await s_.runtime->spawn_blocking(std::move(job));
    if (!delivered) co_return fail(delivered.error());
    co_return std::move(delivered).value();
}

Result<DeliveryOutcome> Inserter::insert_with_configured_method(std::uint64_t account_epoch,
                                                                const ConfiguredInsertion& job) const {
    if (!s_.credentials || !s_.service) return fail(kInsertUnavailableText);
    auto session = s_.credentials->try_lock_session();
    if (!session) return fail(session.error().empty() ? std::string("auth_session_busy") : session.error());
    if (s_.credentials->account_epoch() != account_epoch) return fail("unauthorized");
    insertion::InsertOptions options = insert_options_from_settings(
        job.settings, job.language, {job.method, keeps_clipboard(job.settings, job.clipboard), job.no_adaptation});
    options.delay = job.delay;
    options.replacement = job.replacement;
    if (job.dictation_id) options.dictation = insertion::DictationReference{*job.dictation_id};
    const auto to = target(job.dictation_id.value_or(std::string()), options);
    return delivery_outcome_of(insertion::insert_and_confirm(*s_.service, to, job.text, options));
}

DeliveryOutcome Inserter::replace_with_cloud_text(const dictation_flow::CloudReplacement& job) const {
    auto refused = [](std::string reason) {
        DeliveryOutcome out;
        out.reason = std::move(reason);
        return out;
    };
    if (!s_.host || !s_.database) return refused(kInsertUnavailableText);
    {
        auto guard = dictation_flow::lock_flow(s_.host->flow_state());
        if (!guard) return refused(guard.error());
        if (!dictation_flow::delivery_owner_is_current(**guard, job.dictation_id, job.run, job.generation)) {
            return refused("cancelled");
        }
    }
    auto revision = database::replacement_work_revision(*s_.database, job.dictation_id, job.text);
    if (!revision) return refused(revision.error());
    ConfiguredInsertion insertion;
    insertion.text = job.text;
    insertion.dictation_id = job.dictation_id;
    insertion.language = job.language;
    insertion.settings = job.settings;
    auto outcome = insert_with_configured_method(job.run_epoch, insertion);
    if (!outcome) return refused(outcome.error());
    return std::move(outcome).value();
}

Status Inserter::record_replacement_outcome(const std::string& dictation_id, const DeliveryOutcome& outcome,
                                            const ExpectedState& expected, const std::string& inserted_text,
                                            bool undo) const {
    if (s_.host) {
        const Json settings = s_.host->load_settings().value_or(Json());
        const bool always_copy = settings_state::always_copy_to_clipboard(settings);
        const WallClock* wall = s_.host->flow_state().env().wall;
        const std::int64_t now =
            std::chrono::duration_cast<std::chrono::milliseconds>(wall->now().time_since_epoch()).count();
        ORVI_TRY(bool found,
                 dictation_flow::update_run_state_if(*s_.host, std::nullopt, [&](dictation_flow::FlowInner& inner) {
                     Json& state = inner.current.state;
                     if (!dictation_flow::is_text(state, "dictationId", dictation_id) ||
                         !dictation_flow::is_text(state, "text", expected.text)) {
                         return false;
                     }
                     if (!dictation_flow::delivery_owner_is_current(inner, dictation_id, expected.owner.run,
                                                                    expected.owner.generation)) {
                         return false;
                     }
                     const dictation_flow::InsertOutcome kind = dictation_flow::insert_outcome_of(outcome.result);
                     if (reached_target(outcome)) state["insertedAt"] = now;
                     dictation_flow::write_delivery_outcome(inner, kind, outcome.reason,
                                                            outcome.clipboard_kept.value_or(always_copy));
                     return true;
                 }));
        ignore_result(found, "a run that moved on keeps its own state");  // a run that moved on keeps its own state
    }
    diagnostics::log_event(diagnostics::LogCategory::Dictation, diagnostics::LogLevel::Info, "dictation",
                           fmt::format("replace dictation: {} into {} (undo={})", outcome.result,
                                       outcome.target_app.value_or("unknown"), undo ? "true" : "false"),
                           diagnostics::CommandFields{});
    if (s_.database) {
        ORVI_TRY(bool changed, database::store_dictation_insert_result(*s_.database, dictation_id, outcome.result,
                                                                       outcome.target_app, inserted_text, std::nullopt));
        if (changed && s_.host) {
            OrderedJson payload = OrderedJson::object();
            payload["kind"] = "meta";
            payload["id"] = dictation_id;
            ORVI_CHECK(s_.host->emit_json_event("dictations-changed", payload));
        }
    }
    if (reached_target(outcome) && s_.completion_cue) {
        // The text is in the target already: a cue that cannot play is only logged.
        if (auto cue = s_.completion_cue(); !cue) {
            diagnostics::log_event(diagnostics::LogCategory::Dictation, diagnostics::LogLevel::Warn, "dictation",
                                   "completion cue failed: " + cue.error(), diagnostics::CommandFields{});
        }
    }
    return {};
}

}  // namespace orvi::delivery
