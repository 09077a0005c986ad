// File helpers: atomic replacement (including failures that must leave the old file and no
// temporary behind), plain reads and writes, folders and the line appender.
#include "base/files.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <thread>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

namespace orvi {
namespace {

namespace fs = std::filesystem;

// Runs the `files` helpers against the real file system and looks at every outcome from two sides:
// the returned result, often with its exact error text, and what is on disk afterwards. The
// fixture gives a test its own `TempDir`, since GoogleTest builds a new fixture object per test.
// `content` reads back through `files::read_file`, so a broken reader would fail the write tests
// too. `names_in` lists a folder completely, which is how a forgotten temporary file shows up.
class FilesTest : public ::testing::Test {
protected:
    // Sorted because `directory_iterator` gives no fixed order. Hidden names are listed as well,
    // so comparing the whole list also catches a temporary that starts with a dot.
    std::vector<std::string> names_in(const fs::path& folder) const {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }
    // A failed read is recorded here and then yields an empty string, so a test that expects ""
    // still fails when the file cannot be read.
    std::string content(const fs::path& path) const {
        auto r = files::read_file(path);
        EXPECT_TRUE(r.ok()) << path;
        return r.ok() ? r.value() : std::string();
    }

    // Must stay above `dir_`: members are initialised in declaration order, and `dir_` reads
    // `temp_.path()`.
    orvi::testing::TempDir temp_;
    fs::path dir_ = temp_.path();
};

// The text must be the same from a bare errno value, a generic-category code (what
// `make_error_code` gives) and a system-category code. The number in brackets is the errno value.
TEST(FilesErrorText, NamesTheOsError) {
    EXPECT_EQ(files::os_error_text(ENOENT), "No such file or directory (os error 2)");
    EXPECT_EQ(files::os_error_text(EACCES), "Permission denied (os error 13)");
    EXPECT_EQ(files::os_error_text(std::make_error_code(std::errc::is_a_directory)), "Is a directory (os error 21)");
    EXPECT_EQ(files::os_error_text(std::error_code(ENOTDIR, std::system_category())), "Not a directory (os error 20)");
}

TEST_F(FilesTest, AtomicWriteCreatesAndReplacesLeavingNoTemporary) {
    fs::path target = dir_ / "settings.json";
    ASSERT_TRUE(files::write_atomic(target, "{\"v\":1}").ok());
    EXPECT_EQ(content(target), "{\"v\":1}");
    ASSERT_TRUE(files::write_atomic(target, "second").ok());
    EXPECT_EQ(content(target), "second");
    // Empty content is a real replacement: the file must end up with zero bytes, not keep
    // "second".
    ASSERT_TRUE(files::write_atomic(target, "").ok());
    EXPECT_EQ(content(target), "");
    // 3 MiB plus 7 is 3,145,735 bytes, which is no round block size, so a short write or a lost
    // tail would show in the comparison.
    std::string big(3 * 1024 * 1024 + 7, 'x');
    ASSERT_TRUE(files::write_atomic(target, big).ok());
    EXPECT_EQ(content(target), big);
    EXPECT_EQ(names_in(dir_), std::vector<std::string>{"settings.json"});
}

TEST_F(FilesTest, AtomicWriteOverADirectoryFailsAndLeavesItAsItWas) {
    fs::path target = dir_ / "state.json";
    fs::create_directory(target);
    // The inner file makes the directory non-empty and lets the test see that its contents survive
    // the refused replacement.
    ASSERT_TRUE(files::write_file(target / "inner", "keep").ok());
    auto r = files::write_atomic(target, "new");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "Is a directory (os error 21)");
    EXPECT_TRUE(fs::is_directory(target));
    EXPECT_EQ(content(target / "inner"), "keep");
    EXPECT_EQ(names_in(dir_), std::vector<std::string>{"state.json"});
}

TEST_F(FilesTest, AtomicWriteIntoAMissingFolderCreatesNothing) {
    // The parent folder is not made on demand here, unlike with `LineAppender`.
    auto r = files::write_atomic(dir_ / "missing" / "state.json", "x");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "No such file or directory (os error 2)");
    EXPECT_TRUE(names_in(dir_).empty());
}

TEST_F(FilesTest, AtomicWriteIntoAReadOnlyFolderKeepsTheOldFile) {
    if (::geteuid() == 0) GTEST_SKIP() << "permissions do not bind the super-user";
    fs::path target = dir_ / "state.json";
    ASSERT_TRUE(files::write_atomic(target, "old").ok());
    // Without the write bit the folder can be listed and entered but takes no new entries. The old
    // file itself stays writable, so the expected refusal comes from the folder and not from the
    // file.
    fs::permissions(dir_, fs::perms::owner_read | fs::perms::owner_exec);
    auto r = files::write_atomic(target, "new");
    // Restored before the first assertion, because a failing `ASSERT_*` returns at once and would
    // leave a folder whose entries cannot be removed.
    fs::permissions(dir_, fs::perms::owner_all);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "Permission denied (os error 13)");
    EXPECT_EQ(content(target), "old");
    EXPECT_EQ(names_in(dir_), std::vector<std::string>{"state.json"});
}

TEST_F(FilesTest, ConcurrentAtomicWritersNeverMixAndLeaveNoTemporaries) {
    fs::path target = dir_ / "shared.json";
    std::vector<std::string> payloads;
    // Each payload is 64 KiB of one letter, 'a' to 'h', so content mixed from two writers cannot
    // equal any of them.
    for (int i = 0; i < 8; ++i) payloads.push_back(std::string(64 * 1024, static_cast<char>('a' + i)));
    std::vector<std::thread> writers;
    // The threads hold references into `payloads`, which therefore must not change until they are
    // joined.
    for (const auto& payload : payloads)
        writers.emplace_back([&target, &payload] {
            for (int round = 0; round < 10; ++round) EXPECT_TRUE(files::write_atomic(target, payload).ok());
        });
    for (auto& w : writers) w.join();
    // Which of the 80 writes lands last is open, so any complete payload is accepted.
    std::string final_content = content(target);
    EXPECT_NE(std::find(payloads.begin(), payloads.end(), final_content), payloads.end());
    EXPECT_EQ(names_in(dir_), std::vector<std::string>{"shared.json"});
}

TEST_F(FilesTest, ReadErrorsAreOsTexts) {
    auto missing = files::read_file(dir_ / "nope");
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error(), "No such file or directory (os error 2)");
    // Linux lets a folder be opened for reading and refuses at the read itself, so the error has
    // to be picked up there too.
    auto folder = files::read_file(dir_);
    ASSERT_FALSE(folder.ok());
    EXPECT_EQ(folder.error(), "Is a directory (os error 21)");
}

TEST_F(FilesTest, WriteFileCreatesAndTruncates) {
    fs::path path = dir_ / "export.txt";
    ASSERT_TRUE(files::write_file(path, "long content").ok());
    // Shorter on purpose: without truncation the file would hold "shortcontent".
    ASSERT_TRUE(files::write_file(path, "short").ok());
    EXPECT_EQ(content(path), "short");
    // The explicit length 4 keeps the zero byte and what follows it; built from the bare literal,
    // the string would end after "a".
    std::string binary("a\0b\xFF", 4);
    ASSERT_TRUE(files::write_file(path, binary).ok());
    EXPECT_EQ(content(path), binary);
    auto r = files::write_file(dir_ / "no" / "such.txt", "x");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "No such file or directory (os error 2)");
}

TEST_F(FilesTest, CreateFolders) {
    fs::path deep = dir_ / "a" / "b" / "c";
    ASSERT_TRUE(files::create_folders(deep).ok());
    EXPECT_TRUE(fs::is_directory(deep));
    EXPECT_TRUE(files::create_folders(deep).ok());  // already there
    // A regular file in the middle of the path cannot become a folder, so this must be an error
    // even though `dir_` exists.
    ASSERT_TRUE(files::write_file(dir_ / "file", "x").ok());
    EXPECT_FALSE(files::create_folders(dir_ / "file" / "sub").ok());
}

TEST_F(FilesTest, LineAppenderCreatesFoldersAndAppends) {
    files::LineAppender log(dir_ / "logs" / "day" / "app.ndjson");
    auto first = log.append("{\"n\":1}\n");
    ASSERT_TRUE(first.ok()) << first.error();
    EXPECT_EQ(first.value(), 8u);
    // The value is the number of bytes this call added, not the file size: 16 here, while the file
    // has grown to 24.
    auto second = log.append("{\"n\":2}\n{\"n\":3}\n");
    ASSERT_TRUE(second.ok());
    EXPECT_EQ(second.value(), 16u);
    EXPECT_EQ(content(log.path()), "{\"n\":1}\n{\"n\":2}\n{\"n\":3}\n");

    struct stat info {};
    ASSERT_EQ(::stat(log.path().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);

    // A file where a folder should be.
    ASSERT_TRUE(files::write_file(dir_ / "blocker", "x").ok());
    // The constructor returns no result, so the unusable path is reported by `append`.
    files::LineAppender blocked(dir_ / "blocker" / "app.log");
    EXPECT_FALSE(blocked.append("x\n").ok());
}

// Whatever the umask, what the helpers make is the user's alone: folders 0700, files 0600 (a
// file an earlier version left more open is narrowed when written again).
TEST_F(FilesTest, FoldersAndFilesArePrivateWhateverTheUmask) {
    // `lstat` looks at the entry itself and not at a link's target. The mask 07777 keeps the
    // set-id and sticky bits, so an unwanted one would fail the comparison too.
    auto mode_of = [](const fs::path& path) {
        struct stat info {};
        EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
        return info.st_mode & 07777;
    };
    // 0277 is the hard case: it takes the owner's write bit as well, so a file created with 0600
    // would come out as 0400. Passing the right mode at creation is not enough to reach 0600.
    for (const mode_t mask : {mode_t{0}, mode_t{022}, mode_t{077}, mode_t{0277}}) {
        SCOPED_TRACE(mask);
        const fs::path root = dir_ / ("umask-" + std::to_string(mask));
        ASSERT_TRUE(fs::create_directory(root));
        // Made before the umask changes and then opened up to 0644, to stand for an existing file
        // that the next write has to narrow.
        ASSERT_TRUE(files::write_file(root / "old-export.txt", "").ok());
        ASSERT_EQ(::chmod((root / "old-export.txt").c_str(), 0644), 0);
        // The umask belongs to the whole process. The outcomes are gathered in one bool so that no
        // assertion can leave the test before the old mask is back.
        const mode_t before = ::umask(mask);
        const bool made = files::create_folders(root / "a" / "b").ok() && files::write_file(root / "a" / "export.txt", "x").ok() &&
                          files::write_file(root / "old-export.txt", "y").ok() &&
                          files::write_atomic(root / "a" / "b" / "state.json", "{}").ok() &&
                          files::LineAppender(root / "logs" / "app.ndjson").append("x\n").ok();
        ::umask(before);
        ASSERT_TRUE(made);
        for (const fs::path& folder : {root / "a", root / "a" / "b", root / "logs"}) EXPECT_EQ(mode_of(folder), 0700u) << folder;
        for (const fs::path& file : {root / "a" / "export.txt", root / "old-export.txt", root / "a" / "b" / "state.json",
                                    root / "logs" / "app.ndjson"})
            EXPECT_EQ(mode_of(file), 0600u) << file;
    }
    // A folder that was there keeps its mode.
    ASSERT_EQ(::chmod(dir_.c_str(), 0755), 0);
    // 0755 differs from the 0700 given to new folders, so a helper that reset existing folders
    // would be noticed.
    ASSERT_TRUE(files::create_folders(dir_).ok());
    EXPECT_EQ(mode_of(dir_), 0755u);
}

}  // namespace
}  // namespace orvi
