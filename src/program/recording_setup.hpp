// The recording manager as the program holds it: one managed state made by `run` with the
// default recording options, and the recording options and developer transcription switches
// of `register_hotkeys` applied to it. Applying options never opens the microphone: the
// worker starts with a recording.
#pragma once

#include <memory>

#include "audio/recording_manager.hpp"
#include "platform/audio_capture.hpp"
#include "shell/shell.hpp"

namespace orvi::desktop {
class DesktopIntegration;
}

namespace orvi::program {

// Levels go to the visible status and application windows.
std::shared_ptr<audio::RecordingManager> new_recording_manager(shell::Shell& shell,
                                                               std::shared_ptr<platform::CaptureHost> host);

// Points the registration's recording sinks at `recordings`. The shortcut handler's recording
// control stays absent until the recording start exists.
void connect_recording_options(desktop::DesktopIntegration& desktop, std::weak_ptr<audio::RecordingManager> recordings);

}  // namespace orvi::program
