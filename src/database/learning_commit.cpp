// Storing the observations the controller extracted from one dictation's learning work, after
// checking them against the correction and the text action the core stored itself.
#include <set>

#include "base/unicode.hpp"
#include "database/detail/learning_store.hpp"

namespace orvi::database {

using dictionary::DictObservationDto;

namespace {

constexpr std::size_t kMaxObservations = 8;
constexpr std::size_t kTextLimit = 4096;
constexpr std::size_t kPreviewLimit = 120;

// Counts Unicode scalars, not bytes: 4096 two-byte letters pass although they take 8192 bytes in
// UTF-8, and 4097 scalars of anything fail.
bool within(std::string_view text) { return unicode::scalar_count(text) <= kTextLimit; }

// The source picks the evidence: "chip" must equal the stored action, while "inapp" and "postread"
// must agree with the stored correction. Any other source is refused before the correction is
// parsed, and a source whose evidence is absent fails too.
Status check_observation(const DictObservationDto& o, const std::optional<std::string>& correction_json,
                         const std::optional<std::string>& action_json) {
    if (o.source == "chip") {
        constexpr const char* kChipMismatch = "Chip observation does not match the applied result.";
        if (!action_json) return fail(kChipMismatch);
        ORVI_TRY(auto action, dictionary::parse_observation_json(*action_json));
        // Equality with the stored action covers every field that its comparison looks at; the
        // further tests refuse an action that changed nothing or is too long. Only this branch
        // accepts an instruction.
        if (!(action == o) || o.before == o.after || !within(o.before) || !within(o.after) ||
            (o.instruction && !within(*o.instruction))) {
            return fail(kChipMismatch);
        }
        return {};
    }
    if (o.source != "inapp" && o.source != "postread") return fail("Dictionary observation is invalid.");
    // The id limit is in bytes, unlike the text limits, which count scalars. An instruction is
    // refused here because these sources report what a person typed, and the correction below has
    // nothing to compare it with.
    if (unicode::is_blank(o.id) || o.id.size() > 128 || o.before.empty() || o.after.empty() || o.before == o.after ||
        !within(o.before) || !within(o.after) || o.instruction) {
        return fail("Dictionary observation is invalid.");
    }
    if (!correction_json) return fail("Human dictionary observation has no correction.");
    ORVI_TRY(auto correction, dictionary::parse_dict_correction(*correction_json));
    if (o.source != correction.source || o.before != correction.original || o.after != correction.corrected) {
        return fail("Human dictionary observation does not match its correction.");
    }
    return {};
}

// Joins the compact records by hand. An empty list gives "[]", the same text that
// prepare_learning_collection writes into a new work row.
std::string observations_text(const std::vector<DictObservationDto>& observations) {
    std::string out = "[";
    for (std::size_t i = 0; i < observations.size(); ++i) {
        if (i > 0) out += ",";
        out += json::compact(observation_record_json(observations[i]));
    }
    return out + "]";
}

}  // namespace

// True means the revision is processed, now or earlier; false means there is nothing to commit for
// it, because the row is gone, is being edited or has moved to another revision. A failure means
// the input contradicts what is stored.
Result<bool> commit_learning_observations(DatabaseState& state, std::string_view dictation_id, std::int64_t revision,
                                          const std::vector<DictObservationDto>& observations) {
    ORVI_CHECK(dictionary::validate_dictation_id(dictation_id));
    if (revision <= 0 || observations.size() > kMaxObservations) {
        return fail("Dictionary learning commit does not match its work item.");
    }
    ORVI_TRY(auto db, lock_dictation_db(state));
    Connection& conn = *db;
    ORVI_TRY(auto tx, sqlite::Transaction::begin(conn));
    std::optional<std::string> correction_json, action_json;
    std::string stored_text;
    std::int64_t reviewed = 0, attempted = 0;
    {
        ORVI_TRY(auto stmt, conn.prepare("SELECT revision,processed_revision,editing_window,correction_json,action_json,"
                                         "observations_json,reviewed_revision,attempted_revision FROM "
                                         "dict_learning_work WHERE dictation_id=?1"));
        stmt.bind(1, dictation_id);
        ORVI_TRY(bool row, stmt.step());
        if (!row) return false;
        ORVI_TRY(auto stored_revision, stmt.int64(0));
        ORVI_TRY(auto processed, stmt.int64(1));
        ORVI_TRY(auto editing, stmt.optional_text(2));
        // Observations belong to exactly one revision: if revision 3 was analysed and the row now
        // says 4, they describe older text and are dropped without an error.
        if (editing || stored_revision != revision) return false;
        // A repeated commit of a finished revision succeeds without writing, so the observations
        // stored first stay in place.
        if (processed >= revision) return true;
        ORVI_TRY(correction_json, stmt.optional_text(3));
        ORVI_TRY(action_json, stmt.optional_text(4));
        ORVI_TRY(stored_text, stmt.text(5));
        ORVI_TRY(reviewed, stmt.int64(6));
        ORVI_TRY(attempted, stmt.int64(7));
    }
    if (correction_json) {
        ORVI_TRY(auto correction, dictionary::parse_dict_correction(*correction_json));
        // Human observations must repeat the correction's texts and fit the same limit, so an
        // oversized correction can be committed only with an empty list or with chip observations.
        if (!within(correction.original) || !within(correction.corrected)) {
            // Too large to learn from; kept as a rejection so the lab can show why.
            dictionary::RejectedHitInput hit;
            // The dictation id makes this term distinct for each dictation, so oversized
            // corrections from different dictations do not share one entry.
            hit.term = "size_limit:" + std::string(dictation_id);
            hit.display_term = unicode::truncate_scalars(correction.corrected, kPreviewLimit);
            hit.dictation_id = std::string(dictation_id);
            hit.signal = correction.source == "postread" ? "edit" : "inapp";
            hit.observed = unicode::truncate_scalars(correction.original, kPreviewLimit);
            hit.suggested = unicode::truncate_scalars(correction.corrected, kPreviewLimit);
            hit.reason = "size_limit";
            ORVI_CHECK(dictionary::record_rejected_hit(conn, {hit}, now_rfc3339()));
        }
    }
    std::set<std::string> ids;
    for (const auto& o : observations) {
        if (!ids.insert(o.id).second) return fail("Dictionary observations must have unique ids.");
        ORVI_CHECK(check_observation(o, correction_json, action_json));
    }
    ORVI_TRY(auto stored, dictionary::parse_observations_json(stored_text));
    // The comparison covers order as well as content. If revision 5 was already reviewed or
    // attempted and its observations now differ, the old hits rest on replaced evidence: they are
    // cleared, both marks go back to 0 and the waiting time starts again. Equal observations keep
    // the earlier review.
    if (stored != observations && (reviewed >= revision || attempted >= revision)) {
        ORVI_CHECK(dictionary::clear_dictation_learning_hits(conn, dictation_id));
        ORVI_TRY(auto reset, conn.prepare("UPDATE dict_learning_work SET reviewed_revision=0,attempted_revision=0,"
                                          "pending_since=strftime('%Y-%m-%dT%H:%M:%fZ','now') WHERE dictation_id=?1"));
        reset.bind(1, dictation_id);
        ORVI_CHECK(reset.run());
    }
    // ?3 serves twice, as the new processed_revision and as the guard on revision, so the row is
    // marked processed only for the revision that was checked above.
    ORVI_TRY(auto store, conn.prepare("UPDATE dict_learning_work SET observations_json=?2,processed_revision=?3 WHERE "
                                      "dictation_id=?1 AND revision=?3"));
    store.bind(1, dictation_id).bind(2, observations_text(observations)).bind(3, revision);
    ORVI_CHECK(store.run());
    ORVI_CHECK(tx.commit());
    return true;
}

}  // namespace orvi::database
