#include "delivery/detail/dictation_insert.hpp"

#include <algorithm>
#include <chrono>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "audio/audio.hpp"
#include "base/ignore_result.hpp"
#include "base/unicode.hpp"
#include "database/database.hpp"
#include "delivery/detail/context.hpp"
#include "delivery/detail/insert_options.hpp"
#include "diagnostics/diagnostics.hpp"
#include "dictation_flow/dictation_flow.hpp"
#include "settings_state/settings_state.hpp"

namespace orvi::delivery {

namespace {

constexpr const char* kAuthSessionBusyText = "auth_session_busy";
// The answer when the captured targets of the application state are not there.
constexpr const char* kAppStateUnavailableText = "AppState is unavailable.";

using insertion::InsertOutcome;
using insertion::InsertResult;

constexpr auto kDelayLimit = std::chrono::milliseconds(60000);

Status check_request(const InsertDictationRequest& r) {
    if (unicode::trim_white_space(r.recording_id).empty()) return fail("Recording id must not be empty.");
    if (r.text.empty()) return fail("Text must not be empty.");
    if (r.delay_ms && *r.delay_ms > static_cast<std::uint64_t>(kDelayLimit.count())) {
        return fail("Insert delay must be at most 60000 milliseconds.");
    }
    return {};
}

// The captured target of a recording as the stop stored it.
std::optional<insertion::TargetIdentity> captured_target(const Json& record) {
    if (!record.is_object() || !record.contains("window") || !record["window"].is_number_unsigned())
        return std::nullopt;
    insertion::TargetIdentity target;
    target.window = record["window"].get<platform::NativeWindow>();
    if (auto it = record.find("processId"); it != record.end() && it->is_number_unsigned())
        target.process_id = it->get<std::uint32_t>();
    if (auto it = record.find("processName"); it != record.end() && it->is_string())
        target.process_name = it->get<std::string>();
    if (auto it = record.find("fieldCapture"); it != record.end() && it->is_number_unsigned())
        target.field_capture = it->get<std::uint64_t>();
    if (auto it = record.find("hasCaret"); it != record.end() && it->is_boolean()) target.has_caret = it->get<bool>();
    return target;
}

std::uint64_t whole_ms(MonoTime from, MonoTime to) {
    if (to <= from) return 0;
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(to - from).count());
}

std::string_view result_label(InsertResult result) { return insertion::insert_result_name(result); }

// The "dictation total" record of a recording's trace, from the stop to the insertion's end.
void log_dictation_total(const dictation_flow::RecordingStageTrace& trace, const InsertOutcome& outcome, MonoTime t0,
                         MonoTime t1, MonoTime now, std::uint64_t insert_ms) {
    const std::uint64_t total = whole_ms(trace.origin, now);
    MonoTime stop_requested = trace.origin;
    for (const auto& [name, at] : trace.marks) {
        if (name == "audioStopRequested") {
            stop_requested = at;
            break;
        }
    }
    const std::uint64_t finalize = trace.audio_ready ? whole_ms(stop_requested, *trace.audio_ready) : 0;
    const std::uint64_t to_request = trace.request_instant ? whole_ms(trace.origin, *trace.request_instant) : 0;
    const std::string server =
        trace.server_total_ms ? fmt::format("{} ms", *trace.server_total_ms) : "separate part timings";
    const std::optional<std::string> target = outcome.target_app ? outcome.target_app : trace.target_app;
    const std::string label(result_label(outcome.result));

    std::vector<std::pair<std::string, MonoTime>> marks = trace.marks;
    marks.emplace_back("insertStarted", t0);
    marks.emplace_back("insertFinished", t1);
    std::stable_sort(marks.begin(), marks.end(), [](const auto& a, const auto& b) { return a.second < b.second; });

    diagnostics::DictationFields fields;
    fields.recording_id = trace.recording_id;
    fields.slot = trace.slot.text();
    fields.audio_duration_ms = trace.raw_duration_ms;
    fields.audio_bytes = trace.audio_bytes;
    fields.audio_format = trace.audio_format;
    fields.stop_to_request_ms = to_request;
    fields.upload_ms = trace.value;
    if (trace.server_total_ms) fields.server_total_ms = static_cast<std::int64_t>(*trace.server_total_ms);
    for (const auto& span : trace.spans) fields.server_stages.push_back({span.kind, span.ms, span.name});
    for (const auto& [name, at] : marks) fields.phases.push_back({whole_ms(trace.origin, at), name});
    fields.insert_ms = insert_ms;
    fields.total_latency_ms = total;
    fields.insert_result = label;
    fields.target_app = target;
    fields.status = outcome.result == InsertResult::Failed ? diagnostics::OperationStatus::failed("insert failed")
                                                           : diagnostics::OperationStatus::ok();
    diagnostics::log_event(diagnostics::LogCategory::Dictation, diagnostics::LogLevel::Info, "dictation",
                           fmt::format("dictation total: {} ms (audio_finalize: {} ms, stop_to_request: {} ms, upload: {} "
                                       "ms, server: {}, insert: {} ms into {}) -> {}",
                                       total, finalize, to_request, trace.value.value_or(0), server, insert_ms,
                                       target.value_or("unknown"), label),
                           std::move(fields));
}

void log_after_insert(std::string_view what, const std::string& failure) {
    diagnostics::log_event(diagnostics::LogCategory::Dictation, diagnostics::LogLevel::Warn, "dictation",
                           fmt::format("{} after the insertion failed", what),
                           diagnostics::CommandFields{0, "insert_dictation",
                                                      diagnostics::OperationStatus::failed(failure)});
}

struct InsertPlan {
    std::optional<insertion::TargetIdentity> captured;
    Json settings;
};

Result<InsertPlan> plan_insert(const DictationInsertServices& s, const InsertDictationRequest& request) {
    ORVI_CHECK(check_request(request));
    if (!s.captured_targets) return fail(kAppStateUnavailableText);
    if (!s.insertion) return fail(insertion::kNoInsertionText);
    InsertPlan plan;
    {
        ORVI_TRY(auto targets, s.captured_targets->lock());
        if (auto it = targets->find(request.recording_id); it != targets->end())
            plan.captured = captured_target(it->second);
    }
    ORVI_TRY(plan.settings, settings_state::load_settings_snapshot(*s.shell));
    return plan;
}

insertion::InsertOptions insert_options(const InsertPlan& plan, const InsertDictationRequest& request) {
    insertion::InsertOptions options = delivery::insert_options_from_settings(
        plan.settings, request.language, {request.method, delivery::keeps_clipboard(plan.settings, request.clipboard)});
    options.delay = std::chrono::milliseconds(request.delay_ms.value_or(0));
    options.recorded_capture = plan.captured;
    options.dictation = insertion::DictationReference{request.recording_id};
    return options;
}

// After the text went out: the trace's record, the history and the cue. None of them fails the
// insertion: a retry would put the text in twice.
void record_insertion(const DictationInsertServices& s, const InsertDictationRequest& request,
                      const InsertOutcome& outcome, MonoTime t0, MonoTime t1, std::uint64_t insert_ms,
                      std::optional<std::int64_t> revision) {
    if (auto trace = dictation_flow::stage_trace_registry().take_stage_trace(request.recording_id)) {
        log_dictation_total(*trace, outcome, t0, t1, s.clock->now(), insert_ms);
    }
    const std::string label(result_label(outcome.result));
    if (s.database) {
        auto stored = database::store_dictation_insert_result(*s.database, request.recording_id, label,
                                                              outcome.target_app, request.text, revision);
        if (!stored) log_after_insert("the history record", stored.error());
    }
    if (insertion::reached_target(outcome.result)) {
        if (auto cue = play_completion_cue(s.shell->state()); !cue) log_after_insert("the completion cue", cue.error());
    }
}

// The outcome into the current run when it shows this dictation (the delivery writes its own).
void finish_in_flow(const DictationInsertServices& s, const std::string& recording_id, const InsertOutcome& outcome,
                    const Json& settings) {
    if (!s.host) return;
    dictation_flow::DeliveryOutcome delivered;
    delivered.result = outcome.result;
    if (outcome.reason) delivered.reason = std::string(insertion::insertion_status_name(*outcome.reason));
    delivered.target_app = outcome.target_app;
    delivered.clipboard_kept = outcome.copied;
    if (auto finished = dictation_flow::finish_insert_dictation(*s.host, settings, recording_id, delivered,
                                                                time::unix_millis(s.wall->now()));
        !finished) {
        log_after_insert("the dictation state", finished.error());
    }
}

bool owner_changed(const InsertOutcome& outcome) {
    return outcome.result == InsertResult::Failed && outcome.message &&
           outcome.message->starts_with(insertion::kOwnerChangedText);
}

struct ChosenTarget {
    std::optional<insertion::TargetIdentity> target;
    std::uint8_t verdict = insertion::kForegroundUsable;
};

// A delivery's target: the window in front now, as the captured target when it is that window
// and its process is unchanged (or was not known), else as it is now; none when the program's
// own window (other than one whose text field has the focus) or no window is in front.
ChosenTarget foreground_target(const insertion::InsertionService& service,
                               const std::optional<insertion::TargetIdentity>& captured) {
    const insertion::Desktop& desktop = service.desktop();
    const std::optional<platform::NativeWindow> window = desktop.windows.foreground_window();
    if (!window || *window == 0) return {std::nullopt, insertion::kNoForegroundWindow};
    if (!insertion::is_other_process_window(desktop, *window) && !service.is_own_app_window(*window)) {
        return {std::nullopt, insertion::kForegroundIsOwnWindow};
    }
    const insertion::WindowProcess process = insertion::window_process_id(desktop, *window);
    if (captured && captured->window == *window &&
        (!captured->process_id || (process.known && process.process_id == *captured->process_id))) {
        return {captured, insertion::kForegroundUsable};
    }
    return {service.describe_target_window(*window, std::nullopt), insertion::kForegroundUsable};
}

// The locks a replacement holds for its whole length, in this order: the recording lock (so no
// recording starts, stops or is cancelled meanwhile), then the delivery lock (no delivery runs).
struct ReplacementLocks {
    std::optional<runtime::AsyncMutex<Unit>::Guard> recording;
    std::optional<runtime::AsyncMutex<Unit>::Guard> delivery;
};

Result<ReplacementLocks> lock_for_replacement(const DictationInsertServices& s) {
    ReplacementLocks held;
    if (s.recording_lock) {
        ORVI_TRY(auto guard, s.recording_lock->lock_blocking());
        held.recording.emplace(std::move(guard));
    }
    if (auto ctx = s.shell->state().try_get<DeliveryContext>(Presence::Optional); ctx && ctx->delivery_lock) {
        ORVI_TRY(auto guard, ctx->delivery_lock->lock_blocking());
        held.delivery.emplace(std::move(guard));
    }
    return held;
}

}  // namespace

Result<InsertOutcome> insert_dictation_text(const DictationInsertServices& s, const InsertDictationRequest& request,
                                            bool automatic, insertion::DispatchGuard guard) {
    ORVI_TRY(InsertPlan plan, plan_insert(s, request));
    insertion::InsertOptions options = insert_options(plan, request);
    options.dispatch_guard = std::move(guard);
    std::optional<insertion::TargetIdentity> target;
    if (automatic) {
        ChosenTarget chosen = foreground_target(*s.insertion, plan.captured);
        options.foreground_verdict = chosen.verdict;
        if (!chosen.target) options.method = insertion::InsertMethod::ClipboardOnly;
        target = std::move(chosen.target);
    } else {
        target = insertion::resolve_insert_target(*s.insertion, plan.captured);
    }
    const MonoTime t0 = s.clock->now();
    const InsertOutcome outcome = insertion::insert_and_confirm(*s.insertion, target, request.text, options);
    const MonoTime t1 = s.clock->now();
    const std::uint64_t insert_ms = whole_ms(t0, t1);
    if (owner_changed(outcome)) {
        ignore_result(dictation_flow::stage_trace_registry().take_stage_trace(request.recording_id),
                      "the trace of a run that ends here is not wanted");
        return outcome;
    }
    record_insertion(s, request, outcome, t0, t1, insert_ms, std::nullopt);
    return outcome;
}

Result<InsertOutcome> insert_on_request(const DictationInsertServices& s, const InsertDictationRequest& request) {
    ORVI_TRY(InsertOutcome outcome, insert_dictation_text(s, request, false, {}));
    if (s.host) finish_in_flow(s, request.recording_id, outcome, s.host->load_settings().value_or(Json()));
    return outcome;
}

Result<InsertOutcome> replace_dictation_in_target(const DictationInsertServices& s,
                                                  const ReplaceDictationRequest& request) {
    const InsertDictationRequest& r = request.insert;
    ORVI_CHECK(check_request(r));
    ORVI_TRY(ReplacementLocks held, lock_for_replacement(s));
    if (!request.action_generation || !s.host) return fail("cancelled");
    {
        ORVI_TRY(auto flow, dictation_flow::lock_flow(s.host->flow_state()));
        if (!dictation_flow::delivery_owner_is_current(*flow, r.recording_id, request.owner_run,
                                                       request.action_generation)) {
            return fail("cancelled");
        }
    }
    if (!s.database) return fail("cancelled");
    ORVI_TRY(std::int64_t revision, database::replacement_work_revision(*s.database, r.recording_id, r.text));
    ORVI_TRY(InsertPlan plan, plan_insert(s, r));
    auto credentials = s.shell->state().try_get<credentials::CredentialStore>(Presence::Optional);
    const std::uint64_t epoch = credentials ? credentials->account_epoch() : 0;
    insertion::InsertOptions options = insert_options(plan, r);
    options.replacement = true;
    options.dispatch_guard = account_dispatch_guard(credentials, epoch);
    const MonoTime t0 = s.clock->now();
    const auto target = insertion::resolve_insert_target(*s.insertion, plan.captured);
    const InsertOutcome outcome = insertion::insert_and_confirm(*s.insertion, target, r.text, options);
    const MonoTime t1 = s.clock->now();
    if (outcome.result == InsertResult::Failed && outcome.message) {
        for (const char* code : {"unauthorized", kAuthSessionBusyText}) {
            if (outcome.message->starts_with(code)) return fail(code);
        }
    }
    record_insertion(s, r, outcome, t0, t1, whole_ms(t0, t1), revision);
    finish_in_flow(s, r.recording_id, outcome, plan.settings);
    s.shell->emit(shell::EventTarget::all(), "dictations-changed", OrderedJson{{"kind", "meta"}, {"id", r.recording_id}});
    return outcome;
}

insertion::DispatchGuard account_dispatch_guard(std::shared_ptr<credentials::CredentialStore> credentials,
                                                std::uint64_t account_epoch) {
    return [credentials, account_epoch](const std::function<Status()>& dispatch) -> Status {
        if (!credentials) return dispatch();
        auto session = credentials->try_lock_session();
        if (!session) return fail(session.error().empty() ? std::string(kAuthSessionBusyText) : session.error());
        if (credentials->account_epoch() != account_epoch) return fail("unauthorized");
        return dispatch();
    };
}

Status play_completion_cue(ManagedState& state) {
    auto recordings = state.try_get<audio::RecordingManager>(Presence::Optional);
    if (!recordings) return fail("the recording manager is not set up");
    auto signals = state.try_get<audio::SignalOutput>(Presence::Optional);
    audio::play_signal_sound(audio::SignalCue::Inserted, recordings->config(),
                             signals ? *signals : audio::SignalOutput{});
    return {};
}

std::optional<insertion::TargetIdentity> stop_target_of(CapturedTargets& captured, std::string_view dictation_id) {
    auto targets = captured.lock();
    if (!targets) return std::nullopt;
    auto it = (*targets)->find(dictation_id);
    if (it == (*targets)->end()) return std::nullopt;
    return captured_target(it->second);
}
}  // namespace orvi::delivery
