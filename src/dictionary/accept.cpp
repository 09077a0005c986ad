// Taking a candidate into the dictionary, and the reader of stored variant lists.
#include "base/json_read.hpp"
#include "base/unicode.hpp"
#include "dictionary/detail/dictionary.hpp"

namespace orvi::dictionary {

namespace {

struct VariantEntry {
    std::string term;
    std::int64_t count = 0;
};

}  // namespace

// Returns the terms alone and drops their counts. It is all or nothing: text that is no array, or
// a single entry that cannot be read, gives an empty list and not the entries before it.
std::vector<std::string> parse_variants_json(std::string_view text) {
    auto parsed = json::parse(text);
    if (!parsed || !parsed->is_array()) return {};
    std::vector<std::string> out;
    for (const Json& item : *parsed) {
        auto entry = read_record<VariantEntry>(item, "DictVariantEntry", field("term", &VariantEntry::term),
                                               field("count", &VariantEntry::count));
        if (!entry) return {};
        out.push_back(std::move(entry->term));
    }
    return out;
}

// The statements run one after another and the first failure returns at once, so earlier writes
// are undone only if the caller wraps the call in a transaction.
Status accept_dict_term(Connection& conn, std::string_view candidate_term, std::string_view final_term,
                        std::string_view origin, std::string_view now) {
    const std::string candidate_key = make_term_key(candidate_term).value_or(std::string());
    const std::string final_key = make_term_key(final_term).value_or(std::string());
    // Candidates flagged manual_only refuse a learned acceptance. The check stands before the
    // first write, so a refusal changes nothing; a candidate without a row passes.
    if (origin == "learned") {
        ORVI_TRY(auto manual, conn.prepare("SELECT manual_only FROM dict_candidates WHERE term_key=?1"));
        manual.bind(1, candidate_key);
        ORVI_TRY(bool row, manual.step());
        if (row) {
            ORVI_TRY(auto flag, manual.int64(0));
            if (flag != 0) return fail(kOverviewAcceptExplicitText);
        }
    }
    // An existing term is taken out of the archive but keeps its spelling and creation time. A
    // manual origin is never downgraded: manual accepted again as learned stays manual, while
    // learned accepted as manual becomes manual.
    ORVI_TRY(auto insert, conn.prepare(
                              "INSERT INTO dict_terms(term_key,term,origin,created_at) VALUES(?1,?2,?3,?4) "
                              "ON CONFLICT(term_key) DO UPDATE SET archived_at=NULL,"
                              "origin=CASE WHEN dict_terms.origin='manual' THEN 'manual' ELSE excluded.origin END"));
    insert.bind(1, final_key).bind(2, final_term).bind(3, origin).bind(4, now);
    ORVI_CHECK(insert.run());

    ORVI_TRY(auto read, conn.prepare("SELECT variants_json FROM dict_candidates WHERE term_key=?1"));
    read.bind(1, candidate_key);
    ORVI_TRY(bool found, read.step());
    // The variants move from the candidate's key to the final term's key, which can differ. They
    // change form on the way: [{"term":"a","count":2}] is stored as ["a"]. Without a candidate row
    // the term's variants stay untouched.
    if (found) {
        ORVI_TRY(auto variants_text, read.text(0));
        std::string variants;
        write_json_string_array(parse_variants_json(variants_text), variants);
        ORVI_TRY(auto store, conn.prepare("UPDATE dict_terms SET variants_json=?2 WHERE term_key=?1"));
        store.bind(1, final_key).bind(2, variants);
        ORVI_CHECK(store.run());
    }
    // State 'accepted' together with source 'user' is what makes recompute_dict_candidate keep
    // this target when later hits suggest something else.
    ORVI_TRY(auto accept, conn.prepare("UPDATE dict_candidates SET state='accepted',target_term=?2,"
                                       "target_source='user' WHERE term_key=?1"));
    accept.bind(1, candidate_key).bind(2, final_term);
    ORVI_CHECK(accept.run());

    // Open candidates that are spelling variants of the accepted term are turned down.
    ORVI_TRY(auto open, conn.prepare("SELECT term_key,variants_json FROM dict_candidates "
                                     "WHERE state IN ('watching','proposed') AND term_key<>?1"));
    open.bind(1, candidate_key);
    // Keys are collected first and updated after the loop, because changing rows of a table while
    // a SELECT still steps through it can alter what the SELECT returns.
    std::vector<std::string> variants_of_final;
    while (true) {
        ORVI_TRY(bool row, open.step());
        if (!row) break;
        ORVI_TRY(auto key, open.text(0));
        ORVI_TRY(auto variants_text, open.text(1));
        for (const auto& variant : parse_variants_json(variants_text)) {
            if (unicode::to_lower(unicode::trim_white_space(variant)) == final_key) {
                variants_of_final.push_back(key);
                // One matching variant is enough, and leaving here lists each key once.
                break;
            }
        }
    }
    ORVI_TRY(auto reject, conn.prepare("UPDATE dict_candidates SET state='rejected' WHERE term_key=?1"));
    for (const auto& key : variants_of_final) {
        reject.reset();
        reject.bind(1, key);
        ORVI_CHECK(reject.run());
    }
    return {};
}

}  // namespace orvi::dictionary
