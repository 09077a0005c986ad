// What the shortcut handler and the keyboard hook ask of the recording and the dictation run:
// the active recording read with and without waiting, start and stop of a recording, and the
// Escape cancellation. The recording subsystems implement it; until they are present the
// shortcut code is given none and its recording paths do nothing.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/result.hpp"
#include "base/run_names.hpp"
#include "base/time.hpp"

namespace orvi::hotkey {

// The active recording read without waiting: busy or poisoned locks make it unknown.
struct ActiveRecording {
    enum class Kind { Unknown, None, Active } kind = Kind::Unknown;
    std::string id;

    static ActiveRecording unknown() { return {Kind::Unknown, {}}; }
    static ActiveRecording none() { return {Kind::None, {}}; }
    static ActiveRecording active(std::string id) { return {Kind::Active, std::move(id)}; }
};

// A start asked by the shortcut: slot "transcription", origin "shortcut", the trigger time.
struct ShortcutStartRequest {
    SlotName slot = Slot::Transcription;
    std::int64_t triggered_at_ms = 0;
    RunOrigin origin = Origin::Shortcut;
};

class RecordingControl {
public:
    virtual ~RecordingControl() = default;
    // Never waits for a lock.
    virtual ActiveRecording try_active_recording_id() = 0;
    // Waits for the locks; the id of the active recording, if any.
    virtual std::optional<std::string> recording_state_snapshot() = 0;
    // Blocks until the recording started; answers its id or the failure text.
    virtual Result<std::string> start_recording_session(const ShortcutStartRequest& request) = 0;
    // Hands the stop to an asynchronous task and returns at once; its result is discarded.
    virtual void stop_recording_session(const std::string& recording_id, MonoTime stop_time) = 0;
    virtual void cancel_active_recording(const std::string& recording_id) = 0;
    // Non-zero while the current run is recording or working: its sequence number plus one.
    virtual std::uint64_t escape_marker() = 0;
    virtual void cancel_run_on_escape(std::uint64_t sequence) = 0;
    // `recording:error` to the controller window with {id: "", message}.
    virtual void emit_recording_error(const std::string& message) = 0;
};

}  // namespace orvi::hotkey
