// Applying one dictation's reviews of a finished pass, and the checks and evidence moves the
// pass finish needs around it.
#include "dictionary/detail/review_apply.hpp"

#include <functional>
#include <map>
#include <set>

#include "base/ignore_result.hpp"
#include "base/unicode.hpp"

namespace orvi {

using dictionary::DictObservationDto;
using dictionary::DictObservationReviewDto;
using dictionary::DictReviewDto;
using dictionary::DictSpellingChangeDto;

Result<DictObservationDto> JsonReader<DictObservationDto>::read(const Json& value) {
    // Stored observations and the reserved ones of the active review both go through this reader,
    // so `same_observation` compares values that were read by the same rules.
    return read_record<DictObservationDto>(
        value, "DictObservationDto", field("id", &DictObservationDto::id), field("source", &DictObservationDto::source),
        field("before", &DictObservationDto::before), field("after", &DictObservationDto::after),
        field("instruction", &DictObservationDto::instruction));
}

Result<DictSpellingChangeDto> JsonReader<DictSpellingChangeDto>::read(const Json& value) {
    // `kind` is taken as plain text here. `apply_review_results` later handles "spelling" on its
    // own and treats every other kind as a rejected style change.
    return read_record<DictSpellingChangeDto>(
        value, "DictSpellingChangeDto", field("before", &DictSpellingChangeDto::before),
        field("after", &DictSpellingChangeDto::after), field("kind", &DictSpellingChangeDto::kind),
        field("term", &DictSpellingChangeDto::term), field("dictionary", &DictSpellingChangeDto::dictionary),
        field("reason", &DictSpellingChangeDto::reason));
}

namespace {

// The review as read; an absent `changes` is an empty list.
struct ObservationReviewWire {
    std::string id, status, reason;
    std::optional<std::vector<DictSpellingChangeDto>> changes;
};

}  // namespace

Result<DictObservationReviewDto> JsonReader<DictObservationReviewDto>::read(const Json& value) {
    ORVI_TRY(auto wire, read_record<ObservationReviewWire>(
                            value, "DictObservationReviewDto", field("id", &ObservationReviewWire::id),
                            field("status", &ObservationReviewWire::status),
                            field("reason", &ObservationReviewWire::reason),
                            field("changes", &ObservationReviewWire::changes)));
    return DictObservationReviewDto{std::move(wire.id), std::move(wire.status), std::move(wire.reason),
                                    wire.changes ? std::move(*wire.changes) : std::vector<DictSpellingChangeDto>{}};
}

Result<DictReviewDto> JsonReader<DictReviewDto>::read(const Json& value) {
    // A review names its dictation `dictationId`, while the work entries it is matched against use
    // `id` for the same value.
    return read_record<DictReviewDto>(value, "DictReviewDto", field("dictationId", &DictReviewDto::dictation_id),
                                      field("revision", &DictReviewDto::revision),
                                      field("observations", &DictReviewDto::observations));
}

}  // namespace orvi

namespace orvi::dictionary {

namespace {

constexpr const char* kNoActiveReview = "No active review";
// Counted in Unicode scalar values for each side of a correction.
// `drop_conflicting_candidate_hits` leaves a hit where it is when either side is longer.
constexpr std::size_t kCorrectionLimit = 4096;

// Blank text gives an empty key instead of nothing, so the result can be bound or compared
// directly.
std::string key_of(std::string_view text) { return make_term_key(text).value_or(std::string()); }

// Compares all five fields. An observation whose text, source or instruction changed after it was
// reserved no longer matches, even under the same id.
bool same_observation(const DictObservationDto& a, const DictObservationDto& b) {
    return a.id == b.id && a.source == b.source && a.before == b.before && a.after == b.after &&
           a.instruction == b.instruction;
}

// How an observation's source is stored as evidence: the signal name, the weight of the hit, and
// whether the hit also stores the term as `suggested`. `find_hits_for_observed` and
// `drop_conflicting_candidate_hits` skip hits without a suggestion.
struct SignalOf {
    const char* signal;
    double points;
    bool suggests;
};

SignalOf signal_of(std::string_view source) {
    if (source == "postread") return {"edit", 3.0, true};
    if (source == "inapp") return {"inapp", 3.0, true};
    if (source == "chip") return {"cleanup", 1.0, false};
    // An unknown source shares the signal name "inapp" but has weight 1 and no suggestion, so the
    // signal alone does not tell whether a hit came from an in-app correction.
    return {"inapp", 1.0, false};
}

std::string replace_all(std::string text, std::string_view from, std::string_view to) {
    // An empty `from` would match at the same position again and again, and the loop would not
    // end.
    if (from.empty()) return text;
    std::string out;
    std::size_t at = 0;
    // Works from left to right without overlaps and does not search the inserted text again:
    // replacing "aa" by "b" in "aaa" gives "ba".
    for (std::size_t pos = text.find(from); pos != std::string::npos; pos = text.find(from, at)) {
        out.append(text, at, pos - at);
        out += to;
        at = pos + from.size();
    }
    out.append(text, at, std::string::npos);
    return out;
}

bool occurs_as_whole_word(std::string_view text, std::string_view needle) {
    // An empty needle would leave the search position where it is.
    if (needle.empty()) return false;
    for (std::size_t at = text.find(needle); at != std::string_view::npos; at = text.find(needle, at + needle.size())) {
        // A match inside a longer word does not end the search. For "Haus" in "Hausboot Haus",
        // offset 0 fails because "b" follows, and offset 9 succeeds.
        if (is_whole_word_span(text, at, at + needle.size())) return true;
    }
    return false;
}

// For statements that run once. `bind` is called before this returns, so the lambdas may capture
// the caller's locals by reference. Loops over many rows prepare their statement once and reset it
// instead.
Status run_one(Connection& conn, std::string_view sql, const std::function<void(Statement&)>& bind) {
    ORVI_TRY(auto stmt, conn.prepare(sql));
    bind(stmt);
    return stmt.run();
}

}  // namespace

Result<std::vector<DictObservationDto>> read_observations_value(const Json& value) {
    return read_json<std::vector<DictObservationDto>>(value);
}

Result<std::optional<LearningWorkState>> load_learning_work_state(Connection& conn, std::string_view dictation_id) {
    ORVI_TRY(auto stmt, conn.prepare("SELECT revision,processed_revision,reviewed_revision,editing_window,retry_term "
                                     "FROM dict_learning_work WHERE dictation_id=?1"));
    stmt.bind(1, dictation_id);
    ORVI_TRY(bool row, stmt.step());
    // A dictation without a work row is a success holding nothing, which `is_review_applicable`
    // answers with false; a failed read stays an error.
    if (!row) return std::optional<LearningWorkState>();
    LearningWorkState s;
    ORVI_TRY(s.revision, stmt.int64(0));
    ORVI_TRY(s.processed_revision, stmt.int64(1));
    ORVI_TRY(s.reviewed_revision, stmt.int64(2));
    ORVI_TRY(s.editing_window, stmt.optional_text(3));
    ORVI_TRY(s.retry_term, stmt.optional_text(4));
    return std::optional<LearningWorkState>(std::move(s));
}

// The work must be fully processed and still at the revision that was reviewed. With revision and
// processed revision at 4, a review of 4 applies while the reviewed revision is 3; once that is 4
// too, it applies only if a retry term is set. Any stored editing window blocks it.
// `apply_review_results` makes the same test on the row it loads itself, so a change here belongs
// there too.
bool is_review_applicable(const std::optional<LearningWorkState>& s, std::int64_t review_revision) {
    if (!s) return false;
    if (s->revision != s->processed_revision || s->revision != review_revision) return false;
    if (s->reviewed_revision >= review_revision && !s->retry_term) return false;
    return !s->editing_window;
}

// Entries of the wrong shape are skipped, not reported. An entry with the right id but another
// revision does not end the search, unlike in `find_work_entry`, which stops at the first matching
// id.
bool find_json_entry_by_id(const Json& work, const DictReviewDto& review) {
    if (!work.is_array()) return false;
    for (const Json& entry : work) {
        if (!entry.is_object()) continue;
        auto id = entry.find("id");
        auto revision = entry.find("revision");
        if (id == entry.end() || !id->is_string() || id->get_ref<const std::string&>() != review.dictation_id) continue;
        // A revision written as 3.0 is a floating-point number in JSON and does not match revision
        // 3.
        if (revision == entry.end() || !revision->is_number_integer()) continue;
        // A value above INT64_MAX would turn negative in the signed read below and could then
        // equal a revision it does not stand for.
        if (revision->is_number_unsigned() && revision->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) continue;
        if (revision->get<std::int64_t>() == review.revision) return true;
    }
    return false;
}

// The result points into `active`, which has to outlive it unchanged. Null covers a missing or
// misshapen `work` list as well as an unknown id. The revision is not compared here.
const Json* find_work_entry(const Json& active, std::string_view dictation_id) {
    if (!active.is_object()) return nullptr;
    auto work = active.find("work");
    if (work == active.end() || !work->is_array()) return nullptr;
    for (const Json& entry : *work) {
        if (!entry.is_object()) continue;
        auto id = entry.find("id");
        if (id != entry.end() && id->is_string() && id->get_ref<const std::string&>() == dictation_id) return &entry;
    }
    return nullptr;
}

Result<std::optional<std::vector<std::string>>> load_active_relations(Connection& conn) {
    auto stored = get_dict_state_value(conn, "active_relations");
    // Nothing and an empty list differ for the caller: with nothing, `apply_review_results` leaves
    // out the check against related evidence altogether.
    if (!stored) return std::optional<std::vector<std::string>>();
    ORVI_TRY(auto value, json::parse(*stored));
    std::vector<std::string> out;
    if (value.is_object()) {
        auto keys = value.find("keys");
        if (keys != value.end() && keys->is_object()) {
            // Joins the lists of all keys into one and drops the key names, because the relation
            // texts are compared on their own. Values that are not lists and elements that are not
            // text are passed over.
            for (const auto& [name, list] : keys->items()) {
                if (!list.is_array()) continue;
                for (const Json& text : list) {
                    if (text.is_string()) out.push_back(text.get<std::string>());
                }
            }
        }
    }
    return std::optional<std::vector<std::string>>(std::move(out));
}

// Takes the target from the newest fitting hit, then looks for a relation that confirms it. With
// "orwi" heard and "Orvi" as the target, the relation "confirmed|orwi|orvi" gives true when the
// observation ends as "Orwi AG", and false when it ends as "Orvi", since both sides are
// lower-cased first.
Result<bool> find_hits_for_observed(Connection& conn, std::string_view observed, std::string_view dictation_id,
                                    std::string_view after, const std::vector<std::string>& relations) {
    ORVI_TRY(auto stmt, conn.prepare("SELECT c.display_term,h.dictation_id FROM dict_candidate_hits h JOIN "
                                     "dict_candidates c ON c.term_key=h.term_key WHERE h.observed=?1 AND h.suggested "
                                     "IS NOT NULL AND h.signal IN ('inapp','edit') ORDER BY h.doc_id DESC"));
    stmt.bind(1, observed);
    std::optional<std::string> target;
    // Rows come newest first and the first usable display term decides; older targets are not
    // looked at. Hits of the dictation under review are passed over, so it cannot contradict
    // itself.
    while (!target) {
        ORVI_TRY(bool row, stmt.step());
        if (!row) break;
        ORVI_TRY(auto display, stmt.text(0));
        ORVI_TRY(auto id, stmt.text(1));
        if (id == dictation_id) continue;
        std::string form = unicode::to_lower(unicode::trim_white_space(display));
        if (!form.empty()) target = std::move(form);
    }
    // Without evidence from another dictation there is nothing to contradict.
    if (!target) return false;
    const std::string t = unicode::to_lower(unicode::trim_white_space(observed));
    const std::string a = unicode::to_lower(unicode::trim_white_space(after));
    for (const auto& relation : relations) {
        std::vector<std::string_view> pieces;
        std::string_view rest = relation;
        while (true) {
            const auto bar = rest.find('|');
            // When no bar is left, `substr` takes the whole rest, so the last piece is kept as
            // well. Empty pieces keep their place, which the fixed positions below depend on.
            pieces.push_back(rest.substr(0, bar));
            if (bar == std::string_view::npos) break;
            rest.remove_prefix(bar + 1);
        }
        // The size is tested first because the three pieces are read by index. Further pieces are
        // ignored.
        if (pieces.size() >= 3 && pieces[0] == "confirmed" && pieces[1] == t && pieces[2] == *target &&
            pieces[2] != a) {
            return true;
        }
    }
    return false;
}

// `term_key` and `observed` are compared exactly as stored, so the caller passes a finished key
// and the unchanged heard text. Whether the step finds a row is the answer.
Result<bool> candidate_hit_exists(Connection& conn, std::string_view dictation_id, std::string_view term_key,
                                  std::string_view observed) {
    ORVI_TRY(auto stmt, conn.prepare("SELECT 1 FROM dict_candidate_hits WHERE dictation_id=?1 AND term_key=?2 AND "
                                     "observed=?3 AND signal IN ('inapp','edit') LIMIT 1"));
    stmt.bind(1, dictation_id).bind(2, term_key).bind(3, observed);
    return stmt.step();
}

// Once "Orvi Werk" is confirmed for the heard text "Orwi", an earlier hit that suggested just
// "Orvi" for "Orwi" is recorded again under the longer term and its old row deleted. The words
// that lost hits are then recomputed. A hit stays where it is if its word does not occur whole in
// the term or its stored correction does not support the change.
Status drop_conflicting_candidate_hits(Connection& conn, std::string_view term, std::string_view observed,
                                       std::string_view now) {
    // A term of one word has no smaller word in it whose hits could move.
    if (count_words(term) < 2) return {};
    const std::string key = key_of(term);
    {
        ORVI_TRY(auto rejected, conn.prepare("SELECT 1 FROM dict_rejected WHERE term_key=?1"));
        rejected.bind(1, key);
        ORVI_TRY(bool is_rejected, rejected.step());
        // Moving evidence to a rejected term would take it from words that are still open.
        if (is_rejected) return {};
    }
    struct Hit {
        std::int64_t doc_id = 0;
        std::string term_key, dictation_id, signal, suggested, variants, correction;
    };
    // The hits are collected before any of them is changed. The loop below inserts into and
    // deletes from the table this query reads, and SQLite does not define whether a running SELECT
    // sees such changes.
    std::vector<Hit> hits;
    {
        // Words that were rejected keep their hits, and so do words whose dictionary entry has an
        // origin other than "learned". The join leaves out dictations without a stored correction,
        // which the check below needs.
        ORVI_TRY(auto stmt,
                 conn.prepare("SELECT h.doc_id,h.term_key,h.dictation_id,h.signal,h.suggested,h.variants_json,"
                              "w.correction_json FROM dict_candidate_hits h JOIN dict_learning_work w ON "
                              "w.dictation_id=h.dictation_id WHERE h.signal IN ('inapp','edit') AND h.observed=?1 AND "
                              "h.term_key<>?2 AND h.suggested IS NOT NULL AND w.correction_json IS NOT NULL AND "
                              "h.term_key NOT IN (SELECT term_key FROM dict_rejected) AND h.term_key NOT IN (SELECT "
                              "term_key FROM dict_terms WHERE origin<>'learned') ORDER BY h.doc_id"));
        stmt.bind(1, observed).bind(2, key);
        while (true) {
            ORVI_TRY(bool row, stmt.step());
            if (!row) break;
            Hit h;
            ORVI_TRY(h.doc_id, stmt.int64(0));
            ORVI_TRY(h.term_key, stmt.text(1));
            ORVI_TRY(h.dictation_id, stmt.text(2));
            ORVI_TRY(h.signal, stmt.text(3));
            ORVI_TRY(h.suggested, stmt.text(4));
            ORVI_TRY(h.variants, stmt.text(5));
            ORVI_TRY(h.correction, stmt.text(6));
            hits.push_back(std::move(h));
        }
    }
    std::set<std::string> affected;
    for (const Hit& h : hits) {
        // The comparison respects case, so a suggested "orvi" does not count as a word of "Orvi
        // Werk".
        if (!occurs_as_whole_word(term, h.suggested)) continue;
        ORVI_TRY(auto change, spelling_observation_from_correction(observed, h.suggested, h.variants));
        if (!change) continue;
        ORVI_TRY(auto correction, parse_dict_correction(h.correction));
        if (unicode::scalar_count(correction.original) > kCorrectionLimit ||
            unicode::scalar_count(correction.corrected) > kCorrectionLimit) {
            continue;
        }
        // Dresses the stored correction as an observation with a review of one change, so that a
        // moved hit meets the same rules as a reviewed one. Both sides carry the same made-up id.
        const DictObservationDto as_observation{"correction", correction.source, correction.original,
                                                correction.corrected, std::nullopt};
        const DictObservationReviewDto as_review{"correction", "reviewed", "", {*change}};
        // A value here is a refusal text, so the hit is left untouched.
        if (validate_spelling_change(as_observation, as_review)) continue;
        CandidateHitInput moved;
        moved.term = std::string(term);
        moved.display_term = std::string(term);
        // The heard form of the whole term, then the term itself. If the change turns "Orwi" into
        // "Orvi", the term "Orvi Werk" gets the variants "Orwi Werk" and "Orvi Werk".
        moved.variants = {replace_all(std::string(term), change->after, observed), std::string(term)};
        moved.dictation_id = h.dictation_id;
        moved.signal = h.signal;
        moved.observed = std::string(observed);
        moved.suggested = std::string(term);
        moved.context = correction.original;
        moved.points = 3.0;
        ORVI_TRY(auto touched, record_candidate_hit(conn, {moved}, now));
        ignore_result(touched, "the count of touched rows is not wanted");
        // Deletes by row id, so other hits of the same word and dictation stay until their own
        // turn in the loop.
        ORVI_CHECK(run_one(conn, "DELETE FROM dict_candidate_hits WHERE doc_id=?1",
                           [&](Statement& s) { s.bind(1, h.doc_id); }));
        // The proposal of the shorter word rested on evidence that has now moved. Clearing
        // `proposed_at` lets a later proposal set a new time, because `apply_review_results` keeps
        // a time that is already there. Candidates in other states are not touched.
        ORVI_CHECK(run_one(conn,
                           "UPDATE dict_candidates SET state='watching',proposed_at=NULL,reviewed_at=NULL WHERE "
                           "term_key=?1 AND state='proposed'",
                           [&](Statement& s) { s.bind(1, h.term_key); }));
        affected.insert(h.term_key);
    }
    // Runs after all moves, and the set holds each word once however many hits it lost. The check
    // of learned terms follows, so that it works on recomputed candidates.
    ORVI_CHECK(recompute_dict_candidate(conn, affected, now));
    for (const auto& k : affected) ORVI_CHECK(revert_learned_term_if_unsupported(conn, k));
    return {};
}

// First checks the review against the stored work and the active review, then sorts every
// observation into hits, rejected hits and a possible text rewrite, and only then writes. A
// refusal in the first two stages therefore leaves the database untouched; a failure while writing
// depends on the caller's rollback.
Result<ReviewApplyResult> apply_review_results(Connection& conn, const DictReviewDto& review, std::string_view now) {
    if (review.revision <= 0 || review.observations.empty()) return fail("Dictionary review is empty.");
    struct Item {
        std::int64_t revision = 0, processed = 0, reviewed = 0;
        std::optional<std::string> editing_window, retry_term;
        std::string observations_json, text;
    } item;
    {
        // The inner join needs both the work row and its dictation, so a deleted dictation is
        // reported as not found as well.
        ORVI_TRY(auto stmt, conn.prepare("SELECT w.revision,w.processed_revision,w.reviewed_revision,w.editing_window,"
                                         "w.observations_json,d.text,w.retry_term FROM dict_learning_work w JOIN "
                                         "dictations d ON d.id=w.dictation_id WHERE w.dictation_id=?1"));
        stmt.bind(1, review.dictation_id);
        ORVI_TRY(bool row, stmt.step());
        if (!row) return fail("Dictionary review item was not found.");
        ORVI_TRY(item.revision, stmt.int64(0));
        ORVI_TRY(item.processed, stmt.int64(1));
        ORVI_TRY(item.reviewed, stmt.int64(2));
        ORVI_TRY(item.editing_window, stmt.optional_text(3));
        ORVI_TRY(item.observations_json, stmt.text(4));
        ORVI_TRY(item.text, stmt.text(5));
        ORVI_TRY(item.retry_term, stmt.optional_text(6));
    }
    // The same conditions as in `is_review_applicable`, tested on the row just read, because the
    // dictation may have been edited while the review was running.
    if (item.revision != review.revision || item.processed != item.revision || item.editing_window ||
        !(item.reviewed < review.revision || item.retry_term)) {
        return fail("Dictionary review is stale or currently edited.");
    }
    ORVI_TRY(auto stored, parse_observations_json(item.observations_json));
    auto active_text = get_dict_state_value(conn, "active_review");
    if (!active_text) return fail(kNoActiveReview);
    ORVI_TRY(auto active, json::parse(*active_text));
    const Json* entry = find_work_entry(active, review.dictation_id);
    if (!entry) return fail("Unreserved review");
    std::vector<DictObservationDto> reserved;
    if (auto it = entry->find("observations"); it != entry->end()) {
        ORVI_TRY(reserved, read_observations_value(*it));
    } else {
        ORVI_TRY(reserved, read_observations_value(Json()));
    }
    // The counts must agree, and each reserved observation must still be stored unchanged. More
    // may be stored than were reserved; those are left for a later pass. Together with the checks
    // for unknown and repeated ids below, two reserved observations with different ids need
    // exactly two results, one for each.
    bool matched = reserved.size() == review.observations.size();
    for (const auto& o : reserved) {
        bool found = false;
        for (const auto& s : stored) found = found || same_observation(o, s);
        matched = matched && found;
    }
    if (!matched) return fail("Every reserved observation needs one review result.");
    ORVI_TRY(auto relations, load_active_relations(conn));

    ReviewApplyResult result;
    std::vector<CandidateHitInput> hits;
    std::vector<RejectedHitInput> rejected;
    // Keyed by term key, so spellings of a term that differ in case share one reason, and the last
    // one read is kept.
    std::map<std::string, std::string> reasons;
    std::optional<std::pair<std::string, std::vector<std::pair<std::string, std::string>>>> rewrite;
    std::set<std::string> seen;
    for (const auto& v : review.observations) {
        // Points into `reserved`, which must not change during the loop.
        const DictObservationDto* o = nullptr;
        for (const auto& r : reserved) {
            if (r.id == v.id) {
                o = &r;
                break;
            }
        }
        if (!o) return fail("Unknown dictionary observation id.");
        // Without this, two results for one id could satisfy the count while another observation
        // went without any.
        if (!seen.insert(v.id).second) return fail("Dictionary observation was reviewed more than once.");
        const SignalOf sig = signal_of(o->source);
        std::optional<std::string> problem;
        bool stale = false;
        if (relations) {
            ORVI_TRY(stale, find_hits_for_observed(conn, o->before, review.dictation_id, o->after, *relations));
        }
        // Skipped when the evidence already contradicts the result, since that reason takes
        // precedence below anyway.
        if (!stale) problem = validate_spelling_change(*o, v);
        if (stale || problem || v.status == "uncertain") {
            // Counts whole observations. Style changes turned down further below are stored as
            // rejected hits but do not add to this number.
            ++result.filtered;
            RejectedHitInput r;
            // The whole result text stands in as the term, because none of the observation's
            // single changes is taken over.
            r.term = o->after;
            r.display_term = o->after;
            r.dictation_id = review.dictation_id;
            r.signal = sig.signal;
            r.observed = o->before;
            r.context = o->before;
            // The first cause that applies is stored: contradicting evidence, then the refusal
            // text, then the review's own reason, and "uncertain" if that is empty.
            r.reason = stale     ? std::string("stale_relation")
                       : problem ? "invalid_review: " + *problem
                       : v.reason.empty() ? std::string("uncertain")
                                          : v.reason;
            rejected.push_back(std::move(r));
            continue;
        }
        std::vector<std::pair<std::string, std::string>> replacements;
        for (const auto& c : v.changes) {
            if (c.kind == "spelling") {
                // Post-read spelling changes correct the dictation's text even if they are not
                // meant for the dictionary, so this comes before the dictionary test.
                if (o->source == "postread") replacements.emplace_back(c.before, c.after);
                if (c.dictionary && c.term) {
                    CandidateHitInput h;
                    h.source_revision = review.revision;
                    h.term = *c.term;
                    h.display_term = *c.term;
                    // A change from "Orwi" to "Orvi" within the term "Orvi Werk" stores the
                    // variants "Orwi Werk" and "Orvi Werk".
                    h.variants = {replace_all(*c.term, c.after, c.before), *c.term};
                    h.dictation_id = review.dictation_id;
                    h.signal = sig.signal;
                    h.points = sig.points;
                    // Weaker sources leave this empty, which keeps their hits from counting as a
                    // confirmed target in `find_hits_for_observed`.
                    if (sig.suggests) h.suggested = *c.term;
                    // `observed` holds just the changed piece and `context` the whole text before.
                    // Later lookups match on the piece.
                    h.observed = c.before;
                    h.context = o->before;
                    hits.push_back(std::move(h));
                    reasons[key_of(*c.term)] = c.reason;
                }
            } else {
                RejectedHitInput r;
                r.term = c.after;
                r.display_term = c.after;
                r.dictation_id = review.dictation_id;
                r.signal = sig.signal;
                r.observed = c.before;
                r.suggested = c.after;
                r.context = o->before;
                r.reason = c.reason.empty() ? std::string("style") : c.reason;
                rejected.push_back(std::move(r));
            }
        }
        // The full text before the change is kept as well, so that the rewrite below can tell
        // whether the dictation still reads the same. A later post-read observation takes the
        // place of an earlier one.
        if (o->source == "postread" && !replacements.empty()) rewrite.emplace(o->before, std::move(replacements));
    }
    // Comes before the two updates below, since those change existing candidate rows and would
    // pass silently over a term that has none yet.
    ORVI_TRY(auto touched, record_candidate_hit(conn, hits, now));
    ignore_result(touched, "the count of touched rows is not wanted");
    ORVI_CHECK(record_rejected_hit(conn, rejected, now));
    ORVI_TRY(auto mark_reviewed, conn.prepare("UPDATE dict_candidates SET reviewed_at=?2,reason=?3 WHERE term_key=?1"));
    for (const auto& h : hits) {
        const std::string key = key_of(h.term);
        auto reason = reasons.find(key);
        // SQLite takes new bindings only on a statement that has been reset after its last run.
        mark_reviewed.reset();
        mark_reviewed.bind(1, key).bind(2, now);
        if (reason != reasons.end()) {
            mark_reviewed.bind(3, reason->second);
        } else {
            mark_reviewed.bind(3, nullptr);
        }
        ORVI_CHECK(mark_reviewed.run());
    }
    // Moves only watched candidates forward. Terms already in the dictionary or rejected are left
    // out, and COALESCE keeps the time of an earlier proposal.
    ORVI_TRY(auto propose,
             conn.prepare("UPDATE dict_candidates SET state='proposed',proposed_at=COALESCE(proposed_at,?2) WHERE "
                          "term_key=?1 AND state='watching' AND term_key NOT IN (SELECT term_key FROM dict_terms) AND "
                          "term_key NOT IN (SELECT term_key FROM dict_rejected)"));
    for (const auto& h : hits) {
        propose.reset();
        propose.bind(1, key_of(h.term)).bind(2, now);
        ORVI_CHECK(propose.run());
        // Counts rows that really changed. Two hits for the same term add 1 and then 0, because
        // the second update no longer finds the candidate in the state "watching".
        result.proposed += static_cast<std::uint64_t>(conn.changes());
    }
    // The text is rewritten only while it still equals what was observed. Otherwise it stays as it
    // is, and the evidence recorded above is kept all the same.
    if (rewrite && item.text == rewrite->first) {
        std::vector<DictSpellingChangeDto> changes;
        for (const auto& [before, after] : rewrite->second) {
            changes.push_back(DictSpellingChangeDto{before, after, "spelling", std::nullopt, false, "postread"});
        }
        // Changes that cannot be placed in the text fail the whole review, including the hits
        // already written, which the caller then rolls back.
        ORVI_TRY(auto rewritten, locate_spelling_change(item.text, changes));
        // The old text is part of the condition, so the update cannot overwrite a text other than
        // the one the changes were placed in.
        ORVI_CHECK(run_one(conn, "UPDATE dictations SET text=?2,updated_at=?3 WHERE id=?1 AND text=?4", [&](Statement& s) {
            s.bind(1, review.dictation_id).bind(2, rewritten).bind(3, now).bind(4, rewrite->first);
        }));
        // Keeps the selected run in step with the dictation's text. Without a selected run the
        // subquery gives NULL and no row matches.
        ORVI_CHECK(run_one(conn,
                           "UPDATE dictation_runs SET text=?2 WHERE id=(SELECT selected_run_id FROM dictations WHERE "
                           "id=?1)",
                           [&](Statement& s) { s.bind(1, review.dictation_id).bind(2, rewritten); }));
        result.updated_dictations.push_back(review.dictation_id);
    }
    // Marks every reserved observation, including those that were filtered out, so an uncertain
    // result also counts as reviewed. On a conflict only the source changes and the row's attempt
    // count is kept.
    ORVI_TRY(auto reviewed_source,
             conn.prepare("INSERT INTO dict_review_attempts(dictation_id,pair_key,reviewed_source) VALUES(?1,?2,?3) "
                          "ON CONFLICT(dictation_id,pair_key) DO UPDATE SET reviewed_source=excluded.reviewed_source"));
    for (const auto& o : reserved) {
        reviewed_source.reset();
        reviewed_source.bind(1, review.dictation_id).bind(2, observation_pair_key(o)).bind(3, o.source);
        ORVI_CHECK(reviewed_source.run());
    }
    // Looks at all stored observations, not just the reserved ones, and reads the marks written
    // above. With three stored and two reserved, the revision stays open until the third has been
    // reviewed under its present source.
    bool all_reviewed = true;
    for (const auto& s : stored) {
        ORVI_TRY(auto attempt, load_review_attempt(conn, review.dictation_id, s));
        all_reviewed = all_reviewed && attempt.same_source;
    }
    if (all_reviewed) {
        // Binding the revision in the condition too means the mark is set only on the revision
        // that was reviewed.
        ORVI_CHECK(run_one(conn, "UPDATE dict_learning_work SET reviewed_revision=?2 WHERE dictation_id=?1 AND revision=?2",
                           [&](Statement& s) { s.bind(1, review.dictation_id).bind(2, review.revision); }));
    }
    return result;
}

}  // namespace orvi::dictionary
