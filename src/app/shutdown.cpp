#include "app/shutdown.hpp"

#include "app/application.hpp"
#include "crash_report/crash_report.hpp"
#include "diagnostics/diagnostics_log.hpp"

namespace orvi::app {

void shutdown_on_exit(Application& app) {
    (void)app;
    // First, so that a crash during the rest of the exit causes no restart.
    crash_report::write_supervisor_stop_marker();
    // Stopping the dictation run, releasing the local model and stopping the text insertion's
    // workers join here with the subsystems that own them.
    diagnostics::log_event(diagnostics::LogCategory::Startup, diagnostics::LogLevel::Info, "lifecycle", "app exiting",
                           diagnostics::WindowFields{"exit", "app"});
    if (diagnostics::installed_diagnostics_log()) diagnostics::flush_diagnostics_log();
}

}  // namespace orvi::app
