// Sound cues: short sounds when a recording starts, stops, is cancelled and when text was
// inserted. Styles "clean" and "water" are built-in 48 kHz stereo 16-bit WAV files scaled by
// the volume; "beep" is synthesised at 44.1 kHz mono. Every cue plays on its own short-lived
// "orvi-signal" thread; failures become a notification, never an error for the caller.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "audio/detail/recording_config.hpp"
#include "base/result.hpp"
#include "platform/platform.hpp"

namespace orvi::audio {

enum class SignalCue : std::uint8_t { Start = 0, Stop = 1, Inserted = 2, Cancel = 3 };

struct SignalSettings {
    bool soundEnabled = true;
    std::string soundStyle = "clean";
    std::uint8_t soundVolume = 60;
};

struct SignalOutput {
    std::shared_ptr<platform::SoundPlayer> player;
    std::shared_ptr<platform::Notifier> notifier;
};

// The built-in cue file of a style ("clean" or "water") and cue; empty for other styles.
std::span<const std::uint8_t> embedded_signal_wav(const std::string& style, SignalCue cue);
// Scales every 16-bit sample of the first usable "data" chunk by `factor`. Error: "The
// embedded sound is not a valid 16-bit PCM WAV.".
Result<std::vector<std::uint8_t>> scale_pcm16_wav(std::vector<std::uint8_t> wav, double factor);
std::vector<float> synthesize_beep(SignalCue cue, double factor);
std::vector<std::uint8_t> pcm_to_wav_bytes(std::span<const float> samples);
// The sound a cue plays for these options. Error: the text the user is shown.
Result<std::vector<std::uint8_t>> signal_sound(SignalCue cue, const std::string& style, std::uint8_t volume);

// Returns at once; plays nothing when sounds are off or the volume is 0.
void play_signal_sound(SignalCue cue, const RecordingConfig& options, const SignalOutput& output);
void report_signal_error(const std::string& error, const SignalOutput& output);

SignalSettings embedded_signal_defaults();
RecordingConfig default_recording_options();
// The settings preview: the defaults with this style and volume, sounds on, Start played.
void preview_sound_style(const std::string& style, std::uint8_t volume, const SignalOutput& output);

}  // namespace orvi::audio
