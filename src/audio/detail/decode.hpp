// Audio import: the bounded read of a user's file and its decoding to one channel of float
// samples. WAV goes to our WAV reader, Ogg files with an Opus header near the start to our own
// Opus route (16 kHz), everything else to FFmpeg limited to the containers MP4/M4A,
// Matroska/WebM, Ogg, RIFF (WAVE, AIFF), FLAC, MPEG audio and ADTS AAC and the codecs AAC,
// ALAC, FLAC, MP3 and Vorbis. At most 2,400 s of audio and 64 MiB of file are accepted.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "audio/detail/wav.hpp"
#include "base/json.hpp"
#include "base/result.hpp"
#include "platform/platform.hpp"

namespace orvi::audio {

struct ImportError {
    std::string code;
    std::string message;
    bool operator==(const ImportError&) const = default;
};
ImportError new_import_error(std::string code, std::string message);
ImportError internal_import_error(std::string message);
OrderedJson import_error_json(const ImportError& error);

inline constexpr std::uint64_t kImportFileLimitBytes = 67108864;
inline constexpr std::uint64_t kImportSecondsLimit = 2400;

template <class T>
using ImportResult = Result<T, ImportError>;

// The open-file dialog of the audio picker: one "Audio" filter; cancelling gives no path.
std::optional<std::string> show_audio_file_dialog(platform::FileDialog& dialog);

ImportResult<DecodedAudio> read_import_audio_file(const std::filesystem::path& path);
ImportResult<DecodedAudio> decode_import_audio(std::span<const std::uint8_t> bytes);

// Mean of each frame of `channels` values; a trailing partial frame gives the mean of what it has.
void downmix_append(std::span<const float> interleaved, std::size_t channels, std::vector<float>& out);

}  // namespace orvi::audio
