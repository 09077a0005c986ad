// The insertion service's watchers over the desktop, as the running program starts and stops
// them: the insertion-context worker, the post-read observer and the foreground tracking.
#pragma once

namespace orvi::shell {
class Shell;
}

namespace orvi::insertion {

class InsertionService;

// Set-up: the insertion-context worker and the post-read observer over AT-SPI, then the
// foreground tracking, started once the window in front is remembered. A watcher that cannot
// start is logged as a start-up warning; the others start all the same.
void start_insertion_watchers(shell::Shell& shell, InsertionService& service);

// Exit path: the foreground tracking stops, waiting at most 1 s; a stop that fails is logged.
void stop_foreground_tracker(InsertionService& service);

}  // namespace orvi::insertion
