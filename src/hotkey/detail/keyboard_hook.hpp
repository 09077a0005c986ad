// The low-level keyboard hook: Windows-key shortcuts, shortcut capture and Escape cancellation.
//
// Every key event of the desktop passes `process`, which answers whether the event is taken
// (kept from the focused application) or passed on. It never runs program logic: reports go
// through the delivery queue to the thread "windows-key-shortcuts", Escape cancellations to
// short-lived threads. The only lock it waits for is the hook state's own.
//
// Hook state (one lock):
//   bindings            replaced as a whole by `install_bindings`
//   held modifiers      modifier keys seen down (tidied against the system's key state)
//   swallowed Win keys  Windows keys whose key-down was taken during capture; key-up taken too
//   active presses      non-modifier keys whose key-down was taken; key-up taken too, and a
//                       release reported when the press was (delivered flag 1)
//   handler, capture    the shortcut handler of the last registration, the capture callback
// Invariant: while a capture callback is installed no binding is matched.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "base/lock.hpp"
#include "base/result.hpp"
#include "hotkey/detail/recording_control.hpp"
#include "hotkey/detail/worker_threads.hpp"
#include "platform/platform.hpp"

namespace orvi::hotkey {

using platform::HookCallbacks;
using platform::InjectedKey;
using platform::KeyboardHookSource;
using platform::KeyboardInput;
using platform::KeyEvent;
using platform::kInjectedInputMarker;
using platform::kKeyDown;
using platform::kKeyUp;
using platform::kSysKeyDown;
using platform::kSysKeyUp;
using platform::TakenKeys;
using platform::keys::VirtualKey;

// The texts that name the platform say what this build does.
#if defined(_WIN32)
inline constexpr const char* kCaptureUnavailableText = "Windows shortcut recording is unavailable in this session.";
#else
inline constexpr const char* kCaptureUnavailableText = "System-wide shortcut recording is unavailable in this session.";
#endif
inline constexpr const char* kDeliveryUnavailableText = "Shortcut delivery thread is unavailable.";
inline constexpr const char* kCaptureLockText = "Shortcut recording lock failed.";

struct WinKeyBinding {
    VirtualKey key = 0;
    std::uint8_t modifiers = 0;
    std::uint32_t id = 0;
};

struct ActivePress {
    VirtualKey key = 0;
    std::uint32_t delivered = 0;
    std::uint32_t id = 0;
};

using ShortcutEventHandler = std::shared_ptr<const std::function<void(std::uint32_t id, bool pressed)>>;
using CaptureCallback = std::shared_ptr<const std::function<void(const std::string& accelerator)>>;

struct HookState {
    std::vector<WinKeyBinding> bindings;
    std::vector<VirtualKey> held_modifiers;
    std::vector<VirtualKey> swallowed_win_keys;
    std::vector<ActivePress> active_presses;
    ShortcutEventHandler handler;
    CaptureCallback capture;
};

class KeyboardHook {
public:
    explicit KeyboardHook(KeyboardInput& input);
    ~KeyboardHook();
    KeyboardHook(const KeyboardHook&) = delete;
    KeyboardHook& operator=(const KeyboardHook&) = delete;

    // The hook procedure: true takes the event, false passes it on.
    bool process(int code, const KeyEvent& event);

    // Stores the Escape target and starts the hook thread running `source`; a source that
    // cannot install the hook marks the hook unavailable. Returns once the source is installed
    // or has failed (at most `kInstallWait`), so registrations right after see which it was.
    void start(std::shared_ptr<KeyboardHookSource> source, std::shared_ptr<RecordingControl> escape_target);
    static constexpr std::chrono::milliseconds kInstallWait{3000};
    void set_escape_target(std::shared_ptr<RecordingControl> target);

    // Replaces the bindings and the handler; a held bound shortcut gets its release at once,
    // through the old handler.
    void install_bindings(std::vector<WinKeyBinding> bindings, ShortcutEventHandler handler);
    // With a callback: captured accelerators go to it. Without: capture ends.
    Status install_shortcut_capture(CaptureCallback callback);

    // What the source must claim now.
    TakenKeys taken_keys();

    // Set while a capture callback is installed; shared so a shortcut service's handler can
    // outlive the hook. Where a service sees a press before the hook can take it (an X key
    // grab of its own), the handler drops what capture takes, as the hook would have.
    std::shared_ptr<const std::atomic<bool>> capture_flag() const { return capturing_; }
    // Whether capture takes the press of `combination`: Ctrl, Alt or the Windows key among
    // its modifiers, or a function key, and a key with a name.
    static bool capture_takes(platform::keys::KeyCombination combination);

    bool unavailable() const { return unavailable_.load(); }
    void mark_unavailable() { unavailable_.store(true); }

    // For tests: the state lock (to poison it), the delivery thread's absence, waiting until
    // every queued report and every Escape worker has run.
    Poisonable<HookState>& state() { return state_; }
    void refuse_delivery_thread() { delivery_refused_ = true; }
    void drain();

private:
    struct Event {
        ShortcutEventHandler handler;
        std::uint32_t id;
        bool pressed;
    };
    struct Captured {
        CaptureCallback callback;
        std::string accelerator;
    };
    using Message = std::variant<Event, Captured>;

    bool ensure_delivery_thread();
    void send(Message message);
    void delivery_loop();
    bool escape(const KeyEvent& event);
    void notify_keys_changed();

    KeyboardInput& input_;
    Poisonable<HookState> state_;
    std::atomic<bool> unavailable_{false};
    std::shared_ptr<std::atomic<bool>> capturing_ = std::make_shared<std::atomic<bool>>(false);

    std::mutex escape_mutex_;
    bool escape_initialised_ = false;
    std::shared_ptr<RecordingControl> escape_target_;

    std::mutex queue_mutex_;
    std::condition_variable queue_cv_;
    std::deque<Message> queue_;
    std::size_t in_flight_ = 0;
    bool queue_exists_ = false;
    bool delivery_refused_ = false;
    bool closing_ = false;
    std::thread delivery_;

    WorkerThreads workers_;
    std::mutex source_mutex_;
    std::shared_ptr<KeyboardHookSource> source_;
    std::thread hook_thread_;
};

}  // namespace orvi::hotkey
