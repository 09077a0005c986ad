#include "platform/x11_global_shortcuts.hpp"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/Xproto.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>
// Xlib names a type `Status` by macro; ours is meant below.
#undef Status

#include <atomic>
#include <cstdlib>

#include <fmt/core.h>

#include "platform/keys.hpp"
#include "platform/process.hpp"
#include "platform/x11_keysyms.hpp"

namespace orvi::platform {

namespace {

// X errors arrive through one process-wide handler; a grab refused with BadAccess sets the
// flag of the grab in progress (grabs run one at a time under `g_grab_mutex`).
std::mutex g_grab_mutex;
std::atomic<bool> g_grab_refused{false};
std::atomic<bool> g_grab_in_progress{false};

int on_x_error(Display*, XErrorEvent* error) {
    if (g_grab_in_progress.load() && error->request_code == X_GrabKey) g_grab_refused.store(true);
    return 0;
}

constexpr unsigned kLockVariants[] = {0, LockMask, Mod2Mask, LockMask | Mod2Mask};
constexpr unsigned kRelevantMask = ShiftMask | ControlMask | Mod1Mask | Mod4Mask;

unsigned x_mask(std::uint8_t modifiers) {
    unsigned mask = 0;
    if (modifiers & keys::kCtrl) mask |= ControlMask;
    if (modifiers & keys::kAlt) mask |= Mod1Mask;
    if (modifiers & keys::kShift) mask |= ShiftMask;
    if (modifiers & keys::kWin) mask |= Mod4Mask;
    return mask;
}

}  // namespace

struct X11GlobalShortcuts::Impl {
    struct Grab {
        KeyCode keycode;
        unsigned mask;
        shell::ShortcutHandler handler;
    };

    Display* display = nullptr;
    Window root = 0;
    int wake[2] = {-1, -1};
    std::thread events;
    mutable std::mutex mutex;
    std::map<std::string, Grab, std::less<>> grabs;
    // Keys whose press was reported, with the accelerator it was reported for.
    std::map<KeyCode, std::string> held;

    ~Impl() {
        if (events.joinable()) {
            char byte = 0;
            (void)!::write(wake[1], &byte, 1);
            events.join();
        }
        if (display) {
            XLockDisplay(display);
            for (auto& [_, grab] : grabs) ungrab(grab);
            XUnlockDisplay(display);
            XCloseDisplay(display);
        }
        for (int fd : wake) {
            if (fd >= 0) ::close(fd);
        }
    }

    void ungrab(const Grab& grab) {
        for (unsigned variant : kLockVariants) XUngrabKey(display, grab.keycode, grab.mask | variant, root);
        XFlush(display);
    }

    // The grab of one accelerator, or the reason it cannot be had.
    Result<Grab> grab(std::string_view accelerator, shell::ShortcutHandler handler) {
        if (accelerator.empty()) return fail("empty accelerator");
        if (grabs.count(accelerator)) return fail(fmt::format("{} is already registered", accelerator));
        auto combination = keys::parse_hook_accelerator(accelerator);
        unsigned long keysym = combination ? keysym_of_virtual_key(combination->key) : 0;
        KeyCode keycode = keysym ? XKeysymToKeycode(display, keysym) : 0;
        if (keycode == 0) return fail(fmt::format("{} cannot be grabbed on this display", accelerator));
        Grab result{keycode, x_mask(combination->modifiers), std::move(handler)};
        std::lock_guard<std::mutex> lk(g_grab_mutex);
        XLockDisplay(display);
        XSync(display, False);
        g_grab_refused.store(false);
        g_grab_in_progress.store(true);
        for (unsigned variant : kLockVariants) {
            XGrabKey(display, keycode, result.mask | variant, root, False, GrabModeAsync, GrabModeAsync);
        }
        XSync(display, False);
        g_grab_in_progress.store(false);
        const bool refused = g_grab_refused.load();
        if (refused) ungrab(result);
        XUnlockDisplay(display);
        if (refused) return fail(fmt::format("{} is held by another program", accelerator));
        return result;
    }

    void run_events() {
        set_current_thread_name("x11-shortcuts");
        const int x_fd = ConnectionNumber(display);
        while (true) {
            pollfd fds[2] = {{x_fd, POLLIN, 0}, {wake[0], POLLIN, 0}};
            XLockDisplay(display);
            const int pending = XPending(display);
            XUnlockDisplay(display);
            if (pending == 0 && ::poll(fds, 2, -1) < 0) continue;
            if (fds[1].revents) return;
            struct Fired {
                shell::ShortcutHandler handler;
                std::string accelerator;
                shell::ShortcutState state;
            };
            std::vector<Fired> fired;
            XLockDisplay(display);
            while (XPending(display) > 0) {
                XEvent event;
                XNextEvent(display, &event);
                if (event.type != KeyPress && event.type != KeyRelease) continue;
                const unsigned mask = event.xkey.state & kRelevantMask;
                std::lock_guard<std::mutex> lk(mutex);
                const KeyCode keycode = static_cast<KeyCode>(event.xkey.keycode);
                if (event.type == KeyRelease) {
                    // The key's release ends the shortcut, whatever modifiers are still down.
                    auto down = held.find(keycode);
                    if (down == held.end()) continue;
                    auto grab = grabs.find(down->second);
                    if (grab != grabs.end()) {
                        fired.push_back({grab->second.handler, grab->first, shell::ShortcutState::Released});
                    }
                    held.erase(down);
                    continue;
                }
                for (const auto& [accelerator, grab] : grabs) {
                    if (grab.keycode == keycode && grab.mask == mask) {
                        held[keycode] = accelerator;
                        fired.push_back({grab.handler, accelerator, shell::ShortcutState::Pressed});
                    }
                }
            }
            XUnlockDisplay(display);
            for (auto& f : fired) {
                if (f.handler) f.handler(f.accelerator, f.state);
            }
        }
    }
};

X11GlobalShortcuts::X11GlobalShortcuts(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
X11GlobalShortcuts::~X11GlobalShortcuts() = default;

Result<std::unique_ptr<X11GlobalShortcuts>> X11GlobalShortcuts::open(const std::string& display_name) {
    XInitThreads();
    auto impl = std::make_unique<Impl>();
    impl->display = XOpenDisplay(display_name.empty() ? nullptr : display_name.c_str());
    if (!impl->display) {
        const char* env = std::getenv("DISPLAY");
        return fail(fmt::format("X display {} could not be opened",
                                display_name.empty() ? (env ? env : "(unset)") : display_name));
    }
    XSetErrorHandler(on_x_error);
    impl->root = DefaultRootWindow(impl->display);
    int supported = False;
    XkbSetDetectableAutoRepeat(impl->display, True, &supported);
    if (::pipe2(impl->wake, O_CLOEXEC) != 0) return fail("X shortcut thread could not be woken");
    Impl* raw = impl.get();
    try {
        impl->events = std::thread([raw] { raw->run_events(); });
    } catch (const std::system_error& e) {
        return fail(fmt::format("X shortcut thread could not start: {}", e.what()));
    }
    return std::unique_ptr<X11GlobalShortcuts>(new X11GlobalShortcuts(std::move(impl)));
}

Status X11GlobalShortcuts::register_shortcut(std::string_view accelerator, shell::ShortcutHandler handler) {
    std::lock_guard<std::mutex> lk(impl_->mutex);
    ORVI_TRY(auto grab, impl_->grab(accelerator, std::move(handler)));
    impl_->grabs.emplace(std::string(accelerator), std::move(grab));
    return {};
}

Status X11GlobalShortcuts::register_all(const std::vector<std::string>& accelerators, shell::ShortcutHandler handler) {
    std::lock_guard<std::mutex> lk(impl_->mutex);
    std::vector<std::pair<std::string, Impl::Grab>> done;
    for (const auto& accelerator : accelerators) {
        bool twice = false;
        for (auto& [name, _] : done) twice = twice || name == accelerator;
        auto grab = twice ? Result<Impl::Grab>(fail(fmt::format("{} is already registered", accelerator)))
                          : impl_->grab(accelerator, handler);
        if (!grab) {
            XLockDisplay(impl_->display);
            for (auto& [_, g] : done) impl_->ungrab(g);
            XUnlockDisplay(impl_->display);
            return fail(std::move(grab).error());
        }
        done.emplace_back(accelerator, std::move(grab).value());
    }
    for (auto& [name, grab] : done) impl_->grabs.emplace(std::move(name), std::move(grab));
    return {};
}

Status X11GlobalShortcuts::unregister(std::string_view accelerator) {
    std::lock_guard<std::mutex> lk(impl_->mutex);
    auto it = impl_->grabs.find(accelerator);
    if (it == impl_->grabs.end()) return fail(fmt::format("{} is not registered", accelerator));
    XLockDisplay(impl_->display);
    impl_->ungrab(it->second);
    XUnlockDisplay(impl_->display);
    impl_->grabs.erase(it);
    return {};
}

Status X11GlobalShortcuts::unregister_all() {
    std::lock_guard<std::mutex> lk(impl_->mutex);
    XLockDisplay(impl_->display);
    for (auto& [_, grab] : impl_->grabs) impl_->ungrab(grab);
    XUnlockDisplay(impl_->display);
    impl_->grabs.clear();
    return {};
}

bool X11GlobalShortcuts::is_registered(std::string_view accelerator) const {
    std::lock_guard<std::mutex> lk(impl_->mutex);
    return impl_->grabs.count(accelerator) > 0;
}

std::unique_ptr<shell::GlobalShortcuts> open_session_global_shortcuts() {
    const char* session = std::getenv("XDG_SESSION_TYPE");
    if (session && std::string_view(session) == "wayland") {
        return std::make_unique<UnavailableGlobalShortcuts>("global shortcuts are unavailable in a Wayland session");
    }
    auto x11 = X11GlobalShortcuts::open();
    if (!x11) return std::make_unique<UnavailableGlobalShortcuts>(x11.error());
    return std::move(x11).value();
}

}  // namespace orvi::platform
