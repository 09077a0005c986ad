// The headless backend of the application shell: no real windows, a loopback HTTP + WebSocket
// server through which pages (a browser, or tests) attach to window records, and a main loop
// run on the thread that calls `run()`.
//
// Threads: the main thread runs queued tasks and every invocation handler call; the network
// thread serves requests and connections; the other members may be called from any thread.
// Invariants: the main queue runs tasks in the order they were posted; a task whose
// `run_on_main_thread` caller gave up waiting never runs; once `exit` is called the loop ends
// after the task in progress and the server is stopped for good.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <thread>

#include "platform/platform.hpp"
#include "shell/headless/detail/http_files.hpp"
#include "shell/headless/detail/window_registry.hpp"
#include "shell/detail/shell.hpp"

namespace orvi::shell {

namespace headless {
class Server;
}

struct HeadlessShellConfig {
    // The built front end (e.g. web/dist), served by the page protocol.
    std::filesystem::path web_root;
    // Source of the windows' tokens; must outlive the shell.
    platform::RandomSource& random;
    // 0 binds an ephemeral port.
    std::uint16_t port = 0;
};

class HeadlessShell final : public Shell {
public:
    explicit HeadlessShell(HeadlessShellConfig config);
    ~HeadlessShell() override;
    HeadlessShell(const HeadlessShell&) = delete;
    HeadlessShell& operator=(const HeadlessShell&) = delete;

    // Binds 127.0.0.1 and starts the network thread. Calling it again is harmless.
    Status start();
    // "http://127.0.0.1:<port>"; the port is 0 before `start`.
    std::string origin() const;
    std::uint16_t port() const;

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
    // Only while a browser has the window's page open and connected.
    bool window_page_open(std::string_view label) const override;

    Result<WindowFrame> window_frame(std::string_view label) const override;
    Status set_window_inner_size(std::string_view label, PhysicalSize size) override;
    Status set_window_size_limits(std::string_view label, PhysicalSize min, PhysicalSize max) override;
    Status set_window_position(std::string_view label, PhysicalPoint position) override;
    Status set_window_outer_rect(std::string_view label, PhysicalRect rect) override;
    Status set_window_focusable(std::string_view label, bool focusable) override;
    Result<PhysicalPoint> cursor_position() const override;
    Result<std::vector<MonitorInfo>> monitors() const override;
    // The simulated desktop's monitors and pointer (tests; see WindowRegistry::set_desktop).
    void set_desktop(std::vector<MonitorInfo> monitors, PhysicalPoint pointer);

    void emit(const EventTarget& target, std::string_view event, const OrderedJson& payload) override;
    void set_invoke_handler(InvokeHandler handler) override;
    // The handler of the shell's own commands ("plugin:…") that this shell does not answer
    // itself; it sees only what the access table grants the calling window.
    void set_shell_command_handler(InvokeHandler handler);
    // Focus changes, destruction, close requests and file drags reach it on the main thread.
    void set_window_event_handler(WindowEventHandler handler) override;
    Result<bool> request_close(std::string_view label) override;
    // A drag of files over a window (what the desktop reports; headless, tests drive it).
    void drag_files(std::string_view label, WindowEvent::Kind kind, std::vector<std::string> paths);

    Status run_on_main_thread(std::function<void()> task, std::chrono::milliseconds limit) override;
    void post_to_main_thread(std::function<void()> task) override;
    bool on_main_thread() const override;

    void allow_asset_folder(const std::string& folder) override;
    ManagedState& state() override { return state_; }

    // The calling thread becomes the main thread until `exit`.
    int run() override;
    void exit(int code) override;

private:
    void dispatch(Invocation invocation);  // on the main thread
    // Calls the window-event handler on the main thread (at once when called there).
    void fire_window_event(std::string label, WindowEvent event);
    void stop_server();

    std::filesystem::path web_root_;
    std::uint16_t requested_port_;
    headless::WindowRegistry windows_;
    headless::AssetScope asset_scope_;
    ManagedState state_;
    std::shared_ptr<headless::Server> server_;
    mutable std::mutex server_mutex_;  // guards setting and reading `server_`

    mutable std::mutex handler_mutex_;
    InvokeHandler handler_;
    InvokeHandler shell_command_handler_;
    WindowEventHandler window_handler_;

    std::atomic<std::thread::id> main_thread_;
    std::mutex main_mutex_;
    std::condition_variable main_wake_;
    std::deque<std::function<void()>> main_queue_;
    bool exit_requested_ = false;
    int exit_code_ = 0;
};

}  // namespace orvi::shell
