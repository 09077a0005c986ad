// Opus-in-Ogg archive: framing, parts, the strict reader, and what outside tools make of it.
#include <gtest/gtest.h>

#include <ogg/ogg.h>
#include <opus.h>

#include <map>

#include "audio/detail/pipeline/encode.hpp"
#include "audio_fixture.hpp"

namespace orvi::audio {
namespace {

using testing::ogg_pages;
using testing::sine;

// Returns the encoder's delay in 16 kHz samples, read from a throwaway encoder, so the expected
// values below follow the encoder in use and not a fixed number. Tests multiply it by 3 wherever a
// header or granule counts in 48 kHz samples.
std::uint64_t lookahead() {
    auto encoder = new_opus_stream_encoder(1.0);
    EXPECT_TRUE(encoder.ok());
    return (*encoder)->lookahead();
}

// Runs the whole encoder sequence: blocks, one finishing push, then the archive. Empty input skips
// the loop and gets the finishing push alone, which is how the zero-length cases are made.
OpusArchive encode(const std::vector<float>& samples, double tempo = 1.0) {
    auto encoder = new_opus_stream_encoder(tempo);
    EXPECT_TRUE(encoder.ok()) << encoder.error();
    // In 20 ms blocks as the chain pushes them, then the finishing push.
    for (std::size_t i = 0; i < samples.size(); i += 320) {
        // The last block may be short: 800 samples go in as 320, 320 and 160.
        const std::size_t n = std::min<std::size_t>(320, samples.size() - i);
        EXPECT_TRUE(push_opus_samples(**encoder, std::span(samples).subspan(i, n), false).ok());
    }
    EXPECT_TRUE(push_opus_samples(**encoder, {}, true).ok());
    auto archive = finish_opus_stream(std::move(*encoder));
    EXPECT_TRUE(archive.ok()) << archive.error();
    return std::move(archive).value();
}

// A stream written packet by packet, for archives the encoder would never write.
struct RawPacket {
    std::vector<std::uint8_t> bytes;
    // End position of the packet in 48 kHz samples. It is written as given and not checked against
    // the audio, so a test can state an impossible position.
    std::int64_t granule = 0;
    bool eos = false;
    bool flush = false;
    // Packets with different serials go into separate logical streams of the same file, each with
    // its own packet numbers and its own beginning-of-stream mark.
    int serial = 1;
};

// Keeps one libogg state per serial and flushes after each packet. No page is shared by two
// packets, so each granule ends up on a page of its own and the pages follow the order of the
// list.
std::vector<std::uint8_t> build_ogg(const std::vector<RawPacket>& packets) {
    std::vector<std::uint8_t> out;
    std::map<int, ogg_stream_state> streams;
    std::map<int, long> numbers;
    for (const auto& p : packets) {
        auto [it, fresh] = streams.try_emplace(p.serial);
        // Only the first packet of a serial may initialise the state; doing it again would lose
        // the stream's page numbering. The map keeps its nodes in place, so the state stays at one
        // address.
        if (fresh) ogg_stream_init(&it->second, p.serial);
        ogg_packet op{};
        // libogg's packet struct wants a mutable pointer, but ogg_stream_packetin only copies the
        // bytes into the stream's own buffer.
        op.packet = const_cast<unsigned char*>(p.bytes.data());
        op.bytes = static_cast<long>(p.bytes.size());
        // Must be read before the increment below: a serial not seen yet counts as 0 in the map,
        // which marks its first packet as the beginning of the stream.
        op.b_o_s = numbers[p.serial] == 0;
        op.e_o_s = p.eos;
        op.granulepos = p.granule;
        op.packetno = numbers[p.serial]++;
        ogg_stream_packetin(&it->second, &op);
        ogg_page page;
        // A flush forces out a page however little it holds, where ogg_stream_pageout would keep
        // small packets back. The loop covers a packet that spans several pages. The page points
        // into the stream's buffers, so it is copied out before the next libogg call.
        while (ogg_stream_flush(&it->second, &page)) {
            out.insert(out.end(), page.header, page.header + page.header_len);
            out.insert(out.end(), page.body, page.body + page.body_len);
        }
    }
    // libogg allocates the buffers inside each state, and destroying the map would not free them.
    for (auto& [serial, s] : streams) ogg_stream_clear(&s);
    return out;
}

// Builds a 19-byte identification header. The pre-skip is counted at 48 kHz and stored low byte
// first: 312 is 0x0138 and becomes 0x38, 0x01. Channel count and pre-skip are parameters because
// the refusal cases vary them.
std::vector<std::uint8_t> opus_head(std::uint8_t channels, std::uint16_t pre_skip_48k) {
    std::vector<std::uint8_t> h = {'O', 'p', 'u', 's', 'H', 'e', 'a', 'd', 1, channels};
    h.push_back(pre_skip_48k & 0xFF);
    h.push_back(pre_skip_48k >> 8);
    for (std::uint8_t b : {0x80, 0x3E, 0x00, 0x00, 0x00, 0x00, 0x00}) h.push_back(b);
    return h;
}

// The smallest comment header: the 8-byte magic, a vendor length of zero and a comment count of
// zero.
const std::vector<std::uint8_t> kTags = {'O', 'p', 'u', 's', 'T', 'a', 'g', 's', 0, 0, 0, 0, 0, 0, 0, 0};

// Opus packets of `frame` samples at 16 kHz.
std::vector<std::vector<std::uint8_t>> opus_packets(int count, int frame) {
    int error = 0;
    OpusEncoder* enc = opus_encoder_create(16000, 1, OPUS_APPLICATION_VOIP, &error);
    std::vector<std::vector<std::uint8_t>> out;
    // One frame of tone is encoded again and again. The sound jumps at the packet borders, which
    // does no harm because the tests using these packets look at framing and durations only.
    std::vector<float> pcm = sine(440, 16000, frame, 0.3);
    for (int i = 0; i < count; ++i) {
        unsigned char buf[1275];
        int n = opus_encode_float(enc, pcm.data(), frame, buf, sizeof buf);
        out.emplace_back(buf, buf + n);
    }
    opus_encoder_destroy(enc);
    return out;
}

// A hand-made archive: header, tags, `count` 20 ms packets, final granule given.
std::vector<std::uint8_t> handmade(int count, std::int64_t final_granule, bool eos = true, std::uint16_t pre_skip = 312) {
    // Both header packets keep the default granule 0, since they carry no audio.
    std::vector<RawPacket> packets = {{opus_head(1, pre_skip)}, {kTags}};
    auto audio = opus_packets(count, 320);
    for (int i = 0; i < count; ++i) {
        const bool last = i + 1 == count;
        // A 20 ms packet is 320 samples at 16 kHz and so 960 at 48 kHz. With count 3 the granules
        // are 960, 1920 and then final_granule, which alone decides how much of the end is
        // trimmed.
        packets.push_back({audio[i], last ? final_granule : (i + 1) * 960, last && eos});
    }
    return build_ogg(packets);
}

TEST(OpusArchiveTest, OneSecondHasTheHeadersGranulesAndExactLength) {
    const auto input = sine(440, 16000, 16000);
    const OpusArchive archive = encode(input);
    const std::uint64_t la = lookahead();
    // The page layout below depends on this. 16000 samples fill exactly 50 packets, and a
    // lookahead under 320 then needs just one more.
    ASSERT_LT(la, 320u);
    EXPECT_EQ(archive.samples, 16000u);
    ASSERT_EQ(archive.parts.size(), 1u);
    EXPECT_EQ(archive.parts[0].bytes, archive.bytes);  // the single part is the archive itself

    const auto pages = ogg_pages(*archive.bytes);
    // Head, tags, one page of 50 packets, the last page with the one padding packet.
    ASSERT_EQ(pages.size(), 4u);
    EXPECT_EQ(pages[0].flags, 0x02);
    // A packet under 255 bytes takes a single lacing value, so the 19-byte header shows up as one
    // entry of 19.
    EXPECT_EQ(pages[0].lacing, std::vector<std::uint8_t>{19});
    EXPECT_EQ(pages[1].lacing.size(), 1u);
    EXPECT_EQ(pages[2].lacing.size(), 50u);
    EXPECT_EQ(pages[2].granule, 50 * 960);
    EXPECT_EQ(pages[3].flags & 0x04, 0x04);
    // The granule includes the pre-skip and stops short of the 51 * 960 = 48960 that the packets
    // hold. The difference tells a decoder how much padding to drop at the end.
    EXPECT_EQ(pages[3].granule, static_cast<std::int64_t>((16000 + la) * 3));
    for (const auto& page : pages) EXPECT_EQ(page.serial, 1u);
    const auto& b = *archive.bytes;
    // A page header has 27 fixed bytes plus one per lacing value, and this page has one, so the
    // packet starts at 28.
    const std::size_t head = pages[0].offset + 28;
    EXPECT_EQ(std::memcmp(b.data() + head, "OpusHead\x01\x01", 10), 0);
    EXPECT_EQ(b[head + 10] | (b[head + 11] << 8), static_cast<int>(la * 3));
    // 27 bytes in all: 8 of magic, 4 of vendor length (0x0b = 11), 11 of vendor text and 4 for a
    // comment count of zero.
    EXPECT_EQ(std::memcmp(b.data() + pages[1].offset + 28, "OpusTags\x0b\0\0\0Orvi Daruza\0\0\0\0", 27), 0);

    auto parsed = parse_opus_archive(b);
    ASSERT_TRUE(parsed.ok()) << parsed.error();
    EXPECT_EQ(parsed->packets.size(), 51u);
    EXPECT_EQ(parsed->pre_skip, la);
    auto decoded = decode_opus_archive(b);
    ASSERT_TRUE(decoded.ok()) << decoded.error();
    ASSERT_EQ(decoded->size(), 16000u);
    // The pre-skip lines the decoded audio up with the input: the residual is codec noise only.
    double error = 0, energy = 0;
    // The first and last 1000 samples are left out, so the codec's start and end do not weigh on
    // the measure.
    for (std::size_t i = 1000; i < 15000; ++i) {
        error += std::pow((*decoded)[i] - input[i], 2);
        energy += std::pow(input[i], 2);
    }
    // The limit also catches misalignment: on a 440 Hz tone at 16 kHz a slip of two samples alone
    // gives a ratio of about 0.12.
    EXPECT_LT(error / energy, 0.05);
}

TEST(OpusArchiveTest, TinyAndEmptyInputsStillMakeValidArchives) {
    // Nothing, one sample, one short of a packet and exactly a packet. The padding must be trimmed
    // away each time, so the decoded length equals the input length, even when that is zero.
    for (std::size_t count : {0u, 1u, 319u, 320u}) {
        const OpusArchive archive = encode(std::vector<float>(count, 0.1f));
        auto decoded = decode_opus_archive(*archive.bytes);
        ASSERT_TRUE(decoded.ok()) << count << ": " << decoded.error();
        EXPECT_EQ(decoded->size(), count);
        EXPECT_EQ(archive.samples, count);
    }
}

TEST(OpusArchiveTest, TheSpeedCommentAppearsOnlyForATempoFactorAndNeverInParts) {
    struct Case {
        double factor;
        const char* comment;
    };
    for (const Case c : {Case{1.0, nullptr}, Case{1.25, "ORVI_SPEED=1.25"}, Case{2.0, "ORVI_SPEED=2"},
                         Case{1.1, "ORVI_SPEED=1.1"}}) {
        const OpusArchive archive = encode(std::vector<float>(800, 0.0f), c.factor);
        const auto& b = *archive.bytes;
        const auto pages = ogg_pages(b);
        const std::uint8_t* tags = b.data() + pages[1].offset + 27 + pages[1].lacing.size();
        std::uint32_t count;
        // Skips the magic (8), the vendor length (4) and the vendor text (11) to reach the comment
        // count at offset 23. A vendor text of another length would shift this and both offsets
        // below. memcpy is used because the address need not be aligned.
        std::memcpy(&count, tags + 8 + 4 + 11, 4);
        if (c.comment == nullptr) {
            EXPECT_EQ(count, 0u);
        } else {
            ASSERT_EQ(count, 1u);
            std::uint32_t length;
            // The first comment follows the count: its length at 23 + 4 = 27, its text at 31.
            std::memcpy(&length, tags + 27, 4);
            EXPECT_EQ(std::string(reinterpret_cast<const char*>(tags + 31), length), c.comment);
        }
    }
}

TEST(OpusArchiveTest, PushAfterFinishAndFinishWithoutFinalPushFail) {
    auto encoder = new_opus_stream_encoder(1.0);
    ASSERT_TRUE(encoder.ok());
    ASSERT_TRUE(push_opus_samples(**encoder, std::vector<float>(100, 0.0f), true).ok());
    auto again = push_opus_samples(**encoder, std::vector<float>(1, 0.0f), false);
    EXPECT_EQ(again.error(), "The Opus stream is already finalized.");
    auto open = new_opus_stream_encoder(1.0);
    ASSERT_TRUE(open.ok());
    ASSERT_TRUE(push_opus_samples(**open, std::vector<float>(100, 0.0f), false).ok());
    EXPECT_EQ(finish_opus_stream(std::move(*open)).error(), "The Opus stream has not been finalized.");
}

TEST(OpusArchiveTest, AnEmptyStreamHasNoAudioPackets) {
    OggOpusWriter writer;
    ASSERT_TRUE(writer.write_headers(100, 1.0).ok());
    EXPECT_EQ(writer.finish(0).error(), "The Opus stream has no audio packets.");
    OggOpusWriter wide;
    // The pre-skip is stored at 48 kHz in 16 bits: 30000 * 3 = 90000 is over 65535, so the headers
    // must be refused and not written with a wrapped value.
    EXPECT_EQ(wide.write_headers(30000, 1.0).error(), "out of range integral type conversion attempted");
}

// Long recordings: parts of 300 s, cut while encoding, each self-contained.
class OpusPartsTest : public ::testing::Test {
protected:
    // 300 s, 300 s + 1 sample and 301 s of a quiet tone, each encoded once, when first used.
    static const std::vector<float>& input() {
        static const auto tone = sine(300, 16000, kPartSamples + 16000, 0.2);
        return tone;
    }
    static const OpusArchive& first(std::size_t n) {
        // Static, so the archives outlive the fixture object that gtest makes for each test. The
        // returned references stay valid as more lengths are added, because std::map does not move
        // its elements.
        static std::map<std::size_t, OpusArchive> made;
        auto it = made.find(n);
        if (it == made.end())
            it = made.emplace(n, encode(std::vector<float>(input().begin(), input().begin() + n))).first;
        return it->second;
    }
    static const OpusArchive& exact() { return first(kPartSamples); }
    static const OpusArchive& one_more() { return first(kPartSamples + 1); }
    static const OpusArchive& longer() { return first(kPartSamples + 16000); }
};

TEST_F(OpusPartsTest, ExactlyThreeHundredSecondsIsOnePartOneMoreSampleIsTwo) {
    ASSERT_EQ(exact().parts.size(), 1u);
    EXPECT_EQ(exact().parts[0].bytes, exact().bytes);
    EXPECT_EQ(exact().parts[0].samples, kPartSamples);

    ASSERT_EQ(one_more().parts.size(), 2u);
    EXPECT_EQ(one_more().parts[0].samples, kPartSamples);
    EXPECT_EQ(one_more().parts[1].samples, 1u);
    EXPECT_EQ(one_more().samples, kPartSamples + 1);
    EXPECT_NE(one_more().parts[0].bytes, one_more().bytes);
}

TEST_F(OpusPartsTest, TheSecondPartStartsExactlyAtTheCut) {
    const std::uint64_t la = lookahead();
    auto first = decode_opus_archive(*one_more().parts[0].bytes);
    ASSERT_TRUE(first.ok()) << first.error();
    EXPECT_EQ(first->size(), kPartSamples);
    auto second = parse_opus_archive(*one_more().parts[1].bytes);
    ASSERT_TRUE(second.ok()) << second.error();
    // 5 packets replayed; the cut fell `written - limit` samples into the last one.
    const std::uint64_t written = (kPartSamples + la + 319) / 320 * 320;
    // The part starts with 5 packets, 1600 samples, and must skip all but what follows the cut.
    // For a lookahead of 104, 320 - 104 = 216 samples of the last packet lie after it, which gives
    // a pre-skip of 1384.
    EXPECT_EQ(second->pre_skip, 320 * 5 - (written - (kPartSamples + la)));
    EXPECT_EQ(second->samples, 1u);

    // A part of a longer stretch decodes to the matching stretch of the whole archive.
    const OpusArchive& archive = longer();
    ASSERT_EQ(archive.parts.size(), 2u);
    auto whole = decode_opus_archive(*archive.bytes);
    auto tail = decode_opus_archive(*archive.parts[1].bytes);
    ASSERT_TRUE(whole.ok() && tail.ok());
    ASSERT_EQ(tail->size(), 16000u);
    double error = 0, energy = 0;
    for (std::size_t i = 0; i < 16000; ++i) {
        // Compared with the decoded whole and not with the input, so codec noise common to both
        // cancels out and the limit can be tighter than the 0.05 used against the input.
        error += std::pow((*tail)[i] - (*whole)[kPartSamples + i], 2);
        energy += std::pow((*whole)[kPartSamples + i], 2);
    }
    // The replayed packets warm the decoder up: the part matches the whole stream closely.
    EXPECT_LT(error / energy, 0.01);
}

struct ToolFile {
    SharedBytes bytes;
    // Length in stored 16 kHz samples, from which the expected output sizes are worked out.
    std::uint64_t samples;
    // False leaves out the ffmpeg decode for this file; the other tools still run on it.
    bool ffmpeg;
};

// opusinfo and ogginfo accept the file without a warning; opusdec and ffmpeg decode it to
// exactly its length (at 48 kHz: three samples per stored 16 kHz sample).
void check_with_outside_tools(const std::vector<ToolFile>& files) {
    // One missing tool skips the whole check. GTEST_SKIP returns from this function only, so a
    // caller's later statements would still run.
    for (const char* tool : {"opusinfo", "ogginfo", "opusdec", "ffmpeg"})
        if (!testing::have_tool(tool)) GTEST_SKIP() << tool << " is not installed";
    orvi::testing::TempDir folder;
    for (std::size_t i = 0; i < files.size(); ++i) {
        const auto path = folder / ("part" + std::to_string(i) + ".ogg");
        testing::write_bytes(path, *files[i].bytes);
        const std::string p = path.string();
        for (const char* checker : {"opusinfo", "ogginfo"}) {
            auto run = testing::run_tool(std::string(checker) + " " + p);
            EXPECT_EQ(run.exit_code, 0) << checker << " " << i << "\n" << run.output;
            // The output is searched as well as the exit code, so a complaint printed by a run
            // that ends with 0 still fails the test.
            for (const char* word : {"WARNING", "Warning", "ERROR", "Error"})
                EXPECT_EQ(run.output.find(word), std::string::npos) << checker << " " << i << "\n" << run.output;
        }
        // Three 48 kHz samples per stored one, two bytes each in 16-bit mono: 16000 samples make
        // 96000 bytes.
        const std::uint64_t expected_bytes = files[i].samples * 3 * 2;
        auto opusdec = testing::run_tool("opusdec --quiet --rate 48000 --force-wav " + p + " " + p + ".wav");
        ASSERT_EQ(opusdec.exit_code, 0) << opusdec.output;
        // The 44 bytes taken off are the WAV header. The raw ffmpeg output below has none and is
        // compared whole.
        EXPECT_EQ(testing::read_bytes(p + ".wav").size() - 44, expected_bytes) << "opusdec " << i;
        if (!files[i].ffmpeg) continue;
        auto ffmpeg = testing::run_tool("ffmpeg -v error -y -i " + p + " -f s16le -ar 48000 " + p + ".raw");
        ASSERT_EQ(ffmpeg.exit_code, 0) << ffmpeg.output;
        EXPECT_EQ(testing::read_bytes(p + ".raw").size(), expected_bytes) << "ffmpeg " << i;
    }
}

TEST_F(OpusPartsTest, OutsideToolsAcceptAThreeHundredSecondPart) {
    check_with_outside_tools({{longer().parts[0].bytes, kPartSamples, true}});
}

TEST_F(OpusPartsTest, OutsideToolsAcceptTailPartsAndShortArchives) {
    // ffmpeg 5.1 resets a pending start skip on the packet that carries the end trim, so it
    // miscounts a last part whose audio lies inside its warm-up packets (under 20 ms after a
    // 300 s boundary); the part is valid, and opusdec and our decoder count it exactly.
    check_with_outside_tools({
        {longer().parts[1].bytes, 16000, true},
        {one_more().parts[1].bytes, 1, false},
        {encode(std::vector<float>(1, 0.0f)).bytes, 1, true},
        {encode(sine(440, 16000, 16000)).bytes, 16000, true},
    });
}

TEST(OpusReaderTest, RefusesArchivesItDoesNotWrite) {
    // The hand-made form has to pass first, or the refusals below would prove nothing about the
    // one thing each case changes. Its 2880 minus the pre-skip of 312 leaves 2568, or 856 samples
    // at 16 kHz.
    const auto good = handmade(3, 3 * 960);
    ASSERT_TRUE(parse_opus_archive(good).ok()) << parse_opus_archive(good).error();
    struct Case {
        const char* name;
        std::vector<std::uint8_t> bytes;
        const char* error;
    };
    // The granules used with these are 1920 and 3840, right for 40 ms packets, so the packet
    // length is the only thing left to refuse.
    auto packets40 = opus_packets(2, 640);
    auto audio = opus_packets(3, 320);
    // The duration cases in numbers: four packets end at 3840, so a final 1920 would drop two
    // whole packets; 2883 lies beyond the 2880 that three packets hold; 300 is less than the
    // pre-skip of 312; 2879 does not convert to whole 16 kHz samples.
    const Case cases[] = {
        {"stereo header", build_ogg({{opus_head(2, 312)}, {kTags}, {audio[0], 960, true}}),
         "Unsupported Opus archive header."},
        {"pre-skip not a multiple of 3", build_ogg({{opus_head(1, 313)}, {kTags}, {audio[0], 960, true}}),
         "Invalid Opus pre-skip."},
        {"no comment header", build_ogg({{opus_head(1, 312)}, {audio[0], 960}, {audio[1], 1920, true}}),
         "Invalid Opus comment header."},
        {"40 ms packets", build_ogg({{opus_head(1, 312)}, {kTags}, {packets40[0], 1920}, {packets40[1], 3840, true}}),
         "Unsupported Opus archive packet."},
        {"a second stream", build_ogg({{opus_head(1, 312)}, {kTags}, {audio[0], 960}, {audio[1], 1920, true, false, 7}}),
         "Unsupported Opus archive packet."},
        {"a packet after the end", build_ogg({{opus_head(1, 312)}, {kTags}, {audio[0], 960, true}, {audio[1], 1920}}),
         "Unsupported Opus archive packet."},
        {"an empty packet", build_ogg({{opus_head(1, 312)}, {kTags}, {{}, 960, true}}), nullptr},
        {"no end of stream", handmade(3, 3 * 960, false), "The Opus archive is truncated."},
        {"final granule two packets early", handmade(4, 2 * 960), "Invalid Opus archive duration."},
        {"final granule past the packets", handmade(3, 3 * 960 + 3), "Invalid Opus archive duration."},
        {"final granule below the pre-skip", handmade(1, 300), "Invalid Opus archive duration."},
        {"final granule not a multiple of 3", handmade(3, 3 * 960 - 1), "Invalid Opus archive duration."},
    };
    for (const Case& c : cases) {
        auto parsed = parse_opus_archive(c.bytes);
        ASSERT_FALSE(parsed.ok()) << c.name;
        // A null message in the table means the refusal comes with libopus's own text for a bad
        // argument.
        if (c.error) EXPECT_EQ(parsed.error(), c.error) << c.name;
        else EXPECT_EQ(parsed.error(), opus_strerror(OPUS_BAD_ARG)) << c.name;
    }
    EXPECT_FALSE(parse_opus_archive({}).ok());
}

TEST(OpusReaderTest, EveryTruncationAndEveryFlippedByteIsRefused) {
    const OpusArchive archive = encode(sine(440, 16000, 3 * 16000));
    const auto& bytes = *archive.bytes;
    for (std::size_t cut = 0; cut < bytes.size(); cut += 7) {
        std::vector<std::uint8_t> truncated(bytes.begin(), bytes.begin() + cut);
        auto parsed = parse_opus_archive(truncated);
        ASSERT_FALSE(parsed.ok()) << cut;
        // Past the start of the third page both headers are complete, so the only fault left is
        // the missing end and the message is fixed. Shorter cuts may fail on a header instead, so
        // for them only the refusal is checked.
        if (cut > ogg_pages(bytes)[2].offset) { EXPECT_EQ(parsed.error(), "The Opus archive is truncated.") << cut; }
    }
    // Ogg's page checksum catches any changed byte.
    for (std::size_t at = 0; at < bytes.size(); at += 13) {
        // A new copy for each round, so exactly one byte is damaged at a time.
        auto damaged = bytes;
        damaged[at] ^= 0x20;
        EXPECT_FALSE(decode_opus_archive(damaged).ok()) << at;
    }
    // The archive itself is intact here. The five bytes added look like the start of another page,
    // and the reader must not ignore what follows the end of the stream.
    auto trailing = bytes;
    trailing.insert(trailing.end(), {'O', 'g', 'g', 'S', 0});
    EXPECT_FALSE(parse_opus_archive(trailing).ok());
}

}  // namespace
}  // namespace orvi::audio
