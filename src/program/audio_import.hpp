// The audio import run: the audio a window previewed becomes a stored dictation. The preview
// is handed over only when it is the window's current one, younger than 900 s, of the same
// file, account and model source, and confirmed when it is 300 s or longer; from the moment it
// is taken, a failure discards it and the file has to be previewed again.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app/app_state.hpp"
#include "audio/decode.hpp"
#include "audio/recording_config.hpp"
#include "audio/recording_manager.hpp"
#include "database/database.hpp"
#include "dictation_flow/publish.hpp"
#include "dictation_flow/recording_flow.hpp"
#include "runtime/runtime.hpp"

namespace orvi::program {

struct ImportAudioFileRequest {
    std::string path;
    std::string slot;
    std::optional<std::string> preview_id;
    bool confirmed = false;
    std::optional<audio::RecordingConfig> recording;
    std::optional<std::string> language;
    std::optional<std::string> recipe_id;
    std::optional<bool> save_audio;
};

struct AudioImportServices {
    std::shared_ptr<app::AppState> app_state;  // none: "AppState is unavailable."
    std::function<Result<Json>()> load_settings;
    std::function<std::uint64_t()> account_epoch;
    std::shared_ptr<database::DatabaseState> database;  // none: "Dictation database is unavailable."
    std::shared_ptr<audio::RecordingManager> recordings;
    dictation_flow::FlowHost* host = nullptr;  // the first stage's event
    runtime::Runtime* runtime = nullptr;
    std::uint32_t process_id = 0;
    const MonotonicClock* monotonic = &system_monotonic_clock();
    const WallClock* wall = &system_wall_clock();
};

// "file-" + process id + "-" + Unix time in nanoseconds.
std::string new_import_id(std::uint32_t process_id, const WallClock& wall);

runtime::Task<Result<dictation_flow::StoppedRecording, audio::ImportError>> run_audio_import(
    AudioImportServices services, std::string window_label, ImportAudioFileRequest request);

}  // namespace orvi::program
