// The desktop shell (see desktop_shell.hpp) put together from its parts (shell_impl.hpp): the
// display's opening, the shell's start and end, and its members that only hand on to a part.
#include "shell/desktop/desktop_shell.hpp"

#include <gtk/gtk.h>
#ifdef GDK_WINDOWING_X11
#include <gdk/gdkx.h>
// Xlib's macros would replace the names of the core's own types.
#undef Status
#undef None
#undef Bool
#endif

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <utility>

#include "base/ignore_result.hpp"
#include "platform/platform.hpp"
#include "shell/detail/channel_frames.hpp"
#include "shell/desktop/detail/shader_cache.hpp"
#include "shell/desktop/detail/shell_impl.hpp"

namespace orvi::shell {

namespace fs = std::filesystem;

bool desktop_display_available() {
    static const bool available = [] {
        // GTK's accessibility bridge and WebKit (its UI process, on the main thread, for the web
        // process it starts) each find the bus themselves with calls that wait 25 and 30 s: both
        // are given the address found here. When no accessibility bus answers, the bridge is left
        // out and the address names a socket that cannot exist, which every reader (WebKit's web
        // process as well, through the environment it inherits) fails to reach at once.
        if (const char* off = std::getenv("NO_AT_BRIDGE"); !off || std::string_view(off) != "1") {
            if (auto bus = platform::probe_accessibility_bus()) {
                ::setenv("AT_SPI_BUS_ADDRESS", bus->c_str(), 0);
            } else {
                std::fprintf(stderr, "orvi-daruza: accessibility bridge off: %s\n", bus.error().c_str());
                ::setenv("NO_AT_BRIDGE", "1", 1);
                ::setenv("AT_SPI_BUS_ADDRESS", platform::kNoAccessibilityBusAddress, 1);
            }
        }
        // Before anything draws or starts a web process (see shader_cache.hpp).
        desktop::keep_shader_cache_from_full_disk();
        // Only X11 for now: the insertion, shortcut and screenshot paths all speak X11.
        gdk_set_allowed_backends("x11");
        if (gtk_init_check(nullptr, nullptr) == FALSE) return false;
        platform::guard_toolkit_x11_errors(gdk_x11_display_get_xdisplay(gdk_display_get_default()));
        return true;
    }();
    return available;
}

DesktopShell::DesktopShell(DesktopShellConfig config) : impl_(std::make_unique<Impl>(*this, std::move(config))) {}

DesktopShell::~DesktopShell() {
    // Frames still being read are finished first; what they post is dropped with the queue.
    impl_->channel.stop();
    impl_->handlers.set_window_events(nullptr);
    for (const auto& label : impl_->windows.labels())
        ignore_result(impl_->window_host.destroy(label), "a window that is already gone needs no destroying");
    impl_->loop.close();
    impl_->keeper.stop();
}

Status DesktopShell::start() {
    Impl& d = *impl_;
    if (d.started) return {};
    if (!desktop_display_available()) return fail("no display to open windows on");
    ORVI_CHECK(d.pages.find_root());
    desktop::log_shader_cache_note();
    const fs::path icons = d.pages.web_root() / "icons";
    std::error_code ec;
    if (fs::is_regular_file(icons / "hicolor" / "scalable" / "apps" / (std::string(kAppIconName) + ".svg"), ec)) {
        d.icon_theme = icons;
        gtk_icon_theme_append_search_path(gtk_icon_theme_get_default(), icons.c_str());
        gtk_window_set_default_icon_name(kAppIconName);
    }
    d.pages.open(d.app_id);
    d.keeper.watch_disks(d.pages.data_dir(), d.pages.cache_dir());
    d.started = true;
    return {};
}

fs::path DesktopShell::icon_theme_path() const { return impl_->icon_theme; }

void DesktopShell::set_shell_command_handler(InvokeHandler handler) {
    impl_->handlers.set_shell_command(std::move(handler));
}

void DesktopShell::set_invoke_handler(InvokeHandler handler) { impl_->handlers.set_invoke(std::move(handler)); }

void DesktopShell::set_window_event_handler(WindowEventHandler handler) {
    impl_->handlers.set_window_events(std::move(handler));
}

void DesktopShell::emit(const EventTarget& target, std::string_view event, const OrderedJson& payload) {
    impl_->channel.send_event(target, event_frame(event, payload));
}

Status DesktopShell::run_on_main_thread(std::function<void()> task, std::chrono::milliseconds limit) {
    return impl_->loop.on_main_wait(std::move(task), limit);
}

void DesktopShell::post_to_main_thread(std::function<void()> task) { impl_->loop.post(std::move(task)); }

bool DesktopShell::on_main_thread() const { return impl_->loop.on_main(); }

void DesktopShell::allow_asset_folder(const std::string& folder) { impl_->pages.assets().allow(folder); }

ManagedState& DesktopShell::state() { return impl_->state; }

int DesktopShell::run() { return impl_->loop.run(); }

void DesktopShell::exit(int code) { impl_->loop.exit(code); }

}  // namespace orvi::shell
