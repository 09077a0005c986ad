// Record store, learning queue, title and reference edits, deletions and the export risk.
#include <gmock/gmock.h>

#include "fixture.hpp"
#include "base/managed_state.hpp"

namespace orvi::test {
namespace {

using ::testing::HasSubstr;

// Saves, edits and deletes dictations through the database functions, then reads the tables back
// with plain SQL to see what was really written. A save touches several tables together: the
// dictation, its recognition runs and the learning work waiting on it. Revision numbers tie these
// together: a changed text raises the working revision, and insert results and replacements are
// checked against it. Tests often set a column by SQL between two calls, so that a later write, or
// its absence, becomes visible.
class Store : public OpenDatabase {
protected:
    std::int64_t n(const std::string& sql) { return int_of(db(), sql); }
    std::optional<std::string> t(const std::string& sql) { return text_of(db(), sql); }
};

TEST_F(Store, NewDictationGetsTitleRunRevisionAndWork) {
    save(record("d1", "  one two three four five six seven eight  "));
    // The text is trimmed and its first seven words make the title; the eighth is left off.
    EXPECT_EQ(t("SELECT title FROM dictations"), "one two three four five six seven");
    EXPECT_EQ(n("SELECT COUNT(*) FROM dictation_runs"), 1);
    EXPECT_EQ(n("SELECT work_revision FROM dictations"), 1);
    // The inner query is a single value because there is just one run, and both pointers of the
    // dictation must name it.
    EXPECT_EQ(n("SELECT COUNT(*) FROM dictations WHERE selected_run_id=preferred_run_id AND selected_run_id="
                "(SELECT id FROM dictation_runs)"), 1);
    EXPECT_EQ(n("SELECT error_message IS NULL FROM dictations"), 1);
    EXPECT_EQ(n("SELECT revision FROM dict_learning_work WHERE dictation_id='d1'"), 1);
    EXPECT_THAT(*t("SELECT id FROM dictation_runs"), ::testing::StartsWith("run-d1-"));
}

TEST(Titles, ProvisionalTitleRules) {
    EXPECT_EQ(database::provisional_dictation_title("   "), "Untitled dictation");
    // A single word longer than the limit is cut at 120 characters, since there is no word
    // boundary to stop at.
    EXPECT_EQ(database::provisional_dictation_title(std::string(130, 'a')), std::string(120, 'a'));
    // Any white space between words, here a no-break space and a tab, becomes one plain space.
    EXPECT_EQ(database::provisional_dictation_title("ä\u00a0b\tc"), "ä b c");
}

TEST_F(Store, BlankTextStartsAtRevisionZero) {
    save(record("d1", " "));
    EXPECT_EQ(t("SELECT title FROM dictations"), "Untitled dictation");
    // Revision 0 marks a dictation without text; the first save of a real text gives 1.
    EXPECT_EQ(n("SELECT work_revision FROM dictations"), 0);
}

TEST_F(Store, SavingTheSameRecordTwiceRewritesInPlace) {
    auto d = record("d1", "hello world");
    save(d);
    // Set far back so that the second save shows: the activity time must move although text, run
    // and revisions stay the same.
    exec(db(), "UPDATE dictations SET last_activity_at=1");
    save(d);
    EXPECT_EQ(n("SELECT COUNT(*) FROM dictation_runs"), 1);
    EXPECT_EQ(n("SELECT work_revision FROM dictations"), 1);
    EXPECT_GT(n("SELECT last_activity_at FROM dictations"), 1);
    // An unchanged text does not queue the dictation for learning again, otherwise this would be
    // 2.
    EXPECT_EQ(n("SELECT revision FROM dict_learning_work"), 1);
}

TEST_F(Store, AnEditedTextRewritesTheSelectedRunAndRequeues) {
    auto d = record("d1", "hello world");
    save(d);
    exec(db(), "UPDATE dictations SET insert_result='inserted'");
    // Only `text` changes while `text_original` keeps its value, so the save counts as an edit of
    // the same recognition and rewrites its run. The next test changes both and gets a second run.
    d.text = "hello there";
    save(d);
    EXPECT_EQ(n("SELECT COUNT(*) FROM dictation_runs"), 1);
    EXPECT_EQ(t("SELECT text FROM dictation_runs"), "hello there");
    EXPECT_EQ(n("SELECT work_revision FROM dictations"), 2);
    // The stored result spoke of the old text, so it falls back to `none` once the text differs.
    EXPECT_EQ(t("SELECT insert_result FROM dictations"), "none");
    EXPECT_EQ(n("SELECT revision FROM dict_learning_work"), 2);
}

TEST_F(Store, ANewRecognitionAddsAPreferredRunAndKeepsTheTitle) {
    auto d = record("d1", "hello world");
    save(d);
    // A title set by hand must survive the new recognition, whose own words would give another
    // title.
    ASSERT_TRUE(*database::rename_dictation_row(db(), "d1", "My title"));
    d.text = "other words";
    d.text_original = "other words";
    save(d);
    EXPECT_EQ(n("SELECT COUNT(*) FROM dictation_runs"), 2);
    EXPECT_EQ(t("SELECT title FROM dictations"), "My title");
    EXPECT_EQ(n("SELECT work_revision FROM dictations"), 2);
    // The join finds a row only if the new run is both selected and preferred; moving just one of
    // the two pointers gives 0.
    EXPECT_EQ(n("SELECT COUNT(*) FROM dictations d JOIN dictation_runs r ON r.id=d.selected_run_id AND "
                "r.id=d.preferred_run_id WHERE r.text='other words'"), 1);
}

TEST_F(Store, AudioPathIsKeptWhenAbsentAndTargetAppIsCleared) {
    auto d = record("d1", "x");
    d.audio_path = "audio/d1.ogg";
    d.target_app = "editor";
    d.source_file = "/tmp/in.wav";
    save(d);
    // All three fields are emptied alike, but the second save treats them differently: a missing
    // audio path or source file leaves the stored value, while a missing target app overwrites it
    // with NULL.
    d.audio_path.reset();
    d.target_app.reset();
    d.source_file.reset();
    save(d);
    EXPECT_EQ(t("SELECT audio_path FROM dictations"), "audio/d1.ogg");
    EXPECT_EQ(t("SELECT source_file FROM dictations"), "/tmp/in.wav");
    EXPECT_EQ(t("SELECT target_app FROM dictations"), std::nullopt);
}

TEST_F(Store, InvalidRecordsWriteNothing) {
    auto bad_id = record("a/b", "x");
    EXPECT_EQ(database::save_dictation_record(db(), bad_id).error(), "Invalid dictation id.");
    auto bad_audio = record("d1", "x");
    // The path starts in the right folder but contains `..`, so checking only its beginning would
    // let it through.
    bad_audio.audio_path = "audio/../x.ogg";
    EXPECT_EQ(database::save_dictation_record(db(), bad_audio).error(), "Invalid audio path.");
    EXPECT_EQ(n("SELECT COUNT(*) FROM dictations"), 0);
}

TEST_F(Store, InsertResultsRespectTheWorkingRevision) {
    save(record("d1", "hello"));
    auto r = [&](const char* result, std::optional<std::int64_t> rev, std::optional<std::string> text = std::nullopt) {
        return database::store_dictation_insert_result(db(), "d1", result, std::nullopt, text, rev);
    };
    // The result name is checked against the known ones before the row is changed, as the later
    // `none` shows.
    EXPECT_EQ(r("pasted", std::nullopt).error(), "Invalid dictation insert result.");
    // A stale confirmed insertion records the confirmation but not the displayed result.
    EXPECT_TRUE(*r("inserted", 7, "hello old"));
    EXPECT_EQ(t("SELECT insert_result FROM dictations"), "none");
    EXPECT_EQ(n("SELECT confirmed_insert_revision FROM dictations"), 7);
    EXPECT_EQ(t("SELECT confirmed_insert_text FROM dictations"), "hello old");
    // Revision 7 does not match the working revision 1, and a failure confirms nothing, so the
    // call stores nothing and returns false. Only `inserted` is still worth recording when stale.
    EXPECT_FALSE(*r("failed", 7));
    EXPECT_TRUE(*r("dispatched", 1));
    EXPECT_EQ(t("SELECT insert_result FROM dictations"), "dispatched");
    // No text was passed this time, so the dictation's current text replaces `hello old`.
    EXPECT_EQ(t("SELECT confirmed_insert_text FROM dictations"), "hello");
}

TEST_F(Store, AReplacementSpeaksOnlyForTheCurrentText) {
    save(record("d1", "hello"));
    EXPECT_EQ(*database::replacement_work_revision(db(), "d1", "hello"), 1);
    auto d = record("d1", "hello edited");
    save(d);
    // The text no longer matches the stored one, so the replacement is called off instead of
    // getting revision 2, which belongs to other words.
    EXPECT_EQ(database::replacement_work_revision(db(), "d1", "hello").error(), "cancelled");
    EXPECT_EQ(*database::replacement_work_revision(db(), "d1", "hello edited"), 2);
    // A well-formed id without a row counts as cancelled too, while a malformed id gets an error
    // of its own.
    EXPECT_EQ(database::replacement_work_revision(db(), "gone", "x").error(), "cancelled");
    EXPECT_EQ(database::replacement_work_revision(db(), "a b", "x").error(), "Invalid dictation id.");
}

TEST_F(Store, ConfirmedInsertTextThroughTheManagedState) {
    ManagedState app;
    // Asking before the database state is managed gives an error, not a `false` that would read as
    // "nothing inserted".
    EXPECT_FALSE(database::has_confirmed_insert_text(app, "d1").ok());
    app.manage(state);
    save(record("d1", "hello"));
    EXPECT_FALSE(*database::has_confirmed_insert_text(app, "d1"));
    ASSERT_TRUE(*database::store_dictation_insert_result(db(), "d1", "inserted", std::nullopt, std::nullopt, std::nullopt));
    EXPECT_TRUE(*database::has_confirmed_insert_text(app, "d1"));
}

// --- learning queue --------------------------------------------------------------------------

class Queue : public Store {
protected:
    // Queues directly, without a save, so that a test controls the correction and the reset flag
    // itself. The caller of `queue_dictation_learning_work` must hold the database lock, which the
    // guard does until the call returns.
    Status queue(std::optional<std::string> correction, bool reset) {
        auto guard = database::lock_dictation_db(db());
        return database::queue_dictation_learning_work(**guard, "d1", correction, reset);
    }
    void hit(const std::string& key, const std::string& signal, const std::string& observed,
             const std::string& suggested) {
        // `OR IGNORE` lets several hits share one candidate. It starts as `proposed`, so a test
        // can see it lose that standing along with its last hit.
        exec(db(), "INSERT OR IGNORE INTO dict_candidates(term_key,display_term,first_seen_at,last_seen_at,state) VALUES('" +
                       key + "','" + suggested + "','t','t','proposed')");
        exec(db(), "INSERT INTO dict_candidate_hits(term_key,dictation_id,signal,observed,suggested,points,created_at,"
                   "variants_json) VALUES('" + key + "','d1','" + signal + "','" + observed + "','" + suggested +
                       "',3.0,'t','[\"" + observed + "\"]')");
    }
};

TEST_F(Queue, WrittenEntriesNeverFeedLearning) {
    auto d = record("d1", "x");
    d.source = database::DictationSource::Written;
    save(d);
    EXPECT_EQ(n("SELECT COUNT(*) FROM dict_learning_work"), 0);
    // Even a direct call with reset adds no row, so the exclusion sits in the queueing itself and
    // not only in the save.
    ASSERT_TRUE(queue(std::nullopt, true).ok());
    EXPECT_EQ(n("SELECT COUNT(*) FROM dict_learning_work"), 0);
}

TEST_F(Queue, RequeueingCountsRevisionsAndPendingSince) {
    save(record("d1", "x"));
    const std::string c = R"({"original":"a","corrected":"b","source":"inapp"})";
    ASSERT_TRUE(queue(c, false).ok());
    ASSERT_TRUE(queue(c, false).ok());
    // The save made revision 1 and each call adds one, even though the second brings the same
    // correction.
    EXPECT_EQ(n("SELECT revision FROM dict_learning_work"), 3);
    EXPECT_EQ(n("SELECT processed_revision+reviewed_revision FROM dict_learning_work"), 0);
    EXPECT_EQ(t("SELECT correction_json FROM dict_learning_work"), c);
    // Awaiting review: pending_since stays; fully reviewed: it restarts.
    exec(db(), "UPDATE dict_learning_work SET pending_since='old'");
    ASSERT_TRUE(queue(c, false).ok());
    EXPECT_EQ(t("SELECT pending_since FROM dict_learning_work"), "old");
    // Setting the reviewed revision equal to the current one means nothing is waiting, so the next
    // queueing starts a new waiting period.
    exec(db(), "UPDATE dict_learning_work SET reviewed_revision=revision,pending_since='old'");
    ASSERT_TRUE(queue(c, false).ok());
    EXPECT_NE(t("SELECT pending_since FROM dict_learning_work"), "old");
}

TEST_F(Queue, ResetClearsCorrectionActionAndReviewedPairs) {
    save(record("d1", "x"));
    exec(db(), "UPDATE dict_learning_work SET correction_json='{}',action_json='{}'");
    exec(db(), "INSERT INTO dict_review_attempts VALUES('d1','k1',1,'chip'),('d1','k2',1,'inapp')");
    ASSERT_TRUE(queue(R"({"original":"a","corrected":"b","source":"inapp"})", false).ok());
    EXPECT_EQ(n("SELECT COUNT(*) FROM dict_review_attempts WHERE reviewed_source IS NULL"), 1);  // inapp only
    // A new correction without reset leaves the stored action alone; only the reset below clears
    // it.
    EXPECT_EQ(t("SELECT action_json FROM dict_learning_work"), "{}");
    ASSERT_TRUE(queue(std::nullopt, true).ok());
    EXPECT_EQ(n("SELECT COUNT(*) FROM dict_review_attempts WHERE reviewed_source IS NULL"), 2);
    // Each `IS NULL` gives 0 or 1, so the sum is 2 only if both columns were cleared.
    EXPECT_EQ(n("SELECT (correction_json IS NULL) + (action_json IS NULL) FROM dict_learning_work"), 2);
}

TEST_F(Queue, ACorrectionDropsTheHitsItNoLongerSupports) {
    save(record("d1", "ask Florbin today"));
    hit("florben", "inapp", "Florbin", "Florben");
    hit("zorg", "edit", "Zork", "Zorg");
    hit("other", "overview", "Othr", "Other");
    // The correction turns Florbin into Florben, which is just what the first hit observed and
    // suggested. Nothing in it turns Zork into Zorg, so that hit goes.
    ASSERT_TRUE(queue(R"({"original":"ask Florbin today","corrected":"ask Florben today","source":"inapp"})", false).ok());
    EXPECT_EQ(n("SELECT COUNT(*) FROM dict_candidate_hits WHERE term_key='florben'"), 1);
    EXPECT_EQ(n("SELECT COUNT(*) FROM dict_candidate_hits WHERE term_key='zorg'"), 0);
    EXPECT_EQ(n("SELECT COUNT(*) FROM dict_candidate_hits WHERE term_key='other'"), 1);  // not a correction signal
    // The unsupported proposal lost its last hit: back to watching, then removed by the recompute.
    EXPECT_EQ(n("SELECT COUNT(*) FROM dict_candidates WHERE term_key='zorg'"), 0);
    // A correction past the size limit supports nothing.
    std::string big(5000, 'x');
    // The same word pair is present, but 5000 extra characters push the correction past the limit,
    // so even the `florben` hit is dropped.
    ASSERT_TRUE(queue(R"({"original":"ask Florbin today","corrected":"ask Florben today )" + big + R"(","source":"inapp"})",
                      false).ok());
    EXPECT_EQ(n("SELECT COUNT(*) FROM dict_candidate_hits WHERE signal IN ('inapp','edit')"), 0);
}

TEST_F(Queue, AnUnreadableCorrectionFailsTheQueueing) {
    save(record("d1", "x"));
    // Malformed JSON must come back as an error status with the parser's message, not leave the
    // call as an exception.
    auto status = queue("{oops", false);
    ASSERT_FALSE(status.ok());
    EXPECT_THAT(status.error(), HasSubstr("parse error"));
}

TEST_F(Queue, AFailingQueueRollsTheWholeSaveBack) {
    save(record("d1", "x"));
    // The first save has already inserted the work row, so only the second, which updates it,
    // meets the trigger. Creating it earlier would not change that, as it fires on updates alone.
    exec(db(), "CREATE TRIGGER no_work BEFORE UPDATE ON dict_learning_work BEGIN SELECT RAISE(ABORT,'queue refused'); END");
    auto d = record("d1", "changed");
    auto saved = database::save_dictation_record(db(), d);
    ASSERT_FALSE(saved.ok());
    EXPECT_EQ(saved.error(), "queue refused");
    // The new text was part of the same transaction as the refused queue update, so the old text
    // must still be there.
    EXPECT_EQ(t("SELECT text FROM dictations"), "x");
}

// --- edits -----------------------------------------------------------------------------------

TEST_F(Store, RenameTrimsAndBoundsTheTitle) {
    save(record("d1", "x"));
    const char* message = "Dictation title must contain between 1 and 200 characters.";
    EXPECT_EQ(database::rename_dictation_row(db(), "d1", "   ").error(), message);
    EXPECT_EQ(database::rename_dictation_row(db(), "d1", std::string(201, 'a')).error(), message);
    std::string umlauts;
    for (int i = 0; i < 200; ++i) umlauts += "ä";  // 200 characters, 400 bytes
    // The limit counts characters; counting bytes would refuse this title at 400.
    EXPECT_TRUE(*database::rename_dictation_row(db(), "d1", umlauts));
    EXPECT_TRUE(*database::rename_dictation_row(db(), "d1", "  New  "));
    EXPECT_EQ(t("SELECT title||'/'||title_kind FROM dictations"), "New/manual");
    // An unknown id is no error: nothing was renamed, so the answer is false.
    EXPECT_FALSE(*database::rename_dictation_row(db(), "nope", "x"));
}

TEST_F(Store, ModelTitlesOnlyReplaceProvisionalTitlesOfGoodDictations) {
    save(record("ok", "text"));
    save(record("manual", "text"));
    ASSERT_TRUE(*database::rename_dictation_row(db(), "manual", "Mine"));
    auto failed = record("failed", "text");
    failed.error_code = "internal";
    save(failed);
    save(record("blank", "  "));
    EXPECT_TRUE(*database::set_model_title(db(), "ok", "Model"));
    // The first model title ended the provisional state, so a second one finds nothing to replace.
    EXPECT_FALSE(*database::set_model_title(db(), "ok", "Again"));
    // Each id is refused for its own reason: a title set by hand, an error code, and a text of
    // blanks.
    for (const char* id : {"manual", "failed", "blank"}) EXPECT_FALSE(*database::set_model_title(db(), id, "Model")) << id;
}

TEST_F(Store, ReferenceTextIsTrimmedAndBounded) {
    save(record("d1", "x"));
    // With its two spaces the input is 200002 characters long and passes only because it is
    // trimmed before being measured.
    EXPECT_TRUE(*database::set_reference_text(db(), "d1", " " + std::string(200000, 'r') + " "));
    EXPECT_EQ(n("SELECT length(reference_text) FROM dictations"), 200000);
    EXPECT_EQ(database::set_reference_text(db(), "d1", std::string(200001, 'r')).error(),
              "Reference text must contain between 1 and 200000 characters.");
}

TEST_F(Store, DeletingADictationRemovesEverythingThatDependsOnIt) {
    save(record("d1", "x"));
    exec(db(), "INSERT INTO lab_raw_responses SELECT id,'{}' FROM dictation_runs");
    exec(db(), "INSERT INTO lab_exported_dictations VALUES('d1','t')");
    exec(db(), "INSERT INTO transcription_jobs(dictation_id,operation_id,account_key,audio_hash,request_json,"
               "committed_run_id) VALUES('d1','op','a','h','{}','r')");
    // The chunk refers to the job's operation id and not to the dictation, so it can only
    // disappear by way of the job.
    exec(db(), "INSERT INTO transcription_chunks(operation_id,chunk_id) VALUES('op','c1')");
    exec(db(), "INSERT INTO dict_review_attempts VALUES('d1','k',1,NULL)");
    exec(db(), "INSERT INTO dict_overview_progress(dictation_id,revision) VALUES('d1','1')");
    exec(db(), "INSERT INTO dict_candidates(term_key,display_term,first_seen_at,last_seen_at) VALUES('k','K','t','t')");
    exec(db(), "INSERT INTO dict_candidate_hits(term_key,dictation_id,signal,observed,points,created_at) VALUES"
               "('k','d1','inapp','o',1,'t')");
    EXPECT_TRUE(*database::delete_dictation_row(db(), "d1"));
    for (const char* table : {"dictations", "dictation_runs", "lab_raw_responses", "lab_exported_dictations",
                              "transcription_jobs", "transcription_chunks", "dict_learning_work",
                              "dict_review_attempts", "dict_overview_progress"}) {
        EXPECT_EQ(n(std::string("SELECT COUNT(*) FROM ") + table), 0) << table;
    }
    // The hit outlives its dictation, so code reading hits cannot assume that the dictation still
    // exists.
    EXPECT_EQ(n("SELECT COUNT(*) FROM dict_candidate_hits"), 1);  // no foreign key
    EXPECT_FALSE(*database::delete_dictation_row(db(), "d1"));
    EXPECT_EQ(database::delete_dictation_row(db(), "").error(), "Invalid dictation id.");
}

TEST_F(Store, DeleteAllEmptiesHistoryLabStateAndChatTables) {
    // With no history to delete the call succeeds and returns false.
    EXPECT_FALSE(*database::delete_all_history(db()));
    save(record("d1", "x"));
    exec(db(), "INSERT INTO lab_state VALUES('last_export_at','t')");
    exec(db(), "INSERT INTO sessions(id,title,started_at,updated_at,last_activity_at,slot,model) VALUES('s','t','a','b',1,'s','m')");
    exec(db(), "INSERT INTO messages(id,session_id,sequence,role,content,created_at) VALUES('m','s',1,'user','hi','t')");
    EXPECT_TRUE(*database::delete_all_history(db()));
    EXPECT_EQ(n("SELECT (SELECT COUNT(*) FROM dictations)+(SELECT COUNT(*) FROM lab_state)+(SELECT COUNT(*) FROM "
                "sessions)+(SELECT COUNT(*) FROM messages)"), 0);
}

// A chat or lab row that cannot be deleted fails the whole deletion: nothing is reported as
// deleted while the chats' text stays behind, and the history is kept as it was.
TEST_F(Store, DeleteAllFailsWholeWhenATableRefuses) {
    for (const char* table : {"sessions", "lab_state"}) {
        SCOPED_TRACE(table);
        save(record("d1", "x"));
        exec(db(), "INSERT INTO lab_state VALUES('last_export_at','t')");
        exec(db(),
             "INSERT INTO sessions(id,title,started_at,updated_at,last_activity_at,slot,model) VALUES('s','t','a','b',1,'s','m')");
        // The refusal is tried on one table per round, as each must be able to stop the deletion.
        // All three counts below then have to stay at 1, including tables whose own delete was not
        // refused.
        exec(db(), std::string("CREATE TRIGGER refuse BEFORE DELETE ON ") + table +
                       " BEGIN SELECT RAISE(ABORT, 'refused'); END");
        auto deleted = database::delete_all_history(db());
        EXPECT_FALSE(deleted.ok());
        EXPECT_EQ(n("SELECT COUNT(*) FROM dictations"), 1);
        EXPECT_EQ(n("SELECT COUNT(*) FROM sessions"), 1);
        EXPECT_EQ(n("SELECT COUNT(*) FROM lab_state"), 1);
        exec(db(), "DROP TRIGGER refuse");
        // Once the trigger is gone the same call succeeds, which also empties the tables, so the
        // next round can insert the same ids again.
        EXPECT_TRUE(*database::delete_all_history(db()));
    }
}

TEST_F(Store, ExportRiskCountsOldUnexportedDictations) {
    EXPECT_EQ(*database::count_unexported_at_risk(db(), std::nullopt), 0);
    save(record("old", "x"));
    save(record("exported", "x"));
    save(record("edge", "x"));
    save(record("new", "x"));
    const auto now = database::unix_now_secs();
    exec(db(), "UPDATE dictations SET last_activity_at=" + std::to_string(now - 40 * 86400) + " WHERE id IN ('old','exported')");
    // 100 seconds short of 30 days, so not yet at risk; the margin keeps the row inside the limit
    // even if the test runs slowly.
    exec(db(), "UPDATE dictations SET last_activity_at=" + std::to_string(now - 30 * 86400 + 100) + " WHERE id='edge'");
    exec(db(), "INSERT INTO lab_exported_dictations VALUES('exported','t')");
    // Only `old` is left: `exported` is as old but has been exported, and `edge` and `new` are too
    // recent.
    EXPECT_EQ(*database::count_unexported_at_risk(db(), 30), 1);
    // This many days times 86400 does not fit in 64 bits. The cutoff must not wrap round to a
    // recent time and count rows; nothing is that old, so the answer is 0.
    EXPECT_EQ(*database::count_unexported_at_risk(db(), UINT64_MAX), 0);
}

}  // namespace
}  // namespace orvi::test
