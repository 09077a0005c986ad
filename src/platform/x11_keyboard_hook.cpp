#include "platform/detail/x11_keyboard_hook.hpp"

#include <X11/XKBlib.h>
#include <X11/extensions/XInput2.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include "base/ignore_result.hpp"
#include "platform/detail/x11_grabs.hpp"
#include "platform/detail/x11_injected_keys.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <map>
#include <set>
#include <thread>

#include <fmt/core.h>

#include "platform/detail/keys.hpp"
#include "platform/detail/x11_keysyms.hpp"

namespace orvi::platform {

namespace {

using x11::KeyGrab;

// How long `keys_changed` waits for the hook thread, and how long an injected event is
// expected back.
constexpr auto kApplyWait = std::chrono::seconds(5);
constexpr auto kInjectionEcho = std::chrono::seconds(2);
// Key events remembered for pairing a raw event with its core event.
constexpr std::size_t kSeenEvents = 64;

bool is_function_key(keys::VirtualKey key) { return key >= 0x70 && key <= 0x87; }

}  // namespace

struct X11KeyboardHook::Impl {
    // What is grabbed of one key: every modifier state, or some exact ones (each with the
    // lock variants). The hook's answer decides each grabbed press, so grabbing more than it
    // takes loses nothing: a passed press is replayed.
    struct Claim {
        bool any = false;
        std::set<unsigned> masks;  // without `any`: the grabbed ones; with it: the fallback
        bool operator==(const Claim&) const = default;
    };
    using Claims = std::map<KeyCode, Claim>;

    std::string display_name;

    // Guards `display` for the threads other than the hook thread, and the fields below it.
    mutable std::mutex mutex;
    std::condition_variable applied_cv;
    Display* display = nullptr;
    Window root = 0;
    bool running = false;
    bool stopping = false;
    std::uint64_t requested = 0;
    std::uint64_t applied = 0;
    std::thread::id hook_thread;
    int wake[2] = {-1, -1};
    struct Injected {
        KeyCode keycode;
        bool down;
        MonoTime at;
    };
    std::deque<Injected> injected;
    const MonotonicClock* clock = nullptr;
    // The key table of the current mapping (read under `mutex` by other threads).
    std::array<keys::VirtualKey, 256> key_of_keycode{};
    KeyCode spare_keycode = 0;

    // Hook thread only.
    int xi_opcode = 0;
    int xkb_event = -1;
    std::vector<int> xtest_devices;
    Claims grabbed;
    std::array<char, 32> keymap{};
    struct Seen {
        KeyCode keycode;
        Time time;
        bool press;
        bool core;  // which of the event's two copies this was; the other one pairs with it
        bool taken;
    };
    std::deque<Seen> seen;

    std::vector<KeyCode> keycodes_of(keys::VirtualKey key) const {
        std::vector<KeyCode> out;
        for (unsigned code = 0; code < key_of_keycode.size(); ++code) {
            if (key_of_keycode[code] == key) out.push_back(static_cast<KeyCode>(code));
        }
        return out;
    }

    static bool down_in(const std::array<char, 32>& map, KeyCode code) { return (static_cast<unsigned char>(map[code / 8]) >> (code % 8)) & 1u; }

    bool down_in_keymap(const std::array<char, 32>& map, keys::VirtualKey key) const {
        // The generic modifier codes stand for either side.
        auto any_of = [&](std::initializer_list<keys::VirtualKey> sides) {
            return std::any_of(sides.begin(), sides.end(), [&](keys::VirtualKey side) { return down_in_keymap(map, side); });
        };
        if (key == 0x10) return any_of({0xA0, 0xA1});
        if (key == 0x11) return any_of({0xA2, 0xA3});
        if (key == 0x12) return any_of({0xA4, 0xA5});
        for (KeyCode code : keycodes_of(key)) {
            if (down_in(map, code)) return true;
        }
        return false;
    }

    // Symbols of the first level name the key; the keypad's digits and decimal point sit on
    // the second (as Num Lock on gives them).
    void load_mapping() {
        int min_code = 0;
        int max_code = 0;
        XDisplayKeycodes(display, &min_code, &max_code);
        int per_code = 0;
        KeySym* syms = XGetKeyboardMapping(display, static_cast<KeyCode>(min_code), max_code - min_code + 1, &per_code);
        std::array<keys::VirtualKey, 256> table{};
        KeyCode spare = 0;
        for (int code = min_code; syms && code <= max_code && code < 256; ++code) {
            const KeySym* row = syms + static_cast<std::size_t>(code - min_code) * per_code;
            keys::VirtualKey key = per_code > 0 ? virtual_key_of_keysym(row[0]) : 0;
            if (key == 0 && per_code > 1 && ((row[1] >= XK_KP_0 && row[1] <= XK_KP_9) || row[1] == XK_KP_Decimal)) {
                key = virtual_key_of_keysym(row[1]);
            }
            table[code] = key;
            if (std::all_of(row, row + per_code, [](KeySym sym) { return sym == NoSymbol; })) spare = static_cast<KeyCode>(code);
        }
        if (syms) XFree(syms);
        std::lock_guard<std::mutex> lk(mutex);
        key_of_keycode = table;
        spare_keycode = spare;
    }

    Claims wanted(const TakenKeys& taken) const {
        Claims out;
        for (const auto& binding : taken.bindings) {
            for (KeyCode code : keycodes_of(binding.key)) out[code].masks.insert(x11::modifier_mask(binding.modifiers));
        }
        auto claim_any = [&](KeyCode code, bool (*fallback)(unsigned mask)) {
            Claim& claim = out[code];
            claim.any = true;
            for (std::uint8_t set = 0; set < 16; ++set) {
                const unsigned mask = x11::modifier_mask(set);
                if (fallback(mask)) claim.masks.insert(mask);
            }
        };
        auto every = [](unsigned) { return true; };
        if (taken.escape) {
            for (KeyCode code : keycodes_of(keys::kEscape)) claim_any(code, every);
        }
        if (taken.capture) {
            // What capture takes: the Windows keys themselves, function keys with any
            // modifiers, other named keys with Ctrl, Alt or the Windows key.
            for (unsigned code = 0; code < key_of_keycode.size(); ++code) {
                const keys::VirtualKey key = key_of_keycode[code];
                if (key == 0) continue;
                const auto keycode = static_cast<KeyCode>(code);
                if (key == keys::kLeftWin || key == keys::kRightWin || is_function_key(key)) {
                    claim_any(keycode, every);
                } else if (!keys::is_modifier_key(key) && keys::capture_key_name(key)) {
                    claim_any(keycode, [](unsigned mask) { return (mask & (ControlMask | Mod1Mask | Mod4Mask)) != 0; });
                }
            }
        }
        return out;
    }

    // Brings the grabs in step with the hook's taken keys, key by key. A grab of every state
    // that another client's grab blocks falls back to the exact states; an exact grab another
    // client holds stays ungrabbed (its key reaches the focused window) and is tried again at
    // the next change.
    void apply(const HookCallbacks& hook) {
        std::uint64_t generation = 0;
        {
            std::lock_guard<std::mutex> lk(mutex);
            generation = requested;
        }
        const Claims want = hook.taken_keys ? wanted(hook.taken_keys()) : Claims{};
        std::vector<std::pair<KeyCode, Claim>> changed;
        for (auto it = grabbed.begin(); it != grabbed.end();) {
            auto wanted_it = want.find(it->first);
            if (wanted_it != want.end() && wanted_it->second == it->second) {
                ++it;
                continue;
            }
            XUngrabKey(display, it->first, AnyModifier, root);
            it = grabbed.erase(it);
        }
        for (const auto& [code, claim] : want) {
            if (!grabbed.count(code)) changed.emplace_back(code, claim);
        }
        auto grab_exact = [&](x11::GrabBatch& batch, KeyCode code, const std::set<unsigned>& masks) {
            for (unsigned mask : masks) batch.grab({code, mask}, x11::GrabMode::Sync);
        };
        std::vector<KeyGrab> refused;
        {
            x11::GrabBatch batch(display, root);
            for (const auto& [code, claim] : changed) {
                if (claim.any) {
                    batch.grab({code, AnyModifier}, x11::GrabMode::Sync);
                } else {
                    grab_exact(batch, code, claim.masks);
                }
            }
            refused = batch.finish();
        }
        std::vector<KeyGrab> refused_exact;
        {
            x11::GrabBatch batch(display, root);
            for (const auto& grab : refused) {
                if (grab.mask == AnyModifier) grab_exact(batch, grab.keycode, want.at(grab.keycode).masks);
            }
            refused_exact = batch.finish();
        }
        for (auto& [code, claim] : changed) {
            Claim held = claim;
            for (const auto& grab : refused) {
                if (grab.keycode == code && grab.mask == AnyModifier) held.any = false;
            }
            for (const auto& grab : refused_exact) {
                if (grab.keycode == code) held.masks.erase(grab.mask);
            }
            for (const auto& grab : refused) {
                if (grab.keycode == code && grab.mask != AnyModifier) held.masks.erase(grab.mask);
            }
            grabbed[code] = held;
        }
        {
            std::lock_guard<std::mutex> lk(mutex);
            applied = std::max(applied, generation);
        }
        applied_cv.notify_all();
    }

    // Wakes the hook thread after a call on `display` from another thread (holding `mutex`):
    // a round trip or a flush there may move the hook's waiting events from the socket into
    // Xlib's queue, where the hook thread's poll() would not see them. A grabbed press among
    // them would keep the keyboard frozen until some later event.
    void nudge() {
        if (wake[1] >= 0) ignore_result(::write(wake[1], "x", 1), "a full wake pipe already wakes the loop");
    }

    void ungrab_all() {
        for (const auto& [code, claim] : grabbed) XUngrabKey(display, code, AnyModifier, root);
        grabbed.clear();
    }

    // Whether this event is one we injected (and forgets it).
    bool take_injected(KeyCode code, bool press, bool from_xtest) {
        if (!from_xtest) return false;
        std::lock_guard<std::mutex> lk(mutex);
        const auto now = clock->now();
        while (!injected.empty() && now - injected.front().at > kInjectionEcho) injected.pop_front();
        auto it = std::find_if(injected.begin(), injected.end(),
                               [&](const Injected& e) { return e.keycode == code && e.down == press; });
        // Events the text insertion sent on its own connection.
        if (it == injected.end()) return x11::take_injected_key(code, press);
        injected.erase(it);
        return true;
    }

    void on_key(const HookCallbacks& hook, KeyCode code, Time time, bool press, bool from_xtest, bool core) {
        // Pairs with the latest copy of the other kind only, once: two presses of a key within
        // one millisecond are two events.
        auto seen_it = std::find_if(seen.rbegin(), seen.rend(), [&](const Seen& s) {
            return s.keycode == code && s.time == time && s.press == press && s.core != core;
        });
        bool taken = false;
        if (seen_it != seen.rend()) {
            taken = seen_it->taken;
            seen.erase(std::next(seen_it).base());
        } else {
            const bool marked = take_injected(code, press, from_xtest);
            const keys::VirtualKey key = key_of_keycode[code];
            if (key != 0 && hook.proc) {
                XQueryKeymap(display, keymap.data());
                KeyEvent event;
                event.key = key;
                event.message = press ? kKeyDown : kKeyUp;
                event.extra_info = marked ? kInjectedInputMarker : 0;
                taken = hook.proc(0, event);
            }
            seen.push_back({code, time, press, core, taken});
            if (seen.size() > kSeenEvents) seen.pop_front();
        }
        // A press that set off one of our grabs froze the keyboard: keep it or hand it on.
        // (Other core events come while a grab is active; there it changes nothing.)
        if (core && press) {
            XAllowEvents(display, taken ? AsyncKeyboard : ReplayKeyboard, CurrentTime);
            XFlush(display);
        }
    }

    void on_event(const HookCallbacks& hook, XEvent& event) {
        if (event.type == GenericEvent && event.xcookie.extension == xi_opcode && XGetEventData(display, &event.xcookie)) {
            if (event.xcookie.evtype == XI_RawKeyPress || event.xcookie.evtype == XI_RawKeyRelease) {
                const auto* raw = static_cast<const XIRawEvent*>(event.xcookie.data);
                const bool from_xtest =
                    std::find(xtest_devices.begin(), xtest_devices.end(), raw->sourceid) != xtest_devices.end();
                if (raw->detail >= 0 && raw->detail < 256) {
                    on_key(hook, static_cast<KeyCode>(raw->detail), raw->time, event.xcookie.evtype == XI_RawKeyPress,
                           from_xtest, false);
                }
            }
            XFreeEventData(display, &event.xcookie);
            return;
        }
        if (event.type == KeyPress || event.type == KeyRelease) {
            // Without its raw event the source is unknown; injected ones are told by key.
            on_key(hook, static_cast<KeyCode>(event.xkey.keycode), event.xkey.time, event.type == KeyPress, true, true);
            return;
        }
        if (event.type == MappingNotify && event.xmapping.request != MappingPointer) {
            XRefreshKeyboardMapping(&event.xmapping);
            remap(hook);
            return;
        }
        // A client that uses XKB hears of a new layout only this way.
        if (xkb_event >= 0 && event.type == xkb_event) {
            const int kind = reinterpret_cast<const XkbAnyEvent&>(event).xkb_type;
            if (kind == XkbMapNotify || kind == XkbNewKeyboardNotify) remap(hook);
        }
    }

    // Key codes may mean other keys now. Only the grabs of codes whose claim changed move: the
    // others stay held throughout, so a shortcut pressed meanwhile is not lost to the window
    // (one change comes as both a core and an XKB notice).
    void remap(const HookCallbacks& hook) {
        load_mapping();
        apply(hook);
    }

    std::vector<int> find_xtest_devices() const {
        std::vector<int> out;
        int count = 0;
        XIDeviceInfo* devices = XIQueryDevice(display, XIAllDevices, &count);
        for (int i = 0; devices && i < count; ++i) {
            if (devices[i].use == XISlaveKeyboard && devices[i].name && std::strstr(devices[i].name, "XTEST")) {
                out.push_back(devices[i].deviceid);
            }
        }
        if (devices) XIFreeDeviceInfo(devices);
        return out;
    }

    Status connect() {
        ORVI_TRY(Display * opened, x11::open_display(display_name));
        {
            std::lock_guard<std::mutex> lk(mutex);
            display = opened;
        }
        root = DefaultRootWindow(display);
        const std::string label = x11::display_label(display_name);
        int event_base = 0;
        int error_base = 0;
        int major = 2;
        int minor = 2;
        if (!XQueryExtension(display, "XInputExtension", &xi_opcode, &event_base, &error_base) ||
            XIQueryVersion(display, &major, &minor) != Success || (major == 2 && minor < 1)) {
            return fail(fmt::format("XInput2 2.1 is unavailable on X display {}", label));
        }
        int xtest_event = 0;
        int xtest_error = 0;
        if (!XTestQueryExtension(display, &xtest_event, &xtest_error, &major, &minor)) {
            return fail(fmt::format("XTest is unavailable on X display {}", label));
        }
        int supported = False;
        XkbSetDetectableAutoRepeat(display, True, &supported);
        int xkb_opcode = 0;
        int xkb_error = 0;
        int xkb_major = XkbMajorVersion;
        int xkb_minor = XkbMinorVersion;
        if (XkbQueryExtension(display, &xkb_opcode, &xkb_event, &xkb_error, &xkb_major, &xkb_minor)) {
            const unsigned long which = XkbNewKeyboardNotifyMask | XkbMapNotifyMask;
            XkbSelectEvents(display, XkbUseCoreKbd, which, which);
        } else {
            xkb_event = -1;
        }
        unsigned char bits[XIMaskLen(XI_LASTEVENT)] = {};
        XISetMask(bits, XI_RawKeyPress);
        XISetMask(bits, XI_RawKeyRelease);
        XIEventMask mask{XIAllMasterDevices, static_cast<int>(sizeof(bits)), bits};
        XISelectEvents(display, root, &mask, 1);
        xtest_devices = find_xtest_devices();
        load_mapping();
        XSync(display, False);
        std::lock_guard<std::mutex> lk(mutex);
        if (::pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0) return fail("keyboard hook thread could not be woken");
        return {};
    }

    void disconnect() {
        if (display) {
            ungrab_all();
            XSync(display, False);
        }
        std::lock_guard<std::mutex> lk(mutex);
        x11::close_display(display);
        display = nullptr;
        running = false;
        for (int& fd : wake) {
            if (fd >= 0) ::close(fd);
            fd = -1;
        }
        applied_cv.notify_all();
    }

    void loop(const HookCallbacks& hook) {
        const int x_fd = ConnectionNumber(display);
        while (true) {
            if (XPending(display) == 0) {
                pollfd fds[2] = {{x_fd, POLLIN, 0}, {wake[0], POLLIN, 0}};
                if (::poll(fds, 2, -1) < 0) continue;
                if (fds[1].revents) {
                    char drained[64];
                    while (::read(wake[0], drained, sizeof(drained)) > 0) {
                    }
                    bool stop = false;
                    bool change = false;
                    {
                        std::lock_guard<std::mutex> lk(mutex);
                        stop = stopping;
                        change = requested > applied;
                    }
                    if (stop) return;
                    if (change) apply(hook);
                }
            }
            while (XPending(display) > 0) {
                XEvent event;
                XNextEvent(display, &event);
                on_event(hook, event);
            }
        }
    }
};

X11KeyboardHook::X11KeyboardHook(std::string display_name, const MonotonicClock& clock)
    : impl_(std::make_unique<Impl>()) {
    impl_->display_name = std::move(display_name);
    impl_->clock = &clock;
}

X11KeyboardHook::~X11KeyboardHook() = default;

Status X11KeyboardHook::run(const HookCallbacks& hook) {
    Impl& impl = *impl_;
    {
        std::lock_guard<std::mutex> lk(impl.mutex);
        if (impl.stopping) return {};
        impl.hook_thread = std::this_thread::get_id();
    }
    if (Status connected = impl.connect(); !connected) {
        impl.disconnect();
        return connected;
    }
    {
        std::lock_guard<std::mutex> lk(impl.mutex);
        // Changes from now on wake the loop; earlier ones are in the first `apply`. A stop
        // from now on finds the wake pipe.
        impl.running = !impl.stopping;
    }
    if (!impl.running) {
        impl.disconnect();
        return {};
    }
    impl.apply(hook);
    if (hook.installed) hook.installed();
    impl.loop(hook);
    impl.disconnect();
    return {};
}

void X11KeyboardHook::stop() {
    std::lock_guard<std::mutex> lk(impl_->mutex);
    impl_->stopping = true;
    if (impl_->wake[1] >= 0) ignore_result(::write(impl_->wake[1], "s", 1), "a full wake pipe already wakes the loop");
}

void X11KeyboardHook::keys_changed() {
    std::unique_lock<std::mutex> lk(impl_->mutex);
    if (!impl_->running || std::this_thread::get_id() == impl_->hook_thread) {
        // Not running yet: `run` reads the keys when it starts. On the hook thread itself the
        // loop applies the change next.
        ++impl_->requested;
        if (impl_->wake[1] >= 0)
            ignore_result(::write(impl_->wake[1], "k", 1), "a full wake pipe already wakes the loop");
        return;
    }
    const std::uint64_t target = ++impl_->requested;
    ignore_result(::write(impl_->wake[1], "k", 1), "a full wake pipe already wakes the loop");
    impl_->applied_cv.wait_for(lk, kApplyWait, [&] { return !impl_->running || impl_->applied >= target; });
}

bool X11KeyboardHook::key_down_now(keys::VirtualKey key) const {
    std::lock_guard<std::mutex> lk(impl_->mutex);
    if (!impl_->display) return false;
    if (std::this_thread::get_id() == impl_->hook_thread) return impl_->down_in_keymap(impl_->keymap, key);
    std::array<char, 32> map{};
    XQueryKeymap(impl_->display, map.data());
    impl_->nudge();
    return impl_->down_in_keymap(map, key);
}

void X11KeyboardHook::inject(const std::vector<InjectedKey>& events) {
    std::lock_guard<std::mutex> lk(impl_->mutex);
    if (!impl_->display) return;
    for (const auto& event : events) {
        KeyCode code = 0;
        if (event.key == keys::kStartMenuMask) {
            code = impl_->spare_keycode;
        } else if (auto codes = impl_->keycodes_of(event.key); !codes.empty()) {
            code = codes.front();
        }
        if (code == 0) continue;
        if (event.extra_info == kInjectedInputMarker) {
            impl_->injected.push_back({code, event.down, impl_->clock->now()});
        }
        XTestFakeKeyEvent(impl_->display, code, event.down ? True : False, CurrentTime);
    }
    XFlush(impl_->display);
    if (std::this_thread::get_id() != impl_->hook_thread) impl_->nudge();
}

SessionKeyboardHook open_session_keyboard_hook() {
    const char* wayland = std::getenv("WAYLAND_DISPLAY");
    const char* session = std::getenv("XDG_SESSION_TYPE");
    if ((wayland && *wayland) || (session && std::string_view(session) == "wayland")) {
        auto none = std::make_shared<UnavailableKeyboardHook>(kWaylandHookText);
        return {none, none};
    }
    auto hook = std::make_shared<X11KeyboardHook>();
    return {hook, hook};
}

}  // namespace orvi::platform
