// The system-wide keyboard hook as the platform offers it: the source of key events with its
// hook procedure, the keys a source must claim ahead, and the key state and injection around it.
// The hook logic that answers the procedure lives above (hotkey/keyboard_hook.hpp).
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "base/result.hpp"
#include "platform/detail/keys.hpp"

namespace orvi::platform {

using keys::VirtualKey;

// Key messages of the hook.
inline constexpr std::uint32_t kKeyDown = 0x100;
inline constexpr std::uint32_t kKeyUp = 0x101;
inline constexpr std::uint32_t kSysKeyDown = 0x104;
inline constexpr std::uint32_t kSysKeyUp = 0x105;

// Carried by every key event the hook injects; such events are passed on unseen.
inline constexpr std::uintptr_t kInjectedInputMarker = static_cast<std::uintptr_t>(0x4F5256494B455953ULL);

struct KeyEvent {
    std::uint32_t key = 0;  // virtual-key code; 0x10000 and above are ignored
    std::uint32_t message = kKeyDown;
    std::uintptr_t extra_info = 0;
};

struct InjectedKey {
    VirtualKey key = 0;
    bool down = true;
    std::uintptr_t extra_info = kInjectedInputMarker;
};

// The system around the hook: the asynchronous key state and input injection.
class KeyboardInput {
public:
    virtual ~KeyboardInput() = default;
    virtual bool key_down_now(VirtualKey key) const = 0;
    // All events in one call.
    virtual void inject(const std::vector<InjectedKey>& events) = 0;
};

// The keys the hook may take: the combinations of its bindings, every capturable key while a
// capture callback is installed, and Escape while there is an Escape target. A source that
// must claim keys before their events arrive (an X server's key grabs) claims these.
struct TakenKeys {
    std::vector<keys::KeyCombination> bindings;
    bool capture = false;
    bool escape = false;
};

struct HookCallbacks {
    // The hook procedure: true takes the event.
    std::function<bool(int code, const KeyEvent& event)> proc;
    // The keys to claim now; read again after every `keys_changed`.
    std::function<TakenKeys()> taken_keys;
    // Called once the hook is in place, before the first event.
    std::function<void()> installed;
};

// The system-wide source of key events (a low-level hook). `run` installs the procedure and
// runs the event loop until the source ends; an error means the hook could not be installed.
class KeyboardHookSource {
public:
    virtual ~KeyboardHookSource() = default;
    virtual Status run(const HookCallbacks& hook) = 0;
    // Ends a running `run` (called when the hook goes away).
    virtual void stop() = 0;
    // The taken keys changed. A source that claims keys ahead applies them before it returns
    // (or at the start of `run`); one that answers each event as it comes needs nothing.
    virtual void keys_changed() {}
};

}  // namespace orvi::platform
