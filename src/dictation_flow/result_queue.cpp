/*
 * Takes a finished transcription run from its stored dictation through to delivery and a settled
 * flow state. process_run_result loads the dictation, shows it, runs a queued text action against
 * a deadline, picks a delivery mode, delivers and settles the run. Flow state is changed through
 * update callbacks keyed by run number, and the run is looked up again after long waits because it
 * may be gone or no longer active by then. A cloud text that comes in later goes through
 * apply_late_cloud_result, which places an offer that expires.
 */
#include "dictation_flow/detail/result_queue.hpp"

#include <chrono>

#include <fmt/format.h>

#include "base/error_codes.hpp"
#include "base/ignore_result.hpp"
#include "diagnostics/diagnostics.hpp"
#include "dictation_flow/detail/co_result.hpp"
#include "dictation_flow/detail/payloads.hpp"
#include "dictation_flow/detail/run_marks.hpp"
#include "dictation_flow/detail/service_memory.hpp"
#include "runtime/resume.hpp"
#include "runtime/oneshot.hpp"
#include "settings_state/settings_state.hpp"

namespace orvi::dictation_flow {

namespace {

// A boolean at `pointer`: its value, or `absent` when there is none.
bool json_flag(const Json& document, const char* pointer, bool absent) {
    const Json* value = json::pointer(document, pointer);
    return value && value->is_boolean() ? value->get<bool>() : absent;
}

std::uint64_t ms_since(const MonotonicClock& clock, MonoTime from) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(clock.now() - from).count();
    // A time point ahead of the clock counts as 0; without the test, -5 ms would wrap to a huge
    // unsigned number.
    return ms > 0 ? static_cast<std::uint64_t>(ms) : 0;
}

std::int64_t unix_ms(const WallClock& wall) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(wall.now().time_since_epoch()).count();
}

void log_delivered(std::string name, std::uint64_t duration_ms) {
    diagnostics::CommandFields fields;
    fields.name = std::move(name);
    fields.duration_ms = duration_ms;
    diagnostics::log_event(diagnostics::LogCategory::Dictation, diagnostics::LogLevel::Info, "dictation_flow",
                           "delivered", fields);
}

// The loaded-result update: the stored dictation shown as the run's result.
void write_result_state(Json& state, const LoadedDictation& dictation, const std::string& language) {
    set_run_phase(state, RunPhase::Ready);
    state["text"] = dictation.text;
    state["textOriginal"] = dictation.text_original;
    state["dictationTitle"] = dictation.title;
    state["dictationTitleKind"] = dictation.title_kind ? Json(*dictation.title_kind) : Json();
    state["recognitionSource"] = dictation.recognition_source ? Json(*dictation.recognition_source) : Json();
    state["cloudUpgrade"] = dictation.cloud_upgrade;
    state["dictation"] = dictation.record;
    state["textActions"] = dictation.text_actions;
    state["progress"] = 1;
    state["stage"] = "";
    state["language"] = language;
    // From here a retry means inserting again, since the text is loaded. process_run_result sets
    // "load" before this step and "none" once delivery is over, so after a failure the value names
    // the step to repeat.
    state["retryAction"] = "insert";
}

// The delivery state the pill shows for the current run, "" when the state cannot be read.
std::string delivery_word_of(State& flow) {
    auto guard = lock_flow(flow);
    // An empty word ends up in the delivery log line; a flow that cannot be read does not fail the
    // run here.
    if (!guard) return "";
    return std::string(delivery_state_for_pill(build_state_snapshot(**guard)));
}

// The queued action the loaded-result update took out of the run.
struct TakenAction {
    std::string action_id;
    bool undo = false;
    std::optional<std::string> prompt;
    // Optional because the receiver is made inside the state update and moved in there, then
    // dropped with reset() when the wait is over.
    std::optional<runtime::OneshotReceiver<bool>> done;
    // The number register_action_job gave this job. abandon_pending_action compares it with the
    // owner entry before removing anything.
    std::uint64_t generation = 0;
};

// NotApplied covers a report of false, a report that is an error, and a request that was not
// accepted at all. TimedOut means that the deadline passed without a report.
enum class ActionEnd : std::uint8_t { Applied, NotApplied, TimedOut };

// The wait for the action job's report against the deadline. The report is looked at before
// the timer on every wake-up, so a report that comes with the deadline wins.
struct ActionWait {
    std::mutex mutex;
    // The outer optional tells whether a report came; the Result inside tells how the job ended.
    std::optional<Result<bool>> report;
    bool timer = false;
    runtime::detail::Resume resume;

    void arm(runtime::detail::Resume r) {
        std::unique_lock lock(mutex);
        // The wake may come before the coroutine has suspended. It is then resumed at once,
        // because no later wake can be counted on. The lock is released first, since the resumed
        // coroutine locks the same mutex to read the report.
        if (report || timer) {
            lock.unlock();
            r();
            return;
        }
        resume = std::move(r);
    }
    void wake(std::optional<Result<bool>> value) {
        // A call without a value is the timer, one with a value is the report, and the first
        // report is kept. The resume handle is moved out under the lock and called after it is
        // released, for the same reason as in arm().
        std::unique_lock lock(mutex);
        if (value && !report) report = std::move(value);
        if (!value) timer = true;
        runtime::detail::Resume r = std::move(resume);
        lock.unlock();
        if (r) r();
    }
};

// Runs detached, so it shares ownership of the wait state, which must still exist if the waiting
// coroutine has already gone on after a timeout.
runtime::Task<void> receive_report(runtime::Task<Result<bool>> receive, std::shared_ptr<ActionWait> wait) {
    Result<bool> value = co_await std::move(receive);
    wait->wake(std::move(value));
}

runtime::Task<ActionEnd> await_action_report(const ResultQueueServices& services, runtime::OneshotReceiver<bool>& done,
                                             MonoTime deadline) {
    // Shared by the timer callback, the receiving task and this coroutine, which can end in any
    // order.
    auto wait = std::make_shared<ActionWait>();
    // Without run_at no timer is set, and the wait then ends with a report alone.
    if (services.run_at) services.run_at(deadline, [wait] { wait->wake(std::nullopt); });
    // A report already in is taken before anything can race it: once the receiving task runs, it
    // alone takes the report, and a timer that fired meanwhile would find neither.
    if (auto early = done.try_recv()) co_return early->ok() && early->value() ? ActionEnd::Applied : ActionEnd::NotApplied;
    auto executor = co_await boost::asio::this_coro::executor;
    boost::asio::co_spawn(executor, receive_report(done.recv(), wait), boost::asio::detached);
    // Named first: g++ 12 mishandles a capturing lambda written inside `co_await`.
    auto arm = [wait](runtime::detail::Resume r) { wait->arm(std::move(r)); };
    co_await runtime::detail::suspend(std::move(arm));
    std::optional<Result<bool>> report;
    {
        // The timer or the receiving task may still call wake() on another thread, so the report
        // is moved out under the lock.
        std::lock_guard lock(wait->mutex);
        report = std::move(wait->report);
    }
    // Woken by the timer with nothing stored: one last look into the channel before the wait is
    // called timed out.
    if (!report) report = done.try_recv();
    if (report) co_return report->ok() && report->value() ? ActionEnd::Applied : ActionEnd::NotApplied;
    co_return ActionEnd::TimedOut;
}

void log_action_timed_out(const std::string& action_id) {
    diagnostics::CommandFields fields;
    fields.name = "pending_action:" + action_id;
    // This is the configured limit, not a measured time.
    fields.duration_ms = static_cast<std::uint64_t>(kPendingActionWaitMs);
    fields.status = diagnostics::OperationStatus::failed("timeout");
    diagnostics::log_event(diagnostics::LogCategory::Dictation, diagnostics::LogLevel::Warn, "dictation_flow",
                           "pending_action_timed_out", fields);
}

// Removes the dictation's job when it is still the awaited one and drops the run's sender.
void abandon_pending_action(FlowInner& inner, const std::string& dictation_id, std::uint64_t generation, std::uint64_t run) {
    // A newer job may own the same dictation by now. If this job has generation 7 and the entry
    // says 8, the entry stays.
    auto owner = inner.delivery_owners.find(dictation_id);
    if (owner != inner.delivery_owners.end() && json_u64(json::pointer(owner->second, "/generation")) == generation) {
        inner.delivery_owners.erase(owner);
    }
    // The current slot may belong to another run, whose sender must not be dropped; hence the
    // check of the run number.
    if (inner.current.pending_action && inner.current.pending_action->run == run) inner.current.pending_action.reset();
}

}  // namespace

// The cloud-only run replaces the earlier inserted text with the cloud's; a failed replacement
// is noted in the run and does not fail the step.
runtime::Task<Status> replace_with_cloud_result(const ResultQueueServices& services, const RunResult& result,
                                                const LoadedDictation& dictation) {
    FlowHost& host = *services.host;
    const std::uint64_t run = result.run;
    const std::string& id = result.dictation_id;
    std::uint64_t generation = 0;
    // A fallback: the text in the run's state, if there is one, takes its place below, as the
    // loaded copy may be older by now.
    std::string text = dictation.text;
    // The job is registered and the text picked in one state update, so both belong to the same
    // moment of the run. If the run is no longer the current one, nothing is registered and the
    // step ends without an error and without a replacement.
    ORVI_CO_TRY(bool registered, update_run_state_if(host, run, [&](FlowInner& inner) {
        if (inner.current.run != run) return false;
        generation = services.register_action_job(inner, id, "delivery", run, result.run_epoch);
        if (const std::string* shown = text_member(inner.current.state, "text")) text = *shown;
        return true;
    }));
    if (!registered) co_return Status{};
    CloudReplacement job;
    job.generation = generation;
    job.run = run;
    job.run_epoch = result.run_epoch;
    job.dictation_id = id;
    job.text = std::move(text);
    // The language is handed on when the record holds it as a string; a missing or null value
    // becomes nullopt.
    job.language = dictation.record.is_object() && dictation.record.contains("language") &&
                           dictation.record["language"].is_string()
                       ? std::optional<std::string>(dictation.record["language"].get<std::string>())
                       : std::nullopt;
    job.settings = result.settings;
    auto replace = services.replace_with_cloud_text(std::move(job));
    Result<DeliveryOutcome> outcome = co_await std::move(replace);
    // An error from the call itself fails the step. A replacement that ran and reports Failed goes
    // on below and ends as a notice.
    if (!outcome) co_return fail(outcome.error());
    const bool failed = outcome->result == insertion::InsertResult::Failed;
    // A failed outcome skips this write and gets its own state, "notInserted", in the next update.
    if (!failed) ORVI_CO_CHECK(finish_insert_dictation(host, result.settings, id, *outcome, unix_ms(*services.wall)));
    ORVI_CO_CHECK(update_run_state(host, run, [&](FlowInner& inner) {
        // Erased before the test for failure, so the owner entry goes away in both cases.
        inner.delivery_owners.erase(id);
        if (!failed) return;
        inner.current.state["notice"] = "insert_failed";
        set_delivery_state(inner, Json(id), "notInserted");
    }));
    co_return Status{};
}

// Decides between inserting, copying and offering the text. Cases are tested in order, so
// cloud_only wins over any origin. For a shortcut run with autoInsert off, target_found = false
// gives Copy, while true or unset gives Offer. Origins not named here get Offer.
DeliveryMode choose_delivery_mode(const RunOrigin& origin, const Json& settings, const RunRequest& request,
                                  bool current_run) {
    if (request.cloud_only) return DeliveryMode::Offer;
    if (origin == Origin::Floating) {
        // A floating run that is no longer the active one does not touch the clipboard, whatever
        // the setting says.
        if (!current_run) return DeliveryMode::Offer;
        return settings_state::always_copy_to_clipboard(settings) ? DeliveryMode::Copy : DeliveryMode::Offer;
    }
    if (origin == Origin::Practice) return DeliveryMode::Insert;
    if (origin == Origin::Shortcut) {
        // A missing or non-boolean setting counts as true, so insertion is the default.
        if (json_flag(settings, "/insert/autoInsert", true)) return DeliveryMode::Insert;
        return request.target_found.value_or(true) ? DeliveryMode::Offer : DeliveryMode::Copy;
    }
    return DeliveryMode::Offer;
}

std::string delivery_state_of(const DeliveryOutcome& outcome, bool always_copy) {
    // When the outcome does not say whether the clipboard was kept, the user's setting stands in
    // for it.
    return std::string(delivery_state_name(outcome.result, outcome.reason, outcome.clipboard_kept.value_or(always_copy)));
}

Status finish_insert_dictation(FlowHost& host, const Json& settings, std::string_view dictation_id,
                               const DeliveryOutcome& outcome, std::int64_t now_unix_ms) {
    const bool always_copy = settings_state::always_copy_to_clipboard(settings);
    // No run number is passed; the update is tied to the dictation id instead. If the state shows
    // another dictation by now, nothing is written and the result is still a success.
    ORVI_TRY(bool found, update_run_state_if(host, std::nullopt, [&](FlowInner& inner) {
        Json& state = inner.current.state;
        if (!is_text(state, "dictationId", dictation_id)) return false;
        // The time is set when the text reached its target; the outcome below is written either
        // way.
        if (insertion::reached_target(outcome.result)) state["insertedAt"] = now_unix_ms;
        write_delivery_outcome(inner, outcome.result, outcome.reason, outcome.clipboard_kept.value_or(always_copy));
        return true;
    }));
    ignore_result(found, "a run that moved on keeps its own state");
    return {};
}

// The arguments are taken by value, since the coroutine outlives the call that starts it. An
// unknown run at the start is the error "cancelled"; a run that disappears later, while its action
// is waited for, ends quietly with its own number.
runtime::Task<Result<std::uint64_t>> process_run_result(ResultQueueServices services, RunResult result) {
    FlowHost& host = *services.host;
    State& flow = host.flow_state();
    const std::uint64_t run = result.run;
    if (!is_known_run(flow, run)) co_return fail("cancelled");
    const bool source_local = result.response.recipe_id.starts_with("local:");
    const MonoTime started = services.clock->now();
    // Without an account service the epoch is 0. If the epoch has changed since the run began, the
    // result is still loaded and shown, but no queued action runs and nothing is inserted or
    // copied.
    const bool epoch_same = (services.account ? services.account->account_epoch() : 0) == result.run_epoch;

    // Set before the load, so that a failure on the next lines leaves the run with the right
    // retry.
    ORVI_CO_CHECK(update_run_state(host, run, [](FlowInner& inner) { inner.current.state["retryAction"] = "load"; }));
    auto loaded = services.load_dictation ? services.load_dictation(result.dictation_id)
                                          : Result<std::optional<LoadedDictation>>(std::nullopt);
    // A missing load service, a failed load and a dictation that is not there all end in the same
    // error code.
    if (!loaded || !*loaded) co_return fail(kHistoryUnavailableCode);
    const LoadedDictation dictation = std::move(**loaded);
    if (services.timing_mark) services.timing_mark(result.dictation_id, "resultLoaded");

    // The loaded result, and the queued text action taken when it can run now.
    std::optional<TakenAction> taken;
    // Without an account service the run counts as online and the session as not absent, so
    // neither blocks a queued action.
    const bool online = services.account ? services.account->online() : true;
    const bool session_absent =
        services.account && services.account->session_presence() == credentials::SessionPresence::Absent;
    auto shown = update_run_state(host, run, [&](FlowInner& inner) {
        write_result_state(inner.current.state, dictation, result.language);
        RunSlot& slot = inner.current;
        if (!slot.queued_action) return;
        // A queued action needs the cloud and the account the run began with, so each condition
        // rules out a request that could not go through. The last two guard calls made further
        // down.
        const bool can_run = epoch_same && !source_local && online && !cloud_block_active(inner) &&
                             !service_failure_recheck_ms(inner) && !session_absent && services.register_action_job &&
                             services.request_text_action;
        if (!can_run) {
            // The run goes on with the text as it is, and the queued action stays in the slot. A
            // local result gives "action_offline" even when online; a cloud result whose account
            // epoch has changed gives "original_used".
            slot.state["notice"] = source_local || !online ? "action_offline" : "original_used";
            return;
        }
        QueuedAction queued = std::move(*slot.queued_action);
        slot.queued_action.reset();
        TakenAction action;
        // The job is registered and its sender stored in one update, before the request goes out,
        // so a quick report finds both in place.
        action.generation = services.register_action_job(inner, result.dictation_id, queued.action_id, run, result.run_epoch);
        auto [sender, receiver] = runtime::make_oneshot<bool>();
        slot.pending_action = PendingAction{run, std::move(sender)};
        action.action_id = std::move(queued.action_id);
        action.undo = queued.undo;
        action.prompt = std::move(queued.prompt);
        action.done.emplace(std::move(receiver));
        taken = std::move(action);
    });
    if (!shown) co_return fail(shown.error());
    // The run was not there to update. It has nothing to show or deliver, which is not an error.
    if (!*shown) co_return run;

    if (taken) {
        Json request = Json::object();
        request["kind"] = taken->undo ? "undoAction" : "runAction";
        // An undo names no action, so actionId is null for it.
        request["actionId"] = taken->undo ? Json() : Json(taken->action_id);
        request["prompt"] = taken->prompt ? Json(*taken->prompt) : Json();
        request["dictationId"] = result.dictation_id;
        request["scope"] = "app";
        request["ownerRun"] = run;
        request["actionGeneration"] = taken->generation;
        // Stays NotApplied when the request is refused; there is then no wait at all.
        ActionEnd end = ActionEnd::NotApplied;
        if (services.request_text_action(std::move(request))) {
            // The time limit starts once the request has been accepted, so making the request does
            // not use it up.
            const MonoTime deadline = services.clock->now() + std::chrono::milliseconds(kPendingActionWaitMs);
            auto wait = await_action_report(services, *taken->done, deadline);
            end = co_await std::move(wait);
        }
        taken->done.reset();
        if (end != ActionEnd::Applied) {
            // A job that never started is given up like one that timed out: nothing will report.
            const std::uint64_t generation = taken->generation;
            const std::string& id = result.dictation_id;
            ORVI_CO_CHECK(update_run_state(host, run, [&](FlowInner& inner) {
                abandon_pending_action(inner, id, generation, run);
                inner.current.state["notice"] = "original_used";
                inner.current.state["retryAction"] = "insert";
            }));
            if (end == ActionEnd::TimedOut) log_action_timed_out(taken->action_id);
        }
        // Marked for each way the action can end, timeout and refusal included.
        if (services.timing_mark) services.timing_mark(result.dictation_id, "textActionFinished");
        if (!is_known_run(flow, run)) co_return run;
    }

    ORVI_CO_TRY(RunOrigin origin, run_origin(flow, run));
    // Read after the wait for the action, because another run may have become active meanwhile.
    // The delivery mode and the cloud replacement both depend on it.
    const bool current = is_active_run(flow, run);
    const DeliveryMode mode = choose_delivery_mode(origin, result.settings, result.request, current);
    const bool cloud_only = result.request.cloud_only;
    std::string delivery_word = "none";
    if (epoch_same && cloud_only && origin != Origin::App && current) {
        // The replacement needs a stored text that came from the cloud. Otherwise the earlier text
        // stays, and the word logged is the state as it stands.
        if (dictation.recognition_source && *dictation.recognition_source == "cloud" && services.replace_with_cloud_text &&
            services.register_action_job) {
            auto replace = replace_with_cloud_result(services, result, dictation);
            ORVI_CO_CHECK(co_await std::move(replace));
        }
        delivery_word = delivery_word_of(flow);
    } else if (epoch_same && mode != DeliveryMode::Offer && services.deliver_run) {
        // deliver_run comes before deliver when both are set. It hands back no outcome to store,
        // so the word is read from the flow state afterwards.
        auto deliver = services.deliver_run(run, result.run_epoch, mode == DeliveryMode::Copy);
        Result<bool> delivered = co_await std::move(deliver);
        if (!delivered) co_return fail(delivered.error());
        delivery_word = delivery_word_of(flow);
    } else if (epoch_same && mode != DeliveryMode::Offer && services.deliver) {
        DeliveryRequest request;
        request.dictation_id = result.dictation_id;
        request.run = run;
        request.text = dictation.text;
        request.language = result.language;
        request.copy_only = mode == DeliveryMode::Copy;
        request.floating = origin == Origin::Floating;
        request.settings = result.settings;
        // This path gets an outcome back and must record it itself through
        // finish_insert_dictation.
        auto deliver = services.deliver(std::move(request));
        Result<DeliveryOutcome> outcome = co_await std::move(deliver);
        if (!outcome) co_return fail(outcome.error());
        ORVI_CO_CHECK(finish_insert_dictation(host, result.settings, result.dictation_id, *outcome, unix_ms(*services.wall)));
        delivery_word = delivery_state_of(*outcome, settings_state::always_copy_to_clipboard(result.settings));
    } else {
        // Reached for Offer mode, for a changed account epoch and when no delivery service is set.
        delivery_word = "offer";
    }

    // Asked again, because the active run can change while the delivery is awaited.
    const bool foreground = is_active_run(flow, run);
    ORVI_CO_CHECK(update_run_state(host, run, [foreground](FlowInner& inner) {
        Json& state = inner.current.state;
        state["retryAction"] = "none";
        const std::string* notice = text_member(state, "notice");
        // The pending failure is shown on the active run and must not cover a notice already
        // there. The flag is cleared just when the notice is placed; otherwise it waits for a
        // later run.
        if (foreground && inner.queued_failure_pending && (notice == nullptr || notice->empty())) {
            inner.queued_failure_pending = false;
            state["notice"] = std::string(code_text(RunNotice::QueuedFailed));
        }
    }));
    ORVI_CO_TRY(std::uint64_t settled, settle_parked_run(host, run, SettleKind::QuietOrRestore));
    // The timer is armed for the number that settling returned, which is also what the caller
    // gets, and not for `run`.
    ORVI_CO_CHECK(arm_auto_close(host, kResultAutoCloseMs, settled));
    log_delivered(fmt::format("delivered:source={} origin={} delivery={} foreground={}", source_local ? "local" : "cloud",
                              origin.text(), delivery_word, foreground ? "true" : "false"),
                  ms_since(*services.clock, started));
    co_return settled;
}

Status apply_late_cloud_result(const ResultQueueServices& services, std::string_view dictation_id, std::uint64_t run,
                               const std::string& cloud_text) {
    // When consider_offer is set it handles the late result completely, and none of the checks
    // below apply.
    if (services.consider_offer) return services.consider_offer(dictation_id, run, cloud_text);
    FlowHost& host = *services.host;
    State& flow = host.flow_state();
    if (!is_active_run(flow, run)) return {};
    bool in_app = false;
    // An origin that cannot be read is treated like a non-app one, so the scope then depends on
    // whether the pill is enabled.
    if (auto origin = run_origin(flow, run); origin && *origin == Origin::App) {
        in_app = true;
    } else {
        in_app = services.pill_appearance ? !pill_appearance_enabled(services.pill_appearance()) : false;
    }
    if (!services.load_dictation) return {};
    ORVI_TRY(auto loaded, services.load_dictation(dictation_id));
    if (!loaded || !loaded->cloud_upgrade) return {};
    // Texts that are equal in comparison form make no offer, since accepting one would change
    // nothing that counts.
    if (comparison_form(loaded->text) == comparison_form(cloud_text)) return {};
    if (!loaded->preferred_run_id) return {};
    const std::string preferred = *loaded->preferred_run_id;
    // Wall-clock time, stored in the offer. The timer below runs on the monotonic clock, and this
    // value also serves it as the mark by which it knows its own offer.
    const std::int64_t expires_at = unix_ms(*services.wall) + kOfferLifetimeMs;
    const std::string scope = in_app ? "app" : "pill";
    bool placed = false;
    ORVI_TRY(bool found, update_run_state_if(host, run, [&](FlowInner& inner) {
        Json& state = inner.current.state;
        // A dictation has at most one open offer. The test and the insert happen in the same
        // update, so two late results cannot both place one.
        if (!is_text(state, "dictationId", dictation_id) || inner.open_offers.contains(dictation_id)) return false;
        inner.open_offers.insert(std::string(dictation_id));
        state["deliveryOffer"] = Json{{"dictationId", std::string(dictation_id)},
                                      {"runId", preferred},
                                      {"text", cloud_text},
                                      {"expiresAt", expires_at},
                                      {"scope", scope}};
        placed = true;
        return true;
    }));
    if (!found || !placed) return {};
    if (scope == "pill") ORVI_CHECK(host.schedule_recording_pill());
    if (services.run_at) {
        const MonoTime deadline = services.clock->now() + std::chrono::milliseconds(kOfferLifetimeMs);
        // The callback runs after this function has returned. It therefore copies the id, as
        // dictation_id is just a view, and holds the host by pointer, so the host must outlive the
        // timer.
        FlowHost* target = services.host;
        std::string id(dictation_id);
        services.run_at(deadline, [target, id, run, expires_at] {
            ignore_result(update_run_state_if(*target, run,
                                              [&](FlowInner& inner) {
                                                  Json& state = inner.current.state;
                                                  // The offer may have been answered or replaced by
                                                  // now. A timer set for expiresAt 5000 leaves an
                                                  // offer with 9000 alone, and also a null one.
                                                  const Json* offer = json::pointer(state, "/deliveryOffer/expiresAt");
                                                  if (!offer || !offer->is_number_integer() ||
                                                      offer->get<std::int64_t>() != expires_at)
                                                      return false;
                                                  state["deliveryOffer"] = nullptr;
                                                  // Without this erase the dictation could not get
                                                  // another offer.
                                                  inner.open_offers.erase(id);
                                                  return true;
                                              }),
                          "a poisoned flow lock fails every later command; the next publish carries this state");
        });
    }
    return {};
}

}  // namespace orvi::dictation_flow
