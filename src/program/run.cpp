#include "program/detail/run.hpp"

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <iostream>

#include "app/app.hpp"
#include "base/ignore_result.hpp"
#include "commands/commands.hpp"
#include "crash_report/crash_report.hpp"
#include "desktop/desktop.hpp"
#include "diagnostics/diagnostics.hpp"
#include "dictation_flow/dictation_flow.hpp"
#include "insertion/insertion.hpp"
#include "platform/platform.hpp"
#include "program/detail/delivery_setup.hpp"
#include "program/detail/flow_host.hpp"
#include "program/detail/setup.hpp"
#include "program/detail/terminal.hpp"
#include "recording_session/recording_session.hpp"
#include "runtime/runtime.hpp"
#include "settings_state/settings_state.hpp"
#include "shell/shell.hpp"

namespace orvi::program {

using namespace orvi::app;
namespace {

namespace fs = std::filesystem;
using diagnostics::LogCategory;
using diagnostics::LogLevel;

// The start ends here: why, on the terminal; the process's exit code.
int start_failed(std::ostream* out, const std::string& why) {
    print_line(out, "orvi-daruza: " + why);
    return 1;
}

std::vector<std::string> own_arguments(const std::vector<std::string>& args) {
    return std::vector<std::string>(args.begin() + (args.empty() ? 0 : 1), args.end());
}

fs::path find_web_root(platform::Platform& platform, const RunOptions& options) {
    if (!options.web_root.empty()) return options.web_root;
    if (auto env = platform.env.get("ORVI_WEB_ROOT"); env && !env->empty()) return *env;
    auto exe = platform.process.executable_path();
    if (exe) {
        fs::path dir = exe->parent_path();
        for (const fs::path& candidate : {dir / "web", dir / ".." / ".." / "web" / "dist", dir / ".." / "web" / "dist",
                                          dir / ".." / "share" / "orvi-daruza" / "web"}) {
            std::error_code ec;
            if (fs::exists(candidate / "index.html", ec)) return fs::weakly_canonical(candidate, ec);
        }
    }
    return {};
}

// The desktop backend when the entry brings one, a display is there and "--headless" is not
// given; the headless one otherwise.
std::unique_ptr<shell::Backend> choose_backend(platform::Platform& platform, const RunOptions& options,
                                               const fs::path& web_root) {
    const shell::BackendConfig config{web_root, platform.random, shell::app_config().identifier};
    const auto own = own_arguments(options.args);
    const bool headless = std::find(own.begin(), own.end(), std::string(kHeadlessSwitch)) != own.end();
    const bool display = platform.env.get("DISPLAY").value_or("").size() > 0 ||
                         platform.env.get("WAYLAND_DISPLAY").value_or("").size() > 0;
    if (!headless && display && options.desktop_backend) {
        auto made = options.desktop_backend(config);
        if (made) return std::move(made).value();
        print_line(options.out, "orvi-daruza: no desktop windows (" + made.error() + "); running headless");
    }
    return shell::make_headless_backend(config);
}

// A desktop tool's failure reported after the start went on: a warning in the log.
std::function<void(const std::string&)> log_system_failure(std::string message, std::string call) {
    return [message = std::move(message), call = std::move(call)](const std::string& failure) {
        diagnostics::log_event(LogCategory::PlatformCall, LogLevel::Warn, "system", message,
                               diagnostics::PlatformCallFields{0, call, diagnostics::OperationStatus::failed(failure)});
    };
}

// The desktop's tools for the program's link scheme and for opening files and addresses.
struct DesktopTools {
    explicit DesktopTools(const platform::Environment& env)
        : scheme_default(shell::run_xdg_mime_default,
                         log_system_failure("the URL scheme could not be made the desktop's default",
                                            "register_url_scheme")),
          schemes(env, [this](const std::string& name, std::string_view scheme) { return scheme_default(name, scheme); }),
          opener("xdg-open", std::chrono::seconds(30), log_system_failure("the desktop's opener failed", "shell_open")) {
    }

    // The desktop's default-handler tool runs beside the start (it takes tens of milliseconds).
    shell::BackgroundHandlerSetter scheme_default;
    shell::DesktopEntrySchemeRegistrar schemes;
    // What the opener reports after the command that started it has answered.
    platform::XdgOpener opener;
};

runtime::RuntimeOptions runtime_options() {
    runtime::RuntimeOptions options;
    options.failure_sink = [](const std::string& text) {
        diagnostics::log_event(LogCategory::Command, LogLevel::Error, "runtime", "background task failed",
                               diagnostics::CommandFields{0, "task", diagnostics::OperationStatus::failed(text)});
    };
    // Blocking jobs still running at the exit get a little time, within the exit's own limit.
    options.blocking_drain_limit_ms = exit_limits::kRuntimeDrain;
    return options;
}

// The commands through the dispatcher; a closed window finishes its pending edits.
void route_to_program(shell::Shell& shell, commands::Dispatcher& dispatcher, const Application& app) {
    shell.set_invoke_handler([&dispatcher](shell::Invocation inv) { return dispatcher.dispatch(std::move(inv)); });
    const Application* handle = &app;
    desktop::WindowEditsFinisher finish_edits = [handle](const std::string& label) {
        commands::finish_window_edits(delivery_context(*handle), label);
    };
    shell.set_window_event_handler([handle, finish_edits](const std::string& label, shell::WindowEvent& event) {
        desktop::on_window_event(*handle, label, event, finish_edits);
    });
}

void close_window_worker(const Application& app) {
    if (auto lifecycle = app.try_state<WindowLifecycleQueue>()) lifecycle->close_and_join();
}

// The exit path once the event loop has ended: the program's share of the shutdown, then the
// window worker, the runtime and the single instance, each within its limit.
void run_exit_path(ExitWatch& watch, Application& app, std::shared_ptr<ProgramFlowHost> flow_host,
                   runtime::Runtime& runtime, shell::SingleInstance& instance) {
    ExitWork work;
    work.stop_dictation = [&app, flow_host] {
        // Nothing the user said is lost to an exit they did not ask to cancel it.
        if (auto session = app.try_state<recording_session::RecordingSession>(Presence::Optional))
            session->end_for_exit();
        ignore_result(dictation_flow::reset_flow_blocking(*flow_host), "the process ends next, whatever the flow held");
    };
    work.release_local_model = [&app] { stop_local_models(app); };
    work.stop_insertion_context = [&app] { insertion::stop_insertion_context_worker(app.shell().state()); };
    work.stop_post_read = [&app] { insertion::stop_post_read_observer(app.shell()); };
    work.stop_foreground_tracker = [&app] {
        if (auto insertion = app.try_state<insertion::InsertionService>(Presence::Optional))
            insertion::stop_foreground_tracker(*insertion);
    };
    shutdown_on_exit(watch, work);
    // A step left behind may still use what the rest would release: the process ends here.
    watch.finish();
    watch.step("window_worker", exit_limits::kTeardownStep, [&app] { close_window_worker(app); });
    watch.step("runtime", exit_limits::kRuntime, [&runtime] { runtime.shutdown(); });
    watch.step("single_instance", exit_limits::kTeardownStep, [&instance] { instance.stop(); });
}

// A caller that goes on (a test) gets its own signal actions back; the program's entry
// caught the signals before anything else.
struct SignalsRelease {
    bool own = false;
    ~SignalsRelease() {
        if (own) release_exit_signals();
    }
};

}  // namespace

std::vector<commands::CommandEntry> program_command_table(std::shared_ptr<dictation_flow::FlowHost> host) {
    std::vector<commands::CommandEntry> table = commands::command_table();
    auto reach = [host](shell::Shell& shell, platform::Platform& platform) {
        return dictation_insert_services(shell, platform, host);
    };
    for (const auto& group :
         {commands::flow_commands(host), commands::recording_commands(), commands::dictation_commands(host, reach),
          commands::delivery_commands(), commands::pill_commands()}) {
        table.insert(table.end(), group.begin(), group.end());
    }
    return table;
}

std::vector<std::string> crash_restart_arguments(const std::vector<std::string>& own_args) {
    if (std::find(own_args.begin(), own_args.end(), std::string(kHeadlessSwitch)) == own_args.end()) return {};
    return {std::string(kHeadlessSwitch)};
}

int run(platform::Platform& platform, const RunOptions& options) {
    // Bounds the exit from the end of the event loop on; declared first, so that it also
    // watches the release of everything below.
    std::optional<ExitWatch> exit_watch;
    SignalsRelease signals_release{!exit_signals_caught()};
    catch_exit_signals();

    auto local_folder = platform::app_folder(platform.folders, platform::KnownFolder::LocalAppData);
    if (!local_folder) return start_failed(options.out, local_folder.error());
    fs::path web_root = find_web_root(platform, options);

    platform::SecretServiceVault vault;  // outlives the shell, whose managed state uses it
    std::unique_ptr<shell::Backend> backend = choose_backend(platform, options, web_root);
    shell::Shell& shell = backend->shell();
    // From here on a signal ends the event loop, at once or as soon as it runs.
    ExitSignals exit_signals(shell, options.end_process);
    shell::Tray& tray = backend->tray();
    DesktopTools tools(platform.env);
    platform::Notifier& notifier = backend->notifier();
    // The desktop the text goes into: X11, or stand-ins that say why not.
    platform::InsertionDesktop insertion_desktop =
        options.insertion_desktop ? *options.insertion_desktop : platform::open_insertion_desktop();
    Application app(shell, platform,
                    DesktopServices{tray, tools.schemes, notifier, tools.opener, *insertion_desktop.windows},
                    options.args);

    // A later start ends with 0 once the running one took its arguments.
    auto instance = acquire_instance(app, options.args, *local_folder);
    if (!instance) return start_failed(options.out, instance.error());
    if ((*instance)->role() == shell::InstanceRole::Secondary) {
        print_line(options.out, handed_over_line(app.own_arguments()));
        const fs::path restarted = crash_report::relaunch_output_path(*local_folder);
        std::error_code ec;
        if (fs::exists(restarted, ec)) print_line(options.out, restarted_copy_line(restarted.string()));
        return 0;
    }
    crash_report::forget_relaunch_output(*local_folder);

    if (web_root.empty()) {
        return start_failed(options.out, "the built front end was not found (build web/ or set ORVI_WEB_ROOT)");
    }

    // The key-value stores of the roaming folder, and the settings state that keeps its file there.
    auto roaming_folder = platform::app_folder(platform.folders, platform::KnownFolder::RoamingAppData);
    const fs::path stores_folder = roaming_folder ? *roaming_folder : fs::path();
    shell::StoreRegistry stores(stores_folder);
    app.manage_new(std::make_shared<settings_state::SettingsState>(platform.folders, stores, platform.random));
    // The pages reach the same stores by their plain file names in that folder: the settings
    // store and the catalogue cache. The settings entry is the core's alone: set-up takes it
    // for a missing settings file, so a page that wrote it would choose the next start's settings.
    shell::StorePlugin store_plugin(stores, stores_folder, {settings_state::kStoreFileName, "catalog.json"},
                                    {settings_state::kCoreSettingsEntry});
    backend->set_shell_command_handler([&store_plugin](shell::Invocation inv) { return store_plugin.handle(inv); });
    // Links of the program's URL scheme, from this start's arguments and from later starts.
    shell::DeepLinks deep_links({shell::kProgramScheme}, options.args);
    app.set_deep_links(&deep_links);

    auto flow_host = manage_program_states(app, options, *backend, insertion_desktop, vault);
    runtime::Runtime runtime(runtime_options());
    app.set_runtime(&runtime);
    // The delivery's one context, over the states above and those set-up adds.
    app.manage_new(new_delivery_context(app));

    commands::Dispatcher dispatcher(program_command_table(flow_host), commands::CommandContext{shell, platform, &runtime});
    route_to_program(shell, dispatcher, app);
    // Headless, the windows are addresses for a browser; on the desktop they are windows.
    WindowAddresses addresses(options.out, std::string(app_version()));
    const bool desktop = backend->name() == "desktop";
    if (!desktop) app.set_window_announcer([&addresses](const shell::WindowInfo& info) { addresses.announce(info); });

    if (auto started = backend->start(); !started) return start_failed(options.out, started.error());
    if (auto opened = open_start_windows(app, roaming_folder); !opened)
        return start_failed(options.out, opened.error());

    auto setup = setup_app(app);
    if (!setup) {
        close_window_worker(app);
        diagnostics::flush_diagnostics_log();
        print_line(options.out, "orvi-daruza: the application failed to start: " + setup.error());
        std::cerr << "the application failed to start: " << setup.error() << std::endl;
        return 1;
    }

    std::optional<desktop::DiskFullWatch> disk_watch;
    // A full disk is told on the desktop, where the windows may have nothing to draw with.
    if (desktop && roaming_folder) disk_watch.emplace(desktop::disk_full_watch_options(app, *roaming_folder, notifier));

    if (desktop) {
        print_line(options.out, "Orvi Daruza " + std::string(app_version()) + " (desktop) is running; Ctrl+C ends the program.");
    } else if (contains_hidden_switch(options.args)) {
        addresses.release(true);
    }

    // Set-up has registered every managed state: from now on a lookup of another type is a
    // wiring fault and is reported.
    shell.state().seal();
    if (options.on_ready) {
        Application* ready = &app;
        shell.post_to_main_thread([ready, &options] { options.on_ready(*ready); });
    }

    const int code = shell.run();
    // Its notices need the event loop, which has ended.
    disk_watch.reset();
    exit_signals.loop_ended();
    exit_watch.emplace(code, exit_limits::kTotal, options.end_process);
    if (options.bound_process_end) exit_watch->cover_process_end();
    run_exit_path(*exit_watch, app, flow_host, runtime, **instance);
    // Everything this function built, released on the way out.
    exit_watch->begin("release", exit_limits::kTeardownStep);
    return code;
}

int program_main(int argc, char** argv, shell::DesktopBackendFactory desktop_backend) {
    // Before any thread starts (the entry may have done it earlier still).
    catch_exit_signals();
    std::vector<std::string> args(argv, argv + argc);
    const std::vector<std::string> own = own_arguments(args);
    switch (find_info_switch(own)) {
        case InfoSwitch::Help: std::cout << usage_text(); return 0;
        case InfoSwitch::Version: std::cout << version_text(); return 0;
        case InfoSwitch::None: break;
    }
    auto& platform = platform::system_platform();
    if (auto pid = find_crash_supervisor_arg(own)) {
        // The supervisor has no orderly exit of its own: a signal ends it.
        release_exit_signals();
        crash_report::run_crash_supervisor(platform, *pid, crash_restart_arguments(own));
    }
    crash_report::install_crash_handler(std::nullopt);
    platform::extend_web_engine_arguments(platform.env);
    // Writes to a closed pipe (a browser that went away) must not end the process.
    std::signal(SIGPIPE, SIG_IGN);
    RunOptions options;
    options.args = std::move(args);
    options.out = &std::cout;
    options.desktop_backend = std::move(desktop_backend);
    options.bound_process_end = true;
    // Read now: once an update has replaced the file, the running process's link names the old one.
    auto exe = platform.process.executable_path();
    // After an update the program file is the new one; it starts with the same arguments.
    auto restart = [exe, args = options.args] {
        const std::string failure = exe ? exec_program(*exe, args) : exe.error();
        std::cerr << "orvi-daruza: restart failed: " << failure << std::endl;
    };
    // An exit step that overran ends the process early; a restart asked for still happens.
    options.end_process = [restart](int code) {
        if (restart_requested()) restart();
        std::_Exit(code);
    };
    const int code = run(platform, options);
    if (restart_requested()) restart();
    return code;
}

}  // namespace orvi::program
