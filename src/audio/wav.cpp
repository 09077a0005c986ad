// WAV reading, the mono mix-down and cut ranges.
#include "audio/detail/wav.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "base/byte_order.hpp"
#include "base/json.hpp"
#include "base/json_read.hpp"

namespace orvi {

// Lets read_json build the vector of cut ranges in parse_cut_ranges.
template <>
struct JsonReader<audio::CutRange> {
    static Result<audio::CutRange> read(const Json& value) {
        return read_record<audio::CutRange>(value, "CutRange", field("startMs", &audio::CutRange::startMs),
                                            field("endMs", &audio::CutRange::endMs));
    }
};

}  // namespace orvi

namespace orvi::audio {

namespace {

constexpr std::uint16_t kFormatPcm = 1;
constexpr std::uint16_t kFormatFloat = 3;
constexpr std::uint16_t kFormatExtensible = 0xFFFE;

Failure<std::string> header_error(std::string_view what) { return fail("WAV header: " + std::string(what)); }

// Checks the format fields so that read_sample can rely on them: PCM containers have 1 to 4 bytes,
// float ones 4 or 8. The caller must have checked that `size` bytes are readable at `p`.
Result<WavHeader> read_fmt(const std::uint8_t* p, std::uint32_t size) {
    if (size < 16) return header_error("\"fmt \" chunk too short");
    std::uint16_t tag = read_le16(p);
    WavHeader h;
    h.channels = read_le16(p + 2);
    h.sample_rate = read_le32(p + 4);
    const std::uint16_t block_align = read_le16(p + 12);
    const std::uint16_t bits = read_le16(p + 14);
    std::uint16_t valid_bits = bits;
    if (tag == kFormatExtensible) {
        if (size < 40) return header_error("extensible \"fmt \" chunk too short");
        if (read_le16(p + 16) < 22) return header_error("extensible \"fmt \" chunk too short");
        valid_bits = read_le16(p + 18);
        // The sub-format GUID's first two bytes are the plain format tag.
        tag = read_le16(p + 24);
        // The rest of the GUID must match too, since only then do its first two bytes stand for a
        // format tag.
        static const std::uint8_t kGuidTail[14] = {0x00, 0x00, 0x00, 0x00, 0x10, 0x00, 0x80,
                                                   0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};
        if (std::memcmp(p + 26, kGuidTail, sizeof kGuidTail) != 0) return header_error("unsupported sub-format");
    }
    if (bits == 0 || bits % 8 != 0 || bits > 64) return header_error("unsupported sample size");
    h.container_bytes = static_cast<std::uint16_t>(bits / 8);
    // A missing or impossible valid-bit count falls back to the container size. The count is only
    // reported; read_sample scales by the container.
    if (valid_bits == 0 || valid_bits > bits) valid_bits = bits;
    h.bits_per_sample = valid_bits;
    if (tag == kFormatPcm) {
        if (bits > 32) return header_error("unsupported sample size");
        h.format = WavSampleFormat::Int;
    } else if (tag == kFormatFloat) {
        if (bits != 32 && bits != 64) return header_error("unsupported float sample size");
        h.format = WavSampleFormat::Float;
    } else {
        return header_error("unsupported format tag " + std::to_string(tag));
    }
    if (h.sample_rate == 0 && h.channels == 0) return header_error("no channels and no sample rate");
    // The block is one frame: every channel's container, nothing else.
    if (h.channels != 0 && block_align != static_cast<std::uint32_t>(h.channels) * h.container_bytes)
        return header_error("block size does not match the channels and sample size");
    return h;
}

// Integer samples are scaled to -1 up to just below 1. Float samples pass unclamped, so values
// beyond that range and NaN reach the caller.
float read_sample(const std::uint8_t* p, const WavHeader& h) {
    if (h.format == WavSampleFormat::Float) {
        if (h.container_bytes == 4) {
            float v;
            std::memcpy(&v, p, 4);  // little-endian host
            return v;
        }
        double v;
        std::memcpy(&v, p, 8);
        return static_cast<float>(v);
    }
    switch (h.container_bytes) {
        // 8-bit WAV samples are unsigned with silence at 128: a byte of 192 gives 64 / 128 = 0.5.
        case 1: return static_cast<float>(static_cast<int>(p[0]) - 128) * (1.0f / 128.0f);
        case 2: return static_cast<float>(static_cast<std::int16_t>(read_le16(p))) * (1.0f / 32768.0f);
        case 3: {
            // The three bytes go to the top of the word so that the shift back by 8 extends the
            // sign: 00 00 C0 becomes -4194304, which is -0.5.
            std::int32_t v = static_cast<std::int32_t>((static_cast<std::uint32_t>(p[0]) << 8) |
                                                       (static_cast<std::uint32_t>(p[1]) << 16) |
                                                       (static_cast<std::uint32_t>(p[2]) << 24)) >> 8;
            return static_cast<float>(static_cast<double>(v) / 8388608.0);
        }
        // Only 4-byte containers get here, as read_fmt refuses wider PCM.
        default: {
            const auto v = static_cast<std::int32_t>(read_le32(p));
            return static_cast<float>(static_cast<double>(v) / 2147483648.0);
        }
    }
}

}  // namespace

// Walks the chunks until the first "data" chunk and returns there, so whatever follows it is
// ignored. "fmt " must come earlier, because the sample count depends on its container size.
Result<WavHeader> read_wav_header(std::span<const std::uint8_t> bytes) {
    if (bytes.size() < 12) return header_error("file too short");
    if (std::memcmp(bytes.data(), "RIFF", 4) != 0) return header_error("no RIFF tag");
    if (std::memcmp(bytes.data() + 8, "WAVE", 4) != 0) return header_error("no WAVE tag");
    std::optional<WavHeader> header;
    // 64-bit positions keep a chunk size near the 32-bit limit from wrapping the sum and sending
    // the walk backwards.
    std::uint64_t pos = 12;
    const std::uint64_t end = bytes.size();
    while (pos + 8 <= end) {
        const std::uint8_t* chunk = bytes.data() + pos;
        const std::uint32_t size = read_le32(chunk + 4);
        const std::uint64_t body = pos + 8;
        if (std::memcmp(chunk, "fmt ", 4) == 0) {
            if (header) return header_error("two \"fmt \" chunks");
            if (body + size > end) return header_error("\"fmt \" chunk runs past the end of the file");
            ORVI_TRY(header, read_fmt(bytes.data() + body, size));
        } else if (std::memcmp(chunk, "data", 4) == 0) {
            if (!header) return header_error("\"data\" chunk before the \"fmt \" chunk");
            // A data chunk that claims more than the file holds (a recorder that never wrote
            // its final size) is read up to its last whole sample.
            std::uint64_t data_size = std::min<std::uint64_t>(size, end - body);
            // The container size is at least 1 once read_fmt has succeeded. With 2-byte samples,
            // 101 bytes become 100 and give 50 samples, counted over all channels rather than per
            // frame.
            data_size -= data_size % header->container_bytes;
            header->data_offset = body;
            header->sample_count = data_size / header->container_bytes;
            return *header;
        }
        // Chunks are padded to an even length that the size field leaves out: a body of 5 bytes
        // takes 6.
        pos = body + size + (size & 1u);
    }
    return header ? header_error("no \"data\" chunk") : header_error("no \"fmt \" chunk");
}

// Averages each frame into one mono sample. A channel count of 0 is read as 1, which also keeps
// the division below valid.
Result<DecodedAudio> decode_wav_bytes(std::span<const std::uint8_t> bytes) {
    ORVI_TRY(const WavHeader header, read_wav_header(bytes));
    if (header.sample_count == 0) return fail("The WAV file contains no audio samples.");
    const std::uint64_t channels = header.channels == 0 ? 1 : header.channels;
    DecodedAudio out;
    out.sample_rate = header.sample_rate;
    out.samples.reserve((header.sample_count + channels - 1) / channels);
    const std::uint8_t* p = bytes.data() + header.data_offset;
    std::uint64_t left = header.sample_count;
    while (left > 0) {
        // The last frame may be short: 5 stereo values give 3 outputs, the last from a single
        // value, matching the rounded-up reserve.
        const std::uint64_t run = std::min(left, channels);
        double sum = 0.0;
        for (std::uint64_t c = 0; c < run; ++c, p += header.container_bytes) sum += read_sample(p, header);
        out.samples.push_back(run == 1 ? static_cast<float>(sum) : static_cast<float>(sum / static_cast<double>(run)));
        left -= run;
    }
    return out;
}

// Writes a 44-byte header and mono 16-bit samples, byte by byte, so the output is little-endian on
// any host.
std::vector<std::uint8_t> encode_wav_pcm16(std::span<const float> samples, std::uint32_t sample_rate) {
    std::vector<std::uint8_t> out;
    const std::uint32_t data_bytes = static_cast<std::uint32_t>(samples.size() * 2);
    out.reserve(44 + data_bytes);
    auto put = [&](const char* tag) { out.insert(out.end(), tag, tag + 4); };
    auto u16 = [&](std::uint16_t v) { out.push_back(v & 0xFF); out.push_back(v >> 8); };
    auto u32 = [&](std::uint32_t v) { for (int i = 0; i < 4; ++i) out.push_back((v >> (8 * i)) & 0xFF); };
    put("RIFF");
    // The RIFF size leaves out its own tag and size field: 44 - 8 = 36 header bytes plus the data.
    u32(36 + data_bytes);
    put("WAVE");
    put("fmt ");
    u32(16);
    u16(kFormatPcm);
    u16(1);
    u32(sample_rate);
    u32(sample_rate * 2);
    u16(2);
    u16(16);
    put("data");
    u32(data_bytes);
    for (float s : samples) {
        // NaN needs its own case because clamp would let it through and lrint has no usable result
        // for it. Full scale becomes 32767 or -32767; -32768 is not produced.
        const float clamped = std::isnan(s) ? 0.0f : std::clamp(s, -1.0f, 1.0f);
        u16(static_cast<std::uint16_t>(static_cast<std::int16_t>(std::lrint(clamped * 32767.0f))));
    }
    return out;
}

// Malformed JSON and a wrong record shape both come back as failures, to which reload_wav adds its
// own text.
Result<std::vector<CutRange>> parse_cut_ranges(std::string_view text) {
    ORVI_TRY(const Json value, json::parse_strict(text));
    return read_json<std::vector<CutRange>>(value);
}

}  // namespace orvi::audio
