#include "platform/detail/x11_global_shortcuts.hpp"

#include <X11/XKBlib.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>

#include <fmt/core.h>

#include "base/ignore_result.hpp"
#include "platform/detail/keys.hpp"
#include "platform/detail/process.hpp"
#include "platform/detail/x11_grabs.hpp"
#include "platform/detail/x11_keysyms.hpp"

namespace orvi::platform {

struct X11GlobalShortcuts::Impl {
    struct Grab {
        KeyCode keycode;
        unsigned mask;
        platform::ShortcutHandler handler;
    };

    Display* display = nullptr;
    Window root = 0;
    int wake[2] = {-1, -1};
    std::atomic<bool> stopping{false};
    std::thread events;
    mutable std::mutex mutex;
    std::map<std::string, Grab, std::less<>> grabs;
    // Keys whose press was reported, with the accelerator and the handler it was reported to:
    // the release goes there even when the shortcuts were registered anew meanwhile.
    struct Held {
        std::string accelerator;
        platform::ShortcutHandler handler;
    };
    std::map<KeyCode, Held> held;

    ~Impl() {
        if (events.joinable()) {
            stopping.store(true);
            nudge();
            events.join();
        }
        if (display) {
            XLockDisplay(display);
            for (auto& [_, grab] : grabs) ungrab(grab);
            XUnlockDisplay(display);
            x11::close_display(display);
        }
        for (int fd : wake) {
            if (fd >= 0) ::close(fd);
        }
    }

    // Wakes the event thread. A round trip made on another thread may move waiting events from
    // the socket into Xlib's queue, where the event thread's poll() would not see them.
    void nudge() {
        char byte = 0;
        ignore_result(::write(wake[1], &byte, 1), "a full wake pipe already wakes the loop");
    }

    // Done at the server when this returns: another connection may grab the key at once.
    void ungrab(const Grab& grab) {
        x11::ungrab(display, root, {grab.keycode, grab.mask});
        XSync(display, False);
        nudge();
    }

    // The grab of one accelerator, or the reason it cannot be had.
    Result<Grab> grab(std::string_view accelerator, platform::ShortcutHandler handler) {
        if (accelerator.empty()) return fail("empty accelerator");
        if (grabs.count(accelerator)) return fail(fmt::format("{} is already registered", accelerator));
        auto combination = keys::parse_hook_accelerator(accelerator);
        unsigned long keysym = combination ? keysym_of_virtual_key(combination->key) : 0;
        KeyCode keycode = keysym ? XKeysymToKeycode(display, keysym) : 0;
        if (keycode == 0) return fail(fmt::format("{} cannot be grabbed on this display", accelerator));
        Grab result{keycode, x11::modifier_mask(combination->modifiers), std::move(handler)};
        XLockDisplay(display);
        bool refused = false;
        {
            x11::GrabBatch batch(display, root);
            batch.grab({keycode, result.mask}, x11::GrabMode::Async);
            refused = !batch.finish().empty();
        }
        XUnlockDisplay(display);
        nudge();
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
            if (fds[1].revents) {
                char drain[64];
                while (::read(wake[0], drain, sizeof drain) > 0) {
                }
                if (stopping.load()) return;
            }
            struct Fired {
                platform::ShortcutHandler handler;
                std::string accelerator;
                platform::ShortcutState state;
            };
            std::vector<Fired> fired;
            // The key events leave Xlib's queue first: registration takes `mutex` before the
            // display, so the display is never held while waiting for `mutex`.
            std::vector<XKeyEvent> keys;
            XLockDisplay(display);
            while (XPending(display) > 0) {
                XEvent event;
                XNextEvent(display, &event);
                if (event.type == KeyPress || event.type == KeyRelease) keys.push_back(event.xkey);
            }
            XUnlockDisplay(display);
            std::unique_lock<std::mutex> lk(mutex);
            for (const XKeyEvent& key : keys) {
                const unsigned mask = key.state & x11::kRelevantMask;
                const KeyCode keycode = static_cast<KeyCode>(key.keycode);
                if (key.type == KeyRelease) {
                    // The key's release ends the shortcut, whatever modifiers are still down.
                    auto down = held.find(keycode);
                    if (down == held.end()) continue;
                    fired.push_back({std::move(down->second.handler), down->second.accelerator,
                                     platform::ShortcutState::Released});
                    held.erase(down);
                    continue;
                }
                for (const auto& [accelerator, grab] : grabs) {
                    if (grab.keycode == keycode && grab.mask == mask) {
                        held[keycode] = Held{accelerator, grab.handler};
                        fired.push_back({grab.handler, accelerator, platform::ShortcutState::Pressed});
                    }
                }
            }
            lk.unlock();
            for (auto& f : fired) {
                if (f.handler) f.handler(f.accelerator, f.state);
            }
        }
    }
};

X11GlobalShortcuts::X11GlobalShortcuts(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
X11GlobalShortcuts::~X11GlobalShortcuts() = default;

Result<std::unique_ptr<X11GlobalShortcuts>> X11GlobalShortcuts::open(const std::string& display_name) {
    auto impl = std::make_unique<Impl>();
    ORVI_TRY(impl->display, x11::open_display(display_name));
    impl->root = DefaultRootWindow(impl->display);
    int supported = False;
    XkbSetDetectableAutoRepeat(impl->display, True, &supported);
    if (::pipe2(impl->wake, O_CLOEXEC | O_NONBLOCK) != 0) return fail("X shortcut thread could not be woken");
    Impl* raw = impl.get();
    try {
        impl->events = std::thread([raw] { raw->run_events(); });
    } catch (const std::system_error& e) {
        return fail(fmt::format("X shortcut thread could not start: {}", e.what()));
    }
    return std::unique_ptr<X11GlobalShortcuts>(new X11GlobalShortcuts(std::move(impl)));
}

Status X11GlobalShortcuts::register_shortcut(std::string_view accelerator, platform::ShortcutHandler handler) {
    std::lock_guard<std::mutex> lk(impl_->mutex);
    ORVI_TRY(auto grab, impl_->grab(accelerator, std::move(handler)));
    impl_->grabs.emplace(std::string(accelerator), std::move(grab));
    return {};
}

Status X11GlobalShortcuts::register_all(const std::vector<std::string>& accelerators, platform::ShortcutHandler handler) {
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

std::unique_ptr<platform::GlobalShortcuts> open_session_global_shortcuts() {
    const char* session = std::getenv("XDG_SESSION_TYPE");
    if (session && std::string_view(session) == "wayland") {
        return std::make_unique<UnavailableGlobalShortcuts>(kWaylandShortcutsText);
    }
    auto x11 = X11GlobalShortcuts::open();
    if (!x11) {
        return std::make_unique<UnavailableGlobalShortcuts>(std::string(kNoDisplayShortcutsText) + " " + x11.error() +
                                                            ".");
    }
    return std::move(x11).value();
}

}  // namespace orvi::platform
