// The desktop backend of the application shell: GTK 3 windows each holding a WebKit web view.
// Pages come from the page protocol "orvi://localhost/<path>" (the built front end, with the
// content security policy) and local files from the asset protocol "asset://localhost/<path>"
// (only inside the asset scope). A page talks to the core through the script-message handler
// "orvi": the frames are those of the headless WebSocket channel; the calling window's label is
// the label of the web view the message arrived on, never anything the page sends. Events and
// replies reach the page as evaluated script.
//
// Threads: GTK runs on the thread that calls `run()` (before that, the thread that made the
// shell); members that touch windows run there, called elsewhere they wait for it (5 s).
// Invariants: a window's label names one live GTK window; a destroyed window's pending
// replies are dropped; after `exit` the loop ends and queued tasks are dropped.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>

#include "base/result.hpp"
#include "platform/platform.hpp"
#include "shell/detail/backend.hpp"
#include "shell/detail/shell.hpp"
#include "shell/detail/tray.hpp"

namespace orvi::shell {

// Whether GTK can open the display of this process (DISPLAY or WAYLAND_DISPLAY).
bool desktop_display_available();

// The program's icon in its icon theme folder; the default icon of every window.
inline constexpr const char* kAppIconName = "orvi-daruza";

struct DesktopShellConfig {
    std::filesystem::path web_root;
    std::string app_id = "de.orvi.typing";
    // A page that loaded but has not opened its channel after this long is loaded again (twice
    // at most in a row): a page that never starts would otherwise leave its window dead.
    std::chrono::milliseconds page_open_limit{15000};
    // A page whose web process ended on a full disk waits for room; the disk is looked at this often.
    std::chrono::milliseconds room_poll{2000};
};

class DesktopShell final : public Shell {
public:
    // Requires `desktop_display_available()`.
    explicit DesktopShell(DesktopShellConfig config);
    ~DesktopShell() override;
    DesktopShell(const DesktopShell&) = delete;
    DesktopShell& operator=(const DesktopShell&) = delete;

    // Registers the page and asset protocols; checks the web root. Calling it again is harmless.
    Status start();
    // The program's icon theme folder beside the pages (icons/ of the web root, holding
    // hicolor/scalable/apps/orvi-daruza.svg), set up by `start`; empty when the pages carry none.
    std::filesystem::path icon_theme_path() const;
    // See Backend::set_shell_command_handler.
    void set_shell_command_handler(InvokeHandler handler);

    Status create_window(const WindowSpec& spec) override;
    std::optional<WindowInfo> window(std::string_view label) const override;
    std::vector<WindowInfo> windows() const override;
    Status show_window(std::string_view label) override;
    Status hide_window(std::string_view label) override;
    Status focus_window(std::string_view label) override;
    Status minimize_window(std::string_view label) override;
    Status unminimize_window(std::string_view label) override;
    Status set_window_size(std::string_view label, double width, double height) override;
    Status set_always_on_top(std::string_view label, bool on_top) override;
    Status destroy_window(std::string_view label) override;
    Result<WindowFrame> window_frame(std::string_view label) const override;
    Status set_window_inner_size(std::string_view label, PhysicalSize size) override;
    Status set_window_size_limits(std::string_view label, PhysicalSize min, PhysicalSize max) override;
    Status set_window_position(std::string_view label, PhysicalPoint position) override;
    Status set_window_outer_rect(std::string_view label, PhysicalRect rect) override;
    Status set_window_focusable(std::string_view label, bool focusable) override;
    Result<PhysicalPoint> cursor_position() const override;
    Result<std::vector<MonitorInfo>> monitors() const override;
    Result<std::uint64_t> native_handle(std::string_view label) const override;

    void emit(const EventTarget& target, std::string_view event, const OrderedJson& payload) override;
    void set_invoke_handler(InvokeHandler handler) override;
    void set_window_event_handler(WindowEventHandler handler) override;
    Result<bool> request_close(std::string_view label) override;

    Status run_on_main_thread(std::function<void()> task, std::chrono::milliseconds limit) override;
    void post_to_main_thread(std::function<void()> task) override;
    bool on_main_thread() const override;

    void allow_asset_folder(const std::string& folder) override;
    ManagedState& state() override;

    int run() override;
    void exit(int code) override;

    // Hands the window to the window manager's move or resize, following the pointer while
    // its primary button is held. Only from a primary press on the window's page that is still
    // held (checked with the X server), with that press's time and place; else it fails and
    // nothing moves. Edges: "North", "South", "West", "East", "NorthWest",
    // "NorthEast", "SouthWest", "SouthEast".
    Status begin_move_drag(std::string_view label);
    Status begin_resize_drag(std::string_view label, std::string_view edge);
    double scale_factor(std::string_view label) const;

    // The X11 window id of a window (0 when it is not realised or not on X11), for tests and
    // screenshots.
    unsigned long native_id(std::string_view label) const;
    // Whether the window's page has opened its command channel.
    bool page_ready(std::string_view label) const;

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
    friend struct Impl;
};

// The indicator icon of the desktop's notification area (StatusNotifierItem through
// AppIndicator); its menu is a GTK menu.
std::unique_ptr<Tray> make_indicator_tray(DesktopShell& shell);
// Notifications through the desktop's notification service (libnotify).
std::unique_ptr<platform::Notifier> make_libnotify_notifier(DesktopShell& shell, const std::string& app_id);
// GTK's file chooser, shown modal on the main thread.
std::shared_ptr<platform::FileDialog> make_gtk_file_dialog(DesktopShell& shell);

// The desktop backend; fails when no display can be opened.
Result<std::unique_ptr<Backend>> make_desktop_backend(const BackendConfig& config);

}  // namespace orvi::shell
