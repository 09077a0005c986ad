// Signals, files and command-line tools shared by the audio tests.
#pragma once

#include <stdio.h>
#include <sys/wait.h>

#include <cmath>
#include <cstring>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <numbers>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "audio/pipeline/detail/stage.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace orvi::audio::testing {

// The phase is computed from the index rather than accumulated, so rounding error does not build
// up over long signals. With 1000 Hz at 48000, sample 12 has phase pi/2 and equals the amplitude.
inline std::vector<float> sine(double hz, std::uint32_t rate, std::size_t count, double amplitude = 0.5) {
    std::vector<float> out(count);
    for (std::size_t i = 0; i < count; ++i)
        out[i] = static_cast<float>(amplitude * std::sin(2.0 * std::numbers::pi * hz * static_cast<double>(i) / rate));
    return out;
}

// Pushes `input` through a stage in blocks, then finishes it.
inline std::vector<float> run_stage(ProcessingStage& stage, const std::vector<float>& input, std::size_t block) {
    std::vector<float> out;
    // The last block may be shorter: 2500 samples in blocks of 960 go in as 960, 960 and 580.
    // `block` must be above zero or the loop never advances.
    for (std::size_t i = 0; i < input.size(); i += block)
        EXPECT_TRUE(stage.process(std::span(input).subspan(i, std::min(block, input.size() - i)), false, out).ok());
    // The empty final call lets the stage flush what it still holds; for empty input it is the
    // only call made.
    EXPECT_TRUE(stage.process({}, true, out).ok());
    return out;
}

using orvi::testing::have_tool;
using orvi::testing::run_tool;
using orvi::testing::ToolRun;

inline void write_bytes(const std::filesystem::path& path, const std::vector<std::uint8_t>& bytes) {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// A file that cannot be opened yields an empty vector, not an error.
inline std::vector<std::uint8_t> read_bytes(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Raw little-endian float samples as sox and ffmpeg write them.
inline std::vector<float> read_f32(const std::filesystem::path& path) {
    const auto bytes = read_bytes(path);
    // Integer division drops an incomplete trailing sample: 10 bytes give 2 floats.
    std::vector<float> out(bytes.size() / 4);
    std::memcpy(out.data(), bytes.data(), out.size() * 4);
    return out;
}

inline void write_f32(const std::filesystem::path& path, const std::vector<float>& samples) {
    std::vector<std::uint8_t> bytes(samples.size() * 4);
    std::memcpy(bytes.data(), samples.data(), bytes.size());
    write_bytes(path, bytes);
}

// Ogg pages of a byte image: offset of each "OggS" page and its header fields.
struct OggPageInfo {
    std::size_t offset = 0;
    std::size_t size = 0;
    std::uint8_t flags = 0;
    std::int64_t granule = 0;
    std::uint32_t serial = 0;
    // One length per segment; in Ogg, 255 means the packet continues in the next segment and a
    // smaller value ends it.
    std::vector<std::uint8_t> lacing;
};

inline std::vector<OggPageInfo> ogg_pages(const std::vector<std::uint8_t>& bytes) {
    std::vector<OggPageInfo> pages;
    std::size_t pos = 0;
    // The walk stops at the first position without a full 27-byte fixed header or the magic, so
    // trailing data shows up as pages ending before the end of `bytes`.
    while (pos + 27 <= bytes.size() && std::memcmp(bytes.data() + pos, "OggS", 4) == 0) {
        OggPageInfo page;
        page.offset = pos;
        page.flags = bytes[pos + 5];
        std::memcpy(&page.granule, bytes.data() + pos + 6, 8);
        std::memcpy(&page.serial, bytes.data() + pos + 14, 4);
        const std::size_t segments = bytes[pos + 26];
        page.lacing.assign(bytes.begin() + pos + 27, bytes.begin() + pos + 27 + segments);
        std::size_t body = 0;
        for (auto l : page.lacing) body += l;
        // Header, segment table and body together: lacing 255, 10 gives 27 + 2 + 265 = 294, which
        // is also the distance to the next page.
        page.size = 27 + segments + body;
        pages.push_back(page);
        pos += page.size;
    }
    return pages;
}

}  // namespace orvi::audio::testing
