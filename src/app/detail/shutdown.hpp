// The exit path: runs once, after the event loop's final exit event. Tells the crash
// supervisor that this exit is orderly before anything else, stops the work that could outlive
// the windows, records the exit and flushes the log. No step stops a later one, and every step
// has a time limit: the exit watch logs a step that overran (its name and how long it took) and
// ends the process itself once the path cannot go on.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace orvi::app {

class Application;

namespace exit_limits {
using std::chrono::milliseconds;
inline constexpr milliseconds kStopMarker{1000};
// A stop under way finishes within it (its audio is finalised and stored).
inline constexpr milliseconds kDictation{2500};
inline constexpr milliseconds kLocalModel{1500};
inline constexpr milliseconds kInsertionContext{500};
// The observer's stop and its status writer's flush wait up to 2 s each on their own.
inline constexpr milliseconds kPostRead{4500};
// The tracker's stop waits up to 1 s on its own.
inline constexpr milliseconds kForegroundTracker{1500};
inline constexpr milliseconds kLogFlush{2500};
// Each step after the log flush: the window worker, the runtime, the single-instance listener,
// the release of everything the application built.
inline constexpr milliseconds kTeardownStep{3000};
// The runtime's blocking jobs get 2.5 s to finish (the application's states are released next).
inline constexpr milliseconds kRuntimeDrain{2500};
inline constexpr milliseconds kRuntime{4000};
// From a signal's exit request to the end of the event loop (a loop stuck in a call to a display
// server that stopped answering never gets to the exit).
inline constexpr milliseconds kEventLoop{3000};
// From the end of the event loop to the end of the process, whatever the steps do.
inline constexpr milliseconds kTotal{10000};
}  // namespace exit_limits

// Watches the exit path from its first step to the end of the process. A step runs on the
// calling thread (`step`) or on a thread of its own (`step_apart`); one that ends after its limit
// is logged ("exit step overran", its name and duration). A step on the calling thread still
// running at its limit, or the path still running at the total limit, is logged ("exit step did
// not end in time") and the process ends at once with the exit code. A step apart still running
// at its limit is logged the same way and left behind; the path goes on without it, and
// `finish` then ends the process instead of releasing what that step may still use.
class ExitWatch {
public:
    // Ends the process with `code`; the default is std::_Exit.
    using Ender = std::function<void(int code)>;

    explicit ExitWatch(int code, std::chrono::milliseconds total = exit_limits::kTotal, Ender end = {});
    // Stops watching; the process goes on as it pleases.
    ~ExitWatch();
    ExitWatch(const ExitWatch&) = delete;
    ExitWatch& operator=(const ExitWatch&) = delete;

    int code() const;
    void step(const std::string& name, std::chrono::milliseconds limit, const std::function<void()>& run);
    // Answers whether the step ended within its limit.
    bool step_apart(const std::string& name, std::chrono::milliseconds limit, std::function<void()> run);
    // Opens a step that ends with the next `begin` or `finish` (for destructors at a scope's end).
    void begin(const std::string& name, std::chrono::milliseconds limit);
    // A step apart was left behind.
    bool left_steps_behind() const;
    // Ends the open step. When a step apart was left behind, ends the process (after flushing the
    // log) instead of returning.
    void finish();
    // From now on the watch outlives this object: the process's own end (static destructors)
    // stays bounded by the total limit, without logging.
    void cover_process_end();

    struct State;

private:
    std::shared_ptr<State> state_;
};

// What the exit path stops, each step absent when there is nothing to stop.
struct ExitWork {
    // Ends a dictation in progress: a stop under way finishes, a recording is kept for the next
    // start, the pill hidden, the run released.
    std::function<void()> stop_dictation;
    // Releases the loaded local model (and ends the resource watchers).
    std::function<void()> release_local_model;
    // Tells the insertion-context worker to stop, without waiting.
    std::function<void()> stop_insertion_context;
    // Stops the post-read observer and flushes its status writer.
    std::function<void()> stop_post_read;
    // Stops the foreground tracker; logs when it did not stop cleanly.
    std::function<void()> stop_foreground_tracker;
};

// The exit path's steps in their order, each under `watch`: the stop marker first, the work of
// `work`, "app exiting", the log flush.
void shutdown_on_exit(ExitWatch& watch, const ExitWork& work);

}  // namespace orvi::app
