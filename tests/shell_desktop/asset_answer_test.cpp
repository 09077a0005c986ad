// The asset protocol's byte ranges, as the history's audio player asks for them when it seeks.
#include <gtest/gtest.h>

#include <fstream>

#include "shell/desktop/detail/asset_answer.hpp"
#include "support/temp_dir.hpp"

namespace orvi::test {
namespace {

using shell::desktop::asset_answer;

// Names are compared exactly, case included, and the first match wins. A missing header comes back
// as "(none)", so the table below can expect absence like any other value.
std::string answer_header(const shell::desktop::AssetAnswer& a, const std::string& name) {
    for (const auto& [n, v] : a.headers)
        if (n == name) return v;
    return "(none)";
}

TEST(AssetAnswer, ServesTheWholeFileOrOneByteRange) {
    orvi::testing::TempDir dir;
    const auto file = dir.path() / "take.ogg";
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before it is asked for. Each digit equals its own offset, so a body shows which bytes
    // were read.
    std::ofstream(file, std::ios::binary) << "0123456789";
    struct Case {
        const char* range;
        unsigned status;
        const char* body;
        const char* content_range;
    };
    // Both ends of a range are inclusive. "bytes=-3" means the last three bytes, 10 - 3 = 7 up to
    // 9; an end of 99 is cut to 9; a start of 10 is already past the last byte, hence 416.
    const Case cases[] = {
        {"", 200, "0123456789", "(none)"},
        {"bytes=2-5", 206, "2345", "bytes 2-5/10"},
        {"bytes=7-", 206, "789", "bytes 7-9/10"},
        {"bytes=-3", 206, "789", "bytes 7-9/10"},
        {"bytes=4-99", 206, "456789", "bytes 4-9/10"},
        {"bytes=0-0", 206, "0", "bytes 0-0/10"},
        {"bytes=10-12", 416, "", "bytes */10"},
        // Several ranges or a broken header: the whole file.
        {"bytes=1-2,4-5", 200, "0123456789", "(none)"},
        {"lines=1-2", 200, "0123456789", "(none)"},
    };
    for (const auto& c : cases) {
        auto a = asset_answer(file, c.range);
        ASSERT_TRUE(a) << c.range;
        EXPECT_EQ(a->status, c.status) << c.range;
        EXPECT_EQ(a->body, c.body) << c.range;
        EXPECT_EQ(answer_header(*a, "Content-Range"), c.content_range) << c.range;
        EXPECT_EQ(answer_header(*a, "Accept-Ranges"), "bytes") << c.range;
    }
}

TEST(AssetAnswer, AnEmptyOrMissingFile) {
    orvi::testing::TempDir dir;
    const auto empty = dir.path() / "empty.ogg";
    std::ofstream(empty, std::ios::binary).flush();
    auto whole = asset_answer(empty, "");
    ASSERT_TRUE(whole);
    EXPECT_EQ(whole->status, 200u);
    EXPECT_EQ(whole->body, "");
    // With no bytes at all, even offset 0 lies past the end, so an open range gets 416 where the
    // plain request above gets 200.
    auto past = asset_answer(empty, "bytes=0-");
    ASSERT_TRUE(past);
    EXPECT_EQ(past->status, 416u);
    // A missing file yields no answer object, rather than one with an error status.
    EXPECT_FALSE(asset_answer(dir.path() / "gone.ogg", "bytes=0-1"));
}

}  // namespace
}  // namespace orvi::test
