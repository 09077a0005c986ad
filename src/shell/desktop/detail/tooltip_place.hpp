// Where a page's tooltip goes on the screen: beside the control it names, never over it, clear
// of the page's other controls where there is room, and inside the monitor's work area. Pure
// geometry in screen pixels; no GTK.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace orvi::shell::desktop {

struct TipRect {
    double x = 0, y = 0, width = 0, height = 0;
    double right() const { return x + width; }
    double bottom() const { return y + height; }
};

// What the page's tooltip script sends: the text, the page's own box (its size), the control's box
// and the boxes to keep clear of, in CSS pixels of the page. An empty message hides the tooltip.
struct TipRequest {
    std::string text;
    TipRect page;
    TipRect target;
    std::vector<TipRect> avoid;
};

// "x,y,w,h;x,y,w,h;...\n<text>": the page's box, the control's, then those to keep clear of (at
// most `limit`). Nothing when the message is empty or unreadable, or has no text.
bool parse_tip_request(std::string_view message, TipRequest& out, std::size_t limit = 64);

// The tooltip's top-left corner for a tooltip of `size` (width and height): below the control,
// above it, right of it or left of it, the first of these that is inside `area` and clear of
// the control and of `avoid`; where none is clear, the one inside `area` that covers least of
// `avoid` and never the control when that can be helped.
struct TipPoint {
    double x = 0, y = 0;
};
TipPoint place_tooltip(const TipRect& target, double width, double height, const TipRect& area,
                       const std::vector<TipRect>& avoid, double gap = 6);

}  // namespace orvi::shell::desktop
