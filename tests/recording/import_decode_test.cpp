// Decoding imported files: every accepted format made by the usual tools decodes to the length
// ffprobe reports, within the codec's priming and padding; refused files give their texts.
#include <cstring>
#include <fstream>

#include <gtest/gtest.h>

#include "audio/audio_fixture.hpp"
#include "audio/detail/decode.hpp"
#include "support/temp_dir.hpp"

namespace orvi::audio {
namespace {

// An unreadable path gives an empty vector rather than an error, because iterators over a stream
// that failed to open are at the end from the start.
std::vector<std::uint8_t> slurp(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

class ImportDecode : public ::testing::Test {
protected:
    void SetUp() override {
        // A skip in SetUp also skips the test body, so a machine lacking one of these tools
        // reports skipped tests instead of failures.
        for (const char* tool : {"ffmpeg", "ffprobe", "flac", "oggenc", "opusenc", "sox"})
            if (!testing::have_tool(tool)) GTEST_SKIP() << tool << " missing";
        source_ = dir_.path() / "source.wav";
        // 2.5 s stereo: a tone left, another right, at 44.1 kHz.
        ASSERT_EQ(testing::run_tool("sox -n -r 44100 -b 16 -c 2 '" + source_.string() +
                                    "' synth 2.5 sine 440 sine 660 vol 0.5").exit_code, 0);
    }
    // Runs one shell command that turns the source into the named file. The placeholders become
    // quoted paths, so a folder name with spaces stays one argument. The loops search again from
    // the start after each replacement until the placeholder is gone.
    std::filesystem::path make(const std::string& name, const std::string& command) {
        const auto out = dir_.path() / name;
        std::string cmd = command;
        for (auto at = cmd.find("{in}"); at != std::string::npos; at = cmd.find("{in}"))
            cmd.replace(at, 4, "'" + source_.string() + "'");
        for (auto at = cmd.find("{out}"); at != std::string::npos; at = cmd.find("{out}"))
            cmd.replace(at, 5, "'" + out.string() + "'");
        const auto run = testing::run_tool(cmd);
        // EXPECT and not ASSERT, because ASSERT needs a function that returns void. The path is
        // returned even when the tool failed, and the caller then fails on reading it.
        EXPECT_EQ(run.exit_code, 0) << cmd << "\n" << run.output;
        return out;
    }
    // The csv=p=0 form prints the bare number, which stod parses up to the line end. Output
    // without a leading number, such as N/A, makes stod throw and ends the test.
    double probe_seconds(const std::filesystem::path& path) {
        const auto run = testing::run_tool("ffprobe -v error -show_entries format=duration -of csv=p=0 '" + path.string() + "'");
        return std::stod(run.output);
    }
    orvi::testing::TempDir dir_;
    std::filesystem::path source_;
};

TEST_F(ImportDecode, EveryAcceptedFormatDecodesToItsLength) {
    struct Case {
        std::string name;
        std::string command;
        std::uint32_t rate;
        double tolerance_ms;  // priming and padding of the codec
    };
    // The rate column is the rate the decoder must report. Opus stands out: it comes back at 16000
    // although the source has 44100, while the other formats keep the source's rate.
    const std::vector<Case> cases = {
        {"a.wav", "cp {in} {out}", 44100, 0},
        {"a.flac", "flac -s -o {out} {in}", 44100, 0},
        {"a.mp3", "ffmpeg -v error -i {in} -c:a libmp3lame -b:a 128k {out}", 44100, 60},
        {"a.m4a", "ffmpeg -v error -i {in} -c:a aac -b:a 128k {out}", 44100, 50},
        {"b.m4a", "ffmpeg -v error -i {in} -c:a alac {out}", 44100, 0},
        {"a.ogg", "oggenc -Q -o {out} {in}", 44100, 5},
        {"a.opus", "opusenc --quiet {in} {out}", 16000, 0},
        {"a.webm", "ffmpeg -v error -i {in} -c:a libvorbis {out}", 44100, 30},
        {"a.aac", "ffmpeg -v error -i {in} -c:a aac -f adts {out}", 44100, 50},
    };
    for (const auto& c : cases) {
        const auto path = make(c.name, c.command);
        auto decoded = read_import_audio_file(path);
        ASSERT_TRUE(decoded.ok()) << c.name << ": " << decoded.error().message;
        EXPECT_EQ(decoded.value().sample_rate, c.rate) << c.name;
        // Samples are mono after the downmix, so their count is the frame count: 2.5 s at 44100 Hz
        // is 110250 samples, which gives 2500 ms. Undivided stereo would show up here as 5000 ms.
        const double ms = decoded.value().samples.size() * 1000.0 / decoded.value().sample_rate;
        // ADTS carries no duration, and ffprobe counts Opus's pre-skip (312 at 48 kHz) that the
        // decoder removes: both are held to the source's 2.5 s.
        const bool source_length = c.name == "a.aac" || c.name == "a.opus";
        const double want = source_length ? 2500.0 : probe_seconds(path) * 1000.0;
        // The extra millisecond covers rounding in the reported duration. For a lossless file at
        // 44100 Hz it leaves a slack of about 44 samples.
        EXPECT_NEAR(ms, want, c.tolerance_ms + 1.0) << c.name;
        // The two tones are averaged: about as loud as one (lossy codecs ring a little).
        float peak = 0;
        for (float x : decoded.value().samples) peak = std::max(peak, std::fabs(x));
        // With tones at half volume the average peaks just under 0.5. Adding the channels without
        // halving would come close to 1.0 and break the upper bound, and silence would break the
        // lower one.
        EXPECT_GT(peak, 0.2f) << c.name;
        EXPECT_LT(peak, 0.7f) << c.name;
    }
}

TEST_F(ImportDecode, RefusedFilesGiveTheirCodesAndTexts) {
    // Opus is accepted in an Ogg file but refused inside WebM, so the answer depends on the
    // container as well as on the codec.
    const auto opus_webm = make("o.webm", "ffmpeg -v error -i {in} -c:a libopus {out}");
    auto refused = read_import_audio_file(opus_webm);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().code, "file_unsupported");
    EXPECT_TRUE(refused.error().message.starts_with("The audio codec could not be started: ")) << refused.error().message;

    const auto aiff = make("p.aiff", "ffmpeg -v error -i {in} {out}");
    refused = read_import_audio_file(aiff);
    ASSERT_FALSE(refused.ok());
    EXPECT_TRUE(refused.error().message.starts_with("The audio codec could not be started: ")) << refused.error().message;

    // Bytes that match no known container fail one step earlier than the two files above, which is
    // why the message has another beginning.
    const std::vector<std::uint8_t> noise = {'h', 'e', 'l', 'l', 'o', ' ', 'w', 'o', 'r', 'l', 'd', '!', 0, 1, 2};
    refused = decode_import_audio(noise);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().code, "file_unsupported");
    EXPECT_TRUE(refused.error().message.starts_with("The audio file format could not be recognized: "));

    auto wav = slurp(source_);
    // The RIFF header takes 12 bytes and the fmt chunk header 8, so byte 20 is the low byte of the
    // format tag. The rest of the file stays a valid WAV.
    wav[20] = 9;  // format tag
    refused = decode_import_audio(wav);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().code, "file_unsupported");

    // A file that cannot be read has its own code, apart from file_unsupported, and the whole
    // error is compared, code and text.
    EXPECT_EQ(read_import_audio_file(dir_.path() / "missing.wav").error(),
              (ImportError{"file_unreadable", "Could not read the audio file."}));
}

TEST_F(ImportDecode, OpusRouteTrimsPreSkipAndSkipsChainedStreams) {
    const auto opus = make("s.opus", "opusenc --quiet {in} {out}");
    auto bytes = slurp(opus);
    auto one = decode_import_audio(bytes);
    ASSERT_TRUE(one.ok()) << one.error().message;
    // A second logical stream after the first is not decoded.
    auto chained = bytes;
    // Ogg tells logical streams apart by serial number, so a fixed serial marks the appended pages
    // as a stream of their own.
    const auto other = slurp(make("t.opus", "opusenc --quiet --serial 77 {in} {out}"));
    chained.insert(chained.end(), other.begin(), other.end());
    auto two = decode_import_audio(chained);
    ASSERT_TRUE(two.ok()) << two.error().message;
    // Both files hold 2.5 s. Decoding the appended stream as well would double the count.
    EXPECT_EQ(two.value().samples.size(), one.value().samples.size());
    // Truncated data: the last page is gone, no crash and a clear answer either way.
    bytes.resize(bytes.size() / 2);
    auto half = decode_import_audio(bytes);
    if (half.ok()) {
        EXPECT_LT(half.value().samples.size(), one.value().samples.size());
    }
    // A header with the wrong version.
    auto bad = slurp(opus);
    // Starts from a fresh copy of the file, since bytes was cut in half above. After the eight
    // magic bytes and one version byte, offset 9 holds the channel count, which changes from 2 to
    // 3. The page checksum is left as it was.
    for (std::size_t at = 0; at + 8 < bad.size(); ++at)
        if (std::memcmp(bad.data() + at, "OpusHead", 8) == 0) {
            bad[at + 9] = 3;  // channel count
            break;
        }
    auto refused = decode_import_audio(bad);
    ASSERT_FALSE(refused.ok());
    // Ogg's page checksum catches the change first, or the header check refuses it.
    EXPECT_EQ(refused.error().code, "file_unsupported");
}

// Seven values in three channels make two full frames and one value left over. The frames give
// (0.3 + 0.6 + 0.9) / 3 = 0.6 and 0.3 / 3 = 0.1. The rest is divided by the number of values
// present, so 0.7 stays 0.7 and does not shrink to 0.23.
TEST(ImportDownmix, MeansFramesAndTheTrailingPartialFrame) {
    std::vector<float> out;
    downmix_append(std::vector<float>{0.3f, 0.6f, 0.9f, 0.0f, 0.0f, 0.3f, 0.7f}, 3, out);
    ASSERT_EQ(out.size(), 3u);
    EXPECT_NEAR(out[0], 0.6f, 1e-6);
    EXPECT_NEAR(out[1], 0.1f, 1e-6);
    EXPECT_NEAR(out[2], 0.7f, 1e-6);
}

}  // namespace
}  // namespace orvi::audio

namespace orvi::audio {
namespace {

// One answer is queued, so the second call finds none and counts as cancelled. Both calls are
// still recorded as requests.
TEST(ImportPicker, OffersOneAudioFilterAndCancelGivesNoPath) {
    platform::SimulatedFileDialog dialog;
    dialog.queue(std::string("/home/me/talk.m4a"));
    EXPECT_EQ(show_audio_file_dialog(dialog), std::optional<std::string>("/home/me/talk.m4a"));
    EXPECT_EQ(show_audio_file_dialog(dialog), std::nullopt);  // cancelled
    ASSERT_EQ(dialog.requests().size(), 2u);
    const auto filters = dialog.requests()[0].filters;
    ASSERT_EQ(filters.size(), 1u);
    EXPECT_EQ(filters[0].label, "Audio");
    EXPECT_EQ(filters[0].extensions.size(), 16u);
    EXPECT_EQ(filters[0].extensions.front(), "wav");
    EXPECT_EQ(filters[0].extensions.back(), "alac");
    platform::HeadlessFileDialog headless;
    EXPECT_EQ(show_audio_file_dialog(headless), std::nullopt);
}

// Builds a file of exactly the limit from a header alone. The size fields are patched to claim the
// full length, and resize_file then supplies the samples as zero bytes, so the test needs no 64
// MiB buffer.
TEST(ImportRead, SixtyFourMebibytesPassAndOneByteMoreDoesNot) {
    orvi::testing::TempDir dir;
    const auto path = dir.path() / "big.wav";
    auto header = encode_wav_pcm16(std::vector<float>{}, 16000);
    const std::uint32_t data_bytes = static_cast<std::uint32_t>(kImportFileLimitBytes - header.size());
    std::memcpy(header.data() + 40, &data_bytes, 4);
    // The RIFF size leaves out its own first 8 bytes, so a 44-byte header adds 36 to the data
    // size.
    const std::uint32_t riff = data_bytes + 36;
    std::memcpy(header.data() + 4, &riff, 4);
    testing::write_bytes(path, header);
    std::filesystem::resize_file(path, kImportFileLimitBytes);
    auto decoded = read_import_audio_file(path);
    ASSERT_TRUE(decoded.ok()) << decoded.error().message;
    // Two bytes make one 16-bit mono sample. The limit itself is still accepted.
    EXPECT_EQ(decoded.value().samples.size(), data_bytes / 2);
    std::filesystem::resize_file(path, kImportFileLimitBytes + 1);
    EXPECT_EQ(read_import_audio_file(path).error(),
              (ImportError{"file_too_large", "The audio file is larger than 64 MiB."}));
}

}  // namespace
}  // namespace orvi::audio
