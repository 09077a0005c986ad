// The audio import run: the audio a window previewed becomes a stored dictation. The preview
// is handed over only when it is the window's current one, younger than 900 s, of the same
// file, account and model source, and confirmed when it is 300 s or longer; from the moment it
// is taken, a failure discards it and the file has to be previewed again.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app/app.hpp"
#include "audio/audio.hpp"
#include "database/database.hpp"
#include "dictation_flow/dictation_flow.hpp"
#include "recording_session/recording_session.hpp"
#include "runtime/runtime.hpp"

namespace orvi::commands {

using recording_session::AudioImportServices;
using recording_session::ImportAudioFileRequest;

// "file-" + process id + "-" + Unix time in nanoseconds.
std::string new_import_id(std::uint32_t process_id, const WallClock& wall);

runtime::Task<Result<dictation_flow::StoppedRecording, audio::ImportError>> run_audio_import(
    AudioImportServices services, std::string window_label, ImportAudioFileRequest request);

}  // namespace orvi::commands
