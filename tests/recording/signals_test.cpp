// Sound cues: scaling, synthesis, WAV wrapping and failure reporting.
#include <chrono>
#include <cstring>
#include <thread>

#include <gtest/gtest.h>

#include "audio/detail/signals.hpp"
#include "support/eventually.hpp"

namespace orvi::audio {
namespace {

using namespace std::chrono_literals;

// Checks the cues from their embedded or synthesized bytes through to the player and the notifier.
// The first two tests call the sound functions directly and compare lengths, samples and error
// texts. The third sends cues through a SignalOutput built by Outputs, which keeps the same
// simulated player and notifier so the test can see what arrived. Playing goes on after the call
// returns, so that test polls for results, and gives anything unwanted a short time to show up
// before it concludes that nothing came.
std::int16_t sample_at(const std::vector<std::uint8_t>& wav, std::size_t index) {
    std::int16_t s;
    std::memcpy(&s, wav.data() + 44 + 2 * index, 2);
    return s;
}

struct Outputs {
    std::shared_ptr<platform::SimulatedSoundPlayer> player = std::make_shared<platform::SimulatedSoundPlayer>();
    std::shared_ptr<platform::SimulatedNotifier> notifier = std::make_shared<platform::SimulatedNotifier>();
    SignalOutput output() const { return {player, notifier}; }
};

using orvi::testing::eventually;

TEST(SoundCues, EmbeddedFilesHaveTheirLengthsAndScaleByVolume) {
    const std::pair<const char*, std::array<double, 4>> lengths[] = {{"clean", {0.40, 0.60, 0.76, 0.52}},
                                                                     {"water", {0.44, 0.72, 0.56, 0.32}}};
    for (const auto& [style, seconds] : lengths) {
        for (int cue = 0; cue < 4; ++cue) {
            const auto wav = embedded_signal_wav(style, static_cast<SignalCue>(cue));
            ASSERT_GT(wav.size(), 44u);
            // Each frame takes four bytes after the 44-byte header: 0.40 s gives 19200 frames and
            // so 76800 bytes. Rounding matters because a product such as 0.76 * 48000 may land
            // just under a whole number.
            EXPECT_EQ(wav.size() - 44, static_cast<std::size_t>(std::lround(seconds[cue] * 48000)) * 4) << style << cue;
            auto full = signal_sound(static_cast<SignalCue>(cue), style, 100);
            ASSERT_TRUE(full.ok());
            EXPECT_TRUE(std::equal(wav.begin(), wav.end(), full.value().begin()));  // 100 is unchanged
        }
    }
    // Halves round away from zero.
    std::vector<std::uint8_t> tiny = pcm_to_wav_bytes(std::vector<float>{3.2f / 32767, -3.2f / 32767, 1.0f});
    // The first two floats become the samples 3 and -3. Their halves, 1.5 and -1.5, must come back
    // as 2 and -2, where truncation would give 1 and -1.
    auto half = scale_pcm16_wav(tiny, 0.5);
    ASSERT_TRUE(half.ok());
    EXPECT_EQ(sample_at(half.value(), 0), 2);
    EXPECT_EQ(sample_at(half.value(), 1), -2);
    EXPECT_EQ(sample_at(half.value(), 2), 16384);  // 32767 / 2 = 16383.5
    // Not 16-bit PCM: refused.
    tiny[34] = 8;  // bits per sample
    EXPECT_EQ(scale_pcm16_wav(tiny, 0.5).error(), "The embedded sound is not a valid 16-bit PCM WAV.");
}

TEST(SoundCues, BeepsHaveTheirShapes) {
    const auto start = signal_sound(SignalCue::Start, "beep", 100).value();
    EXPECT_EQ(start.size(), 6218u);
    EXPECT_EQ(sample_at(start, 0), 0);
    // The 6218 bytes hold (6218 - 44) / 2 = 3087 samples, so 3086 is the last one. Being within 60
    // of zero, it shows that the tone has faded out by its end.
    EXPECT_LE(std::abs(sample_at(start, 3086)), 60);
    EXPECT_EQ(synthesize_beep(SignalCue::Inserted, 1.0).size(), 5291u);
    // synthesize_beep returns bare samples, not WAV bytes, so there is no header to subtract here.
    EXPECT_EQ(synthesize_beep(SignalCue::Cancel, 1.0).size(), 1984u + 1984 + 1984 + 1984);
    float peak = 0;
    for (float x : synthesize_beep(SignalCue::Stop, 0.5)) peak = std::max(peak, std::fabs(x));
    // The two bounds work together: with a full-volume peak near 0.2, an ignored volume would
    // break the upper one and a volume applied twice, near 0.05, the lower one.
    EXPECT_LE(peak, 0.1f);
    EXPECT_GT(peak, 0.08f);
    EXPECT_EQ(signal_sound(SignalCue::Start, "chime", 50).error(), "Unknown sound style.");
}

TEST(SoundCues, PlayingIsFireAndForgetAndFailuresNotifyOnce) {
    Outputs out;
    auto options = default_recording_options();
    EXPECT_EQ(options.soundStyle, "clean");
    EXPECT_EQ(options.soundVolume, 60);
    options.soundVolume = 0;
    play_signal_sound(SignalCue::Start, options, out.output());
    // The volume is restored before the sound is disabled, so each setting has to silence the cue
    // by itself.
    options.soundVolume = 60;
    options.soundEnabled = false;
    play_signal_sound(SignalCue::Start, options, out.output());
    // Nothing is played later either.
    EXPECT_FALSE(eventually([&] { return !out.player->played().empty() || !out.notifier->shown().empty(); }, 100ms));
    EXPECT_TRUE(out.player->played().empty());
    EXPECT_TRUE(out.notifier->shown().empty());

    options.soundEnabled = true;
    play_signal_sound(SignalCue::Stop, options, out.output());
    ASSERT_TRUE(eventually([&] { return !out.player->played().empty(); }));
    ASSERT_EQ(out.player->played().size(), 1u);
    EXPECT_EQ(out.player->played()[0], signal_sound(SignalCue::Stop, "clean", 60).value());

    out.player->fail_with("device busy");
    preview_sound_style("beep", 40, out.output());
    ASSERT_TRUE(eventually([&] { return !out.notifier->shown().empty(); }));
    // The player lists a failed attempt as well, so a retry would show up as a third entry.
    EXPECT_FALSE(eventually([&] { return out.notifier->shown().size() > 1 || out.player->played().size() > 2; }, 100ms));
    ASSERT_EQ(out.notifier->shown().size(), 1u);
    EXPECT_EQ(out.notifier->shown()[0].title, "Orvi Daruza · Audio");
    EXPECT_EQ(out.notifier->shown()[0].body, "Windows could not play the audio signal.");
    EXPECT_EQ(out.player->played().size(), 2u);  // no retry
    // A preview uses the start cue, with the style and volume it was passed.
    EXPECT_EQ(out.player->played()[1], signal_sound(SignalCue::Start, "beep", 40).value());

    // Without an output device there is nothing to hear and nothing to report at each cue.
    out.player->set_can_play(false);
    play_signal_sound(SignalCue::Cancel, options, out.output());
    // The limits are the counts left by the failed preview: one notice and two attempts.
    EXPECT_FALSE(eventually([&] { return out.notifier->shown().size() > 1 || out.player->played().size() > 2; }, 300ms));
}

}  // namespace
}  // namespace orvi::audio
