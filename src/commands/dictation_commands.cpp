/*
 * Turns front-end requests into insertion jobs and answers what a window needs to know about the
 * current dictation. The JsonReader specialisations forward to the exported readers, so a
 * command's typed argument is parsed by the same code that other callers use. Each insert or
 * replace call composes its own services through `reach`, moves them with the request into a job,
 * and awaits that job in `run_insert`. The state and hide commands share the `host` instead. They
 * take the locks they need one after the other and hold no two of them at once.
 */
#include "commands/detail/dictation_commands.hpp"

#include <algorithm>
#include <chrono>

#include "app/app.hpp"
#include "audio/audio.hpp"
#include "base/ignore_result.hpp"
#include "base/json_read.hpp"
#include "dictation_flow/dictation_flow.hpp"

namespace orvi {

// An explicit specialisation has to be declared before the first use that would instantiate the
// template, so these three stand ahead of the request readers and the command table. A value that
// is not a string is a type error; an unknown name is refused with the list of accepted ones.
template <>
struct JsonReader<insertion::InsertMethod> {
    static Result<insertion::InsertMethod> read(const Json& value) {
        if (!value.is_string()) return fail(json_detail::invalid_type(value, "an InsertMethod"));
        const auto& name = value.get_ref<const std::string&>();
        if (auto method = insertion::insert_method_of(name)) return *method;
        return fail("unknown variant `" + name + "`, expected one of " + insertion::insert_method_names());
    }
};

template <>
struct JsonReader<commands::InsertDictationRequest> {
    static Result<commands::InsertDictationRequest> read(const Json& value) {
        return commands::read_insert_request(value);
    }
};
template <>
struct JsonReader<commands::ReplaceDictationRequest> {
    static Result<commands::ReplaceDictationRequest> read(const Json& value) {
        return commands::read_replace_request(value);
    }
};

}  // namespace orvi

namespace orvi::commands {

namespace {

using commands::Call;
using commands::Outcome;
using commands::WindowGate;
using insertion::InsertOutcome;

// The flat form of a replace request. On the wire the insertion's keys lie beside
// `actionGeneration` and `ownerRun`, but ReplaceDictationRequest nests them in `insert`, and a
// member pointer cannot name a member of a member. The fields are therefore read here first and
// moved over afterwards.
struct ReplaceFields {
    std::optional<std::uint64_t> action_generation, owner_run;
    std::optional<std::string> language;
    std::string recording_id, text;
    std::optional<insertion::InsertMethod> method;
    std::optional<std::uint64_t> delay_ms;
    std::optional<std::string> clipboard;
};

// Shared by both insertion commands. The coroutine is suspended while the job runs on the pool; a
// failure becomes a JSON string, a success the outcome's own JSON form.
runtime::Task<Outcome> run_insert(const Call& call, std::function<Result<InsertOutcome>()> job) {
    auto task = call.context.runtime->spawn_blocking(std::move(job));
    auto outcome = co_await std::move(task);
    if (!outcome) co_return fail(OrderedJson(outcome.error()));
    co_return outcome->to_json();
}

// Works on a copy of the flow state. The inner scope lets go of the flow lock before the recording
// lock is taken, so this function adds no lock order between the two.
Outcome owner_state(const Call& call, const std::shared_ptr<dictation_flow::FlowHost>& host) {
    Json state;
    {
        auto flow = dictation_flow::lock_flow(host->flow_state());
        if (!flow) return fail(OrderedJson(flow.error()));
        state = dictation_flow::build_state_snapshot(**flow);
    }
    // The phase is tested on the copy, so the recording may have ended since. In that case, or
    // without a recording manager, `elapsedMs` is still set, with the value 0.
    if (dictation_flow::phase_is(state, dictation_flow::RunPhase::Recording)) {
        std::int64_t elapsed = 0;
        if (auto recordings = call.context.shell.state().try_get<audio::RecordingManager>(Presence::Optional)) {
            auto inner = recordings->inner().lock();
            if (!inner) return fail(OrderedJson(inner.error()));
            if ((*inner)->active) {
                // Measured on the steady clock, so a change of the system time does not shift it.
                // A start 2450.7 ms ago gives 2450, as the cast cuts off fractions; a start later
                // than now would give a negative value and is raised to 0.
                elapsed = std::max<std::int64_t>(0, std::chrono::duration_cast<std::chrono::milliseconds>(
                                                        std::chrono::steady_clock::now() - (*inner)->active->started_at)
                                                        .count());
            }
        }
        state["elapsedMs"] = elapsed;
    }
    return json::to_ordered(state);
}

}  // namespace

// The same six keys are listed again in `read_replace_request`; a key added to one reader has to
// be added to the other as well, or the two commands accept different insertions.
Result<InsertDictationRequest> read_insert_request(const Json& value) {
    using R = InsertDictationRequest;
    return read_record<R>(value, "InsertDictationRequest", field("language", &R::language),
                          field("recordingId", &R::recording_id), field("text", &R::text), field("method", &R::method),
                          field("delayMs", &R::delay_ms), field("clipboard", &R::clipboard));
}

Result<ReplaceDictationRequest> read_replace_request(const Json& value) {
    using F = ReplaceFields;
    ORVI_TRY(F f, read_record<F>(value, "ReplaceDictationRequest", field("actionGeneration", &F::action_generation),
                                 field("ownerRun", &F::owner_run), field("language", &F::language),
                                 field("recordingId", &F::recording_id), field("text", &F::text),
                                 field("method", &F::method), field("delayMs", &F::delay_ms),
                                 field("clipboard", &F::clipboard)));
    ReplaceDictationRequest out;
    out.action_generation = f.action_generation;
    out.owner_run = f.owner_run;
    // Initialised by position, so the values must follow the member order of
    // InsertDictationRequest. `recording_id` and `text` are both strings, and swapping them would
    // still compile.
    out.insert = InsertDictationRequest{
        std::move(f.language), std::move(f.recording_id), std::move(f.text), f.method, f.delay_ms,
        std::move(f.clipboard)};
    return out;
}

std::vector<commands::CommandEntry> dictation_commands(std::shared_ptr<dictation_flow::FlowHost> host,
                                                       DictationInsertReach reach) {
    std::vector<commands::CommandEntry> out;
    out.push_back(commands::task_command<InsertDictationRequest>(
        "insert_dictation", WindowGate::AppOrPill, {"request"},
        [reach](const Call& call, InsertDictationRequest request) -> runtime::Task<Outcome> {
            // `reach` lives in the lambda's closure, not in the coroutine's frame, and is read
            // only before the first co_await. The job then owns services and request by value, so
            // the pool thread uses no local of this coroutine.
            auto s = reach(call.context.shell, call.context.platform);
            auto task = run_insert(call, [s = std::move(s), request = std::move(request)] {
                return delivery::insert_on_request(s, request);
            });
            co_return co_await std::move(task);
        }));
    // Takes the same path as `insert_dictation`. The action generation and the owner run are
    // passed on unread, so nothing at this level compares them with the current run.
    out.push_back(commands::task_command<ReplaceDictationRequest>(
        "replace_dictation", WindowGate::AppOrPill, {"request"},
        [reach](const Call& call, ReplaceDictationRequest request) -> runtime::Task<Outcome> {
            auto s = reach(call.context.shell, call.context.platform);
            auto task = run_insert(call, [s = std::move(s), request = std::move(request)] {
                return delivery::replace_dictation_in_target(s, request);
            });
            co_return co_await std::move(task);
        }));
    out.push_back(commands::task_command<>("get_owner_state", WindowGate::AppOrPill, {},
                                           [host](const Call& call) -> runtime::Task<Outcome> {
                                               co_return owner_state(call, host);
                                           }));
    out.push_back(commands::sync_command<>("hide_pill", WindowGate::AppOrPill, {}, [host](const Call& call) -> Outcome {
        // A missing application state or a failed lock skips only the clearing; the window is
        // hidden all the same. The lock is held by the `if` alone and is free again before the
        // host is called.
        if (auto state = call.context.shell.state().try_get<app::AppState>(Presence::Optional)) {
            if (auto latest = state->latest_pill_state.lock()) **latest = std::nullopt;
        }
        // Hides the window and tells its page.
        ignore_result(host->hide_pill_window(), "a pill window that cannot be reached is not shown either");
        return OrderedJson();
    }));
    return out;
}

}  // namespace orvi::commands
