/*
 * Builds the recording manager and hands the desktop integration the functions that push settings
 * into it. The manager's events go out through the shell. The desktop side holds the manager only
 * by weak pointer, so the registration does not keep it alive.
 */
#include "program/recording_setup.hpp"

#include "audio/signals.hpp"
#include "desktop/integration.hpp"

namespace orvi::program {

using namespace orvi::app;

namespace {

constexpr const char* kNoManagerText = "the recording manager is not set up";

}  // namespace

std::shared_ptr<audio::RecordingManager> new_recording_manager(
    shell::Shell& shell, std::shared_ptr<platform::CaptureHost> host,
    std::function<void(const std::string&, const std::string&)> on_failed,
    std::function<void(const std::string&)> on_route_lost) {
    audio::ManagerOptions options;
    options.host = std::move(host);
    // A failed device ends the run of the recording; a lost route stops it.
    options.events =
        std::make_shared<audio::ShellRecordingEvents>(shell, std::move(on_failed), std::move(on_route_lost));
    return audio::RecordingManager::create(std::move(options), audio::default_recording_options());
}

void connect_recording_options(desktop::DesktopIntegration& desktop, std::weak_ptr<audio::RecordingManager> recordings,
                               std::shared_ptr<hotkey::RecordingControl> control) {
    // The manager is locked anew on each call; once it is gone the call fails with
    // `kNoManagerText`, so the caller learns that the options were not applied.
    auto apply = [recordings](const audio::RecordingConfig& config) -> Status {
        auto manager = recordings.lock();
        if (!manager) return fail(kNoManagerText);
        return manager->apply_config(config);
    };
    auto transcription = [recordings](const settings_state::TranscriptionRuntimeSettings& settings) -> Status {
        auto manager = recordings.lock();
        if (!manager) return fail(kNoManagerText);
        return manager->set_transcription_settings(settings);
    };
    // `control` may be null here: `join_recordings` passes none when it could not build a session.
    desktop.set_recording(std::move(apply), std::move(transcription), std::move(control));
}

}  // namespace orvi::program
