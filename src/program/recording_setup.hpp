// The recording manager as the program holds it: one managed state made by `run` with the
// default recording options, and the recording options and developer transcription switches
// of `register_hotkeys` applied to it. Applying options never opens the microphone: the
// worker starts with a recording.
#pragma once

#include <memory>

#include <functional>
#include <string>

#include "audio/recording_manager.hpp"
#include "hotkey/recording_control.hpp"
#include "platform/audio_capture.hpp"
#include "shell/shell.hpp"

namespace orvi::desktop {
class DesktopIntegration;
}

namespace orvi::program {

// Levels go to the visible status and application windows; a capture that ends a recording
// (a failed device, digital silence) is reported to `on_failed` with the recording id, and one
// that went digitally silent after real audio to `on_route_lost` (both on the capture worker).
std::shared_ptr<audio::RecordingManager> new_recording_manager(
    shell::Shell& shell, std::shared_ptr<platform::CaptureHost> host,
    std::function<void(const std::string&, const std::string&)> on_failed = nullptr,
    std::function<void(const std::string&)> on_route_lost = nullptr);

// Points the registration's recording sinks at `recordings` and the shortcut handler at
// `control` (the program's recordings; none leaves the shortcut's recording paths idle).
void connect_recording_options(desktop::DesktopIntegration& desktop, std::weak_ptr<audio::RecordingManager> recordings,
                               std::shared_ptr<hotkey::RecordingControl> control = nullptr);

}  // namespace orvi::program
