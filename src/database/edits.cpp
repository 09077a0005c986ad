// Learning work queue, title and reference edits, deletions and the retention export risk.
// A deletion that committed is reported as done even when the audio clean-up after it fails;
// the failure is logged and the next sweep removes what was left.
#include <limits>

#include "base/unicode.hpp"
#include "database/detail/history.hpp"
#include "diagnostics/diagnostics.hpp"

namespace orvi::database {

namespace {

// Keeps stored dictations and the learning tables in step when a dictation is edited, retitled or
// deleted, and counts the old ones that were not exported. The learning queue entry point works on
// the caller's connection, while the other public functions open the database from the state
// themselves. Both title writers share one path that checks, trims and updates, and differ in the
// SQL they pass. Deletions commit first and touch audio files afterwards. A Boolean result of a
// write tells whether a dictation row was changed or removed, so an unknown id gives false and not
// an error.
constexpr std::size_t kMaxCorrectionChars = 4096;

// Removes the in-app and edit hits of one dictation that the new correction no longer backs. A hit
// survives if it has a suggestion, a spelling change can be built from it, and that change
// validates against the corrected text. Terms that lost a hit are then recomputed, and a learned
// term may be reverted.
Status drop_unsupported_hits(Connection& conn, std::string_view id, const std::string& correction_json) {
    ORVI_TRY(auto correction, dictionary::parse_dict_correction(correction_json));
    dictionary::DictObservationDto observation{"correction", correction.source, correction.original,
                                               correction.corrected, std::nullopt};
    // The limit counts Unicode scalars, not bytes, and applies to each text by itself: 4096
    // passes, 4097 does not. Past it no hit can be supported, so all the hits selected below are
    // removed.
    const bool within_limit = unicode::scalar_count(correction.original) <= kMaxCorrectionChars &&
                              unicode::scalar_count(correction.corrected) <= kMaxCorrectionChars;
    struct Hit {
        std::int64_t doc_id;
        std::string term_key, observed;
        std::optional<std::string> suggested;
        std::string variants_json;
    };
    // The hits are read completely before the loop below deletes from the same table, because
    // SQLite does not define what a running SELECT sees of rows changed under it.
    std::vector<Hit> hits;
    {
        ORVI_TRY(auto stmt, conn.prepare("SELECT doc_id,term_key,observed,suggested,variants_json FROM "
                                         "dict_candidate_hits WHERE dictation_id=?1 AND signal IN ('inapp','edit')"));
        stmt.bind(1, id);
        while (true) {
            ORVI_TRY(bool row, stmt.step());
            if (!row) break;
            Hit h;
            ORVI_TRY(h.doc_id, stmt.int64(0));
            ORVI_TRY(h.term_key, stmt.text(1));
            ORVI_TRY(h.observed, stmt.text(2));
            ORVI_TRY(h.suggested, stmt.optional_text(3));
            ORVI_TRY(h.variants_json, stmt.text(4));
            hits.push_back(std::move(h));
        }
    }
    std::set<std::string> touched;
    for (const auto& hit : hits) {
        bool supported = false;
        // Without a suggestion there is no change to check, so such a hit stays unsupported and is
        // removed.
        if (hit.suggested) {
            ORVI_TRY(auto change,
                     dictionary::spelling_observation_from_correction(hit.observed, *hit.suggested, hit.variants_json));
            if (change && within_limit) {
                dictionary::DictObservationReviewDto review{"correction", "reviewed", "", {*change}};
                // The validator returns a value when it rejects the change, hence the negation.
                supported = !dictionary::validate_spelling_change(observation, review).has_value();
            }
        }
        if (supported) continue;
        ORVI_TRY(auto del, conn.prepare("DELETE FROM dict_candidate_hits WHERE doc_id=?1"));
        del.bind(1, hit.doc_id);
        ORVI_CHECK(del.run());
        // Must run after the deletion, since NOT EXISTS has to see the table without this hit. If
        // a proposed term has two hits and both go, the first pass leaves it proposed and the
        // second puts it back to watching. A hit from another dictation or signal also keeps it
        // proposed.
        ORVI_TRY(auto back, conn.prepare("UPDATE dict_candidates SET state='watching',proposed_at=NULL,reviewed_at=NULL "
                                         "WHERE term_key=?1 AND state='proposed' AND NOT EXISTS(SELECT 1 FROM "
                                         "dict_candidate_hits WHERE term_key=?1)"));
        back.bind(1, hit.term_key);
        ORVI_CHECK(back.run());
        touched.insert(hit.term_key);
    }
    // The set holds each term once, so a term that lost three hits is recomputed one time, after
    // all deletions. Reverting comes last and works on the recomputed candidates.
    ORVI_CHECK(dictionary::recompute_dict_candidate(conn, touched, now_rfc3339()));
    for (const auto& key : touched) ORVI_CHECK(dictionary::revert_learned_term_if_unsupported(conn, key));
    return {};
}

// Returns the trimmed title, which is the text to store. Length is measured after trimming, so a
// title of blanks counts as 0 and is refused, while 200 scalars plus outer spaces pass.
Result<std::string> checked_title(std::string_view id, std::string_view title) {
    ORVI_CHECK(dictionary::validate_dictation_id(id));
    std::string trimmed = unicode::trim_white_space(title);
    auto n = unicode::scalar_count(trimmed);
    if (n < 1 || n > 200) return fail("Dictation title must contain between 1 and 200 characters.");
    return trimmed;
}

// The SQL must use ?1 for the title, ?2 for the timestamp text, ?3 for Unix seconds and ?4 for the
// id. Input is checked before the database is locked. False means that no row met the WHERE
// clause, be it an unknown id or an extra condition.
Result<bool> update_title(DatabaseState& state, std::string_view id, std::string_view title, const char* sql) {
    ORVI_TRY(auto trimmed, checked_title(id, title));
    ORVI_TRY(auto db, lock_dictation_db(state));
    ORVI_TRY(auto stmt, db->prepare(sql));
    stmt.bind(1, trimmed).bind(2, now_rfc3339()).bind(3, unix_now_secs()).bind(4, id);
    ORVI_CHECK(stmt.run());
    return db->changes() > 0;
}

void log_cleanup_failure(const std::string& operation, const std::string& error) {
    diagnostics::log_event(diagnostics::LogCategory::Database, diagnostics::LogLevel::Warn, "database",
                           "audio clean-up after deletion failed",
                           diagnostics::DatabaseFields{operation, diagnostics::OperationStatus::failed(error)});
}

}  // namespace

// Puts a dictation back in the learning queue under a new revision. It opens no transaction, so
// its steps succeed or fail together only if the caller holds one. Dictations whose source is
// 'written' are left alone.
Status queue_dictation_learning_work(Connection& conn, std::string_view id,
                                     const std::optional<std::string>& correction_json, bool reset) {
    {
        ORVI_TRY(auto written, conn.prepare("SELECT source='written' FROM dictations WHERE id=?1"));
        written.bind(1, id);
        ORVI_TRY(bool row, written.step());
        if (row) {
            ORVI_TRY(auto is_written, written.int64(0));
            if (is_written != 0) return {};
        }
    }
    // A reset wins over a correction: all learning hits go and the upsert below stores NULL for
    // the correction. With neither given, the hits stay, but a correction stored earlier is still
    // replaced by NULL.
    if (reset) {
        ORVI_CHECK(dictionary::clear_dictation_learning_hits(conn, id));
    } else if (correction_json) {
        ORVI_CHECK(drop_unsupported_hits(conn, id, *correction_json));
    }
    {
        // A reset clears the reviewed source of every attempt of this dictation; otherwise just
        // the two listed sources are cleared. The attempt counters are not changed here.
        ORVI_TRY(auto stmt, conn.prepare("UPDATE dict_review_attempts SET reviewed_source=NULL WHERE dictation_id=?1 AND "
                                         "(?2 OR reviewed_source IN ('inapp','postread'))"));
        stmt.bind(1, id).bind(2, reset);
        ORVI_CHECK(stmt.run());
    }
    // Raising the revision makes reviews of the old text stale: if 4 becomes 5,
    // reserve_review_attempt refuses a run that still carries 4. The right-hand sides read the row
    // as it was before the update. So with revision 3 and reviewed revision 3 the waiting time
    // starts now, while with reviewed revision 0 the earlier pending_since is kept and repeated
    // edits do not push the work back.
    ORVI_TRY(auto upsert, conn.prepare(R"SQL(INSERT INTO dict_learning_work(dictation_id,revision,processed_revision,correction_json,observations_json,reviewed_revision,pending_since)
         VALUES(?1,1,0,CASE WHEN ?3 THEN NULL ELSE ?2 END,'[]',0,strftime('%Y-%m-%dT%H:%M:%fZ','now'))
         ON CONFLICT(dictation_id) DO UPDATE SET
           revision=dict_learning_work.revision+1,
            correction_json=CASE WHEN ?3 THEN NULL ELSE ?2 END,
            observations_json='[]',processed_revision=0,reviewed_revision=0,
            editing_window=NULL,retry_term=NULL,
            action_json=CASE WHEN ?3 THEN NULL ELSE dict_learning_work.action_json END,
            pending_since=CASE WHEN dict_learning_work.reviewed_revision=dict_learning_work.revision THEN strftime('%Y-%m-%dT%H:%M:%fZ','now') ELSE COALESCE(dict_learning_work.pending_since,strftime('%Y-%m-%dT%H:%M:%fZ','now')) END)SQL"));
    upsert.bind(1, id).bind(2, correction_json).bind(3, reset);
    return upsert.run();
}

// Applies whatever kind the title had. Marking it 'manual' also keeps set_model_title from
// replacing it later.
Result<bool> rename_dictation_row(DatabaseState& state, std::string_view id, std::string_view title) {
    return update_title(state, id, title,
                        "UPDATE dictations SET title=?1,title_kind='manual',updated_at=?2,last_activity_at=?3 WHERE "
                        "id=?4");
}

// Replaces a title only while it is provisional, the dictation has no error and its text is not
// blank. Success sets the kind to 'model', so a second call returns false.
Result<bool> set_model_title(DatabaseState& state, std::string_view id, std::string_view title) {
    return update_title(state, id, title,
                        "UPDATE dictations SET title=?1,title_kind='model',updated_at=?2,last_activity_at=?3 WHERE "
                        "id=?4 AND title_kind='provisional' AND (error_code IS NULL OR error_code = '') AND TRIM(text) "
                        "!= ''");
}

// An empty text is refused, so this cannot clear a reference. Neither updated_at nor
// last_activity_at is written, so adding a reference does not postpone retention.
Result<bool> set_reference_text(DatabaseState& state, std::string_view id, std::string_view text) {
    ORVI_CHECK(dictionary::validate_dictation_id(id));
    std::string trimmed = unicode::trim_white_space(text);
    auto n = unicode::scalar_count(trimmed);
    if (n < 1 || n > 200000) return fail("Reference text must contain between 1 and 200000 characters.");
    ORVI_TRY(auto db, lock_dictation_db(state));
    ORVI_TRY(auto stmt, db->prepare("UPDATE dictations SET reference_text=?1 WHERE id=?2"));
    stmt.bind(1, trimmed).bind(2, id);
    ORVI_CHECK(stmt.run());
    return db->changes() > 0;
}

Result<bool> delete_dictation_row(DatabaseState& state, std::string_view id) {
    ORVI_CHECK(dictionary::validate_dictation_id(id));
    bool deleted = false;
    {
        ORVI_TRY(auto db, lock_dictation_db(state));
        ORVI_TRY(auto tx, Transaction::begin(*db));
        ORVI_TRY(auto stmt, db->prepare("DELETE FROM dictations WHERE id=?1"));
        stmt.bind(1, id);
        ORVI_CHECK(stmt.run());
        // Read directly after the DELETE, as the counter describes the latest statement.
        deleted = db->changes() > 0;
        ORVI_CHECK(tx.commit());
    }
    if (deleted) {
        if (auto swept = collect_unreferenced_audio(state); !swept) log_cleanup_failure("delete_dictation", swept.error());
    }
    return deleted;
}

Result<bool> delete_all_history(DatabaseState& state) {
    bool deleted = false;
    {
        ORVI_TRY(auto db, lock_dictation_db(state));
        ORVI_TRY(auto tx, Transaction::begin(*db));
        ORVI_CHECK(db->exec("DELETE FROM dictations"));
        // Taken before the next two deletions, which would overwrite the counter; the result
        // therefore speaks of dictations alone.
        deleted = db->changes() > 0;
        ORVI_CHECK(db->exec("DELETE FROM lab_state"));
        ORVI_CHECK(db->exec("DELETE FROM sessions"));
        ORVI_CHECK(tx.commit());
    }
    // Both clean-ups run even if no row was deleted or the first one failed, so one call can log
    // two warnings.
    if (auto files = delete_all_audio_files(state); !files) log_cleanup_failure("delete_all_history", files.error());
    if (auto swept = collect_unreferenced_audio(state); !swept) log_cleanup_failure("delete_all_history", swept.error());
    return deleted;
}

// Without a retention period nothing expires, so the answer is 0 and the database is not opened.
// Activity exactly at the cutoff is not counted, and one export mark of any age takes a dictation
// out of the count.
Result<std::int64_t> count_unexported_at_risk(DatabaseState& state, std::optional<std::uint64_t> retention_days) {
    if (!retention_days) return std::int64_t{0};
    const std::int64_t cutoff = retention_cutoff_secs(*retention_days);
    ORVI_TRY(auto db, lock_dictation_db(state));
    ORVI_TRY(auto stmt, db->prepare("SELECT COUNT(*) FROM dictations d WHERE d.last_activity_at < ?1 AND NOT EXISTS "
                                    "(SELECT 1 FROM lab_exported_dictations e WHERE e.dictation_id=d.id)"));
    stmt.bind(1, cutoff);
    ORVI_TRY(bool row, stmt.step());
    if (!row) return std::int64_t{0};
    return stmt.int64(0);
}

}  // namespace orvi::database
