// Database open: folders and version on a first start, start-up repairs of interrupted work
// and of dictionary state values, the per-connection revision counter, the poisoned lock, the
// write-ahead log's checkpoints beside the commits.
#include <gmock/gmock.h>

#include <fstream>

#include "fixture.hpp"
#include "support/eventually.hpp"

namespace orvi::test {
namespace {

TEST(Open, FirstStartCreatesFoldersAndACurrentFile) {
    orvi::testing::TempDir root;
    // Neither of the two folder levels exists yet, so the open has to create the whole path.
    const auto folder = root / "nested" / "de.orvi.typing";
    auto opened = database::open_dictation_database(folder);
    ASSERT_TRUE(opened.ok()) << opened.error();
    EXPECT_TRUE(std::filesystem::is_directory(folder / "audio"));
    EXPECT_TRUE(std::filesystem::exists(folder / "orvi-typing.db"));
    EXPECT_EQ(int_of(**opened, "PRAGMA user_version"), 30);
    EXPECT_EQ(text_of(**opened, "PRAGMA journal_mode"), "wal");
    // SQLite leaves foreign keys off unless a connection turns them on, so this shows that the
    // open did it.
    EXPECT_EQ(int_of(**opened, "PRAGMA foreign_keys"), 1);
    EXPECT_EQ(int_of(**opened, "SELECT COUNT(*) FROM sqlite_master WHERE name='dictations_created_at'"), 1);
}

// A database file that is missing or empty beside stored recordings means the index was
// lost: the start keeps the recordings, and so does the next, with its database in place.
TEST(Open, ANewDatabaseBesideRecordingsKeepsThem) {
    namespace fs = std::filesystem;
    for (const bool empty_file : {false, true}) {
        SCOPED_TRACE(empty_file ? "empty file" : "no file");
        orvi::testing::TempDir root;
        const auto folder = root / "de.orvi.typing";
        fs::create_directories(folder / "audio");
        // The temporary stream closes at the end of the statement, so the content is on disk
        // before the database is opened.
        std::ofstream(folder / "audio" / "a.ogg") << "OggS a";
        std::ofstream(folder / "audio" / "b.wav") << "RIFF b";
        if (empty_file) std::ofstream(folder / "orvi-typing.db");
        {
            // The inner block closes the first database before the second start. That start finds
            // a database file with no rows for the two recordings, and this must not make them
            // count as leftovers.
            auto opened = database::open_dictation_database(folder);
            ASSERT_TRUE(opened.ok()) << opened.error();
        }
        EXPECT_TRUE(fs::exists(folder / "audio" / "a.ogg"));
        EXPECT_TRUE(fs::exists(folder / "audio" / "b.wav"));
        auto again = database::open_dictation_database(folder);
        ASSERT_TRUE(again.ok()) << again.error();
        EXPECT_TRUE(fs::exists(folder / "audio" / "a.ogg"));
        EXPECT_TRUE(fs::exists(folder / "audio" / "b.wav"));
    }
}

// Commits never copy the log into the file themselves; the checkpoint thread does, so the log
// starts over instead of growing with every write.
TEST(Open, TheWriteAheadLogIsCheckpointedBesideTheCommits) {
    orvi::testing::TempDir root;
    auto opened = database::open_dictation_database(root / "de.orvi.typing");
    ASSERT_TRUE(opened.ok()) << opened.error();
    database::DatabaseState& state = **opened;
    ASSERT_TRUE(state.checkpointer);
    // Zero turns off SQLite's own checkpoints, which would otherwise run inside a commit.
    EXPECT_EQ(int_of(state, "PRAGMA wal_autocheckpoint"), 0);
    const std::int64_t page_size = int_of(state, "PRAGMA page_size");
    exec(state, "CREATE TABLE bulk(x BLOB)");
    // About 4 pages a row: 40 rounds write four times the checkpoint mark into the log.
    constexpr int kRounds = 40;
    // One round writes about a tenth of the checkpoint mark, so 40 rounds come to about four
    // marks. A blob of three pages and 100 bytes cannot fit into three pages: with pages of 4,096
    // bytes it has 12,388.
    const int rows = database::kWalCheckpointPages / 10 / 4;
    for (int round = 0; round < kRounds; ++round) {
        exec(state, "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<" + std::to_string(rows) +
                        ") INSERT INTO bulk SELECT randomblob(" + std::to_string(3 * page_size + 100) + ") FROM n");
        // Waiting until the thread is idle keeps the next round from writing on while a checkpoint
        // is under way. Without the wait, the size of the log would depend on timing.
        ASSERT_TRUE(orvi::testing::eventually([&] { return !state.checkpointer->busy(); }));
    }
    // Four marks are written only roughly, so three finished checkpoints are enough.
    EXPECT_GE(state.checkpointer->completed(), 3u);
    EXPECT_EQ(int_of(state, "SELECT COUNT(*) FROM bulk"), kRounds * rows);
    const auto log_bytes = std::filesystem::file_size(root / "de.orvi.typing" / "orvi-typing.db-wal");
    // Each page in the log has a frame header of 24 bytes. The bound allows 1.3 marks, while a log
    // that never started over would hold about four. Multiplying by 13 before dividing by 10 keeps
    // the integer arithmetic from rounding the factor down to 1.
    EXPECT_LT(log_bytes, static_cast<std::uintmax_t>((database::kWalCheckpointPages * 13 / 10) * (page_size + 24)));
}

TEST(Open, AFolderThatCannotBeCreatedFailsWithTheSystemText) {
    // A plain file stands where a parent folder is needed, so creating the folder below it fails.
    orvi::testing::TempDir root;
    { std::ofstream(root / "file") << "x"; }
    auto opened = database::open_dictation_database(root / "file" / "sub");
    ASSERT_FALSE(opened.ok());
    EXPECT_THAT(opened.error(), ::testing::HasSubstr("Not a directory"));
}

// One row as it was left when the app ended, and the error code expected after the next start. An
// empty expect_code means that the column is NULL.
struct RepairCase {
    const char* name;
    const char* error_code;     // NULL when none
    const char* error_message;  // NULL when none
    const char* text;
    bool open_job;
    std::optional<std::string> expect_code;
};

class Repairs : public OpenDatabase, public ::testing::WithParamInterface<RepairCase> {};

TEST_P(Repairs, InterruptedTranscriptionsAreMarked) {
    const auto& c = GetParam();
    auto d = record("d1", c.text);
    save(d);
    // Writes an SQL text or the word NULL. Apostrophes are not doubled, so the values in the table
    // must not contain any.
    auto quote = [](const char* v) { return v ? "'" + std::string(v) + "'" : std::string("NULL"); };
    exec(db(), "UPDATE dictations SET error_code=" + quote(c.error_code) + ",error_message=" + quote(c.error_message));
    if (c.open_job)
        exec(db(), "INSERT INTO transcription_jobs(dictation_id,operation_id,account_key,audio_hash,request_json) "
                   "VALUES('d1','op','a','h','{}')");
    // The repairs run while the database is being opened, so closing and opening it is the step
    // under test.
    reopen();
    EXPECT_EQ(text_of(db(), "SELECT error_code FROM dictations WHERE id='d1'"), c.expect_code);
    // Repaired rows lose their message; an unrelated failure keeps it.
    EXPECT_EQ(text_of(db(), "SELECT error_message FROM dictations WHERE id='d1'"),
              c.expect_code == "internal" ? std::optional<std::string>(c.error_message) : std::nullopt);
}

// The repair recognises the old form by this message together with the code "internal", so the
// text has to stay exactly as it is.
constexpr const char* kOld =
    "Die Transkription wurde unterbrochen. Bereits verarbeitete Abschnitte bleiben beim Fortsetzen erhalten.";

// Whether text was stored decides the outcome. An open job is marked as interrupted only if the
// text is blank, and two spaces count as blank. An old-form row becomes "interrupted" without text
// and loses its error with text. "boom" is a different internal failure and stays as it is.
INSTANTIATE_TEST_SUITE_P(
    Open, Repairs,
    ::testing::Values(RepairCase{"OpenJobBlankText", nullptr, nullptr, "  ", true, "interrupted"},
                      RepairCase{"OpenJobWithText", nullptr, nullptr, "hello", true, std::nullopt},
                      RepairCase{"NoJob", nullptr, nullptr, "", false, std::nullopt},
                      RepairCase{"OldFormBlank", "internal", kOld, "", false, "interrupted"},
                      RepairCase{"OldFormWithText", "internal", kOld, "hello", false, std::nullopt},
                      RepairCase{"OtherInternal", "internal", "boom", "", false, "internal"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(OpenDatabase, TooShortRecordingsAndTheReviewLockDoNotSurviveARestart) {
    save(record("short", ""));
    save(record("kept", "x"));
    exec(db(), "UPDATE dictations SET error_code='audio_too_short' WHERE id='short'");
    // A review left open by the previous run would block new ones, since nobody is left to finish
    // it.
    exec(db(), "INSERT INTO dict_state(key,value) VALUES('active_review','{\"id\":\"r\",\"kind\":\"corrections\"}')");
    reopen();
    EXPECT_EQ(int_of(db(), "SELECT COUNT(*) FROM dictations"), 1);
    // The learning work that belongs to the removed recording has to go with it.
    EXPECT_EQ(int_of(db(), "SELECT COUNT(*) FROM dict_learning_work WHERE dictation_id='short'"), 0);
    EXPECT_EQ(int_of(db(), "SELECT COUNT(*) FROM dict_state WHERE key='active_review'"), 0);
}

struct StateCase {
    const char* key;
    const char* stored;
    const char* expected;  // compact JSON after the open
};

class StateRepairs : public OpenDatabase, public ::testing::WithParamInterface<StateCase> {};

TEST_P(StateRepairs, RunningStatusesAreClosed) {
    const auto& c = GetParam();
    {
        // The block releases the lock before the database is closed and opened again.
        auto guard = database::lock_dictation_db(db());
        ASSERT_TRUE(dictionary::set_dict_state_value(**guard, c.key, c.stored).ok());
    }
    reopen();
    auto stored = text_of(db(), std::string("SELECT value FROM dict_state WHERE key='") + c.key + "'");
    ASSERT_TRUE(stored);
    // Both sides go through the same parser and writer, so differences in spacing do not count.
    EXPECT_EQ(json::compact(*json::parse(*stored)), json::compact(*json::parse(c.expected)));
}

// Each key has its own running status: "watching", "armed" and "running". Only that one is closed,
// and other fields such as n and at are kept. A finished status, a value that is not an object and
// "checking" under last_outcome stay unchanged.
INSTANTIATE_TEST_SUITE_P(
    Open, StateRepairs,
    ::testing::Values(
        StateCase{"last_post_read_status", R"({"status":"watching","n":1})",
                  R"({"status":"stopped","reason":"app_restarted","n":1})"},
        StateCase{"last_post_read_status", R"({"status":"failed"})", R"({"status":"failed"})"},
        StateCase{"last_post_read_status", R"([1,2])", R"([1,2])"},
        StateCase{"last_collection", R"({"status":"armed"})",
                  R"({"status":"failed","error":"Text analysis was interrupted by an app restart."})"},
        StateCase{"last_outcome", R"({"status":"checking"})", R"({"status":"checking"})"},
        StateCase{"last_outcome", R"({"status":"running","at":"t"})",
                  R"({"status":"failed","at":"t","modelError":"Wörterbuchprüfung wurde unterbrochen. Eine erneute Prüfung muss ausdrücklich gestartet werden."})"}));

// A status that is not JSON is repaired, never a reason the history cannot open.
TEST_F(OpenDatabase, UnreadableStateValueIsRepairedAtTheOpen) {
    exec(db(), "INSERT INTO dict_state(key,value) VALUES('last_collection','not json')");
    // Lets go of the old database first and then opens it directly instead of through reopen(), so
    // that a failed open shows its error text.
    state.reset();
    auto opened = database::open_dictation_database(folder.path());
    ASSERT_TRUE(opened.ok()) << opened.error();
    // Gives the new database back to the fixture, because db() reads from there.
    state = *opened;
    EXPECT_EQ(text_of(db(), "SELECT value FROM dict_state WHERE key='last_collection'"),
              R"({"error":"Text analysis was interrupted by an app restart.","status":"failed"})");
}

TEST_F(OpenDatabase, RevisionCountsTermChangesButNotUseCounts) {
    exec(db(), "INSERT INTO dict_terms(term_key,term,origin,created_at) VALUES('a','A','manual','t'),('b','B','manual','t')");
    // Use counts change with ordinary dictation; if they counted, the revision would move although
    // the terms are the same.
    exec(db(), "UPDATE dict_terms SET use_count=use_count+1,last_used_at='u' WHERE term_key='a'");
    exec(db(), "UPDATE dict_terms SET origin='manual' WHERE term_key='a'");  // no real change
    exec(db(), "DELETE FROM dict_terms WHERE term_key='b'");
    // One statement inserted two rows: 2, one delete: 3.
    EXPECT_EQ(int_of(db(), "SELECT revision FROM action_dictionary_revision"), 3);
    // Archiving changes which terms are in use, so it counts like an insert or a delete.
    exec(db(), "UPDATE dict_terms SET archived_at='now' WHERE term_key='a'");
    EXPECT_EQ(int_of(db(), "SELECT revision FROM action_dictionary_revision"), 4);
    reopen();
    // The counter belongs to the connection and starts again at 0, so a revision kept from before
    // a restart must not be compared with a new one.
    EXPECT_EQ(int_of(db(), "SELECT revision FROM action_dictionary_revision"), 0);
}

TEST_F(OpenDatabase, APoisonedLockAnswersItsText) {
    {
        auto guard = database::lock_dictation_db(db());
        ASSERT_TRUE(guard.ok());
        // The mark outlives this guard: the block releases the lock, yet the next attempt to take
        // it fails.
        guard->poison();
    }
    auto again = database::lock_dictation_db(db());
    ASSERT_FALSE(again.ok());
    EXPECT_EQ(again.error(), "Dictation database mutex poisoned.");
    // The listing passes the lock's error on unchanged instead of answering with an empty page.
    auto listed = database::list_dictations_page(db(), std::nullopt, std::nullopt, std::nullopt);
    ASSERT_FALSE(listed.ok());
    EXPECT_EQ(listed.error(), "Dictation database mutex poisoned.");
}

}  // namespace
}  // namespace orvi::test
