/*
 * Names and sizes sample formats, turns capture errors into messages, and simulates microphones
 * that deliver in-memory float audio through callbacks at a timed pace. A host wraps each
 * microphone description in a device, a device builds a stream, and the stream starts a worker
 * thread when play() is called. The description is immutable and shared between a device and its
 * streams, so a stream can outlive its device. Failures set in the description are returned by the
 * matching call, while a simulated device loss arrives later through the error callback.
 */
#include "platform/detail/audio_capture.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include <fmt/format.h>

namespace orvi::platform {

std::string_view sample_format_name(SampleFormat format) {
    switch (format) {
        case SampleFormat::I8: return "I8";
        case SampleFormat::I16: return "I16";
        case SampleFormat::I32: return "I32";
        case SampleFormat::I64: return "I64";
        case SampleFormat::U8: return "U8";
        case SampleFormat::U16: return "U16";
        case SampleFormat::U32: return "U32";
        case SampleFormat::U64: return "U64";
        case SampleFormat::F32: return "F32";
        case SampleFormat::F64: return "F64";
    }
    return "unknown";
}

// Width of one sample of one channel, not of a whole frame. The default branch covers I64, U64 and
// F64.
std::size_t sample_format_bytes(SampleFormat format) {
    switch (format) {
        case SampleFormat::I8:
        case SampleFormat::U8: return 1;
        case SampleFormat::I16:
        case SampleFormat::U16: return 2;
        case SampleFormat::I32:
        case SampleFormat::U32:
        case SampleFormat::F32: return 4;
        default: return 8;
    }
}

// Only the backend message includes error.description; the other kinds have fixed text and drop
// it. A Backend error described as "name not readable" gives "A backend-specific error has
// occurred: name not readable".
std::string describe_capture_error(const CaptureError& error) {
    switch (error.kind) {
        case CaptureError::Kind::DeviceNotAvailable:
            return "The requested device is no longer available. For example, it has been unplugged.";
        case CaptureError::Kind::StreamTypeNotSupported:
            return "The requested stream type is not supported by the device.";
        case CaptureError::Kind::ConfigNotSupported:
            return "The requested stream configuration is not supported by the device.";
        case CaptureError::Kind::InvalidArgument:
            return "The requested device does not support this capability (invalid argument)";
        case CaptureError::Kind::StreamIdOverflow: return "Adding a new stream ID would cause an overflow";
        case CaptureError::Kind::Backend: break;
    }
    return fmt::format("A backend-specific error has occurred: {}", error.description);
}

namespace {

// Converts one float sample into the device format at `out`.
void write_sample(SampleFormat format, float x, std::uint8_t* out) {
    const double v = std::clamp(static_cast<double>(x), -1.0, 1.0);
    switch (format) {
        case SampleFormat::F32: {
            const float f = static_cast<float>(v);
            std::memcpy(out, &f, 4);
            return;
        }
        case SampleFormat::I16: {
            // Scaling by 32768 maps -1.0 exactly to -32768, but 1.0 gives 32768, one above the
            // int16 range, so the clamp must come before the cast. 0.5 becomes 16384.
            const auto s = static_cast<std::int16_t>(std::clamp(std::lround(v * 32768.0), -32768L, 32767L));
            std::memcpy(out, &s, 2);
            return;
        }
        case SampleFormat::U16: {
            // Unsigned samples are centred on 32768: 0.0 becomes 32768, -1.0 becomes 0, and 1.0
            // reaches 65536 and is clamped to 65535.
            const auto s = static_cast<std::uint16_t>(std::clamp(std::lround(v * 32768.0) + 32768L, 0L, 65535L));
            // memcpy is used because out points into a byte buffer and need not be aligned for the
            // sample type.
            std::memcpy(out, &s, 2);
            return;
        }
        default: std::memset(out, 0, sample_format_bytes(format)); return;
    }
}

struct SimulatedCounters {
    std::atomic<std::size_t> streams_built{0};
};

class SimulatedStream final : public CaptureStream {
public:
    SimulatedStream(std::shared_ptr<const SimulatedMicrophone> mic, InputDeviceConfig config, CaptureDataCallback on_data,
                    CaptureErrorCallback on_error)
        : owned_(std::move(mic)), mic_(*owned_), config_(config), on_data_(std::move(on_data)), on_error_(std::move(on_error)) {}

    // Blocks until the worker has left any callback it is in, so no callback runs after
    // destruction. The stream must not be destroyed from inside its own callbacks, since the
    // worker would then be joining itself.
    ~SimulatedStream() override {
        {
            // Setting the flag under the mutex keeps the worker from missing the wakeup between
            // testing the flag and going to sleep.
            std::lock_guard<std::mutex> lk(mutex_);
            stopping_ = true;
        }
        wake_.notify_all();
        if (thread_.joinable()) thread_.join();
    }

    // A configured play error is returned without starting the worker. Calling again once the
    // worker has been started succeeds and changes nothing.
    Result<void, CaptureError> play() override {
        if (mic_.play_error) return fail(*mic_.play_error);
        if (thread_.joinable()) return {};
        thread_ = std::thread([this] { run(); });
        return {};
    }

private:
    void run() {
        const std::size_t channels = std::max<std::size_t>(config_.channels, 1);
        const std::size_t frames = std::max<std::size_t>(mic_.frames_per_buffer, 1);
        const std::size_t width = sample_format_bytes(config_.format);
        std::vector<std::uint8_t> buffer(frames * channels * width);
        const double rate = std::max<std::uint32_t>(config_.sample_rate, 1);
        // Time covered by one buffer, shortened by the speed factor: 480 frames at 48000 Hz last
        // 10 ms at speed 1 and 5 ms at speed 2. The lower bounds on rate and speed prevent
        // division by zero.
        const auto period = std::chrono::duration<double>(static_cast<double>(frames) / rate / std::max(mic_.speed, 1e-3));
        auto next = std::chrono::steady_clock::now();
        std::size_t frame = 0;
        // Integer division ignores an incomplete last frame: 7 samples in 2 channels count as 3
        // frames.
        const std::size_t total_frames = mic_.audio.size() / channels;
        while (true) {
            {
                std::unique_lock<std::mutex> lk(mutex_);
                // Deadlines advance from the previous deadline rather than from the current time,
                // so time spent in callbacks does not add up as drift. The first buffer is due one
                // full period after the start.
                next += std::chrono::duration_cast<std::chrono::steady_clock::duration>(period);
                if (wake_.wait_until(lk, next, [this] { return stopping_; })) return;
            }
            // Loss is checked before a buffer is filled, so a limit of 0 reports the errors
            // without delivering data. The worker then sleeps until destruction and makes no more
            // callbacks.
            if (mic_.lost_after_frames && frame >= *mic_.lost_after_frames) {
                for (const auto& error : mic_.loss_errors) on_error_(error);
                std::unique_lock<std::mutex> lk(mutex_);
                wake_.wait(lk, [this] { return stopping_; });
                return;
            }
            std::size_t count = frames;
            // Shortens the last buffer to end exactly at the loss point. With a limit of 1000 and
            // 480 frames per buffer, the counts are 480, 480 and 40. The check above guarantees
            // the subtraction cannot wrap.
            if (mic_.lost_after_frames) count = std::min(count, *mic_.lost_after_frames - frame);
            for (std::size_t f = 0; f < count; ++f) {
                for (std::size_t c = 0; c < channels; ++c) {
                    const std::size_t at = (frame + f) * channels + c;
                    // Once the recording runs out, the stream carries on with zero samples instead
                    // of ending.
                    const float x = (frame + f) < total_frames ? mic_.audio[at] : 0.0f;
                    write_sample(config_.format, x, buffer.data() + (f * channels + c) * width);
                }
            }
            frame += count;
            // Called without the mutex held, so stopping can be signalled meanwhile. The count is
            // in samples across all channels, not frames or bytes, and the buffer is overwritten
            // on the next pass.
            on_data_(buffer.data(), count * channels);
        }
    }

    // Must be declared before mic_, which is initialised by dereferencing it.
    std::shared_ptr<const SimulatedMicrophone> owned_;
    const SimulatedMicrophone& mic_;
    InputDeviceConfig config_;
    CaptureDataCallback on_data_;
    CaptureErrorCallback on_error_;
    std::mutex mutex_;
    std::condition_variable wake_;
    bool stopping_ = false;
    std::thread thread_;
};

class SimulatedDevice final : public CaptureDevice {
public:
    SimulatedDevice(SimulatedMicrophone mic, std::shared_ptr<SimulatedCounters> counters)
        : owned_(std::make_shared<const SimulatedMicrophone>(std::move(mic))), mic_(*owned_), counters_(std::move(counters)) {}

    CaptureResult<std::string> name() const override {
        if (!mic_.name) return fail(CaptureError{CaptureError::Kind::Backend, "name not readable"});
        return *mic_.name;
    }
    CaptureResult<InputDeviceConfig> default_input_config() const override {
        if (mic_.config_error) return fail(*mic_.config_error);
        return mic_.config;
    }
    CaptureResult<std::unique_ptr<CaptureStream>> build_input_stream(const InputDeviceConfig& config,
                                                                     CaptureDataCallback on_data,
                                                                     CaptureErrorCallback on_error) override {
        // The delay blocks the caller and comes before the checks, so failing builds are slow too.
        if (mic_.build_delay.count() > 0) std::this_thread::sleep_for(mic_.build_delay);
        if (mic_.build_error) return fail(*mic_.build_error);
        // No conversion is offered: the requested config must equal the microphone's own.
        if (!(config == mic_.config)) return fail(CaptureError{CaptureError::Kind::ConfigNotSupported, {}});
        // Counts successful builds, whether or not play() follows, and is never decremented.
        counters_->streams_built.fetch_add(1);
        return std::unique_ptr<CaptureStream>(
            std::make_unique<SimulatedStream>(owned_, config, std::move(on_data), std::move(on_error)));
    }

private:
    std::shared_ptr<const SimulatedMicrophone> owned_;
    const SimulatedMicrophone& mic_;
    std::shared_ptr<SimulatedCounters> counters_;
};

}  // namespace

SimulatedCaptureHost::SimulatedCaptureHost(std::vector<SimulatedMicrophone> microphones,
                                           std::optional<std::size_t> default_index)
    : default_index_(default_index) {
    // One counter object is shared by the host and all its devices, so the total spans every
    // microphone.
    auto counters = std::make_shared<SimulatedCounters>();
    counters_ = counters;
    for (auto& mic : microphones) devices_.push_back(std::make_shared<SimulatedDevice>(std::move(mic), counters));
}

CaptureResult<std::vector<std::shared_ptr<CaptureDevice>>> SimulatedCaptureHost::input_devices() {
    if (enumeration_error_) return fail(*enumeration_error_);
    return devices_;
}

std::shared_ptr<CaptureDevice> SimulatedCaptureHost::default_input_device() {
    // The index is not checked at construction, so an out-of-range one, such as 2 with two
    // devices, yields null here just like an unset one.
    if (!default_index_ || *default_index_ >= devices_.size()) return nullptr;
    return devices_[*default_index_];
}

std::size_t SimulatedCaptureHost::streams_built() const {
    // The cast must name the same type that the constructor stored in counters_.
    return std::static_pointer_cast<SimulatedCounters>(counters_)->streams_built.load();
}

}  // namespace orvi::platform
