/*
 * Starts, stops, cancels and pauses recordings, imports audio files and reports on microphones and
 * the running capture. Session work goes through RecordingSession, while pausing, live state and
 * defaults go to the RecordingManager directly. Starting and cancelling run as jobs on the
 * blocking pool; stopping and importing are awaited as tasks of the session. The live state is
 * read under the manager's lock and then the capture's, and it also supplies the elapsed time that
 * is added to the dictation flow's snapshot.
 */
#include "commands/detail/recording_commands.hpp"

#include <algorithm>
#include <limits>
#include <set>
#include <utility>

#include "app/app.hpp"
#include "dictation_flow/dictation_flow.hpp"
#include "base/json_read.hpp"
#include "commands/detail/window_gate.hpp"
#include "runtime/blocking_prefixed.hpp"

namespace orvi::commands {

namespace {

using recording_session::RecordingSession;

constexpr const char* kEmptyIdText = "Recording id must not be empty.";
using recording_session::kRecordingsMissingText;

// Absent text becomes JSON null, so the key stays in the reply instead of vanishing.
Json optional_json(const std::optional<std::string>& text) { return text ? Json(*text) : Json(); }

// The empty string counts as blank as well, since the search finds nothing in it. Ids are only
// tested, not trimmed: " a" passes and is handed on with its space.
bool is_blank_id(const std::string& id) { return id.find_first_not_of(" \t\r\n\f\v") == std::string::npos; }

}  // namespace

// --- commands --------------------------------------------------------------------------------

namespace {

using commands::Call;
using commands::Outcome;
using commands::WindowGate;

Result<std::shared_ptr<RecordingSession>, OrderedJson> recordings_of(const Call& call) {
    return commands::find_managed<RecordingSession>(call, kRecordingsMissingText);
}

}  // namespace

// Devices that answer a default configuration and a readable name, each name once.
OrderedJson microphone_list(platform::CaptureHost& host) {
    OrderedJson out = OrderedJson::array();
    auto devices = host.input_devices();
    // A failed device listing answers an empty list, not an error.
    if (!devices) return out;
    std::set<std::string> seen;
    for (const auto& device : *devices) {
        if (!device || !device->default_input_config()) continue;
        auto name = device->name();
        // insert() reports false for a name already seen, so "USB", "Built-in", "USB" gives two
        // entries in device order. The configuration check comes first, so a device without one
        // does not use up its name.
        if (!name || !seen.insert(*name).second) continue;
        // The name doubles as the id, so two entries of one name could not be told apart; that is
        // why repeats are dropped.
        out.push_back(OrderedJson{{"id", *name}, {"label", *name}});
    }
    return out;
}

namespace {

// `import_audio_file`: the request, then the import run (which applies the window gate); its
// refusals answer the import error record {code, message}.
runtime::Task<void> run_import_command(commands::CommandContext& ctx, shell::Invocation inv) {
    // The coroutine owns `inv` by value because it can run on after the handler has returned;
    // `ctx` is only a reference and must outlive the import. Each way out answers inv.reply once,
    // and a new early exit must do so too, or the caller waits without an answer.
    auto value = commands::read_argument<Json>(inv, "request");
    if (!value) {
        inv.reply.reject(OrderedJson(std::move(value).error()));
        co_return;
    }
    auto request = read_import_audio_file_request(*value);
    if (!request) {
        inv.reply.reject(OrderedJson(std::move(request).error()));
        co_return;
    }
    auto recordings = ctx.shell.state().try_get<RecordingSession>(Presence::Optional);
    if (!recordings) {
        inv.reply.reject(audio::import_error_json(audio::internal_import_error(kRecordingsMissingText)));
        co_return;
    }
    // The calling window's label goes along because the gate is applied inside the import.
    // `recordings` stays in the frame and keeps the session alive across the await.
    auto import_task = recordings->import_session(inv.window_label, std::move(request).value());
    auto imported = co_await std::move(import_task);
    if (!imported) {
        inv.reply.reject(audio::import_error_json(imported.error()));
        co_return;
    }
    commands::reply_json_value(inv.reply, imported->to_json());
}

// A default device is enough and is not asked for its configuration; otherwise one device with a
// default configuration is needed. So this can be true while microphone_list is empty, as when the
// default device has no such configuration.
bool microphone_present(platform::CaptureHost& host) {
    if (host.default_input_device()) return true;
    auto devices = host.input_devices();
    if (!devices) return false;
    for (const auto& device : *devices) {
        if (device && device->default_input_config()) return true;
    }
    return false;
}

// The active recording as the pill shows it; null without one.
Result<OrderedJson> recording_state_json(audio::RecordingManager& manager) {
    // Two locks are taken, the manager's and then the capture's, and both are held until the
    // return because `rec` and `asked` point into the guarded data. Code that needs both must keep
    // this order, or two threads could block each other.
    ORVI_TRY(auto inner, manager.inner().lock());
    if (!inner->worker) return OrderedJson();
    ORVI_TRY(auto capture, inner->worker->capture()->lock());
    // A failed capture is reported as no recording, even if its recording is still there.
    if (capture->failure || !capture->recording) return OrderedJson();
    const audio::CaptureRecording& rec = *capture->recording;
    // The active request counts only if its id is that of the captured recording. Otherwise the
    // reply falls back to the transcription slot with null recipe and language, rather than
    // showing another recording's request.
    const audio::RecordingRequest* asked =
        inner->active && inner->active->id == rec.id ? &inner->active->request : nullptr;
    OrderedJson out = OrderedJson::object();
    out["id"] = rec.id;
    out["slot"] = asked ? asked->slot : SlotName(Slot::Transcription);
    out["recipeId"] = asked ? optional_json(asked->recipe_id) : Json();
    out["language"] = asked ? optional_json(asked->language) : Json();
    // Time comes from the samples the meter has counted and the capture rate, not from a clock.
    const std::uint64_t ms = audio::rounded_duration_ms(rec.meter.samples_seen, capture->capture_rate);
    // Capped at 9223372036854775807, so the number also fits a signed 64-bit reader.
    out["durationMs"] =
        std::min<std::uint64_t>(ms, static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()));
    out["audioSampleRate"] = capture->capture_rate;
    // While paused the level is 0, whatever peak the meter still holds.
    out["level"] = rec.paused ? 0.0f : rec.meter.peak;
    return out;
}

}  // namespace

// Adds "elapsedMs" to the flow's snapshot while it is in the recording phase. A lock that fails on
// either side fails the whole call instead of giving a partial state.
Result<Json> dictation_state_with_elapsed(dictation_flow::State& flow, audio::RecordingManager& recordings) {
    Json state;
    {
        // The guard ends with this block, so the flow lock is released before recording_state_json
        // takes the manager's locks; the two sides are not held together here.
        ORVI_TRY(auto guard, dictation_flow::lock_flow(flow));
        state = dictation_flow::build_state_snapshot(*guard);
    }
    if (!dictation_flow::phase_is(state, dictation_flow::RunPhase::Recording)) return state;
    ORVI_TRY(OrderedJson active, recording_state_json(recordings));
    // The recording can end between the snapshot and this read; the state then goes out without
    // "elapsedMs".
    if (active.is_null()) return state;
    state["elapsedMs"] = active["durationMs"];
    return state;
}

namespace {

// Refuses a manager without a capture host, so callers may dereference the answer unchecked.
Result<std::shared_ptr<platform::CaptureHost>, OrderedJson> capture_host_of(const Call& call) {
    ORVI_TRY(auto manager, commands::find_managed<audio::RecordingManager>(call, kRecordingsMissingText));
    if (!manager->options().host) return fail(OrderedJson(kRecordingsMissingText));
    return manager->options().host;
}

}  // namespace

std::vector<commands::CommandEntry> recording_commands() {
    std::vector<commands::CommandEntry> out;
    out.push_back(commands::task_command<Json>(
        "start_recording", WindowGate::AppOnly, {"request"}, [](const Call& call, Json value) -> runtime::Task<Outcome> {
            auto request = read_start_request(value);
            if (!request) co_return fail(OrderedJson(request.error()));
            auto recordings = recordings_of(call);
            if (!recordings) co_return fail(recordings.error());
            // The job owns the request and a share of the session, so it does not depend on this
            // handler's locals.
            auto start_job = [r = *recordings, req = std::move(request).value()] {
                return r->start_session(req, Origin::App);
            };
            auto started = co_await call.context.runtime->spawn_blocking(std::move(start_job));
            if (!started) co_return fail(OrderedJson(started.error()));
            co_return started->to_json();
        }));
    out.push_back(commands::task_command<std::string>(
        "stop_recording", WindowGate::AppOnly, {"recordingId"},
        [](const Call& call, std::string id) -> runtime::Task<Outcome> {
            if (is_blank_id(id)) co_return fail(OrderedJson(kEmptyIdText));
            auto recordings = recordings_of(call);
            if (!recordings) co_return fail(recordings.error());
            // The clock is read here, before the task is awaited, so the stop time is that of the
            // command and not of a later moment in the stop work.
            auto stop_task = (*recordings)->stop_session(id, call.context.platform.monotonic_clock.now());
            auto stopped = co_await std::move(stop_task);
            if (!stopped) co_return fail(OrderedJson(stopped.error()));
            co_return stopped->to_json();
        }));
    out.push_back(commands::task_command<std::string>(
        "cancel_recording", WindowGate::AppOrPill, {"recordingId"},
        [](const Call& call, std::string id) -> runtime::Task<Outcome> {
            if (is_blank_id(id)) co_return fail(OrderedJson(kEmptyIdText));
            auto recordings = recordings_of(call);
            if (!recordings) co_return fail(recordings.error());
            // Success answers null; the id is copied into the job.
            auto cancel_job = [r = *recordings, id] { return r->cancel_session(id); };
            auto cancelled = co_await runtime::spawn_blocking_prefixed(
                *call.context.runtime, "Recording cancellation failed: ", std::move(cancel_job));
            if (!cancelled) co_return fail(OrderedJson(cancelled.error()));
            co_return OrderedJson();
        }));
    out.push_back(commands::sync_command<std::string, bool>(
        "set_recording_paused", WindowGate::AppOrPill, {"recordingId", "paused"},
        [](const Call& call, std::string id, bool paused) -> Outcome {
            if (is_blank_id(id)) return fail(OrderedJson(kEmptyIdText));
            ORVI_TRY(auto manager, commands::find_managed<audio::RecordingManager>(call, kRecordingsMissingText));
            if (Status set = manager->set_paused(id, paused); !set) return fail(OrderedJson(set.error()));
            // Echoes the requested value after set_paused succeeded; the state is not read back.
            return OrderedJson(paused);
        }));
    out.push_back(commands::sync_command<>("list_microphones", WindowGate::AppOrPill, {}, [](const Call& call) -> Outcome {
        ORVI_TRY(auto host, capture_host_of(call));
        return microphone_list(*host);
    }));
    out.push_back(commands::sync_command<>("recording_state", WindowGate::PillOnly, {}, [](const Call& call) -> Outcome {
        ORVI_TRY(auto manager, commands::find_managed<audio::RecordingManager>(call, kRecordingsMissingText));
        auto state = recording_state_json(*manager);
        if (!state) return fail(OrderedJson(state.error()));
        return std::move(state).value();
    }));
    out.push_back(commands::sync_command<>(
        "recording_transcription_defaults", WindowGate::ControllerOnly, {}, [](const Call& call) -> Outcome {
            ORVI_TRY(auto manager, commands::find_managed<audio::RecordingManager>(call, kRecordingsMissingText));
            auto settings = manager->transcription_settings();
            // Unreadable settings fail the command; no default values are put in their place.
            if (!settings) return fail(OrderedJson(settings.error()));
            OrderedJson out = OrderedJson::object();
            out["mockTranscription"] = settings->mockTranscription;
            out["mockDelayMs"] = settings->mockDelayMs;
            out["artificialError"] = settings->artificialError;
            out["keepTrimmedAudio"] = settings->keepTrimmedAudio;
            return out;
        }));
    // Written as a raw handler because the import answers through inv.reply itself instead of
    // returning an Outcome. It therefore has to refuse a missing runtime on its own.
    commands::Handler import = [](commands::CommandContext& ctx, shell::Invocation& inv) {
        if (ctx.runtime == nullptr) {
            inv.reply.reject(OrderedJson(commands::kNoRuntimeText));
            return;
        }
        // The invocation belongs to the task from here on, so the handler must not touch `inv`
        // after this line.
        ctx.runtime->spawn(run_import_command(ctx, std::move(inv)));
    };
    // "request" is also read by name in run_import_command; the two have to stay the same.
    out.push_back(commands::CommandEntry{
        "import_audio_file", commands::CommandMode::Task, WindowGate::AppOnly, {"request"}, std::move(import)});
    // The practice step's card on the screen of the calling window, or gone from it: while it
    // shows, a recording the shortcut starts is the practice's run.
    out.push_back(commands::sync_command<bool>(
        "set_practice_step_showing", WindowGate::AppOnly, {"showing"}, [](const Call& call, bool showing) -> Outcome {
            auto state = call.context.shell.state().try_get<app::AppState>(Presence::Optional);
            // Without an AppState the call does nothing and still answers null, so the caller
            // cannot tell the difference. The state is told which window is calling.
            if (state) app::set_practice_step_showing(*state, call.window, showing);
            return OrderedJson();
        }));
    out.push_back(
        commands::sync_command<>("microphone_available", WindowGate::AppOrPill, {}, [](const Call& call) -> Outcome {
            ORVI_TRY(auto host, capture_host_of(call));
            return OrderedJson(microphone_present(*host));
        }));
    return out;
}

}  // namespace orvi::commands
