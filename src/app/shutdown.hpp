// The exit path: runs once, after the event loop's final exit event. Tells the crash
// supervisor that this exit is orderly before anything else, stops the work that could outlive
// the windows, records the exit and flushes the log. No step stops a later one.
#pragma once

namespace orvi::app {

class Application;

void shutdown_on_exit(Application& app);

}  // namespace orvi::app
