// The shell's managed state, shared by the window event loop, the task runtime's workers, the
// blocking pool and the long-lived threads for the whole process.
//
// Invariants: every field guarded by a lock has a lock of its own, held for one short read or
// write and never across another (the credential lock and the session lock come before any
// lock in here). Created with every map empty, every optional value absent, every flag false
// and the counter at 0. The recording lock is the only asynchronous one.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <utility>
#include <string>
#include <string_view>

#include "audio/audio.hpp"
#include "base/json.hpp"
#include "base/lock.hpp"
#include "base/time.hpp"
#include "hotkey/hotkey.hpp"
#include "platform/platform.hpp"
#include "runtime/async_mutex.hpp"
#include "runtime/cancel.hpp"

namespace orvi::account {
class AccountState;
}
namespace orvi::credentials {
struct CredentialState;
}

namespace orvi::app {

using hotkey::ShortcutCapture;

// A file offered to a window by the file dialog or a drop: (window label, path text).
using AudioFileOfferKey = std::pair<std::string, std::string>;
inline constexpr auto kAudioFileOfferLifetime = std::chrono::seconds(60);
inline constexpr std::size_t kAudioFileOfferLimit = 32;

class AppState {
public:
    AppState() = default;
    AppState(const AppState&) = delete;
    AppState& operator=(const AppState&) = delete;

    // Window bookkeeping.
    Poisonable<std::optional<std::string>> last_focused_chat_window;
    // The one chat window the lifecycle worker keeps hidden; cleared when it gets the focus.
    Poisonable<std::optional<std::string>> pending_activation_window;
    Poisonable<std::map<std::string, platform::NativeWindow, std::less<>>> restore_targets;
    // Numbers the chat-{} labels; the first window is chat-1.
    std::atomic<std::uint64_t> window_counter{0};
    // Label -> the start-up text its front end takes once with `take_pending_startup`.
    Poisonable<std::map<std::string, std::string, std::less<>>> pending_startup;
    // The application windows whose page shows the onboarding's practice step
    // (`practice_step.hpp`).
    Poisonable<std::set<std::string, std::less<>>> practice_step_windows;

    // Sign-in callbacks not yet taken by the front end.
    Poisonable<std::vector<std::string>> pending_deep_links;
    Poisonable<std::optional<ShortcutCapture>> shortcut_capture;

    // Audio import: the decoded previews per window, and the files offered to windows. The
    // two locks are never held together.
    Poisonable<audio::ImportPreviewStore> audio_previews;
    // Offered (window label, path) pairs -> the instant until which each may be used.
    Poisonable<std::map<AudioFileOfferKey, MonoTime>> audio_file_offers;
    // The `saveAudio` option of the last shortcut registration: unset, false or true.
    Poisonable<std::optional<bool>> save_audio;

    // Shortcuts: shortcut id -> monotonic time of its last release, and the recording
    // shortcuts whose key is down.
    Poisonable<std::map<std::string, MonoTime, std::less<>>> show_window_release_times;
    Poisonable<std::set<std::string, std::less<>>> held_recording_shortcuts;

    // Recording id -> captured insertion target and insertion records.
    Poisonable<std::map<std::string, Json, std::less<>>> insertion;
    // Transcription id -> the transcription driver's record.
    Poisonable<std::map<std::string, Json, std::less<>>> transcription;
    // Run (or recording) id -> the cancel signal of its transcription; the cancel path creates
    // the entry when the transcription has not registered yet.
    runtime::CancelRegistry cancel_signals;

    // The status window.
    Poisonable<std::optional<Json>> latest_pill_state;
    // The appearance the controller window sent last: {enabled, style, position, scale, mode,
    // followsSystem, accentHex, highContrast, expand, locale}.
    Poisonable<std::optional<Json>> pill_appearance;
    // Advanced by every hide: a show still on its way to the main thread then leaves it hidden.
    std::atomic<std::uint64_t> pill_visibility_generation{0};
    // The compact pill's chip row is open (its window is the taller one).
    std::atomic<bool> mini_chips_open{false};
    // Cleared when the status window is created, set by `pill_ready`.
    void clear_pill_ready();
    void set_pill_ready();
    bool pill_ready() const;
    // Waits until the flag is set, at most `limit`; answers whether it is set.
    bool wait_pill_ready(std::chrono::milliseconds limit) const;

    // Window flags: the opposite of `keepRunningInTray`, and always on top (copied into every
    // create request).
    std::atomic<bool> quit_on_last_chat_close{false};
    std::atomic<bool> chat_always_on_top{false};

    // The account's sign-in map and pending switch, and the credential cache, are kept by their
    // own managed states; `run` links them here.
    std::shared_ptr<account::AccountState> account;
    std::shared_ptr<credentials::CredentialState> credentials;

private:
    mutable std::mutex pill_mutex_;
    mutable std::condition_variable pill_changed_;
    bool pill_ready_ = false;
};

// Stores `label` as the last focused chat window and clears the pending activation window when
// it holds the same label; labels that do not begin with "chat-" are ignored. Poisoned locks
// leave their field unchanged.
void remember_focused_chat_window(AppState& state, std::string_view label);

bool is_chat_label(std::string_view label);

// Offers `path` to the window `label` for 60 seconds: expired offers are dropped first, and a
// table still holding 32 or more is emptied. A poisoned lock offers nothing.
void register_audio_file_offer(AppState& state, std::string label, std::string path, MonoTime now);
// Uses up the offer of `path` to the window `label`: expired offers are dropped first, then the
// pair is removed. Answers whether the pair was offered; a poisoned lock is an error.
Result<bool> consume_audio_file_offer(AppState& state, std::string_view label, std::string_view path, MonoTime now);

}  // namespace orvi::app
