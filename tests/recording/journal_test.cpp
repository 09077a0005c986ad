// The recording journal: what a killed writer leaves is read back; a journal that is dropped
// removes its file, a kept one stays; damage is refused with its own text.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "audio/detail/pipeline/journal.hpp"
#include "support/small_disk.hpp"
#include "support/temp_dir.hpp"

namespace orvi::audio {
namespace {

namespace fs = std::filesystem;

TEST(RecordingJournal, WrittenSamplesReadBackAndATornTailIsIgnored) {
    orvi::testing::TempDir dir;
    const fs::path path = dir / ("r-1" + std::string(kJournalExtension));
    {
        auto journal = RecordingJournal::create(path, Json{{"id", "r-1"}, {"speedFactor", 1.25}});
        ASSERT_TRUE(journal.ok()) << journal.error();
        EXPECT_FALSE(RecordingJournal::create(path, Json::object()).ok());  // never two writers of one file
        const std::vector<float> a{0.5f, -0.25f, 0.125f};
        (*journal)->append(a);
        (*journal)->append(std::vector<float>{1.0f});
        (void)(*journal)->keep();
    }
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    std::ofstream(path, std::ios::binary | std::ios::app).write("\x01\x02", 2);  // a write cut short by a kill
    auto read = read_recording_journal(path);
    ASSERT_TRUE(read.ok()) << read.error();
    EXPECT_EQ(read->header.value("id", ""), "r-1");
    EXPECT_EQ(read->samples, (std::vector<float>{0.5f, -0.25f, 0.125f, 1.0f}));
    EXPECT_EQ(list_recording_journals(dir.path()), std::vector<fs::path>{path});
}

TEST(RecordingJournal, ADroppedJournalIsRemovedAndDamageIsRefused) {
    orvi::testing::TempDir dir;
    const fs::path path = dir / ("r-2" + std::string(kJournalExtension));
    {
        auto journal = RecordingJournal::create(path, Json::object());
        ASSERT_TRUE(journal.ok());
        (*journal)->append(std::vector<float>{0.1f});
    }
    EXPECT_FALSE(fs::exists(path));
    EXPECT_TRUE(list_recording_journals(dir / "missing").empty());

    for (const std::string& bytes : {std::string("ORVIJRN1\x10"), std::string("ORVIJRN1\x05\x00\x00\x00{\"a\"", 13),
                                    std::string("WAVEfile\x02\x00\x00\x00{}", 14)}) {
        std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
        auto read = read_recording_journal(path);
        ASSERT_FALSE(read.ok());
        EXPECT_EQ(read.error(), "The recording journal is damaged.");
    }
}

// A disk that is full before the recording starts: the journal begins in the reserve made while
// there was room and takes the recording; one that outgrows the reserve is rewritten with the
// small encoded archive in the space it holds, and a rewrite larger than that is refused.
TEST(RecordingJournal, OnAFullDiskTheReserveTakesTheRecordingAndTheArchiveReplacesItsSamples) {
    orvi::testing::TempDir dir;
    orvi::testing::SmallDisk disk(dir / "disk", 4 * 1024 * 1024);
    if (!disk.mounted()) GTEST_SKIP() << disk.why();
    const fs::path reserve = disk.folder() / "next.reserve";
    ASSERT_TRUE(make_journal_reserve(reserve).ok());
    ASSERT_TRUE(make_journal_reserve(reserve).ok()) << "one reserve is enough";
    disk.fill();
    const fs::path refused = disk.folder() / ("r-0" + std::string(kJournalExtension));
    EXPECT_FALSE(RecordingJournal::create(refused, Json{{"id", "r-0"}}).ok()) << "no room without the reserve";
    EXPECT_FALSE(make_journal_reserve(disk.folder() / "another.reserve").ok());
    EXPECT_FALSE(fs::exists(disk.folder() / "another.reserve"));

    const fs::path path = disk.folder() / ("r-3" + std::string(kJournalExtension));
    const std::vector<float> second(16000, 0.25f);
    {
        auto journal = RecordingJournal::create(path, Json{{"id", "r-3"}}, reserve);
        ASSERT_TRUE(journal.ok()) << journal.error();
        EXPECT_FALSE(fs::exists(reserve));
        for (int i = 0; i < 10; ++i) (*journal)->append(second);  // 10 s
        (void)(*journal)->keep();
    }
    auto read = read_recording_journal(path);
    ASSERT_TRUE(read.ok()) << read.error();
    EXPECT_EQ(read->samples.size(), 160000u) << "every sample reached the full disk";
    {
        auto more = RecordingJournal::create(path, Json::object());
        EXPECT_FALSE(more.ok());
    }
    // 30 s more outgrow the reserve: the file holds only part of the recording.
    {
        const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND);
        ASSERT_GE(fd, 0);
        std::vector<char> bytes(30 * 16000 * 4, 1);
        ssize_t n = 0;
        std::size_t done = 0;
        while (done < bytes.size() && (n = ::write(fd, bytes.data() + done, bytes.size() - done)) > 0) done += n;
        ::close(fd);
        ASSERT_LT(done, bytes.size()) << "the disk should have run out";
    }
    auto count = journal_sample_count(path);
    ASSERT_TRUE(count.ok()) << count.error();
    EXPECT_LT(*count, 40u * 16000);
    const std::string archive = "OggS" + std::string(120 * 1024, 'a');  // ~40 s at 24 kbit/s
    ASSERT_TRUE(rewrite_journal_with_archive(path, archive, 40000).ok());
    read = read_recording_journal(path);
    ASSERT_TRUE(read.ok()) << read.error();
    EXPECT_EQ(read->header.value("id", ""), "r-3");
    EXPECT_EQ(read->header.value("durationMsRaw", 0), 40000);
    ASSERT_TRUE(read->archive);
    EXPECT_EQ(*read->archive, archive);
    EXPECT_TRUE(read->samples.empty());
    EXPECT_GT(disk.available(), 0u) << "the samples' space is given back";
    disk.fill();
    const std::string too_big(8 * 1024 * 1024, 'b');
    auto rewritten = rewrite_journal_with_archive(path, too_big, 1);
    ASSERT_FALSE(rewritten.ok());
    EXPECT_EQ(rewritten.error(), "The recording journal has no room for the recording.");
    read = read_recording_journal(path);
    ASSERT_TRUE(read.ok() && read->archive) << "the file as it was";
    EXPECT_EQ(*read->archive, archive);
}

}  // namespace
}  // namespace orvi::audio
