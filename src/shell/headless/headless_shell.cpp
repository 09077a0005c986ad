// The headless application shell (see headless_shell.hpp): window records, the main loop and
// the glue between the loopback server and the command handler.
#include "shell/headless/detail/headless_shell.hpp"

#include <cstdio>
#include <exception>

#include "shell/detail/acl.hpp"
#include "shell/detail/main_handoff.hpp"
#include "shell/headless/detail/server.hpp"

namespace orvi::shell {

namespace fs = std::filesystem;


// Runs the application without a display: window calls change the records in windows_, the
// loopback server carries page traffic, and a queue drained by run() stands for the main thread.
// An invocation reaches a server hook, is posted to that queue and answered through dispatch().
// Window events take the same queue unless fired on the main thread itself. Handlers are copied
// out under handler_mutex_ and called after it is released, so they may call back into the shell.
// A first start() must come before exit(), after which queued tasks are destroyed unrun.
HeadlessShell::HeadlessShell(HeadlessShellConfig config)
    : web_root_(std::move(config.web_root)),
      requested_port_(config.port),
      windows_(config.random),
      main_thread_(std::this_thread::get_id()) {}

// Stops the server first, since its hooks capture this object's address. exit_requested_ is set in
// the same locked step that empties the queue, so a task posted while the old ones are destroyed
// is refused.
HeadlessShell::~HeadlessShell() {
    stop_server();
    std::deque<std::function<void()>> pending;
    {
        std::lock_guard<std::mutex> lk(main_mutex_);
        exit_requested_ = true;
        // Swapped out so the tasks are destroyed without main_mutex_: one whose destructor posts
        // another task would lock the mutex a second time.
        pending.swap(main_queue_);
    }
    pending.clear();  // unanswered replies answer now, while the server still exists
    std::lock_guard<std::mutex> lk(server_mutex_);
    server_.reset();
}

// Does nothing once server_ is set. server_mutex_ is held throughout, so two concurrent calls
// cannot both start a server; it is taken before main_mutex_, and the two must not be nested the
// other way round.
Status HeadlessShell::start() {
    std::lock_guard<std::mutex> lk(server_mutex_);
    if (server_) return {};
    {
        std::lock_guard<std::mutex> main_lk(main_mutex_);
        if (exit_requested_) return fail("the shell has already exited");
    }
    std::error_code ec;
    // The server needs a canonical root: path_within() compares components, so a root named
    // through a symlink would match none of the canonical files below it.
    fs::path root = fs::canonical(web_root_, ec);
    if (ec || !fs::is_directory(root, ec)) return fail("the web root " + web_root_.string() + " is not a folder");

    headless::ServerConfig config;
    config.web_root = root;
    config.asset_scope = &asset_scope_;
    config.port = requested_port_;
    config.hooks.authenticate = [this](std::string_view token) { return windows_.authenticate(token); };
    config.hooks.window_alive = [this](std::uint64_t id) { return windows_.alive(id); };
    config.hooks.page_attached = [this](std::uint64_t id) {
        if (auto handler = windows_.page_load_handler(id)) handler();
    };
    config.hooks.invoke = [this](Invocation invocation) {
        post_to_main_thread([this, invocation = std::move(invocation)]() mutable { dispatch(std::move(invocation)); });
    };
    config.hooks.drop = [this](std::string label, std::vector<std::string> paths) {
        drag_files(label, WindowEvent::Kind::Drop, std::move(paths));
    };
    auto server = std::make_shared<headless::Server>(std::move(config));
    auto started = server->start();
    if (!started) return fail(std::move(started).error());
    // Stored only after a successful start, so a failed one leaves server_ empty and can be tried
    // again.
    server_ = std::move(server);
    return {};
}

std::uint16_t HeadlessShell::port() const {
    std::lock_guard<std::mutex> lk(server_mutex_);
    return server_ ? server_->port() : 0;
}

// Takes server_mutex_ through port(), so it must not be called with that mutex held. Before
// start() the port part is 0.
std::string HeadlessShell::origin() const { return "http://127.0.0.1:" + std::to_string(port()); }

Status HeadlessShell::create_window(const WindowSpec& spec) { return windows_.create(spec); }

bool HeadlessShell::window_page_open(std::string_view label) const {
    std::shared_ptr<headless::Server> server;
    {
        std::lock_guard<std::mutex> lk(server_mutex_);
        server = server_;
    }
    // The registry is asked first, so a destroyed window counts as closed whatever its connections
    // do; the origin stays empty because only the record's existence matters.
    return server && windows_.info(label, std::string()).has_value() && server->has_page(label);
}

std::optional<WindowInfo> HeadlessShell::window(std::string_view label) const {
    return windows_.info(label, origin());
}

std::vector<WindowInfo> HeadlessShell::windows() const { return windows_.all(origin()); }

Status HeadlessShell::show_window(std::string_view label) { return windows_.show(label); }
Status HeadlessShell::hide_window(std::string_view label) { return windows_.hide(label); }
// The registry moves the focus, so the old holder is looked up first. Going from main to settings
// fires Unfocused for main, then Focused for settings; focusing the focused window again fires
// nothing, and with no earlier holder only Focused is fired.
Status HeadlessShell::focus_window(std::string_view label) {
    std::optional<std::string> before;
    for (const auto& w : windows_.all(origin())) {
        if (w.focused) before = w.label;
    }
    ORVI_CHECK(windows_.focus(label));
    if (before && *before != label) fire_window_event(*before, WindowEvent{WindowEvent::Kind::Unfocused, {}, false});
    if (before != label) fire_window_event(std::string(label), WindowEvent{WindowEvent::Kind::Focused, {}, false});
    return {};
}
Status HeadlessShell::minimize_window(std::string_view label) { return windows_.minimize(label); }
Status HeadlessShell::unminimize_window(std::string_view label) { return windows_.unminimize(label); }

Status HeadlessShell::set_window_size(std::string_view label, double width, double height) {
    return windows_.set_size(label, width, height);
}

Status HeadlessShell::set_always_on_top(std::string_view label, bool on_top) {
    return windows_.set_always_on_top(label, on_top);
}

Result<WindowFrame> HeadlessShell::window_frame(std::string_view label) const { return windows_.frame(label); }
Status HeadlessShell::set_window_inner_size(std::string_view label, PhysicalSize size) {
    return windows_.set_inner_size(label, size);
}
Status HeadlessShell::set_window_size_limits(std::string_view label, PhysicalSize min, PhysicalSize max) {
    return windows_.set_size_limits(label, min, max);
}
Status HeadlessShell::set_window_position(std::string_view label, PhysicalPoint position) {
    return windows_.set_position(label, position);
}
Status HeadlessShell::set_window_outer_rect(std::string_view label, PhysicalRect rect) {
    return windows_.set_outer_rect(label, rect);
}
Status HeadlessShell::set_window_focusable(std::string_view label, bool focusable) {
    return windows_.set_focusable(label, focusable);
}
Result<PhysicalPoint> HeadlessShell::cursor_position() const { return windows_.pointer(); }
Result<std::vector<MonitorInfo>> HeadlessShell::monitors() const { return windows_.monitors(); }
void HeadlessShell::set_desktop(std::vector<MonitorInfo> monitors, PhysicalPoint pointer) {
    windows_.set_desktop(std::move(monitors), pointer);
}

// The record goes first: from then on the window's token and id no longer authenticate, so a page
// cannot reconnect once close_window() has closed its connections. Destroyed is fired last, when
// the record is already gone.
Status HeadlessShell::destroy_window(std::string_view label) {
    ORVI_TRY(std::uint64_t id, windows_.destroy(label));
    std::shared_ptr<headless::Server> server;
    {
        std::lock_guard<std::mutex> lk(server_mutex_);
        server = server_;
    }
    if (server) server->close_window(id);
    fire_window_event(std::string(label), WindowEvent{WindowEvent::Kind::Destroyed, {}, false});
    return {};
}

void HeadlessShell::set_window_event_handler(WindowEventHandler handler) {
    std::lock_guard<std::mutex> lk(handler_mutex_);
    window_handler_ = std::move(handler);
}

// On the main thread the handler runs before this returns, ahead of queued tasks. From other
// threads the event waits its turn, goes to the handler set at that moment, and is dropped if the
// shell has exited.
void HeadlessShell::fire_window_event(std::string label, WindowEvent event) {
    auto deliver = [this, label = std::move(label), event = std::move(event)]() mutable {
        WindowEventHandler handler;
        {
            std::lock_guard<std::mutex> lk(handler_mutex_);
            handler = window_handler_;
        }
        if (handler) handler(label, event);
    };
    if (on_main_thread()) {
        deliver();
    } else {
        post_to_main_thread(std::move(deliver));
    }
}

// True means the window was destroyed, false that the handler set prevent_close. With no handler
// nothing prevents the close. The handler's answer is needed here, so this waits for the main
// thread where fire_window_event() would only post.
Result<bool> HeadlessShell::request_close(std::string_view label) {
    if (!windows_.info(label, origin())) return fail(headless::window_gone_text(label));
    bool prevented = false;
    ORVI_CHECK(run_on_main_thread(
        [&] {
            WindowEventHandler handler;
            {
                std::lock_guard<std::mutex> lk(handler_mutex_);
                handler = window_handler_;
            }
            WindowEvent event{WindowEvent::Kind::CloseRequested, {}, false};
            if (handler) handler(std::string(label), event);
            prevented = event.prevent_close;
        },
        std::chrono::seconds(5)));
    if (prevented) return false;
    ORVI_CHECK(destroy_window(label));
    return true;
}

void HeadlessShell::drag_files(std::string_view label, WindowEvent::Kind kind, std::vector<std::string> paths) {
    fire_window_event(std::string(label), WindowEvent{kind, std::move(paths), false});
}

void HeadlessShell::emit(const EventTarget& target, std::string_view event, const OrderedJson& payload) {
    std::shared_ptr<headless::Server> server;
    {
        std::lock_guard<std::mutex> lk(server_mutex_);
        server = server_;
    }
    if (server) server->emit(target, event, payload);
}

void HeadlessShell::set_invoke_handler(InvokeHandler handler) {
    std::lock_guard<std::mutex> lk(handler_mutex_);
    handler_ = std::move(handler);
}

void HeadlessShell::set_shell_command_handler(InvokeHandler handler) {
    std::lock_guard<std::mutex> lk(handler_mutex_);
    shell_command_handler_ = std::move(handler);
}

// Routes by prefix: commands starting with plugin: go to shell_command_handler_, others to
// handler_. A handler returns true when it has taken the command; false, or no handler, leads to a
// rejection here, so the page is not left waiting.
void HeadlessShell::dispatch(Invocation invocation) {
    // Copied before the invocation is moved away, since a rejection still needs the reply and the
    // command text.
    const Reply reply = invocation.reply;
    const std::string command = invocation.command;
    const bool shell_command = command.starts_with("plugin:");
    InvokeHandler handler;
    {
        std::lock_guard<std::mutex> lk(handler_mutex_);
        handler = shell_command ? shell_command_handler_ : handler_;
    }
    // The shell's own commands: only those the access table grants the calling window reach
    // the handler; one it does not answer is refused as an ungranted one is.
    if (shell_command) {
        const bool granted = shell_command_allowed(command, invocation.window_label);
        if (!granted || !handler || !handler(std::move(invocation))) reply.reject(OrderedJson(acl_refusal_text(command)));
        return;
    }
    const bool known = handler && handler(std::move(invocation));
    if (!known) reply.reject(OrderedJson(command_not_found_text(command)));
}

void HeadlessShell::post_to_main_thread(std::function<void()> task) {
    {
        std::lock_guard<std::mutex> lk(main_mutex_);
        if (!exit_requested_) {
            main_queue_.push_back(std::move(task));
            task = nullptr;
        }
    }
    main_wake_.notify_one();
    // A task refused after exit is destroyed here, outside the lock.
}

Status HeadlessShell::run_on_main_thread(std::function<void()> task, std::chrono::milliseconds limit) {
    // Only the main thread drains the queue, so waiting for it here would never end. The task runs
    // at once instead; limit does not apply and its exceptions reach the caller.
    if (on_main_thread()) {
        task();
        return {};
    }
    return run_posted_and_wait([this](std::function<void()> t) { post_to_main_thread(std::move(t)); }, std::move(task), limit);
}

bool HeadlessShell::on_main_thread() const { return main_thread_.load() == std::this_thread::get_id(); }

void HeadlessShell::allow_asset_folder(const std::string& folder) { asset_scope_.allow(folder); }

int HeadlessShell::run() {
    // The calling thread becomes the main thread; until here the constructing thread counted as
    // such.
    main_thread_ = std::this_thread::get_id();
    std::unique_lock<std::mutex> lk(main_mutex_);
    while (true) {
        main_wake_.wait(lk, [&] { return exit_requested_ || !main_queue_.empty(); });
        // Exit wins over waiting tasks, which are then destroyed below without running.
        if (exit_requested_) break;
        std::function<void()> task = std::move(main_queue_.front());
        main_queue_.pop_front();
        // Unlocked so the task can call post_to_main_thread() or exit(), which lock main_mutex_
        // themselves.
        lk.unlock();
        try {
            task();
        } catch (const std::exception& e) {
            std::fprintf(stderr, "main-thread task failed: %s\n", e.what());
        } catch (...) {
            std::fprintf(stderr, "main-thread task failed\n");
        }
        // Destroyed before locking again, because what the task captured may post another one as
        // it goes.
        task = nullptr;
        lk.lock();
    }
    const int code = exit_code_;
    std::deque<std::function<void()>> pending;
    pending.swap(main_queue_);
    lk.unlock();
    pending.clear();
    stop_server();
    return code;
}

// The first call decides the code: exit(3) followed by exit(0) makes run() return 3. Called from a
// task, it lets that task finish before run() sees the request.
void HeadlessShell::exit(int code) {
    {
        std::lock_guard<std::mutex> lk(main_mutex_);
        if (!exit_requested_) {
            exit_requested_ = true;
            exit_code_ = code;
        }
    }
    main_wake_.notify_all();
    stop_server();
}

void HeadlessShell::stop_server() {
    std::shared_ptr<headless::Server> server;
    {
        std::lock_guard<std::mutex> lk(server_mutex_);
        server = server_;
    }
    // Called without the lock: stop() joins the network thread, and a hook there that asked for
    // origin() would wait for server_mutex_ forever.
    if (server) server->stop();
}

}  // namespace orvi::shell
