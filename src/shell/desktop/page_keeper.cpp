// Keeps each window's page running (see page_keeper.hpp): the wait for a loaded page to open
// its channel, the end of its web process and the wait for room on the disk.
#include "shell/desktop/detail/page_keeper.hpp"

#include <algorithm>
#include <cstdio>
#include <string_view>
#include <utility>
#include <vector>

#include "diagnostics/diagnostics.hpp"
#include "shell/desktop/detail/page_protocols.hpp"
#include "shell/desktop/detail/shell_impl.hpp"
#include "shell/detail/disk_room.hpp"

namespace orvi::shell::desktop {

namespace {

constexpr std::string_view kRestoredMark = "restored=1";

const char* termination_word(WebKitWebProcessTerminationReason reason) {
    switch (reason) {
        case WEBKIT_WEB_PROCESS_CRASHED: return "crashed";
        case WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT: return "exceeded the memory limit";
        case WEBKIT_WEB_PROCESS_TERMINATED_BY_API: return "was ended by the program";
    }
    return "ended";
}

PageKeeper& keeper_of(DesktopWindow& w) { return w.impl->keeper; }

}  // namespace

std::string with_restored_mark(const std::string& uri) {
    const auto hash = uri.find('#');
    const std::string_view base = std::string_view(uri).substr(0, hash);
    const auto query = base.find('?');
    if (query != std::string_view::npos) {
        for (std::string_view rest = base.substr(query + 1); !rest.empty();) {
            const auto amp = rest.find('&');
            if (rest.substr(0, amp) == kRestoredMark) return uri;
            rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
        }
    }
    std::string out(base);
    out += query == std::string_view::npos ? '?' : '&';
    out += kRestoredMark;
    if (hash != std::string::npos) out += uri.substr(hash);
    return out;
}

void PageKeeper::watch_disks(std::filesystem::path data_dir, std::filesystem::path cache_dir) {
    data_dir_ = std::move(data_dir);
    cache_dir_ = std::move(cache_dir);
}

void PageKeeper::keep(DesktopWindow& w) {
    g_signal_connect(w.view, "web-process-terminated", G_CALLBACK(on_web_process_gone), &w);
    g_signal_connect(w.view, "load-changed", G_CALLBACK(on_load_changed), &w);
    g_signal_connect(w.view, "notify::uri", G_CALLBACK(on_uri), &w);
    g_signal_connect(w.view, "load-failed", G_CALLBACK(on_load_failed), &w);
}

void PageKeeper::stop() {
    if (room_watch_ != 0) g_source_remove(room_watch_);
    room_watch_ = 0;
}

// --- loads -----------------------------------------------------------------------------------

void PageKeeper::on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
    auto* w = static_cast<DesktopWindow*>(data);
    PageKeeper& self = keeper_of(*w);
    if (event == WEBKIT_LOAD_FINISHED) {
        if (!w->load_failed) {
            self.watch_open(*w);
            if (w->spec.on_page_load) w->spec.on_page_load();
        }
        return;
    }
    if (event != WEBKIT_LOAD_STARTED) return;
    stop_open_watch(*w);
    w->load_failed = false;
    w->told_dropped = false;
    // A new document opens its own channel.
    std::lock_guard<std::mutex> lk(self.windows_.mutex);
    w->ready = false;
}

gboolean PageKeeper::on_load_failed(WebKitWebView*, WebKitLoadEvent, gchar* uri, GError* error, gpointer data) {
    auto* w = static_cast<DesktopWindow*>(data);
    w->load_failed = true;
    std::fprintf(stderr, "window %s: the page %s did not load: %s\n", w->spec.label.c_str(), uri ? uri : "",
                 error ? error->message : "");
    return FALSE;
}

// The address the page is at, its fragment changes included.
void PageKeeper::on_uri(WebKitWebView* view, GParamSpec*, gpointer data) {
    auto* w = static_cast<DesktopWindow*>(data);
    const char* uri = webkit_web_view_get_uri(view);
    if (is_page_address(uri)) w->last_uri = uri;
}

// The page loaded again after its process ended. A window the user has seen keeps its
// place, its focus and whether it is shown: its page is told not to reveal it again.
void PageKeeper::load_again(DesktopWindow& w) {
    const std::string uri = w.shown_once ? with_restored_mark(w.last_uri) : w.last_uri;
    webkit_web_view_load_uri(w.view, uri.c_str());
}

// --- the wait for the channel ----------------------------------------------------------------

void PageKeeper::stop_open_watch(DesktopWindow& w) {
    if (w.open_watch != 0) g_source_remove(w.open_watch);
    w.open_watch = 0;
}

// Arms the wait for the loaded page to open its channel.
void PageKeeper::watch_open(DesktopWindow& w) {
    stop_open_watch(w);
    bool open = false;
    {
        std::lock_guard<std::mutex> lk(windows_.mutex);
        open = w.ready;
    }
    if (open) return;
    const auto limit = static_cast<guint>(std::max<std::int64_t>(1, open_limit_.count()));
    w.open_watch = g_timeout_add(limit, on_open_overdue, &w);
}

gboolean PageKeeper::on_open_overdue(gpointer data) {
    auto* w = static_cast<DesktopWindow*>(data);
    PageKeeper& self = keeper_of(*w);
    w->open_watch = 0;
    bool open = false;
    {
        std::lock_guard<std::mutex> lk(self.windows_.mutex);
        open = w->ready;
    }
    if (open) return G_SOURCE_REMOVE;
    const double seconds = static_cast<double>(self.open_limit_.count()) / 1000.0;
    const bool again = w->open_reloads < 2;
    char what_text[96];
    std::snprintf(what_text, sizeof what_text, "the page of the window did not open its channel within %g s", seconds);
    const std::string what = what_text;
    diagnostics::log_event(diagnostics::LogCategory::Window,
                           again ? diagnostics::LogLevel::Warn : diagnostics::LogLevel::Error, "window",
                           what + (again ? "; it is loaded again at " + w->last_uri
                                         : "; it is not loaded again (it did not open it after two loads)"),
                           diagnostics::WindowFields{"page-not-opened", w->spec.label});
    std::fprintf(stderr, "window %s: %s\n", w->spec.label.c_str(), what.c_str());
    if (!again) return G_SOURCE_REMOVE;
    ++w->open_reloads;
    if (!w->last_uri.empty()) {
        webkit_web_view_load_uri(w->view, w->last_uri.c_str());
    } else {
        webkit_web_view_reload(w->view);
    }
    return G_SOURCE_REMOVE;
}

// --- the end of the web process --------------------------------------------------------------

// The web process ended under the page: logged, and the page loaded again at the address
// it was at (its route), unless the process ended three times within a minute. On a full
// disk the next load would end as this one did: the page waits for room instead.
void PageKeeper::on_web_process_gone(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer data) {
    auto* w = static_cast<DesktopWindow*>(data);
    PageKeeper& self = keeper_of(*w);
    {
        std::lock_guard<std::mutex> lk(self.windows_.mutex);
        w->ready = false;
    }
    const std::string what = std::string("the web process of the window ") + termination_word(reason);
    // A disk near its end counts: the process may have freed a little as it died.
    if (self.web_data_room() < kRoomAgainBytes) return self.wait_for_room(*w, what);
    const auto now = std::chrono::steady_clock::now();
    while (!w->process_ends.empty() && now - w->process_ends.front() > std::chrono::minutes(1)) {
        w->process_ends.pop_front();
    }
    w->process_ends.push_back(now);
    const bool again = w->process_ends.size() < 3;
    diagnostics::log_event(diagnostics::LogCategory::Window,
                           again ? diagnostics::LogLevel::Warn : diagnostics::LogLevel::Error, "window",
                           what + (again ? "; its page is loaded again at " + w->last_uri
                                         : "; its page is not loaded again (three ends within a minute)"),
                           diagnostics::WindowFields{"web-process-ended", w->spec.label});
    std::fprintf(stderr, "window %s: %s\n", w->spec.label.c_str(), what.c_str());
    if (again) load_again(*w);
}

// --- the wait for room -----------------------------------------------------------------------

void PageKeeper::wait_for_room(DesktopWindow& w, const std::string& what) {
    w.waiting_for_room = true;
    diagnostics::log_event(diagnostics::LogCategory::Window, diagnostics::LogLevel::Warn, "window",
                           what + " on a full disk; its page is loaded again once there is room",
                           diagnostics::WindowFields{"web-process-ended", w.spec.label});
    std::fprintf(stderr, "window %s: %s on a full disk\n", w.spec.label.c_str(), what.c_str());
    watch_room();
}

std::uint64_t PageKeeper::web_data_room() const {
    const auto data = disk_room_bytes(data_dir_);
    const auto cache = disk_room_bytes(cache_dir_);
    return std::min(data.value_or(UINT64_MAX), cache.value_or(UINT64_MAX));
}

void PageKeeper::watch_room() {
    if (room_watch_ != 0) return;
    room_watch_ = g_timeout_add(static_cast<guint>(std::max<std::int64_t>(1, room_poll_.count())), on_room_tick, this);
}

// Once there is room again, the pages that waited for it are loaded again.
gboolean PageKeeper::on_room_tick(gpointer data) {
    auto* self = static_cast<PageKeeper*>(data);
    if (self->web_data_room() < kRoomAgainBytes) return G_SOURCE_CONTINUE;
    self->room_watch_ = 0;
    const std::vector<DesktopWindow*> waiting =
        self->windows_.select([](const DesktopWindow& w) { return w.waiting_for_room; });
    for (DesktopWindow* w : waiting) {
        w->waiting_for_room = false;
        w->process_ends.clear();
        diagnostics::log_event(diagnostics::LogCategory::Window, diagnostics::LogLevel::Info, "window",
                               "there is room on the disk again; the page is loaded again at " + w->last_uri,
                               diagnostics::WindowFields{"room-again", w->spec.label});
        std::fprintf(stderr, "window %s: there is room on the disk again; its page is loaded again\n",
                     w->spec.label.c_str());
        load_again(*w);
    }
    return G_SOURCE_REMOVE;
}

}  // namespace orvi::shell::desktop
