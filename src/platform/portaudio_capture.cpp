// The real microphone through PortAudio, its calls under PortAudio's one lock.
#include <algorithm>
#include <atomic>
#include <mutex>

#include "platform/detail/audio_capture.hpp"
#include "platform/detail/portaudio_owner.hpp"

namespace orvi::platform {
namespace {

CaptureError pa_error(PaError code) {
    if (code == paDeviceUnavailable) return {CaptureError::Kind::DeviceNotAvailable, {}};
    if (code == paInvalidChannelCount || code == paInvalidSampleRate || code == paSampleFormatNotSupported)
        return {CaptureError::Kind::ConfigNotSupported, {}};
    return {CaptureError::Kind::Backend, Pa_GetErrorText(code)};
}

Result<void, CaptureError> ensure_initialised(const std::unique_lock<std::mutex>& held) {
    if (const PaError status = portaudio_started(held); status != paNoError) return fail(pa_error(status));
    return {};
}

PaSampleFormat pa_format(SampleFormat format) {
    switch (format) {
        case SampleFormat::F32: return paFloat32;
        case SampleFormat::I16: return paInt16;
        case SampleFormat::I32: return paInt32;
        case SampleFormat::I8: return paInt8;
        case SampleFormat::U8: return paUInt8;
        default: return 0;
    }
}

class PortAudioStream final : public CaptureStream {
public:
    PortAudioStream(CaptureDataCallback on_data, CaptureErrorCallback on_error)
        : on_data_(std::move(on_data)), on_error_(std::move(on_error)) {}
    ~PortAudioStream() override {
        closing_ = true;
        if (stream_ != nullptr) {
            const auto held = portaudio_lock();
            Pa_AbortStream(stream_);
            Pa_CloseStream(stream_);
        }
    }
    Result<void, CaptureError> open(PaDeviceIndex device, const InputDeviceConfig& config) {
        const auto held = portaudio_lock();
        channels_ = config.channels;
        PaStreamParameters input{};
        input.device = device;
        input.channelCount = config.channels;
        input.sampleFormat = pa_format(config.format);
        input.suggestedLatency = Pa_GetDeviceInfo(device)->defaultLowInputLatency;
        const PaError code = Pa_OpenStream(&stream_, &input, nullptr, config.sample_rate, paFramesPerBufferUnspecified,
                                           paNoFlag, &PortAudioStream::callback, this);
        if (code != paNoError) {
            stream_ = nullptr;
            return fail(pa_error(code));
        }
        Pa_SetStreamFinishedCallback(stream_, &PortAudioStream::finished);
        return {};
    }
    Result<void, CaptureError> play() override {
        const auto held = portaudio_lock();
        const PaError code = Pa_StartStream(stream_);
        if (code != paNoError) return fail(pa_error(code));
        started_ = true;
        return {};
    }

private:
    static int callback(const void* input, void*, unsigned long frames, const PaStreamCallbackTimeInfo*,
                        PaStreamCallbackFlags, void* self) {
        auto* stream = static_cast<PortAudioStream*>(self);
        if (input != nullptr) stream->on_data_(input, frames * stream->channels_);
        return paContinue;
    }
    // A stream that ends by itself lost its device.
    static void finished(void* self) {
        auto* stream = static_cast<PortAudioStream*>(self);
        if (!stream->closing_) stream->on_error_(CaptureError{CaptureError::Kind::DeviceNotAvailable, {}});
    }

    CaptureDataCallback on_data_;
    CaptureErrorCallback on_error_;
    PaStream* stream_ = nullptr;
    std::size_t channels_ = 1;
    bool started_ = false;
    std::atomic<bool> closing_{false};
};

class PortAudioDevice final : public CaptureDevice {
public:
    explicit PortAudioDevice(PaDeviceIndex index) : index_(index) {}
    CaptureResult<std::string> name() const override {
        const auto held = portaudio_lock();
        const PaDeviceInfo* info = Pa_GetDeviceInfo(index_);
        if (info == nullptr || info->name == nullptr) return fail(CaptureError{CaptureError::Kind::DeviceNotAvailable, {}});
        return std::string(info->name);
    }
    CaptureResult<InputDeviceConfig> default_input_config() const override {
        const auto held = portaudio_lock();
        const PaDeviceInfo* info = Pa_GetDeviceInfo(index_);
        if (info == nullptr) return fail(CaptureError{CaptureError::Kind::DeviceNotAvailable, {}});
        if (info->maxInputChannels < 1) return fail(CaptureError{CaptureError::Kind::StreamTypeNotSupported, {}});
        // PortAudio has no mix format: the device's default rate, at most two channels, float.
        InputDeviceConfig config;
        config.sample_rate = static_cast<std::uint32_t>(info->defaultSampleRate);
        config.channels = static_cast<std::uint16_t>(std::min(info->maxInputChannels, 2));
        config.format = SampleFormat::F32;
        return config;
    }
    CaptureResult<std::unique_ptr<CaptureStream>> build_input_stream(const InputDeviceConfig& config,
                                                                     CaptureDataCallback on_data,
                                                                     CaptureErrorCallback on_error) override {
        if (pa_format(config.format) == 0) return fail(CaptureError{CaptureError::Kind::ConfigNotSupported, {}});
        auto stream = std::make_unique<PortAudioStream>(std::move(on_data), std::move(on_error));
        auto opened = stream->open(index_, config);
        if (!opened.ok()) return fail(opened.error());
        return std::unique_ptr<CaptureStream>(std::move(stream));
    }

private:
    PaDeviceIndex index_;
};

class PortAudioHost final : public CaptureHost {
public:
    CaptureResult<std::vector<std::shared_ptr<CaptureDevice>>> input_devices() override {
        const auto held = portaudio_lock();
        auto init = ensure_initialised(held);
        if (!init.ok()) return fail(init.error());
        const PaDeviceIndex count = Pa_GetDeviceCount();
        if (count < 0) return fail(pa_error(count));
        std::vector<std::shared_ptr<CaptureDevice>> devices;
        for (PaDeviceIndex i = 0; i < count; ++i) {
            const PaDeviceInfo* info = Pa_GetDeviceInfo(i);
            if (info != nullptr && info->maxInputChannels > 0) devices.push_back(std::make_shared<PortAudioDevice>(i));
        }
        return devices;
    }
    std::shared_ptr<CaptureDevice> default_input_device() override {
        const auto held = portaudio_lock();
        if (!ensure_initialised(held).ok()) return nullptr;
        const PaDeviceIndex index = Pa_GetDefaultInputDevice();
        if (index == paNoDevice) return nullptr;
        return std::make_shared<PortAudioDevice>(index);
    }
};

}  // namespace

std::shared_ptr<CaptureHost> portaudio_capture_host() {
    static auto host = std::make_shared<PortAudioHost>();
    return host;
}

}  // namespace orvi::platform
