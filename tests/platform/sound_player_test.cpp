// The cue player on this machine's default output device: it says it can play exactly when a
// short silence does play.
#include "platform/detail/sound_player.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace orvi::platform {
namespace {

// 10 ms of 16-bit mono silence at 44.1 kHz.
std::vector<std::uint8_t> silent_wav() {
    const std::uint32_t rate = 44100, data_bytes = 882;
    std::vector<std::uint8_t> wav(44 + data_bytes, 0);
    auto put32 = [&](std::size_t at, std::uint32_t v) {
        for (int i = 0; i < 4; ++i) wav[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
    };
    auto put16 = [&](std::size_t at, std::uint16_t v) {
        wav[at] = static_cast<std::uint8_t>(v);
        wav[at + 1] = static_cast<std::uint8_t>(v >> 8);
    };
    std::memcpy(wav.data(), "RIFF", 4);
    put32(4, 36 + data_bytes);
    std::memcpy(wav.data() + 8, "WAVEfmt ", 8);
    put32(16, 16);
    put16(20, 1);
    put16(22, 1);
    put32(24, rate);
    put32(28, rate * 2);
    put16(32, 2);
    put16(34, 16);
    std::memcpy(wav.data() + 36, "data", 4);
    put32(40, data_bytes);
    return wav;
}

TEST(PortAudioSoundPlayer, CanPlayExactlyWhenAPlayReachesTheOutputDevice) {
    PortAudioSoundPlayer player;
    const std::vector<std::uint8_t> wav = silent_wav();
    const bool can = player.can_play();
    const Status played = player.play_wav(wav);
    EXPECT_EQ(can, played.ok()) << (played ? "played" : played.error());
    EXPECT_EQ(player.can_play(), can);
}

}  // namespace
}  // namespace orvi::platform
