#include "app/shutdown.hpp"

#include "app/application.hpp"
#include "crash_report/crash_report.hpp"
#include "diagnostics/diagnostics_log.hpp"

namespace orvi::app {

void shutdown_on_exit(Application& app, const std::function<void()>& stop_workers) {
    (void)app;
    // First, so that a crash during the rest of the exit causes no restart.
    crash_report::write_supervisor_stop_marker();
    // Stopping the dictation run and releasing the local model join here with the subsystems
    // that own them.
    if (stop_workers) stop_workers();
    diagnostics::log_event(diagnostics::LogCategory::Startup, diagnostics::LogLevel::Info, "lifecycle", "app exiting",
                           diagnostics::WindowFields{"exit", "app"});
    if (diagnostics::installed_diagnostics_log()) diagnostics::flush_diagnostics_log();
}

}  // namespace orvi::app
