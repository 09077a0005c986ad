// Other audio while recording: "mute" mutes the default playback device, "pause" pauses the
// media sessions that are playing; when the recording ends, whatever was changed is undone,
// exactly once, by whichever side comes last.
//
// One slot per recording, shared by the recording's handle and the worker thread:
//   pending  --worker finishes with a result-->   held      --handle released--> undo, released
//   pending  --worker finishes, nothing to undo--> released
//   pending  --handle released-->                  released  --worker finishes--> worker undoes
// No system call is made while the slot's lock is held.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "audio/audio.hpp"
#include "base/time.hpp"
#include "diagnostics/diagnostics.hpp"
#include "platform/platform.hpp"

namespace orvi::audio {
class AudioSuppressionGuard;
}

namespace orvi::desktop {

enum class AudioSuppressionMode { Off = 0, Mute = 1, Pause = 2 };

struct AudioSuppression {
    enum class Kind { PausedSessions, Muted, Restored } kind = Kind::Restored;
    std::vector<platform::MediaSessionRef> sessions;
    bool muted_by_us = false;
};

// One record of the log (category platform_call, module "audio").
struct SuppressionLogRecord {
    diagnostics::LogLevel level;
    std::string message;
    diagnostics::PlatformCallFields fields;
};
using SuppressionLog = std::function<void(SuppressionLogRecord)>;
// Writes to the diagnostics log.
SuppressionLog diagnostics_suppression_log();

struct SuppressionContext {
    std::shared_ptr<platform::AudioSessions> audio;
    const MonotonicClock* clock = nullptr;
    SuppressionLog log;
};

class SuppressionSlot;

// Held by the recording; dropping it releases the suppression.
class AudioSuppressionHandle {
public:
    explicit AudioSuppressionHandle(std::shared_ptr<SuppressionSlot> slot) : slot_(std::move(slot)) {}
    ~AudioSuppressionHandle();
    AudioSuppressionHandle(const AudioSuppressionHandle&) = delete;
    AudioSuppressionHandle& operator=(const AudioSuppressionHandle&) = delete;

private:
    std::shared_ptr<SuppressionSlot> slot_;
};

// Nothing for "off" or when the thread "audio-suppression" cannot start.
std::unique_ptr<AudioSuppressionHandle> start_audio_suppression(AudioSuppressionMode mode, SuppressionContext context);

// What a recording calls at its start with its options' mode: a guard that undoes the muting or
// pausing once, when the recording drops it; nothing for "off" or without `sessions`.
using RecordingSuppression =
    std::function<std::unique_ptr<audio::AudioSuppressionGuard>(audio::AudioWhileRecording mode)>;
RecordingSuppression recording_suppression(std::shared_ptr<platform::AudioSessions> sessions,
                                           const MonotonicClock& clock);

// The worker's two halves, for tests that run them on their own thread.
std::optional<AudioSuppression> suppress_audio(AudioSuppressionMode mode, const SuppressionContext& context);
void restore_audio_after_recording(AudioSuppression& suppression, const SuppressionContext& context);

}  // namespace orvi::desktop
