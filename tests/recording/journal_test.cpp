// The recording journal: what a killed writer leaves is read back; a journal that is dropped
// removes its file, a kept one stays; damage is refused with its own text.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "audio/pipeline/journal.hpp"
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

}  // namespace
}  // namespace orvi::audio
