// The commit of recognition results on the real history database: primary and secondary
// results by the revision rule, the job's idempotent commit, the fallbacks of recipe name and
// language, the term use counts of a first text (kept apart from the commit), and a process
// killed during commits leaving each dictation with the whole run or none.
#include "dictation_flow/detail/run_commit.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "../database/fixture.hpp"

namespace orvi::test {
namespace {

using dictation_flow::commit_transcription_run;
using dictation_flow::RunCommit;

// Fixed values apart from the text. The recipe id "direct" is also the name expected when a commit
// brings no usable recipe name.
transport::TranscribeResponse response(std::string text) {
    transport::TranscribeResponse r;
    r.text = std::move(text);
    r.recipe_id = "direct";
    r.slot = Slot::Transcription;
    r.credits_used = 1.5;
    r.total_ms = 640;
    return r;
}

// A commit without an operation id, so no job row is needed. Tests set is_local to turn it into a
// local run.
RunCommit cloud(std::string id, std::string text) {
    RunCommit c;
    c.dictation_id = std::move(id);
    c.response = response(std::move(text));
    c.duration_ms_sent = 1200;
    return c;
}

// A fixture on a real database. Most checks read the tables with SQL rather than through the
// returned dictation, so they see what was really stored.
struct Commit : OpenDatabase {
    // A stored recording without text, as the stop leaves it.
    void recorded(const std::string& id) { save(record(id, "")); }
    // For commits that must succeed. On an error it records the failure and returns an empty
    // dictation, so the test goes on without touching a missing value.
    database::Dictation commit(const RunCommit& c) {
        auto done = commit_transcription_run(db(), c);
        EXPECT_TRUE(done.ok()) << done.error();
        return done.ok() ? *done : database::Dictation{};
    }
    std::int64_t revision(const std::string& id) {
        return int_of(db(), "SELECT work_revision FROM dictations WHERE id='" + id + "'");
    }
    std::int64_t runs(const std::string& id, const std::string& source) {
        return int_of(db(), "SELECT COUNT(*) FROM dictation_runs WHERE dictation_id='" + id + "' AND recognition_source='" +
                                source + "'");
    }
    // The job row a commit with an operation id looks up. The base revision is the dictation's
    // revision when the job was made; comparing it with the present one shows whether the text was
    // edited since.
    void job(const std::string& id, const std::string& operation, std::int64_t base) {
        exec(db(), "INSERT INTO transcription_jobs(dictation_id,operation_id,account_key,audio_hash,request_json,"
                   "base_revision) VALUES('" + id + "','" + operation + "','sub:u1','h','{}'," + std::to_string(base) + ")");
    }
};

TEST_F(Commit, AFirstCloudResultBecomesTheText) {
    recorded("d1");
    // "world" is archived and occurs in the text, so its use must be counted and the archive mark
    // removed. "wor" is only the beginning of a word there and must stay at 0.
    exec(db(), "INSERT INTO dict_terms(term_key,term,origin,created_at,archived_at) VALUES"
               "('world','World','manual','t','2026-01-01T00:00:00+00:00'),('wor','Wor','manual','t',NULL)");
    RunCommit c = cloud("d1", "hello  WORLD");
    // Unusable values are corrected, not refused: a negative duration is stored as 0, and a recipe
    // name of blanks gives way to the response's id "direct".
    c.duration_ms_sent = -5;
    c.recipe_name = "   ";
    c.language = "";
    c.response.raw_response_json = "";
    const database::Dictation d = commit(c);
    // The text is stored as it came, with its double space and capitals. Only the search for terms
    // works on a normalised form.
    EXPECT_EQ(d.text, "hello  WORLD");
    EXPECT_EQ(d.duration_ms_sent, 0);
    EXPECT_EQ(d.recipe_name, "direct");
    EXPECT_EQ(d.language, "de");
    EXPECT_EQ(d.stages_json, "[]");
    EXPECT_EQ(revision("d1"), 1);
    EXPECT_EQ(runs("d1", "cloud"), 1);
    EXPECT_EQ(int_of(db(), "SELECT preferred_run_id=(SELECT id FROM dictation_runs WHERE recognition_source='cloud') "
                           "FROM dictations WHERE id='d1'"),
              1);
    // A stored title is kept (the recording's row has its provisional one).
    EXPECT_EQ(text_of(db(), "SELECT title FROM dictations WHERE id='d1'"), "Untitled dictation");
    EXPECT_EQ(int_of(db(), "SELECT COUNT(*) FROM lab_raw_responses"), 1);
    EXPECT_EQ(text_of(db(), "SELECT value FROM dict_state WHERE key='dictation_seq'"), "1");
    EXPECT_EQ(int_of(db(), "SELECT use_count FROM dict_terms WHERE term_key='world'"), 1);
    EXPECT_EQ(int_of(db(), "SELECT archived_at IS NULL FROM dict_terms WHERE term_key='world'"), 1);
    EXPECT_EQ(int_of(db(), "SELECT use_count FROM dict_terms WHERE term_key='wor'"), 0);
}

TEST_F(Commit, StagesAreWrittenCompactInTheirKeyOrder) {
    recorded("d2");
    RunCommit c = cloud("d2", "text");
    transport::TranscribeStage stage;
    stage.name = "asr";
    stage.kind = "transcribe";
    stage.model = "m";
    stage.provider = "p";
    stage.ms = 12;
    stage.text = "t";
    c.response.stages = {stage};
    // The comparison is exact to the byte, so key order and spacing count, and an error that was
    // never set must appear as null.
    EXPECT_EQ(commit(c).stages_json,
              R"([{"name":"asr","kind":"transcribe","model":"m","provider":"p","ms":12,"text":"t","error":null}])");
}

// The job was made at revision 0 and the dictation now stands at 2, so the result is secondary: it
// fills text_original and becomes the preferred run, while text and revision stay.
TEST_F(Commit, AJobWhoseDictationWasEditedKeepsTheEditAndPrefersTheRun) {
    recorded("d3");
    job("d3", "op-3", 0);
    exec(db(), "UPDATE dictations SET text='edited',work_revision=2 WHERE id='d3'");
    RunCommit c = cloud("d3", "from the cloud");
    c.operation_id = "op-3";
    const database::Dictation d = commit(c);
    EXPECT_EQ(d.text, "edited");
    EXPECT_EQ(d.text_original, "from the cloud");
    EXPECT_EQ(revision("d3"), 2);
    EXPECT_EQ(int_of(db(), "SELECT base_revision FROM dictation_runs WHERE recognition_source='cloud'"), 0);
    // The job must point to the same run that the dictation prefers. There is one job row, so the
    // join gives a single answer.
    EXPECT_EQ(int_of(db(), "SELECT committed_run_id=preferred_run_id FROM transcription_jobs, dictations "
                           "WHERE dictations.id='d3'"),
              1);
    EXPECT_FALSE(text_of(db(), "SELECT value FROM dict_state WHERE key='dictation_seq'")) << "not a first text";

    // The same operation again: nothing is written.
    const auto before = int_of(db(), "SELECT COUNT(*) FROM dictation_runs");
    // A job that already has its committed run returns the dictation as it stands, so a repeated
    // commit can't add a second run.
    EXPECT_EQ(commit(c).text, "edited");
    EXPECT_EQ(int_of(db(), "SELECT COUNT(*) FROM dictation_runs"), before);

    // An operation id without a job row is an error and not treated as a commit without a job.
    RunCommit missing = cloud("d3", "x");
    missing.operation_id = "op-unknown";
    EXPECT_EQ(commit_transcription_run(db(), missing).error(), "Query returned no rows");
}

TEST_F(Commit, ALocalRunDoesNotDisplaceAPreferredCloudRun) {
    recorded("d4");
    job("d4", "op-4", 0);
    RunCommit first = cloud("d4", "");  // a cloud run without text
    first.operation_id = "op-4";
    commit(first);
    const auto preferred = text_of(db(), "SELECT preferred_run_id FROM dictations WHERE id='d4'");
    ASSERT_TRUE(preferred);
    RunCommit local = cloud("d4", "local words");
    // The local words may fill the empty text, but the preferred run must remain the cloud's. Text
    // and preferred run are decided separately.
    local.is_local = true;
    const database::Dictation d = commit(local);
    EXPECT_EQ(d.text, "local words") << "no text and an unchanged revision: primary";
    EXPECT_EQ(runs("d4", "local"), 1);
    EXPECT_EQ(text_of(db(), "SELECT preferred_run_id FROM dictations WHERE id='d4'"), preferred);
}

TEST_F(Commit, ASecondResultForADictationWithTextCountsNoTerms) {
    recorded("d5");
    exec(db(), "INSERT INTO dict_terms(term_key,term,origin,created_at) VALUES('hallo','Hallo','manual','t')");
    commit(cloud("d5", "hallo welt"));
    // The second text contains "hallo" as well, so a wrong count would show as 2 instead of 1, and
    // the sequence would move on from 1.
    RunCommit again = cloud("d5", "hallo nochmal");
    again.is_local = true;
    const database::Dictation d = commit(again);
    EXPECT_EQ(d.text, "hallo welt");
    EXPECT_EQ(d.text_original, "hallo welt") << "the preferred cloud run stays the dictation's";
    EXPECT_EQ(runs("d5", "local"), 1);
    EXPECT_EQ(int_of(db(), "SELECT use_count FROM dict_terms"), 1);
    EXPECT_EQ(text_of(db(), "SELECT value FROM dict_state WHERE key='dictation_seq'"), "1");
}

TEST_F(Commit, AFailedTermCountNeverLosesTheFirstText) {
    recorded("d6");
    exec(db(), "INSERT INTO dict_state(key,value) VALUES('dictation_seq','41')");
    // The variants of "kaputt" can't be parsed, which makes the counting fail. "gut" does occur in
    // the text, so without a rollback its count would be 1 and the sequence 42.
    exec(db(), "INSERT INTO dict_terms(term_key,term,origin,created_at,variants_json) VALUES"
               "('gut','Gut','manual','t','[]'),('kaputt','Kaputt','manual','t','not json')");
    const database::Dictation d = commit(cloud("d6", "gut gemacht"));
    EXPECT_EQ(d.text, "gut gemacht");
    EXPECT_EQ(revision("d6"), 1);
    // The counts were rolled back as a whole, the result was not.
    EXPECT_EQ(text_of(db(), "SELECT value FROM dict_state WHERE key='dictation_seq'"), "41");
    EXPECT_EQ(int_of(db(), "SELECT use_count FROM dict_terms WHERE term_key='gut'"), 0);
}

TEST_F(Commit, RefusalsBeforeAnyWrite) {
    // The form of the id is checked before the dictation is looked up, so a malformed id and an
    // unknown one give different errors.
    EXPECT_EQ(commit_transcription_run(db(), cloud("bad id!", "x")).error(), "Invalid dictation id.");
    EXPECT_EQ(commit_transcription_run(db(), cloud("nobody", "x")).error(), "Dictation was not found.");
    EXPECT_EQ(int_of(db(), "SELECT COUNT(*) FROM dictation_runs"), 0);
}

TEST(TermUses, PhrasesMatchWholeWordsOfTheMatchForm) {
    struct Case {
        const char* text;
        const char* phrase;
        bool contained;
    };
    // In "Weltweit und Welt" the first hit lies inside a longer word, so the search must go on to
    // the second. "ß" is not equated with "ss", and a blank phrase matches nothing.
    for (const Case& c : {Case{"hello  WORLD", "world", true}, Case{"hello  WORLD", "wor", false},
                          Case{"Weltweit und Welt", "welt", true}, Case{"Weltweit", "welt", false},
                          Case{"Straße!", "STRASSE", false}, Case{"ÄRGER groß", "ärger", true}, Case{"x", "  ", false}}) {
        EXPECT_EQ(dictation_flow::text_contains_phrase(dictation_flow::match_form(c.text), c.phrase), c.contained)
            << c.text << " / " << c.phrase;
    }
}

TEST_F(Commit, AProcessKilledDuringCommitsLeavesWholeRunsOrNone) {
    constexpr int kDictations = 40;
    for (int i = 0; i < kDictations; ++i) recorded("k" + std::to_string(i));
    const std::filesystem::path path = folder.path();
    // Closes the parent's database before the fork, because an SQLite connection must not be
    // carried into a child process. The path is copied first so that the child can open its own.
    state.reset();
    int pipe_fds[2];
    ASSERT_EQ(::pipe(pipe_fds), 0);
    const pid_t child = ::fork();
    ASSERT_NE(child, -1);
    if (child == 0) {
        ::close(pipe_fds[0]);
        // The child leaves only through _exit, so it never returns into the test runner or runs
        // the parent's exit handlers. The codes 3 and 4 tell a failed open from a failed write.
        auto opened = database::open_dictation_database(path);
        if (!opened.ok()) ::_exit(3);
        for (int i = 0; i < kDictations; ++i) {
            const char tick = 'x';
            // The tick goes out before the commit, so tick number n proves only that the n-1
            // commits before it have returned. The child doesn't wait for an answer and goes on
            // committing.
            if (::write(pipe_fds[1], &tick, 1) != 1) ::_exit(4);
            (void)commit_transcription_run(**opened, cloud("k" + std::to_string(i), "text " + std::to_string(i)));
        }
        ::_exit(0);
    }
    ::close(pipe_fds[1]);
    char ticks[12];
    std::size_t got = 0;
    // A read may bring fewer bytes than asked for, hence the loop. The parent has closed its own
    // write end, so a child that dies early gives 0 here and fails the test instead of blocking
    // it.
    while (got < sizeof ticks) {
        const ssize_t n = ::read(pipe_fds[0], ticks + got, sizeof ticks - got);
        ASSERT_GT(n, 0);
        got += static_cast<std::size_t>(n);
    }
    ::kill(child, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ::close(pipe_fds[0]);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the child finished before the kill";

    // Opening the file again lets SQLite undo whatever transaction the kill interrupted, before
    // anything is checked.
    reopen();
    EXPECT_EQ(text_of(db(), "PRAGMA integrity_check"), "ok");
    int whole = 0;
    for (int i = 0; i < kDictations; ++i) {
        const std::string id = "k" + std::to_string(i);
        const auto text = text_of(db(), "SELECT text FROM dictations WHERE id='" + id + "'");
        const auto cloud_runs = runs(id, "cloud");
        // Only two states are allowed: no run, with empty text and revision 0, or exactly one run
        // with its own text and revision 1. Any mixture means that a commit was split.
        if (cloud_runs == 0) {
            EXPECT_EQ(text, "") << id;
            EXPECT_EQ(revision(id), 0) << id;
        } else {
            ++whole;
            EXPECT_EQ(cloud_runs, 1) << id;
            EXPECT_EQ(text, "text " + std::to_string(i)) << id;
            EXPECT_EQ(revision(id), 1) << id;
        }
    }
    // Twelve ticks were read and the last may have come before its commit, so 11 is the number
    // that must be there. Fewer than 40 shows that the kill came in the middle of the work.
    EXPECT_GE(whole, 11);
    EXPECT_LT(whole, kDictations);
}

}  // namespace
}  // namespace orvi::test
