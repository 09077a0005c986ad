// Panics end the process after the hook chain ran; uncaught exceptions count as panics.
#include <gtest/gtest.h>

#include <stdexcept>

#include "fixture.hpp"

namespace orvi::diagnostics {
namespace {

using testing::LogFixture;

// A missing payload ends the text after the column, while an empty one still adds the colon and
// line feed. The two cases must stay apart, so the payload cannot be tested for emptiness alone.
TEST(PanicMessageTest, LocationAndOptionalPayload) {
    EXPECT_EQ(panic_message(PanicInfo{"a/b.cpp", 10, 3, std::string_view("lost")}), "panicked at a/b.cpp:10:3:\nlost");
    EXPECT_EQ(panic_message(PanicInfo{"a/b.cpp", 10, 3, std::nullopt}), "panicked at a/b.cpp:10:3");
    EXPECT_EQ(panic_message(PanicInfo{"a/b.cpp", 1, 1, std::string_view("")}), "panicked at a/b.cpp:1:1:\n");
}

// `rfind` with position 0 can match only at the very start, so this is a prefix check. The second
// search needs a line feed before the `1: `, which proves that the frames sit on separate lines.
TEST(BacktraceTest, RendersOneFramePerLine) {
    std::string text = capture_backtrace_text();
    ASSERT_FALSE(text.empty());
    EXPECT_EQ(text.rfind("0: ", 0), 0u);
    EXPECT_NE(text.find("\n1: "), std::string::npos);
}

class PanicDeathTest : public LogFixture {
protected:
    // In the fast style the child is forked from the running test and inherits the fixture as
    // already built. Parent and child therefore agree on `log_path()`, which the next test relies
    // on when it reads the child's file.
    void SetUp() override { GTEST_FLAG_SET(death_test_style, "fast"); }
};

TEST_F(PanicDeathTest, PanicWritesRecordThenRunsEarlierHookAndAborts) {
    EXPECT_DEATH(
        {
            auto log = DiagnosticsLog::create(config(WriterStart::None)).value();
            set_diagnostics_enabled(*log, false);
            install_log_panic_hook(log);
            panic("invariant broken");
        },
        "panicked at .*panic_test\\.cpp:[0-9]+:[0-9]+:\ninvariant broken");
    // The child wrote into the shared temporary folder before it aborted.
    auto lines = read_log_lines(log_path());
    ASSERT_TRUE(lines.ok());
    // One record arrives although no writer was started and diagnostics were switched off, so the
    // panic path depends on neither.
    ASSERT_EQ(lines->size(), 1u);
    Json record = Json::parse((*lines)[0]);
    EXPECT_EQ(record["category"], "panic");
    EXPECT_NE(record["message"].get<std::string>().find(":\ninvariant broken"), std::string::npos);
}

TEST_F(PanicDeathTest, UncaughtExceptionIsAPanicWithItsText) {
    EXPECT_DEATH(
        {
            install_panic_terminate_handler();
            try {
                throw std::runtime_error("kaboom");
            } catch (...) {
                // Called inside the handler, where the exception is still the current one and a
                // terminate handler can get at its text. Letting it escape the block instead would
                // have the death test catch and report it.
                std::terminate();
            }
        },
        "panicked at .*:\nkaboom");
}

}  // namespace
}  // namespace orvi::diagnostics
