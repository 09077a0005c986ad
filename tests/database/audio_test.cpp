// Audio file store, the sweep and maintenance with its retention rules, including identical
// audio of two dictations, stores racing the sweep, and deletions whose clean-up fails.
#include <gmock/gmock.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <thread>

#include "base/files.hpp"
#include "fixture.hpp"
#include "support/eventually.hpp"
#include "support/small_disk.hpp"

namespace orvi::test {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

// Sets the storing call beside direct access to the audio folder: put makes files that no row
// knows of, file looks at the disk, and n at the tables, so a test can check that the two agree or
// set them apart on purpose.
class Audio : public OpenDatabase {
protected:
    // Without bytes the dictation is recorded with no audio path. With bytes, the file is named
    // after the id, and its extension follows the content rather than the caller's wish.
    Result<database::Dictation> store(const std::string& id, std::optional<std::string> bytes) {
        return database::store_audio_file(db(), record(id, "text"), bytes);
    }
    bool file(const std::string& name) { return fs::exists(db().audio_folder / name); }
    // The stream is a temporary, so the file is flushed and closed at the end of this statement
    // and is complete before the next call looks at it.
    void put(const std::string& name, const std::string& bytes = "x") { std::ofstream(db().audio_folder / name) << bytes; }
    std::int64_t n(const std::string& sql) { return int_of(db(), sql); }
};

TEST(AudioPaths, Validation) {
    for (const char* ok : {"audio/a.wav", "audio/a-b.C_9.ogg", "audio/.wav"})
        EXPECT_TRUE(database::validate_audio_relative_path(ok).ok()) << ok;
    // Each entry breaks one rule: upper-case or foreign extension, nested folder, backslash, wrong
    // case in the prefix, non-ASCII letter, trailing space, empty name, and a prefix that is not
    // at the very start.
    for (const char* bad : {"audio/a.WAV", "audio/a.mp3", "audio/a/b.wav", "audio/a\\b.wav", "Audio/a.wav",
                            "audio/\xc3\xa4.wav", "audio/a.wav ", "audio/", "../audio/a.wav"})
        EXPECT_EQ(database::validate_audio_relative_path(bad).error(), "Invalid audio path.") << bad;
    EXPECT_EQ(*database::validate_audio_relative_path("audio/x.ogg"), "x.ogg");
}

TEST_F(Audio, ResolveStaysInsideTheAudioFolder) {
    // The file x.ogg does not exist here, and the path still resolves: only the folder has to be
    // there, as the next step shows by removing it.
    EXPECT_EQ(*database::resolve_audio_path(db(), "audio/x.ogg"), db().audio_folder / "x.ogg");
    fs::remove_all(db().audio_folder);
    EXPECT_THAT(database::resolve_audio_path(db(), "audio/x.ogg").error(), HasSubstr("No such file"));
    // A folder replaced by a link elsewhere: the parent still canonicalises to the folder itself.
    fs::create_directory(folder / "elsewhere");
    // The link can take the folder's name only because the real folder was removed above.
    fs::create_directory_symlink(folder / "elsewhere", db().audio_folder);
    EXPECT_TRUE(database::resolve_audio_path(db(), "audio/x.ogg").ok());
}

TEST_F(Audio, StoreWritesFileRowAndDictation) {
    // The length is given because the bytes contain a zero: without it the string would end after
    // the four letters OggS.
    auto stored = store("d1", std::string("OggS\x00\x02rest", 10));
    ASSERT_TRUE(stored.ok()) << stored.error();
    EXPECT_EQ(stored->audio_path, "audio/d1.ogg");
    EXPECT_TRUE(file("d1.ogg"));
    EXPECT_FALSE(file(".d1.ogg.tmp"));
    // The three columns are joined without a separator: format ogg, size 10, duration 1234.
    EXPECT_EQ(text_of(db(), "SELECT format||size||duration_ms FROM audio_files"), "ogg101234");
    EXPECT_EQ(text_of(db(), "SELECT audio_path FROM dictations WHERE id='d1'"), "audio/d1.ogg");
    // Three bytes are too few for the full OggS marker, so the content counts as wav.
    ASSERT_TRUE(store("d2", std::string("Ogg")).ok());
    EXPECT_TRUE(file("d2.wav"));
    auto loaded = *database::load_dictation_audio_info(db(), "d1");
    ASSERT_TRUE(loaded);
    EXPECT_EQ(loaded->bytes.size(), 10u);
    EXPECT_EQ(loaded->sample_rate, 16000u);
    EXPECT_EQ(loaded->duration_ms_raw, 1234);
}

// The size in the row comes from the bytes handed in, not from the disk: "new" gives 3, although
// the file kept under that name holds the 9 bytes of "old bytes".
TEST_F(Audio, AnExistingFileIsKeptButTheRowTakesTheNewBytes) {
    put("d1.wav", "old bytes");
    ASSERT_TRUE(store("d1", std::string("new")).ok());
    EXPECT_EQ(*files::read_file(db().audio_folder / "d1.wav"), "old bytes");
    EXPECT_EQ(n("SELECT size FROM audio_files"), 3);
}

TEST_F(Audio, IdenticalAudioOfTwoDictationsSharesOneFile) {
    const std::string bytes = "OggS same bytes";
    ASSERT_TRUE(store("first", bytes).ok());
    auto second = store("second", bytes);
    ASSERT_TRUE(second.ok()) << second.error();
    // The second dictation gets the path of the first, so a file's name need not match the id of
    // the dictation that uses it. Code that builds the path from the id would miss this file.
    EXPECT_EQ(second->audio_path, "audio/first.ogg");
    EXPECT_EQ(n("SELECT COUNT(*) FROM dictations"), 2);
    EXPECT_EQ(n("SELECT COUNT(*) FROM audio_files"), 1);
    EXPECT_EQ(n("SELECT COUNT(*) FROM dictations WHERE audio_path='audio/first.ogg'"), 2);
    // The shared file stays while one of them refers to it.
    EXPECT_TRUE(*database::delete_dictation_row(db(), "first"));
    EXPECT_TRUE(file("first.ogg"));
    EXPECT_TRUE((*database::load_dictation_audio_info(db(), "second")).has_value());
    // With the last reference gone, both the file and its audio_files row must go.
    EXPECT_TRUE(*database::delete_dictation_row(db(), "second"));
    EXPECT_FALSE(file("first.ogg"));
    EXPECT_EQ(n("SELECT COUNT(*) FROM audio_files"), 0);
}

TEST_F(Audio, AFailedInsertRemovesTheNewFileOnly) {
    // The id is taken before the store, so the file is written first and the insert then fails on
    // the duplicate. The store has to take its own file away again, or it would stay without a
    // row.
    save(record("d1", "taken"));
    auto again = store("d1", std::string("OggS"));
    ASSERT_FALSE(again.ok());
    EXPECT_THAT(again.error(), HasSubstr("UNIQUE constraint failed: dictations.id"));
    EXPECT_FALSE(file("d1.ogg"));
    EXPECT_EQ(store("bad id", std::string("x")).error(), "Invalid dictation id.");
}

TEST_F(Audio, AFullDiskKeepsNoHalfWrittenFileAndAStoreSucceedsOnceThereIsRoom) {
    testing::SmallDisk disk(db().audio_folder, 256 * 1024);
    if (!disk.mounted()) GTEST_SKIP() << disk.why();
    disk.fill(8 * 1024);
    const std::uint64_t free_before = disk.available();
    // The audio is 64 KiB and 4 bytes, which has to be more than the room left after the fill, or
    // the first store would succeed.
    const std::string audio = "OggS" + std::string(64 * 1024, 'a');
    auto full = store("d1", audio);
    ASSERT_FALSE(full.ok());
    EXPECT_EQ(full.error(), "No space left on device (os error 28)");
    EXPECT_FALSE(file(".d1.ogg.tmp")) << "the part that was written is gone";
    EXPECT_FALSE(file("d1.ogg"));
    // Comparing the free space also catches a remainder left under a name the two checks above do
    // not look for.
    EXPECT_EQ(disk.available(), free_before);
    EXPECT_EQ(n("SELECT count(*) FROM dictations"), 0);
    EXPECT_EQ(n("SELECT count(*) FROM audio_files"), 0);

    disk.free_up();
    auto stored = store("d1", audio);
    ASSERT_TRUE(stored.ok()) << stored.error();
    EXPECT_EQ(*files::read_file(db().audio_folder / "d1.ogg"), audio);
}

TEST_F(Audio, ReloadWithoutPathOrWithAMissingFile) {
    ASSERT_TRUE(store("none", std::nullopt).ok());
    // The star unwraps the Result, so the check is on the optional inside: no audio path and an
    // unknown id are both a successful "nothing", whereas a recorded path whose file is missing is
    // an error.
    EXPECT_FALSE(*database::load_dictation_audio_info(db(), "none"));
    EXPECT_FALSE(*database::load_dictation_audio_info(db(), "unknown"));
    ASSERT_TRUE(store("gone", std::string("x")).ok());
    fs::remove(db().audio_folder / "gone.wav");
    EXPECT_THAT(database::load_dictation_audio_info(db(), "gone").error(), HasSubstr("No such file"));
}

TEST_F(Audio, DeleteAllAudioFiles) {
    EXPECT_FALSE(*database::delete_all_audio_files(db()));
    save(record("d1", "no audio"));
    put("stray.txt");
    fs::create_directory(db().audio_folder / "keep");
    EXPECT_TRUE(*database::delete_all_audio_files(db()));
    EXPECT_FALSE(file("stray.txt"));
    EXPECT_TRUE(file("keep"));
    fs::remove_all(db().audio_folder);
    // There is no folder and no file left to delete, yet the answer is true while the dictation d1
    // exists. So true does not prove that a file was removed.
    EXPECT_TRUE(*database::delete_all_audio_files(db()));
}

TEST_F(Audio, SweepRemovesWhatNothingReferences) {
    ASSERT_TRUE(store("d1", std::string("a")).ok());
    ASSERT_TRUE(database::store_trimmed_audio("d1", db(), "OggS trimmed").ok());
    put("stray.txt");
    put(".x.ogg.tmp");
    fs::create_directory(db().audio_folder / "sub");
    // Two rows without a file: h2 has no dictation and is dropped, h3 is still named by a
    // dictation and stays. A row is judged by its references, not by whether its file exists.
    exec(db(), "INSERT INTO audio_files VALUES('h2','audio/lost.wav',1,1,'wav',1)");
    exec(db(), "INSERT INTO audio_files VALUES('h3','audio/kept.wav',1,1,'wav',1)");
    auto kept = record("kept", "x");
    kept.audio_path = "audio/kept.wav";  // file missing, row still referenced
    save(kept);
    ASSERT_TRUE(database::collect_unreferenced_audio(db()).ok());
    EXPECT_TRUE(file("d1.wav"));
    EXPECT_TRUE(file("d1.trimmed.ogg"));
    EXPECT_FALSE(file("stray.txt"));
    EXPECT_FALSE(file(".x.ogg.tmp"));
    EXPECT_TRUE(file("sub"));
    EXPECT_EQ(n("SELECT COUNT(*) FROM audio_files WHERE relative_path='audio/lost.wav'"), 0);
    EXPECT_EQ(n("SELECT COUNT(*) FROM audio_files WHERE relative_path='audio/kept.wav'"), 1);
}

// A store in flight (file written, dictation not yet recorded) survives sweeps run meanwhile.
TEST_F(Audio, TheSweepNeverRemovesAFileBeingStored) {
    std::atomic<bool> stop{false};
    // Sweeps as often as it can while leaving the lock to the stores in between (the lock is not
    // fair: a sweep taken again at once could keep the stores waiting for a minute).
    std::atomic<int> sweeps{0};
    std::thread sweeper([&] {
        while (!stop) {
            (void)database::collect_unreferenced_audio(db());
            ++sweeps;
            std::this_thread::yield();
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    });
    for (int i = 0; i < 40; ++i) {
        const std::string id = "d" + std::to_string(i);
        // Read ahead of the store. The wait below needs two more sweeps, because the first one
        // counted may already have been under way: from 7 it waits for 9, and that ninth sweep
        // began after this read.
        const int before = sweeps.load();
        // The id is part of the bytes so that all contents differ. Equal audio would share one
        // file, and the final count of 40 rows would not be reached.
        auto stored = store(id, "OggS bytes " + id);
        ASSERT_TRUE(stored.ok()) << stored.error();
        ASSERT_TRUE(database::store_trimmed_audio(id, db(), "trim " + id).ok());
        // A whole sweep after each store.
        ASSERT_TRUE(testing::eventually([&] { return sweeps.load() > before + 1; })) << i;
    }
    stop = true;
    // The thread uses stop and sweeps by reference, so it has to end before they go out of scope.
    // After the join, the last sweep and the checks run with nothing beside them.
    sweeper.join();
    ASSERT_TRUE(database::collect_unreferenced_audio(db()).ok());
    for (int i = 0; i < 40; ++i) {
        EXPECT_TRUE(file("d" + std::to_string(i) + ".ogg")) << i;
        EXPECT_TRUE(file("d" + std::to_string(i) + ".trimmed.wav")) << i;
    }
    EXPECT_EQ(n("SELECT COUNT(*) FROM audio_files"), 40);
}

TEST_F(Audio, ACommittedDeletionIsReportedAsDoneWhenTheSweepFails) {
    ASSERT_TRUE(store("d1", std::string("x")).ok());
    fs::remove_all(db().audio_folder);  // the sweep cannot list the folder
    auto deleted = database::delete_dictation_row(db(), "d1");
    ASSERT_TRUE(deleted.ok()) << deleted.error();
    EXPECT_TRUE(*deleted);
    EXPECT_EQ(n("SELECT COUNT(*) FROM dictations"), 0);
    // Gives the second deletion something to delete; the folder is still missing, so its clean-up
    // fails as well.
    save(record("d2", "x"));
    auto all = database::delete_all_history(db());
    ASSERT_TRUE(all.ok()) << all.error();
    EXPECT_TRUE(*all);
}

// --- maintenance -----------------------------------------------------------------------------

class Maintenance : public Audio {
protected:
    // Moves only the last activity, in Unix seconds, and leaves the creation time alone: 31 days
    // is 2678400 seconds back.
    void age(const std::string& id, std::int64_t days) {
        exec(db(), "UPDATE dictations SET last_activity_at=" + std::to_string(database::unix_now_secs() - days * 86400) +
                       " WHERE id='" + id + "'");
    }
    // No day count means that dictations are kept forever. A failed run also returns false, but
    // the expectation has by then marked the test as failed.
    bool run(std::optional<std::uint64_t> days, bool protect = false) {
        auto changed = database::run_background_maintenance(db(), days, protect);
        EXPECT_TRUE(changed.ok()) << changed.error();
        return changed.ok() && *changed;
    }
};

TEST_F(Maintenance, ForeverKeepsDictationsButStillTidies) {
    save(record("old", "x"));
    age("old", 400);
    put("stray.txt");
    // Removing a stray file does not count as a change, so the answer is false although the sweep
    // did work.
    EXPECT_FALSE(run(std::nullopt));
    EXPECT_EQ(n("SELECT COUNT(*) FROM dictations"), 1);
    EXPECT_FALSE(file("stray.txt"));
}

TEST_F(Maintenance, RetentionDeletesByLastActivity) {
    save(record("old", "x"));
    save(record("new", "x"));
    age("old", 31);
    EXPECT_TRUE(run(30));
    EXPECT_EQ(text_of(db(), "SELECT group_concat(id) FROM dictations"), "new");
    EXPECT_FALSE(run(30));
    // This day count times 86400 does not fit into 64 bits. The cutoff must not wrap round to a
    // recent time, which would delete "new".
    EXPECT_FALSE(run(UINT64_MAX));
    EXPECT_EQ(n("SELECT COUNT(*) FROM dictations"), 1);
}

TEST_F(Maintenance, ProtectionSkipsTheDeletionWhileAnythingOldIsUnexported) {
    save(record("exported", "x"));
    save(record("unexported", "x"));
    age("exported", 40);
    age("unexported", 40);
    exec(db(), "INSERT INTO lab_exported_dictations VALUES('exported','t')");
    // The deletion is all or nothing: the exported dictation is also past 30 days, but it stays as
    // long as the other one is not exported.
    EXPECT_FALSE(run(30, true));
    EXPECT_EQ(n("SELECT COUNT(*) FROM dictations"), 2);
    exec(db(), "INSERT INTO lab_exported_dictations VALUES('unexported','t')");
    EXPECT_TRUE(run(30, true));
    EXPECT_EQ(n("SELECT COUNT(*) FROM dictations"), 0);
}

TEST_F(Maintenance, AudioOlderThanThirtyDaysIsDetachedAndSwept) {
    ASSERT_TRUE(store("new-dictation", std::string("old audio")).ok());
    // The age is taken from the audio_files row where there is one. The dictations below have no
    // such row, so their own time decides, and a time that cannot be read counts as old.
    exec(db(), "UPDATE audio_files SET created_at=" + std::to_string(database::unix_now_secs() - 31 * 86400));
    auto fallback = record("no-row", "x", "2020-01-01T00:00:00+00:00");
    fallback.audio_path = "audio/no-row.wav";
    save(fallback);
    auto unreadable = record("bad-time", "x", "yesterday");
    unreadable.audio_path = "audio/bad-time.wav";
    save(unreadable);
    auto fresh = record("fresh", "x", database::now_rfc3339());
    fresh.audio_path = "audio/fresh.wav";
    save(fresh);
    put("fresh.wav");
    EXPECT_TRUE(run(std::nullopt));
    // The three are new-dictation, no-row and bad-time. The dictations themselves remain, since
    // this 30-day limit on audio applies even when retention is set to forever.
    EXPECT_EQ(n("SELECT COUNT(*) FROM dictations WHERE audio_path IS NULL"), 3);
    EXPECT_EQ(text_of(db(), "SELECT audio_path FROM dictations WHERE id='fresh'"), "audio/fresh.wav");
    EXPECT_FALSE(file("new-dictation.wav"));
    EXPECT_EQ(n("SELECT COUNT(*) FROM audio_files"), 0);
}

TEST_F(Maintenance, OldTrimmedCopiesAreDropped) {
    // The trimmed copy is stored just now, so it is the dictation's date of 2020 that makes it
    // old.
    save(record("old", "x", "2020-01-01T00:00:00+00:00"));
    ASSERT_TRUE(database::store_trimmed_audio("old", db(), "t").ok());
    EXPECT_TRUE(run(std::nullopt));
    EXPECT_EQ(n("SELECT COUNT(*) FROM lab_trimmed_audio"), 0);
    EXPECT_FALSE(file("old.trimmed.wav"));
}

TEST_F(Maintenance, VacuumOnlyWithFreePages) {
    EXPECT_FALSE(*database::vacuum_if_fragmented(db()));
    for (int i = 0; i < 50; ++i) save(record("d" + std::to_string(i), std::string(4000, 'x')));
    exec(db(), "DELETE FROM dictations");
    // Moves the deletions from the write-ahead log into the database file before the vacuum is
    // asked for.
    exec(db(), "PRAGMA wal_checkpoint(TRUNCATE)");
    EXPECT_TRUE(*database::vacuum_if_fragmented(db()));
    EXPECT_EQ(int_of(db(), "PRAGMA freelist_count"), 0);
    // The vacuum itself writes through the log, so an empty log shows that it was checkpointed and
    // truncated afterwards.
    EXPECT_EQ(fs::file_size(folder / "orvi-typing.db-wal"), 0u);
}

TEST_F(Maintenance, APruneIsCountedAsAChange) {
    EXPECT_FALSE(run(std::nullopt));
    // The last argument is a prune step that returns how many entries it removed. A count of 2
    // makes the run a change although nothing else was tidied, and an error from the step becomes
    // the error of the run, word for word.
    auto changed = database::run_background_maintenance(db(), std::nullopt, false,
                                                        [](database::DatabaseState&) -> Result<std::int64_t> { return 2; });
    EXPECT_TRUE(*changed);
    auto failed = database::run_background_maintenance(
        db(), std::nullopt, false, [](database::DatabaseState&) -> Result<std::int64_t> { return fail("prune failed"); });
    EXPECT_EQ(failed.error(), "prune failed");
}

}  // namespace
}  // namespace orvi::test
