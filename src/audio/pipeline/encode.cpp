// Opus-in-Ogg writing, part cutting, strict reading and decoding.
#include "audio/detail/pipeline/encode.hpp"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <limits>

#include <ogg/ogg.h>
#include <opus.h>

namespace orvi::audio {

namespace {

constexpr int kSerial = 1;
constexpr std::size_t kMaxPacket = 1275;
constexpr std::uint64_t kPacketsPerPage = 50;
constexpr std::uint64_t kGranulePerPacket = 960;  // 20 ms at 48 kHz
// Packets replayed at the start of each following part, 100 ms in all, so that its decoder has
// settled before the first audible sample.
constexpr std::size_t kRecentPackets = 5;
constexpr char kVendor[] = "Orvi Daruza";
constexpr char kRangeError[] = "out of range integral type conversion attempted";

// Opus headers store integers with the low byte first; writing byte by byte gives that on any
// host: 0x0138 becomes 0x38, 0x01.
void put16(std::vector<std::uint8_t>& out, std::uint16_t v) {
    out.push_back(v & 0xFF);
    out.push_back(v >> 8);
}
void put32(std::vector<std::uint8_t>& out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back((v >> (8 * i)) & 0xFF);
}
std::uint16_t get16(const unsigned char* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }

std::string speed_comment(double factor) {
    char buffer[64];
    // to_chars writes the shortest text that reads back as the same double, independent of the
    // locale: 1.5 gives "ORVI_SPEED=1.5".
    auto result = std::to_chars(buffer, buffer + sizeof buffer, factor);
    return "ORVI_SPEED=" + std::string(buffer, result.ptr);
}

std::string codec_error(int code) { return opus_strerror(code); }

}  // namespace

// ---- Ogg writer -------------------------------------------------------------------------

struct OggOpusWriter::State {
    ogg_stream_state stream{};
    std::int64_t packetno = 0;
};

OggOpusWriter::OggOpusWriter() : state_(std::make_unique<State>()) { ogg_stream_init(&state_->stream, kSerial); }
OggOpusWriter::~OggOpusWriter() { ogg_stream_clear(&state_->stream); }

// With flush set, libogg must hand out even a partly filled page; otherwise it does so only when
// it considers a page full. The page points into the stream's own memory, so its bytes are copied
// before the next call.
void OggOpusWriter::drain(bool flush) {
    ogg_page page;
    while (flush ? ogg_stream_flush(&state_->stream, &page) : ogg_stream_pageout(&state_->stream, &page)) {
        bytes_.insert(bytes_.end(), page.header, page.header + page.header_len);
        bytes_.insert(bytes_.end(), page.body, page.body + page.body_len);
    }
}

void OggOpusWriter::write_packet(std::span<const std::uint8_t> packet, std::int64_t granule, bool end_of_stream,
                                 bool flush) {
    ogg_packet op{};
    // libogg's struct wants a mutable pointer, but ogg_stream_packetin copies the bytes, so the
    // caller's packet is not modified or kept.
    op.packet = const_cast<unsigned char*>(packet.data());
    op.bytes = static_cast<long>(packet.size());
    op.b_o_s = state_->packetno == 0 ? 1 : 0;
    op.e_o_s = end_of_stream ? 1 : 0;
    op.granulepos = granule;
    op.packetno = state_->packetno++;
    ogg_stream_packetin(&state_->stream, &op);
    drain(flush || end_of_stream);
}

Status OggOpusWriter::write_headers(std::uint64_t pre_skip, double tempo_factor) {
    // Opus headers count at 48 kHz while the callers count at 16 kHz, hence the factor 3. The
    // field has 16 bits, so at most 21,845 samples fit; 104 samples are stored as 312.
    if (pre_skip * 3 > std::numeric_limits<std::uint16_t>::max()) return fail(kRangeError);
    pre_skip_ = pre_skip;
    std::vector<std::uint8_t> head;
    head.insert(head.end(), {'O', 'p', 'u', 's', 'H', 'e', 'a', 'd'});
    head.push_back(1);  // version
    head.push_back(1);  // channels
    put16(head, static_cast<std::uint16_t>(pre_skip * 3));
    put32(head, kArchiveRate);
    put16(head, 0);     // output gain
    head.push_back(0);  // mapping family
    // Ogg Opus requires the identification header alone on the first page and audio to begin on a
    // fresh page after the comments, so both headers are flushed.
    write_packet(head, 0, false, true);

    std::vector<std::uint8_t> tags;
    tags.insert(tags.end(), {'O', 'p', 'u', 's', 'T', 'a', 'g', 's'});
    // The length excludes the terminating zero of the literal, which the format does not store.
    put32(tags, sizeof kVendor - 1);
    tags.insert(tags.end(), kVendor, kVendor + sizeof kVendor - 1);
    if (tempo_factor != 1.0) {
        const std::string comment = speed_comment(tempo_factor);
        if (comment.size() > std::numeric_limits<std::uint32_t>::max()) return fail(kRangeError);
        put32(tags, 1);
        put32(tags, static_cast<std::uint32_t>(comment.size()));
        tags.insert(tags.end(), comment.begin(), comment.end());
    } else {
        put32(tags, 0);
    }
    write_packet(tags, 0, false, true);
    return {};
}

// The newest packet is held back because only the last one may carry the end-of-stream mark and
// the exact end position, and which one is last is known only in finish. At this point packets_
// still counts up to the held packet, so the first is written with granule 960.
void OggOpusWriter::queue_packet(std::span<const std::uint8_t> packet) {
    if (held_) {
        write_packet(*held_, static_cast<std::int64_t>(packets_ * kGranulePerPacket), false,
                     packets_ % kPacketsPerPage == 0);
    }
    held_.emplace(packet.begin(), packet.end());
    ++packets_;
}

// Ends the stream and gives up its bytes, so the writer is finished afterwards. The end position
// covers just the real samples plus pre-skip, which makes players drop the padding of the last
// frame: 1000 samples with a pre-skip of 104 end at 3312.
Result<std::vector<std::uint8_t>> OggOpusWriter::finish(std::uint64_t samples) {
    if (!held_) return fail("The Opus stream has no audio packets.");
    write_packet(*held_, static_cast<std::int64_t>((samples + pre_skip_) * 3), true, true);
    held_.reset();
    return std::move(bytes_);
}

// ---- Parts ------------------------------------------------------------------------------

Result<std::unique_ptr<OpusPartWriter>> start_part_writer(std::uint64_t lookahead) {
    auto writer = std::unique_ptr<OpusPartWriter>(new OpusPartWriter());
    writer->lookahead_ = lookahead;
    writer->current_ = std::make_unique<OggOpusWriter>();
    // Parts are started with factor 1.0 and so carry no speed comment; that goes into the full
    // archive's header.
    ORVI_CHECK(writer->current_->write_headers(lookahead, 1.0));
    return writer;
}

Status OpusPartWriter::write_packet(std::span<const std::uint8_t> packet) {
    current_->queue_packet(packet);
    samples_written_ += kOpusFrame;
    // Stored before the boundary check, so the packet that crosses a boundary is both the last of
    // the closing part and the last one replayed in the next.
    recent_.emplace_back(packet.begin(), packet.end());
    if (recent_.size() > kRecentPackets) recent_.pop_front();

    // Decoded audio lags by the lookahead, so a part is complete only when that many further
    // samples have been encoded past its end.
    const std::uint64_t limit = part_start_ + kPartSamples + lookahead_;
    if (samples_written_ < limit) return {};
    auto next = std::make_unique<OggOpusWriter>();
    // The replayed packets begin before the boundary, and the pre-skip hides everything up to it.
    // With 320-sample frames, 4,800,000-sample parts and a lookahead of 104, the limit 4,800,104
    // is reached at 4,800,320 samples written. Five replayed packets then give 4,800,104 + 1600 -
    // 4,800,320 = 1384 samples to skip.
    ORVI_CHECK(next->write_headers(limit + kOpusFrame * recent_.size() - samples_written_, 1.0));
    for (const auto& replay : recent_) next->queue_packet(replay);
    ORVI_TRY(auto closed, current_->finish(kPartSamples));
    finished_parts_.push_back({std::make_shared<const std::vector<std::uint8_t>>(std::move(closed)), kPartSamples});
    current_ = std::move(next);
    part_start_ += kPartSamples;
    return {};
}

Result<std::vector<OpusArchivePart>> OpusPartWriter::finish(std::uint64_t total_samples, const SharedBytes& archive) {
    // Audio that fits in one part reuses the archive's bytes instead of keeping a second copy.
    if (total_samples <= kPartSamples) return std::vector<OpusArchivePart>{{archive, total_samples}};
    // When the length is an exact multiple of the part size, the last part was already closed by
    // write_packet. The writer still open then holds nothing but replayed packets and is left out.
    if (part_start_ < total_samples) {
        ORVI_TRY(auto closed, current_->finish(total_samples - part_start_));
        finished_parts_.push_back(
            {std::make_shared<const std::vector<std::uint8_t>>(std::move(closed)), total_samples - part_start_});
    }
    return std::move(finished_parts_);
}

Status write_part_packet(OpusPartWriter& writer, std::span<const std::uint8_t> packet) {
    return writer.write_packet(packet);
}

Result<std::vector<OpusArchivePart>> finish_opus_parts(OpusPartWriter& writer, std::uint64_t total_samples,
                                                       const SharedBytes& archive) {
    return writer.finish(total_samples, archive);
}

// ---- Stream encoder ---------------------------------------------------------------------

OpusStreamEncoder::~OpusStreamEncoder() {
    // The pointer can still be null when creating the encoder failed.
    if (encoder_ != nullptr) opus_encoder_destroy(encoder_);
}

Result<std::unique_ptr<OpusStreamEncoder>> new_opus_stream_encoder(double tempo_factor) {
    auto out = std::unique_ptr<OpusStreamEncoder>(new OpusStreamEncoder());
    int error = OPUS_OK;
    out->encoder_ = opus_encoder_create(kArchiveRate, 1, OPUS_APPLICATION_VOIP, &error);
    if (error != OPUS_OK || out->encoder_ == nullptr) return fail(codec_error(error));
    if (int rc = opus_encoder_ctl(out->encoder_, OPUS_SET_BITRATE(24000)); rc != OPUS_OK) return fail(codec_error(rc));
    if (int rc = opus_encoder_ctl(out->encoder_, OPUS_SET_VBR(1)); rc != OPUS_OK) return fail(codec_error(rc));
    opus_int32 lookahead = 0;
    if (int rc = opus_encoder_ctl(out->encoder_, OPUS_GET_LOOKAHEAD(&lookahead)); rc != OPUS_OK)
        return fail(codec_error(rc));
    if (lookahead < 0) return fail(kRangeError);
    // The lookahead is the encoder's delay in samples at the archive rate. It becomes the pre-skip
    // of the archive and of the first part, so it has to be known before any header is written.
    out->lookahead_ = static_cast<std::uint64_t>(lookahead);
    out->frame_.reserve(kOpusFrame);
    out->archive_ = std::make_unique<OggOpusWriter>();
    ORVI_CHECK(out->archive_->write_headers(out->lookahead_, tempo_factor));
    ORVI_TRY(out->parts_, start_part_writer(out->lookahead_));
    return out;
}

// Expects a full frame. The audio is encoded once and the same packet goes to both the archive and
// the part writer, so cutting into parts costs no second encoding.
Status OpusStreamEncoder::encode_frame() {
    unsigned char packet[kMaxPacket];
    const opus_int32 size = opus_encode_float(encoder_, frame_.data(), kOpusFrame, packet, kMaxPacket);
    if (size < 0) return fail(codec_error(size));
    const std::span<const std::uint8_t> bytes(packet, static_cast<std::size_t>(size));
    archive_->queue_packet(bytes);
    ORVI_CHECK(parts_->write_packet(bytes));
    samples_encoded_ += kOpusFrame;
    frame_.clear();
    return {};
}

Status push_opus_samples(OpusStreamEncoder& encoder, std::span<const float> samples, bool finish) {
    if (encoder.finished_) return fail("The Opus stream is already finalized.");
    encoder.samples_in_ += samples.size();
    while (!samples.empty()) {
        // Fills up whatever the previous call left in the frame, so blocks of any size can be
        // pushed; a remainder waits for the next call.
        const std::size_t take = std::min(samples.size(), kOpusFrame - encoder.frame_.size());
        encoder.frame_.insert(encoder.frame_.end(), samples.begin(), samples.begin() + static_cast<std::ptrdiff_t>(take));
        samples = samples.subspan(take);
        if (encoder.frame_.size() == kOpusFrame) ORVI_CHECK(encoder.encode_frame());
    }
    if (finish) {
        // Silence is added until the encoder's delay is covered too, or the last real samples
        // would not come out when decoding. For 1000 samples and a lookahead of 104, 960 are
        // encoded before this loop and one padded frame brings the total to 1280. samples_in_ does
        // not count the padding.
        while (encoder.samples_encoded_ < encoder.samples_in_ + encoder.lookahead_) {
            encoder.frame_.resize(kOpusFrame, 0.0f);
            ORVI_CHECK(encoder.encode_frame());
        }
        encoder.finished_ = true;
    }
    return {};
}

Result<OpusArchive> finish_opus_stream(std::unique_ptr<OpusStreamEncoder> encoder) {
    if (!encoder->finished_) return fail("The Opus stream has not been finalized.");
    // The archive is closed before the parts because a short recording uses these very bytes as
    // its single part.
    ORVI_TRY(auto bytes, encoder->archive_->finish(encoder->samples_in_));
    OpusArchive archive;
    archive.bytes = std::make_shared<const std::vector<std::uint8_t>>(std::move(bytes));
    ORVI_TRY(archive.parts, encoder->parts_->finish(encoder->samples_in_, archive.bytes));
    archive.samples = encoder->samples_in_;
    return archive;
}

Result<OpusArchive> encode_opus_archive(std::span<const float> samples) {
    ORVI_TRY(auto encoder, new_opus_stream_encoder(1.0));
    ORVI_CHECK(push_opus_samples(*encoder, samples, true));
    return finish_opus_stream(std::move(encoder));
}

// ---- Reading ----------------------------------------------------------------------------

namespace {

constexpr char kBadHeader[] = "Unsupported Opus archive header.";
constexpr char kBadPreSkip[] = "Invalid Opus pre-skip.";
constexpr char kBadComment[] = "Invalid Opus comment header.";
constexpr char kBadPacket[] = "Unsupported Opus archive packet.";
constexpr char kTruncated[] = "The Opus archive is truncated.";
constexpr char kBadDuration[] = "Invalid Opus archive duration.";

// libogg's sync and stream states, released on every path.
struct OggReader {
    ogg_sync_state sync{};
    ogg_stream_state stream{};
    // Shows whether the stream state was initialised, which happens at the first page, so that an
    // early return does not clear a state never set up.
    bool stream_open = false;
    OggReader() { ogg_sync_init(&sync); }
    ~OggReader() {
        if (stream_open) ogg_stream_clear(&stream);
        ogg_sync_clear(&sync);
    }
    OggReader(const OggReader&) = delete;
    OggReader& operator=(const OggReader&) = delete;
};

// What the next packet has to be. The parser moves forward through these states only, and a packet
// arriving in Ended is an error.
enum class Expect { Head, Tags, Audio, Ended };

}  // namespace

Result<ParsedOpusArchive> parse_opus_archive(std::span<const std::uint8_t> bytes) {
    OggReader reader;
    // libogg takes sizes as long, which is 32 bits wide on some platforms.
    if (bytes.size() > static_cast<std::size_t>(std::numeric_limits<long>::max()))
        return fail("Ogg data too large.");
    if (!bytes.empty()) {
        char* buffer = ogg_sync_buffer(&reader.sync, static_cast<long>(bytes.size()));
        if (buffer == nullptr) return fail("Ogg data too large.");
        std::memcpy(buffer, bytes.data(), bytes.size());
        ogg_sync_wrote(&reader.sync, static_cast<long>(bytes.size()));
    }

    ParsedOpusArchive out;
    Expect expect = Expect::Head;
    bool audio_ended = false;
    std::int64_t final_granule = -1;
    std::uint64_t pre_skip_48k = 0;
    int serial = 0;
    bool any_packet = false;

    ogg_page page;
    for (;;) {
        const int got = ogg_sync_pageout(&reader.sync, &page);
        if (got == 0) break;  // no further whole page
        // A negative result means that libogg had to skip bytes to find a page. The reader refuses
        // such data instead of resynchronising.
        if (got < 0) return fail("Ogg data is damaged: a page is corrupt or out of place.");
        if (!reader.stream_open) {
            serial = ogg_page_serialno(&page);
            ogg_stream_init(&reader.stream, serial);
            reader.stream_open = true;
        }
        // The first page decides the serial number, and a page of another stream is refused. The
        // error text depends on which packet was still awaited.
        if (ogg_page_serialno(&page) != serial) {
            if (expect == Expect::Head) return fail(kBadHeader);
            if (expect == Expect::Tags) return fail(kBadComment);
            return fail(kBadPacket);
        }
        if (ogg_stream_pagein(&reader.stream, &page) != 0) return fail("Ogg data is damaged: a page is not readable.");
        ogg_packet packet;
        for (;;) {
            const int p = ogg_stream_packetout(&reader.stream, &packet);
            if (p == 0) break;
            if (p < 0) return fail("Ogg data is damaged: a page is missing.");
            any_packet = true;
            const auto* data = packet.packet;
            const auto size = static_cast<std::size_t>(packet.bytes);
            switch (expect) {
                case Expect::Head: {
                    // Accepts just the header form the writer produces: 19 bytes, version 1, one
                    // channel, no output gain and mapping family 0.
                    if (size != 19 || std::memcmp(data, "OpusHead", 8) != 0 || data[8] != 1 || data[9] != 1 ||
                        get16(data + 16) != 0 || data[18] != 0)
                        return fail(kBadHeader);
                    pre_skip_48k = get16(data + 10);
                    // The pre-skip must be a whole number of 16 kHz samples, and one of those is
                    // three units at 48 kHz.
                    if (pre_skip_48k % 3 != 0) return fail(kBadPreSkip);
                    // A stream that ends with a header packet leaves audio_ended false, so it is
                    // reported as truncated after the loop.
                    expect = packet.e_o_s ? Expect::Ended : Expect::Tags;
                    break;
                }
                case Expect::Tags:
                    if (size < 8 || std::memcmp(data, "OpusTags", 8) != 0) return fail(kBadComment);
                    expect = packet.e_o_s ? Expect::Ended : Expect::Audio;
                    break;
                case Expect::Audio: {
                    if (size == 0) return fail(codec_error(OPUS_BAD_ARG));
                    const int frames = opus_packet_get_nb_samples(data, static_cast<opus_int32>(size), kArchiveRate);
                    if (frames < 0) return fail(codec_error(frames));
                    // Each packet must hold exactly one frame's worth of samples. The duration
                    // check below and the fixed buffer in decode_opus_archive rely on it.
                    if (frames != static_cast<int>(kOpusFrame)) return fail(kBadPacket);
                    out.packets.emplace_back(data, data + size);
                    if (packet.e_o_s) {
                        audio_ended = true;
                        final_granule = packet.granulepos;
                        expect = Expect::Ended;
                    }
                    break;
                }
                case Expect::Ended:
                    return fail(kBadPacket);
            }
        }
    }
    if (!any_packet) return fail("Ogg data ends before the first packet.");
    if (!audio_ended) return fail(kTruncated);
    // A well-formed stream leaves nothing after its last page.
    if (reader.sync.fill > reader.sync.returned) return fail("Ogg data continues after the end of the stream.");

    if (final_granule < 0) return fail(kBadDuration);
    const auto g = static_cast<std::uint64_t>(final_granule);
    const std::uint64_t n = out.packets.size();
    // Rejecting an end before the pre-skip keeps the subtraction below from wrapping.
    if (g < pre_skip_48k || g % 3 != 0) return fail(kBadDuration);
    const std::uint64_t g16 = g / 3;
    // The end must fall within the last packet: four packets of 320 samples allow 960 to 1280. At
    // least one packet exists here because audio_ended was set by one, so n - 1 cannot wrap.
    if (g16 < (n - 1) * kOpusFrame || g16 > n * kOpusFrame) return fail(kBadDuration);
    out.pre_skip = pre_skip_48k / 3;
    out.samples = (g - pre_skip_48k) / 3;
    return out;
}

Result<std::vector<float>> decode_opus_archive(std::span<const std::uint8_t> bytes) {
    ORVI_TRY(const ParsedOpusArchive parsed, parse_opus_archive(bytes));
    int error = OPUS_OK;
    OpusDecoder* decoder = opus_decoder_create(kArchiveRate, 1, &error);
    if (error != OPUS_OK || decoder == nullptr) return fail(codec_error(error));
    // Destroys the decoder on each way out, including the error returns in the loop. It is set up
    // after the null check, so it holds a real decoder.
    struct Release {
        OpusDecoder* d;
        ~Release() { opus_decoder_destroy(d); }
    } release{decoder};

    std::vector<float> out;
    out.reserve(static_cast<std::size_t>(parsed.samples));
    float pcm[kOpusFrame];
    std::uint64_t position = 0;
    // Packets before the audible range are decoded as well, since the decoder's state builds up
    // from them; their samples are dropped by position. What lies past the end is the encoder's
    // padding.
    const std::uint64_t first = parsed.pre_skip, end = parsed.pre_skip + parsed.samples;
    for (const auto& packet : parsed.packets) {
        const int got = opus_decode_float(decoder, packet.data(), static_cast<opus_int32>(packet.size()), pcm,
                                          kOpusFrame, 0);
        if (got < 0) return fail(codec_error(got));
        for (int i = 0; i < got; ++i, ++position)
            if (position >= first && position < end) out.push_back(pcm[i]);
    }
    // Catches packets that decoded to fewer samples than their headers announced.
    if (out.size() != parsed.samples) return fail("The Opus archive is incomplete.");
    return out;
}

}  // namespace orvi::audio
