/*
 * Carries one recording from request to saved text, with a single Run object holding the state the
 * steps share. Control goes through preparation, upload and commit, each using what the earlier
 * ones left in Run, such as the effective request and the cancel source. A failed upload may
 * discard the dictation, store the failure or simply return it. Database work runs as blocking
 * jobs, and the result, failure and discard writes pass a gate that refuses a superseded run.
 * Progress and timing go out through the run sink.
 */
#include "transport/detail/transcribe_driver.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "account/account.hpp"
#include "base/digest.hpp"
#include "base/error_codes.hpp"
#include "base/unicode.hpp"
#include "database/database.hpp"
#include "diagnostics/diagnostics.hpp"
#include "http/http.hpp"
#include "provider_presets/provider_presets.hpp"
#include "runtime/timer.hpp"
#include "transport/detail/capability.hpp"
#include "transport/detail/prewarm.hpp"

namespace orvi::transport {

namespace {

using provider_presets::ProviderKeyPolicy;
using provider_presets::ProviderWire;

constexpr const char* kModule = "audio.transcribe";

TranscribeError request_conflict_error(std::string message) {
    return transcribe_error("request_conflict", std::move(message));
}
// A failure of the history database, the flow lock or the blocking pool.
TranscribeError local_error(std::string message) { return TranscribeError::local("internal", std::move(message)); }
TranscribeError database_unavailable() { return local_error("Dictation database is unavailable."); }
TranscribeError too_short_error() {
    return transcribe_error("audio_too_short", "The recording is too short to transcribe.");
}

std::uint64_t elapsed_ms(const MonotonicClock& clock, MonoTime since) {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(clock.now() - since).count());
}

// A missing buffer hashes like a zero-length one, so both give the same digest and the caller
// needs no null check.
std::string hex_digest(const audio::SharedBytes& bytes) {
    if (!bytes) return digest::sha256_hex("");
    return digest::sha256_hex(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
}

// `body` under the flow gate when there is a run id: a superseded run is "cancelled", "Run
// superseded" and `body` does not run.
TranscribeResult<void> while_run_current(FlowRunGate& gate, const std::optional<std::string>& run_id,
                                         const std::function<TranscribeResult<void>()>& body) {
    if (!run_id) return body();
    TranscribeResult<void> inner;
    // Three endings are kept apart here. A failed `ran` means the gate itself did not work and
    // becomes an "internal" error, a false value means a newer run took over, and only a true
    // value makes `inner` meaningful, because only then has `body` filled it.
    auto ran = gate.run_unless_superseded(*run_id, [&] { inner = body(); });
    if (!ran.ok()) return fail(local_error(ran.error()));
    if (!*ran) return fail(transcribe_error("cancelled", std::string(kRunSupersededMessage)));
    return inner;
}

// Everything one call carries from preparation to its outcome.
struct Run {
    // The services are held by reference and the call is moved in, so the caller's services must
    // stay alive until the whole coroutine has finished.
    Run(TranscriptionServices& services_in, TranscribeRecordingCall call_in)
        : services(services_in), call(std::move(call_in)) {}

    TranscriptionServices& services;
    TranscribeRecordingCall call;
    // This initializer reads `services`, so it must stay declared after it: members are
    // initialized in declaration order. The value is the base for the elapsed time in the final
    // outcome, which therefore includes preparation.
    MonoTime started = services.clock->now();
    // Empty until the last steps of preparation. It is the run id when there is one and the
    // recording id otherwise, and the same key must be used to register and to remove the signal.
    std::string cancel_key;
    // Null until preparation succeeds and null again once the upload has ended. Code that
    // dereferences it belongs between those two points.
    std::shared_ptr<runtime::CancelSource> cancel;
    std::int64_t sent_ms = 0;
    UploadFormatMode format = UploadFormatMode::Auto;
    std::size_t part_count = 0;

    TranscribeRecordingRequest& request() { return call.request; }
    const std::string& recording_id() const { return call.request.recording_id; }
    TranscriptionRunSink& sink() { return *services.run; }
    MonoTime now() const { return services.clock->now(); }
    std::uint64_t elapsed_ms(MonoTime since) const { return transport::elapsed_ms(*services.clock, since); }
};

// --- preparation ----------------------------------------------------------------------------

bool settings_select_byok(TranscriptionServices& services) {
    if (!services.load_settings) return false;
    auto settings = services.load_settings();
    return settings.ok() && uses_byok_model_source(*settings);
}

// Runs the database part of preparation off the coroutine and replaces the request in Run with the
// effective one it returns. Later steps must therefore read the request from Run again, since the
// run id and the provider snapshot may differ from what the caller passed in.
runtime::Task<TranscribeResult<void>> prepare_job(Run& run, const std::string& account_key, const std::string& audio_hash) {
    auto database = run.services.database;
    auto request = run.request();
    auto* sink = run.services.run;
    // The job captures copies, the shared database handle and the sink pointer, not Run itself, so
    // the blocking thread does not touch state that the coroutine owns.
    auto job = [database, request, sink, account_key, audio_hash]() -> TranscribeResult<TranscribeRecordingRequest> {
        auto prepared =
            prepare_transcription_operation(*sink, *database, request, account_key, audio_hash, request.run_id);
        if (!prepared.ok()) return fail(std::move(prepared).error());
        return std::move(prepared->request);
    };
    // There are two layers of result: the outer one says whether the pool ran the job, and the
    // inner one is the job's own answer. They are unpacked separately so that the original error
    // code of a failed preparation survives.
    auto outcome = co_await run.services.runtime->spawn_blocking(std::move(job));
    if (!outcome.ok()) co_return fail(local_error("Transcription preparation failed: " + outcome.error()));
    TranscribeResult<TranscribeRecordingRequest> prepared = std::move(outcome).value();
    if (!prepared.ok()) co_return fail(std::move(prepared).error());
    TranscribeRecordingRequest effective = std::move(prepared).value();
    effective.byok_route.reset();  // resolved below from the effective snapshot
    run.call.request = std::move(effective);
    run.sink().record_timing_mark(run.recording_id(), "jobPrepared", run.now());
    co_return TranscribeResult<void>{};
}

// Turns the frozen provider snapshot into a route with a key. Endpoint, wire and encodings come
// from the snapshot, while current settings are read only to confirm that the provider still
// exists and is not disabled. This keeps a retry on the configuration it started with, yet stops
// it once the user has removed that provider. Requires a snapshot to be present, because it is
// dereferenced without a test.
runtime::Task<TranscribeResult<void>> resolve_byok_route(Run& run) {
    const ByokSnapshot& snapshot = *run.request().byok_snapshot;
    if (snapshot.version != 1) {
        co_return fail(request_conflict_error(
            "The saved transcription was frozen by another app version. Start a new transcription."));
    }
    if (snapshot.wire != ProviderWire::OpenAiAudio) {
        co_return fail(request_conflict_error(
            "This app version can no longer send the saved provider wire. Start a new transcription."));
    }
    auto endpoint = http::parse_provider_endpoint(snapshot.endpoint);
    if (!endpoint.ok()) {
        co_return fail(endpoint_invalid_error(endpoint.error()));
    }
    if (!run.services.load_settings) co_return fail(internal_error("The typing settings are unavailable."));
    auto settings = run.services.load_settings();
    if (!settings.ok()) co_return fail(internal_error(settings.error()));
    const Json* entry = find_settings_provider(*settings, snapshot.provider_id);
    if (!entry) co_return fail(request_conflict_error("The saved provider is no longer configured."));
    // Only an explicit boolean false disables the provider. An absent "enabled" entry, or one of
    // another type, leaves it usable.
    if (auto enabled = entry->find("enabled"); enabled != entry->end() && enabled->is_boolean() && !enabled->get<bool>()) {
        co_return fail(request_conflict_error("The saved provider is disabled."));
    }

    // Starts as true so that a provider without a known preset needs a key. For LoopbackOptional
    // the endpoint decides: one on the local machine may go without a key, any other may not.
    bool key_needed = true;
    if (const auto* preset = provider_presets::find_provider_preset(snapshot.preset)) {
        switch (preset->auth.key_policy) {
            case ProviderKeyPolicy::Required: key_needed = true; break;
            case ProviderKeyPolicy::Optional: key_needed = false; break;
            case ProviderKeyPolicy::LoopbackOptional: key_needed = !endpoint->loopback; break;
        }
    }

    std::optional<std::string> key;
    if (run.services.read_provider_key) {
        auto read = co_await run.services.read_provider_key(snapshot.provider_id);
        // A failed read is logged and then handled like an absent key. The call ends with an
        // incomplete-provider error if the policy demands a key, and otherwise continues without
        // one.
        if (!read.ok()) {
            diagnostics::CommandFields fields;
            fields.name = "byok_provider_key";
            fields.status = diagnostics::OperationStatus::failed(read.error());
            diagnostics::log_event(diagnostics::LogCategory::Command, diagnostics::LogLevel::Error, "audio.byok",
                                   "provider key could not be read", fields);
        } else if (read->has_value() && !unicode::trim_white_space(**read).empty()) {
            key = std::move(**read);
        }
    }
    if (!key && key_needed) {
        co_return fail(byok_incomplete_error("No key is stored for the selected provider."));
    }
    // A stored key is attached even when the policy makes it optional. The snapshot is copied into
    // the route, so the route does not depend on the request's own snapshot member.
    run.request().byok_route = ResolvedByokRoute{snapshot, std::move(key)};
    co_return TranscribeResult<void>{};
}

// The order matters: the account key and audio hash feed the database job, the job yields the
// effective request, and the provider route is resolved from that request's snapshot. The cancel
// signal is registered after the last step that can return an error, so a failed preparation
// leaves no signal behind for the caller to remove.
runtime::Task<TranscribeResult<void>> prepare(Run& run) {
    TranscribeRecordingRequest& request = run.request();
    const bool byok_source = request.byok_snapshot.has_value() || settings_select_byok(run.services);
    auto account_key = transcription_account_key(request, byok_source);
    if (!account_key.ok()) co_return fail(std::move(account_key).error());
    const std::string audio_hash = hex_digest(run.call.audio.archive);
    if (!run.services.database) co_return fail(database_unavailable());

    if (auto job = co_await prepare_job(run, *account_key, audio_hash); !job.ok()) co_return job;
    // Mock runs skip the route, so they work without a configured provider or a stored key.
    if (run.request().byok_snapshot && !run.request().mock_transcription) {
        if (auto route = co_await resolve_byok_route(run); !route.ok()) co_return route;
    }
    run.cancel_key = run.request().run_id.value_or(run.recording_id());
    run.cancel = run.services.cancel_signals->register_signal(run.cancel_key);
    run.sent_ms = sent_duration_ms(run.call.audio.samples);
    co_return TranscribeResult<void>{};
}

// --- upload ---------------------------------------------------------------------------------

runtime::Task<TranscribeResult<TranscribeResponse>> mock_transcription(Run& run) {
    const std::uint32_t delay = std::min(run.request().mock_delay_ms, kMockDelayCapMs);
    const auto start = run.now();
    run.sink().set_transcription_start(run.recording_id(), start);
    run.sink().set_timing_value(run.recording_id(), delay / 5);

    std::vector<TranscribeStage> stages(2);
    stages[0].name = "Uploading";
    stages[0].kind = "upload";
    stages[0].model = "mock-upload";
    stages[0].provider = "mock";
    // The capped delay is split one fifth to four fifths, so 1000 ms is reported as 200 ms of
    // upload and 800 ms of recognition. Division is on integers: a delay of 7 ms gives 1 and 5.
    stages[0].ms = delay / 5;
    stages[1].name = "Model A";
    stages[1].kind = "asr";
    stages[1].model = "mock-asr";
    stages[1].provider = "mock";
    stages[1].text = std::string(kMockTranscriptionText);
    stages[1].ms = static_cast<std::uint64_t>(delay) * 4 / 5;
    const runtime::CancelToken cancel = run.cancel->token();
    for (std::size_t i = 0; i < stages.size(); ++i) {
        const std::uint64_t wait_ms = i + 1 < stages.size() ? stages[i].ms : delay / 5;
        if (co_await runtime::sleep_for(std::chrono::milliseconds(wait_ms), cancel) == runtime::SleepEnd::Cancelled) {
            co_return fail(cancelled_error());
        }
        run.sink().emit_transcribe_stage(run.recording_id(), stages[i]);
    }
    // Tested after the stages, so an empty recording still shows progress before it fails and
    // takes the same discard path as a real one.
    if (run.call.audio.raw_duration_ms == 0) co_return fail(too_short_error());

    TranscribeResponse response;
    response.text = std::string(kMockTranscriptionText);
    response.recipe_id = run.request().recipe_id.value_or("offline-" + std::string(run.request().slot.text()));
    response.slot = run.request().slot;
    response.credits_used = 0.8;
    response.total_ms = delay;
    response.stages = std::move(stages);
    run.sink().record_response_completed(run.recording_id(), delay, response.stages);
    diagnostics::CommandFields fields;
    fields.name = "mock_transcription";
    fields.duration_ms = run.elapsed_ms(start);
    diagnostics::log_event(diagnostics::LogCategory::Dictation, diagnostics::LogLevel::Info, kModule,
                           fmt::format("mock transcription finished in {} ms (server: {} ms)", run.elapsed_ms(start), delay),
                           fields);
    co_return response;
}

// Gives the format name for the log. A provider route is judged by its listed encodings, where
// "ogg" is reported as "opus" and anything else as "wav". Without a route a forced mode wins, and
// Auto follows the current upload preference.
std::string sent_audio_format(const Run& run) {
    if (run.call.request.byok_route) {
        const auto& encodings = run.call.request.byok_route->snapshot.fields.encodings;
        return std::find(encodings.begin(), encodings.end(), "ogg") != encodings.end() ? "opus" : "wav";
    }
    switch (run.format) {
        case UploadFormatMode::Wav: return "wav";
        case UploadFormatMode::Opus: return "opus";
        case UploadFormatMode::Auto: break;
    }
    return prefer_wav_uploads() ? "wav" : "opus";
}

// Writes one summary line and a structured record. For example, 900 ms in total with 120 ms to
// headers, 700 ms on the server and one asr stage of 600 ms reads "transcription finished in 900
// ms (send_to_headers: 120 ms, server: 700 ms [asr: 600 ms])". Figures that are not known are left
// out of the record, and the server figure is replaced by a phrase in the text.
void log_finished(Run& run, const TranscribeResponse& response, MonoTime start,
                  const std::optional<std::uint64_t>& server_total, const std::optional<TimingSnapshot>& timing) {
    const std::uint64_t total = run.elapsed_ms(start);
    std::string headers;
    if (timing && timing->send_to_headers_ms) headers = fmt::format("send_to_headers: {} ms, ", *timing->send_to_headers_ms);
    const std::string server = server_total ? fmt::format("{} ms", *server_total) : std::string("separate part timings");
    std::string stage_text;
    if (!response.stages.empty()) {
        std::vector<std::string> pieces;
        for (const auto& stage : response.stages) pieces.push_back(fmt::format("{}: {} ms", stage.kind, stage.ms));
        stage_text = fmt::format(" [{}]", fmt::join(pieces, ", "));
    }
    diagnostics::DictationFields fields;
    fields.recording_id = run.recording_id();
    fields.slot = run.request().slot.text();
    fields.audio_format = sent_audio_format(run);
    fields.audio_duration_ms = run.call.audio.raw_duration_ms;
    fields.audio_bytes = run.call.audio.archive ? run.call.audio.archive->size() : 0;
    fields.total_latency_ms = total;
    if (timing && timing->send_to_headers_ms) fields.upload_ms = *timing->send_to_headers_ms;
    if (server_total) fields.server_total_ms = static_cast<std::int64_t>(*server_total);
    for (const auto& stage : response.stages) fields.server_stages.push_back({stage.kind, stage.ms, stage.name});
    if (timing) {
        for (const auto& [name, at] : timing->marks) {
            // Marks from before the upload, such as "jobPrepared", are skipped. Their offset would
            // be negative and would turn into a huge number in the unsigned field.
            if (at >= start) {
                fields.phases.push_back({static_cast<std::uint64_t>(
                                             std::chrono::duration_cast<std::chrono::milliseconds>(at - start).count()),
                                         name});
            }
        }
    }
    // The stop time from the timing snapshot wins over the one stored with the audio. A stop at
    // 400 ms and a start at 1000 ms give 600 ms; a stop later than the start is left out, again
    // because the field is unsigned.
    const auto stopped = timing && timing->stopped_at ? timing->stopped_at : run.call.audio.stopped_at;
    if (stopped && *stopped <= start) {
        fields.stop_to_request_ms = static_cast<std::uint64_t>(
            std::chrono::duration_cast<std::chrono::milliseconds>(start - *stopped).count());
    }
    diagnostics::log_event(diagnostics::LogCategory::Dictation, diagnostics::LogLevel::Info, kModule,
                           fmt::format("transcription finished in {} ms ({}server: {}{})", total, headers, server, stage_text),
                           std::move(fields));
}

// Checks that need no network come first, and their order decides which error a caller sees: a
// cloud call without a session reports "unauthorized" even if the audio is also too short. That
// matters because a too short result can delete the dictation. Artificial errors and mock runs
// return before the session check, so neither needs a token.
runtime::Task<TranscribeResult<TranscribeResponse>> upload(Run& run) {
    TranscribeRecordingRequest& request = run.request();
    if (request.artificial_error) co_return fail(transcribe_error("provider_failed", "Artificial Lab error.", true));
    if (request.mock_transcription) co_return co_await mock_transcription(run);
    if (run.cancel->cancelled()) co_return fail(cancelled_error());
    const bool cloud = !request.byok_route.has_value();
    if (cloud) {
        if (auto token = require_access_token(request); !token.ok()) co_return fail(std::move(token).error());
    }
    if (run.call.audio.samples < kMinimumTranscribeSamples) co_return fail(too_short_error());

    // Created once on first use and shared by later calls; it serves only when the services bring
    // no environment of their own.
    static const platform::ProcessEnvironment process_environment;
    auto format = internal_audio_format(run.services.environment ? *run.services.environment : process_environment);
    if (!format.ok()) co_return fail(std::move(format).error());
    run.format = *format;
    std::shared_ptr<http::HttpClient> client = run.services.client;
    // A client supplied with the services takes precedence over the shared one.
    if (!client) {
        auto shared = transcription_http_client();
        if (!shared.ok()) co_return fail(internal_error(shared.error().message));
        client = *shared;
    }

    // Taken before the release wait and the service check, so the client-side total includes the
    // time spent in both.
    const auto start = run.now();
    run.sink().set_transcription_start(run.recording_id(), start);
    const std::string url = cloud ? transcription_endpoint_url(run.services.service_base_url) : std::string();
    auto database = run.services.database;
    if (!database) co_return fail(database_unavailable());
    const runtime::CancelToken cancel = run.cancel->token();

    if (run.call.release_wait) {
        co_await run.call.release_wait();
        // The wait can last long enough for the user to cancel, so the token is tested again
        // before any contact with the service.
        if (cancel.cancelled()) co_return fail(cancelled_error());
    }
    // The extra check is skipped when this origin has already been verified, which saves a round
    // trip before the upload. Calls with a provider route skip it too, as they do not go to the
    // service. When the run also has a local model, the delayed retry inside the check is switched
    // off.
    if (cloud && !matches_prewarmed_origin(url)) {
        auto verified = co_await verify_service(client, url, request.run_has_local_model, cancel,
                                                run.services.unsent_retry_delay_ms);
        if (!verified.ok()) co_return fail(std::move(verified).error());
        run.sink().record_timing_mark(run.recording_id(), "serviceVerified", run.now());
    }

    TranscribeStage uploading;
    uploading.name = "Uploading";
    uploading.kind = "upload";
    uploading.model = "client-upload";
    uploading.provider = "client";
    run.sink().publish_transcription_stage(run.recording_id(), request.run_id, uploading);

    // Collects what the part uploads need. The request is copied, so later changes to Run do not
    // reach it, but `audio` is a plain pointer into Run. The parts must therefore be finished
    // before Run goes away, which is why the transcription is awaited here.
    auto context = std::make_shared<PartsContext>();
    context->request = request;
    context->audio = &run.call.audio;
    context->endpoint_url = url;
    context->client = client;
    context->format = run.format;
    context->database = database;
    context->cancel = cancel;
    context->unsent_retry_delay_ms = run.services.unsent_retry_delay_ms;
    context->clock = run.services.clock;
    // The callbacks capture the sink pointer and copies of the ids instead of a reference to Run,
    // so calling them does not depend on Run's lifetime, only on the sink's.
    context->publish_stage = [sink = run.services.run, recording = run.recording_id(),
                              run_id = request.run_id](const TranscribeStage& stage) {
        sink->publish_transcription_stage(recording, run_id, stage);
    };
    TranscriptionStagePublisher service_stages = [sink = run.services.run](const std::optional<std::string>& run_id,
                                                                          const std::optional<std::string>&,
                                                                          const StageReport& report) {
        TranscribeStage stage;
        stage.name = report.label;
        stage.kind = report.kind;
        stage.model = report.model;
        stage.provider = report.provider;
        // A negative duration becomes 0, since the unsigned cast would otherwise turn -1 into the
        // largest 64-bit value.
        stage.ms = report.ms < 0 ? 0 : static_cast<std::uint64_t>(report.ms);
        sink->publish_transcription_stage(report.recording_id, run_id, stage);
    };
    context->stage_sink = stage_callback(std::move(service_stages), request.run_id, std::nullopt);
    context->timing_mark = [sink = run.services.run, recording = run.recording_id()](std::string_view name,
                                                                                   MonoTime at) {
        sink->record_timing_mark(recording, name, at);
    };
    context->timing_value = [sink = run.services.run, recording = run.recording_id()](std::uint64_t ms) {
        sink->set_timing_value(recording, ms);
    };
    run.part_count = run.call.audio.parts.size();
    if (run.part_count == 0) co_return fail(internal_error("The recording has no audio parts."));
    auto joined = co_await transcribe_parts(context);
    if (!joined.ok()) co_return joined;

    TranscribeResponse response = std::move(joined).value();
    // The server's total has to be saved before the field is overwritten with the time measured
    // here. If the server reports 700 ms and the call took 900 ms, the response carries 900 and
    // the server figure stays 700.
    const std::uint64_t server_total_ms = response.total_ms;
    response.total_ms = run.elapsed_ms(start);
    // A server total is passed on only for a single part with a raw response. With several parts
    // there is no one server figure for the recording, so the sink and the log receive none.
    const bool server_timing = run.part_count == 1 && response.raw_response_json.has_value();
    const std::optional<std::uint64_t> server_total =
        server_timing ? std::optional<std::uint64_t>(server_total_ms) : std::nullopt;
    auto timing = run.sink().record_response_completed(run.recording_id(), server_total, response.stages);
    log_finished(run, response, start, server_total, timing);
    for (const auto& stage : response.stages) {
        run.sink().publish_transcription_stage(run.recording_id(), request.run_id, stage);
    }
    co_return response;
}

// --- outcome --------------------------------------------------------------------------------

// A dictation that already holds text (a retry or a cloud upgrade of a finished dictation) is
// kept: only a dictation whose first transcription found too little audio goes.
Result<bool> dictation_has_text(database::DatabaseState& database, std::string_view id) {
    ORVI_TRY(auto db, database::lock_dictation_db(database));
    ORVI_TRY(auto stmt, db->prepare("SELECT trim(text)<>'' OR EXISTS(SELECT 1 FROM transcription_jobs "
                                    "WHERE dictation_id=?1 AND committed_run_id IS NOT NULL) "
                                    "FROM dictations WHERE id=?1"));
    stmt.bind(1, id);
    ORVI_TRY(bool row, stmt.step());
    if (!row) return false;
    ORVI_TRY(std::int64_t has_text, stmt.int64(0));
    return has_text != 0;
}

// Removes the dictation if it holds no text and returns the error the caller should report. That
// is normally the one passed in, but a superseded run yields "cancelled" without any event, and a
// pool failure yields a local error.
runtime::Task<TranscribeError> discard_too_short_dictation(Run& run, TranscribeError error) {
    auto database = run.services.database;
    auto* sink = run.services.run;
    const std::optional<std::string> run_id = run.request().run_id;
    const std::string id = run.recording_id();
    auto job = [database, sink, run_id, id]() -> TranscribeResult<bool> {
        bool deleted = false;
        // The text check and the deletion share one hold of the gate, so a newer run cannot take
        // over between them. The body may capture locals by reference because it has finished when
        // while_run_current returns.
        TranscribeResult<void> held = while_run_current(*sink, run_id, [&]() -> TranscribeResult<void> {
            auto has_text = dictation_has_text(*database, id);
            if (!has_text.ok()) return fail(local_error(has_text.error()));
            if (*has_text) return {};
            auto removed = database::delete_dictation_row(*database, id);
            if (!removed.ok()) return fail(local_error(removed.error()));
            deleted = true;
            return {};
        });
        if (!held.ok()) return fail(std::move(held).error());
        return deleted;
    };
    auto outcome = co_await run.services.runtime->spawn_blocking(std::move(job));
    if (!outcome.ok()) co_return local_error(outcome.error());
    TranscribeResult<bool> settled = std::move(outcome).value();
    if (!settled.ok()) {
        // Other failures, such as a database error, are only logged. The dictation then stays in
        // the history, and the user still gets the too short message.
        if (is_code(settled.error().code, TranscribeErrorCode::Cancelled)) co_return std::move(settled).error();
        diagnostics::CommandFields fields;
        fields.name = "discard_too_short";
        fields.status = diagnostics::OperationStatus::failed(settled.error().message);
        diagnostics::log_event(diagnostics::LogCategory::Dictation, diagnostics::LogLevel::Warn, kModule,
                               "too short dictation could not be removed", fields);
    } else if (*settled) {
        run.sink().emit_dictations_changed(id);
    }
    run.sink().emit_transcribe_failed(id, error);
    co_return error;
}

// Stores the failed run and announces it. A row that cannot be saved is logged and does not hide
// the transcription error, so the events still go out. If the gate refuses or fails, its error
// replaces the original and nothing is emitted, which keeps an old run from overwriting what a
// newer one shows.
runtime::Task<TranscribeError> record_transcription_failure(Run& run, TranscribeError error) {
    auto database = run.services.database;
    auto* sink = run.services.run;
    const std::optional<std::string> run_id = run.request().run_id;
    const std::string id = run.recording_id();
    const TranscribeError failure = error;
    auto job = [database, sink, run_id, id, failure]() -> TranscribeResult<void> {
        return while_run_current(*sink, run_id, [&]() -> TranscribeResult<void> {
            if (auto saved = sink->save_transcription_run(*database, id, failure.code, failure.message); !saved.ok()) {
                diagnostics::DatabaseFields fields;
                fields.operation = "save_failed_run";
                fields.status = diagnostics::OperationStatus::failed(saved.error());
                diagnostics::log_event(diagnostics::LogCategory::Database, diagnostics::LogLevel::Warn, kModule,
                                       "failed transcription run could not be stored", fields);
            }
            return {};
        });
    };
    auto outcome = co_await run.services.runtime->spawn_blocking(std::move(job));
    if (!outcome.ok()) co_return local_error(outcome.error());
    TranscribeResult<void> held = std::move(outcome).value();
    if (!held.ok()) co_return std::move(held).error();
    run.sink().emit_dictations_changed(id);
    run.sink().emit_transcribe_failed(id, error);
    co_return error;
}

// Saves the text and then announces it. The cancel signal has been removed by now, so what can
// still stop the result is an account change, a newer run or a database failure.
runtime::Task<TranscribeResult<TranscribeOutcome>> commit(Run& run, TranscribeResponse response) {
    // Measured before the optional wait, so time spent waiting for permission to commit does not
    // count as transcription time.
    const std::uint64_t elapsed = run.elapsed_ms(run.started);
    if (run.call.pre_commit_wait) co_await run.call.pre_commit_wait();
    // Read after the wait so that an account switch during it is noticed, and the text is not
    // written under another account. Without an epoch callback the value is compared with itself
    // and the test passes.
    const std::uint64_t epoch_now = run.services.account_epoch ? run.services.account_epoch() : run.call.account_epoch;
    if (epoch_now != run.call.account_epoch) {
        co_return fail(transcribe_error("cancelled", "Account changed before transcription commit"));
    }

    auto database = run.services.database;
    if (!database) co_return fail(database_unavailable());
    auto* sink = run.services.run;
    const std::optional<std::string> run_id = run.request().run_id;
    const std::string id = run.recording_id();
    const std::string operation_id = run.request().operation_id.value_or("");
    const std::int64_t sent = run.sent_ms;
    // `response` is captured by reference to spare a copy. This relies on the coroutine staying
    // suspended until the job ends and on the response being moved out only in the final return.
    auto job = [database, sink, run_id, id, operation_id, sent, &response]() -> TranscribeResult<void> {
        return while_run_current(*sink, run_id, [&]() -> TranscribeResult<void> {
            if (auto committed = sink->commit_transcription_run(*database, id, response, sent, operation_id);
                !committed.ok()) {
                return fail(local_error(committed.error()));
            }
            return {};
        });
    };
    auto outcome = co_await run.services.runtime->spawn_blocking(std::move(job));
    if (!outcome.ok()) co_return fail(local_error(outcome.error()));
    if (TranscribeResult<void> held = std::move(outcome).value(); !held.ok()) co_return fail(std::move(held).error());

    // From here on the text is in the database, so listeners that reload on the change event find
    // it there.
    run.sink().record_timing_mark(id, "resultSaved", run.now());
    run.sink().emit_dictations_changed(id);
    if (run_id) run.sink().mark_retry_load(*run_id);

    if (run.request().keep_trimmed_audio) {
        audio::SharedBytes archive = run.call.audio.archive;
        auto store = [database, id, archive]() -> Status {
            const std::string_view bytes =
                archive ? std::string_view(reinterpret_cast<const char*>(archive->data()), archive->size())
                        : std::string_view();
            return database::store_trimmed_audio(id, *database, bytes);
        };
        auto stored = co_await run.services.runtime->spawn_blocking(std::move(store));
        if (!stored.ok()) co_return fail(internal_error(stored.error()));
    }
    // The done event comes last, after the optional storing of trimmed audio, and the response is
    // moved away only after the event has used it.
    run.sink().emit_transcribe_done(id, response, run.call.audio.raw_duration_ms, sent);
    co_return TranscribeOutcome{std::move(response), elapsed};
}

}  // namespace

// An unset variable means the same as "auto". Matching is exact and case-sensitive, so "WAV" is an
// error and does not silently fall back.
TranscribeResult<UploadFormatMode> internal_audio_format(const platform::Environment& environment) {
    const auto value = environment.get("ORVI_TYPING_AUDIO_FORMAT");
    if (!value || *value == "auto") return UploadFormatMode::Auto;
    if (*value == "opus") return UploadFormatMode::Opus;
    if (*value == "wav") return UploadFormatMode::Wav;
    return fail(internal_error("Invalid internal audio format setting."));
}

// Builds the owner key under which a job is prepared; the prefix keeps the kinds of owner apart.
// The first match wins: mock, then a frozen provider, then BYOK chosen in the settings, and only
// then the access token. The settings case has no provider id yet, so its key is the bare prefix.
TranscribeResult<std::string> transcription_account_key(const TranscribeRecordingRequest& request,
                                                        bool settings_select_byok) {
    if (request.mock_transcription) return std::string("mock");
    if (request.byok_snapshot) return "byok:" + request.byok_snapshot->provider_id;
    if (settings_select_byok) return std::string("byok:");
    if (!request.access_token) return fail(transcribe_error("unauthorized", "No access token is available."));
    auto identity = account::read_token_identity(*request.access_token);
    if (!identity.ok()) return fail(transcribe_error("unauthorized", identity.error()));
    if (identity->sub) return "sub:" + *identity->sub;
    // Used only when the token has no subject. Lower case keeps two spellings of the same address
    // from becoming two accounts.
    return "email:" + unicode::to_lower(identity->email);
}

// A token made only of white space counts as missing. The returned token is trimmed.
TranscribeResult<std::string> require_access_token(const TranscribeRecordingRequest& request) {
    const std::string token = request.access_token ? unicode::trim_white_space(*request.access_token) : std::string();
    if (token.empty()) return fail(transcribe_error("unauthorized", "No active account session is available."));
    return token;
}

std::int64_t sent_duration_ms(std::uint64_t samples) {
    // One sample lasts 0.0625 ms, which is 16 samples per millisecond: 16000 samples give 1000 ms,
    // and 24 samples give 1.5, rounded to 2.
    const double ms = std::round(static_cast<double>(samples) * 0.0625);
    // Converting a double outside the integer's range is undefined behaviour, so the limit is
    // tested before the cast. Written as a negation, the test would also catch a NaN.
    if (!(ms < static_cast<double>(std::numeric_limits<std::int64_t>::max()))) {
        return std::numeric_limits<std::int64_t>::max();
    }
    return static_cast<std::int64_t>(ms);
}

// Compares origins only, so a different path on the same origin still matches. Unlike
// prewarm_needed, it does not look at the age of the connection.
bool matches_prewarmed_origin(std::string_view url) {
    const auto verified = verified_origin();
    return verified && *verified == url_origin(url);
}

// Runs the steps in order and decides what a failure leaves behind. Preparation errors go straight
// back without an event from here. The references inside Run make it necessary that `services`
// outlives the returned task.
runtime::Task<TranscribeResult<TranscribeOutcome>> transcribe_recording(TranscriptionServices& services,
                                                                        TranscribeRecordingCall call) {
    if (!services.runtime || !services.cancel_signals || !services.run) {
        co_return fail(internal_error("The transcription services are not set up."));
    }
    Run run(services, std::move(call));
    if (auto prepared = co_await prepare(run); !prepared.ok()) co_return fail(std::move(prepared).error());

    TranscribeResult<TranscribeResponse> uploaded = co_await upload(run);
    // Done on success and failure alike, before the outcome is examined, so a finished upload does
    // not leave its key registered while the database work runs.
    services.cancel_signals->remove_signal(run.cancel_key);
    run.cancel.reset();

    if (!uploaded.ok()) {
        TranscribeError error = std::move(uploaded).error();
        // A cancelled upload is returned untouched: nothing is stored and no failure event is
        // emitted. A too short recording is handled whether or not the call asked for failure
        // reports, while other errors are recorded only if it did.
        if (is_code(error.code, TranscribeErrorCode::Cancelled)) co_return fail(std::move(error));
        if (is_code(error.code, TranscribeErrorCode::AudioTooShort))
            co_return fail(co_await discard_too_short_dictation(run, std::move(error)));
        if (run.call.report_failures) co_return fail(co_await record_transcription_failure(run, std::move(error)));
        co_return fail(std::move(error));
    }
    co_return co_await commit(run, std::move(uploaded).value());
}

}  // namespace orvi::transport
