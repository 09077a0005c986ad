// Candidate store, write side: hits, rejected hits, recomputing a candidate's derived columns
// from all of its hits, withdrawing an unsupported learned term, and clearing what one
// dictation contributed. Runs inside the caller's transaction.
#include <algorithm>
#include <map>

#include "base/time.hpp"
#include "base/unicode.hpp"
#include "dictionary/detail/dictionary.hpp"

namespace orvi::dictionary {

// Reads the counter strictly: a missing, empty, malformed or out-of-range value gives 0, as does a
// sign without digits. "12x" is 0, not 12.
std::int64_t read_dictation_seq(Connection& conn) {
    auto stored = get_dict_state_value(conn, "dictation_seq");
    if (!stored || stored->empty()) return 0;
    std::string_view text = *stored;
    bool negative = false;
    if (text.front() == '+' || text.front() == '-') {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    if (text.empty()) return 0;
    // Accumulate as a negative number so that the minimum value fits.
    std::int64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return 0;
        int d = c - '0';
        // Checks before multiplying, since signed overflow is undefined. The division truncates
        // toward zero: for a last digit 8 the bound is -922337203685477580, which just admits
        // INT64_MIN; for a 9 it is one higher, and the same prefix is refused.
        if (value < (INT64_MIN + d) / 10) return 0;
        value = value * 10 - d;
    }
    if (!negative) {
        // INT64_MIN has no positive counterpart, so 9223372036854775808 without a minus sign
        // counts as out of range.
        if (value == INT64_MIN) return 0;
        return -value;
    }
    return value;
}

// Inserts the candidate row before its hit and recomputes once at the end, after all hits are in,
// so several hits on one term cost one recomputation. The returned keys are those that gained a
// hit; repeated hits are left out.
Result<std::set<std::string>> record_candidate_hit(Connection& conn, const std::vector<CandidateHitInput>& hits,
                                                   std::string_view now) {
    const std::int64_t seq = read_dictation_seq(conn);
    std::set<std::string> touched;
    ORVI_TRY(auto insert_candidate,
             conn.prepare("INSERT OR IGNORE INTO dict_candidates(term_key,display_term,variants_json,first_seen_at,"
                          "last_seen_at,last_seen_seq) VALUES(?1,?2,'[]',?3,?3,?4)"));
    ORVI_TRY(auto work_revision, conn.prepare("SELECT revision FROM dict_learning_work WHERE dictation_id=?1"));
    ORVI_TRY(auto selected_run, conn.prepare("SELECT selected_run_id FROM dictations WHERE id=?1"));
    ORVI_TRY(auto insert_hit,
             conn.prepare("INSERT OR IGNORE INTO dict_candidate_hits(term_key,dictation_id,signal,observed,suggested,"
                          "context,points,created_at,variants_json,source_revision,source_run_id) "
                          "VALUES(?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?11)"));
    for (const auto& hit : hits) {
        auto key = make_term_key(hit.term);
        std::string display = unicode::trim_white_space(hit.display_term);
        // A term without a key, or one with a blank display text, is skipped without an error and
        // leaves neither candidate nor hit.
        if (!key || display.empty()) continue;
        insert_candidate.reset();
        // For a known candidate the insert is ignored, so its first-seen time and display term
        // survive; the last-seen columns are brought up to date by the recomputation.
        insert_candidate.bind(1, *key).bind(2, display).bind(3, now).bind(4, seq);
        ORVI_CHECK(insert_candidate.run());
        std::string variants;
        write_json_string_array(hit.variants, variants);
        std::optional<std::int64_t> revision = hit.source_revision;
        // A revision given by the caller wins; otherwise the one in the dictation's learning work
        // is used, and NULL is stored if there is none. The run id below follows the same pattern
        // with the dictation's selected run.
        if (!revision) {
            work_revision.reset();
            work_revision.bind(1, hit.dictation_id);
            ORVI_TRY(bool row, work_revision.step());
            if (row) { ORVI_TRY(revision, work_revision.optional_int64(0)); }
        }
        std::optional<std::string> run_id = hit.source_run_id;
        if (!run_id) {
            selected_run.reset();
            selected_run.bind(1, hit.dictation_id);
            ORVI_TRY(bool row, selected_run.step());
            if (row) { ORVI_TRY(run_id, selected_run.optional_text(0)); }
        }
        insert_hit.reset();
        insert_hit.bind(1, *key).bind(2, hit.dictation_id).bind(3, hit.signal).bind(4, hit.observed);
        insert_hit.bind(5, hit.suggested).bind(6, hit.context).bind(7, hit.points).bind(8, now).bind(9, variants);
        insert_hit.bind(10, revision).bind(11, run_id);
        ORVI_CHECK(insert_hit.run());
        // Must be read right after the insert. It is 0 when OR IGNORE dropped a duplicate, and
        // such a key then needs no recomputation.
        if (conn.changes() > 0) touched.insert(*key);
    }
    ORVI_CHECK(recompute_dict_candidate(conn, touched, now));
    return touched;
}

Status record_rejected_hit(Connection& conn, const std::vector<RejectedHitInput>& hits, std::string_view now) {
    ORVI_TRY(auto insert,
             conn.prepare("INSERT OR IGNORE INTO dict_rejected_hits(term_key,display_term,dictation_id,signal,observed,"
                          "suggested,reason,context,created_at) VALUES(?1,?2,?3,?4,?5,?6,?7,?8,?9)"));
    for (const auto& hit : hits) {
        insert.reset();
        // Unlike an accepted hit, a rejected one is still recorded when its term has no key; an
        // empty key stands in.
        insert.bind(1, make_term_key(hit.term).value_or(std::string()));
        insert.bind(2, unicode::trim_white_space(hit.display_term)).bind(3, hit.dictation_id).bind(4, hit.signal);
        insert.bind(5, hit.observed).bind(6, hit.suggested).bind(7, hit.reason).bind(8, hit.context).bind(9, now);
        ORVI_CHECK(insert.run());
    }
    // Trims the table to the 500 newest rows across all dictations, and does so even when no hits
    // were passed.
    return conn.exec(
        "DELETE FROM dict_rejected_hits WHERE doc_id NOT IN (SELECT doc_id FROM dict_rejected_hits ORDER BY doc_id DESC "
        "LIMIT 500)");
}

namespace {

struct Variant {
    std::string text;
    std::int64_t count = 0;
};

}  // namespace

// Rebuilds score, counts, variants and target from all stored hits instead of adding to the old
// values, so repeating it does not count anything twice. The hits are read in doc_id order, which
// gives the first and last suggestion below their meaning.
Status recompute_dict_candidate(Connection& conn, const std::set<std::string>& term_keys, std::string_view now) {
    if (term_keys.empty()) return {};
    const std::int64_t seq = read_dictation_seq(conn);
    ORVI_TRY(auto read_hits, conn.prepare("SELECT variants_json,observed,suggested,signal,points,dictation_id FROM "
                                          "dict_candidate_hits WHERE term_key=?1 ORDER BY doc_id"));
    ORVI_TRY(auto read_candidate,
             conn.prepare("SELECT target_term,target_source,state,cooldown_until FROM dict_candidates WHERE term_key=?1"));
    for (const auto& key : term_keys) {
        read_hits.reset();
        read_hits.bind(1, key);
        double score = 0.0;
        std::int64_t hit_count = 0;
        std::set<std::string> dictations;
        std::map<std::string, Variant> variants;  // by lower-cased text
        std::map<std::string, std::string> suggestions;
        // The outer optional tells whether an overview hit was seen, the inner one whether that
        // hit carried a suggestion. The first overview hit decides, even if its suggestion is
        // NULL.
        std::optional<std::optional<std::string>> overview_suggestion;
        while (true) {
            ORVI_TRY(bool row, read_hits.step());
            if (!row) break;
            ++hit_count;
            ORVI_TRY(auto variants_json, read_hits.text(0));
            ORVI_TRY(auto observed, read_hits.text(1));
            ORVI_TRY(auto suggested, read_hits.optional_text(2));
            ORVI_TRY(auto signal, read_hits.text(3));
            ORVI_TRY(double points, read_hits.real(4));
            ORVI_TRY(auto dictation_id, read_hits.text(5));
            score += points;
            dictations.insert(dictation_id);
            auto list = parse_string_list_json(variants_json);
            // A hit whose variant list is empty or unreadable counts its observed text as the
            // single variant.
            std::vector<std::string> texts =
                list && !list->empty() ? std::move(list).value() : std::vector<std::string>{observed};
            std::set<std::string> seen_in_hit;
            for (const auto& variant : texts) {
                std::string trimmed = unicode::trim_white_space(variant);
                if (trimmed.empty()) continue;
                std::string lower = unicode::to_lower(trimmed);
                // Each variant counts at most once per hit, ignoring case and outer blanks: a hit
                // with "Foo" and "foo " adds 1, not 2.
                if (!seen_in_hit.insert(lower).second) continue;
                // The spelling met first is kept for output; later hits in another case only raise
                // the count.
                auto [it, inserted] = variants.try_emplace(lower, Variant{trimmed, 0});
                ++it->second.count;
            }
            if ((signal == "edit" || signal == "inapp") && suggested) {
                std::string trimmed = unicode::trim_white_space(*suggested);
                // Suggestions that differ only in case share one entry, which holds the latest
                // spelling, so the map's size is the number of truly different suggestions.
                if (!trimmed.empty()) suggestions[unicode::to_lower(trimmed)] = trimmed;
            }
            if (signal == "overview" && !overview_suggestion) overview_suggestion = suggested;
        }
        // Without hits a watching candidate is deleted. One in another state keeps its row, state
        // and target and only has its numbers set to zero; the second statement matches nothing
        // after a deletion.
        if (hit_count == 0) {
            ORVI_TRY(auto del, conn.prepare("DELETE FROM dict_candidates WHERE term_key=?1 AND state='watching'"));
            del.bind(1, key);
            ORVI_CHECK(del.run());
            ORVI_TRY(auto zero, conn.prepare("UPDATE dict_candidates SET score=0,hit_count=0,dictation_count=0 WHERE term_key=?1"));
            zero.bind(1, key);
            ORVI_CHECK(zero.run());
            continue;
        }
        std::vector<std::pair<std::string, Variant>> ordered(variants.begin(), variants.end());
        // Highest count first, then by lower-cased text. Those keys are unique, so the same hits
        // always give the same list, and the cut to 16 drops the rarest variants.
        std::stable_sort(ordered.begin(), ordered.end(), [](const auto& a, const auto& b) {
            if (a.second.count != b.second.count) return a.second.count > b.second.count;
            return a.first < b.first;
        });
        if (ordered.size() > 16) ordered.resize(16);
        OrderedJson variant_json = OrderedJson::array();
        for (const auto& [_, v] : ordered) variant_json.push_back(OrderedJson{{"term", v.text}, {"count", v.count}});

        read_candidate.reset();
        read_candidate.bind(1, key);
        std::optional<std::string> target_term, target_source, state, cooldown_until;
        ORVI_TRY(bool have, read_candidate.step());
        if (have) {
            ORVI_TRY(target_term, read_candidate.optional_text(0));
            ORVI_TRY(target_source, read_candidate.optional_text(1));
            ORVI_TRY(state, read_candidate.optional_text(2));
            ORVI_TRY(cooldown_until, read_candidate.optional_text(3));
        }
        std::optional<std::string> new_target, new_source;
        // A target the user accepted is kept. Next comes a single agreed suggestion from edits:
        // "Foo" and "foo" agree, while "Foo" and "Bar" cancel each other and leave the choice to
        // the overview suggestion. If nothing applies, both columns become NULL and an earlier
        // target is cleared.
        if (state == "accepted" && target_source == "user" && target_term) {
            new_target = target_term;
            new_source = "user";
        } else if (suggestions.size() == 1) {
            new_target = suggestions.begin()->second;
            new_source = "user";
        } else if (overview_suggestion && *overview_suggestion) {
            new_target = **overview_suggestion;
            new_source = "overview";
        }
        std::string new_state = state.value_or("watching");
        // The times are compared as text, which matches time order only if both have the same
        // format and zone. A cooldown ends when its date equals now, and one without a date ends
        // at once.
        if (new_state == "cooldown" && (!cooldown_until || *cooldown_until <= now)) new_state = "watching";
        // COALESCE keeps the old display term when no target was found.
        ORVI_TRY(auto update,
                 conn.prepare("UPDATE dict_candidates SET variants_json=?2,score=?3,hit_count=?4,dictation_count=?5,"
                              "last_seen_at=?6,last_seen_seq=?7,target_term=?8,target_source=?9,"
                              "display_term=COALESCE(?8,display_term),state=?10 WHERE term_key=?1"));
        update.bind(1, key).bind(2, json::compact(variant_json)).bind(3, score).bind(4, hit_count);
        update.bind(5, static_cast<std::int64_t>(dictations.size())).bind(6, now).bind(7, seq);
        update.bind(8, new_target).bind(9, new_source).bind(10, new_state);
        ORVI_CHECK(update.run());
    }
    return {};
}

// A learned term needs matching suggestions from at least two different dictations to stay. The
// set holds dictation ids, so two edits within one dictation count as one.
Status revert_learned_term_if_unsupported(Connection& conn, std::string_view term_key) {
    ORVI_TRY(auto hits, conn.prepare("SELECT dictation_id,suggested FROM dict_candidate_hits WHERE term_key=?1 AND "
                                     "signal IN ('inapp','edit') AND suggested IS NOT NULL"));
    hits.bind(1, term_key);
    std::set<std::string> confirming;
    while (true) {
        ORVI_TRY(bool row, hits.step());
        if (!row) break;
        ORVI_TRY(auto dictation_id, hits.text(0));
        ORVI_TRY(auto suggested, hits.text(1));
        // The suggestion is trimmed and lower-cased before the comparison because the key is
        // passed in that form; a suggestion for a different spelling does not support the term.
        if (unicode::to_lower(unicode::trim_white_space(suggested)) == term_key) confirming.insert(dictation_id);
    }
    if (confirming.size() >= 2) return {};
    ORVI_TRY(auto del, conn.prepare("DELETE FROM dict_terms WHERE term_key=?1 AND origin='learned'"));
    del.bind(1, term_key);
    ORVI_CHECK(del.run());
    // Nothing deleted means that the term is absent or has another origin, such as manual; its
    // candidate then keeps its state.
    if (conn.changes() == 0) return {};
    ORVI_TRY(auto back, conn.prepare("UPDATE dict_candidates SET state='watching',reviewed_at=NULL,proposed_at=NULL "
                                     "WHERE term_key=?1"));
    back.bind(1, term_key);
    return back.run();
}

// Collects the affected keys first, since after the deletion no row tells which candidates this
// dictation had contributed to.
Status clear_dictation_learning_hits(Connection& conn, std::string_view dictation_id) {
    std::set<std::string> keys;
    {
        // The block ends this statement before the deletes change the table it reads.
        ORVI_TRY(auto stmt, conn.prepare("SELECT DISTINCT term_key FROM dict_candidate_hits WHERE dictation_id=?1"));
        stmt.bind(1, dictation_id);
        while (true) {
            ORVI_TRY(bool row, stmt.step());
            if (!row) break;
            ORVI_TRY(auto key, stmt.text(0));
            keys.insert(std::move(key));
        }
    }
    for (const char* sql : {"DELETE FROM dict_candidate_hits WHERE dictation_id=?1",
                            "DELETE FROM dict_rejected_hits WHERE dictation_id=?1"}) {
        ORVI_TRY(auto stmt, conn.prepare(sql));
        stmt.bind(1, dictation_id);
        ORVI_CHECK(stmt.run());
    }
    // Has to come before the recomputation, which deletes candidates without hits only in the
    // watching state. A proposed candidate that lost its last hit thus disappears instead of
    // staying with zero counts.
    ORVI_TRY(auto back, conn.prepare("UPDATE dict_candidates SET state='watching',proposed_at=NULL,reason=NULL,"
                                     "reviewed_at=NULL WHERE term_key=?1 AND state='proposed'"));
    for (const auto& key : keys) {
        back.reset();
        back.bind(1, key);
        ORVI_CHECK(back.run());
    }
    ORVI_CHECK(recompute_dict_candidate(conn, keys, time::rfc3339_utc(system_wall_clock().now())));
    // Support is judged from the hit rows, so this runs after they are deleted. A learned term
    // confirmed by two dictations drops to one when either is cleared, and is withdrawn.
    for (const auto& key : keys) ORVI_CHECK(revert_learned_term_if_unsupported(conn, key));
    return {};
}

}  // namespace orvi::dictionary
