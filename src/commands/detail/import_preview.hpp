// Audio import, first and last steps: the preview that decodes a file the window was offered
// and keeps it for that window, the discard of a preview, and the preparation that runs kept
// audio through the recording chain into a stored dictation for the import run.
//
// Lock rule: the offers lock and the preview store lock are never held together, and neither
// is held across the decoding.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "audio/audio.hpp"
#include "base/json.hpp"
#include "base/result.hpp"
#include "base/run_names.hpp"
#include "base/time.hpp"
#include "commands/detail/command.hpp"
#include "database/database.hpp"
#include "runtime/runtime.hpp"

namespace orvi::app {
class AppState;
}

namespace orvi::commands {

// What the preview reads besides the application state; the command fills it from the
// managed states, tests hand in their own.
struct PreviewServices {
    std::function<Result<Json>()> load_settings;
    std::function<std::uint64_t()> account_epoch;
    // Runs on the blocking pool.
    std::function<audio::ImportResult<audio::DecodedAudio>(const std::string& path)> read_file;
    const MonotonicClock* clock = &system_monotonic_clock();
    std::chrono::milliseconds lifetime = audio::kImportPreviewLifetime;
};

// The body of `preview_audio_file` after the window gate: consumes the offer, decodes the file,
// stores the preview for `window` and answers the preview reply.
runtime::Task<Result<OrderedJson, audio::ImportError>> preview_audio_file(runtime::Runtime& runtime,
                                                                          std::shared_ptr<app::AppState> state,
                                                                          PreviewServices services, std::string window,
                                                                          std::string path);

// Removes the window's preview `id` once `after` has passed, unless a newer one replaced it.
void spawn_preview_expiry(runtime::Runtime& runtime, std::weak_ptr<app::AppState> state, std::string window,
                          std::string id, std::chrono::milliseconds after);

// Everything the preparation needs, moved in by the import run.
struct ImportPreparation {
    std::vector<float> samples;
    std::uint32_t sample_rate = 0;
    // Also the dictation's id.
    std::string recording_id;
    SlotName slot = SlotName::parse("");
    std::optional<std::string> recipe_id;
    std::optional<std::string> language;
    std::optional<bool> save_audio;
    bool save_audio_default = true;
    audio::RecordingConfig options;  // normalised
    std::string path;
    std::shared_ptr<database::DatabaseState> database;
    std::shared_ptr<audio::RecordingManager> recordings;
    MonoTime began{};
    const MonotonicClock* monotonic = &system_monotonic_clock();
    const WallClock* wall = &system_wall_clock();
    audio::SuppressorFactory make_suppressor = &audio::new_rnnoise_suppressor;
};

// Blocking: pushes the samples through the chain in 20 ms blocks, stores the dictation (with
// its audio when saved) and the finished result under the recording id, and answers the stored
// record. A failure stores nothing in the finished results.
audio::ImportResult<database::Dictation> prepare_audio_import(ImportPreparation request);

// The import's result in the recording manager's finished results (the last eight are kept).
Status store_finished_import_result(audio::RecordingManager& recordings, const std::string& recording_id,
                                    audio::FinishedRecording finished);

}  // namespace orvi::commands
