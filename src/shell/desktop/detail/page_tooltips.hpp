// The pages' tooltips. WebKit's own tooltip follows the pointer: it covered the control below
// the one it named and, by the screen's edge, was cut off. A script in each page sends the text
// of the `title` under the pointer with the boxes of the page's controls; the window shows it in
// a tooltip window of its own, placed by place_tooltip (beside the control, on the screen, clear
// of the other controls, outside a shaped window's shape). Main thread.
#pragma once

#include "shell/desktop/detail/desktop_window.hpp"

namespace orvi::shell::desktop {

// Puts the tooltip script into the window's page, follows what it sends and turns WebKit's own
// tooltips off (the window is the signals' data). Needs the window's view.
void follow_page_tooltips(DesktopWindow& w);

// Hides the window's tooltip, or destroys it with its window.
void hide_page_tooltip(DesktopWindow& w);
void destroy_page_tooltip(DesktopWindow& w);

}  // namespace orvi::shell::desktop
