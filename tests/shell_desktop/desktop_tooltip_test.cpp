// The pages' tooltips: where place_tooltip puts one, and on a real WebKit page under Xvfb the
// tooltip window the pointer's rest on an element with a `title` brings (WebKit's own stays
// away), read from the GTK window on screen.
#pragma push_macro("None")
#pragma push_macro("Status")
#pragma push_macro("Bool")
#undef None
#undef Status
#undef Bool
#include <gtk/gtk.h>

#include "shell/desktop/detail/tooltip_place.hpp"
#pragma pop_macro("Bool")
#pragma pop_macro("Status")
#pragma pop_macro("None")

#include "desktop_fixture.hpp"

namespace orvi::shell::test {
namespace {

using desktop::parse_tip_request;
using desktop::place_tooltip;
using desktop::TipRect;
using desktop::TipRequest;

// The expected corners follow from a gap of 6 pixels between tooltip and box and from keeping the
// tooltip on the screen. Below is taken first, then above, then the right, as soon as a place is
// clear of the avoided boxes.
TEST(TooltipPlace, BesideTheControlOnTheScreenAndClearOfTheOthers) {
    const TipRect screen{0, 0, 1000, 800};
    struct Case {
        const char* name;
        TipRect target;
        std::vector<TipRect> avoid;
        double x, y;  // where a 120 × 24 tooltip goes
    };
    // The first control's middle is x 120, so a tooltip 120 wide starts at 60, and y is 100 + 20 +
    // 6 = 126. At the left edge 15 - 60 = -45 becomes 0. At the bottom 806 would pass 800, so y is
    // 780 - 6 - 24 = 750. An avoided box around the control moves the side outwards: the pill at
    // the top gives 100 + 6 = 106, not 46.
    const Case cases[] = {
        {"below, centred on the control", {100, 100, 40, 20}, {}, 60, 126},
        {"a control at the screen's left edge keeps its text on the screen", {0, 100, 30, 20}, {}, 0, 126},
        {"at the screen's bottom: above", {100, 780, 40, 20}, {}, 60, 750},
        {"a row below the control: above it", {100, 100, 40, 20}, {{0, 124, 1000, 40}}, 60, 70},
        {"at the top with a row below: to the right", {0, 0, 30, 20}, {{0, 24, 1000, 40}}, 36, 0},
        {"a pill at the top: below the pill, not over its chips",
         {10, 10, 200, 30},
         {{0, 0, 360, 100}, {10, 50, 80, 30}},
         50,
         106},
        {"a pill at the bottom: above the pill", {10, 710, 200, 30}, {{0, 700, 360, 100}}, 50, 670},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto at = place_tooltip(c.target, 120, 24, screen, c.avoid);
        EXPECT_DOUBLE_EQ(at.x, c.x);
        EXPECT_DOUBLE_EQ(at.y, c.y);
    }
    // No side is clear: the control itself stays uncovered.
    const TipRect target{0, 0, 100, 30};
    // On this 240 × 60 screen the places below (y 36 to 60) and to the right (from x 106) would
    // fit, but avoided boxes take both; above and to the left there is no room.
    const auto at = place_tooltip(target, 120, 24, {0, 0, 240, 60}, {{0, 36, 240, 24}, {106, 0, 134, 30}});
    // The target starts at 0,0, so a corner past its right or its bottom edge is enough to leave
    // it uncovered.
    EXPECT_FALSE(at.x < target.right() && at.y < target.bottom()) << at.x << "," << at.y;
}

TEST(TooltipPlace, TheScriptsMessageIsReadOrRefused) {
    TipRequest r;
    // Boxes are x,y,width,height joined by semicolons, then a line break and the text. The first
    // box is the page, the second the control, the rest are to be avoided; of those, junk is
    // unreadable and 9,9,0,9 has no width, which leaves 5,6,7,8.
    ASSERT_TRUE(parse_tip_request("0,0,336,512;1,2,30,40;5,6,7,8;junk;9,9,0,9\nSettings", r));
    EXPECT_EQ(r.text, "Settings");
    EXPECT_DOUBLE_EQ(r.page.width, 336);
    EXPECT_DOUBLE_EQ(r.target.width, 30);
    ASSERT_EQ(r.avoid.size(), 1U) << "an unreadable or empty box is left out";
    EXPECT_DOUBLE_EQ(r.avoid[0].x, 5);
    // The leniency towards avoided boxes does not reach the control's box: missing, unreadable,
    // without width or NaN, it refuses the whole message, as a missing or blank text does.
    const char* refused[] = {"",
                             "0,0,9,9;1,2,30,40",
                             "0,0,9,9;1,2,30,40\n  ",
                             "1,2,30,40\nno control's box",
                             "0,0,9,9;x,2,30,40\ntext",
                             "0,0,9,9;1,2,0,40\ntext",
                             "0,0,9,9;nan,2,3,4\ntext"};
    for (const char* m : refused) EXPECT_FALSE(parse_tip_request(m, r)) << m;
    // Too many avoided boxes shorten the list to 64 but do not refuse the message.
    std::string many = "0,0,99,99;0,0,10,10";
    for (int i = 0; i < 100; ++i) many += ";1,1,1,1";
    ASSERT_TRUE(parse_tip_request(many + "\nt", r));
    EXPECT_EQ(r.avoid.size(), 64U);
}

struct ShownTip {
    std::string text;
    int x = 0, y = 0, width = 0, height = 0;
    bool webkit_tooltip = false;  // a GTK tooltip window of WebKit's is on screen
};

// Opens a borderless page window at the screen's origin, moves the X pointer over it and reads the
// process's toplevel windows on the main thread. With the window at 0,0 a page coordinate times
// the zoom is a screen coordinate, which the tests rely on.
class PageTooltips : public DesktopFixture {
public:
    using DesktopFixture::web;
    // Every page of the process zoomed by `zoom`; main thread.
    void zoom_pages(double zoom) {
        ASSERT_TRUE(shell->run_on_main_thread(
            [&] {
                GList* windows = gtk_window_list_toplevels();
                for (GList* w = windows; w; w = w->next) {
                    GtkWidget* child = GTK_IS_BIN(w->data) ? gtk_bin_get_child(GTK_BIN(w->data)) : nullptr;
                    if (child && G_TYPE_CHECK_INSTANCE_TYPE(child, g_type_from_name("WebKitWebView"))) {
                        g_object_set(child, "zoom-level", zoom, nullptr);
                    }
                }
                // GTK hands over the list but no references to the windows, so the list alone is
                // freed.
                g_list_free(windows);
            },
            kPageLimit));
        // Setting the property does not wait for the page to be drawn anew; pointing at it at once
        // could meet the old boxes.
        std::this_thread::sleep_for(300ms);
    }
    // The visible tooltip window of the process, and whether one of GTK's own is up; main thread.
    std::optional<ShownTip> shown() {
        std::optional<ShownTip> out;
        bool native = false;
        EXPECT_TRUE(shell->run_on_main_thread(
            [&] {
                GList* windows = gtk_window_list_toplevels();
                for (GList* w = windows; w; w = w->next) {
                    GtkWidget* widget = GTK_WIDGET(w->data);
                    // Toplevels that are hidden stay in GTK's list and must not count as shown.
                    if (!gtk_widget_get_visible(widget)) continue;
                    if (std::string_view(G_OBJECT_TYPE_NAME(widget)) == "GtkTooltipWindow") native = true;
                    if (std::string_view(gtk_widget_get_name(widget)) != "orvi-tip") continue;
                    ShownTip tip;
                    gtk_window_get_position(GTK_WINDOW(widget), &tip.x, &tip.y);
                    gtk_window_get_size(GTK_WINDOW(widget), &tip.width, &tip.height);
                    GtkWidget* label = gtk_bin_get_child(GTK_BIN(widget));
                    tip.text = gtk_label_get_text(GTK_LABEL(label));
                    out = tip;
                }
                g_list_free(windows);
            },
            kPageLimit));
        // Set after the walk because GTK's own window may come later in the list than ours. GTK's
        // window alone gives an empty result.
        if (out) out->webkit_tooltip = native;
        return out;
    }
    std::optional<ShownTip> rest_on(int x, int y) {
        const std::string& display = DesktopEnvironment::get().display();
        // The pointer moves once and then rests, since the rest brings the tooltip. If none is
        // seen within kPageLimit the result is empty and the caller's assertion reports it.
        EXPECT_EQ(orvi::test::xdotool(display, {"mousemove", std::to_string(x), std::to_string(y)}), 0);
        std::optional<ShownTip> tip;
        (void)eventually([&] { return (tip = shown()).has_value(); }, kPageLimit);
        return tip;
    }
    void open_at(const std::string& label, const std::string& page, int width, int height, bool shaped) {
        WindowSpec spec;
        spec.label = label;
        spec.url = page;
        spec.visible = true;
        spec.decorations = false;
        spec.transparent = shaped;
        spec.width = width;
        spec.height = height;
        spec.center = false;
        open_window(spec);
        ASSERT_TRUE(shell->set_window_position(label, {0, 0}));
        // A move takes effect some time after it is asked for, so the frame is polled; pointing
        // earlier could miss the control.
        ASSERT_TRUE(eventually([&] {
            auto f = shell->window_frame(label);
            return f && f->outer.x == 0 && f->outer.y == 0;
        }));
    }
};

// Edges that merely touch do not overlap: a tooltip starting at x 28 is beside a control that
// spans 0 to 28.
bool overlaps(const ShownTip& t, int x, int y, int width, int height) {
    return t.x < x + width && x < t.x + t.width && t.y < y + height && y < t.y + t.height;
}

// The gear at the screen's corner with a row below it; the page zoomed by `zoom` as WebKit zooms
// it for the text scale.
void corner_control_case(PageTooltips& t, double zoom) {
    // The gear has the screen's edge above and to the left, and the row leaves 6 pixels below it,
    // so the tooltip has to go to the right.
    write_text(t.web() / "tips.html",
               "<!doctype html><html><head><meta charset=utf-8><script src=\"probe.js\"></script></head>"
               "<body style=\"margin: 0; font: 14px sans-serif\">"
               "<button title=\"Einstellungen öffnen\" style=\"position: absolute; left: 0; top: 0; width: 28px;"
               " height: 28px\">⚙</button>"
               "<button style=\"position: absolute; left: 0; top: 34px; width: 400px; height: 40px\">first row</button>"
               "</body></html>");
    t.open_at("tips", "tips.html", 600, 300, false);
    // The window must be open before this, because zoom_pages changes the views it finds at that
    // moment.
    if (zoom != 1) t.zoom_pages(zoom);
    // At zoom 1.5 the gear's 28 pixels are drawn as 42, the row starts at 51 and is 600 wide, and
    // the pointer goes to 21,21.
    const auto px = [zoom](double css) { return static_cast<int>(css * zoom); };
    const auto tip = t.rest_on(px(14), px(14));
    ASSERT_TRUE(tip) << "no tooltip came";
    EXPECT_EQ(tip->text, "Einstellungen öffnen");
    EXPECT_FALSE(tip->webkit_tooltip) << "WebKit's own tooltip showed as well";
    EXPECT_GE(tip->x, 0);
    EXPECT_GE(tip->y, 0);
    EXPECT_FALSE(overlaps(*tip, 0, 0, px(28), px(28))) << "over the control: " << tip->x << "," << tip->y;
    EXPECT_FALSE(overlaps(*tip, 0, px(34), px(400), px(40))) << "over the row below: " << tip->x << "," << tip->y;

    // A press hides it until the pointer rests on something else.
    ASSERT_EQ(orvi::test::xdotool(DesktopEnvironment::get().display(), {"click", "1"}), 0);
    EXPECT_TRUE(eventually([&] { return !t.shown().has_value(); }, kPageLimit));
    // The check above shows that the tooltip went; this pause gives it time to return.
    std::this_thread::sleep_for(800ms);
    EXPECT_FALSE(t.shown().has_value()) << "it came back under the pointer that pressed";
}

TEST_F(PageTooltips, AControlAtTheScreensCornerGetsItsTipOnScreenAndOffTheRowBelow) { corner_control_case(*this, 1); }

TEST_F(PageTooltips, AZoomedPagesTipIsPlacedByWhatIsDrawn) { corner_control_case(*this, 1.5); }

TEST_F(PageTooltips, AShapedWindowsTipGoesOutsideItsShape) {
    // A pill: a text to click over its chips, the whole card the window's shape.
    write_text(web() / "pill.html",
               "<!doctype html><html><head><meta charset=utf-8><script src=\"probe.js\"></script></head>"
               "<body style=\"margin: 0; font: 14px sans-serif; background: transparent\">"
               "<div data-window-shape style=\"position: absolute; left: 0; top: 0; width: 360px; height: 100px;"
               " border-radius: 12px; background: #222\">"
               "<button title=\"Klicken zum Kopieren\" style=\"position: absolute; left: 10px; top: 8px;"
               " width: 300px; height: 30px\">Hallo Welt</button>"
               "<button style=\"position: absolute; left: 10px; top: 50px; width: 90px; height: 30px\">Verbessern</button>"
               "<button style=\"position: absolute; left: 110px; top: 50px; width: 90px; height: 30px\">Kürzen</button>"
               "</div></body></html>");
    open_at("status", "pill.html", 360, 100, true);
    const auto tip = rest_on(160, 20);
    ASSERT_TRUE(tip) << "no tooltip came";
    EXPECT_EQ(tip->text, "Klicken zum Kopieren");
    // The card is checked as a whole, so a tooltip in the free strip between the text and the
    // chips fails as well.
    EXPECT_FALSE(overlaps(*tip, 0, 0, 360, 100)) << "inside the pill: " << tip->x << "," << tip->y;
}

}  // namespace
}  // namespace orvi::shell::test
