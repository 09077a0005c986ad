// The one handler of every window event: which windows really close and which only hide,
// when closing the last application window ends the program, when a window's pending edit is
// finished, when a running shortcut capture stops, and files dragged onto a window. Runs on
// the event loop's thread and never blocks: slow work goes to a task or to the lifecycle
// worker.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "shell/shell.hpp"

namespace orvi::app {
class Application;
}

namespace orvi::desktop {

using app::Application;

inline constexpr std::size_t kMaxDroppedFiles = 16;

// {"paths": [...], "type": "enter" | "drop"}; paths with invalid UTF-8 carry U+FFFD.
OrderedJson native_drop_payload(const std::vector<std::string>& paths, const char* type);

// Finishes the pending edits of a window that lost the focus or is asked to close; returns at
// once (none: nothing to finish).
using WindowEditsFinisher = std::function<void(const std::string& label)>;

void on_window_event(const Application& app, const std::string& label, shell::WindowEvent& event,
                     const WindowEditsFinisher& finish_edits = {});

}  // namespace orvi::desktop
