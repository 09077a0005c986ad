// The quiet split point of a long recording.
#include <gtest/gtest.h>

#include "audio/detail/audio_split.hpp"

namespace orvi::audio {
namespace {

TEST(AudioSplitTest, SearchesTheMiddleForTheQuietestWindow) {
    EXPECT_FALSE(find_split_point(std::vector<float>(319999, 0.5f)).has_value());
    EXPECT_EQ(find_split_point(std::vector<float>(320000, 0.5f)), 160000u);  // half = 0: one candidate
    // Equal loudness everywhere: the first candidate, 2 s before the middle.
    EXPECT_EQ(find_split_point(std::vector<float>(400000, 0.5f)), 168000u);

    struct Case {
        std::size_t quiet_at;
        std::uint64_t expected;
    };
    // A quiet 200 ms stretch centred on a candidate wins; one between candidates pulls the
    // nearest; one outside the reach is ignored; the last candidate is clamped and evaluated.
    for (const Case c : {Case{200000, 200000}, {180000, 180000}, {232000, 232000}, {190400, 190400},
                         {100000, 168000}, {250000, 168000}}) {
        std::vector<float> audio(400000, 0.5f);
        for (std::size_t i = c.quiet_at - 1600; i < c.quiet_at + 1600; ++i) audio[i] = 0.0f;
        EXPECT_EQ(find_split_point(audio), c.expected) << c.quiet_at;
    }
    // Two equally quiet windows: the earlier wins.
    std::vector<float> twice(400000, 0.5f);
    for (std::size_t at : {176000u, 216000u})
        for (std::size_t i = at - 1600; i < at + 1600; ++i) twice[i] = 0.0f;
    EXPECT_EQ(find_split_point(twice), 176000u);
    // The window limit: 330,000 samples reach to min(n - 160000, mid + half) = 170,000.
    std::vector<float> short_one(330000, 0.5f);
    for (std::size_t i = 168400; i < 171600; ++i) short_one[i] = 0.0f;
    EXPECT_EQ(find_split_point(short_one), 170000u);
}

}  // namespace
}  // namespace orvi::audio
