// Recording options: reading, normalisation and recording ids.
#include "audio/detail/recording_config.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "base/json_read.hpp"

namespace orvi {

// Matching is exact and case-sensitive, so "Mute" fails with the list of accepted names rather
// than falling back to Off.
template <>
struct JsonReader<audio::AudioWhileRecording> {
    static Result<audio::AudioWhileRecording> read(const Json& value) {
        if (!value.is_string()) return fail(json_detail::invalid_type(value, "a string"));
        const auto& text = value.get_ref<const std::string&>();
        if (text == "off") return audio::AudioWhileRecording::Off;
        if (text == "mute") return audio::AudioWhileRecording::Mute;
        if (text == "pause") return audio::AudioWhileRecording::Pause;
        return fail("unknown variant `" + text + "`, expected one of `off`, `mute`, `pause`");
    }
};

}  // namespace orvi

namespace orvi::audio {

namespace {

// Inverse of the reader above, so a written value reads back as the same choice. Off, and a number
// outside the enum, both end at the final return.
const char* audio_while_recording_name(AudioWhileRecording value) {
    switch (value) {
        case AudioWhileRecording::Mute: return "mute";
        case AudioWhileRecording::Pause: return "pause";
        case AudioWhileRecording::Off: break;
    }
    return "off";
}

// The record as read, with the fields that have defaults kept optional.
struct WireConfig {
    std::string accelerator;
    std::string mode;
    // Stays optional all the way into RecordingConfig, where no value means that no particular
    // microphone was chosen; the other optional fields get a default instead.
    std::optional<std::string> microphone;
    std::uint32_t prebufferMs = 0;
    bool cutSilence = false;
    std::optional<double> speedFactor;
    std::uint8_t silenceSensitivity = 0;
    std::uint32_t minimumPauseMs = 0;
    std::optional<bool> adaptiveStopTail;
    bool soundEnabled = false;
    std::string soundStyle;
    std::uint8_t soundVolume = 0;
    std::optional<AudioWhileRecording> audioWhileRecording;
    std::optional<bool> bluetoothMicrophone;
};

}  // namespace

// Reads the record and fills in defaults, but does not limit ranges or check mode and sound style.
// Callers that need valid settings pass the result through normalize_recording_config.
Result<RecordingConfig> read_recording_config(const Json& value) {
    ORVI_TRY(WireConfig wire,
             read_record<WireConfig>(value, "RecordingConfig", field("accelerator", &WireConfig::accelerator),
                                     field("mode", &WireConfig::mode), field("microphone", &WireConfig::microphone),
                                     field("prebufferMs", &WireConfig::prebufferMs),
                                     field("cutSilence", &WireConfig::cutSilence),
                                     field("speedFactor", &WireConfig::speedFactor),
                                     field("silenceSensitivity", &WireConfig::silenceSensitivity),
                                     field("minimumPauseMs", &WireConfig::minimumPauseMs),
                                     field("adaptiveStopTail", &WireConfig::adaptiveStopTail),
                                     field("soundEnabled", &WireConfig::soundEnabled),
                                     field("soundStyle", &WireConfig::soundStyle),
                                     field("soundVolume", &WireConfig::soundVolume),
                                     field("audioWhileRecording", &WireConfig::audioWhileRecording),
                                     field("bluetoothMicrophone", &WireConfig::bluetoothMicrophone)));
    RecordingConfig config;
    config.accelerator = std::move(wire.accelerator);
    config.mode = std::move(wire.mode);
    config.microphone = std::move(wire.microphone);
    config.prebufferMs = wire.prebufferMs;
    config.cutSilence = wire.cutSilence;
    config.speedFactor = wire.speedFactor.value_or(1.0);
    config.silenceSensitivity = wire.silenceSensitivity;
    config.minimumPauseMs = wire.minimumPauseMs;
    // The one switch whose absence means on: a record without this key gets the adaptive tail.
    config.adaptiveStopTail = wire.adaptiveStopTail.value_or(true);
    config.soundEnabled = wire.soundEnabled;
    config.soundStyle = std::move(wire.soundStyle);
    config.soundVolume = wire.soundVolume;
    config.audioWhileRecording = wire.audioWhileRecording.value_or(AudioWhileRecording::Off);
    config.bluetoothMicrophone = wire.bluetoothMicrophone.value_or(false);
    return config;
}

// Writes the same keys that read_recording_config reads. A missing microphone becomes an explicit
// null, so the key is present either way.
OrderedJson recording_config_to_json(const RecordingConfig& config) {
    OrderedJson out = OrderedJson::object();
    out["accelerator"] = config.accelerator;
    out["mode"] = config.mode;
    out["microphone"] = config.microphone ? OrderedJson(*config.microphone) : OrderedJson(nullptr);
    out["prebufferMs"] = config.prebufferMs;
    out["cutSilence"] = config.cutSilence;
    out["speedFactor"] = config.speedFactor;
    out["silenceSensitivity"] = config.silenceSensitivity;
    out["minimumPauseMs"] = config.minimumPauseMs;
    out["adaptiveStopTail"] = config.adaptiveStopTail;
    out["soundEnabled"] = config.soundEnabled;
    out["soundStyle"] = config.soundStyle;
    out["soundVolume"] = config.soundVolume;
    out["audioWhileRecording"] = audio_while_recording_name(config.audioWhileRecording);
    out["bluetoothMicrophone"] = config.bluetoothMicrophone;
    return out;
}

// Replaces bad values instead of failing, so the result can be used without further checks.
// Applying it twice gives the same result as applying it once.
RecordingConfig normalize_recording_config(RecordingConfig config) {
    if (config.mode != "toggle" && config.mode != "push-to-talk") config.mode = "toggle";
    // Whatever was stored, the prebuffer ends up at 0. The recording manager tests for that 0 when
    // it decides to let the microphone worker go after a stop or a cancel.
    config.prebufferMs = 0;
    double speed = 1.0;
    for (double allowed : kAllowedSpeedFactors) {
        // Snaps to the listed factor, so a stored value off by 0.0005 becomes the exact constant.
        // NaN fails this comparison for every entry and, like a factor that is not listed, leaves
        // 1.0.
        if (std::abs(config.speedFactor - allowed) <= 0.001) {
            speed = allowed;
            break;
        }
    }
    config.speedFactor = speed;
    config.silenceSensitivity = std::min<std::uint8_t>(config.silenceSensitivity, 100);
    // 0 becomes 100 and 9000 becomes 5000.
    config.minimumPauseMs = std::clamp<std::uint32_t>(config.minimumPauseMs, 100, 5000);
    if (config.soundStyle != "beep" && config.soundStyle != "clean" && config.soundStyle != "water")
        config.soundStyle = "clean";
    config.soundVolume = std::min<std::uint8_t>(config.soundVolume, 100);
    return config;
}

// Joins the process id and the wall-clock count: process 4242 at 1.5 seconds after the epoch gives
// "4242-1500000000". The first part separates processes running at the same moment, the second
// separates calls made at different times.
std::string new_recording_id(const platform::ProcessIdentity& process, const WallClock& clock) {
    const auto since_epoch = clock.now().time_since_epoch();
    // WallTime counts signed 64-bit nanoseconds; a time before 1970 has no count either.
    std::int64_t nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count();
    // A negative count would also put a second dash into the id, as in "4242--5".
    if (nanos < 0) nanos = 0;
    return std::to_string(process.process_id()) + "-" + std::to_string(nanos);
}

// The process identity is built on the first call and shared by later ones; C++ guarantees that
// this initialisation runs once even when threads race.
std::string new_recording_id() {
    static const platform::CurrentProcess process;
    return new_recording_id(process, system_wall_clock());
}

}  // namespace orvi::audio
