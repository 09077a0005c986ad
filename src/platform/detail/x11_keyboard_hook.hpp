// The system-wide keyboard hook on an X display.
//
// Seeing: XInput2 raw key events of the master keyboard, selected on the root window, show every
// key event of the desktop whatever window has the focus (and whatever client grabbed the
// keyboard). Each is translated to its virtual-key code through the key symbols of the
// keyboard's first level and passed to the hook procedure once.
//
// Taking: an X client cannot keep an event from another one, so the keys the hook may take
// (`TakenKeys`: the Windows-key combinations of the bindings, Escape, the capturable keys while
// capture runs) are held by synchronous passive grabs on the root window. Such a press freezes
// the keyboard and comes to us as a core event too; the procedure's answer then either thaws it
// keeping the grab until the key's release (the focused window sees neither) or replays the
// press to the focused window. A key event is passed to the procedure once, whichever of its raw
// and core event arrives first (the same key code, time and direction).
//
// Injecting: XTest. Marked events are remembered until their raw events come back from the XTest
// keyboard, which then carry the injected-input marker; the Start-menu mask is pressed on a key
// code without symbols. The text insertion's key input notes its own XTest events the same way
// (x11_injected_keys.hpp), so they pass marked too.
//
// One thread owns the display connection (the one running `run`): it reads the events, calls
// the procedure and changes the grabs. `keys_changed` from other threads waits until that thread
// applied the change; `key_down_now` and `inject` may come from any thread.
#pragma once

#include <memory>
#include <string>

#include "base/result.hpp"
#include "base/time.hpp"
#include "platform/detail/keyboard_hook_source.hpp"

namespace orvi::platform {

class X11KeyboardHook final : public KeyboardHookSource, public KeyboardInput {
public:
    // `display_name` empty: $DISPLAY. Nothing is opened before `run`. `clock` ages the
    // records of injected keys.
    explicit X11KeyboardHook(std::string display_name = {}, const MonotonicClock& clock = system_monotonic_clock());
    ~X11KeyboardHook() override;
    X11KeyboardHook(const X11KeyboardHook&) = delete;
    X11KeyboardHook& operator=(const X11KeyboardHook&) = delete;

    // Errors: "X display {name} could not be opened", "XInput2 2.1 is unavailable on X display
    // {name}", "XTest is unavailable on X display {name}", "keyboard hook thread could not be
    // woken".
    Status run(const HookCallbacks& hook) override;
    void stop() override;
    void keys_changed() override;

    // From the last key event's key map on the hook thread, asked of the server elsewhere.
    bool key_down_now(keys::VirtualKey key) const override;
    void inject(const std::vector<InjectedKey>& events) override;

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

// A session without a hook (Wayland, no X server): `run` fails with the reason, so the hook is
// marked unavailable; no key is ever down and nothing is injected.
class UnavailableKeyboardHook final : public KeyboardHookSource, public KeyboardInput {
public:
    explicit UnavailableKeyboardHook(std::string reason) : reason_(std::move(reason)) {}
    Status run(const HookCallbacks&) override { return fail(reason_); }
    void stop() override {}
    bool key_down_now(keys::VirtualKey) const override { return false; }
    void inject(const std::vector<InjectedKey>&) override {}

private:
    std::string reason_;
};

inline constexpr const char* kWaylandHookText = "the keyboard hook is unavailable in a Wayland session";

// The session's hook: the X11 one unless the session is a Wayland one ($WAYLAND_DISPLAY set or
// $XDG_SESSION_TYPE "wayland"), where X clients see only their own keys.
struct SessionKeyboardHook {
    std::shared_ptr<KeyboardHookSource> source;
    std::shared_ptr<KeyboardInput> input;
};
SessionKeyboardHook open_session_keyboard_hook();

}  // namespace orvi::platform
