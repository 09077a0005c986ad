// The shape of a window that should be transparent on a screen without compositing (where its
// transparent margins would show as an opaque box): the window takes the shape of the page's
// elements marked `data-window-shape` (rounded rectangles), which a script in the page sends as
// "x,y,width,height,radius;..." in CSS pixels whenever their layout changes. Main thread.
#pragma once

#include "shell/desktop/detail/desktop_window.hpp"

namespace orvi::shell::desktop {

// Puts the shape script into the window's page and follows what it sends (the window is the
// signal's data).
void follow_page_shape(DesktopWindow& w);

}  // namespace orvi::shell::desktop
