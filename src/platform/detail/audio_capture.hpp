// Audio capture devices: the host lists input devices, a device reports its shared-mode
// configuration and builds an input stream that calls a data callback with interleaved samples
// on the host's own thread. `SimulatedCaptureHost` plays WAV audio as a microphone with
// injectable formats, failures and device loss; `PortAudioCaptureHost` is the real microphone.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace orvi::platform {

enum class SampleFormat : std::uint8_t { I8, I16, I32, I64, U8, U16, U32, U64, F32, F64 };
std::string_view sample_format_name(SampleFormat format);
std::size_t sample_format_bytes(SampleFormat format);

struct InputDeviceConfig {
    std::uint32_t sample_rate = 0;
    std::uint16_t channels = 0;
    SampleFormat format = SampleFormat::F32;
    bool operator==(const InputDeviceConfig&) const = default;
};

// What the capture library can report; `describe_capture_error` gives the user's text.
struct CaptureError {
    enum class Kind {
        DeviceNotAvailable,
        StreamTypeNotSupported,
        ConfigNotSupported,
        InvalidArgument,
        StreamIdOverflow,
        Backend
    };
    Kind kind = Kind::Backend;
    std::string description;  // the system's text, for Backend
};
std::string describe_capture_error(const CaptureError& error);

template <class T>
using CaptureResult = Result<T, CaptureError>;

// Called on the stream thread with `sample_count` interleaved samples in the stream's format.
// Must not block or allocate.
using CaptureDataCallback = std::function<void(const void* samples, std::size_t sample_count)>;
using CaptureErrorCallback = std::function<void(const CaptureError& error)>;

// A built stream; destroying it stops capture and joins the stream thread.
class CaptureStream {
public:
    virtual ~CaptureStream() = default;
    virtual Result<void, CaptureError> play() = 0;
};

class CaptureDevice {
public:
    virtual ~CaptureDevice() = default;
    virtual CaptureResult<std::string> name() const = 0;
    virtual CaptureResult<InputDeviceConfig> default_input_config() const = 0;
    virtual CaptureResult<std::unique_ptr<CaptureStream>> build_input_stream(const InputDeviceConfig& config,
                                                                             CaptureDataCallback on_data,
                                                                             CaptureErrorCallback on_error) = 0;
};

class CaptureHost {
public:
    virtual ~CaptureHost() = default;
    virtual CaptureResult<std::vector<std::shared_ptr<CaptureDevice>>> input_devices() = 0;
    virtual std::shared_ptr<CaptureDevice> default_input_device() = 0;
};

// A simulated microphone. Its audio is interleaved float frames at `config.sample_rate`
// (converted to `config.format` per buffer); after the audio it delivers digital silence.
struct SimulatedMicrophone {
    std::optional<std::string> name = "Simulated microphone";  // nothing: the name cannot be read
    InputDeviceConfig config{48000, 1, SampleFormat::F32};
    std::vector<float> audio;  // interleaved, config.channels wide
    // Playback speed against real time (2 delivers a second of audio every half second).
    double speed = 1.0;
    std::size_t frames_per_buffer = 480;
    std::optional<CaptureError> config_error;
    std::optional<CaptureError> build_error;
    std::optional<CaptureError> play_error;
    std::chrono::milliseconds build_delay{0};
    // After this many frames the device reports these errors (once each) and stops delivering.
    std::optional<std::size_t> lost_after_frames;
    std::vector<CaptureError> loss_errors{CaptureError{CaptureError::Kind::DeviceNotAvailable, {}}};
};

class SimulatedCaptureHost final : public CaptureHost {
public:
    // The first microphone is the default one unless `default_index` says otherwise.
    explicit SimulatedCaptureHost(std::vector<SimulatedMicrophone> microphones,
                                  std::optional<std::size_t> default_index = 0);
    CaptureResult<std::vector<std::shared_ptr<CaptureDevice>>> input_devices() override;
    std::shared_ptr<CaptureDevice> default_input_device() override;
    void fail_enumeration(std::optional<CaptureError> error) { enumeration_error_ = std::move(error); }
    // Streams built so far, over all devices.
    std::size_t streams_built() const;

private:
    std::vector<std::shared_ptr<CaptureDevice>> devices_;
    std::optional<std::size_t> default_index_;
    std::optional<CaptureError> enumeration_error_;
    std::shared_ptr<void> counters_;
};

// The real microphone through PortAudio (ALSA/PulseAudio underneath). A machine without audio
// hardware lists no devices and has no default one.
std::shared_ptr<CaptureHost> portaudio_capture_host();

}  // namespace orvi::platform
