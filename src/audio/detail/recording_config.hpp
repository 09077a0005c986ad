// Recording options: the record the front end sends when a recording starts, its
// normalisation and the recording-id generator. Every consumer of the options (the processing
// chain, the import path, the sound cues) reads the normalised copy.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/json.hpp"
#include "base/result.hpp"
#include "base/time.hpp"
#include "platform/platform.hpp"

namespace orvi::audio {

enum class AudioWhileRecording : std::uint8_t { Off = 0, Mute = 1, Pause = 2 };

struct RecordingConfig {
    std::string accelerator;
    std::string mode;
    std::optional<std::string> microphone;
    std::uint32_t prebufferMs = 0;
    bool cutSilence = false;
    double speedFactor = 1.0;
    std::uint8_t silenceSensitivity = 50;
    std::uint32_t minimumPauseMs = 1000;
    bool adaptiveStopTail = true;
    bool soundEnabled = true;
    std::string soundStyle = "clean";
    std::uint8_t soundVolume = 50;
    AudioWhileRecording audioWhileRecording = AudioWhileRecording::Off;
    bool bluetoothMicrophone = false;

    bool operator==(const RecordingConfig&) const = default;
};

// The tempo factors a recording may use, compared in this order.
inline constexpr double kAllowedSpeedFactors[] = {1.0, 1.1, 1.25, 1.4};

// Reads the front end's record: required fields must be present, unknown keys are ignored.
// Errors are the JSON reader's texts ("missing field `accelerator`", ...).
Result<RecordingConfig> read_recording_config(const Json& value);
// The record in the front end's form, fields in their declared order.
OrderedJson recording_config_to_json(const RecordingConfig& config);

// Mode and sound style fall back to "toggle" and "clean", the speed factor snaps to an allowed
// factor within 0.001 (else 1.0), sensitivity and volume cap at 100, the pause clamps to
// 100–5000 ms and the prebuffer is always 0. Never fails.
RecordingConfig normalize_recording_config(RecordingConfig config);

// "<pid>-<unix nanoseconds>"; the nanosecond count is 0 when it does not fit 64 signed bits.
std::string new_recording_id(const platform::ProcessIdentity& process, const WallClock& clock);
std::string new_recording_id();

}  // namespace orvi::audio
