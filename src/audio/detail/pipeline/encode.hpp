// Opus in Ogg: the archive every dictation's audio is kept, uploaded and reloaded as.
//
// Format (RFC 7845 on RFC 3533): one logical stream, serial 1. Page 0 holds "OpusHead" (mono,
// 16 kHz input, pre-skip = encoder look-ahead × 3, gain 0, mapping 0), page 1 "OpusTags" with
// the vendor "Orvi Daruza" and, for a tempo factor other than 1, one "ORVI_SPEED=<factor>"
// comment. Audio: one 20 ms packet (320 samples at 16 kHz) per packet; packet k has granule
// k × 960, a page closes after every 50th packet, and the last packet carries end-of-stream
// with granule (samples + pre-skip) × 3, so a decoder yields exactly the input length.
//
// Recordings longer than 300 s are also cut, while being encoded, into self-contained parts of
// at most 300 s (4,800,000 samples): each new part replays the last 5 packets to warm the
// decoder up and hides them behind its pre-skip, so its audio starts exactly at the cut.
//
// States of the stream encoder: open → finished (push with finish) → consumed (finish_opus_stream).
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/result.hpp"

struct OpusEncoder;

namespace orvi::audio {

using SharedBytes = std::shared_ptr<const std::vector<std::uint8_t>>;

inline constexpr std::uint32_t kArchiveRate = 16000;
inline constexpr std::size_t kOpusFrame = 320;
inline constexpr std::uint64_t kPartSamples = 4'800'000;

struct OpusArchivePart {
    SharedBytes bytes;
    std::uint64_t samples = 0;
};

struct OpusArchive {
    SharedBytes bytes;
    std::vector<OpusArchivePart> parts;
    std::uint64_t samples = 0;
};

// Ogg framing of one Opus stream; holds one packet back so the last can carry end-of-stream.
class OggOpusWriter {
public:
    OggOpusWriter();
    ~OggOpusWriter();
    OggOpusWriter(const OggOpusWriter&) = delete;
    OggOpusWriter& operator=(const OggOpusWriter&) = delete;

    // Both header pages; pre-skip in 16 kHz samples, the tempo factor for the comment.
    Status write_headers(std::uint64_t pre_skip, double tempo_factor);
    void queue_packet(std::span<const std::uint8_t> packet);
    // Writes the held packet with end-of-stream; error "The Opus stream has no audio packets.".
    Result<std::vector<std::uint8_t>> finish(std::uint64_t samples);

private:
    void write_packet(std::span<const std::uint8_t> packet, std::int64_t granule, bool end_of_stream, bool flush);
    void drain(bool flush);

    struct State;
    std::unique_ptr<State> state_;
    std::vector<std::uint8_t> bytes_;
    std::optional<std::vector<std::uint8_t>> held_;
    std::uint64_t packets_ = 0;
    std::uint64_t pre_skip_ = 0;
};

class OpusPartWriter {
public:
    Status write_packet(std::span<const std::uint8_t> packet);
    Result<std::vector<OpusArchivePart>> finish(std::uint64_t total_samples, const SharedBytes& archive);

private:
    friend Result<std::unique_ptr<OpusPartWriter>> start_part_writer(std::uint64_t lookahead);
    std::unique_ptr<OggOpusWriter> current_;
    std::deque<std::vector<std::uint8_t>> recent_;
    std::vector<OpusArchivePart> finished_parts_;
    std::uint64_t samples_written_ = 0;
    std::uint64_t part_start_ = 0;
    std::uint64_t lookahead_ = 0;
};

// Look-ahead in 16 kHz samples (the first part's pre-skip).
Result<std::unique_ptr<OpusPartWriter>> start_part_writer(std::uint64_t lookahead);
Status write_part_packet(OpusPartWriter& writer, std::span<const std::uint8_t> packet);
Result<std::vector<OpusArchivePart>> finish_opus_parts(OpusPartWriter& writer, std::uint64_t total_samples,
                                                       const SharedBytes& archive);

class OpusStreamEncoder {
public:
    ~OpusStreamEncoder();
    OpusStreamEncoder(const OpusStreamEncoder&) = delete;
    OpusStreamEncoder& operator=(const OpusStreamEncoder&) = delete;

    std::uint64_t lookahead() const { return lookahead_; }

private:
    OpusStreamEncoder() = default;
    friend Result<std::unique_ptr<OpusStreamEncoder>> new_opus_stream_encoder(double);
    friend Status push_opus_samples(OpusStreamEncoder&, std::span<const float>, bool);
    friend Result<OpusArchive> finish_opus_stream(std::unique_ptr<OpusStreamEncoder>);
    Status encode_frame();

    OpusEncoder* encoder_ = nullptr;
    std::vector<float> frame_;
    std::unique_ptr<OggOpusWriter> archive_;
    std::unique_ptr<OpusPartWriter> parts_;
    std::uint64_t samples_in_ = 0;
    std::uint64_t samples_encoded_ = 0;
    std::uint64_t lookahead_ = 0;
    bool finished_ = false;
};

// 16 kHz mono VoIP encoder at 24 kbit/s VBR; both header pages are written at once.
Result<std::unique_ptr<OpusStreamEncoder>> new_opus_stream_encoder(double tempo_factor);
Status push_opus_samples(OpusStreamEncoder& encoder, std::span<const float> samples, bool finish);
Result<OpusArchive> finish_opus_stream(std::unique_ptr<OpusStreamEncoder> encoder);

// Existing 16 kHz audio in one go, without a tempo comment.
Result<OpusArchive> encode_opus_archive(std::span<const float> samples);

struct ParsedOpusArchive {
    std::vector<std::vector<std::uint8_t>> packets;  // audio packets in stream order
    std::uint64_t pre_skip = 0;                      // 16 kHz samples
    std::uint64_t samples = 0;                       // audible length at 16 kHz
};

// Accepts exactly the archives written here; refuses anything else with its own text.
Result<ParsedOpusArchive> parse_opus_archive(std::span<const std::uint8_t> bytes);
// 16 kHz mono samples of the archive, exactly `samples` long.
Result<std::vector<float>> decode_opus_archive(std::span<const std::uint8_t> bytes);

}  // namespace orvi::audio
