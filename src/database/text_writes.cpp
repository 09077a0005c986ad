// The history writes that change a dictation's text: edits, failed runs and run switches. Each
// reads what it decides on inside the transaction that writes, so a write that waited for the
// edit write lock never works from a text that changed meanwhile.
#include "base/unicode.hpp"
#include "database/detail/history.hpp"

namespace orvi::database {

namespace {

// Prepares, binds and runs one statement that yields no rows. The callback is used only during the
// call, so callers can capture their locals by reference.
Status run_sql(Connection& conn, std::string_view sql, const std::function<void(Statement&)>& bind) {
    ORVI_TRY(auto stmt, conn.prepare(sql));
    bind(stmt);
    return stmt.run();
}

// Keeps three results apart: an error when the read fails, an empty optional when there is no such
// dictation, and a string, which may be empty, when there is one.
Result<std::optional<std::string>> read_dictation_text(Connection& conn, std::string_view id) {
    ORVI_TRY(auto stmt, conn.prepare("SELECT text FROM dictations WHERE id=?1"));
    stmt.bind(1, id);
    ORVI_TRY(bool row, stmt.step());
    if (!row) return std::optional<std::string>();
    ORVI_TRY(std::string text, stmt.text(0));
    return std::optional<std::string>(std::move(text));
}

}  // namespace

// Opens no transaction itself although it writes several tables, so the caller has to hold one, as
// save_text does; otherwise a failure halfway would leave the dictation and its selected run with
// different texts. The caller also passes old_text as read in that transaction.
Status save_edited_dictation_text(Connection& conn, std::string_view id, std::string_view old_text,
                                  std::string_view new_text, std::string_view source, bool keep_base_revision,
                                  const std::optional<std::string>& editing_window) {
    // An unchanged text must not raise work_revision, as that would fail a later save that expects
    // the present number.
    if (new_text == old_text) return {};
    // The new text has not been inserted anywhere yet, hence insert_result 'none'. Raising
    // work_revision makes saves and run switches that expect the old number stop.
    ORVI_CHECK(run_sql(conn,
                       "UPDATE dictations SET text=?1,updated_at=?2,last_activity_at=?3,insert_result='none',"
                       "work_revision=work_revision+1 WHERE id=?4",
                       [&](Statement& s) { s.bind(1, new_text).bind(2, now_rfc3339()).bind(3, unix_now_secs()).bind(4, id); }));
    // Only the selected run gets the new text; the other runs keep theirs. The action results and
    // prompts belonged to the old text, so they are emptied. json('{}') stores an object, where a
    // bare '{}' would be stored as a string, and SQL NULL becomes a JSON null under the key.
    const char* reset_keep =
        "UPDATE dictation_runs SET text=?1,actions_json=json_set(json_set(json_set(actions_json,'$.applied',NULL),"
        "'$.results',json('{}')),'$.prompts',json('{}')) WHERE dictation_id=?2 AND id=(SELECT selected_run_id FROM "
        "dictations WHERE id=?2)";
    // Same as above, and baseRevision is set to null as well.
    const char* reset_all =
        "UPDATE dictation_runs SET text=?1,actions_json=json_set(json_set(json_set(json_set(actions_json,'$.applied',"
        "NULL),'$.baseRevision',NULL),'$.results',json('{}')),'$.prompts',json('{}')) WHERE dictation_id=?2 AND "
        "id=(SELECT selected_run_id FROM dictations WHERE id=?2)";
    ORVI_CHECK(run_sql(conn, keep_base_revision ? reset_keep : reset_all,
                       [&](Statement& s) { s.bind(1, new_text).bind(2, id); }));
    // Only an in-app edit is taken as a correction and compared with the old text. For other
    // sources editing_window is not used.
    if (source == "inapp") {
        ORVI_CHECK(run_sql(conn,
                           "UPDATE dictation_runs SET actions_json=json_remove(actions_json,'$.baseText') WHERE "
                           "dictation_id=?1 AND id=(SELECT selected_run_id FROM dictations WHERE id=?1)",
                           [&](Statement& s) { s.bind(1, id); }));
        ORVI_CHECK(merge_dictionary_correction(conn, id, old_text, new_text, "inapp"));
        // This is an UPDATE, so it records the window only if the dictation has a row in
        // dict_learning_work.
        return run_sql(conn, "UPDATE dict_learning_work SET editing_window=?2 WHERE dictation_id=?1",
                       [&](Statement& s) { s.bind(1, id).bind(2, editing_window); });
    }
    // An edited or replaced text: no correction, and the evidence of the old text is dropped.
    return queue_dictation_learning_work(conn, id, std::nullopt, true);
}

namespace {

// The save, inside one transaction; none when the dictation no longer meets `expected`.
Result<std::optional<bool>> save_text(DatabaseState& state, std::string_view id, std::string_view text, std::string_view source,
                                      const std::optional<std::string>& editing_window,
                                      const std::optional<TextSaveExpectation>& expected) {
    ORVI_CHECK(dictionary::validate_dictation_id(id));
    // The limit counts Unicode scalars, not bytes, so a text in a non-Latin script is not cut
    // short earlier. This and the other argument checks come before the lock, so a bad call never
    // waits for it.
    if (unicode::scalar_count(text) > kMaxDictationTextChars) return fail(kDictationTextTooLongText);
    if (source != "ai" && source != "inapp") return fail(kInvalidTextSourceText);
    ORVI_TRY(auto db, lock_dictation_db(state));
    Connection& conn = *db;
    // A deferred transaction takes SQLite's write lock only at its first write, so a save that
    // changes nothing does not take it. If another connection has written since the read, SQLite
    // refuses the later write instead of letting it build on the old text.
    ORVI_TRY(auto tx, Transaction::begin(conn, Transaction::Mode::Deferred));
    if (expected) {
        // IS also matches NULL with NULL, so a dictation without a preferred run can meet an
        // expectation without one; with = the row would never match. A missing dictation ends here
        // too and gives the empty result, not false.
        ORVI_TRY(auto stmt, conn.prepare("SELECT 1 FROM dictations WHERE id=?1 AND work_revision=?2 AND preferred_run_id IS ?3"));
        stmt.bind(1, id).bind(2, expected->work_revision).bind(3, expected->preferred_run_id);
        ORVI_TRY(bool same, stmt.step());
        if (!same) return std::optional<bool>();
    }
    ORVI_TRY(auto stored, read_dictation_text(conn, id));
    // False means that no such dictation exists. Nothing has been written by then, so leaving
    // without a commit loses nothing.
    if (!stored) return std::optional<bool>(false);
    if (*stored == text) {
        // Saving the same text without a window still lifts the hold on the learning work. With a
        // window given, the row stays as it is.
        if (!editing_window) {
            ORVI_CHECK(run_sql(conn, "UPDATE dict_learning_work SET editing_window=NULL WHERE dictation_id=?1",
                               [&](Statement& s) { s.bind(1, id); }));
        }
    } else {
        ORVI_CHECK(save_edited_dictation_text(conn, id, *stored, text, source, false, editing_window));
    }
    ORVI_CHECK(tx.commit());
    return std::optional<bool>(true);
}

}  // namespace

Result<bool> save_dictation_text(DatabaseState& state, std::string_view id, std::string_view text,
                                 std::string_view source, const std::optional<std::string>& editing_window) {
    ORVI_TRY(auto saved, save_text(state, id, text, source, editing_window, std::nullopt));
    // The empty result arises only from a failed expectation, and none is passed here, so the
    // fallback just unwraps the value.
    return saved.value_or(false);
}

// Passes on all three results: true when saved, false when the dictation is missing at the later
// read, and empty when the revision or preferred run is no longer the expected one.
Result<std::optional<bool>> save_dictation_text_expecting(DatabaseState& state, std::string_view id, std::string_view text,
                                                          std::string_view source,
                                                          const std::optional<std::string>& editing_window,
                                                          const TextSaveExpectation& expected) {
    return save_text(state, id, text, source, editing_window, expected);
}

// Records a failed attempt as a run of its own. The dictation itself takes over the failure only
// if it has no usable text or already carries an error; a good text from an earlier run stays in
// place. Returns false, with nothing written, when the dictation does not exist.
Result<bool> save_failed_run(DatabaseState& state, std::string_view id, std::string_view code,
                             std::string_view message) {
    ORVI_CHECK(dictionary::validate_dictation_id(id));
    const std::string run_id = make_run_id(id);
    ORVI_TRY(auto db, lock_dictation_db(state));
    Connection& conn = *db;
    ORVI_TRY(auto tx, Transaction::begin(conn));
    // Read under the same transaction as the write: an edit saved while this call waited is
    // what it sees, and keeps.
    ORVI_TRY(auto detail, query_dictation_detail(conn, id, true));
    if (!detail) return false;
    Dictation record = std::move(detail->dictation);
    // Both flags have to be worked out before error_code is overwritten below, or each dictation
    // would seem to have failed already with any non-blank code.
    const bool has_error = record.error_code && !unicode::is_blank(*record.error_code);
    const bool takes_failure = has_error || unicode::is_blank(record.text);
    record.error_code = std::string(code);
    record.updated_at = now_rfc3339();
    ORVI_CHECK(insert_dictation_run(conn, run_id, record));
    // Needs the row inserted just above, since it finds the run by its id.
    ORVI_CHECK(run_sql(conn, "UPDATE dictation_runs SET error_code=?1,error_message=?2 WHERE id=?3",
                       [&](Statement& s) { s.bind(1, code).bind(2, message).bind(3, run_id); }));
    if (takes_failure) {
        ORVI_CHECK(update_dictation_run_result(conn, record, detail->summary.title, run_id));
        ORVI_CHECK(run_sql(conn, "UPDATE dictations SET error_message=?1 WHERE id=?2",
                           [&](Statement& s) { s.bind(1, message).bind(2, id); }));
        // The message is set once more so that the run ends up with it whatever
        // update_dictation_run_result stored.
        ORVI_CHECK(run_sql(conn, "UPDATE dictation_runs SET error_message=?1 WHERE id=?2",
                           [&](Statement& s) { s.bind(1, message).bind(2, run_id); }));
        ORVI_CHECK(queue_dictation_learning_work(conn, id, std::nullopt, false));
    }
    ORVI_CHECK(tx.commit());
    return true;
}

// Makes the given run the source of the dictation's content. It neither begins nor commits a
// transaction, so the caller has to. Each false return comes before the first write: the revision
// has moved on, the run does not belong to this dictation, or the dictation is missing.
Result<bool> write_run_switch_rows(Connection& conn, std::string_view id, std::string_view run_id,
                                   std::optional<std::int64_t> expected_revision) {
    if (expected_revision) {
        ORVI_TRY(auto stmt, conn.prepare("SELECT work_revision FROM dictations WHERE id=?1"));
        stmt.bind(1, id);
        ORVI_TRY(bool row, stmt.step());
        if (!row) return false;
        ORVI_TRY(std::int64_t revision, stmt.int64(0));
        if (revision != *expected_revision) return false;
    }
    Dictation merged;
    {
        // The condition on dictation_id keeps a run of another dictation from being switched in.
        // The LEFT JOIN still gives a row when the run has no stored raw response. The reads below
        // go by position, so a column added in the middle shifts the numbers after it.
        ORVI_TRY(auto stmt, conn.prepare(
                                "SELECT r.slot,r.recipe_id,r.recipe_name,r.language,r.text,r.text_original,"
                                "r.duration_ms_raw,r.duration_ms_sent,r.credits_used,r.total_ms,r.stages_json,"
                                "r.error_code,r.error_message,l.raw_response_json FROM dictation_runs r LEFT JOIN "
                                "lab_raw_responses l ON l.run_id=r.id WHERE r.id=?1 AND r.dictation_id=?2"));
        stmt.bind(1, run_id).bind(2, id);
        ORVI_TRY(bool row, stmt.step());
        if (!row) return false;
        merged.id = std::string(id);
        ORVI_TRY(merged.slot, stmt.text(0));
        ORVI_TRY(merged.recipe_id, stmt.text(1));
        ORVI_TRY(merged.recipe_name, stmt.text(2));
        ORVI_TRY(merged.language, stmt.text(3));
        ORVI_TRY(merged.text, stmt.text(4));
        ORVI_TRY(merged.text_original, stmt.text(5));
        ORVI_TRY(merged.duration_ms_raw, stmt.int64(6));
        ORVI_TRY(merged.duration_ms_sent, stmt.int64(7));
        ORVI_TRY(merged.credits_used, stmt.real(8));
        ORVI_TRY(merged.total_ms, stmt.int64(9));
        ORVI_TRY(merged.stages_json, stmt.text(10));
        ORVI_TRY(merged.error_code, stmt.optional_text(11));
        ORVI_TRY(merged.raw_response_json, stmt.optional_text(13));
    }
    std::string title;
    {
        // Times, title, audio, cuts and target app are held by the dictation, not the run, and are
        // read back so that the merged record is complete.
        ORVI_TRY(auto stmt, conn.prepare("SELECT created_at,updated_at,title,audio_path,audio_sample_rate,"
                                         "cut_ranges_json,target_app FROM dictations WHERE id=?1"));
        stmt.bind(1, id);
        ORVI_TRY(bool row, stmt.step());
        if (!row) return false;
        ORVI_TRY(merged.created_at, stmt.text(0));
        ORVI_TRY(title, stmt.text(2));
        ORVI_TRY(merged.audio_path, stmt.optional_text(3));
        ORVI_TRY(std::int64_t rate, stmt.int64(4));
        merged.audio_sample_rate = static_cast<std::uint32_t>(rate);
        ORVI_TRY(merged.cut_ranges_json, stmt.text(5));
        ORVI_TRY(merged.target_app, stmt.optional_text(6));
        merged.updated_at = now_rfc3339();
    }
    // True when the text last confirmed as inserted is the very text of this run and nothing has
    // changed since. It has to be read before the updates below, which change the columns it
    // compares. A NULL in the comparison counts as not confirmed, and without an expected revision
    // the answer stays false.
    bool confirmed = false;
    if (expected_revision) {
        ORVI_TRY(auto stmt, conn.prepare("SELECT insert_result='inserted' AND confirmed_insert_revision=work_revision "
                                         "AND confirmed_insert_text=?2 FROM dictations WHERE id=?1"));
        stmt.bind(1, id).bind(2, merged.text);
        ORVI_TRY(bool row, stmt.step());
        if (row) {
            ORVI_TRY(auto flag, stmt.optional_int64(0));
            confirmed = flag.value_or(0) != 0;
        }
    }
    ORVI_CHECK(update_dictation_run_result(conn, merged, title, run_id));
    // SQLite evaluates the right-hand sides with the values from before the UPDATE, so both
    // work_revision+1 give the same number. With both revisions at 7, a confirmed switch leaves
    // them at 8 and still matching; an unconfirmed one leaves 8 and 7. The subquery sees
    // preferred_run_id as the call above left it, and COALESCE keeps the old original if that
    // finds nothing.
    ORVI_CHECK(run_sql(conn,
                       "UPDATE dictations SET work_revision=work_revision+1,insert_result=CASE WHEN ?2 THEN 'inserted' "
                       "ELSE 'none' END,confirmed_insert_revision=CASE WHEN ?2 THEN work_revision+1 ELSE "
                       "confirmed_insert_revision END,text_original=COALESCE((SELECT text_original FROM "
                       "dictation_runs WHERE id=preferred_run_id),text_original) WHERE id=?1",
                       [&](Statement& s) { s.bind(1, id).bind(2, confirmed); }));
    ORVI_CHECK(queue_dictation_learning_work(conn, id, std::nullopt, false));
    return true;
}

// Clears the holds of one window, either for a single dictation or, with no id, for all of them,
// except those listed in pending_ids. Returns whether at least one row was released.
Result<bool> release_editing_window_holds(DatabaseState& state, std::string_view window,
                                          const std::optional<std::string>& id,
                                          const std::vector<std::string>& pending_ids) {
    ORVI_TRY(auto db, lock_dictation_db(state));
    Connection& conn = *db;
    ORVI_TRY(auto tx, Transaction::begin(conn));
    // The ids go in as one JSON array, which json_each unfolds into rows, so a single parameter
    // fits a list of any length. json::compact quotes and escapes each id. An empty list gives
    // "[]", and NOT IN then excludes nothing.
    std::string pending = "[";
    for (std::size_t i = 0; i < pending_ids.size(); ++i) {
        if (i > 0) pending += ",";
        pending += json::compact(Json(pending_ids[i]));
    }
    pending += "]";
    ORVI_CHECK(run_sql(conn,
                       "UPDATE dict_learning_work SET editing_window=NULL WHERE editing_window=?1 AND (?2 IS NULL OR "
                       "dictation_id=?2) AND dictation_id NOT IN (SELECT value FROM json_each(?3))",
                       [&](Statement& s) { s.bind(1, window).bind(2, id).bind(3, pending); }));
    // changes() reports on the latest data-changing statement, so it has to be read before another
    // one runs on this connection.
    const bool cleared = conn.changes() > 0;
    ORVI_CHECK(tx.commit());
    return cleared;
}

// True only for a job that exists and has no committed run yet; a dictation without a job gives
// false.
Result<bool> transcription_job_resumable(DatabaseState& state, std::string_view id) {
    ORVI_CHECK(dictionary::validate_dictation_id(id));
    ORVI_TRY(auto db, lock_dictation_db(state));
    ORVI_TRY(auto stmt, db->prepare("SELECT committed_run_id IS NULL FROM transcription_jobs WHERE dictation_id=?1"));
    stmt.bind(1, id);
    ORVI_TRY(bool row, stmt.step());
    if (!row) return false;
    ORVI_TRY(std::int64_t value, stmt.int64(0));
    return value != 0;
}

}  // namespace orvi::database
