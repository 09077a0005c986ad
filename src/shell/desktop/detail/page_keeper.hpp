// Keeps each window's page running. A loaded page that does not open its channel in time is
// loaded again (twice at most in a row). A page whose web process ended is loaded again at the
// address it was at (its route), unless the process ended three times within a minute; on a
// full disk it waits until the web engine's disks have room again. A page loaded again in a
// window the user has seen is told so ("restored=1"), and leaves the window as it is.
// Main thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>

#include "shell/desktop/detail/desktop_window.hpp"

namespace orvi::shell::desktop {

// The address with the query parameter that tells a page it was loaded again after its web
// process ended; its fragment (the page's route) stays last.
std::string with_restored_mark(const std::string& uri);

class PageKeeper {
public:
    PageKeeper(WindowTable& windows, std::chrono::milliseconds open_limit, std::chrono::milliseconds room_poll)
        : windows_(windows), open_limit_(open_limit), room_poll_(room_poll) {}
    PageKeeper(const PageKeeper&) = delete;
    PageKeeper& operator=(const PageKeeper&) = delete;

    // The folders of the web engine's data and caches, whose disks a page may wait for.
    void watch_disks(std::filesystem::path data_dir, std::filesystem::path cache_dir);
    // Follows the loads of a new window's view (the window is the signals' data).
    void keep(DesktopWindow& w);
    static void stop_open_watch(DesktopWindow& w);
    // Ends the wait for room.
    void stop();

private:
    static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data);
    static gboolean on_load_failed(WebKitWebView*, WebKitLoadEvent, gchar* uri, GError* error, gpointer data);
    static void on_uri(WebKitWebView* view, GParamSpec*, gpointer data);
    static void on_web_process_gone(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer data);
    static gboolean on_open_overdue(gpointer data);
    static gboolean on_room_tick(gpointer data);
    static void load_again(DesktopWindow& w);

    void watch_open(DesktopWindow& w);
    void wait_for_room(DesktopWindow& w, const std::string& what);
    void watch_room();
    // The least free room on the disks of the web engine's data and caches.
    std::uint64_t web_data_room() const;

    WindowTable& windows_;
    std::chrono::milliseconds open_limit_;
    std::chrono::milliseconds room_poll_;
    std::filesystem::path data_dir_;
    std::filesystem::path cache_dir_;
    guint room_watch_ = 0;
};

}  // namespace orvi::shell::desktop
