/*
 * Inserts text into a target app and records how that went. Insertions for a delivery run pass a
 * dispatch guard that checks run and account right before the text goes out, while the configured
 * method holds the session lock during the whole insertion. Cloud replacements check their
 * ownership and then use the configured method. Recording afterwards updates the flow state, the
 * log and the database. A busy session lock ends an insertion with an error instead of a wait.
 */
#include "delivery/detail/inserter.hpp"

#include <chrono>
#include <thread>

#include <fmt/format.h>

#include "base/ignore_result.hpp"
#include "database/database.hpp"
#include "delivery/detail/insert_options.hpp"
#include "diagnostics/diagnostics.hpp"
#include "dictation_flow/dictation_flow.hpp"
#include "insertion/insertion.hpp"
#include "settings_state/settings_state.hpp"

namespace orvi::delivery {

namespace {

// How long the guard keeps trying for a busy flow lock.
constexpr auto kFlowLockTries = std::chrono::milliseconds(100);

// The message is not carried over, so insert_for_delivery has to look at it before converting.
DeliveryOutcome delivery_outcome_of(const insertion::InsertOutcome& outcome) {
    DeliveryOutcome out;
    out.result = outcome.result;
    if (outcome.reason) out.reason = std::string(insertion::insertion_status_name(*outcome.reason));
    out.target_app = outcome.target_app;
    out.clipboard_kept = outcome.copied;
    return out;
}

}  // namespace

// Builds a callable that runs the dispatch only if the run is still inserting and the account
// epoch is unchanged. It owns shared pointers to the host and the credentials, so it may outlive
// the caller. With only_current set, a parked run is refused as well.
insertion::DispatchGuard delivery_dispatch_guard(std::shared_ptr<FlowHost> host,
                                                 std::shared_ptr<credentials::CredentialStore> credentials,
                                                 std::uint64_t run, std::uint64_t account_epoch, bool only_current) {
    return [host = std::move(host), credentials = std::move(credentials), run, account_epoch,
            only_current](const std::function<Status()>& dispatch) -> Status {
        // Neither lock is waited for: an insertion whose owner cannot be checked gives up instead.
        // The flow lock is only held for one short update, so a few tries ride those out; a holder
        // that keeps it (one waiting for this insertion) is not waited for.
        std::optional<dictation_flow::FlowGuard> flow;
        const auto give_up = std::chrono::steady_clock::now() + kFlowLockTries;
        for (;;) {
            auto tried = host->flow_state().inner.try_lock();
            if (tried) {
                flow.emplace(std::move(tried).value());
                break;
            }
            // An empty error means the lock is merely busy and is tried again until the time is
            // up; an error with text gives up at once.
            if (!tried.error().empty() || std::chrono::steady_clock::now() >= give_up) {
                return fail(insertion::kOwnerChangedText);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        const FlowInner& inner = **flow;
        const Json* state = nullptr;
        if (inner.current.run == run) {
            state = &inner.current.state;
        } else if (!only_current) {
            // The pointer leads into the flow state and holds only because the flow guard stays
            // alive until the end of the call.
            if (auto parked = dictation_flow::find_parked_run(inner, run)) state = &inner.parked[*parked].state;
        }
        // A run that still exists but has left the inserting step is refused just like one that is
        // gone.
        if (state == nullptr || !state->is_object() || !dictation_flow::is_text(*state, "retryAction", "inserting")) {
            return fail(insertion::kOwnerChangedText);
        }
        // Declared outside the block below, so that the session lock stays held through the
        // dispatch.
        std::optional<PoisonableLock::Guard> session;
        if (credentials) {
            auto held = credentials->try_lock_session();
            // A busy session reads as a changed owner; other errors keep their own text.
            if (!held) return fail(held.error().empty() ? std::string(insertion::kOwnerChangedText) : held.error());
            session.emplace(std::move(held).value());
        }
        // Without a credential store the epoch counts as 0, so only a request that also carries 0
        // gets through.
        const std::uint64_t epoch = credentials ? credentials->account_epoch() : 0;
        if (epoch != account_epoch) return fail(insertion::kOwnerChangedText);
        // Both guards are still held here and are released after the dispatch returns.
        return dispatch();
    };
}

// Prefers the target recorded for the dictation and captures the present one only if there is
// none. The recorded one is also written into the options, so this must run before they are passed
// on. Callers check beforehand that the service exists.
std::optional<insertion::TargetIdentity> Inserter::target(std::string_view dictation_id,
                                                          insertion::InsertOptions& options) const {
    std::optional<insertion::TargetIdentity> stored;
    if (s_.recorded_target && !dictation_id.empty()) stored = s_.recorded_target(dictation_id);
    if (!stored) return insertion::resolve_insert_target(*s_.service, s_.service->capture_insert_target());
    options.recorded_capture = stored;
    return insertion::resolve_insert_target(*s_.service, stored);
}

// The checks on run and account happen in the guard at dispatch time, not here, since both can
// change while the insertion is being prepared.
Result<DeliveryOutcome> Inserter::insert_for_delivery(const InsertRequest& request) const {
    if (!s_.dictation.shell || !s_.host) return fail(kInsertUnavailableText);
    InsertDictationRequest body;
    body.language = request.language;
    body.recording_id = request.dictation_id;
    body.text = request.text;
    body.clipboard = request.keep_clipboard ? "keep" : "restore";
    ORVI_TRY(insertion::InsertOutcome outcome,
             insert_dictation_text(s_.dictation, body, true,
                                   delivery_dispatch_guard(s_.host, s_.credentials, request.run, request.account_epoch,
                                                           request.only_if_active)));
    // A failure whose message begins with the guard's text becomes an error, so callers can tell a
    // lost owner from an insertion that failed for another reason. Whatever follows that beginning
    // does not matter.
    if (outcome.result == insertion::InsertResult::Failed && outcome.message &&
        outcome.message->starts_with(insertion::kOwnerChangedText)) {
        return fail(insertion::kOwnerChangedText);
    }
    return delivery_outcome_of(outcome);
}

// The session guard lives until the return, so the epoch is checked and the text inserted under
// the same lock. A busy lock is reported as "auth_session_busy", a changed account as
// "unauthorized".
Result<DeliveryOutcome> Inserter::insert_with_configured_method(std::uint64_t account_epoch,
                                                                const ConfiguredInsertion& job) const {
    if (!s_.credentials || !s_.service) return fail(kInsertUnavailableText);
    auto session = s_.credentials->try_lock_session();
    if (!session) return fail(session.error().empty() ? std::string("auth_session_busy") : session.error());
    if (s_.credentials->account_epoch() != account_epoch) return fail("unauthorized");
    // The clipboard choice is settled here and so is always set: mode "keep" gives
    // restore_clipboard false, and without a mode the setting decides.
    insertion::InsertOptions options = insert_options_from_settings(
        job.settings, job.language, {job.method, keeps_clipboard(job.settings, job.clipboard), job.no_adaptation});
    options.delay = job.delay;
    options.replacement = job.replacement;
    if (job.dictation_id) options.dictation = insertion::DictationReference{*job.dictation_id};
    const auto to = target(job.dictation_id.value_or(std::string()), options);
    return delivery_outcome_of(insertion::insert_and_confirm(*s_.service, to, job.text, options));
}

// There is no error return: each refusal is an outcome that carries only its reason, such as
// "cancelled" when the job no longer owns the delivery.
DeliveryOutcome Inserter::replace_with_cloud_text(const dictation_flow::CloudReplacement& job) const {
    auto refused = [](std::string reason) {
        DeliveryOutcome out;
        out.reason = std::move(reason);
        return out;
    };
    if (!s_.host || !s_.database) return refused(kInsertUnavailableText);
    {
        // The lock is held for this check alone and let go before the database and the target app
        // are involved.
        auto guard = dictation_flow::lock_flow(s_.host->flow_state());
        if (!guard) return refused(guard.error());
        if (!dictation_flow::delivery_owner_is_current(**guard, job.dictation_id, job.run, job.generation)) {
            return refused("cancelled");
        }
    }
    // Only success or failure counts here; the revision itself is not used further.
    auto revision = database::replacement_work_revision(*s_.database, job.dictation_id, job.text);
    if (!revision) return refused(revision.error());
    ConfiguredInsertion insertion;
    insertion.text = job.text;
    insertion.dictation_id = job.dictation_id;
    insertion.language = job.language;
    insertion.settings = job.settings;
    // The epoch from the start of the run is passed on, so a change of account since then refuses
    // the insertion.
    auto outcome = insert_with_configured_method(job.run_epoch, insertion);
    if (!outcome) return refused(outcome.error());
    return std::move(outcome).value();
}

// Goes through flow state, log, database and cue in that order. An error from the flow state or
// the database returns early, so the later steps are left out. The undo flag only affects the log
// line.
Status Inserter::record_replacement_outcome(const std::string& dictation_id, const DeliveryOutcome& outcome,
                                            const ExpectedState& expected, const std::string& inserted_text,
                                            bool undo) const {
    if (s_.host) {
        // Settings that cannot be loaded count as empty, so the outcome is still recorded.
        const Json settings = s_.host->load_settings().value_or(Json());
        const bool always_copy = settings_state::always_copy_to_clipboard(settings);
        const WallClock* wall = s_.host->flow_state().env().wall;
        const std::int64_t now =
            std::chrono::duration_cast<std::chrono::milliseconds>(wall->now().time_since_epoch()).count();
        ORVI_TRY(bool found,
                 dictation_flow::update_run_state_if(*s_.host, std::nullopt, [&](dictation_flow::FlowInner& inner) {
                     Json& state = inner.current.state;
                     // The state must still show this dictation with the expected text and owner.
                     // If the user edited the text from "a" to "b" meanwhile, the update returns
                     // false and leaves the state as it is.
                     if (!dictation_flow::is_text(state, "dictationId", dictation_id) ||
                         !dictation_flow::is_text(state, "text", expected.text)) {
                         return false;
                     }
                     if (!dictation_flow::delivery_owner_is_current(inner, dictation_id, expected.owner.run,
                                                                    expected.owner.generation)) {
                         return false;
                     }
                     // The insertion time is set only when the text reached its target; the
                     // outcome below is written either way.
                     if (insertion::reached_target(outcome.result)) state["insertedAt"] = now;
                     // If the outcome does not say whether the clipboard was kept, the setting
                     // stands in for it.
                     dictation_flow::write_delivery_outcome(inner, outcome.result, outcome.reason,
                                                            outcome.clipboard_kept.value_or(always_copy));
                     return true;
                 }));
        ignore_result(found, "a run that moved on keeps its own state");  // a run that moved on keeps its own state
    }
    diagnostics::log_event(diagnostics::LogCategory::Dictation, diagnostics::LogLevel::Info, "dictation",
                           fmt::format("replace dictation: {} into {} (undo={})",
                                       insertion::insert_result_name(outcome.result),
                                       outcome.target_app.value_or("unknown"), undo ? "true" : "false"),
                           diagnostics::CommandFields{});
    // Stored even when the run has moved on, since the result belongs to the dictation and not to
    // the run on display.
    if (s_.database) {
        ORVI_TRY(bool changed, database::store_dictation_insert_result(*s_.database, dictation_id,
                                                                       insertion::insert_result_name(outcome.result),
                                                                       outcome.target_app, inserted_text, std::nullopt));
        // Windows are told only if the stored row changed.
        if (changed && s_.host) {
            OrderedJson payload = OrderedJson::object();
            payload["kind"] = "meta";
            payload["id"] = dictation_id;
            ORVI_CHECK(s_.host->emit_json_event("dictations-changed", payload));
        }
    }
    if (insertion::reached_target(outcome.result) && s_.completion_cue) {
        // The text is in the target already: a cue that cannot play is only logged.
        if (auto cue = s_.completion_cue(); !cue) {
            diagnostics::log_event(diagnostics::LogCategory::Dictation, diagnostics::LogLevel::Warn, "dictation",
                                   "completion cue failed: " + cue.error(), diagnostics::CommandFields{});
        }
    }
    return {};
}

}  // namespace orvi::delivery
