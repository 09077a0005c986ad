// Reading and pruning the log file: retention by age, the size cap and the counter.
#include <gtest/gtest.h>

#include "fixture.hpp"

namespace orvi::diagnostics {
namespace {

using testing::fixed_time;
using testing::read_text;
using testing::TempDir;
using testing::write_text;

// The parts are joined without any escaping, so a message or timestamp with a quote or backslash
// would give a line that is no longer JSON.
std::string stamped(const std::string& timestamp, const std::string& message) {
    return R"({"timestamp":")" + timestamp + R"(","message":")" + message + R"("})";
}

TEST(ReadLogLinesTest, SplitsAtLineFeedsDropsEmptyAndReplacesInvalidUtf8) {
    TempDir dir;
    auto path = dir.path() / "log.ndjson";

    auto missing = read_log_lines(path);
    ASSERT_TRUE(missing.ok());
    EXPECT_TRUE(missing->empty());

    // Only a line with no bytes at all is dropped. The lone carriage return counts as content and
    // stays, the invalid byte becomes the three bytes of U+FFFD, and the tail is returned even
    // though no line feed ends it.
    write_text(path, "one\n\n\r\ntwo\xff\nlast without end");
    auto read = read_log_lines(path);
    ASSERT_TRUE(read.ok());
    EXPECT_EQ(*read, (std::vector<std::string>{"one", "\r", "two\xEF\xBF\xBD", "last without end"}));

    // A missing file reads as an empty log, but a path that exists and cannot be read as a file is
    // an error.
    auto folder = read_log_lines(dir.path());
    EXPECT_FALSE(folder.ok());
}

TEST(KeepLogLineTest, KeepsRecentAndUnreadableLines) {
    // This is 2026-09-21T14:13:20Z in Unix seconds, the moment the first three cases are built
    // around.
    const std::int64_t cutoff = 1'790'000'000;
    struct Case {
        std::string line;
        bool kept;
    };
    // The cut-off itself is kept, so the comparison is inclusive. 14:13:19.999 must not be rounded
    // up to the cut-off, and 16:13:20+02:00 is 14:13:20Z once the offset is taken off. Lines whose
    // age cannot be told are kept: no JSON, no timestamp, a timestamp of the wrong form or type,
    // or a top level that is not an object.
    const std::vector<Case> cases = {
        {stamped("2026-09-21T14:13:20Z", "exactly at cut-off"), true},
        {stamped("2026-09-21T14:13:19.999Z", "just before"), false},
        {stamped("2026-09-21T16:13:20+02:00", "offset form at cut-off"), true},
        {stamped("2020-01-01T00:00:00.000Z", "old"), false},
        {"not json at all", true},
        {R"({"message":"no timestamp"})", true},
        {R"({"timestamp":"yesterday"})", true},
        {R"({"timestamp":5})", true},
        {R"(["timestamp"])", true},
    };
    for (const auto& c : cases) EXPECT_EQ(keep_log_line(c.line, cutoff), c.kept) << c.line;
}

class PruneTest : public ::testing::Test {
protected:
    TempDir dir;
    // Built from `dir`, so `dir` has to be declared first: members are initialised in the order of
    // declaration.
    std::filesystem::path path = dir.path() / "diagnostics.ndjson";
    std::atomic<std::uint64_t> counter{0};
    const WallTime now = fixed_time();  // 2026-10-04
};

TEST_F(PruneTest, DropsOldLinesAndKeepsUnreadableOnesHoweverOld) {
    const std::string old = stamped("2026-09-20T00:00:00.000Z", "eight days old");
    const std::string recent = stamped("2026-10-03T00:00:00.000Z", "recent");
    write_text(path, old + "\nplain text from 2001\n" + R"({"message":"no stamp"})" + "\n" + recent + "\n");

    prune_log_file(path, counter, kSizeLimitBytes, now);

    const std::string expected = std::string("plain text from 2001\n") + R"({"message":"no stamp"})" + "\n" + recent + "\n";
    EXPECT_EQ(read_text(path), expected);
    // The counter started at zero, so pruning stores the size of the rewritten file in it rather
    // than subtracting what was removed.
    EXPECT_EQ(counter.load(), expected.size());
}

TEST_F(PruneTest, SizeCapDropsOldestButKeepsNewestLineEvenWhenOversized) {
    const std::string a = stamped("2026-10-03T00:00:00.000Z", "aaaa");
    const std::string b = stamped("2026-10-03T00:00:01.000Z", "bbbb");
    const std::string c = stamped("2026-10-03T00:00:02.000Z", "cccc");
    write_text(path, a + "\n" + b + "\n" + c + "\n");

    // Room for exactly two lines.
    prune_log_file(path, counter, (b.size() + 1) + (c.size() + 1), now);
    EXPECT_EQ(read_text(path), b + "\n" + c + "\n");

    // A limit below one line still keeps the newest.
    prune_log_file(path, counter, 10, now);
    EXPECT_EQ(read_text(path), c + "\n");
    EXPECT_EQ(counter.load(), c.size() + 1);
}

TEST_F(PruneTest, NothingDroppedResetsCounterToRealLength) {
    const std::string line = stamped("2026-10-03T00:00:00.000Z", "recent");
    write_text(path, line + "\n");
    auto before = std::filesystem::last_write_time(path);
    // A count that is far off stands for one that drifted from the file. Pruning must replace it
    // even when it has no line to drop.
    counter = 999'999;

    prune_log_file(path, counter, kSizeLimitBytes, now);

    EXPECT_EQ(counter.load(), line.size() + 1);
    EXPECT_EQ(read_text(path), line + "\n");
    // An unchanged modification time shows that the file was not rewritten, because nothing in it
    // had to go.
    EXPECT_EQ(std::filesystem::last_write_time(path), before);

    // With the file gone the counter falls to zero, and pruning does not create an empty file in
    // its place.
    std::filesystem::remove(path);
    counter = 42;
    prune_log_file(path, counter, kSizeLimitBytes, now);
    EXPECT_EQ(counter.load(), 0u);
    EXPECT_FALSE(std::filesystem::exists(path));
}

// Dropping the old line forces a rewrite, and the rewrite ends each line it keeps. The unreadable
// `last` survives and grows from 4 bytes to 5, which the counter must include.
TEST_F(PruneTest, LineWithoutFinalLineFeedIsRewrittenWithOne) {
    const std::string old = stamped("2020-01-01T00:00:00.000Z", "old");
    write_text(path, old + "\nlast");
    prune_log_file(path, counter, kSizeLimitBytes, now);
    EXPECT_EQ(read_text(path), "last\n");
    EXPECT_EQ(counter.load(), 5u);
}

}  // namespace
}  // namespace orvi::diagnostics
