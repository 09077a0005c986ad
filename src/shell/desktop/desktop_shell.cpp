// The desktop shell (see desktop_shell.hpp): GTK windows, WebKit web views, the page and asset
// protocols, the script-message command channel and the main loop.
#include "shell/desktop/desktop_shell.hpp"

#include <fcntl.h>
#include <gtk/gtk.h>
#include <sys/stat.h>
#include <unistd.h>
#include <webkit2/webkit2.h>
#ifdef GDK_WINDOWING_X11
#include <gdk/gdkx.h>
// Xlib's macros would replace the names of the core's own types.
#undef Status
#undef None
#undef Bool
#endif

#include <algorithm>
#include <cmath>
#include <cerrno>
#include <cstdlib>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <fstream>
#include <utility>
#include <vector>
#include <map>
#include <mutex>
#include <thread>

#include "base/ignore_result.hpp"
#include "diagnostics/diagnostics_log.hpp"
#include "platform/accessibility.hpp"
#include "platform/x11_desktop.hpp"
#include "shell/acl.hpp"
#include "shell/app_config.hpp"
#include "shell/channel_frames.hpp"
#include "shell/channel_shares.hpp"
#include "shell/desktop/asset_answer.hpp"
#include "shell/desktop/context_menu.hpp"
#include "shell/desktop/window_commands.hpp"
#include "shell/disk_room.hpp"
#include "shell/main_handoff.hpp"
#include "shell/page_frame.hpp"
#include "shell/window_workers.hpp"
#include "shell/headless/http_files.hpp"
#include "shell/headless/window_registry.hpp"

namespace orvi::shell {

namespace fs = std::filesystem;

namespace {

constexpr const char* kPageScheme = "orvi";
constexpr const char* kAssetScheme = "asset";
constexpr const char* kPageOrigin = "orvi://localhost/";
constexpr const char* kHandlerName = "orvi";
constexpr auto kWindowCallLimit = std::chrono::seconds(5);
constexpr std::string_view kRestoredMark = "restored=1";

// The address with the query parameter that tells a page it was loaded again after its web
// process ended; its fragment (the page's route) stays last.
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

// The page side of the command channel, run before any page script in the top frame: a
// frozen object through which the front end's bridge posts frames and receives them. Frames
// that arrive before the bridge attaches wait for it.
constexpr const char* kChannelScript = R"JS((function () {
  if (window.__orviNative) return;
  var handler = window.webkit.messageHandlers.orvi;
  var listener = null;
  var early = [];
  var channel = Object.freeze({
    post: function (text) { handler.postMessage(String(text)); },
    attach: function (fn) {
      listener = fn;
      var waiting = early;
      early = [];
      waiting.forEach(function (t) { fn(t); });
    },
    deliver: function (text) { if (listener) listener(text); else early.push(text); }
  });
  Object.defineProperty(window, '__orviNative', { value: channel, configurable: false, writable: false });
})();)JS";

// Pages of a window that should be transparent on a screen without compositing: the window
// takes the shape of the page's elements marked `data-window-shape` (rounded rectangles), sent
// as "x,y,width,height,radius;..." in CSS pixels whenever their layout changes.
constexpr const char* kShapeScript = R"JS((function () {
  var handler = window.webkit.messageHandlers.orviShape;
  var last = null;
  var pending = false;
  function measure() {
    pending = false;
    var parts = [];
    document.querySelectorAll('[data-window-shape]').forEach(function (el) {
      var r = el.getBoundingClientRect();
      if (r.width <= 0 || r.height <= 0) return;
      var radius = parseFloat(getComputedStyle(el).borderTopLeftRadius) || 0;
      parts.push([r.left, r.top, r.width, r.height, Math.min(radius, r.width / 2, r.height / 2)].map(function (v) {
        return Math.round(v * 10) / 10;
      }).join(','));
    });
    var text = parts.join(';');
    if (text !== last) {
      last = text;
      handler.postMessage(text);
    }
  }
  function later() {
    if (!pending) {
      pending = true;
      requestAnimationFrame(measure);
    }
  }
  var sizes = new ResizeObserver(later);
  function watch() {
    sizes.disconnect();
    sizes.observe(document.documentElement);
    document.querySelectorAll('[data-window-shape]').forEach(function (el) { sizes.observe(el); });
    later();
  }
  function start() {
    new MutationObserver(watch).observe(document.documentElement, { childList: true, subtree: true, attributes: true });
    ['transitionend', 'animationend'].forEach(function (e) { document.addEventListener(e, later, true); });
    window.addEventListener('resize', later);
    watch();
  }
  if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', start);
  else start();
})();)JS";

// "x,y,width,height,radius;..." as rounded rectangles; at most `limit` of them.
struct ShapeRect {
    double x = 0, y = 0, width = 0, height = 0, radius = 0;
};
std::vector<ShapeRect> parse_shape(std::string_view text, std::size_t limit = 16) {
    std::vector<ShapeRect> out;
    while (!text.empty() && out.size() < limit) {
        const std::size_t end = std::min(text.find(';'), text.size());
        const std::string part(text.substr(0, end));
        text.remove_prefix(std::min(end + 1, text.size()));
        ShapeRect r;
        if (std::sscanf(part.c_str(), "%lf,%lf,%lf,%lf,%lf", &r.x, &r.y, &r.width, &r.height, &r.radius) != 5) continue;
        if (!(r.width > 0 && r.height > 0 && r.width < 1e5 && r.height < 1e5)) continue;
        r.radius = std::clamp(r.radius, 0.0, std::min(r.width, r.height) / 2);
        out.push_back(r);
    }
    return out;
}

std::optional<std::string> read_file(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) return std::nullopt;
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) return std::nullopt;
    return bytes;
}

void finish_with_status(WebKitURISchemeRequest* request, unsigned status, const char* text) {
    GError* error = g_error_new(G_IO_ERROR, status == 403 ? G_IO_ERROR_PERMISSION_DENIED : G_IO_ERROR_NOT_FOUND,
                                "%u %s", status, text);
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
}

struct ResponseHeaders {
    unsigned status = 200;
    const std::string* policy = nullptr;
    std::vector<std::pair<std::string, std::string>> extra;
};

void finish_with_bytes(WebKitURISchemeRequest* request, std::string bytes, std::string_view content_type,
                       const ResponseHeaders& head) {
    const gsize size = bytes.size();
    auto* held = new std::string(std::move(bytes));
    GBytes* data = g_bytes_new_with_free_func(held->data(), size, [](gpointer p) { delete static_cast<std::string*>(p); }, held);
    GInputStream* stream = g_memory_input_stream_new_from_bytes(data);
    g_bytes_unref(data);
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(size));
    const std::string type(content_type);
    webkit_uri_scheme_response_set_content_type(response, type.c_str());
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    // The headers replace what the response said of itself: the type goes in as well.
    soup_message_headers_append(headers, "Content-Type", type.c_str());
    if (head.policy) soup_message_headers_append(headers, "Content-Security-Policy", head.policy->c_str());
    soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
    for (const auto& [name, value] : head.extra) soup_message_headers_append(headers, name.c_str(), value.c_str());
    webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
    webkit_uri_scheme_response_set_status(response, head.status, nullptr);
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
}

// Mesa's shader cache (what draws the web views' pages on the GPU, and on the CPU where there
// is none) maps its index file after only setting its length: the file's blocks are taken
// when a page of it is first written, and on a full disk that write kills the process with
// SIGBUS, at every load again, which leaves every window blank. The index is given its blocks
// here, before anything draws; where the disk has no room for them the cache is switched off
// for this process and its web processes, which then compile their shaders anew (and read and
// write no cache file) until the next start.
// The index's length as Mesa makes it: the cache's size (8 bytes) and 65536 keys of 20 bytes.
constexpr off_t kShaderIndexBytes = 8 + (off_t(1) << 16) * 20;

std::string text_of_env(const char* name) {
    const char* value = std::getenv(name);
    return value ? std::string(value) : std::string();
}

bool env_says_yes(const char* name) {
    const std::string v = text_of_env(name);
    return !v.empty() && v != "0" && v != "false" && v != "no";
}

// The index of the cache this process would use, or empty when it uses none or no mapped index.
fs::path shader_cache_index() {
    if (env_says_yes("MESA_SHADER_CACHE_DISABLE") || env_says_yes("MESA_GLSL_CACHE_DISABLE")) return {};
    // These keep their entries in plain files, written without a mapping.
    if (env_says_yes("MESA_DISK_CACHE_SINGLE_FILE") || env_says_yes("MESA_DISK_CACHE_DATABASE")) return {};
    fs::path base;
    if (const std::string dir = text_of_env("MESA_SHADER_CACHE_DIR"); !dir.empty()) {
        base = dir;
    } else if (const std::string old = text_of_env("MESA_GLSL_CACHE_DIR"); !old.empty()) {
        base = old;
    } else if (const std::string cache = text_of_env("XDG_CACHE_HOME"); !cache.empty()) {
        base = cache;
    } else if (const std::string home = text_of_env("HOME"); !home.empty()) {
        base = fs::path(home) / ".cache";
    } else {
        return {};
    }
    return base / "mesa_shader_cache" / "index";
}

// Empty when the index has its blocks (or there is none to care for); else why not.
std::string give_shader_index_its_blocks(const fs::path& index) {
    std::error_code ec;
    fs::create_directories(index.parent_path(), ec);
    if (ec) return "its folder could not be made: " + ec.message();
    const int fd = ::open(index.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return std::string("it could not be opened: ") + std::strerror(errno);
    struct stat info {};
    std::string failure;
    if (::fstat(fd, &info) != 0) {
        failure = std::string("it could not be read: ") + std::strerror(errno);
    } else {
        const off_t length = info.st_size > 0 ? info.st_size : kShaderIndexBytes;
        if (static_cast<off_t>(info.st_blocks) * 512 < length) {
            if (const int error = ::posix_fallocate(fd, 0, length); error != 0) {
                failure = std::string("its blocks could not be taken: ") + std::strerror(error);
            }
        }
    }
    ::close(fd);
    return failure;
}

// Why the cache was switched off, for the diagnostics log once it is open (at the shell's start).
std::string& shader_cache_note() {
    static std::string note;
    return note;
}

void keep_shader_cache_from_full_disk() {
    const fs::path index = shader_cache_index();
    if (index.empty()) return;
    const std::string failure = give_shader_index_its_blocks(index);
    if (failure.empty()) return;
    ::setenv("MESA_SHADER_CACHE_DISABLE", "true", 1);
    const std::string what = "the shader cache is off for this run (" + index.string() + ": " + failure + ")";
    std::fprintf(stderr, "orvi-daruza: %s\n", what.c_str());
    shader_cache_note() = what;
}

}  // namespace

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
        // Before anything draws or starts a web process: both read the cache's switches once.
        keep_shader_cache_from_full_disk();
        // Only X11 for now: the insertion, shortcut and screenshot paths all speak X11.
        gdk_set_allowed_backends("x11");
        if (gtk_init_check(nullptr, nullptr) == FALSE) return false;
        platform::guard_toolkit_x11_errors(gdk_x11_display_get_xdisplay(gdk_display_get_default()));
        return true;
    }();
    return available;
}

// One window: what the core asked for, its GTK objects (main thread only) and the state the
// queries read (under the shell's window lock).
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
    // The last primary-button press on the view while it is held: a page's move or resize of
    // the window starts from it, never from a press already released.
    // The page's address as it last was (its fragment included), loaded again when the web
    // process dies; when the web process died lately (a page that crashes it is not loaded again
    // and again).
    std::string last_uri;
    std::deque<std::chrono::steady_clock::time_point> process_ends;
    // Its web process ended on a full disk: the page is loaded again once there is room.
    bool waiting_for_room = false;
    // Shown at least once: a page loaded again after its process ended leaves it as it is.
    bool shown_once = false;
    struct Press {
        bool held = false;
        guint32 time = 0;
        int x_root = 0;
        int y_root = 0;
    } press;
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

struct DesktopShell::Impl {
    explicit Impl(DesktopShell& owner, DesktopShellConfig config)
        : self(owner),
          web_root(std::move(config.web_root)),
          app_id(std::move(config.app_id)),
          page_open_limit(config.page_open_limit),
          room_poll(config.room_poll),
          main_thread(std::this_thread::get_id()) {}

    DesktopShell& self;
    fs::path web_root;   // canonical once started
    fs::path icon_theme;  // the icons/ folder of the web root when it holds the program's icon
    std::string app_id;
    std::chrono::milliseconds page_open_limit;
    std::chrono::milliseconds room_poll;
    // Where the web engine keeps its data and caches (set by `start`), and the wait for room on
    // their disks while a page waits for it (main thread).
    fs::path data_dir;
    fs::path cache_dir;
    guint room_watch = 0;
    std::string policy;  // the pages' content security policy
    headless::AssetScope assets;
    ManagedState state;
    WebKitWebContext* context = nullptr;
    bool started = false;
    // Chosen once at the start for every view (they share one web process, whose pages must
    // agree): on a screen without compositing WebKit's own compositing leaves a shaped,
    // transparent window grey (nothing of its page shows), its plain drawing does not.
    bool draw_without_compositing = false;

    std::mutex handler_mutex;
    InvokeHandler handler;
    InvokeHandler shell_handler;
    WindowEventHandler window_handler;

    // Windows, by label; the map and the query fields under `window_mutex`, GTK on the main thread.
    mutable std::mutex window_mutex;
    std::map<std::string, std::unique_ptr<DesktopWindow>, std::less<>> windows;
    std::uint64_t next_id = 1;

    std::atomic<std::thread::id> main_thread;
    std::mutex queue_mutex;
    std::deque<std::function<void()>> queue;
    guint pump_source = 0;
    bool exit_requested = false;
    int exit_code = 0;
    GMainLoop* loop = nullptr;

    // --- main queue -------------------------------------------------------------------------

    static gboolean pump(gpointer data) {
        auto* impl = static_cast<Impl*>(data);
        std::deque<std::function<void()>> batch;
        {
            std::lock_guard<std::mutex> lk(impl->queue_mutex);
            impl->pump_source = 0;
            batch.swap(impl->queue);
        }
        for (auto& task : batch) {
            try {
                task();
            } catch (const std::exception& e) {
                std::fprintf(stderr, "main-thread task failed: %s\n", e.what());
            }
            task = nullptr;
        }
        return G_SOURCE_REMOVE;
    }

    void post(std::function<void()> task) {
        {
            std::lock_guard<std::mutex> lk(queue_mutex);
            if (exit_requested) return;  // destroyed below, outside the lock
            queue.push_back(std::move(task));
            task = nullptr;
            if (pump_source == 0) pump_source = g_idle_add_full(G_PRIORITY_DEFAULT, pump, this, nullptr);
        }
    }

    bool on_main() const { return main_thread.load() == std::this_thread::get_id(); }

    Status on_main_wait(std::function<void()> task, std::chrono::milliseconds limit) {
        if (on_main()) {
            task();
            return {};
        }
        return run_posted_and_wait([this](std::function<void()> t) { post(std::move(t)); }, std::move(task), limit);
    }

    // Runs a window operation on the main thread and answers its status.
    Status window_call(std::string_view label, std::function<Status(DesktopWindow&)> change) {
        Status outcome = fail(headless::window_gone_text(label));
        const std::string name(label);
        ORVI_CHECK(on_main_wait(
            [&] {
                DesktopWindow* w = find(name);
                if (w) outcome = change(*w);
            },
            kWindowCallLimit));
        return outcome;
    }

    DesktopWindow* find(std::string_view label) {
        std::lock_guard<std::mutex> lk(window_mutex);
        auto it = windows.find(label);
        return it == windows.end() ? nullptr : it->second.get();
    }
    DesktopWindow* find_id(std::uint64_t id) {
        std::lock_guard<std::mutex> lk(window_mutex);
        for (auto& [label, w] : windows)
            if (w->id == id) return w.get();
        return nullptr;
    }

    // --- events to the core ------------------------------------------------------------------

    // The handler may change the event (a close request's `prevent_close`).
    void fire(const std::string& label, WindowEvent& event) {
        WindowEventHandler h;
        {
            std::lock_guard<std::mutex> lk(handler_mutex);
            h = window_handler;
        }
        if (h) h(label, event);
    }

    // --- frames to pages (main thread) -------------------------------------------------------

    // The script that hands a frame to a page (any thread).
    static std::string delivery_script(const std::string& frame) {
        return "window.__orviNative&&window.__orviNative.deliver(" + dump_frame_value(Json(frame)) + ");";
    }
    static void run_script(DesktopWindow& w, const std::string& script) {
        if (!w.view) return;
        webkit_web_view_evaluate_javascript(w.view, script.c_str(), static_cast<gssize>(script.size()), nullptr,
                                            nullptr, nullptr, nullptr, nullptr);
    }
    static void deliver(DesktopWindow& w, const std::string& frame) { run_script(w, delivery_script(frame)); }

    // An emitted event handed to a page: its room at the page is given back once the page ran it.
    struct EmitRun {
        std::shared_ptr<EmitShares> shares;
        std::string sender;
        std::size_t bytes = 0;
    };
    static void on_emit_run(GObject* source, GAsyncResult* result, gpointer data) {
        std::unique_ptr<EmitRun> run(static_cast<EmitRun*>(data));
        GError* error = nullptr;
        if (JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error))
            g_object_unref(value);
        if (error) g_error_free(error);
        run->shares->release(run->sender, run->bytes);
    }

    // Hands a page's event to the targeted pages, within the sender's share at each of them:
    // answers a receiver that refused it, and then no page gets it.
    std::optional<std::string> forward_emit(const std::string& sender, const EventTarget& target,
                                            const std::string& script, std::size_t bytes) {
        std::vector<DesktopWindow*> receivers;
        {
            std::lock_guard<std::mutex> lk(window_mutex);
            for (auto& [label, w] : windows)
                if (w->ready && target.includes(label)) receivers.push_back(w.get());
        }
        std::vector<EmitShares*> shares;
        for (DesktopWindow* w : receivers) shares.push_back(w->emit_shares.get());
        std::vector<std::size_t> taken;
        if (auto full = reserve_emit_everywhere(shares, sender, bytes, taken)) return receivers[*full]->spec.label;
        for (std::size_t t : taken) {
            DesktopWindow& w = *receivers[t];
            if (!w.view) {
                w.emit_shares->release(sender, bytes);
                continue;
            }
            webkit_web_view_evaluate_javascript(w.view, script.c_str(), static_cast<gssize>(script.size()), nullptr,
                                                nullptr, nullptr, on_emit_run,
                                                new EmitRun{w.emit_shares, sender, bytes});
        }
        return std::nullopt;
    }

    void broadcast(const EventTarget& target, const std::string& frame) {
        broadcast_script(target, delivery_script(frame));
    }
    void broadcast_script(const EventTarget& target, const std::string& script) {
        std::vector<DesktopWindow*> receivers;
        {
            std::lock_guard<std::mutex> lk(window_mutex);
            for (auto& [label, w] : windows)
                if (w->ready && target.includes(label)) receivers.push_back(w.get());
        }
        for (DesktopWindow* w : receivers) run_script(*w, script);
    }

    // --- the command channel (main thread) ---------------------------------------------------

    Reply::Sink reply_sink(std::uint64_t window_id, std::uint64_t call_id, std::weak_ptr<bool> alive) {
        return [this, window_id, call_id, alive](bool ok, OrderedJson value) {
            if (alive.expired()) return;
            std::string frame = reply_frame(call_id, ok, value);
            auto send = [this, window_id, frame = std::move(frame)] {
                if (DesktopWindow* w = find_id(window_id)) deliver(*w, frame);
            };
            if (on_main()) {
                send();
            } else {
                post(std::move(send));
            }
        };
    }

    std::shared_ptr<bool> alive = std::make_shared<bool>(true);
    // Declared after everything its jobs use, and stopped before the windows go.
    WindowWorkers workers;

    void dispatch(Invocation invocation) {
        const Reply reply = invocation.reply;
        const std::string command = invocation.command;
        const bool shell_command = command.starts_with("plugin:");
        if (shell_command) {
            if (!shell_command_allowed(command, invocation.window_label)) {
                reply.reject(OrderedJson(acl_refusal_text(command)));
                return;
            }
            // The window component is this backend's own; the rest goes to the handler.
            if (command.starts_with("plugin:window|")) {
                if (desktop::answer_window_command(self, invocation)) return;
                reply.reject(OrderedJson(acl_refusal_text(command)));
                return;
            }
        }
        InvokeHandler h;
        {
            std::lock_guard<std::mutex> lk(handler_mutex);
            h = shell_command ? shell_handler : handler;
        }
        if (shell_command) {
            if (!h || !h(std::move(invocation))) reply.reject(OrderedJson(acl_refusal_text(command)));
            return;
        }
        if (!(h && h(std::move(invocation)))) reply.reject(OrderedJson(command_not_found_text(command)));
    }

    // One frame from a page, read in full: acted on here (main thread). The label is the
    // window's; nothing the page sends can change it.
    void act(DesktopWindow& w, ChannelFrame frame, const std::string& emit_script, std::size_t emit_bytes) {
        using Kind = ChannelFrame::Kind;
        if (frame.kind == Kind::Refused) {
            // A call the frame named gets the refusal as its answer.
            if (w.ready && refusal_is_answered(frame.refusal)) {
                Reply(reply_sink(w.id, *frame.refusal.call_id, alive)).reject(OrderedJson(refused_frame_text(frame.refusal)));
            }
            return;
        }
        if (frame.kind == Kind::Broken) return;
        if (frame.kind == Kind::Open) {
            stop_open_watch(w);
            w.open_reloads = 0;
            {
                std::lock_guard<std::mutex> lk(window_mutex);
                w.ready = true;
            }
            deliver(w, hello_frame(w.spec.label));
            return;
        }
        if (!w.ready) {
            // A page whose calls go nowhere waits for ever: said once, so such a page can be told.
            if (frame.kind == Kind::Invoke && !w.told_dropped) {
                w.told_dropped = true;
                std::fprintf(stderr, "window %s: a call of its page came while its channel was closed and was dropped\n",
                             w.spec.label.c_str());
                diagnostics::log_event(diagnostics::LogCategory::Window, diagnostics::LogLevel::Warn, "window",
                                       "a call of the page came while its channel was closed and was dropped",
                                       diagnostics::WindowFields{"page-call-dropped", w.spec.label});
            }
            return;
        }
        if (frame.kind == Kind::Invoke) {
            Invocation invocation;
            invocation.command = std::move(frame.command);
            invocation.window_label = w.spec.label;
            invocation.reply = Reply(reply_sink(w.id, *frame.id, alive));
            if (frame.args_invalid) {
                invocation.reply.reject(OrderedJson("invalid args: expected an object"));
                return;
            }
            if (frame.args) invocation.args = std::move(*frame.args);
            dispatch(std::move(invocation));
            return;
        }
        // Files the page saw dropped on it (their file addresses), as the window's drop.
        if (frame.kind == Kind::Drop) {
            WindowEvent event{WindowEvent::Kind::Drop, std::move(frame.paths), false};
            fire(w.spec.label, event);
            return;
        }
        if (frame.kind == Kind::Emit) {
            const std::optional<std::string> refused_by =
                forward_emit(w.spec.label, frame.target, emit_script, emit_bytes);
            if (!frame.id) return;
            Reply reply(reply_sink(w.id, *frame.id, alive));
            if (refused_by) reply.reject(OrderedJson(emit_refused_text(*refused_by)));
            else reply.resolve(OrderedJson());
        }
    }

    // The window's shape from the page's shape elements (an empty list: no shape).
    static void on_shape_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
        auto* w = static_cast<DesktopWindow*>(data);
        JSCValue* value = webkit_javascript_result_get_js_value(result);
        if (!value || !jsc_value_is_string(value) || !w->window) return;
        char* text = jsc_value_to_string(value);
        const std::vector<ShapeRect> rects = parse_shape(text ? text : "");
        g_free(text);
        if (rects.empty()) {
            gtk_widget_shape_combine_region(w->window, nullptr);
            return;
        }
        const int width = std::max(1, gtk_widget_get_allocated_width(w->window));
        const int height = std::max(1, gtk_widget_get_allocated_height(w->window));
        cairo_surface_t* mask = cairo_image_surface_create(CAIRO_FORMAT_A1, width, height);
        cairo_t* cr = cairo_create(mask);
        cairo_set_antialias(cr, CAIRO_ANTIALIAS_NONE);
        for (const ShapeRect& r : rects) {
            const double k = r.radius;
            cairo_new_sub_path(cr);
            cairo_arc(cr, r.x + r.width - k, r.y + k, k, -G_PI / 2, 0);
            cairo_arc(cr, r.x + r.width - k, r.y + r.height - k, k, 0, G_PI / 2);
            cairo_arc(cr, r.x + k, r.y + r.height - k, k, G_PI / 2, G_PI);
            cairo_arc(cr, r.x + k, r.y + k, k, G_PI, 3 * G_PI / 2);
            cairo_close_path(cr);
        }
        cairo_fill(cr);
        cairo_destroy(cr);
        cairo_region_t* region = gdk_cairo_region_create_from_surface(mask);
        cairo_surface_destroy(mask);
        gtk_widget_shape_combine_region(w->window, region);
        cairo_region_destroy(region);
    }

    static void on_script_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
        auto* w = static_cast<DesktopWindow*>(data);
        JSCValue* value = webkit_javascript_result_get_js_value(result);
        if (!value) return;
        // The context the messages arrive in is kept for the process's life: WebKit would drop
        // it (and its whole script engine) after each quiet spell and build it again.
        static JSCContext* kept = JSC_CONTEXT(g_object_ref(jsc_value_get_context(value)));
        (void)kept;
        if (!jsc_value_is_string(value)) return;
        char* text = jsc_value_to_string(value);
        auto frame = std::make_shared<std::string>(text ? text : "");
        g_free(text);
        Impl* impl = w->impl;
        // Nothing holds a page back while its frames are read: past its share of frames waiting
        // (or over the size limit) a frame is refused here, from its head alone.
        const std::size_t bytes = frame->size();
        std::optional<ChannelFrame> unread;
        if (bytes > kPageFrameLimits.max_bytes) {
            unread = read_channel_frame(*frame, w->spec.label);
        } else if (!w->waiting.admit(bytes)) {
            unread.emplace();
            unread->kind = ChannelFrame::Kind::Refused;
            unread->refusal = refuse_unread_frame(*frame, kFramesWaitingReason);
        }
        if (unread) {
            frame.reset();
            log_refused_frame(w->spec.label, unread->refusal);
            impl->act(*w, std::move(*unread), std::string(), 0);
            return;
        }
        // Read on the window's own worker, so that what one page sends never holds another
        // window's calls or the main loop; acted on back here, in the order the page sent.
        const bool posted = impl->workers.post(w->id, [impl, id = w->id, label = w->spec.label, bytes,
                                                       frame = std::move(frame)]() mutable {
            auto read = std::make_shared<ChannelFrame>(read_channel_frame(*frame, label));
            frame.reset();
            if (read->kind == ChannelFrame::Kind::Refused) log_refused_frame(label, read->refusal);
            auto script = std::make_shared<std::string>(read->event ? delivery_script(*read->event) : std::string());
            const std::size_t emit_bytes = read->event ? read->event->size() : 0;
            read->event.reset();
            impl->post([impl, id, bytes, emit_bytes, read = std::move(read), script = std::move(script)]() mutable {
                DesktopWindow* found = impl->find_id(id);
                if (!found) return;
                found->waiting.done(bytes);
                impl->act(*found, std::move(*read), *script, emit_bytes);
            });
        });
        if (!posted) w->waiting.done(bytes);
    }

    // --- protocols -------------------------------------------------------------------------

    static void serve_page(WebKitURISchemeRequest* request, gpointer data) {
        auto* impl = static_cast<Impl*>(data);
        const char* raw = webkit_uri_scheme_request_get_path(request);
        const char* uri = webkit_uri_scheme_request_get_uri(request);
        if (!raw || !uri || !std::string_view(uri).starts_with(kPageOrigin)) return finish_with_status(request, 404, "Not Found");
        auto path = headless::percent_decode(raw);
        if (!path) return finish_with_status(request, 400, "Bad Request");
        headless::FileLookup found = headless::resolve_page_path(impl->web_root, *path);
        if (found.status != 200) return finish_with_status(request, found.status, "Not Found");
        auto bytes = read_file(found.file);
        if (!bytes) return finish_with_status(request, 404, "Not Found");
        const std::string_view type = headless::page_content_type(found.file);
        const bool html = type.starts_with("text/html");
        finish_with_bytes(request, std::move(*bytes), type, ResponseHeaders{200, html ? &impl->policy : nullptr, {}});
    }

    static void serve_asset(WebKitURISchemeRequest* request, gpointer data) {
        auto* impl = static_cast<Impl*>(data);
        const char* raw = webkit_uri_scheme_request_get_path(request);
        if (!raw || raw[0] != '/') return finish_with_status(request, 400, "Bad Request");
        auto path = headless::percent_decode(raw + 1);
        if (!path) return finish_with_status(request, 400, "Bad Request");
        headless::FileLookup found = headless::resolve_asset_path(impl->assets, *path);
        if (found.status != 200) return finish_with_status(request, found.status, found.status == 403 ? "Forbidden" : "Not Found");
        // A media element seeks with byte ranges.
        const char* range_header = nullptr;
        if (SoupMessageHeaders* asked = webkit_uri_scheme_request_get_http_headers(request))
            range_header = soup_message_headers_get_one(asked, "Range");
        auto answer = desktop::asset_answer(found.file, range_header ? range_header : "");
        if (!answer) return finish_with_status(request, 404, "Not Found");
        finish_with_bytes(request, std::move(answer->body), headless::asset_content_type(found.file),
                          ResponseHeaders{answer->status, nullptr, std::move(answer->headers)});
    }

    // Top-level navigation stays on the page protocol; new windows are never opened by pages.
    static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer) {
        if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
            webkit_policy_decision_ignore(decision);
            return TRUE;
        }
        if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
            auto* action = webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
            WebKitURIRequest* req = webkit_navigation_action_get_request(action);
            const char* uri = webkit_uri_request_get_uri(req);
            if (!uri || !std::string_view(uri).starts_with(kPageOrigin)) {
                webkit_policy_decision_ignore(decision);
                return TRUE;
            }
        }
        return FALSE;
    }

    // The built-in menu keeps only the editing and copying items that fit the click's target.
    static gboolean on_context_menu(WebKitWebView*, WebKitContextMenu* menu, GdkEvent*, WebKitHitTestResult* hit, gpointer) {
        return filter_webkit_context_menu(menu, hit) ? TRUE : FALSE;
    }

    // --- window signals (main thread) --------------------------------------------------------

    static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
        auto* w = static_cast<DesktopWindow*>(data);
        Impl* impl = w->impl;
        const std::string label = w->spec.label;
        WindowEvent event{WindowEvent::Kind::CloseRequested, {}, false};
        impl->fire(label, event);
        if (!event.prevent_close)
            ignore_result(impl->destroy(label), "a window that is already gone needs no destroying");
        return TRUE;  // destruction is ours, never GTK's
    }

    static gboolean on_focus(GtkWidget*, GdkEventFocus* focus, gpointer data) {
        auto* w = static_cast<DesktopWindow*>(data);
        {
            std::lock_guard<std::mutex> lk(w->impl->window_mutex);
            w->focused = focus->in != 0;
        }
        WindowEvent event{focus->in ? WindowEvent::Kind::Focused : WindowEvent::Kind::Unfocused, {}, false};
        w->impl->fire(w->spec.label, event);
        return FALSE;
    }

    static gboolean on_state(GtkWidget*, GdkEventWindowState* event, gpointer data) {
        auto* w = static_cast<DesktopWindow*>(data);
        std::lock_guard<std::mutex> lk(w->impl->window_mutex);
        w->minimized = (event->new_window_state & GDK_WINDOW_STATE_ICONIFIED) != 0;
        return FALSE;
    }

    static gboolean on_configure(GtkWidget*, GdkEventConfigure* event, gpointer data) {
        auto* w = static_cast<DesktopWindow*>(data);
        std::lock_guard<std::mutex> lk(w->impl->window_mutex);
        w->width = event->width;
        w->height = event->height;
        return FALSE;
    }

    static const char* termination_word(WebKitWebProcessTerminationReason reason) {
        switch (reason) {
            case WEBKIT_WEB_PROCESS_CRASHED:
                return "crashed";
            case WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT:
                return "exceeded the memory limit";
            case WEBKIT_WEB_PROCESS_TERMINATED_BY_API:
                return "was ended by the program";
        }
        return "ended";
    }

    // The least free room on the disks of the web engine's data and caches.
    std::uint64_t web_data_room() const {
        const auto data = disk_room_bytes(data_dir);
        const auto cache = disk_room_bytes(cache_dir);
        return std::min(data.value_or(UINT64_MAX), cache.value_or(UINT64_MAX));
    }

    void watch_room() {
        if (room_watch != 0) return;
        room_watch = g_timeout_add(static_cast<guint>(std::max<std::int64_t>(1, room_poll.count())), on_room_tick, this);
    }

    // Once there is room again, the pages that waited for it are loaded again.
    static gboolean on_room_tick(gpointer data) {
        auto* impl = static_cast<Impl*>(data);
        if (impl->web_data_room() < kRoomAgainBytes) return G_SOURCE_CONTINUE;
        impl->room_watch = 0;
        std::vector<DesktopWindow*> waiting;
        {
            std::lock_guard<std::mutex> lk(impl->window_mutex);
            for (auto& [label, w] : impl->windows)
                if (w->waiting_for_room) waiting.push_back(w.get());
        }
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

    // The web process ended under the page: logged, and the page loaded again at the address
    // it was at (its route), unless the process ended three times within a minute. On a full
    // disk the next load would end as this one did: the page waits for room instead.
    static void on_web_process_gone(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer data) {
        auto* w = static_cast<DesktopWindow*>(data);
        {
            std::lock_guard<std::mutex> lk(w->impl->window_mutex);
            w->ready = false;
        }
        const std::string what = std::string("the web process of the window ") + termination_word(reason);
        // A disk near its end counts: the process may have freed a little as it died.
        if (w->impl->web_data_room() < kRoomAgainBytes) {
            w->waiting_for_room = true;
            diagnostics::log_event(diagnostics::LogCategory::Window, diagnostics::LogLevel::Warn, "window",
                                   what + " on a full disk; its page is loaded again once there is room",
                                   diagnostics::WindowFields{"web-process-ended", w->spec.label});
            std::fprintf(stderr, "window %s: %s on a full disk\n", w->spec.label.c_str(), what.c_str());
            w->impl->watch_room();
            return;
        }
        const auto now = std::chrono::steady_clock::now();
        while (!w->process_ends.empty() && now - w->process_ends.front() > std::chrono::minutes(1)) w->process_ends.pop_front();
        w->process_ends.push_back(now);
        const bool again = w->process_ends.size() < 3;
        diagnostics::log_event(diagnostics::LogCategory::Window, again ? diagnostics::LogLevel::Warn : diagnostics::LogLevel::Error,
                               "window",
                               what + (again ? "; its page is loaded again at " + w->last_uri
                                             : "; its page is not loaded again (three ends within a minute)"),
                               diagnostics::WindowFields{"web-process-ended", w->spec.label});
        std::fprintf(stderr, "window %s: %s\n", w->spec.label.c_str(), what.c_str());
        if (again) load_again(*w);
    }

    // The page loaded again after its process ended. A window the user has seen keeps its
    // place, its focus and whether it is shown: its page is told not to reveal it again.
    static void load_again(DesktopWindow& w) {
        const std::string uri = w.shown_once ? with_restored_mark(w.last_uri) : w.last_uri;
        webkit_web_view_load_uri(w.view, uri.c_str());
    }

    // The address the page is at, its fragment changes included.
    static void on_uri(WebKitWebView* view, GParamSpec*, gpointer data) {
        auto* w = static_cast<DesktopWindow*>(data);
        const char* uri = webkit_web_view_get_uri(view);
        if (uri && std::string_view(uri).starts_with(kPageOrigin)) w->last_uri = uri;
    }

    static gboolean on_load_failed(WebKitWebView*, WebKitLoadEvent, gchar* uri, GError* error, gpointer data) {
        auto* w = static_cast<DesktopWindow*>(data);
        w->load_failed = true;
        std::fprintf(stderr, "window %s: the page %s did not load: %s\n", w->spec.label.c_str(), uri ? uri : "",
                     error ? error->message : "");
        return FALSE;
    }

    // Files dropped from a file manager: the page sees no paths of them (the web engine keeps
    // them from pages), so the drop reaches the core from here, as the window's drop. It is
    // sent once this event is done, after WebKit (whose handler runs next) has handed the drop
    // to the page: the page decides where it landed.
    static void on_drag_data(GtkWidget*, GdkDragContext*, gint, gint, GtkSelectionData* selection, guint, guint,
                             gpointer data) {
        auto* w = static_cast<DesktopWindow*>(data);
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
        w->dragged_files = std::move(files);
    }

    static gboolean on_drag_drop(GtkWidget*, GdkDragContext*, gint, gint, guint, gpointer data) {
        auto* w = static_cast<DesktopWindow*>(data);
        std::vector<std::string> files = std::exchange(w->dragged_files, {});
        if (files.empty()) return FALSE;
        Impl* impl = w->impl;
        impl->post([impl, label = w->spec.label, files = std::move(files)]() mutable {
            if (!impl->find(label)) return;
            WindowEvent event{WindowEvent::Kind::Drop, std::move(files), false};
            impl->fire(label, event);
        });
        return FALSE;
    }

    // Runs before the view's own handler, which still gets every press and release.
    static gboolean on_button(GtkWidget*, GdkEventButton* event, gpointer data) {
        auto* w = static_cast<DesktopWindow*>(data);
        if (event->button != 1) return FALSE;
        if (event->type == GDK_BUTTON_PRESS) {
            w->press = DesktopWindow::Press{true, event->time, static_cast<int>(std::lround(event->x_root)),
                                            static_cast<int>(std::lround(event->y_root))};
        } else if (event->type == GDK_BUTTON_RELEASE) {
            w->press.held = false;
        }
        return FALSE;
    }

    static void stop_open_watch(DesktopWindow& w) {
        if (w.open_watch != 0) g_source_remove(w.open_watch);
        w.open_watch = 0;
    }

    // Arms the wait for the loaded page to open its channel.
    void watch_open(DesktopWindow& w) {
        stop_open_watch(w);
        bool open = false;
        {
            std::lock_guard<std::mutex> lk(window_mutex);
            open = w.ready;
        }
        if (open) return;
        const auto limit = static_cast<guint>(std::max<std::int64_t>(1, page_open_limit.count()));
        w.open_watch = g_timeout_add(limit, on_open_overdue, &w);
    }

    static gboolean on_open_overdue(gpointer data) {
        auto* w = static_cast<DesktopWindow*>(data);
        w->open_watch = 0;
        bool open = false;
        {
            std::lock_guard<std::mutex> lk(w->impl->window_mutex);
            open = w->ready;
        }
        if (open) return G_SOURCE_REMOVE;
        const double seconds = static_cast<double>(w->impl->page_open_limit.count()) / 1000.0;
        const bool again = w->open_reloads < 2;
        char what_text[96];
        std::snprintf(what_text, sizeof what_text, "the page of the window did not open its channel within %g s", seconds);
        const std::string what = what_text;
        diagnostics::log_event(diagnostics::LogCategory::Window, again ? diagnostics::LogLevel::Warn : diagnostics::LogLevel::Error,
                               "window",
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

    static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
        auto* w = static_cast<DesktopWindow*>(data);
        if (event == WEBKIT_LOAD_FINISHED) {
            if (!w->load_failed) {
                w->impl->watch_open(*w);
                if (w->spec.on_page_load) w->spec.on_page_load();
            }
            return;
        }
        if (event != WEBKIT_LOAD_STARTED) return;
        stop_open_watch(*w);
        w->load_failed = false;
        w->told_dropped = false;
        // A new document opens its own channel.
        std::lock_guard<std::mutex> lk(w->impl->window_mutex);
        w->ready = false;
    }

    // The window's inner size becomes (wd, ht) logical pixels, kept within its limits.
    void resize(DesktopWindow& w, double wd, double ht) {
        w.clamp(wd, ht);
        const int iw = std::max(1, static_cast<int>(std::lround(wd)));
        const int ih = std::max(1, static_cast<int>(std::lround(ht)));
        // A window the user cannot resize takes its child's size.
        if (!w.spec.resizable) gtk_widget_set_size_request(GTK_WIDGET(w.view), iw, ih);
        gtk_window_resize(GTK_WINDOW(w.window), iw, ih);
        std::lock_guard<std::mutex> lk(window_mutex);
        w.width = iw;
        w.height = ih;
    }

    // The limits as the window manager's size hints; a fixed-size window is held by its child's size.
    static void apply_limits(DesktopWindow& w) {
        if (!w.spec.resizable) return;
        GdkGeometry geometry{};
        int hints = 0;
        if (w.min_width > 0 || w.min_height > 0) {
            geometry.min_width = std::max(1, static_cast<int>(std::lround(w.min_width)));
            geometry.min_height = std::max(1, static_cast<int>(std::lround(w.min_height)));
            hints |= GDK_HINT_MIN_SIZE;
        }
        if (w.max_width > 0 || w.max_height > 0) {
            geometry.max_width = w.max_width > 0 ? static_cast<int>(std::lround(w.max_width)) : G_MAXSHORT;
            geometry.max_height = w.max_height > 0 ? static_cast<int>(std::lround(w.max_height)) : G_MAXSHORT;
            hints |= GDK_HINT_MAX_SIZE;
        }
        gtk_window_set_geometry_hints(GTK_WINDOW(w.window), nullptr, &geometry, static_cast<GdkWindowHints>(hints));
    }

    // --- windows (main thread) ---------------------------------------------------------------

    Status create(const WindowSpec& spec) {
        if (spec.label.empty()) return fail("a window label must not be empty");
        if (find(spec.label)) return fail("a window with the label `" + spec.label + "` already exists");
        if (!started) return fail("the desktop shell is not started");
        auto owned = std::make_unique<DesktopWindow>();
        DesktopWindow* w = owned.get();
        w->impl = this;
        w->spec = spec;
        w->always_on_top = spec.always_on_top;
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

        GtkWindow* window = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
        w->window = GTK_WIDGET(window);
        gtk_window_set_title(window, spec.title.c_str());
        gtk_window_set_default_size(window, static_cast<int>(w->width), static_cast<int>(w->height));
        apply_limits(*w);
        gtk_window_set_decorated(window, spec.decorations);
        gtk_window_set_resizable(window, spec.resizable);
        gtk_window_set_keep_above(window, spec.always_on_top);
        gtk_window_set_accept_focus(window, spec.focusable);
        gtk_window_set_focus_on_map(window, spec.focus && spec.focusable);
        gtk_window_set_skip_taskbar_hint(window, spec.skip_taskbar);
        gtk_window_set_skip_pager_hint(window, spec.skip_taskbar);
        if (spec.center) gtk_window_set_position(window, GTK_WIN_POS_CENTER);
        if (!spec.focusable) gtk_window_set_type_hint(window, GDK_WINDOW_TYPE_HINT_UTILITY);
        // Transparent where the screen composites; an opaque background elsewhere.
        const bool transparent = spec.transparent && gdk_screen_is_composited(gtk_widget_get_screen(w->window));
        if (transparent) {
            if (GdkVisual* rgba = gdk_screen_get_rgba_visual(gtk_widget_get_screen(w->window))) {
                gtk_widget_set_visual(w->window, rgba);
                gtk_widget_set_app_paintable(w->window, TRUE);
            }
        }

        w->content = webkit_user_content_manager_new();
        WebKitUserScript* script = webkit_user_script_new(kChannelScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                          WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
        webkit_user_content_manager_add_script(w->content, script);
        webkit_user_script_unref(script);
        g_signal_connect(w->content, "script-message-received::orvi", G_CALLBACK(on_script_message), w);
        webkit_user_content_manager_register_script_message_handler(w->content, kHandlerName);
        // Without compositing the transparent margins would show as an opaque box: the window
        // takes the shape of what the page draws instead.
        if (spec.transparent && !transparent) {
            WebKitUserScript* shape = webkit_user_script_new(kShapeScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
            webkit_user_content_manager_add_script(w->content, shape);
            webkit_user_script_unref(shape);
            g_signal_connect(w->content, "script-message-received::orviShape", G_CALLBACK(on_shape_message), w);
            webkit_user_content_manager_register_script_message_handler(w->content, "orviShape");
        }

        // All windows show the program's own pages: one web process serves them all (a view
        // related to an open one shares its process) instead of one process per window.
        WebKitWebView* related = nullptr;
        {
            std::lock_guard<std::mutex> lk(window_mutex);
            for (auto& [label, other] : windows)
                if (other->view) {
                    related = other->view;
                    break;
                }
        }
        // The settings go in with the view: its page starts with them.
        WebKitSettings* settings = webkit_settings_new();
        webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
        webkit_settings_set_allow_file_access_from_file_urls(settings, FALSE);
        webkit_settings_set_allow_universal_access_from_file_urls(settings, FALSE);
        webkit_settings_set_enable_developer_extras(settings, FALSE);
        webkit_settings_set_enable_back_forward_navigation_gestures(settings, FALSE);
        webkit_settings_set_enable_write_console_messages_to_stdout(settings, g_getenv("ORVI_WEBVIEW_CONSOLE") != nullptr);
        if (draw_without_compositing) {
            webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
        }
        w->view = related ? WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", related, "user-content-manager",
                                                         w->content, "settings", settings, nullptr))
                          : WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context,
                                                         "user-content-manager", w->content, "settings", settings, nullptr));
        g_object_unref(settings);
        if (transparent) {
            const GdkRGBA clear{0, 0, 0, 0};
            webkit_web_view_set_background_color(w->view, &clear);
        }
        g_signal_connect(w->view, "decide-policy", G_CALLBACK(on_decide_policy), w);
        g_signal_connect(w->view, "context-menu", G_CALLBACK(on_context_menu), w);
        g_signal_connect(w->view, "web-process-terminated", G_CALLBACK(on_web_process_gone), w);
        g_signal_connect(w->view, "load-changed", G_CALLBACK(on_load_changed), w);
        g_signal_connect(w->view, "notify::uri", G_CALLBACK(on_uri), w);
        g_signal_connect(w->view, "load-failed", G_CALLBACK(on_load_failed), w);
        g_signal_connect(w->view, "drag-data-received", G_CALLBACK(on_drag_data), w);
        g_signal_connect(w->view, "drag-drop", G_CALLBACK(on_drag_drop), w);
        g_signal_connect(w->view, "button-press-event", G_CALLBACK(on_button), w);
        g_signal_connect(w->view, "button-release-event", G_CALLBACK(on_button), w);
        g_signal_connect(w->window, "delete-event", G_CALLBACK(on_delete), w);
        g_signal_connect(w->window, "focus-in-event", G_CALLBACK(on_focus), w);
        g_signal_connect(w->window, "focus-out-event", G_CALLBACK(on_focus), w);
        g_signal_connect(w->window, "window-state-event", G_CALLBACK(on_state), w);
        g_signal_connect(w->window, "configure-event", G_CALLBACK(on_configure), w);
        // A window the user cannot resize takes its child's size: the view asks for the spec's.
        if (!spec.resizable) gtk_widget_set_size_request(GTK_WIDGET(w->view), static_cast<int>(w->width), static_cast<int>(w->height));
        gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(w->view));
        gtk_widget_show(GTK_WIDGET(w->view));
        gtk_widget_realize(w->window);

        std::string_view page = spec.url;
        while (!page.empty() && page.front() == '/') page.remove_prefix(1);
        const std::string uri = std::string(kPageOrigin) + std::string(page);
        {
            std::lock_guard<std::mutex> lk(window_mutex);
            w->id = next_id++;
            windows.emplace(spec.label, std::move(owned));
        }
        w->last_uri = uri;
        webkit_web_view_load_uri(w->view, uri.c_str());
        if (spec.visible) show(*w);
        return {};
    }

    void show(DesktopWindow& w) {
        gtk_widget_show(w.window);
        if (w.spec.focus && w.spec.focusable) gtk_window_present(GTK_WINDOW(w.window));
        w.shown_once = true;
        std::lock_guard<std::mutex> lk(window_mutex);
        w.visible = true;
    }

    Status destroy(std::string_view label) {
        std::unique_ptr<DesktopWindow> gone;
        {
            std::lock_guard<std::mutex> lk(window_mutex);
            auto it = windows.find(label);
            if (it == windows.end()) return fail(headless::window_gone_text(label));
            gone = std::move(it->second);
            windows.erase(it);
        }
        stop_open_watch(*gone);
        g_signal_handlers_disconnect_by_data(gone->window, gone.get());
        g_signal_handlers_disconnect_by_data(gone->view, gone.get());
        g_signal_handlers_disconnect_by_data(gone->content, gone.get());
        webkit_user_content_manager_unregister_script_message_handler(gone->content, kHandlerName);
        gtk_widget_destroy(gone->window);
        g_object_unref(gone->content);
        WindowEvent event{WindowEvent::Kind::Destroyed, {}, false};
        fire(gone->spec.label, event);
        return {};
    }

    WindowInfo describe(const DesktopWindow& w) const {
        WindowInfo info;
        info.label = w.spec.label;
        info.url = w.spec.url;
        std::string_view page = w.spec.url;
        while (!page.empty() && page.front() == '/') page.remove_prefix(1);
        info.address = std::string(kPageOrigin) + std::string(page);
        info.visible = w.visible;
        info.focused = w.focused;
        info.minimized = w.minimized;
        info.always_on_top = w.always_on_top;
        info.width = w.width;
        info.height = w.height;
        return info;
    }
};

DesktopShell::DesktopShell(DesktopShellConfig config) : impl_(std::make_unique<Impl>(*this, std::move(config))) {}

DesktopShell::~DesktopShell() {
    impl_->alive.reset();
    // Frames still being read are finished first; what they post is dropped with the queue.
    impl_->workers.stop();
    std::vector<std::string> labels;
    {
        std::lock_guard<std::mutex> lk(impl_->window_mutex);
        for (auto& [label, w] : impl_->windows) labels.push_back(label);
    }
    {
        std::lock_guard<std::mutex> lk(impl_->handler_mutex);
        impl_->window_handler = nullptr;
    }
    for (const auto& label : labels)
        ignore_result(impl_->destroy(label), "a window that is already gone needs no destroying");
    std::deque<std::function<void()>> pending;
    {
        std::lock_guard<std::mutex> lk(impl_->queue_mutex);
        impl_->exit_requested = true;
        pending.swap(impl_->queue);
        if (impl_->pump_source != 0) g_source_remove(impl_->pump_source);
        impl_->pump_source = 0;
        if (impl_->room_watch != 0) g_source_remove(impl_->room_watch);
        impl_->room_watch = 0;
    }
    pending.clear();
    if (impl_->loop) g_main_loop_unref(impl_->loop);
    if (impl_->context) g_object_unref(impl_->context);
}

Status DesktopShell::start() {
    Impl& d = *impl_;
    if (d.started) return {};
    if (!desktop_display_available()) return fail("no display to open windows on");
    std::error_code ec;
    fs::path root = fs::canonical(d.web_root, ec);
    if (ec || !fs::is_directory(root, ec)) return fail("the web root " + d.web_root.string() + " is not a folder");
    d.web_root = root;
    d.policy = app_config().content_security_policy;
    d.draw_without_compositing = !gdk_screen_is_composited(gdk_screen_get_default());
    if (!shader_cache_note().empty()) {
        diagnostics::log_event(diagnostics::LogCategory::Window, diagnostics::LogLevel::Warn, "window",
                               std::exchange(shader_cache_note(), {}),
                               diagnostics::WindowFields{"shader-cache-off", "app"});
    }
    const fs::path icons = root / "icons";
    if (fs::is_regular_file(icons / "hicolor" / "scalable" / "apps" / (std::string(kAppIconName) + ".svg"), ec)) {
        d.icon_theme = icons;
        gtk_icon_theme_append_search_path(gtk_icon_theme_get_default(), icons.c_str());
        gtk_window_set_default_icon_name(kAppIconName);
    }

    const std::string data_dir = std::string(g_get_user_data_dir()) + "/" + d.app_id + "/webview";
    const std::string cache_dir = std::string(g_get_user_cache_dir()) + "/" + d.app_id + "/webview";
    d.data_dir = data_dir;
    d.cache_dir = cache_dir;
    WebKitWebsiteDataManager* data = webkit_website_data_manager_new("base-data-directory", data_dir.c_str(),
                                                                    "base-cache-directory", cache_dir.c_str(), nullptr);
    d.context = webkit_web_context_new_with_website_data_manager(data);
    g_object_unref(data);
    webkit_web_context_set_cache_model(d.context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
    webkit_web_context_register_uri_scheme(d.context, kPageScheme, Impl::serve_page, &d, nullptr);
    webkit_web_context_register_uri_scheme(d.context, kAssetScheme, Impl::serve_asset, &d, nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(d.context);
    webkit_security_manager_register_uri_scheme_as_secure(security, kPageScheme);
    webkit_security_manager_register_uri_scheme_as_secure(security, kAssetScheme);
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kAssetScheme);
    d.started = true;
    return {};
}

void DesktopShell::set_shell_command_handler(InvokeHandler handler) {
    std::lock_guard<std::mutex> lk(impl_->handler_mutex);
    impl_->shell_handler = std::move(handler);
}

Status DesktopShell::create_window(const WindowSpec& spec) {
    Status outcome = fail("window not created");
    ORVI_CHECK(impl_->on_main_wait([&] { outcome = impl_->create(spec); }, kWindowCallLimit));
    return outcome;
}

std::optional<WindowInfo> DesktopShell::window(std::string_view label) const {
    std::lock_guard<std::mutex> lk(impl_->window_mutex);
    auto it = impl_->windows.find(label);
    if (it == impl_->windows.end()) return std::nullopt;
    return impl_->describe(*it->second);
}

std::vector<WindowInfo> DesktopShell::windows() const {
    std::vector<std::pair<std::uint64_t, WindowInfo>> all;
    {
        std::lock_guard<std::mutex> lk(impl_->window_mutex);
        for (auto& [label, w] : impl_->windows) all.emplace_back(w->id, impl_->describe(*w));
    }
    std::sort(all.begin(), all.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<WindowInfo> out;
    for (auto& [id, info] : all) out.push_back(std::move(info));
    return out;
}

Status DesktopShell::show_window(std::string_view label) {
    return impl_->window_call(label, [this](DesktopWindow& w) -> Status {
        if (w.minimized) gtk_window_deiconify(GTK_WINDOW(w.window));
        impl_->show(w);
        return {};
    });
}

Status DesktopShell::hide_window(std::string_view label) {
    return impl_->window_call(label, [this](DesktopWindow& w) -> Status {
        gtk_widget_hide(w.window);
        std::lock_guard<std::mutex> lk(impl_->window_mutex);
        w.visible = false;
        w.focused = false;
        return {};
    });
}

Status DesktopShell::focus_window(std::string_view label) {
    return impl_->window_call(label, [](DesktopWindow& w) -> Status {
        if (!w.spec.focusable) return {};
        gtk_window_present(GTK_WINDOW(w.window));
        return {};
    });
}

Status DesktopShell::minimize_window(std::string_view label) {
    return impl_->window_call(label, [this](DesktopWindow& w) -> Status {
        gtk_window_iconify(GTK_WINDOW(w.window));
        std::lock_guard<std::mutex> lk(impl_->window_mutex);
        w.minimized = true;
        w.focused = false;
        return {};
    });
}

Status DesktopShell::unminimize_window(std::string_view label) {
    return impl_->window_call(label, [this](DesktopWindow& w) -> Status {
        gtk_window_deiconify(GTK_WINDOW(w.window));
        std::lock_guard<std::mutex> lk(impl_->window_mutex);
        w.minimized = false;
        return {};
    });
}

Status DesktopShell::set_window_size(std::string_view label, double width, double height) {
    if (!std::isfinite(width) || !std::isfinite(height) || width <= 0 || height <= 0) return fail("invalid window size");
    return impl_->window_call(label, [&, this](DesktopWindow& w) -> Status {
        impl_->resize(w, width, height);
        return {};
    });
}

Status DesktopShell::set_always_on_top(std::string_view label, bool on_top) {
    return impl_->window_call(label, [&, this](DesktopWindow& w) -> Status {
        gtk_window_set_keep_above(GTK_WINDOW(w.window), on_top);
        std::lock_guard<std::mutex> lk(impl_->window_mutex);
        w.always_on_top = on_top;
        return {};
    });
}

Status DesktopShell::destroy_window(std::string_view label) {
    Status outcome = fail(headless::window_gone_text(label));
    const std::string name(label);
    ORVI_CHECK(impl_->on_main_wait([&] { outcome = impl_->destroy(name); }, kWindowCallLimit));
    return outcome;
}

namespace {

// The size the window manager's frame adds around the window's inner area, logical pixels.
void decoration_size(const DesktopWindow& w, int& dw, int& dh) {
    dw = 0;
    dh = 0;
    GdkWindow* gdk = gtk_widget_get_window(w.window);
    if (!gdk) return;
    GdkRectangle r{};
    gdk_window_get_frame_extents(gdk, &r);
    dw = std::max(0, r.width - gdk_window_get_width(gdk));
    dh = std::max(0, r.height - gdk_window_get_height(gdk));
}

int to_logical(std::int64_t physical, int scale) { return static_cast<int>(std::llround(static_cast<double>(physical) / scale)); }

std::uint32_t to_physical(double logical, int scale) {
    const double v = std::round(logical * scale);
    return v > 0 ? static_cast<std::uint32_t>(std::min(v, 4294967295.0)) : 0;
}

}  // namespace

Result<WindowFrame> DesktopShell::window_frame(std::string_view label) const {
    WindowFrame frame;
    ORVI_CHECK(impl_->window_call(label, [&](DesktopWindow& w) -> Status {
        const int scale = gtk_widget_get_scale_factor(w.window);
        int x = 0, y = 0;
        if (GdkWindow* gdk = gtk_widget_get_window(w.window)) {
            GdkRectangle r{};
            gdk_window_get_frame_extents(gdk, &r);
            x = r.x;
            y = r.y;
        } else {
            gtk_window_get_position(GTK_WINDOW(w.window), &x, &y);
        }
        int dw = 0, dh = 0;
        decoration_size(w, dw, dh);
        double wd = 0, ht = 0;
        {
            std::lock_guard<std::mutex> lk(impl_->window_mutex);
            wd = w.width;
            ht = w.height;
        }
        frame.scale_factor = scale;
        frame.inner_width = to_physical(wd, scale);
        frame.inner_height = to_physical(ht, scale);
        frame.outer = PhysicalRect{std::int64_t(x) * scale, std::int64_t(y) * scale, to_physical(wd + dw, scale),
                                   to_physical(ht + dh, scale)};
        return {};
    }));
    return frame;
}

Status DesktopShell::set_window_inner_size(std::string_view label, PhysicalSize size) {
    if (size.width == 0 || size.height == 0) return fail("invalid window size");
    return impl_->window_call(label, [&, this](DesktopWindow& w) -> Status {
        const double scale = gtk_widget_get_scale_factor(w.window);
        impl_->resize(w, size.width / scale, size.height / scale);
        return {};
    });
}

Status DesktopShell::set_window_size_limits(std::string_view label, PhysicalSize min, PhysicalSize max) {
    if ((max.width != 0 && max.width < min.width) || (max.height != 0 && max.height < min.height)) {
        return fail("invalid window size limits");
    }
    return impl_->window_call(label, [&, this](DesktopWindow& w) -> Status {
        const double scale = gtk_widget_get_scale_factor(w.window);
        double wd = 0, ht = 0;
        {
            std::lock_guard<std::mutex> lk(impl_->window_mutex);
            w.min_width = min.width / scale;
            w.min_height = min.height / scale;
            w.max_width = max.width / scale;
            w.max_height = max.height / scale;
            wd = w.width;
            ht = w.height;
        }
        Impl::apply_limits(w);
        double kept_w = wd, kept_h = ht;
        w.clamp(kept_w, kept_h);
        if (kept_w != wd || kept_h != ht) impl_->resize(w, kept_w, kept_h);
        return {};
    });
}

Status DesktopShell::set_window_position(std::string_view label, PhysicalPoint position) {
    return impl_->window_call(label, [&](DesktopWindow& w) -> Status {
        const int scale = gtk_widget_get_scale_factor(w.window);
        gtk_window_move(GTK_WINDOW(w.window), to_logical(position.x, scale), to_logical(position.y, scale));
        return {};
    });
}

Status DesktopShell::set_window_outer_rect(std::string_view label, PhysicalRect rect) {
    if (rect.width == 0 || rect.height == 0) return fail("invalid window frame");
    return impl_->window_call(label, [&, this](DesktopWindow& w) -> Status {
        const int scale = gtk_widget_get_scale_factor(w.window);
        int dw = 0, dh = 0;
        decoration_size(w, dw, dh);
        const int x = to_logical(rect.x, scale);
        const int y = to_logical(rect.y, scale);
        double wd = std::max(1.0, double(rect.width) / scale - dw);
        double ht = std::max(1.0, double(rect.height) / scale - dh);
        w.clamp(wd, ht);
        // Moved and sized in one request where the window exists on the screen, so a
        // bottom-anchored window never shows at the new size in the old place.
        if (GdkWindow* gdk = gtk_widget_get_window(w.window); gdk && dw == 0 && dh == 0) {
            gdk_window_move_resize(gdk, x, y, static_cast<int>(std::lround(wd)), static_cast<int>(std::lround(ht)));
        }
        gtk_window_move(GTK_WINDOW(w.window), x, y);
        impl_->resize(w, wd, ht);
        return {};
    });
}

Status DesktopShell::set_window_focusable(std::string_view label, bool focusable) {
    return impl_->window_call(label, [&](DesktopWindow& w) -> Status {
        gtk_window_set_accept_focus(GTK_WINDOW(w.window), focusable);
        gtk_window_set_focus_on_map(GTK_WINDOW(w.window), focusable && w.spec.focus);
        w.spec.focusable = focusable;
        return {};
    });
}

Result<std::vector<MonitorInfo>> DesktopShell::monitors() const {
    std::optional<std::vector<MonitorInfo>> out;
    ORVI_CHECK(impl_->on_main_wait(
        [&] {
            GdkDisplay* display = gdk_display_get_default();
            if (!display) return;
            out.emplace();
            GdkMonitor* primary = gdk_display_get_primary_monitor(display);
            const int n = gdk_display_get_n_monitors(display);
            for (int i = 0; i < n; ++i) {
                GdkMonitor* m = gdk_display_get_monitor(display, i);
                const int scale = gdk_monitor_get_scale_factor(m);
                auto physical = [scale](const GdkRectangle& r) {
                    return PhysicalRect{std::int64_t(r.x) * scale, std::int64_t(r.y) * scale, to_physical(r.width, scale),
                                        to_physical(r.height, scale)};
                };
                GdkRectangle geometry{};
                GdkRectangle work{};
                gdk_monitor_get_geometry(m, &geometry);
                gdk_monitor_get_workarea(m, &work);
                MonitorInfo info{physical(geometry), physical(work), double(scale)};
                if (m == primary || (!primary && i == 0)) {
                    out->insert(out->begin(), info);
                } else {
                    out->push_back(info);
                }
            }
        },
        kWindowCallLimit));
    if (!out) return fail("no display to list the monitors of");
    return std::move(*out);
}

Result<PhysicalPoint> DesktopShell::cursor_position() const {
    std::optional<PhysicalPoint> point;
    ORVI_CHECK(impl_->on_main_wait(
        [&] {
            GdkDisplay* display = gdk_display_get_default();
            GdkSeat* seat = display ? gdk_display_get_default_seat(display) : nullptr;
            GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
            if (!pointer) return;
            int x = 0, y = 0;
            gdk_device_get_position(pointer, nullptr, &x, &y);
            GdkMonitor* m = gdk_display_get_monitor_at_point(display, x, y);
            const int scale = m ? gdk_monitor_get_scale_factor(m) : 1;
            point = PhysicalPoint{std::int64_t(x) * scale, std::int64_t(y) * scale};
        },
        kWindowCallLimit));
    if (!point) return fail("the pointer position is not available");
    return *point;
}

void DesktopShell::emit(const EventTarget& target, std::string_view event, const OrderedJson& payload) {
    std::string frame = event_frame(event, payload);
    if (impl_->on_main()) {
        impl_->broadcast(target, frame);
        return;
    }
    impl_->post([this, target, frame = std::move(frame)] { impl_->broadcast(target, frame); });
}

void DesktopShell::set_invoke_handler(InvokeHandler handler) {
    std::lock_guard<std::mutex> lk(impl_->handler_mutex);
    impl_->handler = std::move(handler);
}

void DesktopShell::set_window_event_handler(WindowEventHandler handler) {
    std::lock_guard<std::mutex> lk(impl_->handler_mutex);
    impl_->window_handler = std::move(handler);
}

Result<bool> DesktopShell::request_close(std::string_view label) {
    if (!window(label)) return fail(headless::window_gone_text(label));
    bool prevented = false;
    const std::string name(label);
    ORVI_CHECK(impl_->on_main_wait(
        [&] {
            WindowEvent event{WindowEvent::Kind::CloseRequested, {}, false};
            impl_->fire(name, event);
            prevented = event.prevent_close;
        },
        kWindowCallLimit));
    if (prevented) return false;
    ORVI_CHECK(destroy_window(label));
    return true;
}

Status DesktopShell::run_on_main_thread(std::function<void()> task, std::chrono::milliseconds limit) {
    return impl_->on_main_wait(std::move(task), limit);
}

void DesktopShell::post_to_main_thread(std::function<void()> task) { impl_->post(std::move(task)); }

bool DesktopShell::on_main_thread() const { return impl_->on_main(); }

void DesktopShell::allow_asset_folder(const std::string& folder) { impl_->assets.allow(folder); }

ManagedState& DesktopShell::state() { return impl_->state; }

int DesktopShell::run() {
    Impl& d = *impl_;
    d.main_thread = std::this_thread::get_id();
    {
        std::lock_guard<std::mutex> lk(d.queue_mutex);
        if (d.exit_requested) return d.exit_code;
        if (!d.loop) d.loop = g_main_loop_new(nullptr, FALSE);
    }
    g_main_loop_run(d.loop);
    std::deque<std::function<void()>> pending;
    {
        std::lock_guard<std::mutex> lk(d.queue_mutex);
        pending.swap(d.queue);
    }
    pending.clear();
    return d.exit_code;
}

void DesktopShell::exit(int code) {
    Impl& d = *impl_;
    std::lock_guard<std::mutex> lk(d.queue_mutex);
    if (d.exit_requested) return;
    d.exit_requested = true;
    d.exit_code = code;
    if (d.loop) g_main_loop_quit(d.loop);
}

namespace {

std::optional<GdkWindowEdge> window_edge(std::string_view name) {
    static constexpr std::pair<std::string_view, GdkWindowEdge> kEdges[] = {
        {"North", GDK_WINDOW_EDGE_NORTH},          {"South", GDK_WINDOW_EDGE_SOUTH},
        {"West", GDK_WINDOW_EDGE_WEST},            {"East", GDK_WINDOW_EDGE_EAST},
        {"NorthWest", GDK_WINDOW_EDGE_NORTH_WEST}, {"NorthEast", GDK_WINDOW_EDGE_NORTH_EAST},
        {"SouthWest", GDK_WINDOW_EDGE_SOUTH_WEST}, {"SouthEast", GDK_WINDOW_EDGE_SOUTH_EAST},
    };
    for (const auto& [text, edge] : kEdges)
        if (text == name) return edge;
    return std::nullopt;
}

// Whether the pointer's primary button is down now, as the X server has it (a round trip:
// a release still on its way to us counts).
bool primary_button_down() {
    GdkDisplay* display = gdk_display_get_default();
    GdkSeat* seat = display ? gdk_display_get_default_seat(display) : nullptr;
    GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
    if (!pointer) return false;
    GdkModifierType mask{};
    gdk_window_get_device_position(gdk_get_default_root_window(), pointer, nullptr, nullptr, &mask);
    return (mask & GDK_BUTTON1_MASK) != 0;
}

// The press a move or resize of the window starts from: the view's primary press, still held.
// A page asks for the move after its press reached it; a quick click is over by then, and the
// window manager would take the next motion as the move (until the next click).
Status held_press(DesktopWindow& w) {
    if (!w.press.held) return fail("no primary button press is held on the window");
    if (!primary_button_down()) {
        w.press.held = false;
        return fail("no primary button press is held on the window");
    }
    // The window manager's move or resize owns the press from here; its release is not ours.
    w.press.held = false;
    return {};
}

}  // namespace

Status DesktopShell::begin_move_drag(std::string_view label) {
    return impl_->window_call(label, [](DesktopWindow& w) -> Status {
        const DesktopWindow::Press press = w.press;
        ORVI_CHECK(held_press(w));
        gtk_window_begin_move_drag(GTK_WINDOW(w.window), 1, press.x_root, press.y_root, press.time);
        return {};
    });
}

Status DesktopShell::begin_resize_drag(std::string_view label, std::string_view edge) {
    const auto which = window_edge(edge);
    if (!which) return fail("unknown resize direction `" + std::string(edge) + "`");
    return impl_->window_call(label, [&](DesktopWindow& w) -> Status {
        if (!w.spec.resizable) return fail("the window is not resizable");
        const DesktopWindow::Press press = w.press;
        ORVI_CHECK(held_press(w));
        gtk_window_begin_resize_drag(GTK_WINDOW(w.window), *which, 1, press.x_root, press.y_root, press.time);
        return {};
    });
}

fs::path DesktopShell::icon_theme_path() const { return impl_->icon_theme; }

double DesktopShell::scale_factor(std::string_view label) const {
    double scale = 1;
    ignore_result(impl_->window_call(label,
                                     [&](DesktopWindow& w) -> Status {
                                         scale = gtk_widget_get_scale_factor(w.window);
                                         return {};
                                     }),
                  "a window that is gone keeps the default");
    return scale;
}

unsigned long DesktopShell::native_id(std::string_view label) const {
    auto handle = native_handle(label);
    return handle ? static_cast<unsigned long>(*handle) : 0;
}

Result<std::uint64_t> DesktopShell::native_handle(std::string_view label) const {
    std::uint64_t id = 0;
    ORVI_CHECK(impl_->window_call(label, [&](DesktopWindow& w) -> Status {
#ifdef GDK_WINDOWING_X11
        GdkWindow* gdk = gtk_widget_get_window(w.window);
        if (gdk && GDK_IS_X11_WINDOW(gdk)) id = gdk_x11_window_get_xid(gdk);
#endif
        (void)w;
        return {};
    }));
    if (id == 0) return fail("The window " + std::string(label) + " has no X11 window yet.");
    return id;
}

bool DesktopShell::page_ready(std::string_view label) const {
    std::lock_guard<std::mutex> lk(impl_->window_mutex);
    auto it = impl_->windows.find(label);
    return it != impl_->windows.end() && it->second->ready;
}

}  // namespace orvi::shell
