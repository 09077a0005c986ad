/*
 * Brings the program up in a fixed order once its windows are open, and stops the local models at
 * the exit. `setup_app` runs the steps; each one puts its objects into the shell's managed state,
 * where later steps find them by type, so the local models and the history must come before the
 * recordings are joined. `join_recordings` then ties the recording manager, the flow host and the
 * desktop's shortcuts together through one recording session. That session reaches the delivery,
 * the text actions and the import through the functions of `session_reach`. A failure in a
 * required step ends set-up with an error, while the tray and crash reporting only log a warning.
 */
#include "program/detail/setup.hpp"

#include <chrono>

#include "account/account.hpp"
#include "app/app.hpp"
#include "commands/commands.hpp"
#include "credentials/credential_store.hpp"
#include "crash_report/crash_report.hpp"
#include "database/database.hpp"
#include "desktop/desktop.hpp"
#include "diagnostics/diagnostics.hpp"
#include "dictation_flow/dictation_flow.hpp"
#include "insertion/insertion.hpp"
#include "local_models/local_models.hpp"
#include "platform/platform.hpp"
#include "program/detail/delivery_setup.hpp"
#include "program/detail/run.hpp"
#include "program/detail/text_action_setup.hpp"
#include "recording_session/recording_session.hpp"
#include "settings_state/settings_state.hpp"

namespace orvi::program {

using namespace orvi::app;
namespace {

using diagnostics::LogCategory;
using diagnostics::LogLevel;
using diagnostics::OperationStatus;
using diagnostics::PlatformCallFields;

// Whole milliseconds, rounded down: 1.9 ms gives 1. A negative difference gives 0, because the
// cast to unsigned would turn it into a huge number.
std::uint64_t elapsed_ms(const MonotonicClock& clock, MonoTime since) {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(clock.now() - since).count();
    return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

// For steps the program can do without: the failure goes to the log with a duration of 0 and
// set-up continues.
void log_startup_warning(std::string module, std::string message, std::string name, const std::string& error) {
    diagnostics::log_event(LogCategory::Startup, LogLevel::Warn, std::move(module), std::move(message),
                           PlatformCallFields{0, std::move(name), OperationStatus::failed(error)});
}

// The local models on the run's local route: the worker, the selected model at the recording's
// start with its activation ahead of need, and the state published again after a model change.
void join_local_route(Application& app, recording_session::RecordingSession& control,
                      const std::shared_ptr<ProgramFlowHost>& flow) {
    // Without local recognition the session keeps no local worker and none of the functions below
    // are set.
    auto local = app.try_state<local_models::LocalRecognition>(Presence::Optional);
    if (!local) return;
    control.local_worker = std::make_shared<recording_session::LocalModelWorker>(local);
    // The lambdas share ownership of `local`, so the recognition state lives at least as long as
    // the session's services that call it.
    control.flow_services().selected_local_model = [local] {
        return recording_session::selected_local_model_index(*local);
    };
    control.flow_services().spawn_model_activation = [local](std::uint8_t model) {
        return recording_session::prepare_local_model(*local, model);
    };
    // Held weakly, so that the model manager does not keep the flow host alive. A model change
    // that arrives after the host is gone counts as published, since there is no flow state left
    // to show.
    local->manager()->set_model_change_publisher([weak = std::weak_ptr<ProgramFlowHost>(flow)](std::uint64_t epoch) -> Status {
        auto host = weak.lock();
        if (!host) return {};
        return dictation_flow::publish_state_after_model_change(*host, epoch);
    });
}

// Typing settings (a failure is discarded and set-up goes on without them), then the
// diagnostics log; without a usable local folder this process logs nothing.
void start_diagnostics_log(Application& app) {
    auto& platform = app.platform();
    // Stays empty unless the settings load and hold a real boolean. With `"enabled": false` it
    // becomes false; with the string `"false"` or no entry at all the log's configuration receives
    // no setting, which is not the same as "off".
    std::optional<Json> log_switch;
    if (auto settings = app.try_state<settings_state::SettingsState>()) {
        settings->remove_stale_temporaries();
        if (auto loaded = settings->load_typing_settings()) {
            if (const Json* enabled = json::pointer(*loaded, "/diagnostics/enabled"); enabled && enabled->is_boolean()) {
                log_switch = *enabled;
            }
        }
    }
    diagnostics::DiagnosticsConfig log_config{.folders = platform.folders,
                                              .random = platform.random,
                                              .wall_clock = platform.wall_clock,
                                              .monotonic_clock = platform.monotonic_clock,
                                              .environment = platform.env,
                                              .version = std::string(app_version()),
                                              .build_date = std::string(build_date()),
                                              .distribution_channel = std::string(distribution_channel()),
                                              .enabled_setting = log_switch};
    diagnostics::install_diagnostics_log(log_config, app.shell().state());
}

// Local model state, memory and power watchers.
Status start_local_models(Application& app) {
    // Nothing is put into the managed state until the last step that can fail has succeeded, so an
    // error here leaves no half-started local models for other code to look up.
    auto& platform = app.platform();
    if (auto test_catalog = local_models::apply_test_catalog(platform.env.get(local_models::kTestCatalogVariable));
        !test_catalog) {
        return fail(test_catalog.error());
    }
    // Only an address accepted by the loopback check replaces the default hub; an empty result
    // falls back to `kDefaultModelHub`.
    const auto hub = account::loopback_service_override(platform.env.get(local_models::kModelHubVariable));
    auto idle_sleep = local_models::test_idle_sleep(platform.env.get(local_models::kTestIdleUnloadVariable));
    if (!idle_sleep) return fail(idle_sleep.error());
    auto manager = local_models::build_local_model_manager(
        platform.folders, app.runtime(), hub.value_or(local_models::kDefaultModelHub), std::move(idle_sleep).value());
    if (!manager) return fail(manager.error());
    shell::Shell& shell = app.shell();
    (*manager)->set_change_emitter(
        [&shell](const local_models::LocalModelsSnapshot& s) { local_models::emit_local_models_changed(shell, s); });
    // The credential store is optional; without it the manager gets no reader for the account
    // epoch.
    if (auto credentials = app.try_state<credentials::CredentialStore>(Presence::Optional)) {
        (*manager)->set_account_epoch_reader([credentials] { return credentials->account_epoch(); });
    }
    // The watchers receive the manager itself, so they are started after it is built and are
    // stopped before it in `stop_local_models`.
    auto watchers = std::make_shared<local_models::ResourceWatchers>();
    if (auto started_watchers =
            watchers->start(*manager, platform::open_proc_memory_notifications(), platform::open_power_profiles());
        !started_watchers) {
        return fail(started_watchers.error());
    }
    // The manager, its watchers and the recognition are managed separately because they are looked
    // up separately: `stop_local_models` asks for the first two, `join_local_route` for the third.
    shell.state().manage(*manager);
    shell.state().manage(watchers);
    shell.state().manage(std::make_shared<local_models::LocalRecognition>(*manager, [&shell] {
        return settings_state::load_settings_snapshot(shell);
    }));
    return {};
}

// History database: open and migrate, let the pages play the stored audio, then share it.
Status open_history(Application& app, SetupOutcome& outcome) {
    auto& platform = app.platform();
    auto folder = platform::app_folder(platform.folders, platform::KnownFolder::RoamingAppData);
    if (!folder) return fail(folder.error());
    // Taken after the folder lookup, so the reported time covers only the opening of the database.
    const MonoTime opening = platform.monotonic_clock.now();
    auto database = database::open_dictation_database(*folder);
    if (!database) {
        // The terminal may be gone by the time anyone asks; the log keeps why.
        diagnostics::log_event(LogCategory::Database, LogLevel::Error, "database", "database could not be opened",
                               diagnostics::DatabaseFields{"open", OperationStatus::failed(database.error())});
        return fail(database.error());
    }
    outcome.database_open_ms = elapsed_ms(platform.monotonic_clock, opening);
    // Pages may load files from this folder from now on, so it is allowed only after the database
    // has opened and named its audio folder.
    app.shell().allow_asset_folder((*database)->audio_folder.string());
    // A state already present wins; the new connection is dropped.
    if (!app.try_state<database::DatabaseState>()) app.shell().state().manage(*database);
    return {};
}

// From here on `register_hotkeys` applies the recording options to the recording manager.
// The shortcut starts, stops and cancels recordings through the program's recordings, and
// Escape cancels the run that records or works (the hook reads the flow's marker).
void join_recordings(Application& app, desktop::DesktopIntegration& desktop) {
    // May be null; the session and the Escape fallback below are both built only when it is
    // present.
    auto flow = app.try_state<ProgramFlowHost>();
    if (auto recordings = app.try_state<audio::RecordingManager>()) {
        // Stays null when the flow host or the app state is missing. The recording options are
        // still connected then, but the shortcut has no recordings to control.
        std::shared_ptr<recording_session::RecordingSession> control;
        if (auto app_state = app.try_state<AppState>(); flow && app_state) {
            control = std::make_shared<recording_session::RecordingSession>(app, flow, app_state, recordings,
                                                                            session_reach(app));
            control->suppress_audio = desktop::recording_suppression(desktop.audio(), app.platform().monotonic_clock);
            // The flow's reset (pill cancel, Escape, sign-out) ends the recording of its dictation.
            std::weak_ptr<audio::RecordingManager> weak = recordings;
            // A manager that is gone reads as "no active recording", the same answer the flow host
            // gives while this hook is unset.
            flow->active_recording = [weak]() -> Result<std::optional<std::string>> {
                auto manager = weak.lock();
                if (!manager) return std::optional<std::string>();
                return manager->active_recording_id();
            };
            std::weak_ptr<recording_session::RecordingSession> weak_control = control;
            // The session was built with the flow host, so a strong pointer back from the host
            // could keep both alive. If the session is gone there is nothing to cancel, and the
            // call succeeds.
            flow->cancel_recording = [weak_control](const std::string& id) -> Status {
                auto recording = weak_control.lock();
                if (!recording) return {};
                return recording->cancel_capture(id);
            };
            // The hooks and the local route are wired before the session is managed, so whoever
            // finds it by lookup gets it complete. Recovery is asked for after that.
            join_local_route(app, *control, flow);
            app.manage_new(control);
            control->recover_interrupted_recordings_later();
        }
        desktop::connect_recording_options(desktop, recordings, control);
        if (control) desktop.set_escape_target(control);
    }
    // Without a managed session Escape still has to reach the flow, so a target that knows only
    // the flow takes its place.
    if (flow && !app.try_state<recording_session::RecordingSession>(Presence::Optional)) {
        desktop.set_escape_target(std::make_shared<recording_session::FlowEscapeTarget>(flow));
    }
}

void log_timing(std::uint64_t ms, std::string name) {
    diagnostics::log_event(LogCategory::Startup, LogLevel::Info, "startup", "startup timing",
                           PlatformCallFields{ms, std::move(name), OperationStatus::ok()});
}

}  // namespace

recording_session::SessionReach session_reach(const Application& app) {
    // The functions below keep this plain pointer, so the application must outlive the returned
    // reach. They look states up when called, not now, and so also find states that are added
    // later.
    const Application* a = &app;
    recording_session::SessionReach reach;
    reach.delivery_context = [a] { return delivery_context(*a); };
    reach.inserter = [a] { return inserter(*a); };
    reach.prewarm_text_connection = [a](const Json& settings) {
        if (auto text_actions = a->try_state<ProgramTextActions>(Presence::Optional)) text_actions->prewarm(settings);
    };
    // Returns an empty function when there are no text actions; calling an empty `std::function`
    // throws, so the caller must test it first. A returned runner shares ownership of the actions
    // and stays usable while it is held.
    reach.text_action_runner = [a]() -> std::function<Status(Json)> {
        auto actions = a->try_state<ProgramTextActions>(Presence::Optional);
        if (!actions) return {};
        return [actions](Json request) { return actions->spawn_job(std::move(request)); };
    };
    reach.check_app_window = [](const std::string& window) {
        return commands::check_window_gate(window, commands::WindowGate::AppOnly);
    };
    reach.run_import = commands::run_audio_import;
    return reach;
}

Result<SetupOutcome> setup_app(Application& app) {
    auto& platform = app.platform();
    const MonoTime started = platform.monotonic_clock.now();
    SetupOutcome outcome;
    // Comes first so that the steps below can log; `open_history`, for one, writes its failure
    // there before it returns the error.
    start_diagnostics_log(app);
    ORVI_CHECK(start_window_lifecycle(app));
    if (auto insertion = app.try_state<insertion::InsertionService>(Presence::Optional))
        insertion::start_insertion_watchers(app.shell(), *insertion);
    ORVI_CHECK(start_local_models(app));
    ORVI_CHECK(open_history(app, outcome));
    start_deep_links(app);

    // The service address must be usable.
    if (auto refresh = account::auth_refresh_url(account::service_base_url()); !refresh) return fail(refresh.error());

    // Migrations of the earlier product's settings store and of the credential fallback file.
    if (auto settings = app.try_state<settings_state::SettingsState>()) settings->migrate_legacy_settings_store();
    if (auto store = app.try_state<credentials::CredentialStore>())
        store->migrate_fallback_credentials(platform.folders);

    const std::vector<std::string> args = app.own_arguments();
    // A start that only asks to quit ends here, before the shortcuts, the tray, the keyboard hook
    // and the crash supervisor exist. The result is still a success, marked by `quit_requested`,
    // and its timing is returned but not logged.
    if (contains_quit_switch(args)) {
        app.exit(0);
        outcome.quit_requested = true;
        outcome.setup_ms = elapsed_ms(platform.monotonic_clock, started);
        return outcome;
    }

    // Autostart entry refresh and the one-time autostart default.
    auto desktop = desktop::ensure_desktop_integration(app);
    // Must come before the keyboard hook and the shortcut registration below: the first key press
    // then finds its recording control and Escape target in place.
    join_recordings(app, *desktop);
    desktop->refresh_autostart();

    // A hidden start does not dispatch its arguments; it only leaves a log entry saying why no
    // window appeared.
    if (contains_hidden_switch(args)) {
        diagnostics::log_event(LogCategory::Startup, LogLevel::Info, "launch", "started in background without a window",
                               PlatformCallFields{0, "background_launch", OperationStatus::ok()});
    } else {
        dispatch_second_instance_args(app, args);
    }

    // The program can run without a tray icon, so this failure does not end set-up.
    if (auto tray = build_tray_menu(app); !tray) {
        log_startup_warning("tray", "tray icon could not be created", "tray_icon", tray.error());
    }

    // System colour watchers and the keyboard hook.
    desktop->start_colour_watchers();
    desktop->start_keyboard_hook();

    // Crash reporting and the crash supervisor; without a local folder there is neither.
    if (auto reporting = crash_report::start_crash_reporting(platform, crash_restart_arguments(args)); !reporting)
        log_startup_warning("crash_report", "crash reporting could not be started", "start_crash_reporting",
                            reporting.error());

    // Global shortcut registration with its start-up message and retries.
    desktop->register_startup_shortcuts();

    // Measured from the top of the function, so it includes the opening of the database. With 400
    // ms for "setup" and 120 ms for "database_open", the total is 400 ms, not 520 ms.
    outcome.setup_ms = elapsed_ms(platform.monotonic_clock, started);
    log_timing(outcome.setup_ms, "setup");
    if (outcome.database_open_ms) log_timing(*outcome.database_open_ms, "database_open");
    return outcome;
}

// Called on the exit path. The watchers stop first, so they no longer act on the manager while it
// shuts down. Both lookups are optional, because either state may never have been managed.
void stop_local_models(Application& app) {
    if (auto watchers = app.try_state<local_models::ResourceWatchers>(Presence::Optional)) watchers->stop();
    if (auto manager = app.try_state<local_models::LocalModelManager>(Presence::Optional)) {
        local_models::shut_down_local_models(*manager);
    }
}

}  // namespace orvi::program
