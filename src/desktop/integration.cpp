/*
 * Joins the platform backends to the keyboard hook, the shortcut handler and registrar, autostart
 * and the colour service. The constructor fills in absent backends and builds the parts, but
 * starts no watcher and registers no shortcut; the set-up steps do that afterwards. Recording is
 * connected separately through set_recording, whose control also becomes the Escape target.
 * Callbacks hold the application by plain pointer or reference, so it must outlive the
 * integration.
 */
#include "desktop/detail/integration.hpp"

#include <thread>

#include "app/app.hpp"
#include "audio/audio.hpp"
#include "base/ignore_result.hpp"
#include "diagnostics/diagnostics.hpp"
#include "platform/platform.hpp"
#include "settings_state/settings_state.hpp"

namespace orvi::desktop {

using diagnostics::LogCategory;
using diagnostics::LogLevel;
using diagnostics::OperationStatus;
using diagnostics::PlatformCallFields;

namespace {

// The hook of a session that has none.
std::shared_ptr<platform::UnavailableKeyboardHook> no_keyboard_hook() {
    return std::make_shared<platform::UnavailableKeyboardHook>("no system-wide keyboard hook in this session");
}

// A registry that refuses everything (no roaming folder to keep it in).
class NoRegistry final : public platform::Registry {
public:
    // Each operation answers access denied, so users of the registry take their ordinary error
    // path and need no null check.
    long query_value(std::string_view, std::string_view, platform::RegistryValue&) const override {
        return platform::kRegistryAccessDenied;
    }
    long create_key(std::string_view) override { return platform::kRegistryAccessDenied; }
    long set_value(std::string_view, std::string_view, const platform::RegistryValue&) override {
        return platform::kRegistryAccessDenied;
    }
    long open_key(std::string_view) const override { return platform::kRegistryAccessDenied; }
    long delete_value(std::string_view, std::string_view) override { return platform::kRegistryAccessDenied; }
};

// "systemColors" of settings.json, saved now.
SystemColorsService::StoreWriter settings_store_writer(const app::Application& app) {
    // Holds the application by reference and looks the settings up on each write, so the writer
    // can be made before the settings state exists; until then a write fails with a text.
    return [&app](const OrderedJson& colors) -> Status {
        auto settings = app.try_state<settings_state::SettingsState>();
        if (!settings) return fail("settings store is unavailable");
        ORVI_TRY(auto folder, settings->config_folder());
        shell::StoreOptions options;
        options.auto_save_delay_ms = std::chrono::milliseconds(100);
        ORVI_TRY(auto store, settings->stores().open(folder / settings_state::kStoreFileName, options));
        store->set(kSystemColorsKey, json::to_free(colors));
        // Saves at once instead of leaving it to the delayed auto-save, so the returned status
        // tells whether this write succeeded.
        return store->save();
    };
}

// The job is taken by value because the coroutine's frame must own it after the caller has
// returned. It then moves on into the blocking pool, which keeps slow store writes off the
// runtime's own tasks.
runtime::Task<void> run_in_background(runtime::Runtime* runtime, std::function<void()> job) {
    auto pending = runtime->spawn_blocking([job = std::move(job)]() -> Status {
        job();
        return {};
    });
    ignore_result(co_await std::move(pending), "the job reports its own outcome");
}

}  // namespace

DesktopBackends system_desktop_backends(const platform::KnownFolders& folders) {
    DesktopBackends backends;
    backends.shortcuts = platform::open_session_global_shortcuts();
    auto hook = platform::open_session_keyboard_hook();
    backends.key_input = std::move(hook.input);
    backends.hook_source = std::move(hook.source);
    // Without a registry file the program still starts. The refusing registry takes its place, and
    // autostart_offered recognises it by its type.
    if (auto file = user_registry_file(folders)) {
        backends.registry = std::make_shared<platform::FileRegistry>(file.value());
    } else {
        backends.registry = std::make_shared<NoRegistry>();
    }
    backends.appearance = platform::open_portal_appearance();
    backends.audio = platform::open_desktop_audio_sessions();
    return backends;
}

DesktopIntegration::DesktopIntegration(const app::Application& app, DesktopBackends backends)
    : app_(app), backends_(std::move(backends)) {
    // One unavailable hook object can fill both roles, as it serves as input and as source. A
    // backend that supplies only one of them keeps it, and only the other is replaced.
    if (!backends_.key_input || !backends_.hook_source) {
        auto none = no_keyboard_hook();
        if (!backends_.key_input) backends_.key_input = none;
        if (!backends_.hook_source) backends_.hook_source = none;
    }
    // From here on each backend that is dereferenced below is non-null. The parts are built on
    // references to these objects, so the replacements have to come first.
    if (!backends_.registry) backends_.registry = std::make_shared<NoRegistry>();
    if (!backends_.appearance) backends_.appearance = std::make_shared<platform::SimulatedAppearance>();
    if (!backends_.shortcuts) backends_.shortcuts = std::make_shared<platform::UnavailableGlobalShortcuts>("no shortcut service");
    hook_ = std::make_unique<hotkey::KeyboardHook>(*backends_.key_input);

    auto state = app.try_state<app::AppState>();
    std::shared_ptr<hotkey::ShortcutBook> book;
    // Without an application state the handler gets a null book.
    if (state) {
        book = std::make_shared<hotkey::ShortcutBook>();
        book->held_recording_shortcuts = &state->held_recording_shortcuts;
        book->show_window_release_times = &state->show_window_release_times;
        // The book points straight into the application state; this share of its ownership keeps
        // those pointers valid for as long as the book lives.
        book->owner = state;
    }
    const app::Application* handle = &app;
    // The recording control starts out null and arrives later through set_recording.
    handler_ = std::make_shared<hotkey::ShortcutHandler>(
        book, nullptr, [handle] { app::show_app_window(*handle); }, app.platform().monotonic_clock,
        app.platform().wall_clock);
    registrar_ = std::make_shared<hotkey::ShortcutRegistrar>(*backends_.shortcuts, *hook_, handler_);
    autostart_ = std::make_shared<Autostart>(*backends_.registry, app.platform().process, app.platform().env,
                                             app.platform().folders);
    colors_ = std::make_shared<SystemColorsService>(*backends_.appearance, settings_store_writer(app),
                                                    [handle](std::function<void()> job) {
                                                        // Without a runtime the job runs right here, so the
                                                        // caller of get_cached then waits for the store
                                                        // write.
                                                        if (auto* runtime = handle->runtime()) {
                                                            runtime->spawn(run_in_background(runtime, std::move(job)));
                                                        } else {
                                                            job();
                                                        }
                                                    });
}

bool DesktopIntegration::autostart_offered() const {
    // The refusing registry is non-null, so a null check would not tell it apart; its type does.
    if (dynamic_cast<const NoRegistry*>(backends_.registry.get())) return false;
    return autostart_->desktop_entry_path().has_value();
}

DesktopIntegration::~DesktopIntegration() {
    // Cleared first, because the colour watchers are detached and may wake after this object is
    // gone; a reading they take from now on is not emitted.
    alive_->store(false);
    registrar_->close();
    ignore_result(backends_.shortcuts->unregister_all(), "the shortcuts end with the process");
    // A simulated appearance has its waits ended here, since detached watch loops may still be
    // blocked in them.
    if (auto* appearance = dynamic_cast<platform::SimulatedAppearance*>(backends_.appearance.get())) appearance->end_waits();
}

void DesktopIntegration::set_recording(RecordingConfigSink config, TranscriptionSink transcription,
                                       std::shared_ptr<hotkey::RecordingControl> control) {
    recording_config_ = std::move(config);
    transcription_ = std::move(transcription);
    control_ = control;
    handler_->set_recording_control(control);
    // A null control clears the handler's control but leaves the Escape target alone. For example,
    // after set_escape_target(run) and set_recording(c, t, nullptr), Escape still goes to run.
    if (control) escape_target_ = control;
    hook_->set_escape_target(escape_target_);
}

void DesktopIntegration::set_escape_target(std::shared_ptr<hotkey::RecordingControl> target) {
    // Kept as a member as well as passed on, because start_keyboard_hook hands it over again when
    // the hook starts.
    escape_target_ = std::move(target);
    hook_->set_escape_target(escape_target_);
}

void DesktopIntegration::refresh_autostart() {
    // A failed refresh is only logged; the one-time default below is still tried.
    if (auto refreshed = autostart_->refresh_autostart_entry(); !refreshed) {
        diagnostics::log_event(LogCategory::Startup, LogLevel::Warn, "startup_entry", "autostart entry could not be refreshed",
                               PlatformCallFields{0, "startup_entry_refresh", OperationStatus::failed(refreshed.error())});
    }
    // The thread keeps what it uses alive; creating it must not fail (it ends the process).
    std::thread([autostart = autostart_, registry = backends_.registry] {
        if (auto applied = autostart->apply_autostart_default_once(); !applied) {
            diagnostics::log_event(LogCategory::Startup, LogLevel::Warn, "startup_entry",
                                   "autostart default could not be applied",
                                   PlatformCallFields{0, "startup_default", OperationStatus::failed(applied.error())});
        }
    }).detach();
}

void DesktopIntegration::start_colour_watchers() {
    shell::Shell* shell = &app_.shell();
    for (auto group : {platform::AppearanceGroup::WindowManager, platform::AppearanceGroup::Personalize}) {
        // The colour service holds only a reference to the appearance, so the thread must own
        // both. It captures the alive flag instead of this, because nothing joins it and it can
        // outlast the integration.
        std::thread([colors = colors_, appearance = backends_.appearance, alive = alive_, shell, group] {
            colors->watch(group, [shell, alive](const SystemColors& current) {
                if (alive->load()) shell->emit(shell::EventTarget::all(), kSystemColorsChangedEvent, current.to_json());
            });
        }).detach();
    }
}

// Passes the target chosen so far, so set_recording and set_escape_target may be called before or
// after this step.
void DesktopIntegration::start_keyboard_hook() { hook_->start(backends_.hook_source, escape_target_); }

void DesktopIntegration::register_startup_shortcuts() {
    const app::Application* handle = &app_;
    // The settings are passed as a loader, not as a value, so the snapshot is read when the
    // registration asks for it.
    hotkey::register_startup_shortcuts(registrar_, [handle] { return settings_state::load_settings_snapshot(handle->shell()); });
}

std::shared_ptr<DesktopIntegration> ensure_desktop_integration(const app::Application& app) {
    if (auto existing = app.try_state<DesktopIntegration>()) return existing;
    auto made = std::make_shared<DesktopIntegration>(app, system_desktop_backends(app.platform().folders));
    app.shell().state().manage(made);
    // Reads the state back instead of returning the object just made, so callers get the instance
    // that the managed states really hold.
    return app.try_state<DesktopIntegration>();
}

void connect_recording_options(DesktopIntegration& desktop, std::weak_ptr<audio::RecordingManager> recordings,
                               std::shared_ptr<hotkey::RecordingControl> control) {
    constexpr const char* kNoManagerText = "the recording manager is not set up";
    // The weak pointer keeps the sinks from prolonging the manager's life, while the lock holds it
    // alive for the length of one call. Once the manager is gone, the sink answers with an error
    // text.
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
    desktop.set_recording(std::move(apply), std::move(transcription), std::move(control));
}

settings_state::TranscriptionRuntimeSettings capped_transcription_settings(
    settings_state::TranscriptionRuntimeSettings settings) {
    // A delay of 75000 becomes 60000, while 60000 and anything below pass unchanged.
    if (settings.mockDelayMs > 60000) settings.mockDelayMs = 60000;
    return settings;
}

}  // namespace orvi::desktop
