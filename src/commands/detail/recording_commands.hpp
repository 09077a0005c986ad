// The recording commands over the recording session, and the readers of their requests.
#pragma once

#include <vector>

#include "audio/audio.hpp"
#include "commands/detail/command.hpp"
#include "dictation_flow/dictation_flow.hpp"
#include "commands/detail/audio_import.hpp"
#include "recording_session/recording_session.hpp"

namespace orvi::commands {

using recording_session::kRecordingActiveText;
using recording_session::StartRecordingRequest;

// The request readers.
using recording_session::read_import_audio_file_request;
using recording_session::read_start_request;

// A copy of the current `dictation:state` value; while it records, with `elapsedMs` from the
// active recording (a state without an active recording stays as it is). The flow lock is let
// go before the recording is read.
Result<Json> dictation_state_with_elapsed(dictation_flow::State& flow, audio::RecordingManager& recordings);

// `list_microphones`' answer: [{id, label}] of the devices that answer a default configuration
// and a readable name, each name once.
OrderedJson microphone_list(platform::CaptureHost& host);

// `start_recording`, `stop_recording`, `cancel_recording`, `set_recording_paused`,
// `list_microphones`, `import_audio_file` and the recording state commands; they find the
// recording session when called.
std::vector<commands::CommandEntry> recording_commands();

}  // namespace orvi::commands
