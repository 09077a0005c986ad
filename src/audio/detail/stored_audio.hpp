// Reloading a history dictation's stored audio for a new transcription: a stored Opus archive
// is re-cut into its 300 s parts without decoding; a legacy WAV file is decoded, resampled to
// 16 kHz, has its cut ranges removed and is encoded. The stored file is never modified.
// A blocking job: the dictation run starts it on the runtime's blocking pool.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "audio/detail/pipeline/encode.hpp"
#include "audio/detail/wav.hpp"
#include "base/result.hpp"

namespace orvi::audio {

struct StoredAudioInput {
    std::string path;  // relative to the data folder ("audio/….ogg" or ".wav")
    std::vector<std::uint8_t> bytes;
    std::string cut_ranges_json;
    std::uint32_t recorded_sample_rate = 0;
    std::uint64_t caller_value = 0;  // handed back unchanged
};

struct ReloadedAudio {
    OpusArchive archive;
    std::uint32_t sample_rate = kArchiveRate;
    std::uint64_t caller_value = 0;
};

Result<ReloadedAudio> reload_stored_audio(StoredAudioInput input);

// Removes the cut ranges (milliseconds) from 16 kHz samples: ranges sorted, empty ones ignored,
// overlaps merged, ranges past the end clipped.
std::vector<float> apply_cut_ranges(const std::vector<float>& samples, std::vector<CutRange> ranges);

}  // namespace orvi::audio
