// Global shortcuts: the recording shortcut (start and stop of a dictation) and the show-window
// shortcut. Accelerators are checked against the program's rules, registered with the
// global-shortcut service, and those with the Windows key go to the keyboard hook as bindings.
// A shortcut is known by its id (platform/keys: equal combinations, equal ids).
//
// Press and release decisions (`decide_shortcut_action`):
//   toggle        pressed: start when none is active, else stop it; released: nothing
//   push-to-talk  pressed: start when none is active; released: stop the active one
// The handler never waits for the recording locks: it reads the active recording without
// waiting and, when the locks are busy, decides on a worker thread.
#pragma once

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "base/json.hpp"
#include "base/lock.hpp"
#include "base/result.hpp"
#include "base/time.hpp"
#include "hotkey/detail/keyboard_hook.hpp"
#include "hotkey/detail/recording_control.hpp"
#include "hotkey/detail/worker_threads.hpp"
#include "platform/platform.hpp"

namespace orvi::hotkey {

inline constexpr const char* kOccupiedWarning = "occupied";
#if defined(_WIN32)
inline constexpr const char* kWinKeyUnavailableWarning = "Windows key shortcuts are unavailable in this session.";
#else
inline constexpr const char* kWinKeyUnavailableWarning = "Super key shortcuts are unavailable in this session.";
#endif
inline constexpr const char* kNeedsModifierText = "Shortcut must include a modifier.";
inline constexpr const char* kEscapeRefusedText = "Escape cannot be registered as a shortcut.";
inline constexpr const char* kUnsupportedText = "Unsupported shortcut key combination: ";
inline constexpr const char* kDuplicateText = "Each shortcut must use a different key combination.";
inline constexpr const char* kToggleMode = "toggle";
inline constexpr const char* kPushToTalkMode = "push-to-talk";
// Two show-window releases closer than this show the window once.
inline constexpr std::chrono::milliseconds kShowWindowDebounce{300};

struct ShortcutWarnings {
    std::optional<std::string> show_window;
    std::optional<std::string> recording;
    bool any() const { return show_window.has_value() || recording.has_value(); }
    // {"showWindow"?, "recording"?}: the reply of `register_hotkeys`.
    OrderedJson to_json() const;
};

// The four rules every accelerator passes before anything is registered.
Status check_accelerator(std::string_view accelerator);

// Exactly "push-to-talk" stays; anything else (or nothing) is "toggle".
std::string normalize_shortcut_mode(const std::optional<std::string>& mode);
// The text at /recording/mode, or "toggle" when absent or not a text.
std::string read_recording_mode(const Json& snapshot);

struct ShortcutHandlerContext {
    std::string mode = kToggleMode;
    std::optional<std::uint32_t> show_window_id;
    std::optional<std::uint32_t> recording_id;
};

enum class ShortcutActionKind { Nothing, Start, Stop };
struct ShortcutAction {
    ShortcutActionKind kind = ShortcutActionKind::Nothing;
    std::string recording_id;  // for Stop
    bool operator==(const ShortcutAction&) const = default;
};
ShortcutAction decide_shortcut_action(std::string_view mode, bool pressed, const std::optional<std::string>& active);

// The handler's bookkeeping, kept in the application state (shortcut ids written in decimal):
// recording-shortcut keys seen down, and the last release of each show-window shortcut.
// Never held together.
struct ShortcutBook {
    using HeldShortcuts = Poisonable<std::set<std::string, std::less<>>>;
    using ReleaseTimes = Poisonable<std::map<std::string, MonoTime, std::less<>>>;

    HeldShortcuts* held_recording_shortcuts = nullptr;
    ReleaseTimes* show_window_release_times = nullptr;
    // Keeps the fields' owner alive.
    std::shared_ptr<void> owner;

    // A book that owns its two fields (tests, and a process without application state).
    static std::shared_ptr<ShortcutBook> standalone();
};

class ShortcutHandler {
public:
    // Without a book or a recording control the recording paths do nothing.
    ShortcutHandler(std::shared_ptr<ShortcutBook> book, std::shared_ptr<RecordingControl> recording,
                    std::function<void()> show_app_window, const MonotonicClock& monotonic, const WallClock& wall);
    ~ShortcutHandler();

    void on_shortcut_event(const ShortcutHandlerContext& context, std::uint32_t id, bool pressed);
    void set_recording_control(std::shared_ptr<RecordingControl> recording);
    // A new registration: keys seen down under other recording shortcuts never come up for
    // this handler any more, so only the new shortcut's entry may stay.
    void forget_held_except(std::optional<std::uint32_t> recording_id);

    // For tests: waits for every worker thread the handler started.
    void join_workers() { workers_.join_all(); }

private:
    void recording_event(const ShortcutHandlerContext& context, std::uint32_t id, bool pressed);
    void show_window_event(std::uint32_t id, bool pressed, bool is_show_window);
    void act(const std::string& mode, std::uint32_t id, bool pressed, const std::optional<std::string>& active,
             std::int64_t trigger_ms);
    void start_from_shortcut(std::string mode, std::uint32_t id, std::int64_t trigger_ms);
    void stop_from_shortcut(const std::string& recording_id);
    bool is_held(std::uint32_t id);
    std::shared_ptr<RecordingControl> recording();

    std::shared_ptr<ShortcutBook> book_;
    std::mutex recording_mutex_;
    std::shared_ptr<RecordingControl> recording_;
    std::function<void()> show_app_window_;
    // The last recording the shortcut stopped: the start path and the release of a
    // push-to-talk key can both see the key up, and the recording is stopped once.
    std::mutex stopped_mutex_;
    std::string last_stopped_;
    const MonotonicClock& monotonic_;
    const WallClock& wall_;
    WorkerThreads workers_;
};

// Registers the two shortcuts; each call replaces the service's registrations and the hook's
// bindings as a whole. Overlapping calls (the retry thread, commands) run one after another.
class ShortcutRegistrar {
public:
    ShortcutRegistrar(platform::GlobalShortcuts& service, KeyboardHook& hook, std::shared_ptr<ShortcutHandler> handler);

    Result<ShortcutWarnings> register_shortcuts(const std::optional<std::string>& show_window,
                                                const std::optional<std::string>& recording,
                                                const std::optional<std::string>& mode);

    // Ends registration for good (the service and the hook are going away): waits for a call
    // in progress; later calls fail and waits end at once.
    void close();
    // Waits `delay` unless closed first; answers false when closed.
    bool wait_unless_closed(std::chrono::milliseconds delay);

private:
    platform::GlobalShortcuts& service_;
    KeyboardHook& hook_;
    std::shared_ptr<ShortcutHandler> handler_;
    std::mutex mutex_;
    std::condition_variable closed_cv_;
    bool closed_ = false;
};

struct ConfiguredShortcuts {
    std::optional<std::string> show_window;
    std::optional<std::string> recording;
    std::string mode = kToggleMode;
};
// From the settings snapshot; an unreadable snapshot counts as an empty document.
ConfiguredShortcuts read_configured_shortcuts(const Result<Json>& snapshot);

// The warning set-up logs, or nothing when every shortcut was registered.
std::optional<std::string> startup_shortcut_message(const Result<ShortcutWarnings>& result);

struct RetryOutcome {
    std::string outcome;  // "recovered", "failed" or "exhausted"
    int attempt = 0;
    std::optional<std::string> error;
};

// Delays before attempts 1 to 8.
inline constexpr std::array<std::chrono::milliseconds, 8> kRetryDelays{
    std::chrono::milliseconds(750),   std::chrono::milliseconds(1500), std::chrono::milliseconds(3000),
    std::chrono::milliseconds(5000),  std::chrono::milliseconds(8000), std::chrono::milliseconds(12000),
    std::chrono::milliseconds(15000), std::chrono::milliseconds(15000)};

using Sleeper = std::function<void(std::chrono::milliseconds)>;

RetryOutcome shortcut_retry_worker(ShortcutRegistrar& registrar, const ConfiguredShortcuts& shortcuts,
                                   const Sleeper& sleep);
// "shortcut registration retry for {recording or (none)}: {outcome} (attempt {n})"
std::string retry_outcome_message(const std::optional<std::string>& recording, const RetryOutcome& outcome);
void log_retry_outcome(const std::optional<std::string>& recording, const RetryOutcome& outcome);

using SnapshotLoader = std::function<Result<Json>()>;

// Starts the detached thread "hotkey-registration-retry" with the two accelerators and the
// mode read again from the settings; nothing when the thread cannot start.
void start_shortcut_retry(std::shared_ptr<ShortcutRegistrar> registrar, ConfiguredShortcuts shortcuts,
                          const SnapshotLoader& load_snapshot);

// Step "global shortcuts" of set-up: registers the configured shortcuts and, when any could
// not be registered, logs the warning and starts the retry.
void register_startup_shortcuts(std::shared_ptr<ShortcutRegistrar> registrar, const SnapshotLoader& load_snapshot);

}  // namespace orvi::hotkey
