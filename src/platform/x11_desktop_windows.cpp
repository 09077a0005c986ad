// EWMH windows (see desktop_windows.hpp). Queries go through one connection under a lock; the
// foreground watch has a connection and a thread of its own that listens for PropertyNotify of
// `_NET_ACTIVE_WINDOW` on the root window (and for focus changes where no window manager keeps
// that property).
#include <X11/Xatom.h>
#include <X11/Xutil.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include "platform/detail/x11_grabs.hpp"
#include "platform/detail/x11_resource.hpp"
#include "base/ignore_result.hpp"
#include "platform/detail/x11_desktop.hpp"

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <future>
#include <mutex>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/detail/process.hpp"

namespace orvi::platform {

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// How long an activation waits for the window manager to bring the window to the front.
constexpr auto kActivationWait = 300ms;

struct Atoms {
    Atom active, supported, pid, wm_state, net_state, hidden, window_type, type_desktop, type_dock;
    void load(Display* d) {
        active = XInternAtom(d, "_NET_ACTIVE_WINDOW", False);
        supported = XInternAtom(d, "_NET_SUPPORTED", False);
        pid = XInternAtom(d, "_NET_WM_PID", False);
        wm_state = XInternAtom(d, "WM_STATE", False);
        net_state = XInternAtom(d, "_NET_WM_STATE", False);
        hidden = XInternAtom(d, "_NET_WM_STATE_HIDDEN", False);
        window_type = XInternAtom(d, "_NET_WM_WINDOW_TYPE", False);
        type_desktop = XInternAtom(d, "_NET_WM_WINDOW_TYPE_DESKTOP", False);
        type_dock = XInternAtom(d, "_NET_WM_WINDOW_TYPE_DOCK", False);
    }
};

// One reply of the X server to a property read; what it returned is freed with it.
struct PropertyReply {
    Atom actual = None;
    int bits = 0;
    unsigned long count = 0;
    unsigned char* raw = nullptr;
    PropertyReply() = default;
    PropertyReply(const PropertyReply&) = delete;
    PropertyReply& operator=(const PropertyReply&) = delete;
    ~PropertyReply() {
        if (raw) XFree(raw);
    }
};

// Reads up to `length` 32-bit units of a property of `type`; false when the request failed.
bool read_property(Display* d, Window w, Atom property, long length, Atom type, PropertyReply& reply) {
    unsigned long after = 0;
    return XGetWindowProperty(d, w, property, 0, length, False, type, &reply.actual, &reply.bits, &reply.count, &after,
                              &reply.raw) == Success;
}

// The 32-bit items of a property (nothing when it is missing or of another type).
std::optional<std::vector<unsigned long>> property_items(Display* d, Window w, Atom property, Atom type) {
    PropertyReply reply;
    if (!read_property(d, w, property, 1024, type, reply)) return std::nullopt;
    std::optional<std::vector<unsigned long>> out;
    if (reply.raw && reply.actual != None && reply.bits == 32) {
        const auto* items = reinterpret_cast<const unsigned long*>(reply.raw);
        out.emplace(items, items + reply.count);
    }
    return out;
}

bool has_property(Display* d, Window w, Atom property) {
    PropertyReply reply;
    return read_property(d, w, property, 0, AnyPropertyType, reply) && reply.actual != None;
}

// The active window as the window manager announces it; without one, the top-level window of
// the input focus. `managed` tells which of the two applies.
std::optional<Window> active_window(Display* d, const Atoms& atoms, std::optional<Window> (*top_level)(Display*, const Atoms&, Window)) {
    const Window root = DefaultRootWindow(d);
    if (auto items = property_items(d, root, atoms.active, XA_WINDOW)) {
        if (items->empty() || (*items)[0] == None) return std::nullopt;
        return static_cast<Window>((*items)[0]);
    }
    Window focus = None;
    int revert = 0;
    XGetInputFocus(d, &focus, &revert);
    if (focus == None || focus == PointerRoot || focus == root) return std::nullopt;
    return top_level(d, atoms, focus);
}

std::optional<Window> top_level_window(Display* d, const Atoms& atoms, Window w) {
    const Window root = DefaultRootWindow(d);
    std::optional<Window> managed;
    Window below_root = None;
    Window current = w;
    for (int depth = 0; depth < 64 && current != None && current != root; ++depth) {
        if (!managed && has_property(d, current, atoms.wm_state)) managed = current;
        Window root_return = None;
        Window parent = None;
        Window* children = nullptr;
        unsigned count = 0;
        if (!XQueryTree(d, current, &root_return, &parent, &children, &count)) return std::nullopt;
        if (children) XFree(children);
        if (parent == root) below_root = current;
        current = parent;
    }
    if (managed) return managed;
    if (below_root != None) return below_root;
    return std::nullopt;
}

class X11DesktopWindows final : public DesktopWindows {
public:
    ~X11DesktopWindows() override {
        stop_watching(1000);
        std::lock_guard<std::mutex> lk(mutex_);
        x11::close_display(display_);
    }

    Status open(const std::string& display_name) {
        display_name_ = display_name;
        ORVI_TRY(display_, x11::open_display(display_name));
        atoms_.load(display_);
        processes_.emplace(display_);
        return {};
    }

    std::optional<NativeWindow> foreground_window() const override {
        std::lock_guard<std::mutex> lk(mutex_);
        auto w = active_window(display_, atoms_, top_level_window);
        if (!w) return std::nullopt;
        return static_cast<NativeWindow>(*w);
    }

    Owner owner_of(NativeWindow window) const override {
        std::lock_guard<std::mutex> lk(mutex_);
        if (window == 0) return {};
        auto items = property_items(display_, static_cast<Window>(window), atoms_.pid, XA_CARDINAL);
        if (items && !items->empty() && (*items)[0] != 0) {
            const auto pid = static_cast<std::uint32_t>((*items)[0]);
            return {pid, pid};
        }
        // Programs that set no `_NET_WM_PID` (xmessage, some toolkits): the server knows its client.
        if (auto pid = processes_->process_of(static_cast<unsigned long>(window))) return {*pid, *pid};
        return {};
    }

    std::optional<NativeWindow> focus_window() const override {
        std::lock_guard<std::mutex> lk(mutex_);
        Window focus = None;
        int revert = 0;
        XGetInputFocus(display_, &focus, &revert);
        if (focus == None || focus == PointerRoot) return std::nullopt;
        return static_cast<NativeWindow>(focus);
    }

    std::optional<NativeWindow> top_level_of(NativeWindow window) const override {
        std::lock_guard<std::mutex> lk(mutex_);
        auto w = top_level_window(display_, atoms_, static_cast<Window>(window));
        if (!w) return std::nullopt;
        return static_cast<NativeWindow>(*w);
    }

    bool exists(NativeWindow window) const override {
        std::lock_guard<std::mutex> lk(mutex_);
        XWindowAttributes attributes;
        return window != 0 && XGetWindowAttributes(display_, static_cast<Window>(window), &attributes) != 0;
    }

    bool visible(NativeWindow window) const override {
        std::lock_guard<std::mutex> lk(mutex_);
        XWindowAttributes attributes;
        if (window == 0 || XGetWindowAttributes(display_, static_cast<Window>(window), &attributes) == 0) return false;
        // A minimised window is unmapped but still counts as shown, as on the taskbar.
        return attributes.map_state == IsViewable || iconic(static_cast<Window>(window));
    }

    bool minimized(NativeWindow window) const override {
        std::lock_guard<std::mutex> lk(mutex_);
        if (window == 0) return false;
        if (iconic(static_cast<Window>(window))) return true;
        auto states = property_items(display_, static_cast<Window>(window), atoms_.net_state, XA_ATOM);
        return states && std::find(states->begin(), states->end(), atoms_.hidden) != states->end();
    }

    std::optional<std::string> class_name(NativeWindow window) const override {
        std::lock_guard<std::mutex> lk(mutex_);
        if (window == 0) return std::nullopt;
        XClassHint hint{};
        if (!XGetClassHint(display_, static_cast<Window>(window), &hint)) return std::nullopt;
        std::optional<std::string> out;
        if (hint.res_class) out = hint.res_class;
        if (hint.res_name) XFree(hint.res_name);
        if (hint.res_class) XFree(hint.res_class);
        return out;
    }

    WindowKind kind(NativeWindow window) const override {
        std::lock_guard<std::mutex> lk(mutex_);
        auto types = property_items(display_, static_cast<Window>(window), atoms_.window_type, XA_ATOM);
        if (!types) return WindowKind::Normal;
        for (unsigned long type : *types) {
            if (type == atoms_.type_desktop) return WindowKind::Desktop;
            if (type == atoms_.type_dock) return WindowKind::Dock;
        }
        return WindowKind::Normal;
    }

    bool activate(NativeWindow window) override {
        if (foreground_window() == window) return true;
        {
            std::lock_guard<std::mutex> lk(mutex_);
            const Window w = static_cast<Window>(window);
            const Window root = DefaultRootWindow(display_);
            if (manager_supports_active()) {
                XEvent event{};
                event.xclient.type = ClientMessage;
                event.xclient.window = w;
                event.xclient.message_type = atoms_.active;
                event.xclient.format = 32;
                event.xclient.data.l[0] = 2;  // a request of a pager: honoured without a user time
                event.xclient.data.l[1] = CurrentTime;
                XSendEvent(display_, root, False, SubstructureRedirectMask | SubstructureNotifyMask, &event);
            } else {
                XMapRaised(display_, w);
                XSetInputFocus(display_, w, RevertToParent, CurrentTime);
            }
            XFlush(display_);
        }
        const auto deadline = Clock::now() + kActivationWait;
        while (Clock::now() < deadline) {
            if (foreground_window() == window) return true;
            std::this_thread::sleep_for(10ms);
        }
        return foreground_window() == window;
    }

    std::optional<std::filesystem::path> process_image(std::uint32_t process_id) const override {
        return proc_executable(process_id);
    }
    Elevation process_elevation(std::uint32_t process_id) const override { return proc_elevation(process_id); }

    Status watch_foreground(std::function<void(NativeWindow)> changed) override {
        std::lock_guard<std::mutex> guard(watch_mutex_);
        if (watch_thread_.joinable()) return fail(std::string("the foreground watch runs already"));
        ORVI_TRY(Display * watch, x11::open_display(display_name_));
        if (::pipe2(watch_wake_, O_CLOEXEC | O_NONBLOCK) != 0) {
            x11::close_display(watch);
            return fail(std::string("the foreground watch could not be woken"));
        }
        XSelectInput(watch, DefaultRootWindow(watch), PropertyChangeMask);
        XSync(watch, False);
        watch_done_ = std::make_shared<std::promise<void>>();
        auto done = watch_done_;
        watch_thread_ = std::thread([this, watch, changed = std::move(changed), done] {
            set_current_thread_name("orvi-foreground");
            watch_loop(watch, changed);
            x11::close_display(watch);
            done->set_value();
        });
        return {};
    }

    bool stop_watching(std::uint32_t timeout_ms) override {
        std::lock_guard<std::mutex> guard(watch_mutex_);
        if (!watch_thread_.joinable()) return true;
        ignore_result(::write(watch_wake_[1], "s", 1), "a full wake pipe already wakes the loop");
        const bool confirmed =
            watch_done_->get_future().wait_for(std::chrono::milliseconds(timeout_ms)) == std::future_status::ready;
        if (confirmed) {
            watch_thread_.join();
        } else {
            watch_thread_.detach();
        }
        for (int& fd : watch_wake_) {
            if (confirmed && fd >= 0) ::close(fd);
            fd = -1;
        }
        return confirmed;
    }

private:
    // Caller holds `mutex_`.
    bool iconic(Window w) const {
        auto items = property_items(display_, w, atoms_.wm_state, atoms_.wm_state);
        return items && !items->empty() && (*items)[0] == IconicState;
    }

    bool manager_supports_active() const {
        auto items = property_items(display_, DefaultRootWindow(display_), atoms_.supported, XA_ATOM);
        return items && std::find(items->begin(), items->end(), atoms_.active) != items->end();
    }

    void watch_loop(Display* watch, const std::function<void(NativeWindow)>& changed) {
        Atoms atoms;
        atoms.load(watch);
        const int x_fd = ConnectionNumber(watch);
        const int wake = watch_wake_[0];
        std::optional<Window> last;
        auto report = [&] {
            auto now = active_window(watch, atoms, top_level_window);
            if (now && now != last) changed(static_cast<NativeWindow>(*now));
            last = now;
        };
        while (true) {
            while (XPending(watch) > 0) {
                XEvent event;
                XNextEvent(watch, &event);
                if (event.type == PropertyNotify && event.xproperty.atom == atoms.active) report();
            }
            pollfd fds[2] = {{x_fd, POLLIN, 0}, {wake, POLLIN, 0}};
            // Without a window manager the focus is asked for now and then.
            ::poll(fds, 2, 250);
            if (fds[1].revents) return;
            if (!property_items(watch, DefaultRootWindow(watch), atoms.active, XA_WINDOW)) report();
        }
    }

    std::string display_name_;
    mutable std::mutex mutex_;
    Display* display_ = nullptr;
    Atoms atoms_{};
    std::optional<x11::ClientProcesses> processes_;

    std::mutex watch_mutex_;
    std::thread watch_thread_;
    int watch_wake_[2] = {-1, -1};
    std::shared_ptr<std::promise<void>> watch_done_;
};

}  // namespace

Result<std::shared_ptr<DesktopWindows>> open_x11_desktop_windows(const std::string& display_name) {
    auto windows = std::make_shared<X11DesktopWindows>();
    ORVI_CHECK(windows->open(display_name));
    return std::shared_ptr<DesktopWindows>(std::move(windows));
}

InsertionDesktop open_insertion_desktop(const std::string& display_name) {
    InsertionDesktop out;
    const char* wayland = std::getenv("WAYLAND_DISPLAY");
    const char* session = std::getenv("XDG_SESSION_TYPE");
    const char* x_display = std::getenv("DISPLAY");
    auto unavailable = [&](std::string reason) {
        out.windows = std::make_shared<NoDesktopWindows>(reason);
        out.clipboard = std::make_shared<UnavailableClipboard>(reason);
        out.keys = std::make_shared<UnavailableKeyInput>(reason);
        out.unavailable_reason = std::move(reason);
        return out;
    };
    if ((wayland && *wayland) || (session && std::string_view(session) == "wayland")) {
        out.wayland = true;
        return unavailable(kWaylandInsertionText);
    }
    if (display_name.empty() && !(x_display && *x_display)) return unavailable(kNoDisplayInsertionText);
    auto windows = open_x11_desktop_windows(display_name);
    if (!windows) return unavailable(windows.error());
    auto clipboard = open_x11_clipboard(display_name);
    if (!clipboard) return unavailable(clipboard.error());
    auto keys = open_x11_key_input(display_name);
    if (!keys) return unavailable(keys.error());
    out.windows = std::move(windows).value();
    out.clipboard = std::move(clipboard).value();
    out.keys = std::move(keys).value();
    out.x11 = true;
    return out;
}

}  // namespace orvi::platform
