#include "platform/detail/sound_player.hpp"

#include <cstring>

#include "base/byte_order.hpp"
#include "platform/detail/portaudio_owner.hpp"

namespace orvi::platform {

bool PortAudioSoundPlayer::can_play() {
    const auto held = portaudio_lock();
    if (portaudio_started(held) != paNoError) return false;
    const PaDeviceIndex device = Pa_GetDefaultOutputDevice();
    if (device == paNoDevice) return false;
    const PaDeviceInfo* info = Pa_GetDeviceInfo(device);
    return info != nullptr && info->maxOutputChannels > 0;
}

Status PortAudioSoundPlayer::play_wav(std::span<const std::uint8_t> wav) {
    if (wav.size() < 12 || std::memcmp(wav.data(), "RIFF", 4) != 0 || std::memcmp(wav.data() + 8, "WAVE", 4) != 0)
        return fail("not a WAV image");
    std::uint16_t channels = 0, bits = 0;
    std::uint32_t rate = 0;
    std::span<const std::uint8_t> data;
    for (std::size_t at = 12; at + 8 <= wav.size();) {
        const std::uint32_t length = read_le32(wav.data() + at + 4);
        if (length > wav.size() - at - 8) break;
        const std::uint8_t* body = wav.data() + at + 8;
        if (std::memcmp(wav.data() + at, "fmt ", 4) == 0 && length >= 16) {
            channels = read_le16(body + 2);
            rate = read_le32(body + 4);
            bits = read_le16(body + 14);
        } else if (std::memcmp(wav.data() + at, "data", 4) == 0) {
            data = {body, length};
            break;
        }
        at += 8 + length + (length & 1);
    }
    if (bits != 16 || channels == 0 || rate == 0) return fail("only 16-bit PCM WAV images are played");
    auto held = portaudio_lock();
    if (const PaError init = portaudio_started(held); init != paNoError) return fail(Pa_GetErrorText(init));
    PaStream* stream = nullptr;
    PaError code = Pa_OpenDefaultStream(&stream, 0, channels, paInt16, rate, paFramesPerBufferUnspecified, nullptr, nullptr);
    if (code != paNoError) return fail(Pa_GetErrorText(code));
    code = Pa_StartStream(stream);
    // The cue plays without the lock: a recording may start meanwhile.
    held.unlock();
    if (code == paNoError) code = Pa_WriteStream(stream, data.data(), data.size() / (2u * channels));
    held.lock();
    if (code == paNoError) code = Pa_StopStream(stream);
    Pa_CloseStream(stream);
    held.unlock();
    if (code != paNoError) return fail(Pa_GetErrorText(code));
    return {};
}

}  // namespace orvi::platform
