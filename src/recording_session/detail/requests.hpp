// The readers of the recording requests as the front end writes them (an object, or the
// fields in order as an array).
#pragma once

#include "base/json.hpp"
#include "base/result.hpp"
#include "recording_session/detail/session.hpp"

namespace orvi::recording_session {

// The start request of `start_recording` (and of the owner intent that starts a recording):
// `slot` required, unknown keys ignored, the options read as a `RecordingConfig`.
Result<StartRecordingRequest> read_start_request(const Json& value);

// The request of `import_audio_file`: `path` and `slot` required, `confirmed` false when absent,
// unknown keys ignored, the options read as a `RecordingConfig`.
Result<ImportAudioFileRequest> read_import_audio_file_request(const Json& value);

}  // namespace orvi::recording_session
