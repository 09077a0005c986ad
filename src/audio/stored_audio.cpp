// Stored audio reload.
#include "audio/detail/stored_audio.hpp"

#include <algorithm>

#include "audio/pipeline/detail/resample.hpp"
#include "audio/detail/wav.hpp"

namespace orvi::audio {

namespace {

// Rebuilds the parts from the stored packets without decoding them. Parsing must come before the
// move below, which takes the bytes out of `input`.
Result<OpusArchive> reload_archive(StoredAudioInput& input) {
    if (input.recorded_sample_rate != kArchiveRate) return fail("Invalid Opus archive sample rate.");
    ORVI_TRY(const ParsedOpusArchive parsed, parse_opus_archive(input.bytes));
    ORVI_TRY(auto writer, start_part_writer(parsed.pre_skip));
    for (const auto& packet : parsed.packets) ORVI_CHECK(write_part_packet(*writer, packet));
    OpusArchive archive;
    // The stored bytes become the archive as they are: moved, not copied.
    archive.bytes = std::make_shared<const std::vector<std::uint8_t>>(std::move(input.bytes));
    archive.samples = parsed.samples;
    // Needs archive.bytes already set, as the parts are finished against the shared buffer.
    ORVI_TRY(archive.parts, finish_opus_parts(*writer, parsed.samples, archive.bytes));
    return archive;
}

// Decodes, resamples to the archive rate, cuts and then encodes. Only mono is accepted here,
// although decode_wav_bytes could mix more channels down.
Result<OpusArchive> reload_wav(const StoredAudioInput& input) {
    ORVI_TRY(const WavHeader header, read_wav_header(input.bytes));
    if (header.channels != 1 || header.sample_rate == 0)
        return fail("Stored dictation audio has an unsupported WAV format.");
    std::vector<float> samples;
    // decode_wav_bytes fails on a file without samples, so an empty recording skips it and goes on
    // as an empty vector.
    if (header.sample_count > 0) {
        ORVI_TRY(auto decoded, decode_wav_bytes(input.bytes));
        samples = std::move(decoded.samples);
    }
    if (header.sample_rate != input.recorded_sample_rate) return fail("Stored audio metadata does not match its file.");
    if (header.sample_rate != kArchiveRate && !samples.empty()) {
        ORVI_TRY(auto stage, new_resample_stage(header.sample_rate, kArchiveRate));
        std::vector<float> converted;
        ORVI_CHECK(stage->process(samples, true, converted));
        samples = std::move(converted);
    }
    auto ranges = parse_cut_ranges(input.cut_ranges_json);
    if (!ranges) return fail("Invalid legacy audio cuts: " + ranges.error());
    // Cutting comes after resampling because apply_cut_ranges converts milliseconds at the archive
    // rate.
    return encode_opus_archive(apply_cut_ranges(samples, std::move(ranges).value()));
}

}  // namespace

// Copies what lies between the cuts in one sweep; `p` is the first sample not yet kept or cut.
// Cuts of 100-300 ms and 200-400 ms keep everything before 100 ms and from 400 ms on.
std::vector<float> apply_cut_ranges(const std::vector<float>& samples, std::vector<CutRange> ranges) {
    std::sort(ranges.begin(), ranges.end());
    constexpr std::uint64_t kSamplesPerMs = kArchiveRate / 1000;
    const std::uint64_t n = samples.size();
    std::vector<float> kept;
    kept.reserve(samples.size());
    std::uint64_t p = 0;
    for (const CutRange& range : ranges) {
        if (range.startMs >= range.endMs) continue;
        const std::uint64_t cut_end = std::min<std::uint64_t>(n, range.endMs * kSamplesPerMs);
        // A cut that ends inside an earlier one must not move `p` back, or removed samples would
        // return.
        if (p >= cut_end) continue;
        const std::uint64_t cut_start = std::min<std::uint64_t>(n, range.startMs * kSamplesPerMs);
        if (cut_start > p) kept.insert(kept.end(), samples.begin() + p, samples.begin() + cut_start);
        p = cut_end;
    }
    kept.insert(kept.end(), samples.begin() + p, samples.end());
    return kept;
}

// Takes the input by value so that reload_archive can move its bytes out.
Result<ReloadedAudio> reload_stored_audio(StoredAudioInput input) {
    const std::string& path = input.path;
    const std::string ending = path.size() >= 4 ? path.substr(path.size() - 4) : std::string();
    // This failure stays the answer when neither ending matches; the comparison is case-sensitive,
    // so ".WAV" is refused.
    Result<OpusArchive> archive = fail("Unsupported archive format.");
    if (ending == ".ogg") archive = reload_archive(input);
    else if (ending == ".wav") archive = reload_wav(input);
    if (!archive) return fail(std::move(archive).error());
    ReloadedAudio out;
    out.archive = std::move(archive).value();
    out.caller_value = input.caller_value;
    return out;
}

}  // namespace orvi::audio
