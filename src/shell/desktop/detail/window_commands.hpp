// The shell's window commands ("plugin:window|…") that pages call for their own window: the
// chrome's drag, resize, minimise, show and hide, and the monitor and placement queries.
// Each acts on the calling window only; a "label" a page puts into the arguments is ignored.
#pragma once

#include <cstdint>

#include "shell/detail/invocation.hpp"
#include "shell/detail/shell.hpp"

namespace orvi::shell {
class DesktopShell;
}

namespace orvi::shell::desktop {

// Answers the invocation when its command is one of these (on the main thread); false for any
// other name, left unanswered.
bool answer_window_command(DesktopShell& shell, Invocation& invocation);

// The answers' records: {x, y}, {width, height} and a monitor {position, size, workArea,
// scaleFactor}.
OrderedJson point_json(std::int64_t x, std::int64_t y);
OrderedJson size_json(std::uint32_t width, std::uint32_t height);
OrderedJson monitor_json(const MonitorInfo& m);

}  // namespace orvi::shell::desktop
