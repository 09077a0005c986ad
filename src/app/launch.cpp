#include "app/detail/launch.hpp"

#include "app/detail/application.hpp"
#include "app/detail/deep_link_events.hpp"
#include "app/detail/switches.hpp"
#include "app/detail/window_lifecycle.hpp"
#include "diagnostics/diagnostics.hpp"
#include "shell/shell.hpp"

namespace orvi::app {

namespace fs = std::filesystem;

Status start_window_lifecycle(Application& app) {
    auto lifecycle = std::make_shared<WindowLifecycleQueue>();
    if (auto started_worker = lifecycle->start_worker(app); !started_worker) {
        return fail("Window lifecycle worker could not start: " + started_worker.error());
    }
    app.shell().state().manage(lifecycle);
    return {};
}

Result<std::unique_ptr<shell::SingleInstance>> acquire_instance(const Application& app,
                                                                const std::vector<std::string>& args,
                                                                const fs::path& local_folder) {
    std::error_code cwd_error;
    shell::LaunchRequest self{args, fs::current_path(cwd_error).string()};
    shell::SingleInstanceOptions instance_options;
    instance_options.local_app_folder = local_folder;
    const Application* handle = &app;
    shell::Shell& shell = app.shell();
    return shell::SingleInstance::acquire(
        app.platform().env, self,
        [handle, &shell](shell::LaunchRequest later) {
            shell.post_to_main_thread([handle, args = std::move(later.args)] { on_second_instance(*handle, args); });
        },
        instance_options);
}

Status open_start_windows(const Application& app, const Result<fs::path>& roaming_folder) {
    shell::Shell& shell = app.shell();
    std::vector<shell::WindowSpec> start_windows;
    for (const auto& declared : shell::app_config().windows) {
        if (declared.create) start_windows.push_back(declared.spec);
    }
    if (roaming_folder) {
        for (const auto& pattern : shell::app_config().asset_scope) {
            if (auto folder = shell::asset_scope_folder(pattern, roaming_folder->string()))
                shell.allow_asset_folder(*folder);
        }
    }
    for (const auto& spec : start_windows) {
        if (auto created = shell.create_window(spec); !created)
            return fail("window " + spec.label + ": " + created.error());
        app.announce_window(spec.label);
    }
    return {};
}

void start_deep_links(Application& app) {
    if (auto* links = app.deep_links()) {
        const Application* handle = &app;
        links->set_listener([handle](const std::string& payload) { handle_deep_link_event(*handle, payload); });
        if (auto start = links->start_urls()) emit_deep_link_urls(app, *start);
    }
    if (auto registered = register_url_scheme(app); !registered) {
        diagnostics::log_event(diagnostics::LogCategory::Startup, diagnostics::LogLevel::Warn, "deep_links",
                               "the program's link scheme could not be registered",
                               diagnostics::PlatformCallFields{
                                   0, "register_url_scheme", diagnostics::OperationStatus::failed(registered.error())});
    }
}

}  // namespace orvi::app
