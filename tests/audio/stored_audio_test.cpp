// Reloading stored audio: archives re-cut without re-encoding, legacy WAV with cut ranges.
#include <gtest/gtest.h>

#include "audio/detail/stored_audio.hpp"
#include "audio_fixture.hpp"

namespace orvi::audio {
namespace {

// A ramp makes every sample's position visible after the cuts.
std::vector<float> ramp(std::size_t n) {
    std::vector<float> out(n);
    // A float holds whole numbers exactly up to 16,777,216, so the 48,000 ramp values are all
    // distinct and can be compared for equality.
    for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<float>(i);
    return out;
}

// The ending of path selects how the bytes are read, and rate plays the part of the sample rate
// stored beside the file, which has to agree with it. The 77 is a marker: tests look for it in the
// result to see that caller_value is carried through.
StoredAudioInput input(std::string path, std::vector<std::uint8_t> bytes, std::uint32_t rate, std::string cuts = "[]") {
    StoredAudioInput in;
    in.path = std::move(path);
    in.bytes = std::move(bytes);
    in.cut_ranges_json = std::move(cuts);
    in.recorded_sample_rate = rate;
    in.caller_value = 77;
    return in;
}

TEST(StoredAudioTest, CutRangesRemoveTheirSpansOnce) {
    struct Case {
        std::vector<CutRange> ranges;
        std::vector<std::pair<std::size_t, std::size_t>> kept;  // [from, to) of the ramp
    };
    // Three seconds at 16 kHz, where one millisecond is 16 samples: the range 1000 to 2000 removes
    // samples 16,000 to 31,999. Overlapping ranges count once, so 500 to 1500 with 1000 to 2500
    // removes 8,000 to 39,999.
    const std::size_t n = 48000;
    const Case cases[] = {
        {{{1000, 2000}}, {{0, 16000}, {32000, n}}},
        {{{500, 1500}, {1000, 2500}}, {{0, 8000}, {40000, n}}},
        {{{1000, 2500}, {500, 1500}}, {{0, 8000}, {40000, n}}},  // sorted first
        {{{2000, 2000}, {2500, 1000}}, {{0, n}}},                 // empty and reversed: ignored
        {{{2500, 9000}}, {{0, 40000}}},                           // past the end: clipped
        {{{0, 100}, {100, 200}}, {{3200, n}}},
        {{}, {{0, n}}},
    };
    const auto samples = ramp(n);
    for (const Case& c : cases) {
        std::vector<float> expected;
        // Joins the kept spans in order; the upper bound is exclusive, so a span may end at n.
        for (auto [from, to] : c.kept) expected.insert(expected.end(), samples.begin() + from, samples.begin() + to);
        EXPECT_EQ(apply_cut_ranges(samples, c.ranges), expected) << c.ranges.size();
    }
}

TEST(StoredAudioTest, AnArchiveIsReCutWithoutReEncoding) {
    auto original = encode_opus_archive(testing::sine(440, 16000, 8000));
    ASSERT_TRUE(original.ok());
    auto reloaded = reload_stored_audio(input("audio/d-1.ogg", *original->bytes, 16000));
    ASSERT_TRUE(reloaded.ok()) << reloaded.error();
    // Equality of the bytes, not just of the length, is what shows that the audio was not encoded
    // a second time.
    EXPECT_EQ(*reloaded->archive.bytes, *original->bytes);
    EXPECT_EQ(reloaded->archive.samples, 8000u);
    ASSERT_EQ(reloaded->archive.parts.size(), 1u);
    EXPECT_EQ(reloaded->archive.parts[0].bytes, reloaded->archive.bytes);
    EXPECT_EQ(reloaded->sample_rate, 16000u);
    EXPECT_EQ(reloaded->caller_value, 77u);
}

TEST(StoredAudioTest, ALongArchiveGetsTheSamePartsAsAtRecordingTime) {
    // The tone runs 32,000 samples past one part, two seconds at 16 kHz, so it must split into
    // two.
    auto original = encode_opus_archive(testing::sine(300, 16000, kPartSamples + 32000, 0.2));
    ASSERT_TRUE(original.ok());
    ASSERT_EQ(original->parts.size(), 2u);
    auto reloaded = reload_stored_audio(input("audio/long.ogg", *original->bytes, 16000));
    ASSERT_TRUE(reloaded.ok()) << reloaded.error();
    ASSERT_EQ(reloaded->archive.parts.size(), 2u);
    // Cutting the stored archive again has to choose the same boundaries as the encoder did, or
    // the bytes or sample counts of a part would differ.
    for (std::size_t i = 0; i < 2; ++i) {
        EXPECT_EQ(*reloaded->archive.parts[i].bytes, *original->parts[i].bytes) << i;
        EXPECT_EQ(reloaded->archive.parts[i].samples, original->parts[i].samples) << i;
    }
}

TEST(StoredAudioTest, LegacyWavIsResampledCutAndEncoded) {
    // 16 kHz: exactly samples 16,000 … 31,999 go.
    const auto tone = testing::sine(440, 16000, 48000, 0.3);
    // Of 48,000 samples the one-second cut takes 16,000, which leaves 32,000 in the archive.
    auto plain = reload_stored_audio(input("audio/x.wav", encode_wav_pcm16(tone, 16000), 16000,
                                           R"([{"startMs":1000,"endMs":2000}])"));
    ASSERT_TRUE(plain.ok()) << plain.error();
    EXPECT_EQ(plain->archive.samples, 32000u);
    EXPECT_EQ(plain->caller_value, 77u);

    // 44.1 kHz with its own recorded rate: resampled to 16 kHz before the cuts.
    const auto at44 = encode_wav_pcm16(testing::sine(440, 44100, 44100 * 3, 0.3), 44100);
    // Three seconds at 44.1 kHz become 48,000 samples at 16 kHz, and the cut of 500 to 1500 ms
    // then removes 16,000. This range uses the pair form, the one above the object form.
    auto resampled = reload_stored_audio(input("audio/y.wav", at44, 44100, R"([[500,1500]])"));
    ASSERT_TRUE(resampled.ok()) << resampled.error();
    EXPECT_EQ(resampled->archive.samples, 48000u - 16000u);
    // Decoding checks the audio itself and not only the recorded count: Opus adds a lead-in and
    // works in whole frames, so an untrimmed result would be longer than 32,000.
    auto decoded = decode_opus_archive(*resampled->archive.bytes);
    ASSERT_TRUE(decoded.ok());
    EXPECT_EQ(decoded->size(), 32000u);

    // A header-only WAV is an empty recording, not an error.
    auto empty = reload_stored_audio(input("audio/z.wav", encode_wav_pcm16({}, 16000), 16000));
    // Differs from decode_wav_bytes, which refuses a WAV whose data chunk is empty; reloading has
    // to treat that case separately and give an archive of zero samples.
    ASSERT_TRUE(empty.ok()) << empty.error();
    EXPECT_EQ(empty->archive.samples, 0u);
}

TEST(StoredAudioTest, RefusalsNameWhatIsWrong) {
    auto archive = encode_opus_archive(std::vector<float>(1600, 0.0f));
    ASSERT_TRUE(archive.ok());
    const auto ogg = *archive->bytes;
    const auto wav = encode_wav_pcm16(std::vector<float>(1600, 0.1f), 16000);
    auto stereo = wav;
    // Three header fields change together so that they agree with each other and the file is
    // refused for being stereo, not for contradicting itself. The byte rate is little-endian at
    // offset 28: 32,000 is 0x7D00, and putting 0xFA in its second byte makes 0xFA00, or 64,000.
    stereo[22] = 2;   // channels
    stereo[32] = 4;   // block size
    stereo[29] = 0xFA;  // byte rate 64,000
    auto truncated = ogg;
    // Dropping the last ten bytes leaves the final Ogg page incomplete while the pages' start
    // stays readable.
    truncated.resize(ogg.size() - 10);
    struct Case {
        StoredAudioInput in;
        std::string error;
    };
    // The ending must be a lower-case one with its dot, so "a.OGG" and a bare "ogg" are both
    // refused. The path decides and not the content: WAV bytes under .ogg fail as Ogg data. An
    // archive must be stated as 16 kHz, and a WAV must have the rate in its own header.
    Case cases[] = {
        {input("audio/a.OGG", ogg, 16000), "Unsupported archive format."},
        {input("ogg", ogg, 16000), "Unsupported archive format."},
        {input("audio/a.mp3", ogg, 16000), "Unsupported archive format."},
        {input("audio/a.ogg", ogg, 48000), "Invalid Opus archive sample rate."},
        {input("audio/a.ogg", truncated, 16000), "The Opus archive is truncated."},
        {input("audio/a.ogg", wav, 16000), "Ogg data is damaged: a page is corrupt or out of place."},
        {input("audio/a.ogg", {}, 16000), "Ogg data ends before the first packet."},
        {input("audio/a.wav", stereo, 16000), "Stored dictation audio has an unsupported WAV format."},
        {input("audio/a.wav", wav, 48000), "Stored audio metadata does not match its file."},
        {input("audio/a.wav", wav, 16000, R"([{"startMs":1}])"), "Invalid legacy audio cuts: missing field `endMs`"},
    };
    for (auto& c : cases) {
        // Copied first because the next line moves the whole input away, and the messages below
        // still need the path.
        const std::string path = c.in.path;
        auto reloaded = reload_stored_audio(std::move(c.in));
        ASSERT_FALSE(reloaded.ok()) << path;
        EXPECT_EQ(reloaded.error(), c.error) << path;
    }
    auto not_wav = reload_stored_audio(input("audio/a.wav", ogg, 16000));
    ASSERT_FALSE(not_wav.ok());
    // Finding the prefix at position 0 means the message starts with it; the detail after it is
    // left open.
    EXPECT_EQ(not_wav.error().rfind("WAV header: ", 0), 0u) << not_wav.error();
}

}  // namespace
}  // namespace orvi::audio
