// The learning work queue as the controller and the lab panel read it: the observations that
// wait for review, and the dictations whose observations are still to be extracted.
#include "database/detail/dictionary_store.hpp"
#include "database/detail/history.hpp"

namespace orvi::database {

namespace {

// The observation ids of the active review's entry for (dictation, revision).
std::set<std::string> reviewing_ids(const std::optional<Json>& active, std::string_view id, std::int64_t revision) {
    // Entries are matched by id, revision and observations, the fields begin_review_pass writes
    // for each claimed item. With no active review, or with JSON of another shape, the result is
    // an empty set, and the caller then marks nothing as under review.
    std::set<std::string> out;
    if (!active || !active->is_object()) return out;
    auto work = active->find("work");
    if (work == active->end() || !work->is_array()) return out;
    for (const Json& entry : *work) {
        if (!entry.is_object()) continue;
        auto eid = entry.find("id");
        auto erev = entry.find("revision");
        if (eid == entry.end() || !eid->is_string() || eid->get<std::string>() != id) continue;
        // The revision must match as well as the id. If the review claimed revision 4 and the
        // dictation is now at revision 5, its current observations do not count as being reviewed.
        if (erev == entry.end() || !erev->is_number_integer() || erev->get<std::int64_t>() != revision) continue;
        auto observations = entry.find("observations");
        if (observations == entry.end() || !observations->is_array()) continue;
        for (const Json& o : *observations) {
            if (o.is_object() && o.contains("id") && o["id"].is_string()) out.insert(o["id"].get<std::string>());
        }
    }
    return out;
}

// A missing value becomes JSON null, so the key stays in the entry instead of disappearing.
OrderedJson queue_opt(const std::optional<std::string>& value) { return value ? OrderedJson(*value) : OrderedJson(); }

}  // namespace

// Gives one entry per observation, not per dictation: a dictation with three open observations
// yields three entries, each with a one-element observations array. Ids under active review are
// looked up once per row and then tested per observation.
Result<OrderedJson> list_observed_work(DatabaseState& state) {
    ORVI_TRY(auto db, lock_dictation_db(state));
    Connection& conn = *db;
    std::optional<Json> active;
    ORVI_TRY(auto active_text, dictionary::read_dict_state_value(conn, "active_review"));
    if (active_text) {
        // Stored text that does not parse ends the call with an error; it is not taken to mean
        // that no review is running.
        ORVI_TRY(auto parsed, json::parse(*active_text));
        active = std::move(parsed);
    }
    // processed_revision=revision means extraction has caught up with the current text, and
    // reviewed_revision<revision that no review has covered it yet. Rows with an editing window
    // stay out. The oldest wait comes first, with doc_id settling ties.
    ORVI_TRY(auto stmt, conn.prepare("SELECT w.dictation_id,w.revision,d.title,w.pending_since,w.attempted_revision,"
                                     "w.observations_json FROM dict_learning_work w JOIN dictations d ON "
                                     "d.id=w.dictation_id WHERE w.processed_revision=w.revision AND "
                                     "w.reviewed_revision<w.revision AND w.editing_window IS NULL AND "
                                     "w.observations_json<>'[]' ORDER BY julianday(w.pending_since), d.doc_id"));
    OrderedJson out = OrderedJson::array();
    while (true) {
        ORVI_TRY(bool row, stmt.step());
        if (!row) break;
        ORVI_TRY(auto id, stmt.text(0));
        ORVI_TRY(auto revision, stmt.int64(1));
        ORVI_TRY(auto title, stmt.optional_text(2));
        ORVI_TRY(auto pending_since, stmt.optional_text(3));
        ORVI_TRY(auto attempted, stmt.int64(4));
        ORVI_TRY(auto observations_text, stmt.text(5));
        ORVI_TRY(auto observations, dictionary::parse_observations_json(observations_text));
        const auto reviewing = reviewing_ids(active, id, revision);
        for (const auto& o : observations) {
            ORVI_TRY(auto attempt, dictionary::load_review_attempt(conn, id, o));
            // list_pending_learning_work skips on the same flag, so its total and these entries
            // follow one rule.
            if (attempt.same_source) continue;
            const bool is_reviewing = reviewing.count(o.id) > 0;
            OrderedJson e;
            e["dictationId"] = id;
            e["revision"] = revision;
            e["title"] = queue_opt(title);
            e["pendingSince"] = queue_opt(pending_since);
            // begin_review_pass sets attempted_revision to the claimed revision, so without the
            // is_reviewing test an observation would ask for a retry while its review still runs.
            // Once it is no longer under review, revision 4 with attempted 4 gives true even with
            // zero recorded attempts.
            e["retryRequired"] = !is_reviewing && (attempt.attempts != 0 || attempted >= revision);
            e["reviewing"] = is_reviewing;
            // The same bound as the "attempts > 2" tests in dictionary_review.cpp; the two must
            // change together.
            e["exhausted"] = attempt.attempts >= 3;
            e["observations"] = OrderedJson::array({observation_record_json(o)});
            out.push_back(std::move(e));
        }
    }
    return out;
}

// The stage before review: rows whose revision is ahead of processed_revision. Nothing is claimed
// or marked here, so a second call returns the same rows until processed_revision catches up.
Result<OrderedJson> next_pending_learning_work(DatabaseState& state) {
    ORVI_TRY(auto db, lock_dictation_db(state));
    Connection& conn = *db;
    // Only dictations with text and without an error code qualify. The oldest come first, and one
    // call returns at most 100.
    ORVI_TRY(auto stmt, conn.prepare("SELECT w.dictation_id,w.revision,w.correction_json,w.observations_json,"
                                     "w.retry_term,w.action_json FROM dict_learning_work w JOIN dictations d ON "
                                     "d.id=w.dictation_id WHERE w.revision>w.processed_revision AND "
                                     "w.editing_window IS NULL AND TRIM(COALESCE(d.text_original,''))<>'' AND "
                                     "COALESCE(d.error_code,'')='' ORDER BY julianday(d.created_at), d.doc_id LIMIT 100"));
    OrderedJson out = OrderedJson::array();
    while (true) {
        ORVI_TRY(bool row, stmt.step());
        if (!row) break;
        ORVI_TRY(auto id, stmt.text(0));
        ORVI_TRY(auto revision, stmt.int64(1));
        ORVI_TRY(auto correction_text, stmt.optional_text(2));
        ORVI_TRY(auto observations_text, stmt.text(3));
        ORVI_TRY(auto retry_term, stmt.optional_text(4));
        ORVI_TRY(auto action_text, stmt.optional_text(5));
        DueLearningItem item;
        ORVI_TRY(auto record, load_dictation_record(conn, id));
        // One dictation that cannot be loaded fails the whole call; no partial list is returned.
        if (!record) return fail(kQueuedDictationMissingText);
        item.dictation = std::move(*record);
        item.revision = revision;
        ORVI_TRY(item.observations, dictionary::parse_observations_json(observations_text));
        ORVI_CHECK(read_item_records(item, correction_text, action_text));
        item.retry_term = std::move(retry_term);
        out.push_back(work_item_json(item));
    }
    return out;
}

}  // namespace orvi::database
