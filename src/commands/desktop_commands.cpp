// Desktop commands: the shortcut registration and capture, autostart and the earlier
// product, the folder picker and further application windows, system colours and the
// taskbar pin request. All pass the window gate as application windows; `legacy_app_installed`
// answers a refused window with false instead.
#include <filesystem>
#include <optional>
#include <string>

#include "app/app.hpp"
#include "base/ignore_result.hpp"
#include "audio/audio.hpp"
#include "base/lock.hpp"
#include "commands/detail/command_table.hpp"
#include "desktop/desktop.hpp"
#include "hotkey/hotkey.hpp"
#include "settings_state/settings_state.hpp"

namespace orvi::commands {

namespace {

using desktop::DesktopIntegration;

Result<std::shared_ptr<DesktopIntegration>, OrderedJson> integration(const Call& call) {
    return find_managed<DesktopIntegration>(call, desktop::kIntegrationMissingText);
}

Outcome register_hotkeys(const Call& call, settings_state::RegisterHotkeysArgs args) {
    auto found = integration(call);
    if (!found) return fail(found.error());
    auto& desktop = *found.value();
    // The recording options are read with the arguments: a bad record changes nothing.
    std::optional<audio::RecordingConfig> recording;
    if (args.recording) {
        auto read = audio::read_recording_config(*args.recording);
        if (!read) return fail(OrderedJson(argument_error_text(call.command, "args", read.error())));
        recording = std::move(read).value();
    }
    if (args.saveAudio) {
        auto state = find_managed<app::AppState>(call, "AppState is unavailable.");
        if (!state) return fail(state.error());
        auto save_audio = state.value()->save_audio.lock();
        if (!save_audio) return fail(OrderedJson(kPoisonedLockText));
        **save_audio = *args.saveAudio;
    }
    std::optional<std::string> accelerator;
    std::optional<std::string> mode;
    if (recording) {
        accelerator = recording->accelerator;
        mode = recording->mode;
        if (const auto& sink = desktop.recording_config_sink()) {
            if (auto applied = sink(*recording); !applied) return fail(OrderedJson(applied.error()));
        }
    }
    if (args.transcription) {
        if (const auto& sink = desktop.transcription_sink()) {
            if (auto stored = sink(desktop::capped_transcription_settings(*args.transcription)); !stored) {
                return fail(OrderedJson(stored.error()));
            }
        }
    }
    auto warnings = desktop.registrar()->register_shortcuts(args.showWindowAccelerator, accelerator, mode);
    if (!warnings) return fail(OrderedJson(warnings.error()));
    return warnings->to_json();
}

Outcome set_shortcut_capture(const Call& call, bool active, std::string session_id) {
    auto found = integration(call);
    if (!found) return fail(found.error());
    auto state = find_managed<app::AppState>(call, "AppState is unavailable.");
    if (!state) return fail(state.error());
    return outcome_of(hotkey::set_shortcut_capture(call.context.shell, found.value()->hook(),
                                                   state.value()->shortcut_capture, call.window, active, session_id));
}

// A task command whose body is one blocking job on the integration.
template <class F>
runtime::Task<Outcome> blocking_on_integration(const Call& call, F job) {
    auto found = integration(call);
    if (!found) co_return fail(found.error());
    auto pending = call.context.runtime->spawn_blocking([desktop = found.value(), job]() { return job(*desktop); });
    auto result = co_await std::move(pending);
    co_return outcome_of(std::move(result));
}

// Answers a refused window with `refused` instead of the gate's text.
template <class F>
CommandEntry status_query(std::string_view name, OrderedJson refused, F body) {
    Handler handler = [refused, body](CommandContext& ctx, shell::Invocation& inv) {
        if (!gate_admits(inv.window_label, WindowGate::AppOnly)) {
            inv.reply.resolve(refused);
            return;
        }
        body(ctx, inv);
    };
    return CommandEntry{name, CommandMode::Task, WindowGate::AppOnly, {}, std::move(handler)};
}

}  // namespace

std::vector<CommandEntry> desktop_commands() {
    std::vector<CommandEntry> entries;
    entries.push_back(sync_command<settings_state::RegisterHotkeysArgs>("register_hotkeys", WindowGate::AppOnly,
                                                                        {"args"}, register_hotkeys));
    entries.push_back(sync_command<bool, std::string>("set_shortcut_capture", WindowGate::AppOnly,
                                                      {"active", "sessionId"}, set_shortcut_capture));

    entries.push_back(sync_command<>("startup_enabled", WindowGate::AppOnly, {}, [](const Call& call) -> Outcome {
        auto found = integration(call);
        if (!found) return fail(found.error());
        return outcome_of(found.value()->autostart().autostart_enabled());
    }));
    entries.push_back(sync_command<bool>("set_startup_enabled", WindowGate::AppOnly, {"enabled"},
                                         [](const Call& call, bool enabled) -> Outcome {
                                             auto found = integration(call);
                                             if (!found) return fail(found.error());
                                             return outcome_of(found.value()->autostart().write_autostart_entry(enabled));
                                         }));
    entries.push_back(status_query("legacy_app_installed", OrderedJson(false),
                                   [](CommandContext& ctx, shell::Invocation& inv) {
                                       auto desktop = ctx.shell.state().try_get<DesktopIntegration>();
                                       inv.reply.resolve(OrderedJson(desktop && desktop->autostart().detect_legacy_install()));
                                   }));
    entries.back().mode = CommandMode::Sync;

    // This backend has no native folder picker: every pick ends as a cancelled one.
    entries.push_back(sync_command<>("pick_folder", WindowGate::AppOnly, {},
                                     [](const Call&) -> Outcome { return OrderedJson(); }));
    entries.push_back(sync_command<>("open_settings_window", WindowGate::AppOnly, {}, [](const Call& call) -> Outcome {
        if (auto desktop = call.context.shell.state().try_get<DesktopIntegration>()) {
            ignore_result(app::request_settings_window(desktop->app()),
                          "the window queue refuses only once the program is ending");
        }
        return OrderedJson();
    }));
    entries.push_back(sync_command<>("open_onboarding_window", WindowGate::AppOnly, {}, [](const Call& call) -> Outcome {
        if (auto desktop = call.context.shell.state().try_get<DesktopIntegration>()) {
            ignore_result(app::request_onboarding_window(desktop->app()),
                          "the window queue refuses only once the program is ending");
        }
        return OrderedJson();
    }));

    entries.push_back(task_command<>("get_system_colors", WindowGate::AppOnly, {}, [](const Call& call) {
        return blocking_on_integration(call, [](DesktopIntegration& d) -> Result<OrderedJson> {
            return d.colors().get_cached().to_json();
        });
    }));
    entries.push_back(task_command<>("refresh_system_colors_cache", WindowGate::AppOnly, {}, [](const Call& call) {
        return blocking_on_integration(call, [](DesktopIntegration& d) -> Result<OrderedJson> {
            if (auto refreshed = d.colors().refresh(); !refreshed) return fail(refreshed.error());
            return OrderedJson();
        });
    }));

    entries.push_back(task_command<>("request_taskbar_pin", WindowGate::AppOnly, {}, [](const Call& call) {
        shell::Shell* shell = &call.context.shell;
        std::string window = call.window;
        return blocking_on_integration(call, [shell, window](DesktopIntegration& d) -> Result<OrderedJson> {
            ORVI_TRY(bool pinned, desktop::request_taskbar_pin(*shell, window, d.taskbar()));
            return OrderedJson(pinned);
        });
    }));
    return entries;
}

}  // namespace orvi::commands
