// One window of the desktop shell and the table of them by label. A window holds what the
// core asked for, its GTK and WebKit objects (main thread only) and the state the queries read
// (under the table's lock).
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/detail/channel_shares.hpp"
#include "shell/desktop/desktop_shell.hpp"

namespace orvi::shell::desktop {

struct DesktopWindow {
    DesktopShell::Impl* impl = nullptr;
    WindowSpec spec;
    std::uint64_t id = 0;
    GtkWidget* window = nullptr;
    WebKitWebView* view = nullptr;
    WebKitUserContentManager* content = nullptr;
    bool ready = false;
    bool load_failed = false;
    // Calls a page sent while its channel was not open, dropped: told once a document.
    bool told_dropped = false;
    // The page's frames taken in and not yet acted on (main thread), and the room of other
    // pages' events the page has not run yet (kept by the runs still under way).
    WaitingFrames waiting;
    std::shared_ptr<EmitShares> emit_shares = std::make_shared<EmitShares>();
    // The wait for a loaded page to open its channel, and how often in a row it was loaded
    // again for not opening it.
    guint open_watch = 0;
    int open_reloads = 0;
    // The local files of the drag over the view (WebKit fetches its data while it moves).
    std::vector<std::string> dragged_files;
    // The page's address as it last was (its fragment included), loaded again when the web
    // process dies; when the web process died lately (a page that crashes it is not loaded again
    // and again).
    std::string last_uri;
    std::deque<std::chrono::steady_clock::time_point> process_ends;
    // Its web process ended on a full disk: the page is loaded again once there is room.
    bool waiting_for_room = false;
    // Shown at least once: a page loaded again after its process ended leaves it as it is.
    bool shown_once = false;
    // The last primary-button press on the view while it is held: a page's move or resize of
    // the window starts from it, never from a press already released.
    struct Press {
        bool held = false;
        guint32 time = 0;
        int x_root = 0;
        int y_root = 0;
    } press;
    // The page's tooltip window and its text (page_tooltips.hpp), made when first shown.
    GtkWidget* tip = nullptr;
    GtkWidget* tip_label = nullptr;
    bool visible = false;
    bool focused = false;
    bool minimized = false;
    bool always_on_top = false;
    // The inner size asked for or last configured, logical pixels.
    double width = 0;
    double height = 0;
    // Limits of the inner size, logical pixels; 0 is no upper limit.
    double min_width = 0;
    double min_height = 0;
    double max_width = 0;
    double max_height = 0;

    void clamp(double& wd, double& ht) const {
        if (max_width > 0) wd = std::min(wd, max_width);
        if (max_height > 0) ht = std::min(ht, max_height);
        wd = std::max(wd, min_width);
        ht = std::max(ht, min_height);
    }
};

// The windows by label. The map and the windows' query fields are under `mutex`; the windows'
// GTK objects are used on the main thread only.
class WindowTable {
public:
    mutable std::mutex mutex;

    DesktopWindow* find(std::string_view label);
    DesktopWindow* find_id(std::uint64_t id);
    // The windows `keep` picks, in label order.
    std::vector<DesktopWindow*> select(const std::function<bool(const DesktopWindow&)>& keep);
    // The windows whose page has opened its channel and that the target names.
    std::vector<DesktopWindow*> ready_for(const EventTarget& target);
    // The view of some window, for a new view to share its web process; none without windows.
    WebKitWebView* any_view();
    std::vector<std::string> labels() const;

    // Gives the window its id and takes it in under its label.
    void add(std::unique_ptr<DesktopWindow> window);
    // The window taken out; none when no window has the label.
    std::unique_ptr<DesktopWindow> take(std::string_view label);

    std::optional<WindowInfo> info(std::string_view label) const;
    // In the order the windows were made.
    std::vector<WindowInfo> infos() const;
    bool page_ready(std::string_view label) const;

private:
    static WindowInfo describe(const DesktopWindow& w);

    std::map<std::string, std::unique_ptr<DesktopWindow>, std::less<>> windows_;
    std::uint64_t next_id_ = 1;
};

// Puts `script` into the window's page at the start of each document and hands what the page
// posts to window.webkit.messageHandlers.<handler> to `on_message` (the window is its data).
void add_page_script(DesktopWindow& w, const char* script, const char* handler, GCallback on_message);

}  // namespace orvi::shell::desktop
