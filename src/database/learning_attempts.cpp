// Reserving the attempt of each model request of a review pass or an overview round, and the
// overview rounds' send outcomes in the run's diagnosis.
#include <set>
#include <utility>

#include "base/unicode.hpp"
#include "database/detail/learning_store.hpp"

namespace orvi::database {

// Limits how often a model request may be repeated and records how overview requests ended. A
// reservation comes before the request: it checks that the run is still the active one and its
// input unchanged, then raises the counters in the same transaction. Overview rounds count per
// dictation revision and add a send entry to the run's diagnosis; other reviews count per
// dictation and observation pair. When an overview request has ended, its outcome replaces the
// newest pending entry, and a transport error gives the attempt back. A refused reservation is the
// result false, while damaged records give an error.
std::string_view overview_send_result_text(OverviewSendResult result) {
    switch (result) {
        case OverviewSendResult::Pending: return "pending";
        case OverviewSendResult::Budget: return "budget";
        case OverviewSendResult::TransportError: return "transport_error";
        case OverviewSendResult::Unusable: return "unusable";
        case OverviewSendResult::Ok: return "ok";
    }
    // Reached only by a value outside the enumeration.
    return "pending";
}

// Tries each value from 0 to Ok, so Ok must remain the last enumerator and the values must have no
// gaps. The match is exact, and unknown text gives no value.
std::optional<OverviewSendResult> parse_overview_send_result(std::string_view text) {
    for (int i = 0; i <= static_cast<int>(OverviewSendResult::Ok); ++i) {
        const auto result = static_cast<OverviewSendResult>(i);
        if (overview_send_result_text(result) == text) return result;
    }
    return std::nullopt;
}

namespace {

constexpr std::size_t kMaxSends = 4;

// Attempts are counted for this pair, so an edited dictation is a new subject with its own count.
struct InputDictation {
    std::string id, revision;
};

// The (id, revision) of every dictation of an overview run's `input`.
Result<std::vector<InputDictation>> input_dictations(const Json& active) {
    // Each level is tested for presence and then for type, so a damaged record is reported as an
    // error and not taken for an empty list. A list that is really empty is valid.
    auto input = active.find("input");
    if (input == active.end()) return fail("missing field `input`");
    if (!input->is_object()) return fail("invalid type: " + json::describe_unexpected(*input) + ", expected struct DictOverviewInputDto");
    auto list = input->find("dictations");
    if (list == input->end()) return fail("missing field `dictations`");
    if (!list->is_array()) return fail("invalid type: " + json::describe_unexpected(*list) + ", expected a sequence");
    std::vector<InputDictation> out;
    for (const Json& d : *list) {
        InputDictation one;
        struct Wire {
            std::string id, revision;
        };
        // The first malformed entry fails the whole read; no partial list is returned.
        ORVI_TRY(auto wire, read_record<Wire>(d, "DictOverviewDictationDto", field("id", &Wire::id),
                                              field("revision", &Wire::revision)));
        out.push_back({std::move(wire.id), std::move(wire.revision)});
    }
    return out;
}

// No row means that this revision has not been tried, even if an older revision of the same
// dictation has used up its attempts.
Result<std::int64_t> overview_attempts(Connection& conn, const InputDictation& d) {
    ORVI_TRY(auto stmt, conn.prepare("SELECT attempts FROM dict_overview_progress WHERE dictation_id=?1 AND revision=?2"));
    stmt.bind(1, d.id).bind(2, d.revision);
    ORVI_TRY(bool row, stmt.step());
    if (!row) return std::int64_t{0};
    return stmt.int64(0);
}

// A member of another type is treated like a missing one, so callers that must tell the two cases
// apart need a check of their own.
std::string text_member(const Json& object, const char* key, std::string fallback) {
    auto it = object.find(key);
    return it != object.end() && it->is_string() ? it->get<std::string>() : std::move(fallback);
}

}  // namespace

// Works in three passes: compare revisions, check the limits, then count. As nothing is written
// before the last pass, a refusal over one dictation leaves the counters of the others untouched.
// It relies on the caller's transaction. An empty list needs no loader, counts nothing and returns
// true.
Result<bool> count_overview_progress_attempt(Connection& conn, const Json& active,
                                             const OverviewDictationLoader& load_dictation) {
    ORVI_TRY(auto dictations, input_dictations(active));
    if (!dictations.empty() && !load_dictation) return fail(kOverviewLoaderMissingText);
    for (const auto& d : dictations) {
        ORVI_TRY(auto current, load_dictation(conn, d.id));
        // The dictation's revision is the digest of its versions: equal revisions, equal versions.
        if (!current || current->revision != d.revision) return false;
    }
    for (const auto& d : dictations) {
        ORVI_TRY(auto attempts, overview_attempts(conn, d));
        // Three attempts are allowed per revision: a stored 2 passes and becomes 3, and the next
        // request is refused.
        if (attempts >= 3) return false;
    }
    // The first attempt inserts the row with 1 and later ones add 1. The rules version is
    // overwritten each time, so it names the rules of the latest attempt.
    ORVI_TRY(auto count, conn.prepare("INSERT INTO dict_overview_progress(dictation_id,revision,attempts,rules_version) "
                                      "VALUES(?1,?2,1,?3) ON CONFLICT(dictation_id,revision) DO UPDATE SET "
                                      "attempts=attempts+1,rules_version=excluded.rules_version"));
    for (const auto& d : dictations) {
        count.reset();
        count.bind(1, d.id).bind(2, d.revision).bind(3, kOverviewRulesVersion);
        ORVI_CHECK(count.run());
    }
    return true;
}

// Adds one entry for the round to the run's diagnosis, or starts the diagnosis if there is none.
// Refused rounds are entered too, as "budget". A blank run id is ignored without an error.
Status note_overview_round_diagnostics(Connection& conn, std::string_view run_id, std::string_view round_kind,
                                       bool allowed) {
    const std::string id = unicode::trim_white_space(run_id);
    if (id.empty()) return {};
    ORVI_TRY(auto loaded, load_overview_diagnosis(conn, id));
    DictOverviewDiagnosisDto diagnosis;
    if (loaded) {
        diagnosis = std::move(*loaded);
    } else {
        diagnosis.run_id = id;
        diagnosis.at = now_rfc3339();
        diagnosis.status = "running";
    }
    // Four sends are kept in full. A fifth raises sends_omitted to 1 and sets the truncated flag,
    // while the list stays as it was.
    if (diagnosis.sends.size() >= kMaxSends) {
        ++diagnosis.sends_omitted;
        diagnosis.truncated = true;
    } else {
        // Any kind other than "repair" is entered as "first". An allowed send starts as pending,
        // which is what note_overview_send_outcome later looks for.
        diagnosis.sends.push_back({round_kind == "repair" ? "repair" : "first",
                                   std::string(overview_send_result_text(allowed ? OverviewSendResult::Pending
                                                                                 : OverviewSendResult::Budget))});
    }
    // For an existing run just the JSON is replaced; the at and status columns keep what they
    // held.
    ORVI_TRY(auto stmt, conn.prepare("INSERT INTO dict_overview_run_diagnostics(run_id,at,status,diagnosis_json) "
                                     "VALUES(?1,?2,?3,?4) ON CONFLICT(run_id) DO UPDATE SET "
                                     "diagnosis_json=excluded.diagnosis_json"));
    stmt.bind(1, id).bind(2, diagnosis.at).bind(3, diagnosis.status).bind(4, json::compact(serialize_overview_diagnosis(diagnosis)));
    return stmt.run();
}

// Call this before sending. It returns true once the attempt is counted and committed, and false
// if the input is outdated or a limit is reached. No active review, or one of another run, is an
// error.
Result<bool> reserve_review_attempt(DatabaseState& state, std::string_view run_id,
                                    const OverviewDictationLoader& load_dictation) {
    ORVI_TRY(auto db, lock_dictation_db(state));
    Connection& conn = *db;
    ORVI_TRY(auto tx, sqlite::Transaction::begin(conn));
    auto stored = dictionary::get_dict_state_value(conn, "active_review");
    if (!stored) return fail(kNoActiveReviewText);
    ORVI_TRY(auto active, json::parse(*stored));
    // The separate string test matters for an empty run id: a missing id falls back to "" and
    // would otherwise match it.
    if (!active.is_object() || text_member(active, "id", "") != run_id || !active["id"].is_string()) {
        return fail(kReviewOtherRunText);
    }
    if (auto kind = active.find("kind"); kind != active.end() && kind->is_string() && *kind == "overview") {
        ORVI_TRY(bool reserved, count_overview_progress_attempt(conn, active, load_dictation));
        ORVI_CHECK(note_overview_round_diagnostics(conn, text_member(active, "id", ""),
                                                   text_member(active, "roundKind", "first"), reserved));
        // Commits after a refusal as well, or the "budget" entry just added to the diagnosis would
        // be lost. The counters are unchanged in that case.
        ORVI_CHECK(tx.commit());
        return reserved;
    }
    auto work = active.find("work");
    if (work == active.end() || !work->is_array()) return fail("Invalid active review");
    // The set drops repeated pairs and the vector keeps their order, so a pair listed twice within
    // one request costs one attempt.
    std::set<std::pair<std::string, std::string>> pairs;
    std::vector<std::pair<std::string, std::string>> ordered;
    // Yields 1 only if the stored revision equals the one under review and no editing window is
    // set. Both tests are in one query, so the caller learns that the work does not fit, but not
    // which test failed.
    ORVI_TRY(auto current, conn.prepare("SELECT revision=?2 AND editing_window IS NULL FROM dict_learning_work WHERE "
                                        "dictation_id=?1"));
    for (const Json& entry : *work) {
        auto id = entry.is_object() ? entry.find("id") : entry.end();
        // A missing id is treated as damage and gives an error, whereas a missing revision just
        // below is a plain refusal.
        if (!entry.is_object() || id == entry.end() || !id->is_string()) return fail("Missing review id");
        const std::string dictation_id = id->get<std::string>();
        auto revision = entry.find("revision");
        if (revision == entry.end() || !revision->is_number_integer()) return false;
        current.reset();
        current.bind(1, dictation_id).bind(2, revision->get<std::int64_t>());
        ORVI_TRY(bool row, current.step());
        // A dictation no longer in the work table is refused like an outdated one. Returning here
        // is harmless to the counters, because this branch writes nothing until all entries have
        // passed.
        if (!row) return false;
        ORVI_TRY(auto fits, current.int64(0));
        if (fits == 0) return false;
        auto listed = entry.find("observations");
        ORVI_TRY(auto observations, dictionary::read_observations_value(listed == entry.end() ? Json() : *listed));
        for (const auto& o : observations) {
            ORVI_TRY(auto attempt, dictionary::load_review_attempt(conn, dictation_id, o));
            // The stored number covers earlier requests: at 2 this one is the third and last, at 3
            // it is refused. One used-up pair refuses the whole request.
            if (attempt.attempts > 2) return false;
            auto pair = std::make_pair(dictation_id, dictionary::observation_pair_key(o));
            if (pairs.insert(pair).second) ordered.push_back(std::move(pair));
        }
    }
    // Counting starts after the last check, in the transaction that also covered the reads, so
    // either all pairs are counted or none.
    ORVI_TRY(auto count, conn.prepare("INSERT INTO dict_review_attempts(dictation_id,pair_key,attempts) VALUES(?1,?2,1) "
                                      "ON CONFLICT(dictation_id,pair_key) DO UPDATE SET attempts=attempts+1"));
    for (const auto& [dictation_id, pair_key] : ordered) {
        count.reset();
        count.bind(1, dictation_id).bind(2, pair_key);
        ORVI_CHECK(count.run());
    }
    ORVI_CHECK(tx.commit());
    return true;
}

// Call this after the request has ended. It fills in the newest pending send of the run and, for a
// transport error, returns the attempt that the reservation took. An unknown run or result changes
// nothing and is not an error.
Status note_overview_send_outcome(DatabaseState& state, std::string_view run_id, std::string_view result) {
    ORVI_TRY(auto db, lock_dictation_db(state));
    Connection& conn = *db;
    ORVI_TRY(auto tx, sqlite::Transaction::begin(conn));
    const std::string id = unicode::trim_white_space(run_id);
    // Only an ended request is noted; "pending" and "budget" are the diagnosis' own words.
    const auto ended = parse_overview_send_result(result);
    if (id.empty() || !ended || *ended == OverviewSendResult::Pending || *ended == OverviewSendResult::Budget) {
        return tx.commit();
    }
    ORVI_TRY(auto loaded, load_overview_diagnosis(conn, id));
    bool updated = false;
    if (loaded) {
        // Searches from the newest entry backwards and changes one entry at most. With "ok",
        // "pending" and the result "unusable", the second becomes "unusable" and the first stays.
        for (auto it = loaded->sends.rbegin(); it != loaded->sends.rend(); ++it) {
            if (parse_overview_send_result(it->result) != OverviewSendResult::Pending) continue;
            it->result = std::string(result);
            updated = true;
            break;
        }
        if (updated) {
            ORVI_TRY(auto write, conn.prepare("UPDATE dict_overview_run_diagnostics SET diagnosis_json=?2 WHERE run_id=?1"));
            write.bind(1, id).bind(2, json::compact(serialize_overview_diagnosis(*loaded)));
            ORVI_CHECK(write.run());
        }
    }
    // Tied to an entry having changed, so reporting the same failure twice does not return the
    // attempt twice when no other send is pending. Other outcomes keep the attempt as used.
    if (updated && *ended == OverviewSendResult::TransportError) {
        if (auto stored = dictionary::get_dict_state_value(conn, "active_review")) {
            ORVI_TRY(auto active, json::parse(*stored));
            // The dictations are known only from the active review, so the attempt can be returned
            // only while this run is still the active one and is an overview.
            if (active.is_object() && text_member(active, "id", "") == id && active["id"].is_string() &&
                text_member(active, "kind", "") == "overview") {
                ORVI_TRY(auto dictations, input_dictations(active));
                // Undoes what count_overview_progress_attempt added for the same revisions, for
                // example 2 back to 1. The attempts>0 condition keeps the counter from going
                // negative.
                ORVI_TRY(auto give_back, conn.prepare("UPDATE dict_overview_progress SET attempts=attempts-1 WHERE "
                                                      "dictation_id=?1 AND revision=?2 AND attempts>0"));
                for (const auto& d : dictations) {
                    give_back.reset();
                    give_back.bind(1, d.id).bind(2, d.revision);
                    ORVI_CHECK(give_back.run());
                }
            }
        }
    }
    return tx.commit();
}

}  // namespace orvi::database
