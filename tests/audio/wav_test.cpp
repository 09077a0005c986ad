// WAV reading (sample formats, mix-down, damaged headers) and cut ranges.
#include <gtest/gtest.h>

#include <cstring>

#include "audio/detail/wav.hpp"

namespace orvi::audio {
namespace {

// The cases fill this by position, so the order of the fields matters. Tag 1 is integer PCM, 3 is
// IEEE float and 6 is A-law; the defaults describe 16-bit mono PCM at 16 kHz.
struct WavSpec {
    std::uint16_t tag = 1;
    std::uint16_t channels = 1;
    std::uint32_t rate = 16000;
    std::uint16_t bits = 16;
    std::uint16_t valid_bits = 0;  // extensible form when set
};

// A WAV image with the given raw sample bytes.
std::vector<std::uint8_t> wav(const WavSpec& spec, const std::vector<std::uint8_t>& data) {
    std::vector<std::uint8_t> out;
    // Copies exactly four characters, which is why "fmt " carries its trailing space.
    auto put = [&](const char* tag) { out.insert(out.end(), tag, tag + 4); };
    auto u16 = [&](std::uint16_t v) { out.push_back(v & 0xFF); out.push_back(v >> 8); };
    auto u32 = [&](std::uint32_t v) { for (int i = 0; i < 4; ++i) out.push_back((v >> (8 * i)) & 0xFF); };
    const bool extensible = spec.valid_bits != 0;
    const std::uint32_t fmt_size = extensible ? 40 : 16;
    put("RIFF");
    u32(4 + 8 + fmt_size + 8 + static_cast<std::uint32_t>(data.size()));
    put("WAVE");
    put("LIST");  // a chunk the reader must step over
    // The size says 3 but four bytes follow, because RIFF pads odd chunks to an even length. A
    // reader that stepped only 3 bytes would miss the start of "fmt ".
    u32(3);
    out.insert(out.end(), {'a', 'b', 'c', 0});
    put("fmt ");
    u32(fmt_size);
    // 0xFFFE marks the extensible form; the real format tag then moves into the extension written
    // below.
    u16(extensible ? 0xFFFE : spec.tag);
    u16(spec.channels);
    u32(spec.rate);
    // The product comes before the division: 16,000 Hz with 2 channels of 16 bits gives 512,000 /
    // 8 = 64,000 bytes a second.
    u32(spec.rate * spec.channels * spec.bits / 8);
    u16(static_cast<std::uint16_t>(spec.channels * spec.bits / 8));
    u16(spec.bits);
    if (extensible) {
        // Size of what follows: 2 bytes of valid bits, 4 of channel mask, 2 of tag and 14 of fixed
        // tail. With the 16 basic bytes and this 2-byte field that makes the 40 announced in
        // fmt_size.
        u16(22);
        u16(spec.valid_bits);
        u32(0);
        u16(spec.tag);
        out.insert(out.end(), {0x00, 0x00, 0x00, 0x00, 0x10, 0x00, 0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71});
    }
    put("data");
    u32(static_cast<std::uint32_t>(data.size()));
    out.insert(out.end(), data.begin(), data.end());
    return out;
}

// Writes the low bytes of each value, lowest first. The unsigned cast keeps the two's-complement
// pattern of negatives: -1000 in two bytes is 0xFC18 and goes out as 18 FC.
std::vector<std::uint8_t> le(std::initializer_list<std::int64_t> values, int bytes) {
    std::vector<std::uint8_t> out;
    for (auto v : values)
        for (int i = 0; i < bytes; ++i) out.push_back(static_cast<std::uint8_t>((static_cast<std::uint64_t>(v) >> (8 * i)) & 0xFF));
    return out;
}

// Copies the floats in the machine's own byte order, which is the WAV order on little-endian
// hosts.
std::vector<std::uint8_t> floats(std::initializer_list<float> values) {
    std::vector<std::uint8_t> out(values.size() * 4);
    std::memcpy(out.data(), values.begin(), out.size());
    return out;
}

TEST(WavTest, SamplesReadAtFullScaleForEveryFormat) {
    struct Case {
        const char* name;
        WavSpec spec;
        std::vector<std::uint8_t> data;
        std::vector<float> expected;
    };
    // Integers are divided by half their container's range, and the channels of a frame are
    // averaged: 1000 and -1000 give 0. An incomplete last frame is averaged over the samples it
    // has, so the lone 1000 stays 1000 and is not divided by three. With 24 valid bits in 32 the
    // container still sets the scale: 0x40000000 is 2^30 of 2^31, or 0.5. Floats beyond 1.0 are
    // not clipped.
    const Case cases[] = {
        {"16-bit stereo cancels", {1, 2, 16000, 16}, le({1000, -1000, 32767, 32767}, 2), {0.0f, 32767.0f / 32768.0f}},
        {"16-bit mono", {1, 1, 16000, 16}, le({-32768, 16384}, 2), {-1.0f, 0.5f}},
        {"24-bit mono", {1, 1, 44100, 24}, le({4194304, -8388608}, 3), {0.5f, -1.0f}},
        {"32-bit integer", {1, 1, 48000, 32}, le({1073741824}, 4), {0.5f}},
        // 8-bit audio is unsigned around 128 and reads at full scale.
        {"8-bit unsigned", {1, 1, 8000, 8}, {0, 128, 192, 255}, {-1.0f, 0.0f, 0.5f, 127.0f / 128.0f}},
        {"float passes unchanged", {3, 1, 16000, 32}, floats({1.5f, -2.0f, 0.25f}), {1.5f, -2.0f, 0.25f}},
        {"three channels, partial last frame", {1, 3, 16000, 16}, le({300, 600, 900, 1000}, 2),
         {600.0f / 32768.0f, 1000.0f / 32768.0f}},
        {"extensible 24 valid bits in 32", {1, 1, 48000, 32, 24}, le({0x40000000}, 4), {0.5f}},
        {"extensible float", {3, 2, 48000, 32, 32}, floats({0.5f, 0.25f}), {0.375f}},
    };
    for (const Case& c : cases) {
        auto decoded = decode_wav_bytes(wav(c.spec, c.data));
        ASSERT_TRUE(decoded.ok()) << c.name << ": " << decoded.error();
        EXPECT_EQ(decoded->sample_rate, c.spec.rate) << c.name;
        ASSERT_EQ(decoded->samples.size(), c.expected.size()) << c.name;
        for (std::size_t i = 0; i < c.expected.size(); ++i)
            EXPECT_NEAR(decoded->samples[i], c.expected[i], 1e-6) << c.name << " sample " << i;
    }
}

TEST(WavTest, DamagedOrEmptyFilesAreRefused) {
    auto good = wav({}, le({1, 2}, 2));
    ASSERT_TRUE(decode_wav_bytes(good).ok());
    // A well-formed file without samples has its own message, without the "WAV header: " prefix
    // the damaged ones below share.
    EXPECT_EQ(decode_wav_bytes(wav({}, {})).error(), "The WAV file contains no audio samples.");

    struct Case {
        const char* name;
        std::vector<std::uint8_t> bytes;
    };
    auto not_riff = good;
    not_riff[0] = 'X';
    auto a_law = wav({6, 1, 8000, 8}, {1, 2});
    auto odd_bits = wav({1, 1, 16000, 12}, {1, 2});
    // The cut points follow the layout wav() writes: 12 bytes of RIFF header, 12 of LIST and 24 of
    // fmt, so 48 bytes end just before the data chunk, and 30 end inside the fmt chunk's own
    // header.
    const Case cases[] = {
        {"empty", {}},
        {"not RIFF", not_riff},
        {"no data chunk", std::vector<std::uint8_t>(good.begin(), good.begin() + 48)},
        {"header cut inside fmt", std::vector<std::uint8_t>(good.begin(), good.begin() + 30)},
        {"a-law", a_law},
        {"12-bit container", odd_bits},
    };
    for (const Case& c : cases) {
        auto decoded = decode_wav_bytes(c.bytes);
        ASSERT_FALSE(decoded.ok()) << c.name;
        EXPECT_EQ(decoded.error().rfind("WAV header: ", 0), 0u) << c.name << ": " << decoded.error();
    }
    // A data chunk that claims more than the file holds is read to its last whole sample.
    auto short_data = wav({1, 2, 16000, 16}, le({100, 300, 500}, 2));
    short_data.push_back(0x7F);  // half a sample
    // Counts back from the end: 1 stray byte, 6 bytes of samples and the 4-byte size field, which
    // lands on that field's lowest byte. The claim goes from 6 to 46 bytes while only 7 are there.
    short_data[short_data.size() - 1 - 6 - 4] += 40;  // the chunk size claims 40 bytes more
    auto decoded = decode_wav_bytes(short_data);
    ASSERT_TRUE(decoded.ok()) << decoded.error();
    // The stray byte is dropped. The first stereo frame gives (100 + 300) / 2 = 200, and the
    // unpaired 500 stands alone as the last frame.
    EXPECT_EQ(decoded->samples, (std::vector<float>{200.0f / 32768.0f, 500.0f / 32768.0f}));
}

TEST(WavTest, OurOwnPcmImageReadsBack) {
    auto image = encode_wav_pcm16(std::vector<float>{0.0f, 0.5f, -1.0f, 2.0f}, 22050);
    auto decoded = decode_wav_bytes(image);
    ASSERT_TRUE(decoded.ok());
    EXPECT_EQ(decoded->sample_rate, 22050u);
    ASSERT_EQ(decoded->samples.size(), 4u);
    // Wider tolerance than below, since 16-bit steps are about 0.00003 apart and the rounding on
    // writing should not matter.
    EXPECT_NEAR(decoded->samples[1], 0.5f, 1e-4);
    EXPECT_NEAR(decoded->samples[3], 32767.0f / 32768.0f, 1e-6);  // clipped on writing
}

TEST(CutRangesTest, ObjectsAndPairsParseAnythingElseIsRefused) {
    EXPECT_TRUE(parse_cut_ranges("[]")->empty());
    // Both stored shapes may appear in one list, and an unknown key such as note is ignored.
    auto ranges = parse_cut_ranges(R"([{"startMs":1,"endMs":2,"note":"x"},[5,9]])");
    ASSERT_TRUE(ranges.ok()) << ranges.error();
    EXPECT_EQ(*ranges, (std::vector<CutRange>{{1, 2}, {5, 9}}));
    // Bounds must be whole numbers that fit 32 unsigned bits: 4294967296 is 2^32, one too many. A
    // repeated key is refused instead of letting one of the two win, and the outermost value has
    // to be an array.
    for (const char* bad : {R"([{"startMs":1}])", R"([{"startMs":-1,"endMs":2}])", R"([{"startMs":1,"endMs":4294967296}])",
                            R"([{"startMs":1,"startMs":2,"endMs":3}])", R"({"startMs":1,"endMs":2})", "[[1]]", "[",
                            R"([{"startMs":1.5,"endMs":2}])"}) {
        auto refused = parse_cut_ranges(bad);
        EXPECT_FALSE(refused.ok()) << bad;
    }
    // reload_stored_audio reports this same text behind its own "Invalid legacy audio cuts: "
    // prefix.
    EXPECT_EQ(parse_cut_ranges(R"([{"startMs":1}])").error(), "missing field `endMs`");
}

}  // namespace
}  // namespace orvi::audio
