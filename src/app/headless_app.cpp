/*
 * Runs the application without a desktop: one function builds every service as a local, serves the
 * front end through the headless shell, waits in its loop and then shuts down. The order of
 * construction matters, since later objects hold references to earlier ones and locals are
 * destroyed in reverse. Settings come before the log, whose switch they hold, and the command
 * handler is in place before the shell starts. A start that fails prints one line and returns 1;
 * otherwise the result is the loop's exit code, or 0 when there is nothing to run.
 */
#include "app/headless_app.hpp"

#include <pthread.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <thread>
#include <unistd.h>

#include "app/build.hpp"
#include "account/account.hpp"
#include "commands/command_table.hpp"
#include "credentials/credential_store.hpp"
#include "commands/dispatcher.hpp"
#include "diagnostics/diagnostics_log.hpp"
#include "platform/credential_vault.hpp"
#include "runtime/runtime.hpp"
#include "settings_state/settings_state.hpp"
#include "http/shared_client.hpp"
#include "shell/kv_store.hpp"
#include "shell/shell_fetch.hpp"
#include "shell/headless/headless_shell.hpp"
#include "shell/single_instance.hpp"

namespace orvi::app {
namespace {

namespace fs = std::filesystem;
using diagnostics::LogCategory;
using diagnostics::LogLevel;

// Compares whole arguments and skips the first, the program path; an empty list is allowed and
// matches nothing.
bool has_switch(const std::vector<std::string>& args, std::string_view name) {
    return std::any_of(args.begin() + (args.empty() ? 0 : 1), args.end(), [&](const std::string& a) { return a == name; });
}

// The option wins over the environment variable, and both are returned without a look at their
// content. Otherwise the first folder near the program that holds index.html is taken: for
// /opt/a/bin/orvi these are /opt/a/bin/web, /opt/web/dist and /opt/a/web/dist. An empty path means
// that none was found.
fs::path find_web_root(platform::Platform& platform, const HeadlessOptions& options) {
    if (!options.web_root.empty()) return options.web_root;
    if (auto env = platform.env.get("ORVI_WEB_ROOT"); env && !env->empty()) return *env;
    auto exe = platform.process.executable_path();
    if (exe) {
        fs::path dir = exe->parent_path();
        for (const fs::path& candidate : {dir / "web", dir / ".." / ".." / "web" / "dist", dir / ".." / "web" / "dist"}) {
            // With an error code, a folder that cannot be examined counts as one without the page
            // instead of throwing.
            std::error_code ec;
            if (fs::exists(candidate / "index.html", ec)) return fs::weakly_canonical(candidate, ec);
        }
    }
    return {};
}

// The controller window: hidden, frameless, always on top, 420 x 640 and never smaller than
// 420 x 420.
shell::WindowSpec controller_window() {
    shell::WindowSpec spec;
    spec.label = "main";
    spec.url = "index.html";
    spec.title = "Orvi Daruza";
    spec.width = 420;
    spec.height = 640;
    spec.min_width = 420;
    spec.min_height = 420;
    spec.visible = false;
    spec.decorations = false;
    spec.always_on_top = true;
    spec.center = true;
    return spec;
}

// Sets no size, so the defaults of WindowSpec apply. The label is the one run_headless looks up to
// print the application window's address.
shell::WindowSpec application_window() {
    shell::WindowSpec spec;
    spec.label = "chat-1";
    spec.url = "index.html";
    spec.title = "Orvi Daruza";
    spec.visible = true;
    spec.decorations = false;
    return spec;
}

shell::WindowSpec status_window() {
    shell::WindowSpec spec;
    spec.label = "pill";
    spec.url = "pill.html";
    spec.title = "Orvi Daruza";
    spec.visible = false;
    spec.decorations = false;
    spec.always_on_top = true;
    // The window can show while the user types elsewhere, so it neither accepts the keyboard focus
    // nor asks for it.
    spec.focusable = false;
    spec.focus = false;
    spec.resizable = false;
    spec.skip_taskbar = true;
    return spec;
}

// The one set used both for blocking and for sigwait; the two must agree, because a signal that is
// waited for but not blocked could still take its default action. SIGHUP is not in it and keeps
// the action it had.
sigset_t exit_signal_set() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    return set;
}

// Turns SIGINT and SIGTERM into an orderly exit of the main loop. The signals are blocked
// before the first thread starts (every thread inherits the mask); one thread waits for them.
class ExitSignals {
public:
    explicit ExitSignals(shell::Shell& shell) : set_(exit_signal_set()) {
        // Started in the constructor's body, when set_ and done_ already exist for the thread to
        // read. The loop goes on after a signal, so a repeated one asks for the exit again.
        thread_ = std::thread([this, &shell] {
            int sig = 0;
            while (sigwait(&set_, &sig) == 0) {
                if (done_.load()) return;
                shell.exit(0);
            }
        });
    }
    ~ExitSignals() {
        // The flag is set before the signal that wakes sigwait, so the thread returns instead of
        // asking the shell to exit. The signal goes to that thread alone and is blocked there, so
        // it does not end the process.
        done_.store(true);
        pthread_kill(thread_.native_handle(), SIGTERM);
        thread_.join();
    }

private:
    sigset_t set_;
    std::atomic<bool> done_{false};
    std::thread thread_;
};

// A null stream means no output. Each line is flushed so that a program reading the output through
// a pipe sees it at once.
void print_line(std::ostream* out, const std::string& line) {
    if (out == nullptr) return;
    *out << line << '\n';
    out->flush();
}

}  // namespace

int run_headless(platform::Platform& platform, const HeadlessOptions& options) {
    // Has to stay ahead of everything that may start a thread. A signal that comes during the
    // start stays pending until the watcher's sigwait takes it.
    const sigset_t exit_signals = exit_signal_set();
    pthread_sigmask(SIG_BLOCK, &exit_signals, nullptr);

    auto local_folder = platform::app_folder(platform.folders, platform::KnownFolder::LocalAppData);
    if (!local_folder) {
        print_line(options.out, "orvi-daruza: " + local_folder.error());
        return 1;
    }

    // If the current folder cannot be read, the request carries an empty one and the start goes
    // on.
    std::error_code cwd_error;
    shell::LaunchRequest self{options.args, fs::current_path(cwd_error).string()};
    shell::SingleInstanceOptions instance_options;
    instance_options.local_app_folder = *local_folder;
    auto instance = shell::SingleInstance::acquire(
        platform.env, self,
        // Acting on a later start's switches and links needs the window lifecycle worker and
        // the deep-link listener, which the headless start does not run yet.
        [](shell::LaunchRequest) {},
        instance_options);
    if (!instance) {
        print_line(options.out, "orvi-daruza: " + instance.error());
        return 1;
    }
    // Another instance is already running; this process ends successfully before it opens
    // settings, log or windows.
    if ((*instance)->role() == shell::InstanceRole::Secondary) return 0;
    // Reached only as the primary instance, so there is no running program to quit and none is
    // started.
    if (has_switch(options.args, "--quit")) return 0;

    fs::path web_root = find_web_root(platform, options);
    if (web_root.empty()) {
        print_line(options.out, "orvi-daruza: the built front end was not found (build web/ or set ORVI_WEB_ROOT)");
        return 1;
    }

    platform::SecretServiceVault vault;  // outlives the shell, whose managed state uses it
    shell::HeadlessShell shell(shell::HeadlessShellConfig{web_root, platform.random});

    // Settings first: the log's on/off switch lives in them.
    auto roaming_folder = platform::app_folder(platform.folders, platform::KnownFolder::RoamingAppData);
    // Without a roaming folder the registry gets an empty path and the start continues.
    shell::StoreRegistry stores(roaming_folder ? *roaming_folder : fs::path());
    auto settings = std::make_shared<settings_state::SettingsState>(platform.folders, stores, platform.random);
    shell.state().manage(settings);
    auto loaded_settings = settings->load_typing_settings();
    // Stays empty when the settings did not load or lack the entry, which is different from a
    // stored false.
    std::optional<Json> log_switch;
    if (loaded_settings) {
        if (const Json* enabled = json::pointer(*loaded_settings, "/diagnostics/enabled")) log_switch = *enabled;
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
    diagnostics::install_diagnostics_log(log_config, shell.state());
    // The load failed earlier, but it can be recorded only now that the log is installed.
    if (!loaded_settings) {
        diagnostics::log_event(LogCategory::Startup, LogLevel::Warn, "settings", "typing settings could not be loaded",
                               diagnostics::CommandFields{0, "typing_settings_load",
                                                          diagnostics::OperationStatus::failed(loaded_settings.error())});
    }
    settings->migrate_legacy_settings_store();

    // Sessions and keys live in the user's Secret Service; without one every credential
    // read answers its error.
    auto credentials = std::make_shared<credentials::CredentialStore>(vault);
    shell.state().manage(credentials);
    shell.state().manage(std::make_shared<credentials::CredentialState>());
    shell.state().manage(std::make_shared<account::AccountState>(credentials, platform));
    credentials->migrate_fallback_credentials(platform.folders);
    shell.state().manage(std::make_shared<shell::FetchRegistry>(http::shared_http_client()));

    runtime::RuntimeOptions runtime_options;
    // A failed background task has no caller waiting here to report it, so its text goes to the
    // log.
    runtime_options.failure_sink = [](const std::string& text) {
        diagnostics::log_event(LogCategory::Command, LogLevel::Error, "runtime", "background task failed",
                               diagnostics::CommandFields{0, "task", diagnostics::OperationStatus::failed(text)});
    };
    runtime::Runtime runtime(runtime_options);

    // Holds references to the shell and the platform and a pointer to the runtime, so it is
    // declared after them and destroyed first.
    commands::Dispatcher dispatcher(commands::command_table(), commands::CommandContext{shell, platform, &runtime});
    // Set before start, so that the first page to load already finds its commands answered. The
    // handler refers to the local dispatcher and does not own it.
    shell.set_invoke_handler([&dispatcher](shell::Invocation inv) { return dispatcher.dispatch(std::move(inv)); });

    if (auto started = shell.start(); !started) {
        print_line(options.out, "orvi-daruza: " + started.error());
        return 1;
    }

    std::vector<shell::WindowSpec> windows{controller_window()};
    // The switch leaves out only the application window; the controller and status windows are
    // created either way, both invisible.
    if (!has_switch(options.args, "--hidden")) windows.push_back(application_window());
    windows.push_back(status_window());
    for (const auto& spec : windows) {
        // The first window that fails ends the start; those after it are not tried.
        if (auto created = shell.create_window(spec); !created) {
            print_line(options.out, "orvi-daruza: window " + spec.label + ": " + created.error());
            return 1;
        }
    }

    print_line(options.out, "Orvi Daruza " + std::string(app_version()) + " (headless) on " + shell.origin());
    // Printed from the shell's own record, since the address is known only after creation; the
    // specification holds just the relative page.
    for (const auto& spec : windows) {
        if (auto info = shell.window(spec.label)) print_line(options.out, "window " + info->label + " " + info->address);
    }
    if (auto app_window = shell.window("chat-1")) print_line(options.out, "application window: " + app_window->address);

    int code = 0;
    {
        // The scope ends the watcher before the shutdown steps. The signals stay blocked after it,
        // so a further SIGTERM does not cut those steps short.
        ExitSignals signals(shell);
        code = shell.run();
    }
    // Comes before the flush, so that failures reported by tasks while the runtime stops can still
    // reach the log file.
    runtime.shutdown();
    diagnostics::log_event(LogCategory::Window, LogLevel::Info, "lifecycle", "app exiting",
                           diagnostics::WindowFields{"exit", "app"});
    diagnostics::flush_diagnostics_log();
    (*instance)->stop();
    return code;
}

}  // namespace orvi::app
