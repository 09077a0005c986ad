// The user's decisions on what the learning pipeline put forward (accept, reject, allow again,
// keep or undo learned terms) and the 30-day expiry of stale candidates and learned terms.
#include <algorithm>

#include "base/json_read.hpp"
#include "base/time.hpp"
#include "base/unicode.hpp"
#include "database/detail/dictionary_store.hpp"

namespace orvi::database {

namespace {

// Applies the user's verdicts on dictionary candidates and learned terms, and expires the old
// ones. Each of the four decisions takes the database lock, opens a transaction on that connection
// and commits last, so a failing step returns before any of its writes are committed. Rows are
// matched by the key made here from the given spelling, which is empty when no key can be made. A
// rejection is spread over several tables, and allowing the term again has to clear its traces
// there. Expiry works on a connection that is already locked, with a wrapper that takes the lock
// first.
std::string decision_key(std::string_view text) { return dictionary::make_term_key(text).value_or(std::string()); }

// An empty second value is left unbound, which SQLite reads as NULL, so a one-parameter statement
// can share this helper.
Status run_keyed(Connection& conn, std::string_view sql, std::string_view a, std::string_view b = {}) {
    ORVI_TRY(auto stmt, conn.prepare(sql));
    stmt.bind(1, a);
    if (!b.empty()) stmt.bind(2, b);
    return stmt.run();
}

}  // namespace

Status accept_dict_candidate(DatabaseState& state, std::string_view term_key, std::string_view final_term) {
    const std::string final_text = unicode::trim_white_space(final_term);
    if (final_text.empty()) return fail(kEmptyFinalTermText);
    ORVI_TRY(auto db, lock_dictation_db(state));
    ORVI_TRY(auto tx, Transaction::begin(*db));
    // Checked inside the transaction, so a candidate that was rejected or expired since the user
    // saw it fails here instead of being accepted.
    ORVI_TRY(auto proposed, db->prepare("SELECT 1 FROM dict_candidates WHERE term_key=?1 AND state='proposed'"));
    proposed.bind(1, decision_key(term_key));
    ORVI_TRY(bool open, proposed.step());
    if (!open) return fail(kProposalGoneText);
    ORVI_CHECK(dictionary::accept_dict_term(*db, term_key, final_text, "suggested", now_rfc3339()));
    return tx.commit();
}

Status reject_dict_candidate(DatabaseState& state, std::string_view term_key) {
    const std::string key = decision_key(term_key);
    ORVI_TRY(auto db, lock_dictation_db(state));
    ORVI_TRY(auto tx, Transaction::begin(*db));
    Connection& conn = *db;
    // A repeated rejection only refreshes the time. The row is written even if no candidate has
    // this key.
    ORVI_CHECK(run_keyed(conn,
                         "INSERT INTO dict_rejected(term_key,rejected_at) VALUES(?1,?2) "
                         "ON CONFLICT(term_key) DO UPDATE SET rejected_at=excluded.rejected_at",
                         key, now_rfc3339()));
    ORVI_CHECK(run_keyed(conn, "UPDATE dict_candidates SET state='rejected' WHERE term_key=?1", key));
    // The dictations whose own corrections produced the term are reviewed again, told not to
    // propose it.
    ORVI_CHECK(run_keyed(conn,
                         "UPDATE dict_learning_work SET retry_term=COALESCE("
                         "(SELECT target_term FROM dict_candidates WHERE term_key=?1),?2) "
                         "WHERE retry_term IS NULL AND dictation_id IN (SELECT dictation_id FROM dict_candidate_hits "
                         "WHERE term_key=?1 AND signal IN ('inapp','edit'))",
                         key, term_key));
    // Clearing the source takes back the mark of a finished review for the same dictations that
    // the update above selects.
    ORVI_CHECK(run_keyed(conn,
                         "UPDATE dict_review_attempts SET reviewed_source=NULL WHERE reviewed_source IN "
                         "('inapp','postread') AND dictation_id IN (SELECT dictation_id FROM dict_candidate_hits "
                         "WHERE term_key=?1 AND signal IN ('inapp','edit'))",
                         key));
    return tx.commit();
}

Status restore_rejected_candidate(DatabaseState& state, std::string_view term_key) {
    const std::string key = decision_key(term_key);
    ORVI_TRY(auto db, lock_dictation_db(state));
    ORVI_TRY(auto tx, Transaction::begin(*db));
    Connection& conn = *db;
    ORVI_CHECK(run_keyed(conn, "DELETE FROM dict_rejected WHERE term_key=?1", key));
    // The earlier state is not stored, so it is derived: a candidate with a review time returns to
    // 'proposed', one without goes back to 'watching'.
    ORVI_CHECK(run_keyed(conn,
                         "UPDATE dict_candidates SET state=CASE WHEN reviewed_at IS NULL THEN 'watching' "
                         "ELSE 'proposed' END WHERE term_key=?1 AND state='rejected'",
                         key));
    ORVI_TRY(auto retry, conn.prepare("SELECT DISTINCT retry_term FROM dict_learning_work WHERE retry_term IS NOT NULL"));
    // Retry terms are stored as spellings, not keys, so SQL cannot compare them with the key. They
    // are collected first and updated after the read loop has ended, so the query never runs over
    // rows being changed.
    std::vector<std::string> matching;
    while (true) {
        ORVI_TRY(bool row, retry.step());
        if (!row) break;
        ORVI_TRY(auto text, retry.text(0));
        if (decision_key(text) == key) matching.push_back(std::move(text));
    }
    for (const auto& text : matching) {
        ORVI_CHECK(run_keyed(conn, "UPDATE dict_learning_work SET retry_term=NULL WHERE retry_term=?1", text));
    }
    return tx.commit();
}

Status resolve_learned_terms(DatabaseState& state, const std::vector<std::string>& terms, bool undo) {
    ORVI_TRY(auto db, lock_dictation_db(state));
    ORVI_TRY(auto tx, Transaction::begin(*db));
    Connection& conn = *db;
    // A notice that cannot be read is an error: storing only what is left of nothing would
    // drop the terms it still shows.
    ORVI_TRY(auto stored, dictionary::read_dict_state_value(conn, "learned_notice"));
    std::vector<std::string> notice;
    if (stored) {
        ORVI_TRY(auto parsed, dictionary::parse_string_list_json(*stored));
        notice = std::move(parsed);
    }
    auto in_notice = [&](const std::string& t) { return std::find(notice.begin(), notice.end(), t) != notice.end(); };
    if (undo) {
        for (const auto& term : terms) {
            // Only terms the notice still shows can be undone, compared by exact text and not by
            // key.
            if (!in_notice(term)) continue;
            const std::string key = decision_key(term);
            ORVI_CHECK(run_keyed(conn, "DELETE FROM dict_terms WHERE term_key=?1 AND origin='learned'", key));
            // Nothing deleted means the term is gone or no longer of learned origin, so it must
            // not be marked as rejected either.
            if (conn.changes() == 0) continue;
            ORVI_CHECK(run_keyed(conn, "INSERT OR REPLACE INTO dict_rejected(term_key,rejected_at) VALUES(?1,?2)", key,
                                 now_rfc3339()));
            ORVI_CHECK(run_keyed(conn, "UPDATE dict_candidates SET state='rejected' WHERE term_key=?1", key));
        }
    }
    std::vector<std::string> rest;
    // Runs for keep and undo alike: with a notice of A and B and a decision on A, B alone is
    // stored. It must follow the undo loop, because it moves the entries out of the notice.
    for (auto& entry : notice) {
        if (std::find(terms.begin(), terms.end(), entry) == terms.end()) rest.push_back(std::move(entry));
    }
    std::string text;
    dictionary::write_json_string_array(rest, text);
    ORVI_CHECK(dictionary::set_dict_state_value(conn, "learned_notice", text));
    return tx.commit();
}

Result<std::int64_t> prune_stale_dictionary_entries(Connection& conn, std::string_view reference) {
    ORVI_TRY(auto parsed, time::parse_rfc3339_offset(reference));
    // 2,592,000 seconds are 30 days, and the offset of the reference is kept:
    // 2024-03-31T12:00:00+02:00 gives 2024-03-01T12:00:00+02:00.
    const std::string cutoff =
        time::rfc3339_with_offset(parsed.instant - std::chrono::seconds(2'592'000), parsed.offset_minutes);
    // Comparing through julianday puts times with different offsets on one scale. A row exactly 30
    // days old goes too, whatever its state, while one whose time cannot be read yields NULL and
    // stays.
    ORVI_CHECK(run_keyed(conn, "DELETE FROM dict_candidates WHERE julianday(last_seen_at)<=julianday(?1)", cutoff));
    // Read before the next statement runs, since the connection reports only the latest change
    // count.
    std::int64_t changed = conn.changes();
    // Learned terms are archived, not deleted, and a term that was never used ages from its
    // creation. Rows already archived are skipped, so they keep their first archive time and are
    // not counted again.
    ORVI_CHECK(run_keyed(conn,
                         "UPDATE dict_terms SET archived_at=?2 WHERE origin='learned' AND archived_at IS NULL AND "
                         "julianday(COALESCE(last_used_at,created_at))<=julianday(?1)",
                         cutoff, reference));
    return changed + conn.changes();
}

Result<std::int64_t> prune_dictionary_learning_locked(DatabaseState& state, const std::optional<std::string>& reference) {
    const std::string time = reference ? *reference : now_rfc3339();
    ORVI_TRY(auto db, lock_dictation_db(state));
    return prune_stale_dictionary_entries(*db, time);
}

}  // namespace orvi::database
