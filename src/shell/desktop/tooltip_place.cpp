// The placement of a page's tooltip (see tooltip_place.hpp).
#include "shell/desktop/detail/tooltip_place.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>

namespace orvi::shell::desktop {

namespace {

// Width and height need no isfinite: NaN fails `> 0` and infinity fails `< 1e5`. The bounds keep
// later sums and casts to int in range.
bool usable(const TipRect& r) {
    return std::isfinite(r.x) && std::isfinite(r.y) && r.width > 0 && r.height > 0 && r.width < 1e5 && r.height < 1e5 &&
           std::abs(r.x) < 1e6 && std::abs(r.y) < 1e6;
}

// Shared area in square pixels, exactly 0 for boxes that only touch: 0 to 10 against 6 to 20
// across, sharing 5 down, gives 4 * 5 = 20.
double overlap(const TipRect& a, const TipRect& b) {
    const double w = std::min(a.right(), b.right()) - std::max(a.x, b.x);
    const double h = std::min(a.bottom(), b.bottom()) - std::max(a.y, b.y);
    return w > 0 && h > 0 ? w * h : 0;
}

// `start` moved so that `length` fits in [lo, hi]; at `lo` when it cannot.
double fit(double start, double length, double lo, double hi) { return std::max(lo, std::min(start, hi - length)); }

}  // namespace

// Reads "0,0,800,600;10,20,50,30;70,20,50,30\nSave" as the page, the target, one box to avoid and
// the text "Save". On false, `out` may be partly filled and must not be used.
bool parse_tip_request(std::string_view message, TipRequest& out, std::size_t limit) {
    out = TipRequest{};
    const std::size_t newline = message.find('\n');
    if (newline == std::string_view::npos) return false;
    // Only the first newline separates, so the text may have lines of its own.
    out.text = std::string(message.substr(newline + 1));
    if (out.text.find_first_not_of(" \t\r\n") == std::string::npos) return false;
    std::string_view boxes = message.substr(0, newline);
    int read_boxes = 0;
    while (!boxes.empty()) {
        const std::size_t end = std::min(boxes.find(';'), boxes.size());
        const std::string part(boxes.substr(0, end));
        // Steps over the separator too; the clamp covers the last box, which has none.
        boxes.remove_prefix(std::min(end + 1, boxes.size()));
        TipRect r;
        const bool read =
            std::sscanf(part.c_str(), "%lf,%lf,%lf,%lf", &r.x, &r.y, &r.width, &r.height) == 4 && usable(r);
        if (read_boxes < 2) {
            // The page's box and the control's come first, or nothing is shown.
            if (!read) return false;
            (read_boxes == 0 ? out.page : out.target) = r;
            ++read_boxes;
        } else if (read && out.avoid.size() < limit) {
            // Unreadable boxes here are skipped, and those past the limit are dropped, since they
            // only refine the place.
            out.avoid.push_back(r);
        }
    }
    return read_boxes == 2;
}

// Tries four plain sides, then each side pushed past its obstacles. The first spot that covers
// nothing wins; failing that, the one with the lowest cost.
TipPoint place_tooltip(const TipRect& target, double width, double height, const TipRect& area,
                       const std::vector<TipRect>& avoid, double gap) {
    enum Side { kBelow, kAbove, kRight, kLeft };
    // Centred on the control: a target at 100, 40 wide, with a tooltip 80 wide gives 100 + 20 - 40
    // = 80.
    const double cx = target.x + target.width / 2 - width / 2;
    const double cy = target.y + target.height / 2 - height / 2;
    const auto at = [&](double x, double y) {
        // Clamping to the area can push the tooltip back over its target near an edge; the cost
        // then counts against that side.
        return TipRect{fit(x, width, area.x, area.right()), fit(y, height, area.y, area.bottom()), width, height};
    };
    const auto start = [&](Side side) {
        switch (side) {
            case kBelow: return at(cx, target.bottom() + gap);
            case kAbove: return at(cx, target.y - gap - height);
            case kRight: return at(target.right() + gap, cy);
            case kLeft: break;
        }
        return at(target.x - gap - width, cy);
    };
    // Covering the control costs more than covering any other box.
    const auto cost = [&](const TipRect& tip) {
        // One square pixel of the target weighs as much as a million of other boxes.
        double c = overlap(tip, target) * 1e6;
        for (const TipRect& r : avoid) c += overlap(tip, r);
        return c;
    };
    // The same side moved past the boxes it covers (the rows below a control, the pill around
    // its text), once and again.
    const auto past = [&](const TipRect& tip, Side side) {
        double x = tip.x, y = tip.y;
        for (const TipRect& r : avoid) {
            // Tests the tooltip's starting place, not the moved one, so the order of the boxes
            // does not matter: covering bottoms at 150 and 180 with a gap of 6 gives y 186. Boxes
            // met only after the move are left to the next step.
            if (overlap(tip, r) == 0) continue;
            if (side == kBelow) y = std::max(y, r.bottom() + gap);
            if (side == kAbove) y = std::min(y, r.y - gap - height);
            if (side == kRight) x = std::max(x, r.right() + gap);
            if (side == kLeft) x = std::min(x, r.x - gap - width);
        }
        return at(x, y);
    };
    TipRect best{};
    double best_cost = std::numeric_limits<double>::infinity();
    const auto consider = [&](const TipRect& tip) {
        const double c = cost(tip);
        // Strictly less, so on a tie the earlier side is kept.
        if (c < best_cost) {
            best_cost = c;
            best = tip;
        }
        return c == 0;
    };
    const Side sides[] = {kBelow, kAbove, kRight, kLeft};
    for (Side side : sides) {
        if (consider(start(side))) return {best.x, best.y};
    }
    for (Side side : sides) {
        TipRect tip = start(side);
        for (int step = 0; step < 2; ++step) {
            tip = past(tip, side);
            if (consider(tip)) return {best.x, best.y};
        }
    }
    return {best.x, best.y};
}

}  // namespace orvi::shell::desktop
