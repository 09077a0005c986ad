// The managed states of `run` (declared in run.hpp), registered before the runtime starts.
#include "program/detail/run.hpp"

#include "account/account.hpp"
#include "app/app.hpp"
#include "audio/audio.hpp"
#include "credentials/credential_store.hpp"
#include "diagnostics/diagnostics.hpp"
#include "dictation_edits/dictation_edits.hpp"
#include "dictation_flow/dictation_flow.hpp"
#include "http/http.hpp"
#include "insertion/insertion.hpp"
#include "platform/platform.hpp"
#include "program/detail/flow_host.hpp"
#include "program/detail/terminal.hpp"
#include "program/detail/text_action_setup.hpp"
#include "recording_session/recording_session.hpp"
#include "shell/shell.hpp"
#include "updater/update_service.hpp"

namespace orvi::program {

using namespace orvi::app;
namespace {

// The microphones: the caller's, or a WAV file played as the microphone (ORVI_SIMULATED_MICROPHONE,
// for runs on machines without audio hardware; the file repeats for up to ten minutes), or the
// machine's.
std::shared_ptr<platform::CaptureHost> choose_capture_host(platform::Platform& platform, const RunOptions& options) {
    if (options.capture_host) return options.capture_host;
    if (auto wav = platform.env.get("ORVI_SIMULATED_MICROPHONE"); wav && !wav->empty()) {
        if (auto simulated = audio::simulated_microphone_host(*wav)) return simulated;
        print_line(options.out, "orvi-daruza: ORVI_SIMULATED_MICROPHONE is not a readable WAV file");
    }
    return platform::portaudio_capture_host();
}

struct FlowStates {
    std::shared_ptr<ProgramFlowHost> host;
    std::shared_ptr<AppState> app_state;
    std::shared_ptr<credentials::CredentialStore> credentials;
};

// The flow with its host and the account of the application state.
FlowStates manage_flow(Application& app, platform::CredentialVault& vault) {
    platform::Platform& platform = app.platform();
    auto app_state = std::make_shared<AppState>();
    auto credentials = std::make_shared<credentials::CredentialStore>(vault);
    // The flow reads the account epoch of the credential store on every update.
    dictation_flow::FlowEnvironment flow_env{&platform.monotonic_clock, &platform.wall_clock,
                                             [credentials] { return credentials->account_epoch(); }};
    auto flow = std::make_shared<dictation_flow::State>(flow_env);
    auto flow_host = std::make_shared<ProgramFlowHost>(app, flow, app_state);
    account::AccountOptions account_options;
    // Signing out ends a recording of the current dictation and resets the flow.
    // (Held weakly: the host holds the application state, which holds the account.)
    account_options.reset_dictation = [weak = std::weak_ptr<ProgramFlowHost>(flow_host)]() -> Status {
        auto host = weak.lock();
        if (!host) return {};
        return dictation_flow::reset_flow_blocking(*host);
    };
    account_options.windows = &app.shell();
    app_state->credentials = std::make_shared<credentials::CredentialState>();
    app_state->account = std::make_shared<account::AccountState>(credentials, platform, std::move(account_options));
    app.manage_new(app_state);
    app.manage_new(flow);
    app.manage_new(flow_host);
    app.manage_new(std::make_shared<dictation_edits::State>());
    // Text actions: the jobs the owner intents and the result queue start.
    app.manage_new(std::make_shared<ProgramTextActions>(app, flow_host, app_state));
    return {flow_host, app_state, credentials};
}

void manage_insertion(Application& app, const platform::InsertionDesktop& desktop) {
    auto insertion = std::make_shared<insertion::InsertionService>(desktop.windows, desktop.clipboard, desktop.keys,
                                                                   std::make_shared<insertion::SystemInsertionClock>(),
                                                                   app.platform().process.process_id());
    insertion->set_session({desktop.x11, desktop.wayland, desktop.unavailable_reason});
    app.manage_new(insertion);
}

// A capture that ends a recording fails the recording's run; one whose audio route went
// away stops it as the user would.
void manage_recordings(Application& app, const RunOptions& options) {
    auto capture_failed = [&app](const std::string& id, const std::string& message) {
        if (auto recordings = app.try_state<recording_session::RecordingSession>(Presence::Optional))
            recordings->on_capture_failed(id, message);
    };
    auto route_lost = [&app](const std::string& id) {
        if (auto recordings = app.try_state<recording_session::RecordingSession>(Presence::Optional))
            recordings->on_route_lost(id);
    };
    app.manage_new(audio::new_shell_recording_manager(app.shell(), choose_capture_host(app.platform(), options),
                                                      capture_failed, route_lost, options.before_recording_handover));
}

// The audio cues play on the default output device.
void manage_signal_output(Application& app, const RunOptions& options, platform::Notifier& notifier) {
    std::shared_ptr<platform::SoundPlayer> sound_player = options.sound_player;
    if (!sound_player) sound_player = std::make_shared<platform::PortAudioSoundPlayer>();
    app.manage_new(std::make_shared<audio::SignalOutput>(audio::SignalOutput{
        std::move(sound_player), std::shared_ptr<platform::Notifier>(&notifier, [](platform::Notifier*) {})}));
}

// The updater, only for copies loaded directly (the store updates its own).
void manage_updater(Application& app) {
    if (distribution_channel() != "direct") return;
    platform::Platform& platform = app.platform();
    Json updater_settings = shell::plugin_settings("updater").value_or(Json::object());
    updater::apply_loopback_override(updater_settings, platform.env.get("ORVI_UPDATE_ENDPOINT"),
                                     platform.env.get("ORVI_UPDATE_PUBKEY"));
    auto updates =
        updater::make_update_service(updater_settings, std::string(app_version()), platform.process.executable_path());
    if (updates) {
        app.manage_new(std::move(updates).value());
    } else {
        diagnostics::log_event(
            diagnostics::LogCategory::Startup, diagnostics::LogLevel::Warn, "updater", "updater unavailable",
            diagnostics::CommandFields{0, "updater_setup", diagnostics::OperationStatus::failed(updates.error())});
    }
}

}  // namespace

std::shared_ptr<ProgramFlowHost> manage_program_states(Application& app, const RunOptions& options,
                                                       shell::Backend& backend,
                                                       const platform::InsertionDesktop& insertion_desktop,
                                                       platform::CredentialVault& vault) {
    const FlowStates flow = manage_flow(app, vault);
    manage_insertion(app, insertion_desktop);
    manage_recordings(app, options);
    app.manage_new(flow.credentials);
    app.manage_new(flow.app_state->credentials);
    app.manage_new(flow.app_state->account);
    // The commands reach the application through a handle that does not own it.
    app.manage_new(std::shared_ptr<Application>(&app, [](Application*) {}));
    // The pages' HTTP requests, performed by the core's HTTP client.
    app.manage_new(std::make_shared<shell::FetchRegistry>(http::shared_http_client()));
    // The backend's file dialogs (headless: none, every dialog answers "no path").
    app.manage_new(backend.file_dialog());
    manage_signal_output(app, options, backend.notifier());
    manage_updater(app);
    return flow.host;
}

}  // namespace orvi::program
