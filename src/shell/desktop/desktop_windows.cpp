// Opening, showing and closing the shell's windows and their GTK signals (see
// desktop_windows.hpp), and the shell's members that make, list, show and close windows.
#include "shell/desktop/detail/desktop_windows.hpp"

#include <cmath>
#include <string>
#include <utility>
#include <vector>

#include "base/ignore_result.hpp"
#include "shell/desktop/detail/context_menu.hpp"
#include "shell/desktop/detail/page_tooltips.hpp"
#include "shell/desktop/detail/shell_impl.hpp"
#include "shell/desktop/detail/window_placement.hpp"
#include "shell/desktop/detail/window_shape.hpp"
#include "shell/headless/detail/window_registry.hpp"

namespace orvi::shell {

namespace desktop {

namespace {

// The built-in menu keeps only the editing and copying items that fit the click's target.
gboolean on_context_menu(WebKitWebView*, WebKitContextMenu* menu, GdkEvent*, WebKitHitTestResult* hit, gpointer) {
    // TRUE keeps WebKit from showing the menu at all; FALSE lets it show what the filter has left
    // in it.
    return filter_webkit_context_menu(menu, hit) ? TRUE : FALSE;
}

}  // namespace

// Runs `change` on the main thread with the window of that label. The lookup is part of the task,
// so the window is looked up and changed in one go, with no other main-thread task destroying it
// in between. `find` has released the table's mutex by then, which leaves `change` free to lock
// it.
Status DesktopWindows::call(std::string_view label, std::function<Status(DesktopWindow&)> change) {
    // Stands as the answer unless the window is found; only then does the result of `change`
    // replace it.
    Status outcome = fail(headless::window_gone_text(label));
    const std::string name(label);
    ORVI_CHECK(impl_.loop.on_main_wait(
        [&] {
            DesktopWindow* w = impl_.windows.find(name);
            if (w) outcome = change(*w);
        },
        kWindowCallLimit));
    return outcome;
}

// Runs on the main thread. The three checks come before any GTK object is made, so a refused spec
// leaves nothing to undo. After them the order matters: the content manager must exist before the
// view that is built with it, and the visual must be chosen before the window is realised.
Status DesktopWindows::create(const WindowSpec& spec) {
    if (spec.label.empty()) return fail("a window label must not be empty");
    // The table would drop a second window of the same label without an error, so the duplicate is
    // refused here.
    if (impl_.windows.find(spec.label)) return fail("a window with the label `" + spec.label + "` already exists");
    if (!impl_.started) return fail("the desktop shell is not started");
    std::unique_ptr<DesktopWindow> owned = new_window(spec);
    DesktopWindow* w = owned.get();
    const bool transparent = make_gtk_window(*w);
    make_content(*w, transparent);
    make_view(*w, transparent);
    connect_signals(*w);
    // A window the user cannot resize takes its child's size: the view asks for the spec's.
    if (!spec.resizable) {
        gtk_widget_set_size_request(GTK_WIDGET(w->view), static_cast<int>(w->width), static_cast<int>(w->height));
    }
    gtk_container_add(GTK_CONTAINER(w->window), GTK_WIDGET(w->view));
    gtk_widget_show(GTK_WIDGET(w->view));
    // Realising creates the window's X11 window now, so a window that starts hidden has one too.
    gtk_widget_realize(w->window);

    const std::string uri = page_address(spec.url);
    // The window enters the table before its page starts to load, so a lookup by label made for
    // the page finds it. `w` stays valid after the move: only the ownership changes hands, the
    // object stays where it is.
    impl_.windows.add(std::move(owned));
    w->last_uri = uri;
    webkit_web_view_load_uri(w->view, uri.c_str());
    if (spec.visible) show(*w);
    return {};
}

std::unique_ptr<DesktopWindow> DesktopWindows::new_window(const WindowSpec& spec) {
    auto w = std::make_unique<DesktopWindow>();
    w->impl = &impl_;
    w->spec = spec;
    w->always_on_top = spec.always_on_top;
    // A limit that is missing or negative is stored as 0. All four must be set before `clamp` is
    // called on the size below.
    w->min_width = std::max(0.0, spec.min_width.value_or(0));
    w->min_height = std::max(0.0, spec.min_height.value_or(0));
    w->max_width = std::max(0.0, spec.max_width.value_or(0));
    w->max_height = std::max(0.0, spec.max_height.value_or(0));
    w->width = spec.width;
    w->height = spec.height;
    w->clamp(w->width, w->height);
    // Whole pixels, as the window gets them.
    w->width = std::max(1.0, std::round(w->width));
    w->height = std::max(1.0, std::round(w->height));
    return w;
}

// Sets the window up from its spec without showing it. The result tells `make_content` and
// `make_view` whether the window may be transparent: the spec must ask for it and the screen must
// composite.
bool DesktopWindows::make_gtk_window(DesktopWindow& w) {
    const WindowSpec& spec = w.spec;
    GtkWindow* window = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
    w.window = GTK_WIDGET(window);
    gtk_window_set_title(window, spec.title.c_str());
    gtk_window_set_default_size(window, static_cast<int>(w.width), static_cast<int>(w.height));
    apply_size_limits(w);
    gtk_window_set_decorated(window, spec.decorations);
    gtk_window_set_resizable(window, spec.resizable);
    gtk_window_set_keep_above(window, spec.always_on_top);
    gtk_window_set_accept_focus(window, spec.focusable);
    // Taking the focus on appearing needs both wishes: a spec with `focus` true and `focusable`
    // false opens without it.
    gtk_window_set_focus_on_map(window, spec.focus && spec.focusable);
    gtk_window_set_skip_taskbar_hint(window, spec.skip_taskbar);
    gtk_window_set_skip_pager_hint(window, spec.skip_taskbar);
    if (spec.center) gtk_window_set_position(window, GTK_WIN_POS_CENTER);
    if (!spec.focusable) gtk_window_set_type_hint(window, GDK_WINDOW_TYPE_HINT_UTILITY);
    // Transparent where the screen composites; an opaque background elsewhere.
    const bool transparent = spec.transparent && gdk_screen_is_composited(gtk_widget_get_screen(w.window));
    if (transparent) {
        if (GdkVisual* rgba = gdk_screen_get_rgba_visual(gtk_widget_get_screen(w.window))) {
            // GTK uses the visual when it realises the window, which `create` does later. Being
            // app-paintable keeps GTK from painting the theme's background behind the page.
            gtk_widget_set_visual(w.window, rgba);
            gtk_widget_set_app_paintable(w.window, TRUE);
        }
    }
    return transparent;
}

void DesktopWindows::make_content(DesktopWindow& w, bool transparent) {
    // This reference is the window's own and is given back in `destroy`. The channel is opened on
    // the manager before any view uses it, so the first page already loads with it in place.
    w.content = webkit_user_content_manager_new();
    impl_.channel.open(w);
    // Without compositing the transparent margins would show as an opaque box: the window
    // takes the shape of what the page draws instead.
    if (w.spec.transparent && !transparent) follow_page_shape(w);
}

// Builds the view with its content manager, process and settings given at construction, since
// WebKit takes the manager, the related view and the context only then. Needs `w.window` and
// `w.content` to be set.
void DesktopWindows::make_view(DesktopWindow& w, bool transparent) {
    // All windows show the program's own pages: one web process serves them all (a view
    // related to an open one shares its process) instead of one process per window.
    WebKitWebView* related = impl_.windows.any_view();
    // The settings go in with the view: its page starts with them.
    WebKitSettings* settings = webkit_settings_new();
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
    webkit_settings_set_allow_file_access_from_file_urls(settings, FALSE);
    webkit_settings_set_allow_universal_access_from_file_urls(settings, FALSE);
    webkit_settings_set_enable_developer_extras(settings, FALSE);
    webkit_settings_set_enable_back_forward_navigation_gestures(settings, FALSE);
    // The variable only has to exist; its value is not looked at, so an empty one switches the
    // console output on as well.
    webkit_settings_set_enable_write_console_messages_to_stdout(settings, g_getenv("ORVI_WEBVIEW_CONSOLE") != nullptr);
    if (impl_.pages.draw_without_compositing()) {
        webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    }
    // A related view takes its web context from the view it is related to, so the context is named
    // only when no other view is open.
    w.view = related ? WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", related,
                                                    "user-content-manager", w.content, "settings", settings, nullptr))
                     : WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", impl_.pages.context(),
                                                    "user-content-manager", w.content, "settings", settings, nullptr));
    // The view holds its own reference to the settings.
    g_object_unref(settings);
    // WebKit zooms pages by the desktop's text scale (GDK_DPI_SCALE, Xft.dpi) on top of the zoom
    // level; a window sized to its page takes that back.
    if (!w.spec.follow_text_scale) {
        // At 144 dpi WebKit would enlarge the page 1.5 times; a zoom of 96 / 144, about 0.67,
        // brings it back to 1. GDK reports -1 when no resolution is set, and the zoom is then left
        // alone.
        const double dpi = gdk_screen_get_resolution(gtk_widget_get_screen(w.window));
        if (dpi > 0) webkit_web_view_set_zoom_level(w.view, 96.0 / dpi);
    }
    if (transparent) {
        const GdkRGBA clear{0, 0, 0, 0};
        webkit_web_view_set_background_color(w.view, &clear);
    }
}

// Handlers connected here get `w` as their data, and `destroy` disconnects by that pointer. A new
// handler must pass it too, or it would outlive the window. They run ahead of the widget's default
// handler, which goes on when they return FALSE.
void DesktopWindows::connect_signals(DesktopWindow& w) {
    WebPages::keep_on_pages(w.view, &w);
    g_signal_connect(w.view, "context-menu", G_CALLBACK(on_context_menu), &w);
    impl_.keeper.keep(w);
    g_signal_connect(w.view, "drag-data-received", G_CALLBACK(on_drag_data), &w);
    g_signal_connect(w.view, "drag-drop", G_CALLBACK(on_drag_drop), &w);
    g_signal_connect(w.view, "button-press-event", G_CALLBACK(on_button), &w);
    g_signal_connect(w.view, "button-release-event", G_CALLBACK(on_button), &w);
    g_signal_connect(w.window, "delete-event", G_CALLBACK(on_delete), &w);
    g_signal_connect(w.window, "focus-in-event", G_CALLBACK(on_focus), &w);
    g_signal_connect(w.window, "focus-out-event", G_CALLBACK(on_focus), &w);
    g_signal_connect(w.window, "window-state-event", G_CALLBACK(on_state), &w);
    g_signal_connect(w.window, "configure-event", G_CALLBACK(on_configure), &w);
    follow_page_tooltips(w);
}

void DesktopWindows::show(DesktopWindow& w) {
    gtk_widget_show(w.window);
    if (w.spec.focus && w.spec.focusable) gtk_window_present(GTK_WINDOW(w.window));
    w.shown_once = true;
    // Locked only after the GTK calls: `on_focus`, `on_state` and `on_configure` take the same
    // mutex, and a signal delivered during such a call would otherwise block this thread on its
    // own lock.
    std::lock_guard<std::mutex> lk(impl_.windows.mutex);
    w.visible = true;
}

// Must run on the main thread. The window leaves the table first, so nothing reached from the
// steps below can find it again, and a second call for the label fails. `gone` keeps the object
// alive until the event has been fired.
Status DesktopWindows::destroy(std::string_view label) {
    std::unique_ptr<DesktopWindow> gone = impl_.windows.take(label);
    if (!gone) return fail(headless::window_gone_text(label));
    PageKeeper::stop_open_watch(*gone);
    // Disconnected before the widgets go, so that tearing them down cannot call a handler of this
    // window.
    g_signal_handlers_disconnect_by_data(gone->window, gone.get());
    g_signal_handlers_disconnect_by_data(gone->view, gone.get());
    g_signal_handlers_disconnect_by_data(gone->content, gone.get());
    PageChannel::close(*gone);
    destroy_page_tooltip(*gone);
    gtk_widget_destroy(gone->window);
    g_object_unref(gone->content);
    WindowEvent event{WindowEvent::Kind::Destroyed, {}, false};
    // Fired last: a handler that lists the windows no longer sees this one.
    impl_.handlers.fire(gone->spec.label, event);
    return {};
}

// --- window signals (main thread) ------------------------------------------------------------

gboolean DesktopWindows::on_delete(GtkWidget*, GdkEvent*, gpointer data) {
    auto* w = static_cast<DesktopWindow*>(data);
    DesktopShell::Impl* impl = w->impl;
    // The event's handler may destroy the window itself, which frees `w`. What is needed
    // afterwards is therefore copied first, and `w` is not touched again; the destroy below then
    // merely finds the label gone.
    const std::string label = w->spec.label;
    WindowEvent event{WindowEvent::Kind::CloseRequested, {}, false};
    impl->handlers.fire(label, event);
    if (!event.prevent_close) {
        ignore_result(impl->window_host.destroy(label), "a window that is already gone needs no destroying");
    }
    return TRUE;  // destruction is ours, never GTK's
}

gboolean DesktopWindows::on_focus(GtkWidget*, GdkEventFocus* focus, gpointer data) {
    auto* w = static_cast<DesktopWindow*>(data);
    {
        // The lock ends before the event is fired, so a handler may ask for `windows()` or
        // `page_ready`, which lock the same mutex.
        std::lock_guard<std::mutex> lk(w->impl->windows.mutex);
        w->focused = focus->in != 0;
    }
    WindowEvent event{focus->in ? WindowEvent::Kind::Focused : WindowEvent::Kind::Unfocused, {}, false};
    w->impl->handlers.fire(w->spec.label, event);
    return FALSE;
}

gboolean DesktopWindows::on_state(GtkWidget*, GdkEventWindowState* event, gpointer data) {
    auto* w = static_cast<DesktopWindow*>(data);
    std::lock_guard<std::mutex> lk(w->impl->windows.mutex);
    // The event carries the whole new state, so this one line both sets and clears the flag. It
    // also catches minimising done through the window manager rather than through the shell.
    w->minimized = (event->new_window_state & GDK_WINDOW_STATE_ICONIFIED) != 0;
    return FALSE;
}

gboolean DesktopWindows::on_configure(GtkWidget*, GdkEventConfigure* event, gpointer data) {
    auto* w = static_cast<DesktopWindow*>(data);
    std::lock_guard<std::mutex> lk(w->impl->windows.mutex);
    // Follows resizing by the user and the window manager too, so `info` gives the present size
    // rather than the spec's.
    w->width = event->width;
    w->height = event->height;
    return FALSE;
}

// Files dropped from a file manager: the page sees no paths of them (the web engine keeps
// them from pages), so the drop reaches the core from here, as the window's drop. It is
// sent once this event is done, after WebKit (whose handler runs next) has handed the drop
// to the page: the page decides where it landed.
void DesktopWindows::on_drag_data(GtkWidget*, GdkDragContext*, gint, gint, GtkSelectionData* selection, guint, guint,
                                  gpointer data) {
    auto* w = static_cast<DesktopWindow*>(data);
    // Null when the dragged data holds no URIs, plain text for instance.
    gchar** uris = selection ? gtk_selection_data_get_uris(selection) : nullptr;
    if (!uris) return;
    std::vector<std::string> files;
    for (gchar** uri = uris; *uri; ++uri) {
        if (gchar* file = g_filename_from_uri(*uri, nullptr, nullptr)) {
            files.emplace_back(file);
            g_free(file);
        }
    }
    g_strfreev(uris);
    // Replaces the list instead of adding to it, so data delivered twice during one drag does not
    // list its files twice.
    w->dragged_files = std::move(files);
}

gboolean DesktopWindows::on_drag_drop(GtkWidget*, GdkDragContext*, gint, gint, guint, gpointer data) {
    auto* w = static_cast<DesktopWindow*>(data);
    // Taking the list out leaves it empty for the next drag, so files are reported for one drop
    // only.
    std::vector<std::string> files = std::exchange(w->dragged_files, {});
    if (files.empty()) return FALSE;
    DesktopShell::Impl* impl = w->impl;
    // The task carries the label, not `w`: the window may be destroyed before the task runs, and
    // the lookup then ends it quietly.
    impl->loop.post([impl, label = w->spec.label, files = std::move(files)]() mutable {
        if (!impl->windows.find(label)) return;
        WindowEvent event{WindowEvent::Kind::Drop, std::move(files), false};
        impl->handlers.fire(label, event);
    });
    return FALSE;
}

// Runs before the view's own handler, which still gets every press and release.
gboolean DesktopWindows::on_button(GtkWidget*, GdkEventButton* event, gpointer data) {
    auto* w = static_cast<DesktopWindow*>(data);
    // Only the primary button counts. GTK reports a double click as an extra event of another
    // type, which matches neither branch and so leaves the record of the press alone.
    if (event->button != 1) return FALSE;
    if (event->type == GDK_BUTTON_PRESS) {
        w->press = DesktopWindow::Press{true, event->time, static_cast<int>(std::lround(event->x_root)),
                                        static_cast<int>(std::lround(event->y_root))};
    } else if (event->type == GDK_BUTTON_RELEASE) {
        // Only the flag is cleared; the time and place of the last press stay.
        w->press.held = false;
    }
    return FALSE;
}

}  // namespace desktop

using desktop::DesktopWindow;
using desktop::kWindowCallLimit;

Status DesktopShell::create_window(const WindowSpec& spec) {
    Status outcome = fail("window not created");
    ORVI_CHECK(impl_->loop.on_main_wait([&] { outcome = impl_->window_host.create(spec); }, kWindowCallLimit));
    return outcome;
}

// Answered from the table under its mutex, so this and the two members below need no trip to the
// main thread.
std::optional<WindowInfo> DesktopShell::window(std::string_view label) const { return impl_->windows.info(label); }

std::vector<WindowInfo> DesktopShell::windows() const { return impl_->windows.infos(); }

bool DesktopShell::page_ready(std::string_view label) const { return impl_->windows.page_ready(label); }

Status DesktopShell::show_window(std::string_view label) {
    return impl_->window_host.call(label, [this](DesktopWindow& w) -> Status {
        // `w.minimized` is not cleared here; `on_state` does that when the window's state changes.
        if (w.minimized) gtk_window_deiconify(GTK_WINDOW(w.window));
        impl_->window_host.show(w);
        return {};
    });
}

Status DesktopShell::hide_window(std::string_view label) {
    return impl_->window_host.call(label, [this](DesktopWindow& w) -> Status {
        gtk_widget_hide(w.window);
        std::lock_guard<std::mutex> lk(impl_->windows.mutex);
        w.visible = false;
        // A hidden window cannot hold the focus, so the flag is cleared at once rather than when a
        // focus signal comes.
        w.focused = false;
        return {};
    });
}

Status DesktopShell::focus_window(std::string_view label) {
    return impl_->window_host.call(label, [](DesktopWindow& w) -> Status {
        // A window that takes no focus is left as it is, and the call still succeeds.
        if (!w.spec.focusable) return {};
        gtk_window_present(GTK_WINDOW(w.window));
        return {};
    });
}

Status DesktopShell::minimize_window(std::string_view label) {
    return impl_->window_host.call(label, [this](DesktopWindow& w) -> Status {
        gtk_window_iconify(GTK_WINDOW(w.window));
        std::lock_guard<std::mutex> lk(impl_->windows.mutex);
        // Noted at once, so a caller sees the change as soon as the call returns; `on_state`
        // writes what the window manager reports later.
        w.minimized = true;
        w.focused = false;
        return {};
    });
}

Status DesktopShell::unminimize_window(std::string_view label) {
    return impl_->window_host.call(label, [this](DesktopWindow& w) -> Status {
        gtk_window_deiconify(GTK_WINDOW(w.window));
        std::lock_guard<std::mutex> lk(impl_->windows.mutex);
        w.minimized = false;
        return {};
    });
}

Status DesktopShell::set_always_on_top(std::string_view label, bool on_top) {
    return impl_->window_host.call(label, [&, this](DesktopWindow& w) -> Status {
        gtk_window_set_keep_above(GTK_WINDOW(w.window), on_top);
        std::lock_guard<std::mutex> lk(impl_->windows.mutex);
        // Records what was asked for; keeping a window above others is a request that the window
        // manager may not follow.
        w.always_on_top = on_top;
        return {};
    });
}

Status DesktopShell::set_window_focusable(std::string_view label, bool focusable) {
    return impl_->window_host.call(label, [&](DesktopWindow& w) -> Status {
        gtk_window_set_accept_focus(GTK_WINDOW(w.window), focusable);
        gtk_window_set_focus_on_map(GTK_WINDOW(w.window), focusable && w.spec.focus);
        // The spec is updated as well because `show` and `focus_window` read it: a window made
        // focusable here can be presented from then on.
        w.spec.focusable = focusable;
        return {};
    });
}

// Destroys without firing CloseRequested, so no handler can prevent it; `request_close` is the way
// that asks first.
Status DesktopShell::destroy_window(std::string_view label) {
    Status outcome = fail(headless::window_gone_text(label));
    const std::string name(label);
    ORVI_CHECK(impl_->loop.on_main_wait([&] { outcome = impl_->window_host.destroy(name); }, kWindowCallLimit));
    return outcome;
}

// Gives false when a handler kept the window open and true once it is destroyed; an unknown label
// is a failure, not false.
Result<bool> DesktopShell::request_close(std::string_view label) {
    if (!window(label)) return fail(headless::window_gone_text(label));
    bool prevented = false;
    const std::string name(label);
    ORVI_CHECK(impl_->loop.on_main_wait(
        [&] {
            WindowEvent event{WindowEvent::Kind::CloseRequested, {}, false};
            impl_->handlers.fire(name, event);
            // The handler answers through the event itself, so the flag is read after `fire` has
            // returned. With no objection it stays false and the window is destroyed below.
            prevented = event.prevent_close;
        },
        kWindowCallLimit));
    if (prevented) return false;
    ORVI_CHECK(destroy_window(label));
    return true;
}

}  // namespace orvi::shell
