/*
 * Starts the background parts that text insertion relies on, and stops foreground tracking again.
 * A start or stop that fails is logged as a startup warning and then passed over, so neither
 * function reports an error to its caller.
 */
#include "insertion/detail/watchers.hpp"

#include "diagnostics/diagnostics.hpp"
#include "insertion/detail/insertion_context.hpp"
#include "insertion/detail/post_read_status.hpp"
#include "insertion/detail/service.hpp"
#include "platform/platform.hpp"
#include "shell/shell.hpp"

namespace orvi::insertion {

namespace {

// Gives the start failures one shape: the message says what is missing, while the error text goes
// into the status field.
void log_startup_warning(std::string module, std::string message, std::string name, const std::string& error) {
    diagnostics::log_event(
        diagnostics::LogCategory::Startup, diagnostics::LogLevel::Warn, std::move(module), std::move(message),
        diagnostics::PlatformCallFields{0, std::move(name), diagnostics::OperationStatus::failed(error)});
}

}  // namespace

void start_insertion_watchers(shell::Shell& shell, InsertionService& service) {
    // The steps do not depend on each other's success: with the context worker missing, the
    // post-read observer and the tracking are still started.
    if (auto worker = ensure_insertion_context_worker(shell.state(), service, platform::atspi_accessibility_factory());
        !worker) {
        log_startup_warning("insertion_context", "insertion context worker could not start", "insertion_context_start",
                            worker.error());
    }
    if (auto observer = start_post_read_observer(service, shell, platform::atspi_accessibility_factory()); !observer) {
        log_startup_warning("dictionary-postread", "post-read observer could not start", "post_read_start",
                            observer.error());
    }
    // Hands over the window in front at this moment before tracking begins; with no such window
    // the step is skipped without a warning.
    if (auto front = service.desktop().windows.foreground_window()) service.remember_external_foreground(*front);
    if (auto tracking = service.start_foreground_tracking(); !tracking) {
        log_startup_warning("platform_helpers", "one or more Windows platform helpers are unavailable",
                            "platform_helpers_init", tracking.error());
    }
}

void stop_foreground_tracker(InsertionService& service) {
    if (auto stopped = service.stop_foreground_tracking(); !stopped) {
        diagnostics::log_event(diagnostics::LogCategory::Startup, diagnostics::LogLevel::Warn, "foreground_tracking",
                               "current external window tracking did not shut down cleanly",
                               diagnostics::PlatformCallFields{0, "foreground_tracking_shutdown",
                                                               diagnostics::OperationStatus::failed(stopped.error())});
    }
}

}  // namespace orvi::insertion
