// The desktop integration of the running program, kept as one managed state: the global
// shortcut service with the keyboard hook and the shortcut handler, autostart over the
// per-user registry, the system colours, taskbar pinning and other audio. Set-up builds it
// (or takes one a test managed first) and brings its parts up in their set-up steps; the
// commands reach it through the shell's managed states.
#pragma once

#include <atomic>
#include <functional>
#include <memory>

#include "audio/audio.hpp"
#include "base/json.hpp"
#include "base/result.hpp"
#include "desktop/detail/autostart.hpp"
#include "desktop/detail/system_colors.hpp"
#include "desktop/detail/taskbar.hpp"
#include "hotkey/hotkey.hpp"
#include "platform/platform.hpp"
#include "settings_state/settings_state.hpp"

namespace orvi::app {
class Application;
}
namespace orvi::audio {
class RecordingManager;
}

namespace orvi::desktop {

inline constexpr const char* kIntegrationMissingText = "desktop integration is not set up";

// The system facilities the integration runs on; tests hand in simulated ones.
struct DesktopBackends {
    std::shared_ptr<platform::GlobalShortcuts> shortcuts;
    std::shared_ptr<hotkey::KeyboardInput> key_input;
    std::shared_ptr<hotkey::KeyboardHookSource> hook_source;
    std::shared_ptr<platform::Registry> registry;
    std::shared_ptr<platform::SystemAppearance> appearance;
    std::shared_ptr<platform::AudioSessions> audio;
    TaskbarManagerSource taskbar = system_taskbar_manager;
};

// This machine's: X11 shortcuts (or the unavailable service), the X11 keyboard hook (under
// Wayland or without a display none, so Windows-key shortcuts and shortcut recording answer
// their unavailable texts), the registry file in the roaming folder, the desktop portal's
// colours, pactl and MPRIS.
DesktopBackends system_desktop_backends(const platform::KnownFolders& folders);

class DesktopIntegration {
public:
    DesktopIntegration(const app::Application& app, DesktopBackends backends);
    ~DesktopIntegration();

    const app::Application& app() const { return app_; }
    hotkey::KeyboardHook& hook() { return *hook_; }
    hotkey::ShortcutHandler& handler() { return *handler_; }
    std::shared_ptr<hotkey::ShortcutRegistrar> registrar() { return registrar_; }
    Autostart& autostart() { return *autostart_; }
    SystemColorsService& colors() { return *colors_; }
    const TaskbarManagerSource& taskbar() const { return backends_.taskbar; }
    std::shared_ptr<platform::AudioSessions> audio() const { return backends_.audio; }

    // What the integration offers right now: autostart needs a registry to keep its entry and
    // a home folder for the desktop's autostart entry; the shortcuts are the running service's.
    // (The system colours are always offered: without a desktop that tells them, the defaults.)
    bool autostart_offered() const;
    platform::ShortcutAvailability shortcut_availability() const { return backends_.shortcuts->availability(); }

    // The recording side: where the recording options and the developer transcription
    // switches go (set-up points both at the recording manager), and the recording control of
    // the shortcut handler and the Escape key, which stays absent until the recording start
    // exists. An absent sink stores nothing.
    using RecordingConfigSink = std::function<Status(const audio::RecordingConfig& recording)>;
    using TranscriptionSink = std::function<Status(const settings_state::TranscriptionRuntimeSettings&)>;
    void set_recording(RecordingConfigSink config, TranscriptionSink transcription,
                       std::shared_ptr<hotkey::RecordingControl> control);
    // Only the keyboard hook's Escape target (the dictation run's), whatever the recording
    // control is; a later `set_recording` with a control replaces it.
    void set_escape_target(std::shared_ptr<hotkey::RecordingControl> target);
    const RecordingConfigSink& recording_config_sink() const { return recording_config_; }
    const TranscriptionSink& transcription_sink() const { return transcription_; }

    // Set-up steps.
    void refresh_autostart();
    void start_colour_watchers();
    void start_keyboard_hook();
    void register_startup_shortcuts();

private:
    const app::Application& app_;
    DesktopBackends backends_;
    std::unique_ptr<hotkey::KeyboardHook> hook_;
    std::shared_ptr<hotkey::ShortcutHandler> handler_;
    std::shared_ptr<hotkey::ShortcutRegistrar> registrar_;
    std::shared_ptr<Autostart> autostart_;
    std::shared_ptr<SystemColorsService> colors_;
    RecordingConfigSink recording_config_;
    TranscriptionSink transcription_;
    std::shared_ptr<hotkey::RecordingControl> control_;
    std::shared_ptr<hotkey::RecordingControl> escape_target_;
    // Cleared when the integration goes away; the detached watchers check it before emitting.
    std::shared_ptr<std::atomic<bool>> alive_ = std::make_shared<std::atomic<bool>>(true);
};

// The one of the application's managed states, built with this machine's backends when no
// one was managed before.
std::shared_ptr<DesktopIntegration> ensure_desktop_integration(const app::Application& app);

// Points the integration's recording sinks at `recordings` ("the recording manager is not set
// up" once it is gone) and the shortcut handler at `control` (the program's recordings; none
// leaves the shortcut's recording paths idle). Applying options never opens the microphone.
void connect_recording_options(DesktopIntegration& desktop, std::weak_ptr<audio::RecordingManager> recordings,
                               std::shared_ptr<hotkey::RecordingControl> control = nullptr);

// Caps the developer transcription delay at 60000 ms.
settings_state::TranscriptionRuntimeSettings capped_transcription_settings(
    settings_state::TranscriptionRuntimeSettings settings);

}  // namespace orvi::desktop
