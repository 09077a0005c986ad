// The exit path: runs once, after the event loop's final exit event. Tells the crash
// supervisor that this exit is orderly before anything else, stops the work that could outlive
// the windows, records the exit and flushes the log. No step stops a later one.
#pragma once

#include <functional>

namespace orvi::app {

class Application;

// `stop_workers` stops the subsystems' workers (the text insertion's among them) right after the
// stop marker is written and before the exit is logged.
void shutdown_on_exit(Application& app, const std::function<void()>& stop_workers = {});

}  // namespace orvi::app
