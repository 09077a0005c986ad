// Plays a WAV image synchronously on the calling thread. `SimulatedSoundPlayer` keeps what it
// was given; `PortAudioSoundPlayer` plays 16-bit PCM WAV on the default output device.
// `can_play` answers whether a play could reach a device, without playing anything.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/result.hpp"

namespace orvi::platform {

class SoundPlayer {
public:
    virtual ~SoundPlayer() = default;
    // Error: the player's own text.
    virtual Status play_wav(std::span<const std::uint8_t> wav) = 0;
    // Whether this machine has somewhere to play to now.
    virtual bool can_play() = 0;
};

class SimulatedSoundPlayer final : public SoundPlayer {
public:
    Status play_wav(std::span<const std::uint8_t> wav) override {
        std::lock_guard<std::mutex> lk(mutex_);
        played_.emplace_back(wav.begin(), wav.end());
        if (error_) return fail(*error_);
        return {};
    }
    bool can_play() override {
        std::lock_guard<std::mutex> lk(mutex_);
        return can_play_;
    }
    void set_can_play(bool can) {
        std::lock_guard<std::mutex> lk(mutex_);
        can_play_ = can;
    }
    void fail_with(std::optional<std::string> error) {
        std::lock_guard<std::mutex> lk(mutex_);
        error_ = std::move(error);
    }
    std::vector<std::vector<std::uint8_t>> played() const {
        std::lock_guard<std::mutex> lk(mutex_);
        return played_;
    }

private:
    mutable std::mutex mutex_;
    std::optional<std::string> error_;
    bool can_play_ = true;
    std::vector<std::vector<std::uint8_t>> played_;
};

class PortAudioSoundPlayer final : public SoundPlayer {
public:
    Status play_wav(std::span<const std::uint8_t> wav) override;
    // PortAudio came up and names a default output device.
    bool can_play() override;
};

}  // namespace orvi::platform
