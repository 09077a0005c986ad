// Opens, shows and closes the shell's windows: a GTK window holding one web view on the page
// protocol, set up from the window's spec, and the window's signals (close requests, focus,
// minimising, its size, files dropped on it, the view's primary press) turned into its state
// and its events to the core. Main thread; `call` from any thread.
#pragma once

#include <functional>
#include <memory>
#include <string_view>

#include "shell/desktop/detail/desktop_window.hpp"

namespace orvi::shell::desktop {

// How long a window call waits for the main thread.
inline constexpr auto kWindowCallLimit = std::chrono::seconds(5);

class DesktopWindows {
public:
    explicit DesktopWindows(DesktopShell::Impl& impl) : impl_(impl) {}
    DesktopWindows(const DesktopWindows&) = delete;
    DesktopWindows& operator=(const DesktopWindows&) = delete;

    Status create(const WindowSpec& spec);
    void show(DesktopWindow& w);
    Status destroy(std::string_view label);
    // Runs a window operation on the main thread and answers its status.
    Status call(std::string_view label, std::function<Status(DesktopWindow&)> change);

private:
    std::unique_ptr<DesktopWindow> new_window(const WindowSpec& spec);
    // The GTK window; whether it is transparent (the screen composites).
    bool make_gtk_window(DesktopWindow& w);
    void make_content(DesktopWindow& w, bool transparent);
    void make_view(DesktopWindow& w, bool transparent);
    void connect_signals(DesktopWindow& w);

    static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data);
    static gboolean on_focus(GtkWidget*, GdkEventFocus* focus, gpointer data);
    static gboolean on_state(GtkWidget*, GdkEventWindowState* event, gpointer data);
    static gboolean on_configure(GtkWidget*, GdkEventConfigure* event, gpointer data);
    static void on_drag_data(GtkWidget*, GdkDragContext*, gint, gint, GtkSelectionData* selection, guint, guint,
                             gpointer data);
    static gboolean on_drag_drop(GtkWidget*, GdkDragContext*, gint, gint, guint, gpointer data);
    static gboolean on_button(GtkWidget*, GdkEventButton* event, gpointer data);

    DesktopShell::Impl& impl_;
};

}  // namespace orvi::shell::desktop
