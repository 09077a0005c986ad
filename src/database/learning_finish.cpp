// Checking the model's reviews against the active review, and finishing a review pass: the
// reviews applied, disputed learned terms withdrawn, confirmed proposals learned, the outcome
// and the notice of learned terms stored, the review lock released.
#include <algorithm>
#include <set>

#include "base/time.hpp"
#include "base/ignore_result.hpp"
#include "base/unicode.hpp"
#include "database/detail/learning_store.hpp"

namespace orvi::database {

using dictionary::DictReviewDto;

namespace {

constexpr std::size_t kOutcomeLimitBytes = 16384;

// The active review of a review pass or an overview run, belonging to `run_id`.
Result<Json> active_review_of(Connection& conn, std::string_view run_id, const char* missing_text) {
    // The lock is a single dict_state row. A missing row gets the caller's own message, while a
    // row that is not an object, has no string id or carries another run's id is reported as
    // belonging to another run.
    auto stored = dictionary::get_dict_state_value(conn, "active_review");
    if (!stored) return fail(missing_text);
    ORVI_TRY(auto active, json::parse(*stored));
    auto id = active.is_object() ? active.find("id") : active.end();
    if (!active.is_object() || id == active.end() || !id->is_string() || id->get_ref<const std::string&>() != run_id) {
        return fail(kReviewOtherRunText);
    }
    return active;
}

}  // namespace

// Uses the same five names that finish_review_pass writes into the stored outcome; a renamed key
// has to change in both places.
OrderedJson pass_result_json(const DictPassResult& r) {
    OrderedJson out;
    out["proposed"] = r.proposed;
    out["learned"] = r.learned;
    out["filtered"] = r.filtered;
    out["learnedTerms"] = r.learned_terms;
    out["updatedDictations"] = r.updated_dictations;
    return out;
}

// Writes nothing. A review that does not fit the reservation fails the call, whereas a spelling
// change that breaks the rules becomes a line "id: problem" in the list, so one call can report
// several. An empty list means no problem was found.
Result<std::vector<std::string>> validate_review_results(DatabaseState& state, std::string_view run_id,
                                                         const std::vector<DictReviewDto>& reviews) {
    ORVI_TRY(auto db, lock_dictation_db(state));
    ORVI_TRY(auto active, active_review_of(*db, run_id, kNoActiveReviewText));
    std::vector<std::string> problems;
    for (const auto& review : reviews) {
        auto work = active.find("work");
        if (work == active.end() || !work->is_array() || work->empty()) return fail("Review was not reserved");
        const Json* entry = nullptr;
        for (const Json& e : *work) {
            // The probe carries just the dictation id and revision, and each entry is wrapped in
            // an array of one, so the matcher that finish_review_pass also uses tells which entry
            // belongs to the review.
            DictReviewDto probe{review.dictation_id, review.revision, {}};
            if (dictionary::find_json_entry_by_id(Json::array({e}), probe)) {
                entry = &e;
                break;
            }
        }
        if (!entry) return fail("Review was not reserved");
        auto listed = entry->find("observations");
        ORVI_TRY(auto observations, dictionary::read_observations_value(listed == entry->end() ? Json() : *listed));
        for (const auto& v : review.observations) {
            const dictionary::DictObservationDto* o = nullptr;
            for (const auto& candidate : observations) {
                if (candidate.id == v.id) {
                    o = &candidate;
                    break;
                }
            }
            // The observations come from the reservation, not from the work table, so a review is
            // judged against what was reserved for it even if the row has changed since.
            if (!o) return fail("Unknown observation");
            if (auto problem = dictionary::validate_spelling_change(*o, v)) problems.push_back(v.id + ": " + *problem);
        }
    }
    return problems;
}

// Everything from reading the lock to releasing it happens under one connection lock and in one
// transaction, so the applied reviews, the learned terms and the release of the lock are committed
// together.
Result<DictPassResult> finish_review_pass(DatabaseState& state, std::string_view run_id, std::string_view at,
                                          std::string_view status_json, const std::vector<DictReviewDto>& reviews,
                                          bool success) {
    ORVI_TRY(auto at_time, time::parse_rfc3339(at));
    ignore_result(at_time, "parsed only to refuse a malformed time");
    // The limit applies to the incoming text; "at" and the five result fields are added later and
    // are not counted.
    if (status_json.size() > kOutcomeLimitBytes) return fail("Dictionary pass outcome exceeds 16384 bytes.");
    ORVI_TRY(auto parsed_outcome, json::parse(status_json));
    if (!parsed_outcome.is_object()) return fail("Dictionary pass outcome must be an object.");
    Json outcome = std::move(parsed_outcome);
    outcome["at"] = std::string(at);

    ORVI_TRY(auto db, lock_dictation_db(state));
    Connection& conn = *db;
    ORVI_TRY(auto tx, sqlite::Transaction::begin(conn));
    ORVI_TRY(auto active, active_review_of(conn, run_id, "Dictionary review is no longer active."));
    // Overview runs hold the same active_review row, so the id check alone would let one be
    // finished here.
    if (auto kind = active.find("kind"); kind != active.end() && kind->is_string() && *kind == "overview") {
        return fail("Whole-dictation reviews require their evidence commit.");
    }
    const Json empty_work = Json::array();
    auto work_it = active.find("work");
    const Json& work = work_it == active.end() ? empty_work : *work_it;
    // Equal sizes, together with the duplicate and membership checks below, give one review for
    // each reserved entry. With A and B reserved, reviews for A and A have the right count but
    // fail on the repeated id. A failed pass may bring fewer reviews, or none.
    if (success && (!work.is_array() || work.size() != reviews.size())) {
        return fail("Every reserved dictation needs one review.");
    }
    std::set<std::string> reviewed_ids;
    for (const auto& review : reviews) {
        if (!reviewed_ids.insert(review.dictation_id).second || !dictionary::find_json_entry_by_id(work, review)) {
            return fail("Dictionary review was not part of this request.");
        }
    }
    DictPassResult result;
    // A failed pass applies none of the reviews given. It releases the lock and stores the
    // outcome, but leaves last_pass_at alone and returns an empty result.
    if (!success) {
        ORVI_CHECK(conn.exec("DELETE FROM dict_state WHERE key IN ('active_relations','active_review')"));
        ORVI_CHECK(dictionary::set_dict_state_value(conn, "last_outcome", json::compact(outcome)));
        ORVI_CHECK(tx.commit());
        return result;
    }
    for (const auto& review : reviews) {
        ORVI_TRY(auto work_state, dictionary::load_learning_work_state(conn, review.dictation_id));
        // The work may have changed since it was reserved; such a review is skipped without
        // failing the pass, and adds nothing to the counts.
        if (!dictionary::is_review_applicable(work_state, review.revision)) continue;
        ORVI_TRY(auto applied, dictionary::apply_review_results(conn, review, at));
        result.proposed += applied.proposed;
        result.filtered += applied.filtered;
        for (auto& id : applied.updated_dictations) result.updated_dictations.push_back(std::move(id));
    }
    ORVI_CHECK(conn.exec("DELETE FROM dict_state WHERE key='active_relations'"));
    {
        // Matching revision and term as well as id means that only the retry this pass was given
        // is cleared. If the row now asks for another term or has a new revision, its request
        // survives.
        ORVI_TRY(auto clear_retry, conn.prepare("UPDATE dict_learning_work SET retry_term=NULL WHERE dictation_id=?1 AND "
                                                "revision=?2 AND retry_term=?3"));
        for (const Json& entry : work) {
            if (!entry.is_object()) continue;
            auto id = entry.find("id");
            auto revision = entry.find("revision");
            auto retry = entry.find("retryTerm");
            if (id == entry.end() || !id->is_string() || revision == entry.end() || !revision->is_number_integer() ||
                retry == entry.end() || !retry->is_string()) {
                continue;
            }
            // SQLite refuses new bindings on a statement that has been stepped and not reset, so
            // the reset has to come before the binds on each round.
            clear_retry.reset();
            clear_retry.bind(1, id->get<std::string>()).bind(2, revision->get<std::int64_t>()).bind(3, retry->get<std::string>());
            ORVI_CHECK(clear_retry.run());
        }
    }
    for (const auto& review : reviews) {
        for (const auto& v : review.observations) {
            for (const auto& c : v.changes) {
                if (c.kind != "spelling" || !c.dictionary || !c.term) continue;
                auto key = dictionary::make_term_key(*c.term);
                if (!key) continue;
                // Conflicting hits are dropped only if this dictation really has a stored hit for
                // the term and written form; a change named in a review is not enough. The loop
                // runs after all reviews are applied, so hits from every one of them are present.
                ORVI_TRY(bool exists, dictionary::candidate_hit_exists(conn, review.dictation_id, *key, c.before));
                if (exists) ORVI_CHECK(dictionary::drop_conflicting_candidate_hits(conn, *c.term, c.before, at));
            }
        }
    }
    ORVI_TRY(auto disputed, load_conflicting_terms(conn));
    {
        // Only terms with origin 'learned' are withdrawn; a disputed term that entered the
        // dictionary another way stays.
        ORVI_TRY(auto unlearn, conn.prepare("DELETE FROM dict_terms WHERE term_key=?1 AND origin='learned'"));
        ORVI_TRY(auto repropose, conn.prepare("UPDATE dict_candidates SET state='proposed',proposed_at=?2 WHERE term_key=?1"));
        for (const auto& key : disputed) {
            unlearn.reset();
            unlearn.bind(1, key);
            ORVI_CHECK(unlearn.run());
            // changes() reports the latest statement, so it must be read right after the delete.
            // Zero means no learned term was there, and the candidate keeps its state.
            if (conn.changes() == 0) continue;
            repropose.reset();
            repropose.bind(1, key).bind(2, at);
            ORVI_CHECK(repropose.run());
        }
    }
    struct Learnable {
        std::string key, target;
    };
    // The rows are collected before any is accepted, because the query reads dict_terms and
    // dict_candidates, and accepting terms while stepping through it could change what it returns.
    std::vector<Learnable> learnable;
    {
        ORVI_TRY(auto stmt, conn.prepare("SELECT term_key,target_term FROM dict_candidates WHERE state='proposed' AND "
                                         "manual_only=0 AND reviewed_at IS NOT NULL AND target_term IS NOT NULL AND "
                                         "term_key NOT IN (SELECT term_key FROM dict_terms) AND term_key NOT IN "
                                         "(SELECT term_key FROM dict_rejected)"));
        while (true) {
            ORVI_TRY(bool row, stmt.step());
            if (!row) break;
            Learnable l;
            ORVI_TRY(l.key, stmt.text(0));
            ORVI_TRY(l.target, stmt.text(1));
            learnable.push_back(std::move(l));
        }
    }
    for (const auto& l : learnable) {
        // A term withdrawn above is 'proposed' again and no longer in dict_terms, so the query can
        // return it; without this test it could be learned again in the same pass.
        if (disputed.contains(l.key)) continue;
        ORVI_TRY(auto confirmations, load_candidate_hit_suggestions(conn, l.key, l.target));
        // One confirmation leaves the candidate proposed, two learn it. load_dict_state_times
        // reports the same number as autoLearnThreshold, so the two must change together.
        if (confirmations < 2) continue;
        ORVI_CHECK(dictionary::accept_dict_term(conn, l.key, l.target, "learned", at));
        result.learned_terms.push_back(l.target);
    }
    result.learned = result.learned_terms.size();
    ORVI_CHECK(conn.exec("DELETE FROM dict_state WHERE key='active_review'"));
    ORVI_CHECK(dictionary::set_dict_state_value(conn, "last_pass_at", at));
    std::vector<std::string> notice;
    if (auto stored = dictionary::get_dict_state_value(conn, "learned_notice")) {
        ORVI_TRY(notice, dictionary::parse_string_list_json(*stored));
    }
    for (const auto& term : result.learned_terms) {
        // Terms from earlier passes stay in the notice, and only exact repeats are left out: a
        // stored A, B with B, C learned now becomes A, B, C.
        if (std::find(notice.begin(), notice.end(), term) == notice.end()) notice.push_back(term);
    }
    std::string notice_text;
    dictionary::write_json_string_array(notice, notice_text);
    ORVI_CHECK(dictionary::set_dict_state_value(conn, "learned_notice", notice_text));
    // Written once the totals are final, replacing any fields of the same names that the caller
    // sent.
    outcome["proposed"] = result.proposed;
    outcome["learned"] = result.learned;
    outcome["learnedTerms"] = result.learned_terms;
    outcome["filtered"] = result.filtered;
    outcome["updatedDictations"] = result.updated_dictations;
    ORVI_CHECK(dictionary::set_dict_state_value(conn, "last_outcome", json::compact(outcome)));
    ORVI_CHECK(tx.commit());
    return result;
}

}  // namespace orvi::database
