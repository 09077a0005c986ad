// A window's size, its limits and its place on the desktop. The core speaks physical pixels,
// GTK logical ones (the physical divided by the window's or monitor's scale).
#pragma once

#include "shell/desktop/detail/desktop_window.hpp"

namespace orvi::shell::desktop {

// The window's inner size becomes (wd, ht) logical pixels, kept within its limits.
void resize_window(DesktopWindow& w, WindowTable& windows, double wd, double ht);
// The limits as the window manager's size hints; a fixed-size window is held by its child's size.
void apply_size_limits(DesktopWindow& w);

}  // namespace orvi::shell::desktop
