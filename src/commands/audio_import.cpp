/*
 * Turns a previously previewed audio file into a stored recording and describes it in the form a
 * stopped recording has. The caller's window must still own a fresh preview with the requested id,
 * and the path, account epoch and model source must be the ones the preview was made under. The
 * samples then move from the preview into a preparation job on a blocking thread, which yields the
 * database row. A refusal at any stage comes back as an ImportError.
 */
#include "commands/detail/audio_import.hpp"

#include "base/ignore_result.hpp"
#include "audio/audio.hpp"
#include "base/unicode.hpp"
#include "commands/detail/import_preview.hpp"
#include "commands/detail/window_gate.hpp"
#include "dictation_flow/dictation_flow.hpp"
#include "transport/transport.hpp"

namespace orvi::commands {

namespace {

using audio::ImportError;
using ImportOutcome = Result<dictation_flow::StoppedRecording, ImportError>;

// True only for settings with an integer version of at least 8 and a modelSource equal to "byok".
// Version 7 with "byok" gives false, as does a missing key or one of another type.
bool byok_source(const Json& settings) {
    const Json* version = json::pointer(settings, "/version");
    const Json* source = json::pointer(settings, "/modelSource");
    return version && version->is_number_integer() && version->get<std::int64_t>() >= 8 && source &&
           source->is_string() && source->get<std::string>() == "byok";
}

}  // namespace

// Joins the process id and the wall time in nanoseconds: process 42 at 1.5 s after the epoch gives
// "file-42-1500000000". A clock set before the epoch counts as 0, which keeps a minus sign out of
// the id.
std::string new_import_id(std::uint32_t process_id, const WallClock& wall) {
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(wall.now().time_since_epoch()).count();
    return "file-" + std::to_string(process_id) + "-" + std::to_string(ns < 0 ? 0 : ns);
}

runtime::Task<ImportOutcome> run_audio_import(AudioImportServices services, std::string window_label,
                                              ImportAudioFileRequest request) {
    if (Status gate = commands::check_window_gate(window_label, commands::WindowGate::AppOnly); !gate) {
        co_return fail(audio::internal_import_error(gate.error()));
    }
    if (!services.app_state) co_return fail(audio::internal_import_error("AppState is unavailable."));
    audio::ImportPreview preview;
    {
        // The guard lives only in this block, so the preview store is unlocked again before the
        // settings are loaded and before the task suspends.
        auto store = services.app_state->audio_previews.lock();
        if (!store) co_return fail(audio::import_preview_expired_error());
        if (!request.preview_id) co_return fail(audio::import_preview_expired_error());
        auto found = (*store)->previews.find(window_label);
        // A request with an outdated id is refused before anything is taken, so the window's
        // current preview stays available.
        if (found == (*store)->previews.end() || found->second.id != *request.preview_id) {
            co_return fail(audio::import_preview_expired_error());
        }
        // Taking the preview comes before the remaining checks. A request refused later, for age,
        // path or missing confirmation, has therefore used it up, and the window needs a new
        // preview to try again.
        auto taken = audio::take_import_preview(**store, window_label);
        (*store)->pending.erase(window_label);
        if (!taken) co_return fail(audio::import_preview_expired_error());
        preview = std::move(*taken);
        // The age is cut to whole seconds and the limit itself counts as expired: with a lifetime
        // of N seconds, N minus 0.1 still passes and N does not.
        const auto age = std::chrono::duration_cast<std::chrono::seconds>(services.monotonic->now() - preview.created);
        if (age >= audio::kImportPreviewLifetime) co_return fail(audio::import_preview_expired_error());
    }
    // Without a loader the settings are an empty object, which byok_source reads as false. A
    // preview made under "byok" is then refused below.
    auto settings = services.load_settings ? services.load_settings() : Result<Json>(Json::object());
    if (!settings) co_return fail(audio::internal_import_error(settings.error()));
    const bool long_audio = audio::import_requires_confirmation(preview.samples.size(), preview.sample_rate);
    // The preview holds only for the conditions it was made under. A changed path, another account
    // epoch or a switched model source refuses it, and so does long audio without the confirmed
    // flag; all of them answer with the same expired error.
    if (request.path != preview.path || services.account_epoch() != preview.account_epoch ||
        byok_source(*settings) != preview.byok || (long_audio && !request.confirmed)) {
        co_return fail(audio::import_preview_expired_error());
    }
    if (unicode::is_blank(request.path))
        co_return fail(audio::new_import_error("file_unreadable", "The file path is empty."));
    if (Status slot = transport::ensure_transcription_slot(request.slot); !slot) {
        co_return fail(audio::internal_import_error(slot.error()));
    }
    // Saving is the default while no choice is stored. The innermost optional tells "not chosen"
    // from a stored false, so only a real choice replaces the true.
    bool save_default = true;
    {
        auto chosen = services.app_state->save_audio.lock();
        if (!chosen) co_return fail(audio::internal_import_error(dictation_flow::kFlowPoisonedText));
        if (**chosen) save_default = ***chosen;
    }
    // One id serves the stage event, the stored recording and the result, which lets a page tie
    // them together.
    const std::string id = new_import_id(services.process_id, *services.wall);
    if (services.host) {
        transport::TranscribeStage first;
        first.name = "Preparing";
        first.kind = "prepare";
        first.model = "client-prepare";
        first.provider = "client";
        ignore_result(dictation_flow::emit_transcribe_stage(*services.host, id, first),
                      "a window that is gone misses the event");
    }
    audio::RecordingConfig options =
        audio::normalize_recording_config(request.recording ? *request.recording : audio::default_recording_options());
    if (!services.database) co_return fail(audio::internal_import_error(dictation_flow::kDatabaseUnavailableText));
    if (services.runtime == nullptr) co_return fail(audio::internal_import_error("Import task failed: no runtime"));

    commands::ImportPreparation preparation;
    // From here on preview.samples is moved from; its size was needed earlier, for the
    // confirmation check.
    preparation.samples = std::move(preview.samples);
    preparation.sample_rate = preview.sample_rate;
    preparation.recording_id = id;
    preparation.slot = request.slot;
    preparation.recipe_id = request.recipe_id;
    preparation.language = request.language;
    preparation.save_audio = request.save_audio;
    preparation.save_audio_default = save_default;
    preparation.options = options;
    preparation.path = request.path;
    preparation.database = services.database;
    preparation.recordings = services.recordings;
    // Read before the job is queued, so a duration measured from it includes the wait for a
    // blocking thread.
    preparation.began = services.monotonic->now();
    preparation.monotonic = services.monotonic;
    preparation.wall = services.wall;
    // The lambda is mutable because it moves its captured preparation on, which also means it can
    // do its work only once.
    auto job = [preparation = std::move(preparation)]() mutable {
        return commands::prepare_audio_import(std::move(preparation));
    };
    auto task = services.runtime->spawn_blocking(std::move(job));
    auto finished = co_await std::move(task);
    // Two layers can fail: the task itself, whose text gets the prefix, and the preparation, whose
    // own ImportError is passed on unchanged.
    if (!finished) co_return fail(audio::internal_import_error("Import task failed: " + finished.error()));
    audio::ImportResult<database::Dictation> prepared = std::move(finished).value();
    if (!prepared) co_return fail(prepared.error());

    const database::Dictation& row = *prepared;
    dictation_flow::StoppedRecording stopped;
    stopped.id = id;
    // The slot and audio path come from the row, so the result names what was stored; recipe and
    // language are repeated from the request.
    stopped.slot = SlotName::parse(row.slot);
    stopped.audio_path = row.audio_path;
    stopped.recipe_id = request.recipe_id;
    stopped.language = request.language;
    stopped.duration_ms_raw = row.duration_ms_raw;
    stopped.audio_sample_rate = row.audio_sample_rate;
    // The request's own choice wins over the default: false with a default of true gives false.
    stopped.save_audio = request.save_audio.value_or(save_default);
    co_return stopped;
}

}  // namespace orvi::commands
