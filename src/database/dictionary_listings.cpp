// The read side of the candidate store (candidates with their newest hits, the disputed set,
// confirming dictations, version sources of evidence) and the rejection listings.
#include <algorithm>
#include <map>

#include "base/unicode.hpp"
#include "database/detail/dictionary_store.hpp"

namespace orvi::database {

namespace {

// Reads candidates, their evidence and the rejections from the database and turns them into JSON
// for listing. A candidate listing loads all matching rows first, then works out the disputed keys
// once, and finally adds to each candidate its count of confirming dictations, its eligibility and
// its newest hits. Those derived values live only in the returned records; nothing here writes to
// the database. Spellings are compared after trimming and lowercasing, so case and outer spaces do
// not split a group. The public listings take the database lock themselves, while the helpers that
// receive a connection rely on the caller for it.
OrderedJson listed_opt(const std::optional<std::string>& value) { return value ? OrderedJson(*value) : OrderedJson(); }

std::string loose_key(std::string_view text) { return unicode::to_lower(unicode::trim_white_space(text)); }

// True if the query yields at least one row. As the second value is bound only when it is not
// empty, a query that uses ?2 needs a non-empty one.
Result<bool> exists(Connection& conn, std::string_view sql, std::string_view a, std::string_view b = {}) {
    ORVI_TRY(auto stmt, conn.prepare(sql));
    stmt.bind(1, a);
    if (!b.empty()) stmt.bind(2, b);
    return stmt.step();
}

// The version source of one evidence entry's `versionId`, when it can be found.
std::optional<std::string> version_source(Connection& conn, std::string_view dictation_id, std::string_view version_id) {
    const std::string id = unicode::trim_white_space(version_id);
    // The split is at the first slash, so 'r7/action/a/b' gives the run 'r7' and the action key
    // 'a/b'. An id with nothing before or after that slash, such as '/original' or 'r7/', is
    // refused.
    const auto slash = id.find('/');
    if (slash == std::string::npos || slash == 0 || slash + 1 == id.size()) return std::nullopt;
    const std::string prefix = id.substr(0, slash), suffix = id.substr(slash + 1);
    constexpr const char* kRunExists = "SELECT 1 FROM dictation_runs WHERE id=?1";
    // With any other suffix, 'correction' is treated as an ordinary run id by the branches below.
    if (prefix == "correction" && (suffix == "before" || suffix == "after")) {
        auto stmt = conn.prepare("SELECT correction_json FROM dict_learning_work WHERE dictation_id=?1 AND "
                                 "correction_json IS NOT NULL");
        if (!stmt) return std::nullopt;
        stmt->bind(1, dictation_id);
        auto row = stmt->step();
        if (!row || !*row) return std::nullopt;
        // The text before a correction has a fixed source, but only if a correction is stored. The
        // text after it takes the source named inside the correction record.
        if (suffix == "before") return "correction_baseline";
        auto text = stmt->text(0);
        if (!text) return std::nullopt;
        auto parsed = json::parse(*text);
        if (!parsed || !parsed->is_object()) return std::nullopt;
        auto source = parsed->find("source");
        if (source == parsed->end() || !source->is_string()) return std::nullopt;
        std::string trimmed = unicode::trim_white_space(source->get<std::string>());
        if (trimmed.empty()) return std::nullopt;
        return trimmed;
    }
    if (suffix == "original" || suffix == "stored") {
        auto found = exists(conn, kRunExists, prefix);
        if (!found || !*found) return std::nullopt;
        return suffix == "original" ? "machine" : "stored_unknown";
    }
    // The prefix 'action/' has 7 characters, so a longer suffix guarantees a key that is not
    // empty.
    if (suffix.starts_with("action/") && suffix.size() > 7) {
        const std::string key = suffix.substr(7);
        // json_valid is tested first because SQLite's JSON functions raise an error on malformed
        // text. json_extract returns an object in minified form, so the key is directly followed
        // by a quote and a colon in the pattern. Where there is no results object, the raw text is
        // searched for the key instead, and a NULL column counts as empty text and finds nothing.
        auto found = exists(conn,
                            "SELECT 1 FROM dictation_runs WHERE id=?1 AND CASE "
                            "WHEN json_valid(actions_json) AND json_type(actions_json,'$.results')='object' "
                            "THEN json_extract(actions_json,'$.results') LIKE '%\"'||?2||'\":%' "
                            "ELSE instr(COALESCE(actions_json,''),?2)>0 END",
                            prefix, key);
        if (!found || !*found) return std::nullopt;
        return "machine_action";
    }
    return std::nullopt;
}

}  // namespace

// Returns nothing for evidence that is not valid JSON, so the hit is listed with null evidence.
// Otherwise it adds the sources that can be found and leaves the rest of the entries as they are.
std::optional<std::string> fill_evidence_version_sources(Connection& conn, std::string_view dictation_id,
                                                         std::string_view evidence_json) {
    auto parsed = json::parse(evidence_json);
    if (!parsed) return std::nullopt;
    Json value = std::move(parsed).value();
    bool changed = false;
    auto fill = [&](Json& entry) {
        // A source that is already present is never overwritten, even if its value is null.
        if (!entry.is_object() || entry.contains("versionSource")) return;
        auto id = entry.find("versionId");
        if (id == entry.end() || !id->is_string()) return;
        if (auto source = version_source(conn, dictation_id, id->get<std::string>())) {
            entry["versionSource"] = *source;
            changed = true;
        }
    };
    // Evidence may be a list of entries or one single entry. A plain value such as a number passes
    // through, because the filler ignores what is not an object.
    if (value.is_array()) {
        for (auto& entry : value) fill(entry);
    } else {
        fill(value);
    }
    // Without an addition the stored text goes back byte for byte, not in a newly serialized form.
    if (!changed) return std::string(evidence_json);
    return json::compact(value);
}

// Finds terms that compete for the same heard text. Only corrections with a suggestion count, and
// rejected terms are left out, so rejecting one of two rivals settles the dispute for the other.
Result<std::set<std::string>> load_conflicting_terms(Connection& conn) {
    ORVI_TRY(auto stmt, conn.prepare("SELECT term_key,observed FROM dict_candidate_hits WHERE signal IN ('inapp','edit') "
                                     "AND suggested IS NOT NULL AND term_key NOT IN (SELECT term_key FROM dict_rejected)"));
    std::map<std::string, std::set<std::string>> by_heard;
    while (true) {
        ORVI_TRY(bool row, stmt.step());
        if (!row) break;
        ORVI_TRY(auto key, stmt.text(0));
        ORVI_TRY(auto observed, stmt.text(1));
        // A set of keys per heard form means that repeated hits of one term do not make a
        // conflict.
        by_heard[loose_key(observed)].insert(std::move(key));
    }
    std::set<std::string> out;
    for (auto& [heard, keys] : by_heard) {
        // If 'orvy' was corrected towards the keys 'orvi' and 'orby', both are disputed. A heard
        // form that leads to one key adds nothing.
        if (keys.size() >= 2) out.insert(keys.begin(), keys.end());
    }
    return out;
}

// Counts dictations, not hits: three matching corrections in one dictation give 1. Suggestions
// that differ from the target by more than case or outer spaces are not counted, and without a
// target the result is 0.
Result<std::uint64_t> load_candidate_hit_suggestions(Connection& conn, std::string_view term_key,
                                                     const std::optional<std::string>& target) {
    if (!target) return std::uint64_t{0};
    const std::string wanted = loose_key(*target);
    ORVI_TRY(auto stmt, conn.prepare("SELECT dictation_id,suggested FROM dict_candidate_hits WHERE term_key=?1 AND "
                                     "signal IN ('inapp','edit') AND suggested IS NOT NULL"));
    stmt.bind(1, term_key);
    std::set<std::string> dictations;
    while (true) {
        ORVI_TRY(bool row, stmt.step());
        if (!row) break;
        ORVI_TRY(auto id, stmt.text(0));
        ORVI_TRY(auto suggested, stmt.text(1));
        // Compared here and not in SQL, since SQLite's built-in lower() folds only ASCII letters
        // by default.
        if (loose_key(suggested) == wanted) dictations.insert(std::move(id));
    }
    return static_cast<std::uint64_t>(dictations.size());
}

// A missing or blank filter lists every state. The filter is not checked against known states, so
// an unknown one simply gives an empty list.
Result<std::vector<DictCandidate>> query_dict_candidates(DatabaseState& state, const std::optional<std::string>& filter) {
    ORVI_TRY(auto db, lock_dictation_db(state));
    Connection& conn = *db;
    const std::string wanted = filter ? unicode::trim_white_space(*filter) : std::string();
    std::string sql =
        "SELECT term_key,display_term,target_term,target_source,target_origin,variants_json,score,hit_count,"
        "dictation_count,manual_only,first_seen_at,last_seen_at,last_seen_seq,state,cooldown_until,proposed_at,"
        "reason,reviewed_at FROM dict_candidates";
    // The placeholder exists only when there is a filter, so the bind below must depend on the
    // same condition.
    if (!wanted.empty()) sql += " WHERE state=?1";
    sql += " ORDER BY score DESC, last_seen_at DESC";
    ORVI_TRY(auto stmt, conn.prepare(sql));
    if (!wanted.empty()) stmt.bind(1, wanted);
    std::vector<DictCandidate> out;
    while (true) {
        ORVI_TRY(bool row, stmt.step());
        if (!row) break;
        DictCandidate c;
        // Columns are read by position, so the numbers must follow the order of the SELECT list
        // above.
        ORVI_TRY(c.term_key, stmt.text(0));
        ORVI_TRY(c.display_term, stmt.text(1));
        ORVI_TRY(c.target_term, stmt.optional_text(2));
        ORVI_TRY(c.target_source, stmt.optional_text(3));
        ORVI_TRY(c.target_origin, stmt.optional_text(4));
        ORVI_TRY(auto variants, stmt.text(5));
        c.variants = dictionary::parse_variants_json(variants);
        ORVI_TRY(c.score, stmt.real(6));
        ORVI_TRY(c.hit_count, stmt.int64(7));
        ORVI_TRY(c.dictation_count, stmt.int64(8));
        ORVI_TRY(auto manual, stmt.int64(9));
        c.manual_only = manual != 0;
        ORVI_TRY(c.first_seen_at, stmt.text(10));
        ORVI_TRY(c.last_seen_at, stmt.text(11));
        ORVI_TRY(c.last_seen_seq, stmt.int64(12));
        ORVI_TRY(c.state, stmt.text(13));
        ORVI_TRY(c.cooldown_until, stmt.optional_text(14));
        ORVI_TRY(c.proposed_at, stmt.optional_text(15));
        ORVI_TRY(c.reason, stmt.optional_text(16));
        ORVI_TRY(c.reviewed_at, stmt.optional_text(17));
        out.push_back(std::move(c));
    }
    // The left join keeps hits whose dictation was deleted. Their title is then NULL, just like
    // that of an untitled dictation, so the separate 'd.id IS NOT NULL' column tells the two
    // apart. The limit applies to each candidate, as the statement runs once per key.
    ORVI_TRY(auto hits, conn.prepare("SELECT h.dictation_id,d.title,d.id IS NOT NULL,h.signal,h.observed,h.suggested,"
                                     "h.context,h.points,h.created_at,h.evidence_json FROM dict_candidate_hits h "
                                     "LEFT JOIN dictations d ON d.id=h.dictation_id WHERE h.term_key=?1 "
                                     "ORDER BY h.created_at DESC, h.doc_id DESC LIMIT 100"));
    ORVI_TRY(auto disputed, load_conflicting_terms(conn));
    for (auto& c : out) {
        const bool is_disputed = disputed.count(c.term_key) > 0;
        // Replaces the stored reason only in this result and only for open proposals, so the row
        // keeps its own reason for when the dispute ends.
        if (is_disputed && c.state == "proposed") c.reason = "conflicting_spellings";
        ORVI_TRY(c.correction_count, load_candidate_hit_suggestions(conn, c.term_key, c.target_term));
        // All four conditions must hold. A target set by the user with corrections from 2
        // dictations qualifies, but it loses that as soon as another term claims the same heard
        // text.
        c.auto_eligible = !c.manual_only && c.target_source == "user" && c.correction_count >= 2 && !is_disputed;
        // SQLite refuses new bindings on a statement that was stepped and not reset, so the reset
        // has to come before the bind.
        hits.reset();
        hits.bind(1, c.term_key);
        while (true) {
            ORVI_TRY(bool row, hits.step());
            if (!row) break;
            DictCandidateHit h;
            ORVI_TRY(h.dictation_id, hits.text(0));
            ORVI_TRY(h.title, hits.optional_text(1));
            ORVI_TRY(auto present, hits.int64(2));
            h.dictation_exists = present != 0;
            ORVI_TRY(h.signal, hits.text(3));
            ORVI_TRY(h.observed, hits.text(4));
            ORVI_TRY(h.suggested, hits.optional_text(5));
            ORVI_TRY(h.context, hits.optional_text(6));
            ORVI_TRY(h.points, hits.real(7));
            ORVI_TRY(h.created_at, hits.text(8));
            ORVI_TRY(auto evidence, hits.optional_text(9));
            if (evidence) h.evidence_json = fill_evidence_version_sources(conn, h.dictation_id, *evidence);
            c.hits.push_back(std::move(h));
        }
    }
    return out;
}

// Unset optional values are written as null, so every key is present in each record.
OrderedJson candidate_json(const DictCandidate& c) {
    OrderedJson o;
    o["termKey"] = c.term_key;
    o["displayTerm"] = c.display_term;
    o["targetTerm"] = listed_opt(c.target_term);
    o["targetSource"] = listed_opt(c.target_source);
    o["targetOrigin"] = listed_opt(c.target_origin);
    o["variants"] = c.variants;
    o["score"] = c.score;
    o["hitCount"] = c.hit_count;
    o["dictationCount"] = c.dictation_count;
    o["correctionCount"] = c.correction_count;
    o["autoEligible"] = c.auto_eligible;
    o["manualOnly"] = c.manual_only;
    o["firstSeenAt"] = c.first_seen_at;
    o["lastSeenAt"] = c.last_seen_at;
    o["lastSeenSeq"] = c.last_seen_seq;
    o["state"] = c.state;
    o["cooldownUntil"] = listed_opt(c.cooldown_until);
    o["proposedAt"] = listed_opt(c.proposed_at);
    o["reason"] = listed_opt(c.reason);
    o["reviewedAt"] = listed_opt(c.reviewed_at);
    OrderedJson hits = OrderedJson::array();
    for (const auto& h : c.hits) {
        OrderedJson j;
        j["dictationId"] = h.dictation_id;
        j["title"] = listed_opt(h.title);
        j["dictationExists"] = h.dictation_exists;
        j["signal"] = h.signal;
        j["observed"] = h.observed;
        j["suggested"] = listed_opt(h.suggested);
        j["context"] = listed_opt(h.context);
        j["points"] = h.points;
        j["createdAt"] = h.created_at;
        // The evidence stays a string that holds JSON; it is not nested as an object, so a reader
        // has to parse it separately.
        j["evidenceJson"] = listed_opt(h.evidence_json);
        hits.push_back(std::move(j));
    }
    o["hits"] = std::move(hits);
    return o;
}

Result<std::vector<std::string>> list_rejected_terms(DatabaseState& state) {
    ORVI_TRY(auto db, lock_dictation_db(state));
    // Binary collation sorts by bytes, which keeps the order independent of locale and case rules.
    ORVI_TRY(auto stmt, db->prepare("SELECT term_key FROM dict_rejected ORDER BY term_key COLLATE BINARY"));
    std::vector<std::string> out;
    while (true) {
        ORVI_TRY(bool row, stmt.step());
        if (!row) break;
        ORVI_TRY(auto key, stmt.text(0));
        out.push_back(std::move(key));
    }
    return out;
}

Result<std::vector<DictRejectedHit>> list_rejection_hits(DatabaseState& state, std::optional<std::int64_t> limit) {
    // No limit means 100, and given values are forced into 1 to 500: 0 becomes 1 and 1000 becomes
    // 500. A negative number therefore never reaches SQLite, where it would lift the limit
    // altogether.
    const std::int64_t effective = limit ? std::clamp<std::int64_t>(*limit, 1, 500) : 100;
    ORVI_TRY(auto db, lock_dictation_db(state));
    // As in the candidate listing, the left join keeps hits of deleted dictations, here with a
    // null title. Rows come with the highest doc_id first, not sorted by their time.
    ORVI_TRY(auto stmt, db->prepare("SELECT h.term_key,h.display_term,h.dictation_id,d.title,h.signal,h.observed,"
                                    "h.suggested,h.reason,h.context,h.created_at FROM dict_rejected_hits h "
                                    "LEFT JOIN dictations d ON d.id=h.dictation_id ORDER BY h.doc_id DESC LIMIT ?1"));
    stmt.bind(1, effective);
    std::vector<DictRejectedHit> out;
    while (true) {
        ORVI_TRY(bool row, stmt.step());
        if (!row) break;
        DictRejectedHit h;
        ORVI_TRY(h.term_key, stmt.text(0));
        ORVI_TRY(h.display_term, stmt.text(1));
        ORVI_TRY(h.dictation_id, stmt.text(2));
        ORVI_TRY(h.title, stmt.optional_text(3));
        ORVI_TRY(h.signal, stmt.text(4));
        ORVI_TRY(h.observed, stmt.text(5));
        ORVI_TRY(h.suggested, stmt.optional_text(6));
        ORVI_TRY(h.reason, stmt.text(7));
        ORVI_TRY(h.context, stmt.optional_text(8));
        ORVI_TRY(h.created_at, stmt.text(9));
        out.push_back(std::move(h));
    }
    return out;
}

// The reason is a required text here, unlike the optional one of a candidate, so it is never null.
OrderedJson rejected_hit_json(const DictRejectedHit& h) {
    OrderedJson o;
    o["termKey"] = h.term_key;
    o["displayTerm"] = h.display_term;
    o["dictationId"] = h.dictation_id;
    o["title"] = listed_opt(h.title);
    o["signal"] = h.signal;
    o["observed"] = h.observed;
    o["suggested"] = listed_opt(h.suggested);
    o["reason"] = h.reason;
    o["context"] = listed_opt(h.context);
    o["createdAt"] = h.created_at;
    return o;
}

}  // namespace orvi::database
