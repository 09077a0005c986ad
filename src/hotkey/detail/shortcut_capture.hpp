// Shortcut capture sessions: while a settings or onboarding screen records a shortcut, the
// keyboard hook reports qualifying combinations as `shortcut-captured` {sessionId,
// accelerator} to the window that asked. At most one session exists; a new one replaces it,
// and a late stop of an older session changes nothing.
// States: no session -> session stored with the hook's callback installed -> cleared (by a
// matching stop, or when the capturing window closes).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/json.hpp"
#include "base/lock.hpp"
#include "base/result.hpp"
#include "hotkey/detail/keyboard_hook.hpp"
#include "shell/shell.hpp"

namespace orvi::hotkey {

// A running shortcut capture: the label of the window that asked for it, and what the capture
// keeps beside it.
struct ShortcutCapture {
    std::string window_label;
    Json detail = Json::object();
};

inline constexpr const char* kInvalidCaptureSessionText = "Invalid shortcut recording session.";
inline constexpr std::size_t kMaxCaptureSessionBytes = 128;

// The session slot of the application state: the capturing window's label, and the session
// id under "sessionId" in its detail. A poisoned slot answers the capture lock's text.
using CaptureSessionSlot = Poisonable<std::optional<ShortcutCapture>>;

// The stored session's id ("" when it has none).
std::string capture_session_id(const ShortcutCapture& capture);

// Emits `shortcut-captured` {sessionId, accelerator} to the capturing window only.
void emit_shortcut_captured(shell::Shell& shell, const std::string& label, const std::string& session_id,
                            const std::string& accelerator);

// Starts (active) or ends a session of the window `label`.
Status set_shortcut_capture(shell::Shell& shell, KeyboardHook& hook, CaptureSessionSlot& slot, const std::string& label,
                            bool active, const std::string& session_id);

// The capturing window closed or was destroyed: capture ends and the session is cleared.
void end_shortcut_capture_for_window(KeyboardHook& hook, CaptureSessionSlot& slot, std::string_view label);

}  // namespace orvi::hotkey
