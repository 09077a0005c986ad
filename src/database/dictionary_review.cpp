// Beginning a review pass: how much waits for review, which items are due, the related
// evidence from other dictations, and the claim of the single review, in one transaction.
#include <map>

#include "base/time.hpp"
#include "base/unicode.hpp"
#include "database/detail/dictionary_store.hpp"

namespace orvi::database {

using dictionary::DictObservationDto;

namespace {

// The first two limits bound the observations of one pass. kPassSizeLimit is shared: what the
// observations leave of it becomes the budget for related evidence. kEvidenceLimit counts entries
// over the whole pass, not per item.
constexpr std::size_t kPassObservationLimit = 25;
constexpr std::size_t kPassSizeLimit = 24000;
constexpr std::size_t kEvidenceLimit = 40;
constexpr std::uint64_t kReadyAtOnce = 25;
// 172800 seconds are two days, the same span that select_due_learning_work binds as 2.0 for its
// julianday comparison. Change both together, or the start rule and the order of items drift
// apart.
constexpr std::int64_t kReadyWaitSeconds = 172800;

// Used for comparing and for building keys only; the texts sent out keep their own spelling. " Foo
// " and "foo" become the same form.
std::string normalised(std::string_view text) { return unicode::to_lower(unicode::trim_white_space(text)); }

}  // namespace

// The instruction key is left out when there is none, unlike the optional fields of work_item_json
// that are written as null.
OrderedJson observation_record_json(const DictObservationDto& o) {
    OrderedJson j;
    j["id"] = o.id;
    j["source"] = o.source;
    j["before"] = o.before;
    j["after"] = o.after;
    if (o.instruction) j["instruction"] = *o.instruction;
    return j;
}

// An absent column leaves its field untouched. If the action fails to parse, the correction may
// already be set, so a caller must drop the item on error, as both callers do by returning.
Status read_item_records(DueLearningItem& item, const std::optional<std::string>& correction_json,
                         const std::optional<std::string>& action_json) {
    if (correction_json) {
        ORVI_TRY(auto correction, dictionary::parse_dict_correction(*correction_json));
        item.correction = std::move(correction);
    }
    if (action_json) {
        ORVI_TRY(auto action, dictionary::parse_observation_json(*action_json));
        item.action = std::move(action);
    }
    return {};
}

// Both next_pending_learning_work and begin_review_pass reply with this shape, so a change here
// reaches extraction and review alike. A missing correction or action is written as null, while a
// missing retryTerm leaves no key.
OrderedJson work_item_json(const DueLearningItem& item) {
    OrderedJson observations = OrderedJson::array();
    for (const auto& o : item.observations) observations.push_back(observation_record_json(o));
    OrderedJson w;
    w["dictation"] = serialize_dictation(item.dictation);
    w["revision"] = item.revision;
    w["observations"] = std::move(observations);
    w["correction"] = item.correction ? OrderedJson{{"original", item.correction->original},
                                                    {"corrected", item.correction->corrected},
                                                    {"source", item.correction->source}}
                                      : OrderedJson();
    w["action"] = item.action ? observation_record_json(*item.action) : OrderedJson();
    if (item.retry_term) w["retryTerm"] = *item.retry_term;
    return w;
}

namespace {

OrderedJson observations_of(const std::vector<DictObservationDto>& list) {
    OrderedJson out = OrderedJson::array();
    for (const auto& o : list) out.push_back(observation_record_json(o));
    return out;
}

// Whether `needle` occurs in `text` at a whole-word place (non-overlapping, left to right).
bool occurs_as_word(std::string_view text, std::string_view needle) {
    // An empty needle is found at every position and would not move the search forward, so the
    // loop below could run forever without this test.
    if (needle.empty()) return false;
    // A match inside a longer word does not end the search. For "cat" in "concat cat", the match
    // at 3 is tested first; if it is refused, the search goes on from 6 and finds the one at 7.
    // The comparison is exact, so case matters here.
    for (std::size_t at = text.find(needle); at != std::string_view::npos; at = text.find(needle, at + needle.size())) {
        if (dictionary::is_whole_word_span(text, at, at + needle.size())) return true;
    }
    return false;
}

struct Hit {
    std::string term, dictation_id, signal, observed;
    std::optional<std::string> suggested, context, created_at, source_run_id;
    std::int64_t doc_id = 0;
    std::optional<std::int64_t> source_revision;
    // The same two signals raise a row's rank in the query of select_due_learning_work. Confirmed
    // hits are sorted first as evidence and are kept apart from the others when conflicts are
    // collected.
    bool confirmed() const { return signal == "edit" || signal == "inapp"; }
};

}  // namespace

// Takes the connection instead of locking the database, because begin_review_pass calls it with
// the lock held and its transaction open.
Result<PendingLearningSummary> list_pending_learning_work(Connection& conn) {
    // The fourth column is 1 while no pass has claimed the current revision. It becomes 0 once
    // begin_review_pass has set attempted_revision.
    ORVI_TRY(auto stmt, conn.prepare("SELECT w.dictation_id,w.observations_json,w.pending_since,"
                                     "w.attempted_revision<w.revision FROM dict_learning_work w WHERE "
                                     "w.processed_revision=w.revision AND w.reviewed_revision<w.revision AND "
                                     "w.editing_window IS NULL AND w.observations_json!='[]' "
                                     "ORDER BY julianday(w.pending_since)"));
    PendingLearningSummary out;
    while (true) {
        ORVI_TRY(bool row, stmt.step());
        if (!row) break;
        ORVI_TRY(auto id, stmt.text(0));
        ORVI_TRY(auto text, stmt.text(1));
        ORVI_TRY(auto pending_since, stmt.optional_text(2));
        ORVI_TRY(auto unsent, stmt.int64(3));
        ORVI_TRY(auto observations, dictionary::parse_observations_json(text));
        for (const auto& o : observations) {
            ORVI_TRY(auto attempt, dictionary::load_review_attempt(conn, id, o));
            if (attempt.same_source) continue;
            // Total counts every observation that gets past the same_source test; ready and
            // exhausted are parts of it. On an unclaimed row, observations with 0, 1 and 3
            // attempts give ready 1, exhausted 1 and total 3: the one with a single attempt adds
            // to the total alone.
            if (attempt.attempts > 2) {
                ++out.exhausted;
            } else if (attempt.attempts == 0 && unsent != 0) {
                ++out.ready;
                // Rows arrive oldest first, so the first ready observation with a date sets the
                // value and later ones leave it alone.
                if (!out.oldest_ready_since) out.oldest_ready_since = pending_since;
            }
            ++out.total;
        }
    }
    return out;
}

// An automatic pass takes observations a failed or lost pass already tried as well (within
// their three attempts), so a failed review is retried without the user asking for it; only
// the due rule of the pass begin tells manual and automatic passes apart.
Result<std::vector<DueLearningItem>> select_due_learning_work(Connection& conn, bool manual, std::string_view at) {
    (void)manual;
    // Rows that have waited two days or more go first, oldest first. The others are ranked by
    // whether an observation contains text from a confirmed hit in another dictation, then by
    // having a correction, then by age, with the id as tie-breaker. A row with a retry term
    // qualifies even when its revision is already reviewed.
    ORVI_TRY(auto stmt,
             conn.prepare("SELECT w.dictation_id,w.revision,w.correction_json,w.observations_json,w.action_json,"
                          "w.retry_term FROM dict_learning_work w WHERE w.processed_revision=w.revision AND "
                          "w.editing_window IS NULL AND w.observations_json!='[]' AND (w.reviewed_revision<w.revision "
                          "OR w.retry_term IS NOT NULL) ORDER BY "
                          "(julianday(?2)-julianday(w.pending_since)>=?3) DESC, CASE WHEN "
                          "julianday(?2)-julianday(w.pending_since)>=?3 THEN julianday(w.pending_since) END, "
                          "EXISTS(SELECT 1 FROM json_each(w.observations_json) o JOIN dict_candidate_hits h ON "
                          "instr(json_extract(o.value,'$.before'),h.observed)>0 WHERE h.dictation_id!=w.dictation_id "
                          "AND h.signal IN ('inapp','edit')) DESC, (w.correction_json IS NOT NULL) DESC, "
                          "julianday(w.pending_since),w.dictation_id"));
    // The statement names its parameters ?2 and ?3, so the bind numbers start at 2. The span is in
    // days, the unit of julianday differences.
    stmt.bind(2, at).bind(3, 2.0);
    struct Row {
        std::string id;
        std::int64_t revision = 0;
        std::optional<std::string> correction, action, retry_term;
        std::string observations;
    };
    std::vector<Row> rows;
    while (true) {
        ORVI_TRY(bool row, stmt.step());
        if (!row) break;
        Row r;
        ORVI_TRY(r.id, stmt.text(0));
        ORVI_TRY(r.revision, stmt.int64(1));
        ORVI_TRY(r.correction, stmt.optional_text(2));
        ORVI_TRY(r.observations, stmt.text(3));
        ORVI_TRY(r.action, stmt.optional_text(4));
        ORVI_TRY(r.retry_term, stmt.optional_text(5));
        rows.push_back(std::move(r));
    }
    std::vector<DueLearningItem> out;
    std::size_t count = 0, size = 0;
    for (auto& r : rows) {
        ORVI_TRY(auto observations, dictionary::parse_observations_json(r.observations));
        std::vector<DictObservationDto> kept;
        for (auto& o : observations) {
            ORVI_TRY(auto attempt, dictionary::load_review_attempt(conn, r.id, o));
            // The attempt limit holds for retry rows too. A retry term only lifts the same_source
            // test on the next line.
            if (attempt.attempts > 2) continue;
            if (!r.retry_term && attempt.same_source) continue;
            kept.push_back(std::move(o));
        }
        // A row with nothing left to review neither uses up the limits nor ends the selection.
        if (kept.empty()) continue;
        const std::size_t kept_size = dictionary::observation_size(kept);
        // Items are taken whole, and the first that does not fit ends the selection, so a later,
        // smaller one cannot overtake it. With 20000 taken, an item of 5000 would make 25000, over
        // 24000, and the loop stops.
        if (size + kept_size > kPassSizeLimit) break;
        count += kept.size();
        // Exactly 25 observations still fit: 20 and then 5 are accepted, while 20 and then 6 stop
        // before the second item is added.
        if (count > kPassObservationLimit) break;
        size += kept_size;
        DueLearningItem item;
        ORVI_TRY(auto record, load_dictation_record(conn, r.id));
        if (!record) return fail(kQueuedDictationMissingText);
        item.dictation = std::move(*record);
        ORVI_CHECK(read_item_records(item, r.correction, r.action));
        item.observations = std::move(kept);
        item.retry_term = std::move(r.retry_term);
        item.revision = r.revision;
        out.push_back(std::move(item));
    }
    return out;
}

// Looks through hits from other dictations for words that occur in the items' observations.
// Entries fill one list for the whole pass, and relations records for each dictation which
// evidence keys belong to it.
Result<RelatedEvidence> collect_related_evidence(Connection& conn, const std::vector<DueLearningItem>& items) {
    std::size_t own = 0;
    for (const auto& item : items) own += dictionary::observation_size(item.observations);
    // The sizes are unsigned, so the comparison comes before the subtraction; otherwise an own
    // size above the limit would wrap to a huge budget. With 23000 used, 1000 remains.
    std::size_t budget = own >= kPassSizeLimit ? 0 : kPassSizeLimit - own;
    ORVI_TRY(auto stmt, conn.prepare("SELECT c.display_term,h.dictation_id,h.signal,h.observed,h.suggested,h.context,"
                                     "h.created_at,h.doc_id,h.source_revision,h.source_run_id FROM dict_candidate_hits h "
                                     "JOIN dict_candidates c ON c.term_key=h.term_key "
                                     "ORDER BY h.created_at DESC,h.doc_id DESC"));
    // All hits are loaded once and scanned again for each item. The related lists below hold
    // pointers into this vector, so it must not grow or be reordered after the loading loop.
    std::vector<Hit> hits;
    while (true) {
        ORVI_TRY(bool row, stmt.step());
        if (!row) break;
        Hit h;
        ORVI_TRY(h.term, stmt.text(0));
        ORVI_TRY(h.dictation_id, stmt.text(1));
        ORVI_TRY(h.signal, stmt.text(2));
        ORVI_TRY(h.observed, stmt.text(3));
        ORVI_TRY(h.suggested, stmt.optional_text(4));
        ORVI_TRY(h.context, stmt.optional_text(5));
        ORVI_TRY(h.created_at, stmt.optional_text(6));
        ORVI_TRY(h.doc_id, stmt.int64(7));
        ORVI_TRY(h.source_revision, stmt.optional_int64(8));
        ORVI_TRY(h.source_run_id, stmt.optional_text(9));
        hits.push_back(std::move(h));
    }
    RelatedEvidence out;
    std::size_t taken = 0;
    for (const auto& item : items) {
        // Earlier items are served first. Items not reached get no relations entry, while an item
        // that was searched without success gets an empty array.
        if (taken >= kEvidenceLimit || budget == 0) break;
        std::vector<const Hit*> related;
        for (const auto& h : hits) {
            bool found = false;
            for (const auto& o : item.observations) {
                for (std::string_view text : {std::string_view(o.before), std::string_view(o.after)}) {
                    // A hit is related when its term or its observed text stands as a whole word
                    // in the before or after text of at least one observation.
                    found = found || occurs_as_word(text, h.term) || occurs_as_word(text, h.observed);
                }
            }
            if (found) related.push_back(&h);
        }
        // Confirmed hits come first, then the higher doc_id, so the strongest evidence is offered
        // before the budget runs out. The stable sort keeps the query's newest-first order between
        // hits of the same doc_id.
        std::stable_sort(related.begin(), related.end(), [](const Hit* a, const Hit* b) {
            if (a->confirmed() != b->confirmed()) return a->confirmed();
            return a->doc_id > b->doc_id;
        });
        auto origin_of = [](const Hit& h) { return std::string(h.confirmed() ? "confirmed" : "machine"); };
        std::map<std::string, std::vector<std::string>> suggestions;  // origin|observed -> texts
        // Collects the distinct suggestions for each origin and observed text, keeping the first
        // spelling. Hits of the item's own dictation are included, so they can show up as
        // conflicts although the next loop never sends them as evidence.
        for (const Hit* h : related) {
            if (!h->suggested || unicode::is_blank(*h->suggested)) continue;
            auto& list = suggestions[origin_of(*h) + "|" + normalised(h->observed)];
            const std::string form = normalised(*h->suggested);
            bool known = false;
            for (const auto& t : list) known = known || normalised(t) == form;
            if (!known) list.push_back(*h->suggested);
        }
        std::set<std::string> seen_keys;
        OrderedJson keys = OrderedJson::array();
        for (const Hit* h : related) {
            if (taken >= kEvidenceLimit) break;
            if (h->dictation_id == item.dictation.id || !h->suggested || unicode::is_blank(*h->suggested)) continue;
            const std::string origin = origin_of(*h);
            // Two hits that differ only in case or outer spaces, context or date share a key, and
            // only the first is used. A confirmed hit might give "confirmed|teh|the|d7|2"; a
            // missing revision counts as 0. The set starts afresh for each item, so one hit can
            // serve two items and then counts twice against the limits.
            const std::string key = origin + "|" + normalised(h->observed) + "|" + normalised(*h->suggested) + "|" +
                                    h->dictation_id + "|" + std::to_string(h->source_revision.value_or(0));
            if (!seen_keys.insert(key).second) continue;
            const std::size_t cost = unicode::utf16_count(h->term) + unicode::utf16_count(h->observed) +
                                     unicode::utf16_count(*h->suggested) +
                                     (h->context ? unicode::utf16_count(*h->context) : 0);
            // Skipping instead of stopping lets a later, cheaper hit use the rest. With 100 left,
            // a hit of cost 120 is passed over and one of 60 is still taken, leaving 40.
            if (cost > budget) continue;
            OrderedJson e;
            e["term"] = h->term;
            e["dictationId"] = h->dictation_id;
            e["source"] = h->signal;
            e["before"] = h->observed;
            e["after"] = *h->suggested;
            e["context"] = h->context ? OrderedJson(*h->context) : OrderedJson();
            if (!h->observed.empty()) e["observed"] = h->observed;
            e["target"] = *h->suggested;
            e["origin"] = origin;
            if (h->source_revision || h->source_run_id) {
                OrderedJson ref;
                ref["dictationId"] = h->dictation_id;
                if (h->source_revision) ref["revision"] = *h->source_revision;
                if (h->source_run_id) ref["runId"] = *h->source_run_id;
                e["sourceRef"] = std::move(ref);
            } else {
                e["sourceRef"] = nullptr;
            }
            OrderedJson conflicts = OrderedJson::array();
            const std::string own_form = normalised(*h->suggested);
            // Lists up to four other suggestions for the same observed text and origin, so a
            // confirmed hit is not set against machine ones. If the suggestions are "Foo" and
            // "Bar", the entry for "Foo" names "Bar".
            for (const auto& t : suggestions[origin + "|" + normalised(h->observed)]) {
                if (conflicts.size() >= 4) break;
                if (normalised(t) != own_form) conflicts.push_back(t);
            }
            if (!conflicts.empty()) e["conflictTargets"] = std::move(conflicts);
            if (h->created_at) e["at"] = *h->created_at;
            out.entries.push_back(std::move(e));
            keys.push_back(key);
            budget -= cost;
            ++taken;
        }
        out.relations[item.dictation.id] = std::move(keys);
    }
    return out;
}

// Returns an empty optional when a review is active, when none is due or when no item qualifies.
// These exits come before the first write. Otherwise the claim, the marks and the relations are
// committed together.
Result<std::optional<OrderedJson>> begin_review_pass(DatabaseState& state, std::string_view at, bool manual) {
    ORVI_TRY(auto at_time, time::parse_rfc3339(at));
    ORVI_TRY(auto db, lock_dictation_db(state));
    Connection& conn = *db;
    // In SQLite a deferred transaction takes the write lock only at its first write, so a call
    // that finds nothing to do only reads.
    ORVI_TRY(auto tx, Transaction::begin(conn, Transaction::Mode::Deferred));
    const std::optional<OrderedJson> none;
    // A lock that cannot be read is an error, never a free slot.
    ORVI_TRY(auto active, dictionary::read_dict_state_value(conn, "active_review"));
    if (active) return none;
    ORVI_TRY(auto summary, list_pending_learning_work(conn));
    bool waited = false;
    if (summary.oldest_ready_since) {
        ORVI_TRY(auto oldest, time::parse_rfc3339(*summary.oldest_ready_since));
        waited = at_time - oldest >= std::chrono::seconds(kReadyWaitSeconds);
    }
    // 25 ready observations start a pass at any age, and two are enough once the oldest has waited
    // two days. A single one starts no automatic pass, however old it is. A manual call skips the
    // rule but still needs items.
    if (!(summary.ready >= kReadyAtOnce || (summary.ready >= 2 && waited) || manual)) return none;
    ORVI_TRY(auto items, select_due_learning_work(conn, manual, at));
    if (items.empty()) return none;

    OrderedJson work_list = OrderedJson::array();
    std::size_t evaluated = 0;
    // This is the list stored with the claim. reviewing_ids later reads id, revision and the
    // observation ids from entries of this shape, so renaming a key here changes what the panel
    // shows as under review.
    for (const auto& item : items) {
        OrderedJson w;
        w["id"] = item.dictation.id;
        w["revision"] = item.revision;
        w["observations"] = observations_of(item.observations);
        w["retryTerm"] = item.retry_term ? OrderedJson(*item.retry_term) : OrderedJson();
        work_list.push_back(std::move(w));
        evaluated += item.observations.size();
    }
    // The run id returned here also goes into active_relations and the reply, which ties the three
    // together.
    ORVI_TRY(auto run_id, dictionary::claim_active_review(conn, at, "corrections", json::to_free(work_list)));
    ORVI_CHECK(dictionary::set_dict_state_value(conn, "last_attempt_at", at));
    OrderedJson outcome = {{"status", "running"}, {"at", std::string(at)}, {"phase", "model"}, {"evaluated", evaluated}};
    ORVI_CHECK(dictionary::set_dict_state_value(conn, "last_outcome", json::compact(outcome)));
    // Setting attempted_revision stops these observations from counting as ready again. For a row
    // with a retry term, reviewed_revision drops to 0, so a row at revision 3 that was already
    // reviewed at 3 counts as waiting once more.
    ORVI_TRY(auto mark, conn.prepare("UPDATE dict_learning_work SET attempted_revision=?2,reviewed_revision=CASE WHEN "
                                     "retry_term IS NOT NULL THEN 0 ELSE reviewed_revision END WHERE dictation_id=?1"));
    for (const auto& item : items) {
        // The one prepared statement serves all items and has to be reset before it can be bound
        // and run again.
        mark.reset();
        mark.bind(1, item.dictation.id).bind(2, item.revision);
        ORVI_CHECK(mark.run());
    }
    ORVI_TRY(auto evidence, collect_related_evidence(conn, items));
    OrderedJson relations = {{"runId", run_id}, {"keys", evidence.relations}};
    ORVI_CHECK(dictionary::set_dict_state_value(conn, "active_relations", json::compact(relations)));
    ORVI_CHECK(tx.commit());

    // The reply is built after the commit, so a caller never receives work whose claim was not
    // stored.
    OrderedJson reply_work = OrderedJson::array();
    for (const auto& item : items) reply_work.push_back(work_item_json(item));
    OrderedJson reply = {{"runId", run_id}, {"work", std::move(reply_work)}, {"relatedEvidence", std::move(evidence.entries)}};
    return std::optional<OrderedJson>(std::move(reply));
}

}  // namespace orvi::database
