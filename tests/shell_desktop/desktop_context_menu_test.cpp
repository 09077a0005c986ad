// The web views' right-click menu on a real WebKit page under Xvfb: the press made with xdotool,
// the menu read from the GTK popup on screen (its items' labels, "|" for a separator).
#pragma push_macro("None")
#pragma push_macro("Status")
#pragma push_macro("Bool")
#undef None
#undef Status
#undef Bool
#include <gtk/gtk.h>
#pragma pop_macro("Bool")
#pragma pop_macro("Status")
#pragma pop_macro("None")

#include <atomic>

#include "desktop_fixture.hpp"

namespace orvi::shell::test {
namespace {

// Raised on the main thread and polled from the test's thread, hence atomic. It is never reset, so
// readers compare it with a value they took earlier.
std::atomic<int> menus_requested{0};

// Returning TRUE keeps the emission hook installed; FALSE would remove it after the first menu
// request and later presses would go uncounted.
gboolean count_menu_request(GSignalInvocationHint*, guint, const GValue*, gpointer) {
    ++menus_requested;
    return TRUE;
}

// Descends depth first, because an item's label may sit inside nested boxes; several labels are
// joined with a space. The list from GTK is the caller's to free, the widgets in it are not.
void collect_labels(GtkWidget* widget, std::string& out) {
    if (GTK_IS_LABEL(widget)) {
        if (!out.empty()) out += ' ';
        out += gtk_label_get_text(GTK_LABEL(widget));
    } else if (GTK_IS_CONTAINER(widget)) {
        GList* children = gtk_container_get_children(GTK_CONTAINER(widget));
        for (GList* c = children; c; c = c->next) collect_labels(GTK_WIDGET(c->data), out);
        g_list_free(children);
    }
}

// The visible popup menus of this process; main thread.
std::vector<GtkMenu*> shown_menus() {
    std::vector<GtkMenu*> menus;
    GList* windows = gtk_window_list_toplevels();
    // A GtkMenu pops up inside a toplevel window of its own, so it is found as that window's
    // child. The visibility test leaves out menus that exist but are not up.
    for (GList* w = windows; w; w = w->next) {
        GtkWidget* child = gtk_bin_get_child(GTK_BIN(w->data));
        if (child && GTK_IS_MENU(child) && gtk_widget_get_visible(child)) menus.push_back(GTK_MENU(child));
    }
    g_list_free(windows);
    return menus;
}

class ContextMenu : public DesktopFixture {
protected:
    void SetUp() override {
        DesktopFixture::SetUp();
        // A skip or fatal failure in the base SetUp returns only from that function, so it has to
        // be checked here before the shell is used.
        if (IsSkipped() || HasFatalFailure()) return;
        write_text(web() / "dot.png", tiny_png());
        write_text(web() / "menu.html",
                   "<!doctype html><html><head><meta charset=utf-8><script src=\"probe.js\"></script></head>"
                   "<body style=\"margin: 0; font: 20px sans-serif\">"
                   "<p style=\"position: absolute; left: 10px; top: 0; margin: 0\">plain words here</p>"
                   "<a href=\"index.html\" style=\"position: absolute; left: 10px; top: 50px\">a link</a>"
                   "<input style=\"position: absolute; left: 10px; top: 100px; width: 200px\">"
                   "<img src=\"dot.png\" style=\"position: absolute; left: 10px; top: 150px; width: 40px; height: 40px\">"
                   "</body></html>");
        WindowSpec spec;
        spec.label = "chat-1";
        spec.url = "menu.html";
        spec.visible = true;
        // Without a frame the page's origin is the window's origin, which lets right_click turn
        // page points into screen points by adding the window position.
        spec.decorations = false;
        spec.width = 320;
        spec.height = 240;
        spec.center = false;
        open_window(spec);
        ASSERT_TRUE(shell->set_window_position("chat-1", {40, 50}));
        // The move takes effect asynchronously; a press sent before it would land beside the
        // intended element.
        ASSERT_TRUE(eventually([&] { return shell->window_frame("chat-1")->outer.x == 40; }));
        // Done after the page has opened, since g_type_from_name only finds a type that is already
        // registered. The hook sees the signal of every web view, not just this window's.
        ASSERT_TRUE(shell->run_on_main_thread(
            [this] {
                hook = g_signal_add_emission_hook(g_signal_lookup("context-menu", g_type_from_name("WebKitWebView")), 0,
                                                  count_menu_request, nullptr, nullptr);
            },
            kPageLimit));
    }
    void TearDown() override {
        // The hook has to go before the base TearDown, which ends the main loop this job runs on.
        // The process outlives the shell, so a hook left behind would count along in later tests.
        // After a skipped SetUp there is no shell and nothing to remove.
        if (shell && hook != 0) {
            (void)shell->run_on_main_thread(
                [this] {
                    g_signal_remove_emission_hook(g_signal_lookup("context-menu", g_type_from_name("WebKitWebView")), hook);
                },
                kPageLimit);
        }
        DesktopFixture::TearDown();
    }

    // What the menu on screen offers after a right press at (x, y) of the page (after a double
    // press there that selects the word, with `select_first`); nothing when WebKit asked for a
    // menu and none was shown.
    std::optional<std::string> right_click(int x, int y, bool select_first) {
        const std::string& display = DesktopEnvironment::get().display();
        // The offsets are the window position set in SetUp: page point (30, 12) is pressed at (70,
        // 62) on the screen.
        const std::string at_x = std::to_string(40 + x), at_y = std::to_string(50 + y);
        if (select_first) {
            EXPECT_EQ(orvi::test::xdotool(display, {"mousemove", at_x, at_y, "click", "--repeat", "2", "1"}), 0);
        }
        // Read before the press, so a request that arrives while xdotool is still running is
        // counted.
        const int requested = menus_requested.load();
        EXPECT_EQ(orvi::test::xdotool(display, {"mousemove", at_x, at_y, "click", "3"}), 0);
        EXPECT_TRUE(eventually([&] { return menus_requested.load() > requested; }, kPageLimit)) << "WebKit asked for no menu";
        std::optional<std::string> shown;
        // The popup follows the signal within the same press; wait a little for it all the same.
        (void)eventually(
            [&] {
                std::optional<std::string> seen;
                (void)shell->run_on_main_thread(
                    [&] {
                        for (GtkMenu* menu : shown_menus()) {
                            std::string items;
                            GList* children = gtk_container_get_children(GTK_CONTAINER(menu));
                            for (GList* c = children; c; c = c->next) {
                                GtkWidget* item = GTK_WIDGET(c->data);
                                // Hidden items stay in the menu's child list but a user never sees
                                // them, so they are not reported.
                                if (!gtk_widget_get_visible(item)) continue;
                                std::string label;
                                if (GTK_IS_SEPARATOR_MENU_ITEM(item)) label = "|";
                                else collect_labels(item, label);
                                items += (items.empty() ? "" : ", ") + label;
                            }
                            g_list_free(children);
                            // A menu that is up but has no visible items gives an empty string,
                            // which stays distinct from no menu at all.
                            seen = items;
                            // Closes the popup once read, so that it neither takes the next case's
                            // press nor is mistaken for its menu.
                            gtk_menu_shell_deactivate(GTK_MENU_SHELL(menu));
                        }
                    },
                    kPageLimit);
                shown = seen;
                // Ends the wait at the first menu seen. A case that expects none uses up the whole
                // two seconds, which is what shows that no popup came late.
                return shown.has_value();
            },
            2s);
        return shown;
    }

    // Zero means no hook is installed; GLib's hook ids are never zero.
    gulong hook = 0;
};

TEST_F(ContextMenu, OnlyTheEditingAndCopyingItemsThatFitTheTargetAreShown) {
    struct Case {
        const char* name;
        int x, y;
        bool select_first;  // a double press selects the word first
        std::optional<std::string> shown;
    };
    // The points follow the absolute positions in menu.html: the image covers 10 to 50 across and
    // 150 to 190 down, so (25, 165) hits it. The selecting case comes last because all cases share
    // one page and its double press leaves a word selected, at the very point where the first case
    // expects no menu.
    const Case cases[] = {
        {"plain text", 30, 12, false, std::nullopt},
        {"empty area", 280, 220, false, std::nullopt},
        {"link", 20, 62, false, "Copy Link Location"},
        {"image", 25, 165, false, "Copy Image"},
        {"editable field", 50, 112, false, "Cut, Copy, Paste, |, Select All"},
        {"selected text", 30, 12, true, "Copy"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(right_click(c.x, c.y, c.select_first), c.shown);
    }
}

}  // namespace
}  // namespace orvi::shell::test
